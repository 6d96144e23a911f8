// What the paper and block translation tasks share: their record, start and reporter.
#include "ingest/translation_run.h"

#include "base/ids.h"
#include "base/log.h"
#include "ingest/internal.h"
#include "literature/service.h"

namespace kelvanto::ingest {

// Readiness is checked before the client is asked for, so a closed library is reported as not
// ready and not as lacking a model.
Result<std::shared_ptr<treeindex::LLMClient>> translationClient(const std::shared_ptr<literature::Service>& lib) {
  if (!lib || !lib->IsOpen()) return Err(literature::kNotReady);
  std::shared_ptr<treeindex::LLMClient> client = lib->TranslationLLMClient();
  if (!client) return Err("literature translation llm is not configured");
  return client;
}

// Dereferences lib without a check, so translationClient, which refuses a null library, has to
// succeed first. The options are read once and kept in the run; a configured concurrency of 0 or
// 25 becomes 10.
TranslationRun newTranslationRun(const std::shared_ptr<literature::Service>& lib,
                                 std::shared_ptr<treeindex::LLMClient> client, literature::Paper paper) {
  const literature::TranslationOptions configured = lib->TranslationSettings();
  return {.lib = lib,
          .client = std::move(client),
          .paper = std::move(paper),
          .opts = normalizeTranslationOptions(configured.Model, configured.MaxConcurrency),
          .start = std::chrono::steady_clock::now(),
          .taskId = base::NewUUID()};
}

// Keeps the notifier and no reference to lib.
TranslationReporter::TranslationReporter(const literature::Service& lib, std::string task_id, std::string paper_id,
                                         int64_t total, std::chrono::steady_clock::time_point start,
                                         std::string failed_message)
    : notify_(lib.TranslationEventNotifier()),
      task_id_(std::move(task_id)),
      paper_id_(std::move(paper_id)),
      total_(total),
      start_(start),
      failed_message_(std::move(failed_message)) {}

// Overwrites the ids and the total, so callers fill in only the status and what is particular to
// the event.
void TranslationReporter::Emit(TranslationEvent event) const {
  event.taskId = task_id_;
  event.paperId = paper_id_;
  event.total = total_;
  emitTranslationEvent(notify_, std::move(event));
}

// The error text goes to both the log and the event, failed_message_ to the log alone.
void TranslationReporter::Fail(const std::string& error) const {
  log::Warn()
      .Str("error", error)
      .Str("taskID", task_id_)
      .Str("paperID", paper_id_)
      .Dur("duration", MillisSince(start_))
      .Msg(failed_message_);
  Emit({.status = "failed", .error = error});
}

}  // namespace kelvanto::ingest
