#pragma once
// The user's literature library as the page reaches it: opened at start-up after the chat
// store and again by each sign-in's warm-up ("literature-service"), closed at shutdown.
//
// Threads: bound methods run on the call pool's threads while the library may be replaced
// on the start-up or warm-up thread. Each call takes the current library once and keeps it
// to the end; a replaced library closes when its last call lets go, so no call runs on a
// closed one.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/literature_tool_backend.h"
#include "app/service.h"
#include "base/json_fwd.h"
#include "config/config.h"
#include "ingest/reading_types.h"
#include "ingest/translation_tasks.h"
#include "ingest/pipeline.h"
#include "literature/cloud_client.h"
#include "literature/llm_clients.h"
#include "literature/service.h"
#include "models/manager.h"
#include "secrets/store.h"

namespace kelvanto::app {

// What the library takes from the rest of the application; every member may be empty.
struct LiteratureDeps {
  // The live configuration (empty or null: the defaults).
  std::function<std::shared_ptr<const config::Config>()> config;
  // The credential store the literature keys are kept in.
  std::function<std::shared_ptr<secrets::Store>()> secrets;
  // The current model manager; null before the models are built.
  std::function<models::ModelManagerPtr()> models;
  // The authenticated cloud request (empty: every cloud call fails with "not logged in").
  literature::CloudJSONFunc cloud_json;
  // Makes the section live and writes the configuration file; its errors are "ensure setup:
  // …" and "save literature settings: …".
  std::function<Status(const config::LiteratureConfig&)> save_section;
  // Emits an event to the page.
  std::function<void(std::string_view, const base::Json&)> emit;
  // How long closing the library waits for its cancelled translation tasks.
  std::chrono::milliseconds translation_wait = std::chrono::seconds(2);
  // How long shutdown waits for ingestion runners before the library closes.
  std::chrono::nanoseconds pipeline_shutdown_wait = std::chrono::seconds(2);
  // The document stages of ingestion (empty: the OCR service and the Markdown without a model).
  std::function<ingest::Stages(std::shared_ptr<literature::Service>)> ingest_stages;
};

class LiteratureService final : public Service {
 public:
  // `config` gives the live configuration the set-up reads (none: no vector index).
  explicit LiteratureService(std::function<std::shared_ptr<const config::Config>()> config = {});
  explicit LiteratureService(LiteratureDeps deps);
  // Later calls of the tool back-end answer "not ready".
  ~LiteratureService() override;
  void Register(rpc::Bindings& b) override;
  // Opens the default user's library, when there is one.
  void Start(const Context& ctx) override;
  // Cancels the ingestion runners, waits for them within the bound, then closes the
  // library (its error is logged).
  void Stop(const Context& ctx) override;

  // Closes the current library and opens the user's; a blank user changes nothing. A failed
  // open is logged and leaves no library. The vector index is opened when the settings
  // enable it; when it cannot be, the library runs without vectors (a warning is logged).
  void InitLiteratureService(std::string_view user);
  // Sets the library up again when the live literature settings differ from the ones it was
  // set up with: a configuration saved or reloaded elsewhere takes effect without a restart.
  void ReloadIfSettingsChanged();
  // The current library; null when none is open.
  std::shared_ptr<literature::Service> Library() const { return ref_.Get(); }
  // The ingestion of the current library; null when none is open.
  std::shared_ptr<ingest::Pipeline> Pipeline() const;
  // The library's task notifier: "literature:task", and "notification:event" for the
  // finished-task copies.
  void emitLiteratureTaskEvent(const ingest::PipelineTask& task);
  // What the agent's literature tools read the current library through; it may outlive
  // this service.
  std::shared_ptr<const tools::literature::LiteratureBackend> ToolBackend() const { return toolBackend_; }

  // ---- bound ----
  Result<literature::Paper> UpsertLiteraturePaper(const literature::PaperInput& in);
  Result<std::vector<literature::Paper>> ListLiteraturePapers(std::string_view scope, int limit);
  // The paper, or null when no live paper has the identifier.
  Result<base::Json> GetLiteraturePaper(std::string_view id);
  Status DeleteLiteraturePaper(std::string_view id);
  // Brings back a paper an upload replaced, with its vector points made again. The points are
  // made under the call's context: a quit cancels them and the paper's mark leaves them to the
  // next start.
  Result<literature::Paper> RestoreLiteraturePaper(const Context& ctx, std::string_view id);
  Result<literature::Paper> SetLiteraturePaperLocked(std::string_view id, bool locked);
  Result<std::vector<literature::SearchResult>> SearchLiterature(const literature::SearchOptions& opts);
  Result<std::vector<literature::RAGResult>> RAGLiterature(std::string_view query, int limit);
  Result<std::vector<literature::TreeSearchResult>> TreeSearchLiterature(std::string_view query, int limit);
  Result<base::Json> GetLiteratureNode(std::string_view id);
  // The two searches that may wait for the shared model lock take the call's context: a
  // page that went away or shutdown ends the wait.
  Result<std::vector<literature::HybridSearchResult>> HybridSearchLiterature(
      const Context& ctx, const literature::HybridSearchOptions& opts);
  Result<literature::QueryAnalysisResult> AnalyzeLiteratureQuery(const Context& ctx, std::string_view query,
                                                                 bool use_llm, std::string_view model);
  Result<literature::Note> AddLiteratureNote(const literature::NoteInput& in);
  Result<std::vector<literature::Note>> ListLiteratureNotes(std::string_view paper_id, int limit);
  Result<literature::Note> UpdateLiteratureNote(const literature::NoteInput& in);
  Status DeleteLiteratureNote(std::string_view id);
  literature::Stats GetLiteratureStats();
  // Under the call's context: a page that goes away or a quit ends the cloud exchange.
  Result<literature::Paper> ShareLiteratureToOnline(const Context& ctx, std::string_view paper_id);
  Result<literature::Paper> DownloadLiteratureFromOnline(const Context& ctx, std::string_view remote_id);
  Result<std::vector<ingest::PipelineTask>> UploadLiteraturePDFs(const std::vector<ingest::PDFUpload>& uploads);
  Result<std::vector<ingest::TaskListEntry>> ListLiteratureTasks(int limit);
  Result<ingest::PipelineTask> RetryLiteratureTask(std::string_view id);
  Status DeleteLiteratureTask(std::string_view id);
  // The section, normalised, with "dbPath" filled and every key blank beside its reference.
  Result<config::LiteratureConfig> GetLiteratureIndexSettings();
  // Normalises, validates (a blank key whose reference resolves counts as present), moves
  // new keys into the credential store, saves the file and rebuilds the library. A refused
  // section changes nothing. Returns the section as Get answers it.
  Result<config::LiteratureConfig> SaveLiteratureIndexSettings(const config::LiteratureConfig& section);
  // Reading aids. The translations return at once ("cached" or "running" with events that
  // follow); the re-translations and the block methods set the force flag themselves. A
  // note draft waits for the model under the call's context.
  Result<ingest::LiteratureAIResult> TranslateLiteraturePaper(std::string_view paper_id);
  Result<ingest::LiteratureAIResult> RetranslateLiteraturePaper(std::string_view paper_id);
  Result<ingest::LiteratureAIResult> TranslateLiteratureBlocks(ingest::BlockTranslationRequest request);
  Result<ingest::LiteratureAIResult> RetranslateLiteratureBlocks(ingest::BlockTranslationRequest request);
  Result<ingest::LiteratureAIResult> GenerateLiteratureNoteDraft(const Context& ctx,
                                                                 const ingest::LiteratureNoteAIRequest& request);

 private:
  void openVectorIndex(literature::Service& lib, const std::string& user);
  void registerReadingAids(rpc::Bindings& b);
  // Takes the library out of use: new calls see none, its translation tasks are cancelled
  // (each ends with its "failed" event) and waited for within the bound.
  std::shared_ptr<literature::Service> retireLibrary();
  // Opens the library's ingestion (recovering the user's cut tasks) and makes it current.
  void openPipeline(const std::shared_ptr<literature::Service>& lib, const std::string& user);
  // Cancels every ingestion still running, the replaced ones too, within the shutdown bound.
  void shutdownPipelines();

  std::function<std::shared_ptr<const config::Config>()> config_;

  // Wires the opened library from the live settings before it is published.
  void wireLibrary(literature::Service& lib, const std::string& user);
  config::LiteratureConfig liveSection() const;

  LiteratureDeps deps_;
  // One model call at a time across query analysis and Markdown reconstruction, whichever
  // library issued it.
  const std::shared_ptr<literature::LLMCallLock> llmLock_ = std::make_shared<literature::LLMCallLock>();
  literature::LibraryRef ref_;
  std::mutex initMu_;  // one set-up at a time
  // The user and the settings (as JSON) of the last set-up; guarded by initMu_.
  std::string initUser_;
  std::string initSection_;
  // Calls from the page are never cancelled inside the library: a half-done upsert is
  // rolled back anyway, and the short operations end on their own.
  const Context ctx_ = Context::Background();
  std::shared_ptr<LiteratureToolBackend> toolBackend_;
  // Ingestion: one task owner per user, shared by that user's successive libraries, and
  // every pipeline made (a replaced one lives while its runners do).
  mutable std::mutex pipelineMu_;
  std::shared_ptr<ingest::Pipeline> pipeline_;
  std::vector<std::weak_ptr<ingest::Pipeline>> pipelines_;
  std::map<std::string, std::shared_ptr<ingest::TaskOwner>> owners_;
  // Declared last: destroyed first, so no task runs on once the rest is gone.
  std::unique_ptr<ingest::TranslationTasks> translations_;
};

}  // namespace kelvanto::app
