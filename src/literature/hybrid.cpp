// The hybrid search: tree, keyword and vector hits of one query merged into one ranked list,
// and the query analysis the library offers on its own.
#include "literature/hybrid.h"

#include <algorithm>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "literature/service.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string FirstNonEmptyLocal(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::IsBlank(v)) return Trimmed(v);
  }
  return "";
}

void OptionalText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
Status Field(const base::Json& j, std::string_view key, T& out, std::string_view path) {
  const base::Json* v = base::ExactMember(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  return base::DecodeJson(*v, out, fmt::format("{}.{}", path, key));
}

// The chunk hit's row: chunk id, paper id, title, index, text, node columns, paper columns,
// rank.
constexpr int kChunkNodeFirst = 5;
constexpr int kChunkPaperFirst = kChunkNodeFirst + kNodeColumnCount;
constexpr int kChunkRankColumn = kChunkPaperFirst + 20;

HybridSearchResult ScanChunkHybridRow(const store::Statement& st, std::string_view query) {
  HybridSearchResult r;
  r.ChunkID = st.ColumnText(0);
  r.ChunkIndex = st.ColumnInt64(3);
  r.Text = st.ColumnText(4);
  DocNode node = ScanNode(st, kChunkNodeFirst);
  r.Paper = ScanPaper(st, kChunkPaperFirst);
  r.ID = "chunk:" + r.ChunkID;
  r.Source = "keyword";
  r.Title = r.Paper.Title;
  if (!node.ID.empty()) {
    r.Path = node.Path;
    r.Kind = node.Kind;
    r.Node = std::move(node);
  }
  r.Snippet = SnippetText(r.Text, query, kHybridSnippetSize);
  r.Score = ScoreFromRank(st.ColumnDouble(kChunkRankColumn));
  r.Why = {"chunk_fts"};
  return r;
}

}  // namespace

Status DecodeJson(const base::Json& j, HybridSearchOptions& o, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(Field(j, "query", o.Query, path));
  KV_TRY(Field(j, "limit", o.Limit, path));
  KV_TRY(Field(j, "paperId", o.PaperID, path));
  KV_TRY(Field(j, "nodeKinds", o.NodeKinds, path));
  KV_TRY(Field(j, "useVector", o.UseVector, path));
  KV_TRY(Field(j, "useTree", o.UseTree, path));
  KV_TRY(Field(j, "useKeyword", o.UseKeyword, path));
  KV_TRY(Field(j, "useLLM", o.UseLLM, path));
  KV_TRY(Field(j, "model", o.Model, path));
  return Ok();
}

void to_json(base::Json& j, const HybridSearchResult& r) {
  j = base::Json::object();
  j["id"] = r.ID;
  j["source"] = r.Source;
  j["paper"] = r.Paper;
  if (r.Node) j["node"] = *r.Node;
  OptionalText(j, "chunkId", r.ChunkID);
  if (r.ChunkIndex != 0) j["chunkIndex"] = r.ChunkIndex;
  j["title"] = r.Title;
  j["path"] = r.Path;
  j["kind"] = r.Kind;
  j["text"] = r.Text;
  j["snippet"] = r.Snippet;
  j["score"] = base::JsonNumber(r.Score);
  j["why"] = r.Why;
}

void to_json(base::Json& j, const QueryAnalysisResult& r) {
  j = base::Json::object();
  j["analysis"] = r.Analysis;
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& s : items) {
    std::string t = Trimmed(s);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<HybridSearchResult> MergeHybridResults(std::vector<HybridSearchResult> hits) {
  std::vector<HybridSearchResult> merged;
  std::unordered_map<std::string, size_t> index;
  for (HybridSearchResult& h : hits) {
    const std::string key =
        h.Node && !h.ChunkID.empty() ? "node-chunk:" + h.Node->ID + ":" + h.ChunkID : h.ID;
    auto [it, fresh] = index.try_emplace(key, merged.size());
    if (fresh) {
      merged.push_back(std::move(h));
      continue;
    }
    HybridSearchResult& kept = merged[it->second];
    kept.Score += h.Score / 2;
    kept.Why.insert(kept.Why.end(), h.Why.begin(), h.Why.end());
    if (kept.Text.empty()) kept.Text = std::move(h.Text);
  }
  for (auto& r : merged) r.Why = UniqueStrings(r.Why);
  std::sort(merged.begin(), merged.end(), [](const HybridSearchResult& a, const HybridSearchResult& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.ID < b.ID;
  });
  return merged;
}

std::pair<QueryAnalysisResult, std::optional<Error>> Service::AnalyzeQuery(const Context& ctx, std::string_view query,
                                                                           std::string_view model, bool use_llm) {
  std::shared_ptr<treeindex::LLMClient> client;
  treeindex::LLMOptions opts;
  {
    std::lock_guard lock(mu_);
    client = llm_;
    opts = llmOpts_;
  }
  if (opts.maxTokens == 0) opts = treeindex::DefaultLLMOptions();
  opts.enabled = use_llm;
  if (!base::IsBlank(model)) opts.model = Trimmed(model);
  treeindex::QueryOutcome out = treeindex::AnalyzeQuery(ctx, query, client.get(), std::move(opts));
  return {QueryAnalysisResult{std::move(out.analysis)}, std::move(out.error)};
}

Result<std::vector<HybridSearchResult>> Service::chunkHybridResults(const HybridSearchOptions& opts) {
  std::vector<HybridSearchResult> out;
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Database& conn = db_->Conn();
  const std::string like = "%" + opts.Query + "%";
  const std::string columns = "c.id, c.paper_id, p.title, c.chunk_index, c.text, " + NodeColumns("n") + ", " +
                              PrefixedPaperColumns("p");
  // The node of the chunk's paper that best matches the query, as the chunk search picks it.
  const std::string node_join =
      " LEFT JOIN literature_doc_nodes n ON n.id=(SELECT n2.id FROM literature_doc_nodes n2 "
      "WHERE n2.paper_id=c.paper_id AND n2.kind<>'document' ORDER BY CASE WHEN n2.title LIKE ?3 THEN 0 "
      "WHEN n2.summary LIKE ?3 THEN 1 WHEN n2.text_preview LIKE ?3 THEN 2 ELSE 3 END, n2.level DESC, "
      "n2.start_line ASC LIMIT 1)";
  const int limit = opts.Limit * 2;
  std::optional<store::Statement> st;
  bool has_row = false;
  if (auto fts = conn.Prepare("SELECT " + columns +
                              ", f.rank FROM (SELECT rowid, rank FROM literature_chunks_fts WHERE "
                              "literature_chunks_fts MATCH ?1) f JOIN literature_chunks c ON c.rowid=f.rowid "
                              "JOIN literature_papers p ON p.id=c.paper_id" +
                              node_join +
                              " WHERE p.status!='deleted' AND (?4='' OR c.paper_id=?4) ORDER BY f.rank LIMIT ?2")) {
    if (fts->BindAll(FtsQuery(opts.Query), limit, like, opts.PaperID)) {
      if (auto row = fts->Step()) {
        has_row = *row;
        st = std::move(*fts);
      }
    }
  }
  if (!st) {
    st = KV_TRY(conn.Prepare("SELECT " + columns +
                             ", 1.0 FROM literature_chunks c JOIN literature_papers p ON p.id=c.paper_id" +
                             " LEFT JOIN literature_doc_nodes n ON 0" +
                             " WHERE p.status!='deleted' AND (?4='' OR c.paper_id=?4) AND c.text LIKE ?3 "
                             "ORDER BY p.updated_at DESC, c.chunk_index ASC LIMIT ?2"));
    KV_TRY(st->Bind(2, limit));
    KV_TRY(st->Bind(3, like));
    KV_TRY(st->Bind(4, opts.PaperID));
    has_row = KV_TRY(st->Step());
  }
  for (bool row = has_row; row; row = KV_TRY(st->Step())) out.push_back(ScanChunkHybridRow(*st, opts.Query));
  return out;
}

Result<std::vector<HybridSearchResult>> Service::vectorHybridResults(const Context& ctx,
                                                                     const HybridSearchOptions& opts) {
  std::shared_ptr<VectorIndex> index;
  {
    std::lock_guard lock(mu_);
    index = vector_;
  }
  std::vector<HybridSearchResult> out;
  if (!index) return out;
  std::map<std::string, std::string> filter;
  if (!opts.PaperID.empty()) filter["paper_id"] = opts.PaperID;
  const std::vector<VectorHit> hits = KV_TRY(index->Search(ctx, opts.Query, opts.Limit * 2, filter));

  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  store::Statement st = KV_TRY(db_->Conn().Prepare(
      "SELECT c.id, c.chunk_index, c.text, " + PrefixedPaperColumns("p") +
      " FROM literature_chunks c JOIN literature_papers p ON p.id=c.paper_id WHERE c.id=? AND "
      "p.status!='deleted'"));
  for (const VectorHit& hit : hits) {
    std::string chunk_id;
    if (auto it = hit.Metadata.find("chunk_id"); it != hit.Metadata.end()) chunk_id = Trimmed(it->second);
    if (chunk_id.empty()) chunk_id = Trimmed(hit.ID);
    KV_TRY(st.Reset());
    KV_TRY(st.Bind(1, chunk_id));
    if (!KV_TRY(st.Step())) continue;  // the chunk or its paper is gone
    HybridSearchResult r;
    r.ChunkID = st.ColumnText(0);
    r.ChunkIndex = st.ColumnInt64(1);
    r.Text = st.ColumnText(2);
    r.Paper = ScanPaper(st, 3);
    r.ID = "vector:" + r.ChunkID;
    r.Source = "vector";
    r.Title = r.Paper.Title;
    r.Snippet = base::RuneCount(r.Text) > kHybridSnippetSize ? base::TruncateRunes(r.Text, kHybridSnippetSize) + "..."
                                                             : r.Text;
    r.Score = hit.Score;
    r.Why = {"vector"};
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<HybridSearchResult>> Service::HybridSearch(const Context& ctx, HybridSearchOptions opts) {
  opts.Query = Trimmed(opts.Query);
  if (opts.Query.empty()) return std::vector<HybridSearchResult>{};
  if (opts.Limit < 1 || opts.Limit > 50) opts.Limit = 12;
  opts.PaperID = Trimmed(opts.PaperID);
  if (!opts.UseVector && !opts.UseTree && !opts.UseKeyword) opts.UseTree = opts.UseKeyword = true;

  auto [analysis, analysis_error] = AnalyzeQuery(ctx, opts.Query, opts.Model, opts.UseLLM);
  const bool analysed = opts.UseLLM && !analysis_error;
  if (analysed && opts.NodeKinds.empty()) {
    for (const std::string& k : analysis.Analysis.preferredNodeKinds) {
      if (!k.empty()) opts.NodeKinds.push_back(k);
    }
  }
  std::vector<std::string> kinds;
  for (const std::string& k : opts.NodeKinds) kinds.push_back(Trimmed(k));

  std::vector<HybridSearchResult> hits;
  if (opts.UseTree) {
    for (TreeSearchResult& t : KV_TRY(TreeSearch(ctx, opts.Query, opts.Limit * 2))) {
      if (!opts.PaperID.empty() && t.Node.PaperID != opts.PaperID) continue;
      if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), t.Node.Kind) == kinds.end()) continue;
      HybridSearchResult r;
      r.ID = "node:" + t.Node.ID;
      r.Source = "tree";
      r.Paper = std::move(t.Paper);
      r.Title = t.Node.Title;
      r.Path = t.Node.Path;
      r.Kind = t.Node.Kind;
      r.Text = FirstNonEmptyLocal({t.Node.TextPreview, t.Node.Summary});
      r.Snippet = std::move(t.Snippet);
      r.Score = t.Score * kTreeHybridWeight;
      r.Why = {"tree_index"};
      r.Why.insert(r.Why.end(), t.Why.begin(), t.Why.end());
      r.Node = std::move(t.Node);
      hits.push_back(std::move(r));
    }
  }
  if (opts.UseKeyword) {
    for (auto& r : KV_TRY(chunkHybridResults(opts))) hits.push_back(std::move(r));
  }
  if (opts.UseVector) {
    for (auto& r : KV_TRY(vectorHybridResults(ctx, opts))) hits.push_back(std::move(r));
  }
  std::vector<HybridSearchResult> merged = MergeHybridResults(std::move(hits));
  if (analysed && !analysis.Analysis.intent.empty()) {
    for (auto& r : merged) r.Why.push_back("llm_intent:" + analysis.Analysis.intent);
  }
  if (merged.size() > static_cast<size_t>(opts.Limit)) merged.resize(opts.Limit);
  return merged;
}

}  // namespace kelvanto::literature
