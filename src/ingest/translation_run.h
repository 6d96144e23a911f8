#pragma once
// What the paper and block translation tasks share: the task's common record, its start on
// the task registry, and the reporter of its events (internal to the reading aids).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ingest/reading_types.h"
#include "ingest/translate_common.h"
#include "ingest/translation_tasks.h"
#include "literature/paper.h"
#include "literature/pipeline_options.h"

namespace kelvanto::treeindex {
class LLMClient;
}

namespace kelvanto::ingest {

// What every translation task holds; a task type adds its input to it.
struct TranslationRun {
  std::shared_ptr<literature::Service> lib;
  std::shared_ptr<treeindex::LLMClient> client;
  literature::Paper paper;
  literature::TranslationOptions opts;
  std::chrono::steady_clock::time_point start;
  std::string taskId;
};

// The model client of the open library's translation settings. Errors: literature::kNotReady
// (no library, or closed), "literature translation llm is not configured".
Result<std::shared_ptr<treeindex::LLMClient>> translationClient(const std::shared_ptr<literature::Service>& lib);

// A run of the paper under the library's translation options (normalised), with a new id,
// starting now.
TranslationRun newTranslationRun(const std::shared_ptr<literature::Service>& lib,
                                 std::shared_ptr<treeindex::LLMClient> client, literature::Paper paper);

// Emits the task's "running" event with `total` and runs run(ctx, task) on the registry; the
// answer of the call that started it.
template <class Task>
LiteratureAIResult startTranslationTask(TranslationTasks& tasks, Task task, int64_t total,
                                        void (*run)(const Context&, const Task&)) {
  emitTranslationEvent(*task.lib,
                       {.taskId = task.taskId, .paperId = task.paper.ID, .status = "running", .total = total});
  std::string task_id = task.taskId;
  tasks.Start([task = std::move(task), run](const Context& task_ctx) { run(task_ctx, task); });
  return LiteratureAIResult{.taskId = std::move(task_id), .status = "running"};
}

// The events of one running translation task: each carries the task's and the paper's ids
// and the total; a failure is also logged, with the time since the task started. The
// notifier is taken once, at construction. Emit and Fail may be called from any thread.
class TranslationReporter {
 public:
  // `failed_message` is the log line of a failure ("literature block translation failed").
  TranslationReporter(const literature::Service& lib, std::string task_id, std::string paper_id, int64_t total,
                      std::chrono::steady_clock::time_point start, std::string failed_message);
  void Emit(TranslationEvent event) const;
  // Logs the error and emits the "failed" event.
  void Fail(const std::string& error) const;

 private:
  literature::TranslationNotifier notify_;
  std::string task_id_, paper_id_;
  int64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::string failed_message_;
};

}  // namespace kelvanto::ingest
