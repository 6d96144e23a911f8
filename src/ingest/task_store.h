#pragma once
// The user's ingestion tasks: the task file (a JSON array rewritten whole and atomically,
// 0600), each task's mirror row in literature_tasks, and the notifier that sees every
// stored change.
//
// A store costs what changed, not what the file once held: the OCR text of a task that has
// ended (completed, failed, skipped) is kept beside the file, in "<file>.ocr/<id>.txt", and
// left out of the array, where every earlier reader takes it for an empty text; loading one
// task puts it back. The decoded list is kept between stores and read again only when the
// file was replaced by someone else (every writer replaces it whole; an edit in place of the
// same size within one clock tick of the file system would go unseen).
//
// TaskOwner is the one object per user that every library instance of that user shares:
// the task lock, the pipeline lock and the set of tasks whose runner is alive. A library
// re-opened at sign-in or after a settings save therefore writes the file under the same
// lock as its predecessor's runners and does not recover their tasks as failed.
//
// Threads: TaskOwner and TaskStore may be used from any thread. Every read-modify-write of
// the file and its row holds the task lock; the notifier runs under it and must not call
// back into the store.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ingest/task.h"
#include "literature/service.h"

namespace kelvanto::ingest {

class Pipeline;

inline constexpr const char* kInterruptedTaskError = "任务执行进程已停止，已标记为失败";

class TaskOwner {
 public:
  std::mutex& TaskMutex() { return taskMu_; }

  // Waits for the pipeline lock; false when `stop` is requested first.
  bool AcquirePipeline(std::stop_token stop);
  void ReleasePipeline();

  // Adds the trimmed identifier; false when it was already there or is blank.
  bool MarkActive(std::string_view id);
  // Like MarkActive; when the identifier is already there, `start` runs (once) as soon as
  // its holder clears it, the identifier staying marked for the runner `start` makes. A retry
  // that arrives while the failed run is still ending is thus not lost.
  bool MarkActiveOrDefer(std::string_view id, std::function<void()> start);
  void CancelDeferred(std::string_view id);
  // Removes the identifier, or hands it to a deferred start.
  void ClearActive(std::string_view id);
  bool IsActive(std::string_view id) const;

  // The instance opened last for this user: a task that waited for the pipeline lock runs
  // there, with the settings saved since it was queued.
  void SetCurrent(const std::shared_ptr<Pipeline>& p);
  std::shared_ptr<Pipeline> Current() const;

 private:
  std::mutex taskMu_;
  std::mutex pipeMu_;
  std::condition_variable_any pipeCv_;
  bool pipeHeld_ = false;
  mutable std::mutex activeMu_;
  std::set<std::string, std::less<>> active_;
  std::map<std::string, std::function<void()>, std::less<>> deferred_;
  std::weak_ptr<Pipeline> current_;
};

class TaskStore {
 public:
  // `now` gives the time stamps (default: the library's local RFC 3339 text).
  TaskStore(std::shared_ptr<literature::Service> lib, std::shared_ptr<TaskOwner> owner,
            std::filesystem::path tasks_path, PipelineNotifier notifier,
            std::function<std::string()> now = {});

  const std::filesystem::path& TasksPath() const { return tasksPath_; }
  const std::filesystem::path& FilesDir() const { return lib_->FilesDir(); }
  TaskOwner& Owner() const { return *owner_; }
  std::string Now() const { return now_(); }

  // Creates the files folder, the task file's folder and a missing task file ("[]").
  Status ensurePipelineFiles() const;
  // The file's tasks; a blank or empty file gives none. Takes no lock.
  Result<std::vector<PipelineTask>> loadPipelineTasks() const;
  // Replaces the file whole. Takes no lock.
  Status savePipelineTasks(const std::vector<PipelineTask>& tasks) const;
  // "task not found: <id>" when the file lacks it.
  Result<PipelineTask> loadPipelineTask(std::string_view id) const;
  // Stamps, stores and mirrors the task and tells the notifier (the task without its OCR
  // text); `t` receives the stamps.
  Status upsertPipelineTask(const Context& ctx, PipelineTask& t) const;
  Status removePipelineTask(const Context& ctx, std::string_view id) const;
  Status upsertSQLiteTask(const Context& ctx, const PipelineTask& t) const;
  // Moves the task to the step and stores it; a null task does nothing.
  Status updatePipelineStep(const Context& ctx, PipelineTask* t, std::string_view key, std::string_view status,
                            int64_t progress, std::string_view error) const;
  // Sends the notifier the notification copy; never fails. Runs without the task lock.
  void emitPipelineNotification(bool success, const PipelineTask& t) const;
  // Fails every unfinished task whose runner is not alive, without telling the notifier.
  Status recoverInterruptedPipelineTasks(const Context& ctx) const;

 private:
  struct Cache;
  // Writes the list (the ended tasks' OCR text beside it) and keeps it as the cache.
  Status saveTasks(std::vector<PipelineTask> tasks) const;
  std::filesystem::path OCRTextPath(std::string_view id) const;

  std::shared_ptr<literature::Service> lib_;
  std::shared_ptr<TaskOwner> owner_;
  std::filesystem::path tasksPath_;
  PipelineNotifier notifier_;
  std::function<std::string()> now_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace kelvanto::ingest
