/*
 * Keeps one user's literature library open and passes the page's calls on to it. Set-up opens the
 * store, attaches the vector index and the ingestion, and only then publishes the library through
 * ref_, from which each call takes its own shared pointer. Replacing or stopping first empties
 * that reference and ends the translation tasks. Set-up and stop exclude each other through
 * initMu_, while calls do not take it. With no library open, list and search calls answer with
 * empty results, and changes and lookups of a single item fail with kNotReady.
 */
#include "app/literature_service.h"

#include <cstdint>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "literature/vector_store_index.h"
#include "rpc/binder.h"
#include "secrets/refs.h"

namespace kelvanto::app {

using literature::kNotReady;

LiteratureService::LiteratureService(std::function<std::shared_ptr<const config::Config>()> config)
    : config_(std::move(config)),
      toolBackend_(std::make_shared<LiteratureToolBackend>([this] { return ref_.Get(); })),
      translations_(std::make_unique<ingest::TranslationTasks>()) {}

// The configuration function is copied out before the dependencies are moved; moving first would
// leave config_ empty. The tasks object made by the other constructor is then replaced by one with
// the configured wait, which is harmless since no task can have started yet.
LiteratureService::LiteratureService(LiteratureDeps deps) : LiteratureService(deps.config) {
  deps_ = std::move(deps);
  translations_ = std::make_unique<ingest::TranslationTasks>(deps_.translation_wait);
}

// The back-end may outlive the service while its callback holds a raw this, so it has to be cut
// off before the members go.
LiteratureService::~LiteratureService() { toolBackend_->Detach(); }

void LiteratureService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "UpsertLiteraturePaper", this, &LiteratureService::UpsertLiteraturePaper);
  rpc::Bind(b, "ListLiteraturePapers", this, &LiteratureService::ListLiteraturePapers);
  rpc::Bind(b, "GetLiteraturePaper", this, &LiteratureService::GetLiteraturePaper);
  rpc::Bind(b, "DeleteLiteraturePaper", this, &LiteratureService::DeleteLiteraturePaper);
  rpc::Bind(b, "RestoreLiteraturePaper", this, &LiteratureService::RestoreLiteraturePaper);
  rpc::Bind(b, "SetLiteraturePaperLocked", this, &LiteratureService::SetLiteraturePaperLocked);
  rpc::Bind(b, "SearchLiterature", this, &LiteratureService::SearchLiterature);
  rpc::Bind(b, "RAGLiterature", this, &LiteratureService::RAGLiterature);
  rpc::Bind(b, "TreeSearchLiterature", this, &LiteratureService::TreeSearchLiterature);
  rpc::Bind(b, "GetLiteratureNode", this, &LiteratureService::GetLiteratureNode);
  rpc::Bind(b, "HybridSearchLiterature", this, &LiteratureService::HybridSearchLiterature);
  rpc::Bind(b, "AnalyzeLiteratureQuery", this, &LiteratureService::AnalyzeLiteratureQuery);
  rpc::Bind(b, "AddLiteratureNote", this, &LiteratureService::AddLiteratureNote);
  rpc::Bind(b, "ListLiteratureNotes", this, &LiteratureService::ListLiteratureNotes);
  rpc::Bind(b, "UpdateLiteratureNote", this, &LiteratureService::UpdateLiteratureNote);
  rpc::Bind(b, "DeleteLiteratureNote", this, &LiteratureService::DeleteLiteratureNote);
  rpc::Bind(b, "GetLiteratureStats", this, &LiteratureService::GetLiteratureStats);
  rpc::Bind(b, "ShareLiteratureToOnline", this, &LiteratureService::ShareLiteratureToOnline);
  rpc::Bind(b, "DownloadLiteratureFromOnline", this, &LiteratureService::DownloadLiteratureFromOnline);
  rpc::Bind(b, "UploadLiteraturePDFs", this, &LiteratureService::UploadLiteraturePDFs);
  rpc::Bind(b, "ListLiteratureTasks", this, &LiteratureService::ListLiteratureTasks);
  rpc::Bind(b, "RetryLiteratureTask", this, &LiteratureService::RetryLiteratureTask);
  rpc::Bind(b, "DeleteLiteratureTask", this, &LiteratureService::DeleteLiteratureTask);
  rpc::Bind(b, "GetLiteratureIndexSettings", this, &LiteratureService::GetLiteratureIndexSettings);
  rpc::Bind(b, "SaveLiteratureIndexSettings", this, &LiteratureService::SaveLiteratureIndexSettings);
  registerReadingAids(b);
}

void LiteratureService::Start(const Context&) {
  // A failed lookup and an empty user are treated alike: no library is opened, and calls get their
  // "no library" answers until a later set-up.
  auto user = config::DefaultUserUUID();
  if (user && !user->empty()) InitLiteratureService(*user);
}

void LiteratureService::Stop(const Context&) {
  // Waits for a set-up in progress, so the library that it publishes is the one closed here and
  // not left open behind the shutdown.
  std::lock_guard lock(initMu_);
  // Ingestion runners use the library as well, so they are stopped before it is retired and
  // closed.
  shutdownPipelines();
  std::shared_ptr<literature::Service> lib = retireLibrary();
  if (!lib) return;
  log::Info().Msg("shutdown: closing literature store");
  // Closing explicitly, and not just dropping the pointer, gives an error that can be logged.
  if (auto s = lib->Close(); !s) log::Warn().Err(s.error()).Msg("close literature store failed");
}

void LiteratureService::InitLiteratureService(std::string_view raw_user) {
  // Surrounding spaces are cut before the name is used for paths, so " ana " and "ana" open the
  // same library; a name of spaces only returns before anything is touched.
  const std::string user(base::TrimSpace(raw_user));
  if (user.empty()) return;
  std::lock_guard lock(initMu_);
  // User and settings are recorded before the open is tried. After a failed open,
  // ReloadIfSettingsChanged therefore tries again once the settings differ, but not while they
  // stay the same.
  initUser_ = user;
  initSection_ = base::Json(liveSection()).dump();
  // The old library closes once no call (and no ingestion runner) holds it any more; its
  // translation tasks end first.
  retireLibrary();
  {
    // Lets go of the old ingestion before the new library is opened, so Pipeline() cannot hand out
    // one that belongs to the retired library, even when the open below fails. The mutex is held
    // for the reset alone, not for the slow opening.
    std::lock_guard pipeline_lock(pipelineMu_);
    pipeline_.reset();
  }
  auto opened = literature::Service::Open(config::DBPath(user), config::DocumentPath(user));
  // The reference was emptied above, so a failure here leaves the service without a library and
  // not with the previous user's.
  if (!opened) {
    log::Warn().Err(opened.error()).Msg("literature service init failed");
    return;
  }
  wireLibrary(**opened, user);
  openVectorIndex(**opened, user);
  openPipeline(*opened, user);
  // Publishing comes last: a call sees either no library or one whose wiring and vector index are
  // finished. Moving this line up would let calls use a library that is still being changed.
  ref_.Exchange(std::move(*opened));
}

void LiteratureService::ReloadIfSettingsChanged() {
  std::string user;
  {
    // The lock covers only the comparison and the copy of the user. InitLiteratureService takes
    // the same mutex, which is not recursive, so calling it from inside this block would deadlock.
    std::lock_guard lock(initMu_);
    // An empty user means that no set-up has been tried yet, so there is nothing to repeat.
    // Comparing the serialised section catches a change in any field that is written to JSON.
    if (initUser_.empty() || base::Json(liveSection()).dump() == initSection_) return;
    user = initUser_;
  }
  log::Info().Msg("literature settings changed; setting the library up again");
  InitLiteratureService(user);
}

void LiteratureService::openVectorIndex(literature::Service& lib, const std::string& user) {
  // Tests the function itself before calling it, since calling an empty std::function throws; a
  // null configuration is then handled like a missing one, with no vector index.
  const std::shared_ptr<const config::Config> cfg = config_ ? config_() : nullptr;
  if (!cfg) return;
  // Works on a copy, because the live configuration is shared and constant: the real key is filled
  // in here and never reaches the shared object.
  config::LiteratureConfig section = cfg->literature;
  // The embeddings key lives in the credential store.
  if (auto store = deps_.secrets ? deps_.secrets() : nullptr) section = secrets::effectiveLiteratureConfig(*store, section);
  const config::LiteratureVectorConfig v = config::NormalizeLiteratureConfig(section).vector;
  if (!v.enabled) return;
  std::string path(base::TrimSpace(v.dbPath));
  // A blank path, or one of spaces only, falls back to a file of the user's own, so users without
  // a configured path do not share an index.
  if (path.empty()) path = config::LiteratureVectorDBPath(user).string();
  // A dimension beyond int is refused by the store like any other invalid one.
  const int dimension = v.dimension > 0 && v.dimension <= INT32_MAX ? static_cast<int>(v.dimension) : 0;
  auto index = literature::VectorStoreIndex::Open(
      path, v.collection, dimension, v.metric, v.useHNSW, v.useQuantization,
      std::make_shared<literature::OpenAIEmbeddingClient>(v.embeddingBaseUrl, v.embeddingApiKey), v.embeddingModel);
  if (!index) {
    log::Warn().Err(index.error()).Msg("vector store init failed");
    return;
  }
  lib.SetVectorIndex(std::move(*index));
}

Result<literature::Paper> LiteratureService::UpsertLiteraturePaper(const literature::PaperInput& in) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return lib->UpsertPaper(ctx_, in);
}

Result<std::vector<literature::Paper>> LiteratureService::ListLiteraturePapers(std::string_view scope, int limit) {
  auto lib = ref_.Get();
  // Lists and searches answer with an empty result when no library is open, so a caller cannot
  // tell that state from an empty library; GetLiteraturePaper and the changing calls report
  // kNotReady instead.
  if (!lib) return std::vector<literature::Paper>{};
  return lib->ListPapers(ctx_, scope, limit);
}

Result<base::Json> LiteratureService::GetLiteraturePaper(std::string_view id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  // Two outcomes stay apart: a failed read returns its error, while a paper that is not there
  // gives a JSON null and counts as success.
  auto paper = KV_TRY(lib->GetPaper(ctx_, id));
  if (!paper) return base::Json();
  // The reader shows the Markdown and falls back to the plain text only without it: the
  // text, derived from the Markdown, would double a reply that can run to megabytes.
  if (!base::IsBlank(paper->ContentMarkdown)) paper->ContentText.clear();
  return base::Json(*paper);
}

Status LiteratureService::DeleteLiteraturePaper(std::string_view id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return lib->DeletePaper(ctx_, id);
}

Result<literature::Paper> LiteratureService::RestoreLiteraturePaper(const Context& ctx, std::string_view id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  // The restore itself runs under ctx_, so a page that goes away cannot cut it off halfway; only
  // the vector points below follow the caller's context.
  literature::Paper p = KV_TRY(lib->RestorePaper(ctx_, id));
  // The library rebuilt its chunks; their points come from the ingestion's embedder. Cut off
  // here (a quit cancels the call; the embeddings service may hold its answer for minutes),
  // the paper keeps its mark and the next start makes them.
  if (auto pipeline = Pipeline()) {
    if (auto s = pipeline->MakeRestoredVectors(ctx, p); !s) {
      // The error does not undo the restore: the paper is back in the library, and a caller must
      // not read this failure as "nothing happened".
      return Wrap(s.error(), "paper restored, but its vector points were not made");
    }
  }
  return p;
}

Result<literature::Paper> LiteratureService::SetLiteraturePaperLocked(std::string_view id, bool locked) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return lib->SetPaperLocked(ctx_, id, locked);
}

Result<std::vector<literature::SearchResult>> LiteratureService::SearchLiterature(
    const literature::SearchOptions& opts) {
  auto lib = ref_.Get();
  if (!lib) return std::vector<literature::SearchResult>{};
  return lib->Search(ctx_, opts);
}

Result<std::vector<literature::RAGResult>> LiteratureService::RAGLiterature(std::string_view query, int limit) {
  auto lib = ref_.Get();
  if (!lib) return std::vector<literature::RAGResult>{};
  return lib->RAGSearch(ctx_, query, limit);
}

Result<std::vector<literature::TreeSearchResult>> LiteratureService::TreeSearchLiterature(std::string_view query,
                                                                                       int limit) {
  auto lib = ref_.Get();
  if (!lib) return std::vector<literature::TreeSearchResult>{};
  return lib->TreeSearch(ctx_, query, limit);
}

Result<base::Json> LiteratureService::GetLiteratureNode(std::string_view id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  auto node = KV_TRY(lib->GetNode(ctx_, id));
  // As with papers, an unknown node is a successful JSON null and not an error.
  return node ? base::Json(*node) : base::Json();
}

Result<std::vector<literature::HybridSearchResult>> LiteratureService::HybridSearchLiterature(
    const Context& ctx, const literature::HybridSearchOptions& opts) {
  auto lib = ref_.Get();
  if (!lib) return std::vector<literature::HybridSearchResult>{};
  // The model lock belongs to the service and not to one library, so a call still running on a
  // replaced library can hold this one up; the caller's context is what ends such a wait.
  return lib->HybridSearch(ctx, opts);
}

Result<literature::QueryAnalysisResult> LiteratureService::AnalyzeLiteratureQuery(const Context& ctx,
                                                                                  std::string_view query,
                                                                                  bool use_llm,
                                                                                  std::string_view model) {
  auto lib = ref_.Get();
  if (!lib) return literature::QueryAnalysisResult{};
  // The library takes the model before the flag, the reverse of this method's own order. It
  // returns a result and an optional error together; when the error is set, the result is dropped.
  auto [result, err] = lib->AnalyzeQuery(ctx, query, model, use_llm);
  if (err) return std::unexpected(*err);
  return result;
}

Result<literature::Note> LiteratureService::AddLiteratureNote(const literature::NoteInput& in) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return lib->AddNote(ctx_, in);
}

Result<std::vector<literature::Note>> LiteratureService::ListLiteratureNotes(std::string_view paper_id, int limit) {
  auto lib = ref_.Get();
  if (!lib) return std::vector<literature::Note>{};
  return lib->ListNotes(ctx_, paper_id, limit);
}

Result<literature::Note> LiteratureService::UpdateLiteratureNote(const literature::NoteInput& in) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return lib->UpdateNote(ctx_, in);
}

Status LiteratureService::DeleteLiteratureNote(std::string_view id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return lib->DeleteNote(ctx_, id);
}

// The return type has no room for an error, so a missing library shows as default statistics.
literature::Stats LiteratureService::GetLiteratureStats() {
  auto lib = ref_.Get();
  if (!lib) return {};
  return lib->GetStats(ctx_);
}

Result<literature::Paper> LiteratureService::ShareLiteratureToOnline(const Context& ctx, std::string_view paper_id) {
  auto lib = ref_.Get();
  if (!lib) return Err(kNotReady);
  return lib->ShareToOnline(ctx, paper_id);
}

Result<literature::Paper> LiteratureService::DownloadLiteratureFromOnline(const Context& ctx,
                                                                          std::string_view remote_id) {
  auto lib = ref_.Get();
  // An open library is needed even though the paper comes from the cloud: without one the call is
  // refused before any request goes out.
  if (!lib) return Err(kNotReady);
  return lib->DownloadFromOnline(ctx, remote_id);
}

}  // namespace kelvanto::app
