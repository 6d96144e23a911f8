// Keyword search of papers, its file view for the tools, and the chunk search. Each first
// runs the full-text query; when that cannot run, a LIKE search with rank 1.0 takes its place.
// Paper hits carry the paper without its text (content and Markdown are read by GetPaper).
#include <algorithm>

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

// The snippets of one search's hits. A paper without an abstract has its snippet taken from
// its text, which may be megabytes long: the window comes from the first of the paper's chunks
// that the full-text query matches (else its first chunk), found through the chunks' index, so
// a hit costs the same whatever the paper's length.
class HitSnippets {
 public:
  HitSnippets(store::Database& conn, std::string_view query)
      : conn_(conn), query_(query), fts_(FtsQuery(query)), needles_{std::string(query)} {
    for (std::string& phrase : FtsPhrases(query)) {
      if (phrase != needles_.front()) needles_.push_back(std::move(phrase));
    }
  }

  Result<std::string> Of(const Paper& p) {
    if (!base::IsBlank(p.Abstract)) return SnippetWindow(p.Abstract, query_, 60, 120, 180);
    std::optional<std::string> chunk = matchingChunk(p.ID);
    if (!chunk) chunk = KV_TRY(firstChunk(p.ID));
    if (!chunk) return std::string();
    return SnippetWindow(*chunk, needles_, 60, 120, 180);
  }

 private:
  // The paper's chunks lie in one rowid range, in text order: bounding the match by it lets
  // the full-text index seek to them instead of walking every match in the library. Any
  // failure here only costs the window its place.
  std::optional<std::string> matchingChunk(const std::string& id) {
    if (!match_tried_) {
      match_tried_ = true;
      auto range = conn_.Prepare(
          "SELECT (SELECT rowid FROM literature_chunks WHERE paper_id=?1 ORDER BY chunk_index LIMIT 1), "
          "(SELECT rowid FROM literature_chunks WHERE paper_id=?1 ORDER BY chunk_index DESC LIMIT 1)");
      auto match = conn_.Prepare(
          "SELECT c.text, c.paper_id FROM literature_chunks_fts f JOIN literature_chunks c ON c.rowid=f.rowid "
          "WHERE literature_chunks_fts MATCH ?1 AND f.rowid BETWEEN ?2 AND ?3 ORDER BY f.rowid");
      if (range && match) {
        range_.emplace(std::move(*range));
        match_.emplace(std::move(*match));
      }
    }
    if (!match_ || !range_->Reset() || !range_->BindAll(id)) return std::nullopt;
    auto row = range_->Step();
    if (!row || !*row || range_->ColumnIsNull(0)) return std::nullopt;
    const int64_t first = range_->ColumnInt64(0), last = range_->ColumnInt64(1);
    if (!match_->Reset() || !match_->BindAll(fts_, first, last)) return std::nullopt;
    // Another paper's chunk may lie inside the range when rowids were reused.
    for (row = match_->Step(); row && *row; row = match_->Step()) {
      if (match_->ColumnText(1) == id) return match_->ColumnText(0);
    }
    return std::nullopt;
  }

  Result<std::optional<std::string>> firstChunk(const std::string& id) {
    if (!first_) {
      first_.emplace(KV_TRY(conn_.Prepare(
          "SELECT text FROM literature_chunks WHERE paper_id=? ORDER BY chunk_index LIMIT 1")));
    }
    KV_TRY(first_->Reset());
    KV_TRY(first_->BindAll(id));
    if (!KV_TRY(first_->Step())) return std::optional<std::string>();
    return std::optional<std::string>(first_->ColumnText(0));
  }

  store::Database& conn_;
  std::string query_, fts_;
  std::vector<std::string> needles_;  // the query, then its phrases
  std::optional<store::Statement> range_, match_, first_;
  bool match_tried_ = false;
};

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
  // A query of no words (NUL bytes only) finds nothing; its LIKE pattern would match all.
  if (!HasQueryWords(opts.query)) return out;
  // The limit is applied inside the full-text table, in rank order, before the join; the
  // papers' full-text table keeps deleted papers, so they are left out before the limit, by a
  // look-up per hit (a "rowid IN (…)" filter would make FTS5 run the match once per paper).
  // A search shows its hits, it does not open them: the papers' texts stay in the database.
  auto started = StartQuery(
      conn,
      "SELECT " + PaperHeadColumns("p") +
          ", f.rank FROM (SELECT rowid, rank FROM literature_papers_fts WHERE literature_papers_fts MATCH ?1 "
          "AND NOT EXISTS (SELECT 1 FROM literature_papers d WHERE d.rowid=literature_papers_fts.rowid AND "
          "d.status='deleted') ORDER BY rank LIMIT ?2) f "
          "JOIN literature_papers p ON p.rowid=f.rowid ORDER BY f.rank",
      FtsQuery(opts.query), opts.limit);
  if (!started) {
    const std::string like = LikePattern(opts.query);
    store::Statement st = KV_TRY(conn.Prepare(
        "SELECT " + PaperHeadColumns("") +
        ", 1.0 FROM literature_papers WHERE status!='deleted' AND (title LIKE ?1 OR authors LIKE ?1 OR journal "
        "LIKE ?1 OR doi LIKE ?1 OR abstract LIKE ?1 OR content_text LIKE ?1 OR metadata_json LIKE ?1) "
        "ORDER BY updated_at DESC LIMIT ?2"));
    KV_TRY(st.BindAll(like, opts.limit));
    const bool has_row = KV_TRY(st.Step());
    started = Started{std::move(st), has_row};
  }
  std::vector<SearchResult> hits;
  for (bool row = started->has_row; row; row = KV_TRY(started->st.Step())) {
    Paper p = ScanPaper(started->st);
    hits.push_back({std::move(p), ScoreFromRank(started->st.ColumnDouble(20)), ""});
  }
  // The snippets' look-ups run once the hits are read, not inside the hits' statement.
  HitSnippets snippets(conn, opts.query);
  for (SearchResult& r : hits) r.snippet = KV_TRY(snippets.Of(r.paper));
  out = std::move(hits);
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

namespace {

// The live papers stored under a file name that holds the query (ASCII letters in any case),
// in the scope, most recently changed first. The file name is no column of the full-text
// index, and a name such as "Holt2020_methods.pdf" is what a user remembers of a paper.
Result<std::vector<SearchResult>> FileNameHits(store::Database& conn, const SearchOptions& opts) {
  std::string like = "%";
  for (char c : opts.query) {
    if (c == '%' || c == '_' || c == '\\') like += '\\';
    like += c;
  }
  like += '%';
  const std::string scope = base::ToLower(opts.scope);
  std::string sql = "SELECT " + PaperHeadColumns("") +
                    " FROM literature_papers WHERE status!='deleted' AND file_name LIKE ?1 ESCAPE '\\'";
  if (scope == "local") {
    sql += " AND source='local'";
  } else if (scope == "online" || scope == "remote") {
    sql += " AND source='online'";
  }
  sql += " ORDER BY updated_at DESC LIMIT ?2";
  store::Statement st = KV_TRY(conn.Prepare(sql));
  KV_TRY(st.BindAll(like, opts.limit));
  std::vector<SearchResult> out;
  while (KV_TRY(st.Step())) {
    Paper p = ScanPaper(st);
    std::string snippet = p.FileName;
    out.push_back({std::move(p), 1.0, std::move(snippet)});
  }
  return out;
}

}  // namespace

Result<std::vector<FileSearchResult>> Service::FileSearch(const Context& ctx, SearchOptions opts) {
  if (!IsOpen()) return std::vector<FileSearchResult>{};
  opts.query = std::string(base::TrimSpace(opts.query));
  opts.scope = std::string(base::TrimSpace(opts.scope));
  if (opts.limit < 1 || opts.limit > 50) opts.limit = 20;
  std::vector<SearchResult> results;
  if (!opts.remote && HasQueryWords(opts.query)) {
    // Papers whose file the query names come first, then the keyword hits not among them.
    ReaderLease reader = KV_TRY(leaseReader());
    results = KV_TRY(FileNameHits(reader.Conn(), opts));
  }
  for (SearchResult& r : KV_TRY(Search(ctx, opts))) {
    if (static_cast<int>(results.size()) >= opts.limit) break;
    const bool known = std::any_of(results.begin(), results.end(),
                                   [&](const SearchResult& x) { return x.paper.ID == r.paper.ID; });
    if (!known) results.push_back(std::move(r));
  }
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
  if (!HasQueryWords(query)) return out;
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
