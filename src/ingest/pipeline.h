#pragma once
// PDF ingestion for one library instance: uploads become tasks, one runner thread per task
// waits for the user's pipeline lock and takes the task through OCR, Markdown, metadata,
// the paper upsert and both indexes.
//
//   auto p = Pipeline::Open(lib, owner, {.tasksPath = path, .options = opts, .notifier = emit,
//                                        .stages = stages});   // also recovers cut tasks
//   auto tasks = KV_TRY(p->SubmitPDFUploads(ctx, uploads));   // runners start at once
//   ...
//   p->Shutdown(std::chrono::seconds(2));                      // before closing the library
//
// Threads: every method may be called from any thread. Each runner keeps its Pipeline (and
// so its library) alive until it ends. Shutdown cancels the runners' context; a task cut
// short is left as it was and recovered as failed by the next Open for that user.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "ingest/ocr.h"
#include "ingest/options.h"
#include "ingest/task.h"
#include "ingest/task_store.h"
#include "literature/paper.h"
#include "literature/service.h"

namespace kelvanto::ingest {

inline constexpr size_t kMaxUploadFiles = 20;

struct PDFUpload {
  std::string FileName{}, FileBytesBase64{};
};
Status DecodeJson(const base::Json& j, PDFUpload& u, std::string_view path);

// What the pipeline reads from the Markdown's metadata; Title falls back to the first heading.
// Authors, journal and abstract let the lock check ask whether the paper is a locked one.
struct StageMetadata {
  std::string Title{}, DOI{}, Keywords{}, Publisher{}, PublishedAt{}, Authors{}, Journal{}, Abstract{};
};

// The document stages, given by the application (tests give fakes). Each honours the
// context: shutdown ends a stage that waits on the network.
struct Stages {
  std::function<Result<OCRSubmission>(const Context&, const PipelineOptions&, const std::string& pdf_path)> callOCR;
  std::function<Result<OCRDownload>(const Context&, const PipelineOptions&, const PipelineTask&)> downloadOCRResult;
  std::function<Result<std::string>(const Context&, const std::string& ocr_text, const PipelineTask&)>
      generateMarkdown;
  std::function<StageMetadata(const std::string& markdown)> extractMetadata;
  std::function<Result<literature::Paper>(const Context&, const std::string& markdown, const PipelineTask&)>
      upsertPaperFromMarkdown;
};

// The stages of the service: the OCR client, the Markdown without a model, the front
// matter's metadata and the paper document stored in `lib`.
Stages DefaultStages(std::shared_ptr<literature::Service> lib);

struct PipelineConfig {
  std::filesystem::path tasksPath{};
  PipelineOptions options{};
  PipelineNotifier notifier{};
  Stages stages{};
  // Time stamps (default: the library's local RFC 3339 text).
  std::function<std::string()> now{};
};

// One entry of the literature task list: a share or download row, or an ingestion task.
struct TaskListEntry {
  std::string id{}, type{}, paperId{}, remoteId{}, title{}, source{}, target{}, status{}, stage{}, currentStep{};
  int64_t progress = 0;
  std::vector<TaskStage> steps{};
  std::string fileName{}, filePath{}, fileHash{};
  int64_t fileSize = 0;
  std::string error{};
  bool notifyOnDone = true;
  std::string createdAt{}, startedAt{}, finishedAt{}, updatedAt{};
};
void to_json(base::Json& j, const TaskListEntry& t);
TaskListEntry pipelineTaskToTask(PipelineTask t);

// The fallback vector of a text: signed token hashes, divided by the token count.
std::vector<float> deterministicEmbedding(std::string_view text, int dimension);

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // Stores the settings (normalised) and fails the tasks an earlier run left unfinished,
  // except those whose runner is still alive in another instance of this user.
  static std::shared_ptr<Pipeline> Open(std::shared_ptr<literature::Service> lib, std::shared_ptr<TaskOwner> owner,
                                        PipelineConfig cfg);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // 1 to 20 PDFs, all checked before any is stored; each is stored under its task folder and
  // started, or recorded as skipped when its hash belongs to a locked paper. The tasks as
  // made, in upload order.
  Result<std::vector<PipelineTask>> SubmitPDFUploads(const Context& ctx, const std::vector<PDFUpload>& uploads);
  // Resets a failed task whose PDF is still there and starts it again.
  Result<PipelineTask> RetryPipelineTask(const Context& ctx, std::string_view id);
  // Removes a finished or skipped task (or the row of an identifier the file lacks).
  Status DeletePipelineTask(const Context& ctx, std::string_view id);
  // Share, download and ingestion tasks, newest update first; limit outside 1..200 → 50.
  Result<std::vector<TaskListEntry>> ListTasks(const Context& ctx, int limit);
  // Deletes a finished or skipped ingestion task or a finished share/download row; any other
  // task is refused at once.
  Status DeleteTask(const Context& ctx, std::string_view id);

  // Cancels this instance's runners and waits up to `wait` for them to end; true when none
  // is left. Later submissions still store their tasks but their runners end at once.
  bool Shutdown(std::chrono::nanoseconds wait);
  // Waits up to `wait` until no runner of this instance is alive; true when none is.
  bool WaitIdle(std::chrono::nanoseconds wait);

  // Starts a runner for the task unless one is alive for it (then only logs).
  void StartPipelineTask(std::string_view id);

  const TaskStore& Store() const { return store_; }
  PipelineOptions Options() const { return opts_; }

  // The stage sequence of one task (the runner's body); `t` keeps the final state.
  Status processPipeline(const Context& ctx, PipelineTask& t);
  Status rebuildVectorForPaper(const Context& ctx, const literature::Paper& p);
  // Embeds the paper's chunks into the vector index, whatever else is live (a restored paper
  // beside the one that replaced it); nothing without an index that can embed.
  Status IndexPaperVectors(const Context& ctx, const literature::Paper& p);
  // The vector points of a paper a Restore brought back, then the paper's mark that they are
  // still to be made is cleared (kept when they fail).
  Status MakeRestoredVectors(const Context& ctx, const literature::Paper& p);
  // Makes, on a runner of this instance and while vectors are on, the points of every paper a
  // Restore cut by a quit or a crash left without them (Service::PapersAwaitingVectorPoints),
  // and of every other live local paper whose chunks lack points in the index (a Restore of an
  // earlier version, a paper stored while vectors failed). Shutdown ends it; what it did not
  // reach waits for the next start.
  void StartPendingVectorPoints();
  // Why the vector step has nothing to do (vector search off, or no embedding key), or ""
  // when it runs.
  std::string vectorSkipNote() const;

 private:
  Pipeline(std::shared_ptr<literature::Service> lib, std::shared_ptr<TaskOwner> owner, PipelineConfig cfg);

  // Starts a runner for a task already marked active.
  void spawnRunner(const std::string& id);
  void runPipelineTask(const std::string& id);
  void runLocked(const std::string& id);
  void recoverPipelineTaskPanic(const std::string& id, const std::string& fault);
  Result<std::pair<std::optional<literature::Paper>, std::string>> findLockedPaperByFileHash(const Context& ctx,
                                                                                              std::string_view hash);
  // The paper that keeps out the one the Markdown makes (Service::FindKeepingPaper), with the
  // task's error: why it was kept out.
  Result<std::pair<std::optional<literature::Paper>, std::string>> findKeepingPaper(
      const Context& ctx, const PipelineTask& t, const std::string& markdown, const StageMetadata& meta);
  // Stores one checked upload and starts (or skips) its task.
  Result<PipelineTask> submitOne(const Context& ctx, const std::string& name, const std::string& bytes);
  Status failIndexing(const Context& ctx, PipelineTask& t, const std::string& tree_msg,
                      const std::string& vector_msg);

  std::shared_ptr<literature::Service> lib_;
  std::shared_ptr<TaskOwner> owner_;
  const PipelineOptions opts_;
  const Stages stages_;
  TaskStore store_;
  Context runCtx_;
  std::function<void()> cancel_;
  std::mutex runMu_;
  std::condition_variable runCv_;
  int running_ = 0;
};

}  // namespace kelvanto::ingest
