// The task file, the mirror rows, the notifier and start-up recovery.
#include "ingest/task_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "literature/paper.h"
#include "literature/text.h"

namespace kelvanto::ingest {

namespace fs = std::filesystem;

namespace {

// The task list and a task's OCR text: an earlier version kept whole error texts in the list,
// tens of megabytes each, so its bound is wider than a settings file's.
constexpr size_t kTaskFileMaxBytes = 256u << 20;

Result<std::string> ReadTaskFile(const fs::path& path) {
  return base::ReadStateFile(path, kTaskFileMaxBytes, /*follow_links=*/true);
}

// What tells one version of the task file from another: it is only ever replaced whole.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) {
  return FileStamp{.dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<FileStamp> StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

// Identifiers are UUIDs; anything else (a hand-edited file) keeps its text in the array.
bool SafeFileId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// The list as last read or written. The file it came from is held open, so its inode number
// cannot be given to a later file while the stamp names it.
struct TaskStore::Cache {
  ~Cache() { Forget(); }
  void Forget() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    stamp.reset();
    tasks.clear();
    unreadable.clear();
  }
  // Keeps `file` as the content of the file at `path` when that file is still `expected`.
  void Keep(const fs::path& path, const std::optional<FileStamp>& expected, PipelineTaskFile file) {
    Forget();
    const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return;
    struct stat st {};
    if (::fstat(f, &st) != 0 || !expected || StampOf(st) != *expected) {
      ::close(f);
      return;
    }
    fd = f;
    stamp = expected;
    tasks = std::move(file.tasks);
    unreadable = std::move(file.unreadable);
  }

  std::mutex mu;
  int fd = -1;
  std::optional<FileStamp> stamp;
  std::vector<PipelineTask> tasks;
  std::vector<std::string> unreadable;  // entries that did not decode, written back as read
};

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
      now_(now ? std::move(now) : std::function<std::string()>(literature::NowText)),
      cache_(std::make_shared<Cache>()) {}

fs::path TaskStore::OCRTextPath(std::string_view id) const {
  fs::path dir = tasksPath_;
  dir += ".ocr";
  return dir / (std::string(id) + ".txt");
}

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
  std::lock_guard lock(cache_->mu);
  const std::optional<FileStamp> before = StampOf(tasksPath_);
  if (before && cache_->stamp == before) return cache_->tasks;
  const std::string text = KV_TRY(ReadTaskFile(tasksPath_));
  PipelineTaskFile file = KV_TRY(parsePipelineTasks(text));
  for (size_t i = 0; i < file.reasons.size(); ++i) {
    log::Warn()
        .Str("path", tasksPath_.string())
        .Str("reason", file.reasons[i])
        .Str("entry", std::string(base::CutBytesAtRune(file.unreadable[i], 200)))
        .Msg("literature task file entry skipped; kept in the file as it is");
  }
  tasks = file.tasks;
  // Kept only when the file read is the one stamped (no replacement in between).
  if (StampOf(tasksPath_) == before) {
    cache_->Keep(tasksPath_, before, std::move(file));
  } else {
    cache_->Forget();
  }
  return tasks;
}

Status TaskStore::savePipelineTasks(const std::vector<PipelineTask>& tasks) const { return saveTasks(tasks); }

Status TaskStore::saveTasks(std::vector<PipelineTask> tasks) const {
  if (tasksPath_.empty()) return Ok();
  for (PipelineTask& t : tasks) {
    if (t.OCRResult.empty() || !taskDeletable(t.Status) || !SafeFileId(t.ID)) continue;
    const fs::path path = OCRTextPath(t.ID);
    // Written before the array drops it: a crash in between leaves the text in both places.
    // A task stored again after it ended usually brings the same text: no second write.
    if (auto old = ReadTaskFile(path); old && *old == t.OCRResult) {
      t.OCRResult.clear();
      continue;
    }
    Status kept = base::MkdirAll(path.parent_path(), base::kDirMode);
    if (kept) kept = base::WriteFileAtomic(path, t.OCRResult, base::kFileMode);
    if (!kept) {
      log::Warn().Err(kept.error()).Str("taskID", t.ID).Msg("literature task ocr text kept in the task file");
      continue;
    }
    t.OCRResult.clear();
  }
  base::Json j = tasks;
  std::lock_guard lock(cache_->mu);
  // The entries that did not decode go back at the end, as they were: the list must not
  // silently lose what a later version, or the user, could still mend.
  std::vector<std::string> unreadable;
  if (cache_->stamp && cache_->stamp == StampOf(tasksPath_)) {
    unreadable = cache_->unreadable;
  } else if (auto text = ReadTaskFile(tasksPath_)) {
    if (auto file = parsePipelineTasks(*text)) unreadable = std::move(file->unreadable);
  }
  for (const std::string& raw : unreadable) {
    if (auto entry = base::ParseJson(raw)) j.push_back(std::move(*entry));
  }
  cache_->Forget();
  KV_TRY(base::WriteFileAtomic(tasksPath_, base::DumpJson(j, 2), base::kFileMode));
  cache_->Keep(tasksPath_, StampOf(tasksPath_), PipelineTaskFile{.tasks = std::move(tasks),
                                                                  .unreadable = std::move(unreadable)});
  return Ok();
}

Result<PipelineTask> TaskStore::loadPipelineTask(std::string_view id) const {
  std::lock_guard lock(owner_->TaskMutex());
  std::vector<PipelineTask> tasks = KV_TRY(loadPipelineTasks());
  for (PipelineTask& t : tasks) {
    if (t.ID != id) continue;
    if (t.OCRResult.empty() && taskDeletable(t.Status) && SafeFileId(t.ID)) {
      if (auto text = ReadTaskFile(OCRTextPath(t.ID))) t.OCRResult = std::move(*text);
    }
    return std::move(t);
  }
  return Err("task not found: {}", id);
}

Status TaskStore::upsertPipelineTask(const Context& ctx, PipelineTask& t) const {
  std::lock_guard lock(owner_->TaskMutex());
  const std::string now = now_();
  PipelineTask stored = t;
  // The page shows these: they name files inside the documents folder, not where it is.
  stored.Error = BoundTaskError(literature::WithoutFolder(stored.Error, FilesDir()));
  for (TaskStage& s : stored.Steps) s.Error = BoundTaskError(literature::WithoutFolder(s.Error, FilesDir()));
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
  KV_TRY(saveTasks(std::move(tasks)));
  // A task under way again (a retry) has no text kept beside the file any more.
  if (!taskDeletable(stored.Status) && SafeFileId(stored.ID)) {
    std::error_code ec;
    fs::remove(OCRTextPath(stored.ID), ec);
  }
  KV_TRY(upsertSQLiteTask(ctx, stored));
  if (notifier_) {
    // Without the OCR text: a task event goes to the page at every step, and the text (up to
    // the whole result) is nothing the page shows; loadPipelineTask has it.
    std::string text = std::move(stored.OCRResult);
    PipelineTask seen = stored;
    seen.OCRResult.clear();
    stored.OCRResult = std::move(text);
    notifier_(std::move(seen));
  }
  t = std::move(stored);
  return Ok();
}

Status TaskStore::removePipelineTask(const Context& ctx, std::string_view id) const {
  std::lock_guard lock(owner_->TaskMutex());
  std::vector<PipelineTask> tasks = KV_TRY(loadPipelineTasks());
  std::erase_if(tasks, [&](const PipelineTask& t) { return t.ID == id; });
  KV_TRY(saveTasks(std::move(tasks)));
  if (SafeFileId(id)) {
    std::error_code ec;
    fs::remove(OCRTextPath(id), ec);
  }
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
