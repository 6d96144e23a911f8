// The task file, the mirror rows, the notifier and start-up recovery.
#include "ingest/task_store.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "literature/paper.h"

namespace kelvanto::ingest {

namespace fs = std::filesystem;

bool TaskOwner::AcquirePipeline(std::stop_token stop) {
  std::unique_lock lock(pipeMu_);
  // The wait reports a free lock even when the stop came first: a stopped runner never starts.
  if (!pipeCv_.wait(lock, stop, [this] { return !pipeHeld_; }) || stop.stop_requested()) return false;
  pipeHeld_ = true;
  return true;
}

void TaskOwner::ReleasePipeline() {
  {
    std::lock_guard lock(pipeMu_);
    pipeHeld_ = false;
  }
  pipeCv_.notify_all();
}

bool TaskOwner::MarkActive(std::string_view raw) {
  const std::string id = base::TrimmedString(raw);
  if (id.empty()) return false;
  std::lock_guard lock(activeMu_);
  return active_.insert(id).second;
}

bool TaskOwner::MarkActiveOrDefer(std::string_view raw, std::function<void()> start) {
  const std::string id = base::TrimmedString(raw);
  if (id.empty()) return false;
  std::lock_guard lock(activeMu_);
  if (active_.insert(id).second) return true;
  deferred_[id] = std::move(start);
  return false;
}

void TaskOwner::CancelDeferred(std::string_view raw) {
  const std::string id = base::TrimmedString(raw);
  std::lock_guard lock(activeMu_);
  deferred_.erase(id);
}

void TaskOwner::ClearActive(std::string_view raw) {
  const std::string id = base::TrimmedString(raw);
  std::function<void()> next;
  {
    std::lock_guard lock(activeMu_);
    if (auto it = deferred_.find(id); it != deferred_.end()) {
      next = std::move(it->second);
      deferred_.erase(it);
    } else {
      active_.erase(id);
    }
  }
  if (next) next();
}

void TaskOwner::SetCurrent(const std::shared_ptr<Pipeline>& p) {
  std::lock_guard lock(activeMu_);
  current_ = p;
}

std::shared_ptr<Pipeline> TaskOwner::Current() const {
  std::lock_guard lock(activeMu_);
  return current_.lock();
}

bool TaskOwner::IsActive(std::string_view raw) const {
  std::lock_guard lock(activeMu_);
  return active_.contains(base::TrimSpace(raw));
}

TaskStore::TaskStore(std::shared_ptr<literature::Service> lib, std::shared_ptr<TaskOwner> owner,
                     fs::path tasks_path, PipelineNotifier notifier, std::function<std::string()> now)
    : lib_(std::move(lib)),
      owner_(std::move(owner)),
      tasksPath_(std::move(tasks_path)),
      notifier_(std::move(notifier)),
      now_(now ? std::move(now) : std::function<std::string()>(literature::NowText)) {}

Status TaskStore::ensurePipelineFiles() const {
  KV_TRY(base::MkdirAll(FilesDir(), base::kDirMode));
  if (tasksPath_.empty()) return Ok();
  KV_TRY(base::MkdirAll(tasksPath_.parent_path(), base::kDirMode));
  if (!KV_TRY(base::FileExists(tasksPath_))) KV_TRY(base::WriteFileAtomic(tasksPath_, "[]", base::kFileMode));
  return Ok();
}

Result<std::vector<PipelineTask>> TaskStore::loadPipelineTasks() const {
  KV_TRY(ensurePipelineFiles());
  std::vector<PipelineTask> tasks;
  if (tasksPath_.empty()) return tasks;
  const std::string text = KV_TRY(base::ReadFile(tasksPath_));
  return parsePipelineTasks(text);
}

Status TaskStore::savePipelineTasks(const std::vector<PipelineTask>& tasks) const {
  if (tasksPath_.empty()) return Ok();
  const base::Json j = tasks;
  return base::WriteFileAtomic(tasksPath_, base::DumpJson(j, 2), base::kFileMode);
}

Result<PipelineTask> TaskStore::loadPipelineTask(std::string_view id) const {
  std::lock_guard lock(owner_->TaskMutex());
  const std::vector<PipelineTask> tasks = KV_TRY(loadPipelineTasks());
  for (const PipelineTask& t : tasks) {
    if (t.ID == id) return t;
  }
  return Err("task not found: {}", id);
}

Status TaskStore::upsertPipelineTask(const Context& ctx, PipelineTask& t) const {
  std::lock_guard lock(owner_->TaskMutex());
  const std::string now = now_();
  PipelineTask stored = t;
  if (stored.CreatedAt.empty()) stored.CreatedAt = now;
  normalizePipelineTaskSteps(stored);
  if (taskStatusTerminal(stored.Status) && stored.FinishedAt.empty()) stored.FinishedAt = now;
  stored.UpdatedAt = now;

  std::vector<PipelineTask> tasks = KV_TRY(loadPipelineTasks());
  bool replaced = false;
  for (PipelineTask& existing : tasks) {
    if (existing.ID == stored.ID) {
      existing = stored;
      replaced = true;
      break;
    }
  }
  if (!replaced) tasks.push_back(stored);
  KV_TRY(savePipelineTasks(tasks));
  KV_TRY(upsertSQLiteTask(ctx, stored));
  if (notifier_) notifier_(stored);
  t = std::move(stored);
  return Ok();
}

Status TaskStore::removePipelineTask(const Context& ctx, std::string_view id) const {
  std::lock_guard lock(owner_->TaskMutex());
  std::vector<PipelineTask> tasks = KV_TRY(loadPipelineTasks());
  std::erase_if(tasks, [&](const PipelineTask& t) { return t.ID == id; });
  KV_TRY(savePipelineTasks(tasks));
  return lib_->DeleteTaskRow(ctx, id);
}

Status TaskStore::upsertSQLiteTask(const Context& ctx, const PipelineTask& t) const {
  return lib_->UpsertPipelineTaskRow(ctx, literature::Task{.id = t.ID,
                                                           .type = "local_pdf_import",
                                                           .paperId = t.PaperID,
                                                           .title = t.FileName,
                                                           .source = "local",
                                                           .target = t.FilePath,
                                                           .status = t.Status.empty() ? "pending" : t.Status,
                                                           .error = t.Error,
                                                           .notifyOnDone = true,
                                                           .createdAt = t.CreatedAt,
                                                           .updatedAt = t.UpdatedAt});
}

Status TaskStore::updatePipelineStep(const Context& ctx, PipelineTask* t, std::string_view key,
                                     std::string_view status, int64_t progress, std::string_view error) const {
  if (t == nullptr) return Ok();
  applyPipelineStep(*t, key, status, progress, error, now_());
  return upsertPipelineTask(ctx, *t);
}

void TaskStore::emitPipelineNotification(bool success, const PipelineTask& t) const {
  if (notifier_) notifier_(NotificationCopy(t, success, now_()));
}

Status TaskStore::recoverInterruptedPipelineTasks(const Context& ctx) const {
  std::lock_guard lock(owner_->TaskMutex());
  std::vector<PipelineTask> tasks = KV_TRY(loadPipelineTasks());
  const std::string now = now_();
  bool changed = false;
  for (PipelineTask& t : tasks) {
    if (taskStatusTerminal(t.Status) || t.Status == "skipped") continue;
    // A runner of an earlier library instance of this user is still working on it.
    if (owner_->IsActive(t.ID)) continue;
    t.Status = "failed";
    t.Error = kInterruptedTaskError;
    t.FinishedAt = now;
    t.UpdatedAt = now;
    failPipelineTaskStep(t, kInterruptedTaskError, now);
    changed = true;
  }
  if (!changed) return Ok();
  KV_TRY(savePipelineTasks(tasks));
  for (const PipelineTask& t : tasks) {
    if (t.Status == "failed" && t.FinishedAt == now) (void)upsertSQLiteTask(ctx, t);
  }
  return Ok();
}

}  // namespace kelvanto::ingest
