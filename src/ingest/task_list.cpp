// The literature task list: share and download rows merged with the ingestion tasks.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "ingest/pipeline.h"

namespace kelvanto::ingest {

namespace {

// Builds the literature task list from two sources, the database rows and the ingestion task file,
// and deletes entries from either. ListTasks turns rows into entries, lays the file's tasks over
// them by id, then sorts and cuts the result. DeleteTask looks in the file first and falls back to
// the rows, and refuses a task whose status does not allow deletion. Both work on copies that the
// store hands out, and deletion also waits on the runner state shared through owner_.
TaskListEntry FromRow(const literature::Task& r) {
  TaskListEntry e{.id = r.id,
                  .type = r.type,
                  .paperId = r.paperId,
                  .remoteId = r.remoteId,
                  .title = r.title,
                  .source = r.source,
                  .target = r.target,
                  .status = r.status,
                  .error = BoundTaskError(r.error),
                  .notifyOnDone = r.notifyOnDone,
                  .createdAt = r.createdAt,
                  .updatedAt = r.updatedAt};
  if (taskStatusTerminal(e.status)) {
    e.finishedAt = e.updatedAt;
    e.progress = 100;
  }
  return e;
}

}  // namespace

void to_json(base::Json& j, const TaskListEntry& t) {
  j = base::Json::object();
  j["id"] = t.id;
  j["type"] = t.type;
  j["paperId"] = t.paperId;
  j["remoteId"] = t.remoteId;
  j["title"] = t.title;
  j["source"] = t.source;
  j["target"] = t.target;
  j["status"] = t.status;
  j["stage"] = t.stage;
  j["currentStep"] = t.currentStep;
  j["progress"] = t.progress;
  // Keys guarded like this one are left out when empty; the unguarded ones are written even when
  // blank, so a reader can count on them.
  if (!t.steps.empty()) j["steps"] = t.steps;
  j["fileName"] = t.fileName;
  if (!t.filePath.empty()) j["filePath"] = t.filePath;
  j["fileHash"] = t.fileHash;
  j["fileSize"] = t.fileSize;
  j["error"] = t.error;
  j["notifyOnDone"] = t.notifyOnDone;
  j["createdAt"] = t.createdAt;
  if (!t.startedAt.empty()) j["startedAt"] = t.startedAt;
  if (!t.finishedAt.empty()) j["finishedAt"] = t.finishedAt;
  j["updatedAt"] = t.updatedAt;
}

TaskListEntry pipelineTaskToTask(PipelineTask p) {
  // Works on the by-value copy, so the stored task stays as it is. Storing normalizes too, but an
  // entry written to the file by other means may not have been through that.
  normalizePipelineTaskSteps(p);
  std::string title = base::TrimmedString(p.FileName);
  // A blank or whitespace-only file name would leave the entry without a title.
  if (title.empty()) title = p.ID;
  return TaskListEntry{.id = p.ID,
                       .type = "local_pdf_import",
                       .paperId = p.PaperID,
                       .title = std::move(title),
                       .source = "本地 PDF",
                       .target = "本地文献库",
                       .status = p.Status,
                       .stage = p.Stage,
                       .currentStep = p.CurrentStep,
                       .progress = p.Progress,
                       .steps = std::move(p.Steps),
                       .fileName = p.FileName,
                       .filePath = p.FilePath,
                       .fileHash = p.FileHash,
                       .fileSize = p.FileSize,
                       .error = p.Error,
                       .notifyOnDone = true,
                       .createdAt = p.CreatedAt,
                       .startedAt = p.StartedAt,
                       .finishedAt = p.FinishedAt,
                       .updatedAt = p.UpdatedAt};
}

Result<std::vector<TaskListEntry>> Pipeline::ListTasks(const Context& ctx, int limit) {
  // An out-of-range limit becomes the default, not the nearest bound: 0 and 500 both give 50,
  // while 200 stays 200.
  if (limit < 1 || limit > 200) limit = 50;
  std::vector<TaskListEntry> out;
  for (const literature::Task& r : KV_TRY(lib_->ListTaskRows(ctx, limit))) out.push_back(FromRow(r));
  // Read without the task lock: the file is only ever replaced whole. A failed read lists
  // the rows alone.
  if (auto tasks = store_.loadPipelineTasks()) {
    for (PipelineTask& p : *tasks) {
      TaskListEntry e = pipelineTaskToTask(std::move(p));
      // A stored ingestion task normally has a mirror row with the same id. The file's entry takes
      // that row's place, since it carries the stage, steps and file details the row lacks, and
      // the task is listed once.
      auto it = std::find_if(out.begin(), out.end(), [&](const TaskListEntry& x) { return x.id == e.id; });
      if (it != out.end()) {
        *it = std::move(e);
      } else {
        out.push_back(std::move(e));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TaskListEntry& a, const TaskListEntry& b) { return a.updatedAt > b.updatedAt; });
  // File tasks come in without a limit: 50 rows plus 10 tasks found only in the file make 60.
  // Cutting after the sort drops the 10 least recently updated.
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

Status Pipeline::DeleteTask(const Context& ctx, std::string_view raw) {
  const std::string id = base::TrimmedString(raw);
  if (id.empty()) return Err("task id is required");
  if (auto tasks = store_.loadPipelineTasks()) {
    for (const PipelineTask& t : *tasks) {
      if (t.ID != id) continue;
      // A task still under way is refused at once.
      if (!taskDeletable(t.Status)) return Err("only completed or failed tasks can be deleted");
      // It reads as ended a moment before its runner has made its last store; deleting it in
      // that moment would let that store bring it back. Give the runner a bounded time.
      {
        std::unique_lock lock(runMu_);
        runCv_.wait_for(lock, std::chrono::seconds(5), [&] { return !owner_->IsActive(id); });
      }
      // Reached with runMu_ already released by the scope above, as the removal takes the task
      // lock. It also drops the mirror row, which would otherwise still be listed.
      return store_.removePipelineTask(ctx, id);
    }
  }
  const std::optional<std::string> status = KV_TRY(lib_->TaskRowStatus(ctx, id));
  if (!status) return Err("task not found");
  if (!taskStatusTerminal(*status)) return Err("only completed or failed tasks can be deleted");
  return lib_->DeleteTaskRow(ctx, id);
}

}  // namespace kelvanto::ingest
