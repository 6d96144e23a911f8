#pragma once
// The literature library of one user: papers with their stored files and text chunks in the
// user's database and documents folder, duplicates, notes, keyword and chunk search.
//
//   auto lib = KV_TRY(literature::Service::Open(config::DBPath(user), config::DocumentPath(user)));
//   Paper p = KV_TRY(lib->UpsertPaper(ctx, input));
//   auto hits = KV_TRY(lib->Search(ctx, {.query = "学习"}));
//
// Threads: every operation may be called from any thread. The library has one connection of
// its own and each operation holds the library's lock for its whole run (a transaction never
// interleaves with another operation's statements), except the keyword and chunk searches,
// which read on read-only connections of their own without that lock and see the last
// committed state; other connections to the same file (the
// chat store, another library during a hand-over) wait on SQLite's busy timeout. After
// Close every operation answers as a library that is not open. The setters are called before
// the library is published and are not synchronised with the operations.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_box.h"
#include "literature/cloud.h"
#include "literature/hybrid.h"
#include "literature/paper.h"
#include "literature/pipeline_options.h"
#include "literature/sameness.h"
#include "literature/text.h"
#include "literature/tree_index.h"
#include "literature/vector_index.h"
#include "store/db.h"
#include "treeindex/tree.h"

namespace kelvanto::literature {

class PaperReads;
struct NodeHit;

inline constexpr const char* kNotReady = "literature service is not ready";
// Metadata of a paper a Restore brought back: its vector points are still to be made.
inline constexpr const char* kVectorPointsPending = "vectorPointsPending";
// Metadata of a paper a fold replaced: the notes that moved with it to the replacement.
inline constexpr const char* kMovedNoteIDs = "movedNoteIds";

struct PaperMarkdownResult {
  std::string PaperID{}, RemoteID{}, Title{}, Authors{}, Journal{}, DOI{}, FileName{}, FilePath{}, FileHash{}, Source{}, UpdatedAt{}, Markdown{};
  int64_t MarkdownRunes = 0;
};
void to_json(base::Json& j, const PaperMarkdownResult& r);

struct SearchOptions {
  std::string query{}, scope{};
  int limit = 0;
  bool remote = false;
};
Status DecodeJson(const base::Json& j, SearchOptions& o, std::string_view path);
void to_json(base::Json& j, const SearchOptions& o);

struct SearchResult {
  Paper paper{};
  double score = 0;
  std::string snippet{};
};
void to_json(base::Json& j, const SearchResult& r);
Status DecodeJson(const base::Json& j, SearchResult& r, std::string_view path);

struct FileSearchResult {
  std::string PaperID{}, Title{}, Authors{}, DOI{}, Category{}, PublishedAt{}, Source{}, FileName{}, FilePath{}, FileHash{}, Snippet{};
  double Score = 0;
  base::JsonBox Metadata{};  // empty: left out
};
void to_json(base::Json& j, const FileSearchResult& r);

struct RAGResult {
  std::string PaperID{}, Title{}, NodeID{}, NodePath{}, NodeKind{}, ChunkID{};
  int64_t ChunkIndex = 0;
  std::string Text{};
  double Score = 0;
};
void to_json(base::Json& j, const RAGResult& r);

struct Note {
  std::string id{}, paperId{}, markdown{}, kind{}, sourceText{}, location{};
  int64_t createdAt = 0, updatedAt = 0;
};
void to_json(base::Json& j, const Note& n);

struct NoteInput {
  std::string id{}, paperId{}, markdown{}, kind{}, sourceText{}, location{};
};
Status DecodeJson(const base::Json& j, NoteInput& n, std::string_view path);

struct Stats {
  int64_t total = 0, local = 0, remote = 0, synced = 0, needsSync = 0, chunkCount = 0, categoryCount = 0;
};
void to_json(base::Json& j, const Stats& s);

// A paper an upsert replaces as a duplicate.
struct DuplicatePaperMatch {
  std::string ID{};
  std::string Name{};  // its file's name, else its title: how the library names it
  std::vector<std::string> Reasons{};  // "doi", "file_hash", "content_similarity:0.912"
  std::vector<std::string> ChunkIDs{};
  base::JsonBox Metadata{};
};

// One chunk of a paper as the vector index receives it.
struct PaperChunk {
  std::string ID{}, Text{};
};

struct PaperSimilarityMatch {
  std::string ID{}, DOI{}, Title{};
  double Score = 0;
};

// What the duplicate check keeps of a paper: its DOI and file-hash keys and its term hashes
// with their sketch.
struct PaperSignature {
  std::string doiKey{}, hashKey{};
  std::vector<uint64_t> terms{};
  std::string sketch{};
};
PaperSignature SignatureOf(const Paper& p);

// True when the paper's metadata records papers it replaced.
bool PaperHasDeduplicationMetadata(const Paper& p);

class Service {
 public:
  // Opens the user's database (migrations included) and creates the files folder (0700).
  // Errors: the database's, "create literature files dir: …".
  static Result<std::shared_ptr<Service>> Open(const std::filesystem::path& db_path,
                                               const std::filesystem::path& files_dir);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Closes the vector index (its error ignored), then the database; idempotent.
  Status Close();
  bool IsOpen() const;
  void SetVectorIndex(std::shared_ptr<VectorIndex> index);
  // The heading-tree index is on from Open; while off, an upsert removes the paper's nodes.
  void SetTreeIndexEnabled(bool on);
  // Build options with a blank root title are replaced by the defaults; query-analysis
  // options with 0 tokens too, keeping their switch and model.
  void SetTreeIndexOptions(treeindex::BuildOptions build,
                           treeindex::LLMOptions llm = treeindex::DefaultLLMOptions());
  // The model client of the query analysis (none: rule analysis only).
  void SetLLMClient(std::shared_ptr<treeindex::LLMClient> client);
  // The cloud literature library (none: shares and downloads fail, remote searches run here).
  void SetCloudClient(std::shared_ptr<CloudClient> client);
  // The Markdown reconstruction model (none: the OCR text is used as it is).
  void SetMarkdownLLMClient(std::shared_ptr<treeindex::LLMClient> client);
  // The translation model with its limits (none: translation is not configured).
  void SetTranslationLLMClient(std::shared_ptr<treeindex::LLMClient> client, TranslationOptions opts);
  void SetTranslationNotifier(TranslationNotifier notifier);
  TranslationNotifier TranslationEventNotifier() const;
  // The ingestion settings and the task file they keep their tasks in.
  void SetPipelineOptions(std::filesystem::path tasks_path, PipelineOptions opts);
  std::shared_ptr<treeindex::LLMClient> LLMClient() const;
  std::shared_ptr<treeindex::LLMClient> MarkdownLLMClient() const;
  std::shared_ptr<treeindex::LLMClient> TranslationLLMClient() const;
  TranslationOptions TranslationSettings() const;
  PipelineOptions PipelineSettings() const;
  std::filesystem::path TasksPath() const;
  bool TreeIndexEnabled() const;
  treeindex::LLMOptions QueryAnalysisOptions() const;
  const std::filesystem::path& FilesDir() const { return filesDir_; }

  // ---- papers ----
  Result<Paper> UpsertPaper(const Context& ctx, PaperInput in);
  Result<std::vector<Paper>> ListPapers(const Context& ctx, std::string_view scope, int limit);
  Result<std::optional<Paper>> GetPaper(const Context& ctx, std::string_view id);
  Result<std::optional<PaperMarkdownResult>> GetPaperMarkdown(const Context& ctx, std::string_view doi,
                                                              std::string_view id);
  Result<std::optional<Paper>> FindPaperByDOIOrID(const Context& ctx, std::string_view doi, std::string_view id);
  Result<std::optional<Paper>> FindPaperByAnyID(const Context& ctx, std::string_view key);
  Status DeletePaper(const Context& ctx, std::string_view id);
  Result<Paper> SetPaperLocked(const Context& ctx, std::string_view id, bool locked);
  // Brings back a paper an upload replaced: live again with its stored text, its chunks,
  // heading tree and duplicate signature made anew, and the notes that moved with the fold;
  // the paper that replaced it stays and stops listing it. Its vector points are the caller's:
  // the paper carries kVectorPointsPending until VectorPointsMade, and a Restore of such a
  // paper returns it as it is, for the caller to make them again. Errors: "paper id is
  // required", "paper not found", "paper was not replaced by an upload" (live, or deleted by
  // the user).
  Result<Paper> RestorePaper(const Context& ctx, std::string_view id);
  // The live papers a Restore left without their vector points (a quit or a crash came
  // between its commit and the points), oldest change first.
  Result<std::vector<Paper>> PapersAwaitingVectorPoints(const Context& ctx);
  // The chunk ids of every live local paper (the papers ingestion gives vector points), by
  // paper id, oldest change first; a paper without chunks is not listed.
  Result<std::vector<std::pair<std::string, std::vector<std::string>>>> LocalPaperChunkIDs(const Context& ctx);
  // The live local paper an ingestion task stored (its metadata's "taskId"), if any.
  Result<std::optional<std::string>> PaperStoredByTask(const Context& ctx, std::string_view task_id);
  // Clears the paper's kVectorPointsPending; an unknown paper is no error.
  Status VectorPointsMade(const Context& ctx, std::string_view id);
  // Applies `change` to the live paper's metadata as stored now, read and written in one
  // write transaction, so keys written meanwhile by others (a lock, another translation)
  // survive. A deleted or unknown paper matches nothing, which is no error.
  Status UpdatePaperMetadata(const Context& ctx, std::string_view id,
                             const std::function<void(base::Json& metadata)>& change);

  // ---- duplicates ----
  Result<std::optional<PaperSimilarityMatch>> FindSimilarActivePaper(const Context& ctx, const Paper& p);
  // The live paper that keeps `p` out (DecideFold): proven the same publication, its text
  // holding p's and carrying p's identifiers, and locked, or `p` local. None when `p` is
  // another paper, whatever DOI it shares, or when it would be stored beside or instead of it.
  Result<std::optional<Paper>> FindKeepingPaper(const Context& ctx, const Paper& p);

  // ---- search ----
  Result<std::vector<SearchResult>> Search(const Context& ctx, SearchOptions opts);
  Result<std::vector<FileSearchResult>> FileSearch(const Context& ctx, SearchOptions opts);
  Result<std::vector<RAGResult>> RAGSearch(const Context& ctx, std::string_view query, int limit);

  // ---- heading trees ----
  // Full-text search over node titles, paths, summaries and previews (LIKE when the match
  // cannot run); limit 1..30, else 10.
  Result<std::vector<TreeSearchResult>> TreeSearch(const Context& ctx, std::string_view query, int limit);
  Result<std::optional<DocNode>> GetNode(const Context& ctx, std::string_view id);

  // ---- hybrid search ----
  // Tree, keyword and vector hits merged; the query analysis never fails it. The model call
  // and the vector search run without the library's lock.
  Result<std::vector<HybridSearchResult>> HybridSearch(const Context& ctx, HybridSearchOptions opts);
  // The analysis and the model call's error, if any (the analysis is then the rule one).
  std::pair<QueryAnalysisResult, std::optional<Error>> AnalyzeQuery(const Context& ctx, std::string_view query,
                                                                    std::string_view model, bool use_llm);

  // ---- notes ----
  Result<Note> AddNote(const Context& ctx, NoteInput in);
  Result<std::vector<Note>> ListNotes(const Context& ctx, std::string_view paper_id, int limit);
  Result<Note> UpdateNote(const Context& ctx, NoteInput in);
  Status DeleteNote(const Context& ctx, std::string_view id);

  // Never fails: a counter whose query fails stays 0.
  Stats GetStats(const Context& ctx);

  // ---- ingestion support ----
  // Writes an ingestion task's row; a known row keeps its type, source, remote id,
  // notification flag and creation time.
  Status UpsertPipelineTaskRow(const Context& ctx, const Task& row);
  Status DeleteTaskRow(const Context& ctx, std::string_view id);
  // Rows newest update first.
  Result<std::vector<Task>> ListTaskRows(const Context& ctx, int limit);
  // The row's status; none when no row has the identifier.
  Result<std::optional<std::string>> TaskRowStatus(const Context& ctx, std::string_view id);
  // The paper's chunks in chunk order.
  Result<std::vector<PaperChunk>> PaperChunkTexts(const Context& ctx, std::string_view paper_id);
  // Rebuilds the paper's heading tree in a transaction of its own.
  Status RebuildTreeForPaper(const Context& ctx, const Paper& p);
  std::shared_ptr<VectorIndex> CurrentVectorIndex() const;

  // ---- cloud library exchange (each recorded as a task row) ----
  // Uploads the paper without its local paths and marks it synced under the cloud's id.
  Result<Paper> ShareToOnline(const Context& ctx, std::string_view paper_id);
  // Stores the cloud's paper as a local synced one; it never overwrites a live paper of
  // another remote id.
  Result<Paper> DownloadFromOnline(const Context& ctx, std::string_view remote_id);

 private:
  // The searches' own read-only connections (write-ahead logging lets them read beside a
  // write, so a search never waits for an upsert): made on demand, kept for the next search,
  // and closed with the library (one still in use closes when it is given back).
  struct ReaderPool {
    std::filesystem::path path{};
    std::mutex mu{};
    std::vector<store::DB> idle{};
    bool closed = false;
  };
  class ReaderLease {
   public:
    ReaderLease(std::shared_ptr<ReaderPool> pool, store::DB db) : pool_(std::move(pool)), db_(std::move(db)) {}
    ReaderLease(ReaderLease&&) = default;
    ~ReaderLease();
    store::Database& Conn() { return db_->Conn(); }

   private:
    std::shared_ptr<ReaderPool> pool_;
    std::optional<store::DB> db_;
  };
  // Errors: kNotReady once the library is closed, the connection's own.
  Result<ReaderLease> leaseReader();
  Service(store::DB db, std::filesystem::path files_dir, std::shared_ptr<ReaderPool> readers);

  // Reads on `conn`: db_ (with mu_ held, inside a write) or a leased reader.
  Result<std::optional<Paper>> getPaperOn(store::Database& conn, std::string_view id);
  Result<std::optional<Paper>> findPaperByAnyIDOn(store::Database& conn, std::string_view key);
  Result<std::optional<Paper>> findPaperByDOIOrIDOn(store::Database& conn, std::string_view doi,
                                                     std::string_view id);
  // The bodies below run with mu_ held and the database open.
  Result<std::vector<std::string>> paperChunkIDs(std::string_view paper_id);
  Result<std::pair<std::string, std::string>> writeBase64File(std::string_view paper_id,
                                                              std::string_view file_name,
                                                              std::string_view base64);
  Status replaceChunks(std::string_view paper_id, std::string_view content, std::string_view abstract,
                       std::string_view now);
  // A live local paper the duplicate check turned up, in the papers' order.
  struct SimilarRow {
    std::string id{};
    bool doiMatch = false, hashMatch = false;
    double similarity = 0;
    int64_t rowid = 0;
    bool otherSource = false;  // a paper of another source under the DOI key
  };
  // What an upsert does with the papers proven the same: kept out by `keeper`, or stored in
  // place of `replaced` (never both).
  struct FoldPlan {
    std::optional<Paper> keeper{};
    std::vector<SimilarRow> replaced{};
  };
  Result<std::vector<SimilarRow>> scanSignatures(const Paper& p, const PaperSignature& sig);
  // DecideFold for each paper proven the same publication as `p`: the live local papers
  // scanSignatures found (`same`) and the papers of other sources under its DOI key.
  Result<FoldPlan> planFolds(const Paper& p, const PaperSignature& sig, std::vector<SimilarRow> same);
  // What of `found` proves the stored paper the same publication as `p` (ProvenSameness).
  Result<Sameness> provenSameness(const Paper& p, std::string_view other_id, Sameness found);
  // OneDocumentUnderOneDOI for `p` and a stored paper under its DOI key.
  Result<bool> oneDocumentUnderOneDOI(const Paper& p, std::string_view other_id);
  Status backfillSignatures();
  // Writes the paper's signature (a paper that is not live and local gets none).
  Status writeSignatureTx(std::string_view id, std::string_view source, std::string_view status,
                          const PaperSignature& sig);
  // The papers `p` replaces of those scanSignatures found the same: unlocked, and only for a
  // local paper.
  Result<std::vector<DuplicatePaperMatch>> findDuplicatePapers(const Paper& p, std::vector<SimilarRow> similar);
  Status softDeleteDuplicatePapersTx(std::string_view replacement_id, std::vector<DuplicatePaperMatch>& matches);
  // The notes an earlier version's fold moved from paper `id` (live from `created_at` to
  // `deleted_at`) and that sit on `holder` now; `chain` holds the papers from its replacement
  // to the holder.
  Result<std::vector<std::string>> earlierFoldNotesTx(std::string_view id, std::string_view created_at,
                                                      std::string_view deleted_at, std::string_view holder,
                                                      const std::set<std::string>& chain);
  // Moves the notes of the replaced papers to the replacement (after its row is written).
  Status moveDuplicateNotesTx(std::string_view replacement_id, const std::vector<DuplicatePaperMatch>& matches);
  Status deleteVectorPoints(const Context& ctx, const std::vector<std::string>& chunk_ids, std::string_view what);
  // Replaces the paper's stored tree inside the caller's transaction.
  Status rebuildTreeIndex(const Paper& p);
  // Up to `limit` tree hits in rank order (LIKE when the match cannot run), papers shared;
  // read through `papers`' connection.
  Result<std::vector<NodeHit>> treeHits(std::string_view query, int limit, PaperReads& papers);
  // Reads through `papers`' connection. `ranked`: the hits come from the
  // full-text ranking and still want their best nodes.
  Result<std::vector<HybridSearchResult>> chunkHybridResults(const HybridSearchOptions& opts, PaperReads& papers,
                                                             bool& ranked);
  Result<std::vector<HybridSearchResult>> vectorHybridResults(const std::vector<VectorHit>& hits,
                                                              PaperReads& papers);
  Result<std::vector<SearchResult>> searchOn(store::Database& conn, const SearchOptions& opts);
  Result<std::vector<Paper>> listPapersOn(store::Database& conn, std::string_view scope, int limit);

  std::string ragNodeQuery(std::string_view column) const;
  // Task rows; callers ignore their errors (a failed row never changes an exchange).
  Status insertTask(const Task& t);
  Status finishTask(std::string_view id, std::string_view status, std::string_view error);
  std::shared_ptr<CloudClient> cloudClient() const;

  // mu_ guards db_ and serialises the writes; the settings below have their own lock, so a
  // search reads them without waiting for a write. Order: mu_, then settingsMu_.
  mutable std::mutex mu_;
  std::optional<store::DB> db_;  // empty once closed
  std::atomic<bool> open_{true};  // db_ is there; read without mu_
  std::filesystem::path filesDir_;
  const std::shared_ptr<ReaderPool> readers_;
  mutable std::mutex settingsMu_;
  std::shared_ptr<VectorIndex> vector_;
  std::shared_ptr<treeindex::LLMClient> llm_;
  std::shared_ptr<CloudClient> cloud_;
  std::shared_ptr<treeindex::LLMClient> markdownLLM_, translationLLM_;
  TranslationOptions translationOpts_{};
  TranslationNotifier translationNotifier_{};
  PipelineOptions pipelineOpts_{};
  std::filesystem::path tasksPath_{};
  treeindex::LLMOptions llmOpts_ = treeindex::DefaultLLMOptions();
  bool treeOn_ = true;
  treeindex::BuildOptions build_ = treeindex::DefaultBuildOptions();
};

// The current library of the application, replaced whole: a caller keeps the library it took
// until it drops it, and a replaced library closes when its last caller is done. Any thread.
class LibraryRef {
 public:
  std::shared_ptr<Service> Get() const;
  // Publishes `next` and returns the library it replaces.
  std::shared_ptr<Service> Exchange(std::shared_ptr<Service> next);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Service> current_;
};

}  // namespace kelvanto::literature
