// Keyword search of papers, its file view for the tools, and the chunk search. Each first
// runs the full-text query; when that cannot run, a LIKE search with rank 1.0 takes its place.
#include "base/json.h"
#include "base/text.h"
#include "literature/service.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace {

// Prepares, binds and takes the first step; nullopt when any of it fails (the caller then
// falls back to LIKE). On success the statement is positioned on its first row, if any.
struct Started {
  store::Statement st;
  bool has_row = false;
};

template <class... Args>
std::optional<Started> StartQuery(store::Database& conn, const std::string& sql, const Args&... args) {
  auto st = conn.Prepare(sql);
  if (!st) return std::nullopt;
  if (!st->BindAll(args...)) return std::nullopt;
  auto row = st->Step();
  if (!row) return std::nullopt;
  return Started{std::move(*st), *row};
}

std::string LikePattern(std::string_view query) { return "%" + std::string(query) + "%"; }

}  // namespace

Result<std::vector<SearchResult>> Service::searchOn(store::Database& conn, const SearchOptions& opts) {
  std::vector<SearchResult> out;
  if (opts.query.empty()) {
    for (Paper& p : KV_TRY(listPapersOn(conn, opts.scope, opts.limit))) {
      std::string snippet = p.Abstract;
      out.push_back({std::move(p), 1.0, std::move(snippet)});
    }
    return out;
  }
  // The limit is applied inside the full-text table, in rank order, before the join; the
  // papers' full-text table keeps deleted papers, so they are left out before the limit, by a
  // look-up per hit (a "rowid IN (…)" filter would make FTS5 run the match once per paper).
  auto started = StartQuery(
      conn,
      "SELECT " + PrefixedPaperColumns("p") +
          ", f.rank FROM (SELECT rowid, rank FROM literature_papers_fts WHERE literature_papers_fts MATCH ?1 "
          "AND NOT EXISTS (SELECT 1 FROM literature_papers d WHERE d.rowid=literature_papers_fts.rowid AND "
          "d.status='deleted') ORDER BY rank LIMIT ?2) f "
          "JOIN literature_papers p ON p.rowid=f.rowid ORDER BY f.rank",
      FtsQuery(opts.query), opts.limit);
  if (!started) {
    const std::string like = LikePattern(opts.query);
    store::Statement st = KV_TRY(conn.Prepare(
        "SELECT " + PaperColumns() +
        ", 1.0 FROM literature_papers WHERE status!='deleted' AND (title LIKE ?1 OR authors LIKE ?1 OR journal "
        "LIKE ?1 OR doi LIKE ?1 OR abstract LIKE ?1 OR content_text LIKE ?1 OR metadata_json LIKE ?1) "
        "ORDER BY updated_at DESC LIMIT ?2"));
    KV_TRY(st.BindAll(like, opts.limit));
    const bool has_row = KV_TRY(st.Step());
    started = Started{std::move(st), has_row};
  }
  for (bool row = started->has_row; row; row = KV_TRY(started->st.Step())) {
    Paper p = ScanPaper(started->st);
    const double score = ScoreFromRank(started->st.ColumnDouble(20));
    std::string snippet = Snippet(opts.query, p.Abstract, p.ContentText);
    out.push_back({std::move(p), score, std::move(snippet)});
  }
  return out;
}

Result<std::vector<SearchResult>> Service::Search(const Context& ctx, SearchOptions opts) {
  opts.query = std::string(base::TrimSpace(opts.query));
  if (opts.limit < 1 || opts.limit > 50) opts.limit = 20;
  // Without a cloud client a remote search runs locally.
  if (opts.remote) {
    if (auto cloud = cloudClient()) return cloud->SearchLiterature(ctx, opts);
  }
  // On a connection of its own, without the library's lock: it reads beside any write.
  ReaderLease reader = KV_TRY(leaseReader());
  return searchOn(reader.Conn(), opts);
}

Result<std::vector<FileSearchResult>> Service::FileSearch(const Context& ctx, SearchOptions opts) {
  if (!IsOpen()) return std::vector<FileSearchResult>{};
  opts.query = std::string(base::TrimSpace(opts.query));
  opts.scope = std::string(base::TrimSpace(opts.scope));
  std::vector<SearchResult> results = KV_TRY(Search(ctx, std::move(opts)));
  std::vector<FileSearchResult> out;
  for (const SearchResult& r : results) {
    const Paper& p = r.paper;
    FileSearchResult f{.PaperID = p.ID, .Title = p.Title, .Authors = p.Authors, .DOI = p.DOI,
                       .Category = p.Category, .PublishedAt = p.PublishedAt, .Source = p.Source,
                       .FileName = p.FileName, .FilePath = p.FilePath, .FileHash = p.FileHash,
                       .Snippet = r.snippet, .Score = r.score, .Metadata = {}};
    const base::Json& m = p.Metadata;
    if (m.is_object() && !m.empty()) {
      base::Json copy = base::Json::object();
      for (const char* key : {"keywords", "publisher", "source", "fileSize", "parseVersion", "deduplicatedPaperIds",
                              "deduplicationReasons"}) {
        if (const base::Json* v = base::ExactMember(m, key)) copy[key] = *v;
      }
      if (!copy.empty()) f.Metadata = copy;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string Service::ragNodeQuery(std::string_view column) const {
  // One heading-tree node of the chunk's paper: the best LIKE class of title, summary and
  // preview, then the deepest, then the earliest.
  return "(SELECT n." + std::string(column) + " FROM literature_doc_nodes n WHERE n.paper_id=c.paper_id AND n.kind<>'document' "
         "ORDER BY CASE WHEN n.title LIKE ?3 THEN 0 WHEN n.summary LIKE ?3 THEN 1 WHEN n.text_preview LIKE ?3 "
         "THEN 2 ELSE 3 END, n.level DESC, n.start_line ASC LIMIT 1)";
}

Result<std::vector<RAGResult>> Service::RAGSearch(const Context&, std::string_view raw_query, int limit) {
  const std::string query(base::TrimSpace(raw_query));
  std::vector<RAGResult> out;
  if (query.empty()) return out;
  if (limit < 1 || limit > 20) limit = 8;
  ReaderLease reader = KV_TRY(leaseReader());
  store::Database& conn = reader.Conn();
  const std::string node_cols = ragNodeQuery("id") + ", " + ragNodeQuery("path") + ", " + ragNodeQuery("kind");
  const std::string like = LikePattern(query);
  // A paper stored as deleted may keep its chunks: they are dropped before the cut to the
  // limit, so they never take the places of live hits.
  auto started = StartQuery(
      conn,
      "SELECT c.id, c.paper_id, p.title, c.chunk_index, c.text, " + node_cols +
          ", f.rank FROM (SELECT literature_chunks_fts.rowid AS rowid, literature_chunks_fts.rank AS rank "
          "FROM literature_chunks_fts JOIN literature_chunks c2 ON c2.rowid=literature_chunks_fts.rowid "
          "JOIN literature_papers p2 ON p2.id=c2.paper_id WHERE literature_chunks_fts MATCH ?1 "
          "AND p2.status!='deleted' ORDER BY literature_chunks_fts.rank LIMIT ?2) f "
          "JOIN literature_chunks c ON c.rowid=f.rowid JOIN literature_papers p ON p.id=c.paper_id ORDER BY f.rank",
      FtsQuery(query), limit, like);
  if (!started) {
    store::Statement st = KV_TRY(conn.Prepare(
        "SELECT c.id, c.paper_id, p.title, c.chunk_index, c.text, " + node_cols +
        ", 1.0 FROM literature_chunks c JOIN literature_papers p ON p.id=c.paper_id "
        "WHERE p.status!='deleted' AND c.text LIKE ?1 ORDER BY p.updated_at DESC, c.chunk_index ASC LIMIT ?2"));
    KV_TRY(st.BindAll(like, limit, like));
    const bool has_row = KV_TRY(st.Step());
    started = Started{std::move(st), has_row};
  }
  for (bool row = started->has_row; row; row = KV_TRY(started->st.Step())) {
    const store::Statement& st = started->st;
    out.push_back({.PaperID = st.ColumnText(1), .Title = st.ColumnText(2), .NodeID = st.ColumnText(5),
                   .NodePath = st.ColumnText(6), .NodeKind = st.ColumnText(7), .ChunkID = st.ColumnText(0),
                   .ChunkIndex = st.ColumnInt64(3), .Text = st.ColumnText(4),
                   .Score = ScoreFromRank(st.ColumnDouble(8))});
  }
  return out;
}

}  // namespace kelvanto::literature
