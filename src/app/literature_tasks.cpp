// PDF ingestion as the page reaches it: upload, task list, retry and delete, the task events,
// and the ingestion's life beside the library.
#include "app/literature_service.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"

namespace kelvanto::app {

using literature::kNotReady;

namespace {

// Free of the service: a runner that outlives a replaced library still reports through it.
void EmitTaskEvent(const std::function<void(std::string_view, const base::Json&)>& emit,
                   const ingest::PipelineTask& t) {
  if (!emit) return;
  // Sent for each status and before the notification, so the page has the task's new state first.
  emit("literature:task", base::Json(t));
  const bool failed = t.Status == ingest::kNotifyFailed;
  // Only the two notify statuses go further: "ocr_done" sends one event, "notify_failed" sends
  // two.
  if (!failed && t.Status != ingest::kNotifyCompleted) return;
  base::Json data = base::Json::object();
  data["type"] = "system";
  data["level"] = failed ? "important" : "normal";
  data["scope"] = "literature_task";
  data["title"] = failed ? "文献处理失败" : "文献处理完成";
  // "a.pdf" with the error "ocr: down " becomes "a.pdf ocr: down". Trimming also drops the joining
  // space when the error is empty.
  data["content"] = failed ? base::TrimmedString(t.FileName + " " + t.Error) : base::TrimmedString(t.FileName);
  data["sent_at"] = base::FormatRFC3339Local(base::SystemClock().Now());
  emit("notification:event", base::Json{{"type", "message"}, {"data", std::move(data)}});
}

}  // namespace

std::shared_ptr<ingest::Pipeline> LiteratureService::Pipeline() const {
  // The caller gets its own reference, so a pipeline replaced during a call lives until that call
  // ends.
  std::lock_guard lock(pipelineMu_);
  return pipeline_;
}

void LiteratureService::openPipeline(const std::shared_ptr<literature::Service>& lib, const std::string& user) {
  std::shared_ptr<ingest::TaskOwner> owner;
  {
    std::lock_guard lock(pipelineMu_);
    // One owner per user outlasts each re-opening, so the new pipeline and one still running for
    // that user share it.
    std::shared_ptr<ingest::TaskOwner>& slot = owners_[user];
    if (!slot) slot = std::make_shared<ingest::TaskOwner>();
    owner = slot;
  }
  ingest::Stages stages = deps_.ingest_stages ? deps_.ingest_stages(lib) : ingest::DefaultStages(lib);
  auto pipeline = ingest::Pipeline::Open(
      lib, std::move(owner),
      {.tasksPath = lib->TasksPath(),
       .options = lib->PipelineSettings(),
       .notifier = [emit = deps_.emit](ingest::PipelineTask t) { EmitTaskEvent(emit, t); },
       .stages = std::move(stages)});
  // A Restore a quit or a crash cut off before its vector points: they are made now.
  pipeline->StartPendingVectorPoints();
  // Locked again only now, so opening the pipeline does not block callers of Pipeline().
  std::lock_guard lock(pipelineMu_);
  // Replaced pipelines stay listed while they still live, because shutdown has to reach them too.
  // Expired entries are dropped here.
  std::erase_if(pipelines_, [](const std::weak_ptr<ingest::Pipeline>& w) { return w.expired(); });
  // The weak entry is taken before the move below empties the local pointer.
  pipelines_.push_back(pipeline);
  pipeline_ = std::move(pipeline);
}

void LiteratureService::shutdownPipelines() {
  // Strong references are gathered under the lock and waited on outside it.
  std::vector<std::shared_ptr<ingest::Pipeline>> live;
  {
    std::lock_guard lock(pipelineMu_);
    for (const auto& w : pipelines_) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
    pipelines_.clear();
    // From here on upload, retry and delete report not ready, and the task list is empty.
    pipeline_.reset();
  }
  // One deadline covers all pipelines: with 60 seconds, a first that takes 45 leaves 15 for the
  // second.
  const auto deadline = std::chrono::steady_clock::now() + deps_.pipeline_shutdown_wait;
  for (const auto& p : live) {
    // Never below zero, so a pipeline reached after the deadline is still told to stop, just
    // without a wait.
    auto left = std::max(std::chrono::nanoseconds(0),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
    if (!p->Shutdown(left)) {
      // Its task stays as stored and is recovered as failed at the next start.
      log::Warn().Msg("shutdown: literature ingestion still running; closing the library anyway");
    }
  }
}

void LiteratureService::emitLiteratureTaskEvent(const ingest::PipelineTask& t) { EmitTaskEvent(deps_.emit, t); }

Result<std::vector<ingest::PipelineTask>> LiteratureService::UploadLiteraturePDFs(
    const std::vector<ingest::PDFUpload>& uploads) {
  auto pipeline = Pipeline();
  if (!pipeline) return Err(kNotReady);
  return pipeline->SubmitPDFUploads(ctx_, uploads);
}

Result<std::vector<ingest::TaskListEntry>> LiteratureService::ListLiteratureTasks(int limit) {
  auto pipeline = Pipeline();
  // A missing pipeline is an empty list here, not an error as in the other three methods.
  if (!pipeline) return std::vector<ingest::TaskListEntry>{};
  return pipeline->ListTasks(ctx_, limit);
}

Result<ingest::PipelineTask> LiteratureService::RetryLiteratureTask(std::string_view id) {
  auto pipeline = Pipeline();
  if (!pipeline) return Err(kNotReady);
  return pipeline->RetryPipelineTask(ctx_, id);
}

Status LiteratureService::DeleteLiteratureTask(std::string_view id) {
  auto pipeline = Pipeline();
  if (!pipeline) return Err(kNotReady);
  return pipeline->DeleteTask(ctx_, id);
}

}  // namespace kelvanto::app
