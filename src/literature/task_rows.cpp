// What the ingestion tasks need from the library's database: their mirror rows in
// literature_tasks, the paper's chunk texts and the per-paper tree rebuild.
#include "literature/service.h"

namespace kelvanto::literature {

// Runs short SQL statements on the library's one connection on behalf of the ingestion tasks.
// Methods that use the database hold mu_ from start to end and return kNotReady when db_ is null,
// so Close cannot be mistaken for an empty table. Task rows are keyed by id. The vector index is
// separate state under settingsMu_, so fetching it does not wait for a running statement.
Status Service::UpsertPipelineTaskRow(const Context&, const Task& t) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  // A known row keeps its type, source, remote id, notification flag and creation time.
  return db_->Conn().Run(
      "INSERT INTO literature_tasks (id,type,paper_id,remote_id,title,source,target,status,error,notify_on_done,"
      "created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
      "paper_id=excluded.paper_id, title=excluded.title, target=excluded.target, status=excluded.status, "
      "error=excluded.error, updated_at=excluded.updated_at",
      t.id, t.type, t.paperId, t.remoteId, t.title, t.source, t.target, t.status, t.error,
      int64_t{t.notifyOnDone ? 1 : 0}, t.createdAt, t.updatedAt);
}

Status Service::DeleteTaskRow(const Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  // Deleting an id that has no row is a success, since SQLite does not treat a DELETE that matches
  // nothing as an error.
  return db_->Conn().Run("DELETE FROM literature_tasks WHERE id=?", id);
}

Result<std::vector<Task>> Service::ListTaskRows(const Context&, int limit) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Statement st = KV_TRY(db_->Conn().Prepare(
      "SELECT id,type,paper_id,remote_id,title,source,target,status,error,notify_on_done,created_at,updated_at "
      "FROM literature_tasks ORDER BY updated_at DESC LIMIT ?"));
  // SQLite reads a negative LIMIT as no limit, while 0 returns no rows.
  KV_TRY(st.Bind(1, int64_t{limit}));
  std::vector<Task> out;
  // A failed step leaves the method with its error, so a list cut short is not returned as
  // complete.
  while (KV_TRY(st.Step())) {
    // Columns are read by position, counted from 0 in the order of the SELECT list above; the two
    // must change together.
    out.push_back(Task{.id = st.ColumnText(0),
                       .type = st.ColumnText(1),
                       .paperId = st.ColumnText(2),
                       .remoteId = st.ColumnText(3),
                       .title = st.ColumnText(4),
                       .source = st.ColumnText(5),
                       .target = st.ColumnText(6),
                       .status = st.ColumnText(7),
                       .error = st.ColumnText(8),
                       .notifyOnDone = st.ColumnInt64(9) == 1,
                       .createdAt = st.ColumnText(10),
                       .updatedAt = st.ColumnText(11)});
  }
  return out;
}

Result<std::optional<std::string>> Service::TaskRowStatus(const Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Statement st = KV_TRY(db_->Conn().Prepare("SELECT status FROM literature_tasks WHERE id=?"));
  KV_TRY(st.Bind(1, id));
  // No value means no such row, which keeps it apart from a row whose status is empty.
  if (!KV_TRY(st.Step())) return std::optional<std::string>();
  return std::optional<std::string>(st.ColumnText(0));
}

Result<std::vector<PaperChunk>> Service::PaperChunkTexts(const Context&, std::string_view paper_id) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  // Chunks come in text order; a paper without chunks gives an empty list, not an error.
  store::Statement st =
      KV_TRY(db_->Conn().Prepare("SELECT id,text FROM literature_chunks WHERE paper_id=? ORDER BY chunk_index"));
  KV_TRY(st.Bind(1, paper_id));
  std::vector<PaperChunk> out;
  while (KV_TRY(st.Step())) out.push_back({st.ColumnText(0), st.ColumnText(1)});
  return out;
}

Status Service::RebuildTreeForPaper(const Context&, const Paper& p) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  // The rebuild happens in one transaction, so other connections see either the old tree or the
  // complete new one.
  store::Transaction tx = KV_TRY(store::Transaction::Begin(db_->Conn()));
  KV_TRY(rebuildTreeIndex(p));  // an unfinished transaction rolls back when it goes
  return tx.Commit();
}

std::shared_ptr<VectorIndex> Service::CurrentVectorIndex() const {
  std::lock_guard lock(settingsMu_);
  // The caller gets a shared pointer of its own and can go on using the index after the lock is
  // released, even if another one is set meanwhile.
  return vector_;
}

}  // namespace kelvanto::literature
