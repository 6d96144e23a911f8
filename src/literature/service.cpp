// Opening and closing the library, and the paper operations: upsert, list, look-ups, soft
// delete and locking.
#include "literature/service.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace fs = std::filesystem;

namespace {

// Trims in place through pointers to the input's own strings, so the checks in UpsertPaper see the
// result: a title of blanks fails as empty, and a blank Source takes its default.
void TrimAll(PaperInput& in) {
  for (std::string* s : {&in.ID, &in.RemoteID, &in.Title, &in.Authors, &in.Journal, &in.DOI, &in.Keywords,
                         &in.Publisher, &in.Category, &in.PublishedAt, &in.Abstract, &in.ContentText,
                         &in.ContentMarkdown, &in.FilePath, &in.FileName, &in.FileHash, &in.Source, &in.Status,
                         &in.SyncStatus}) {
    *s = base::TrimmedString(*s);
  }
}

// Reads the whole file into memory before hashing it. A read error goes to the caller, and
// UpsertPaper then keeps the hash it was given.
Result<std::string> FileSHA256(const fs::path& path) {
  std::string bytes = KV_TRY(base::ReadFile(path));
  return base::Sha256Hex(bytes);
}

// Metadata that is an array, a string or null becomes an empty object, so callers can set and
// erase keys on the result. It is a copy: the box it came from stays as it was.
base::Json MetadataObject(const base::JsonBox& box) {
  const base::Json& j = box;
  return j.is_object() ? j : base::Json::object();
}

// Searches read index, chunk and node pages all over a large file: mapping it saves a read()
// and a copy per page that the default page cache (2 MiB) misses. Up to SQLite's own cap
// (just under 2 GiB; the file's size when smaller): with 256 MiB most of a library of 1.3 GB
// was still read through read() and the tree and keyword searches took two to three times as
// long. The mapping shares the system's file cache, so it adds no private memory. Best effort.
constexpr const char* kMmapPragma = "PRAGMA mmap_size=2147418112";

// A search's read-only connection (write-ahead logging lets readers run beside the writer and
// each other). It never writes.
std::optional<store::DB> OpenReader(const fs::path& db_path) {
  auto reader = store::Open(db_path);
  if (!reader) {
    log::Warn().Err(reader.error()).Msg("literature search reader not opened");
    return std::nullopt;
  }
  // Both settings belong to one connection and are not stored in the database, so each new reader
  // has to run them. Here a failure gives the reader up, whereas Open goes on without the mapping.
  if (auto s = reader->Conn().Exec(std::string("PRAGMA query_only=1; ") + kMmapPragma); !s) {
    (void)reader->Close();
    log::Warn().Err(s.error()).Msg("literature search reader not opened");
    return std::nullopt;
  }
  return std::move(*reader);
}

// Keys the papers stored before their DOI key was kept (the migration that added the column
// cannot read a DOI the way the library does).
Status FillDOIKeys(store::Database& conn) {
  // NULL means not keyed yet, while an empty key means text that gave no DOI key. The rows are
  // read out in full first, so the SELECT is finished before the same column is updated.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    store::Statement st = KV_TRY(conn.Prepare("SELECT id,doi FROM literature_papers WHERE doi_key IS NULL"));
    while (KV_TRY(st.Step())) rows.emplace_back(st.ColumnText(0), st.ColumnText(1));
  }
  if (rows.empty()) return Ok();
  store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
  store::Statement st = KV_TRY(conn.Prepare("UPDATE literature_papers SET doi_key=? WHERE id=?"));
  // One prepared statement serves all the rows; SQLite takes new bindings only on a statement that
  // was reset after its last run.
  for (const auto& [id, doi] : rows) {
    KV_TRY(st.Reset());
    KV_TRY(st.BindAll(NormalizeDOIForDedupe(doi), id));
    KV_TRY(st.Run());
  }
  // The keys are committed together. If a row fails, the function returns before this line, and
  // Open reports the error instead of handing out a library whose papers are only partly keyed.
  return tx.Commit();
}

// A replacement keeps the translations of the paper it replaces, as it keeps its notes: the
// translation files stay where they are, and the "translation…" keys that find them move over
// unless the incoming paper brings a translation of its own.
void KeepTranslations(base::Json& metadata, const std::vector<DuplicatePaperMatch>& replaced) {
  auto translated = [](const base::Json& m) {
    return m.is_object() && (m.contains("translationPath") || m.contains("translationBlockPath"));
  };
  // The incoming translation is taken whole: no key of a replaced paper is mixed into it.
  if (translated(metadata)) return;
  // The first replaced paper with a translation supplies all the keys, then the loop ends. With A
  // untranslated and B and C translated, only B's keys move, so paths of two translations never
  // mix.
  for (const DuplicatePaperMatch& d : replaced) {
    if (!translated(*d.Metadata)) continue;
    for (auto it = d.Metadata->begin(); it != d.Metadata->end(); ++it) {
      // Goes by prefix, so it takes whatever other "translation…" keys stand beside the two path
      // keys tested above.
      if (it.key().starts_with("translation")) metadata[it.key()] = it.value();
    }
    return;
  }
}

}  // namespace

// The pool is shared with the leases handed out, so a search that still holds a reader can give it
// back after the service object is gone.
Service::Service(store::DB db, fs::path files_dir, std::shared_ptr<ReaderPool> readers)
    : db_(std::move(db)), filesDir_(std::move(files_dir)), readers_(std::move(readers)) {}

// Gives the connection back to the pool or closes it. Only the check and the push happen under the
// pool's lock; closing comes after it is released, so other searches do not wait for it.
Service::ReaderLease::~ReaderLease() {
  if (!db_ || !pool_) return;
  {
    std::lock_guard lock(pool_->mu);
    // A few are kept for the next searches; the rest, and all once the library is closed, go.
    if (!pool_->closed && pool_->idle.size() < 4) {
      // The limit is on idle readers, not on readers in use: six searches at once use six
      // connections, and as they end four are kept and two are closed.
      pool_->idle.push_back(std::move(*db_));
      return;
    }
  }
  (void)db_->Close();
}

// Hands out an idle reader or opens a new one. It never waits for another search to finish, and
// the lease returns the reader by itself when it goes out of scope.
Result<Service::ReaderLease> Service::leaseReader() {
  {
    std::lock_guard lock(readers_->mu);
    // Reads do not look at db_, so this flag is what makes them answer kNotReady after Close.
    if (readers_->closed) return Err(kNotReady);
    if (!readers_->idle.empty()) {
      store::DB db = std::move(readers_->idle.back());
      readers_->idle.pop_back();
      return ReaderLease(readers_, std::move(db));
    }
  }
  // Opened without holding the pool's lock, so a slow open does not delay other leases. If Close
  // runs in the meantime this lease still works, and its destructor closes the connection because
  // the pool is marked closed.
  std::optional<store::DB> db = OpenReader(readers_->path);
  // The cause was already logged by OpenReader, which returns no error of its own; the caller gets
  // this general text.
  if (!db) return Err("literature search reader not opened");
  return ReaderLease(readers_, std::move(*db));
}

// A destructor cannot return the error, so it is logged. After an explicit Close this second call
// finds no database and does nothing.
Service::~Service() {
  if (auto s = Close(); !s) log::Warn().Err(s.error()).Msg("close literature store failed");
}

// Prepares the writer connection, the files directory and an empty reader pool, in that order.
// Readers are opened later, by the first read that needs one. A step that fails after the database
// was opened closes it before returning.
Result<std::shared_ptr<Service>> Service::Open(const fs::path& db_path, const fs::path& files_dir) {
  store::DB db = KV_TRY(store::Open(db_path));
  // Has to be done before anyone can look up a paper: a look-up compares doi_key with "=", and
  // NULL equals nothing in SQL, so a paper without a key would not be found by its DOI.
  if (auto s = FillDOIKeys(db.Conn()); !s) {
    (void)db.Close();
    return Wrap(s.error(), "key paper DOIs");
  }
  // Only a warning, since the mapping affects speed and not results.
  if (auto s = db.Conn().Exec(kMmapPragma); !s) {
    log::Warn().Err(s.error()).Msg("literature store mmap not enabled");
  }
  if (auto s = base::MkdirAll(files_dir, base::kDirMode); !s) {
    (void)db.Close();
    return Wrap(s.error(), "create literature files dir");
  }
  auto readers = std::make_shared<ReaderPool>();
  readers->path = db_path;
  return std::shared_ptr<Service>(new Service(std::move(db), files_dir, std::move(readers)));
}

// Takes the index and the database out of the service under its locks, then closes them after the
// locks are released. It can be called again: the second call finds nothing left and returns Ok.
Status Service::Close() {
  std::shared_ptr<VectorIndex> index;
  std::optional<store::DB> db;
  {
    // Writes hold mu_ from start to end, so this waits for a running one instead of closing the
    // database under it.
    std::lock_guard lock(mu_);
    {
      // settingsMu_ is taken inside mu_ here. Code that needs both must keep this order, or two
      // threads could wait for each other.
      std::lock_guard settings(settingsMu_);
      index = std::move(vector_);
      vector_.reset();
    }
    if (db_) db.emplace(std::move(*db_));
    // Moving the value out leaves the optional engaged; this reset is what makes the "if (!db_)"
    // checks of the writing methods see a closed library.
    db_.reset();
    open_ = false;
  }
  {
    std::lock_guard lock(readers_->mu);
    // Set under the same lock that empties the idle list, so a reader returned later is closed by
    // its lease and does not land in a list nobody empties. Reads already running keep their
    // connection and finish.
    readers_->closed = true;
    for (store::DB& r : readers_->idle) (void)r.Close();
    readers_->idle.clear();
  }
  // The cast gives null when there is no index or when it cannot be closed, and then nothing is
  // done. Its error is dropped: Close reports only the result for the main database.
  if (auto* closable = dynamic_cast<ClosableVectorIndex*>(index.get())) (void)closable->Close();
  if (!db) return Ok();
  return db->Close();
}

// Reads an atomic flag without mu_, so it answers at once even during a long write. The library
// may close right afterwards, so operations still make their own check.
bool Service::IsOpen() const { return open_.load(); }

// Takes settingsMu_ alone, so the index can be exchanged while an upsert runs. A clean-up in
// progress holds its own shared pointer and finishes on the index it started with.
void Service::SetVectorIndex(std::shared_ptr<VectorIndex> index) {
  std::lock_guard lock(settingsMu_);
  vector_ = std::move(index);
}

// Stores the decoded bytes under the paper's own directory and returns the path with the hash of
// those bytes, which UpsertPaper puts in place of the path and hash it was given.
Result<std::pair<std::string, std::string>> Service::writeBase64File(std::string_view paper_id,
                                                                     std::string_view file_name,
                                                                     std::string_view base64) {
  std::string bytes;
  if (!base::Base64Decode(base64, &bytes)) return Err("decode file content: illegal base64 data");
  // Both names are checked before anything is created.
  KV_TRY(CheckPaperID(paper_id));
  // Without a file name, paper "p1" gets "p1.bin".
  const std::string name = KV_TRY(StoredFileName(file_name.empty() ? std::string(paper_id) + ".bin" : file_name));
  // One directory per paper: two papers may both have a "fulltext.pdf", while the same name saved
  // again for one paper replaces its file.
  const fs::path dir = filesDir_ / std::string(paper_id);
  KV_TRY(base::MkdirAll(dir, base::kDirMode));
  const fs::path path = dir / name;
  KV_TRY(base::WriteFile(path, bytes, base::kFileMode));
  // WriteFile keeps the mode of a file that existed: a replaced file gets 0600 too.
  ::chmod(path.c_str(), base::kFileMode);
  return std::pair{path.string(), base::Sha256Hex(bytes)};
}

// Expects the caller to hold mu_ and an open transaction on db_, as UpsertPaper does. Otherwise a
// failure between the delete and the last insert would leave the paper with some of its chunks.
Status Service::replaceChunks(std::string_view paper_id, std::string_view content, std::string_view abstract,
                              std::string_view now) {
  store::Database& conn = db_->Conn();
  // All old chunks go, even when the text is unchanged, and the new ones get new ids. An id read
  // before an upsert may therefore refer to nothing afterwards.
  KV_TRY(conn.Run("DELETE FROM literature_chunks WHERE paper_id=?", paper_id));
  std::string_view text = base::TrimSpace(content);
  // A paper with only an abstract is still found by chunk search. With neither text it ends up
  // with no chunks.
  if (text.empty()) text = base::TrimSpace(abstract);
  if (text.empty()) return Ok();
  store::Statement st = KV_TRY(conn.Prepare(
      "INSERT INTO literature_chunks (id,paper_id,chunk_index,text,token_count,embedding_json,created_at) "
      "VALUES (?,?,?,?,?,'[]',?)"));
  int64_t index = 0;
  // Chunks are numbered from 0 in text order, so three chunks get 0, 1 and 2; LocalPaperChunkIDs
  // sorts by that number.
  for (const std::string& chunk : ChunkText(text)) {
    KV_TRY(st.Reset());
    KV_TRY(st.BindAll(base::NewUUID(), paper_id, index++, chunk, ChunkTokenCount(chunk), now));
    KV_TRY(st.Run());
  }
  return Ok();
}

// Holds mu_ throughout: it fills in the input, settles the lock and the file, compares the paper
// with those stored, then writes in one transaction. The paper returned may be another one, with
// another id, when a stored copy is kept instead.
Result<Paper> Service::UpsertPaper(const Context& ctx, PaperInput in) {
  std::unique_lock lock(mu_);
  if (!db_) return Err(kNotReady);
  TrimAll(in);
  in.FileHash = NormalizeFileHash(in.FileHash);
  // These defaults apply to updates as well: saving an existing paper without a Status stores
  // "ready", and without a SyncStatus stores "local".
  if (in.Source.empty()) in.Source = "local";
  if (in.Status.empty()) in.Status = "ready";
  if (in.SyncStatus.empty()) in.SyncStatus = "local";
  const std::string now = NowText();
  // The id is settled before the file is written, because the file's directory is named after it.
  if (in.ID.empty()) in.ID = base::NewUUID();
  if (in.ID.find('\0') != std::string::npos) return Err("invalid paper id: it holds a NUL byte");
  if (in.Title.empty()) return Err("title is required");
  // Chunks are cut from the plain text, so a paper that comes with Markdown alone needs this
  // conversion to have its content searched.
  if (in.ContentText.empty()) in.ContentText = MarkdownToText(in.ContentMarkdown);
  if (in.FileName.empty() && !in.FilePath.empty()) in.FileName = fs::path(in.FilePath).filename().string();

  base::Json metadata = MetadataObject(in.Metadata);
  // The field wins over the metadata, and the metadata fills an empty field: with no Keywords and
  // {"keywords":"zebrafish"}, Keywords becomes "zebrafish". Both are written back to the metadata
  // because the INSERT below has no value of its own for either.
  if (in.Keywords.empty()) in.Keywords = MetadataString(metadata, {"keywords"});
  if (in.Publisher.empty()) in.Publisher = MetadataString(metadata, {"publisher"});
  if (!in.Keywords.empty()) metadata["keywords"] = in.Keywords;
  if (!in.Publisher.empty()) metadata["publisher"] = in.Publisher;
  // Saving a locked paper again keeps its lock: locking and unlocking are SetPaperLocked's.
  if (!in.Locked) {
    store::Statement stored = KV_TRY(db_->Conn().Prepare("SELECT metadata_json FROM literature_papers WHERE id=?"));
    KV_TRY(stored.Bind(1, in.ID));
    if (KV_TRY(stored.Step())) {
      const base::Json was = DecodeMetadata(stored.ColumnText(0));
      if (MetadataBool(was, {"locked", "isLocked"})) {
        in.Locked = true;
        // The stored metadata is replaced as a whole, so the time of locking has to be carried
        // over here or it would be lost.
        if (const auto at = was.find("lockedAt"); at != was.end()) metadata["lockedAt"] = *at;
      }
    }
  }
  if (in.Locked) {
    metadata["locked"] = true;
  } else {
    // A "locked" key that came only inside the incoming metadata does not lock the paper; the
    // Locked field or the stored lock decides.
    metadata.erase("locked");
  }

  // Content sent along takes precedence over a path. With a path alone the file stays where it is
  // and is only hashed, and if it cannot be read the given hash stands.
  if (!in.FileBytesBase64.empty()) {
    auto [path, hash] = KV_TRY(writeBase64File(in.ID, in.FileName, in.FileBytesBase64));
    in.FilePath = path;
    in.FileHash = hash;
  } else if (!in.FilePath.empty()) {
    if (auto hash = FileSHA256(in.FilePath)) in.FileHash = *hash;
  }

  Paper p{.ID = in.ID, .Source = in.Source, .RemoteID = in.RemoteID, .Title = in.Title, .Authors = in.Authors,
          .Journal = in.Journal, .DOI = in.DOI, .Keywords = in.Keywords, .Publisher = in.Publisher,
          .Category = in.Category, .PublishedAt = in.PublishedAt, .Abstract = in.Abstract,
          .ContentText = in.ContentText, .ContentMarkdown = in.ContentMarkdown, .FilePath = in.FilePath,
          .FileName = in.FileName, .FileHash = in.FileHash, .Locked = in.Locked, .Status = in.Status,
          .SyncStatus = in.SyncStatus, .Metadata = metadata, .CreatedAt = now, .UpdatedAt = now};

  // Computed once the text, the file hash and the defaults are settled. The same signature serves
  // the comparison, the doi_key column and writeSignatureTx, so what is stored is what was
  // compared.
  const PaperSignature signature = SignatureOf(p);
  // A paper proven the same publication that is locked, or at least as complete, keeps the
  // incoming one out (and answers for it); the incoming one replaces only the papers it is at
  // least as complete as. One scan serves both.
  FoldPlan plan = KV_TRY(planFolds(p, signature, KV_TRY(scanSignatures(p, signature))));
  // Returns before the transaction, so no row changes. Callers must go on with the returned
  // paper's id, not the one they sent.
  if (plan.keeper) {
    log::Info()
        .Str("incomingPaperID", p.ID)
        .Str("keptPaperID", plan.keeper->ID)
        .Bool("locked", plan.keeper->Locked)
        .Str("doi", p.DOI)
        .Msg("literature same paper kept; the incoming copy is not stored");
    return std::move(*plan.keeper);
  }
  std::vector<DuplicatePaperMatch> duplicates = KV_TRY(findDuplicatePapers(p, std::move(plan.replaced)));
  std::vector<std::string> duplicate_ids;
  if (!duplicates.empty()) {
    base::Json reasons = base::Json::object(), names = base::Json::object();
    for (const auto& d : duplicates) {
      const std::string id = base::TrimmedString(d.ID);
      if (id.empty()) continue;
      duplicate_ids.push_back(id);
      reasons[id] = d.Reasons;
      names[id] = d.Name;
    }
    // For a replaced paper "a" the new paper records ["a"] here, and the two objects beside it use
    // "a" as the key for its reasons and its name.
    metadata["deduplicatedPaperIds"] = duplicate_ids;
    metadata["deduplicationReasons"] = reasons;
    // How the Library names what it replaced, beside Restore: those papers are no longer listed.
    metadata["deduplicatedPaperNames"] = names;
    KeepTranslations(metadata, duplicates);
  }
  // p was built before the duplicates and translations were added; without this the tree index and
  // the caller would get the earlier metadata.
  p.Metadata = metadata;

  store::Database& conn = db_->Conn();
  {
    store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
    KV_TRY(softDeleteDuplicatePapersTx(p.ID, duplicates));
    // An existing id is updated in place. created_at is missing from the update list, so the first
    // date stays, and status is in it, so saving under the id of a deleted paper makes that paper
    // live again.
    KV_TRY(conn.Run("INSERT INTO literature_papers (" + PaperColumns() +
                        ",doi_key) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                        "source=excluded.source, remote_id=excluded.remote_id, title=excluded.title, "
                        "authors=excluded.authors, journal=excluded.journal, doi=excluded.doi, "
                        "doi_key=excluded.doi_key, "
                        "category=excluded.category, published_at=excluded.published_at, "
                        "abstract=excluded.abstract, content_text=excluded.content_text, "
                        "content_markdown=excluded.content_markdown, file_path=excluded.file_path, "
                        "file_name=excluded.file_name, file_hash=excluded.file_hash, status=excluded.status, "
                        "sync_status=excluded.sync_status, metadata_json=excluded.metadata_json, "
                        "updated_at=excluded.updated_at",
                    p.ID, p.Source, p.RemoteID, p.Title, p.Authors, p.Journal, p.DOI, p.Category, p.PublishedAt,
                    p.Abstract, p.ContentText, p.ContentMarkdown, p.FilePath, p.FileName, p.FileHash, p.Status,
                    p.SyncStatus, base::DumpJson(metadata), p.CreatedAt, p.UpdatedAt, signature.doiKey));
    KV_TRY(writeSignatureTx(p.ID, p.Source, p.Status, signature));
    KV_TRY(moveDuplicateNotesTx(p.ID, duplicates));
    // Runs on db_->Conn(), the connection the transaction is open on, so the chunks are committed
    // together with the paper's row.
    KV_TRY(replaceChunks(p.ID, p.ContentText, p.Abstract, now));
    KV_TRY(rebuildTreeIndex(p));
    KV_TRY(tx.Commit());
  }

  // The vector index is outside the SQLite transaction, so its points are removed after the
  // commit. The paper is saved by then, and a failure here is logged, not returned.
  if (!duplicates.empty()) {
    std::vector<std::string> chunk_ids;
    for (const auto& d : duplicates) chunk_ids.insert(chunk_ids.end(), d.ChunkIDs.begin(), d.ChunkIDs.end());
    if (auto s = deleteVectorPoints(ctx, chunk_ids, "delete duplicate vector store chunk"); !s) {
      log::Warn()
          .Err(s.error())
          .Str("paperID", p.ID)
          .Str("duplicatePaperIDs", base::Join(duplicate_ids, ","))
          .Msg("literature duplicate vector store cleanup failed");
    }
    log::Info()
        .Str("paperID", p.ID)
        .Str("doi", p.DOI)
        .Str("fileHash", p.FileHash)
        .Str("duplicatePaperIDs", base::Join(duplicate_ids, ","))
        .Msg("literature duplicate papers soft-deleted");
  }
  return p;
}

// Does nothing when no index is set or when it cannot delete. It stops at the first failure: with
// ids a, b and c and an error on b, a is gone while b and c remain.
Status Service::deleteVectorPoints(const Context& ctx, const std::vector<std::string>& chunk_ids,
                                   std::string_view what) {
  const std::shared_ptr<VectorIndex> index = CurrentVectorIndex();
  auto* deletable = dynamic_cast<DeletableVectorIndex*>(index.get());
  if (deletable == nullptr) return Ok();
  for (const std::string& id : chunk_ids) {
    const std::string trimmed = base::TrimmedString(id);
    if (trimmed.empty()) continue;
    if (auto s = deletable->Delete(ctx, trimmed); !s) return Wrap(s.error(), "{} {}", what, trimmed);
  }
  return Ok();
}

Result<std::vector<Paper>> Service::listPapersOn(store::Database& conn, std::string_view scope, int limit) {
  const std::string s = base::ToLower(base::TrimSpace(scope));
  // A limit out of range becomes 100 and is not cut to the nearest bound: 0 and 501 both give 100,
  // while 500 stays.
  if (limit < 1 || limit > 500) limit = 100;
  // A list shows papers, it does not open them: their texts stay in the database.
  std::string sql = "SELECT " + PaperHeadColumns("") + " FROM literature_papers WHERE status!='deleted'";
  // Any other scope, the empty one included, adds no condition and lists papers of all sources.
  if (s == "local") {
    sql += " AND source='local'";
  } else if (s == "online" || s == "remote") {
    sql += " AND source='online'";
  }
  sql += " ORDER BY updated_at DESC LIMIT ?";
  store::Statement st = KV_TRY(conn.Prepare(sql));
  KV_TRY(st.Bind(1, limit));
  std::vector<Paper> out;
  while (KV_TRY(st.Step())) out.push_back(ScanPaper(st));
  return out;
}

// The reads below run on a pooled reader of their own, without the library's lock: a list or a
// look-up never waits for an upsert (they see what was committed when they started).
Result<std::vector<Paper>> Service::ListPapers(const Context&, std::string_view scope, int limit) {
  ReaderLease reader = KV_TRY(leaseReader());
  return listPapersOn(reader.Conn(), scope, limit);
}

// Takes the connection as an argument so that GetPaper can use a pooled reader while DeletePaper
// and SetPaperLocked use the writer. A missing or deleted paper is an empty optional, not an
// error.
Result<std::optional<Paper>> Service::getPaperOn(store::Database& conn, std::string_view id) {
  store::Statement st = KV_TRY(conn.Prepare("SELECT " + PaperColumns() +
                                                   " FROM literature_papers WHERE id=? AND status!='deleted'"));
  KV_TRY(st.Bind(1, base::TrimSpace(id)));
  if (!KV_TRY(st.Step())) return std::optional<Paper>();
  return std::optional<Paper>(ScanPaper(st));
}

Result<std::optional<Paper>> Service::GetPaper(const Context&, std::string_view id) {
  ReaderLease reader = KV_TRY(leaseReader());
  return getPaperOn(reader.Conn(), id);
}

Result<std::optional<Paper>> Service::findPaperByAnyIDOn(store::Database& conn, std::string_view key) {
  std::string hash = NormalizeFileHash(key);
  // A key that does not normalise to a hash is compared as it stands. An empty ?2 would match
  // papers stored with an empty file_hash.
  if (hash.empty()) hash = std::string(key);
  store::Statement st = KV_TRY(conn.Prepare(
      "SELECT " + PaperColumns() +
      " FROM literature_papers WHERE status!='deleted' AND (id=?1 OR remote_id=?1 OR file_name=?1 OR "
      "file_path=?1 OR file_hash=?2) ORDER BY updated_at DESC LIMIT 1"));
  KV_TRY(st.BindAll(key, hash));
  if (!KV_TRY(st.Step())) return std::optional<Paper>();
  return std::optional<Paper>(ScanPaper(st));
}

Result<std::optional<Paper>> Service::FindPaperByAnyID(const Context&, std::string_view key) {
  ReaderLease reader = KV_TRY(leaseReader());
  return findPaperByAnyIDOn(reader.Conn(), key);
}

// The id is tried first, and one that finds nothing falls through to the DOI. Papers sharing a DOI
// key are taken by lowest rowid, whereas the id look-up takes the most recently updated.
Result<std::optional<Paper>> Service::findPaperByDOIOrIDOn(store::Database& conn, std::string_view doi,
                                                           std::string_view id) {
  if (!id.empty()) {
    if (auto found = KV_TRY(findPaperByAnyIDOn(conn, id))) return found;
  }
  if (doi.empty()) return std::optional<Paper>();
  const std::string key = NormalizeDOIForDedupe(doi);
  if (!key.empty()) {
    store::Statement st = KV_TRY(conn.Prepare("SELECT " + PaperColumns() +
                                              " FROM literature_papers WHERE doi_key=? AND status!='deleted' "
                                              "ORDER BY rowid LIMIT 1"));
    KV_TRY(st.Bind(1, key));
    if (!KV_TRY(st.Step())) return std::optional<Paper>();
    return std::optional<Paper>(ScanPaper(st));
  }
  // Text that is no DOI finds a paper whose DOI field reads the same (a DOI reads as a key).
  store::Statement st = KV_TRY(conn.Prepare("SELECT " + PaperColumns() +
                                            " FROM literature_papers WHERE doi_key='' AND doi<>'' AND "
                                            "status!='deleted' ORDER BY rowid"));
  while (KV_TRY(st.Step())) {
    // Column 6 is the DOI in the order of PaperColumns (id is 0), so a change to that order must
    // be carried over here. Case is ignored in the comparison.
    if (base::EqualFold(base::TrimSpace(st.ColumnText(6)), doi)) return std::optional<Paper>(ScanPaper(st));
  }
  return std::optional<Paper>();
}

Result<std::optional<Paper>> Service::FindPaperByDOIOrID(const Context&, std::string_view doi, std::string_view id) {
  ReaderLease reader = KV_TRY(leaseReader());
  return findPaperByDOIOrIDOn(reader.Conn(), doi, id);
}

Result<std::optional<PaperMarkdownResult>> Service::GetPaperMarkdown(const Context&, std::string_view doi,
                                                                     std::string_view id) {
  ReaderLease reader = KV_TRY(leaseReader());
  doi = base::TrimSpace(doi);
  id = base::TrimSpace(id);
  if (doi.empty() && id.empty()) return Err("doi or id is required");
  auto found = KV_TRY(findPaperByDOIOrIDOn(reader.Conn(), doi, id));
  if (!found) return std::optional<PaperMarkdownResult>();
  const Paper& p = *found;
  std::string markdown = base::TrimmedString(p.ContentMarkdown);
  // A paper without Markdown answers with its plain text, so an empty result means that it has
  // neither.
  if (markdown.empty()) markdown = base::TrimmedString(p.ContentText);
  // MarkdownRunes counts characters, not bytes: "学习" counts 2 although it takes 6 bytes in UTF-8.
  PaperMarkdownResult r{.PaperID = p.ID, .RemoteID = p.RemoteID, .Title = p.Title, .Authors = p.Authors,
                        .Journal = p.Journal, .DOI = p.DOI, .FileName = p.FileName, .FilePath = p.FilePath,
                        .FileHash = p.FileHash, .Source = p.Source, .UpdatedAt = p.UpdatedAt,
                        .Markdown = markdown, .MarkdownRunes = static_cast<int64_t>(base::RuneCount(markdown))};
  return std::optional<PaperMarkdownResult>(std::move(r));
}

// Gives the local papers with their chunk ids, least recently updated first. The join leaves out
// papers that have no chunks.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> Service::LocalPaperChunkIDs(const Context&) {
  ReaderLease reader = KV_TRY(leaseReader());
  // Declared after the reader, so it is destroyed first and no open statement goes back to the
  // pool with the connection.
  store::Statement st = KV_TRY(reader.Conn().Prepare(
      "SELECT c.paper_id, c.id FROM literature_chunks c JOIN literature_papers p ON p.id=c.paper_id "
      "WHERE p.status!='deleted' AND p.source='local' ORDER BY p.updated_at, c.paper_id, c.chunk_index"));
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  while (KV_TRY(st.Step())) {
    std::string paper = st.ColumnText(0);
    // A new group starts when the paper id changes: rows (a,1), (a,2), (b,3) give a with two
    // chunks and b with one. This needs paper_id in the ORDER BY, or papers with equal times could
    // alternate and appear twice.
    if (out.empty() || out.back().first != paper) out.emplace_back(std::move(paper), std::vector<std::string>{});
    out.back().second.push_back(st.ColumnText(1));
  }
  return out;
}

Result<std::vector<std::string>> Service::paperChunkIDs(std::string_view paper_id) {
  store::Statement st = KV_TRY(db_->Conn().Prepare("SELECT id FROM literature_chunks WHERE paper_id=?"));
  KV_TRY(st.Bind(1, paper_id));
  std::vector<std::string> ids;
  while (KV_TRY(st.Step())) ids.push_back(st.ColumnText(0));
  return ids;
}

// Marks the row as deleted and keeps it with its text, while its chunks and nodes are removed for
// good. Deleting the same paper twice gives "paper not found" the second time.
Status Service::DeletePaper(const Context& ctx, std::string_view raw_id) {
  std::lock_guard lock(mu_);
  const std::string id = base::TrimmedString(raw_id);
  if (!db_) return Err(kNotReady);
  if (id.empty()) return Err("paper id is required");
  auto paper = KV_TRY(getPaperOn(db_->Conn(), id));
  if (!paper) return Err("paper not found");
  // Read before the transaction removes the chunk rows; afterwards nothing would tell which vector
  // points belonged to the paper.
  const std::vector<std::string> chunk_ids = KV_TRY(paperChunkIDs(id));
  base::Json metadata = MetadataObject(paper->Metadata);
  const std::string now = NowText();
  metadata["deletedAt"] = now;
  store::Database& conn = db_->Conn();
  {
    store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
    KV_TRY(conn.Run("DELETE FROM literature_doc_nodes WHERE paper_id=?", id));
    KV_TRY(conn.Run("DELETE FROM literature_chunks WHERE paper_id=?", id));
    KV_TRY(conn.Run("UPDATE literature_papers SET status='deleted', sync_status='deleted', metadata_json=?, "
                    "updated_at=? WHERE id=?",
                    base::DumpJson(metadata), now, id));
    KV_TRY(tx.Commit());
  }
  // The points go after the commit: a failure leaves stale points no live chunk refers to,
  // instead of a live paper whose points are gone.
  if (auto s = deleteVectorPoints(ctx, chunk_ids, "delete vector store chunk"); !s) {
    log::Warn().Err(s.error()).Str("paperID", id).Msg("literature vector store cleanup failed");
  }
  return Ok();
}

Result<Paper> Service::SetPaperLocked(const Context&, std::string_view id, bool locked) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Database& conn = db_->Conn();
  // Read and write in one write transaction: a metadata change made meanwhile is not lost.
  store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
  auto found = KV_TRY(getPaperOn(conn, id));
  if (!found) return Err("paper not found");
  Paper p = std::move(*found);
  base::Json metadata = MetadataObject(p.Metadata);
  const std::string now = NowText();
  if (locked) {
    metadata["locked"] = true;
    // Locking a paper that is already locked renews this time.
    metadata["lockedAt"] = now;
  } else {
    metadata.erase("locked");
    metadata.erase("lockedAt");
  }
  KV_TRY(conn.Run("UPDATE literature_papers SET metadata_json=?, updated_at=? WHERE id=? AND status!='deleted'",
                  base::DumpJson(metadata), now, p.ID));
  KV_TRY(tx.Commit());
  p.Metadata = metadata;
  p.UpdatedAt = now;
  // p was scanned before the change, so the new metadata is applied to it for the caller to get
  // the paper as it is now stored.
  ApplyPaperMetadata(p);
  return p;
}

// Runs the callback between reading and writing the metadata, inside one transaction. The callback
// must not call a method that writes to this library, since those take mu_ and begin a transaction
// themselves. Reads use the pool and may run, but see the metadata from before the change.
Status Service::UpdatePaperMetadata(const Context&, std::string_view id,
                                    const std::function<void(base::Json& metadata)>& change) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Database& conn = db_->Conn();
  store::Transaction tx = KV_TRY(store::Transaction::Begin(conn));
  base::Json metadata;
  {
    store::Statement st =
        KV_TRY(conn.Prepare("SELECT metadata_json FROM literature_papers WHERE id=? AND status!='deleted'"));
    KV_TRY(st.Bind(1, id));
    // A missing or deleted paper is no error: the callback is not called and the result is that of
    // the empty commit.
    if (!KV_TRY(st.Step())) return tx.Commit();
    metadata = DecodeMetadata(st.ColumnText(0));
  }
  change(metadata);
  KV_TRY(conn.Run("UPDATE literature_papers SET metadata_json=?, updated_at=? WHERE id=? AND status!='deleted'",
                  base::DumpJson(metadata), NowText(), id));
  return tx.Commit();
}

// Has no way to report an error: a closed library or a failed query leaves the numbers concerned
// at 0.
Stats Service::GetStats(const Context&) {
  Stats s;
  auto reader = leaseReader();
  if (!reader) return s;
  store::Database& conn = reader->Conn();
  // One pass over the live papers gives five numbers. SUM over no rows is NULL, hence the
  // COALESCE. Three local papers with sync status "local" give total 3, local 3, remote 0, synced
  // 0 and needsSync 3.
  if (auto st = conn.Prepare(
          "SELECT COUNT(1), COALESCE(SUM(CASE WHEN source='local' THEN 1 ELSE 0 END),0), "
          "COALESCE(SUM(CASE WHEN source='online' THEN 1 ELSE 0 END),0), "
          "COALESCE(SUM(CASE WHEN sync_status='synced' THEN 1 ELSE 0 END),0), "
          "COALESCE(SUM(CASE WHEN sync_status!='synced' THEN 1 ELSE 0 END),0) "
          "FROM literature_papers WHERE status!='deleted'");
      st) {
    if (auto row = st->Step(); row && *row) {
      s.total = st->ColumnInt64(0);
      s.local = st->ColumnInt64(1);
      s.remote = st->ColumnInt64(2);
      s.synced = st->ColumnInt64(3);
      s.needsSync = st->ColumnInt64(4);
    }
  }
  // Each count stands alone, so a failure in one leaves the others right.
  auto count = [&](std::string_view sql) -> int64_t {
    auto st = conn.Prepare(sql);
    if (!st) return 0;
    auto row = st->Step();
    return row && *row ? st->ColumnInt64(0) : 0;
  };
  s.chunkCount = count(
      "SELECT COUNT(1) FROM literature_chunks c JOIN literature_papers p ON p.id=c.paper_id WHERE p.status!='deleted'");
  s.categoryCount = count(
      "SELECT COUNT(DISTINCT category) FROM literature_papers WHERE source='local' AND status!='deleted' AND "
      "trim(category)<>''");
  return s;
}

// Returns a shared pointer, so a caller's library stays alive for as long as it is used, even if
// Exchange replaces it meanwhile.
std::shared_ptr<Service> LibraryRef::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Hands the previous library to the caller and does not drop it under the lock: destroying a
// Service closes it, which may wait for a running write, and Get would have to wait as well.
std::shared_ptr<Service> LibraryRef::Exchange(std::shared_ptr<Service> next) {
  std::lock_guard lock(mu_);
  std::swap(current_, next);
  return next;
}

}  // namespace kelvanto::literature
