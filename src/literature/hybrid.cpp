// The hybrid search: tree, keyword and vector hits of one query merged into one ranked list,
// and the query analysis the library offers on its own.
#include "literature/hybrid.h"

#include <algorithm>
#include <future>
#include <unordered_map>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "literature/paper_reads.h"
#include "literature/service.h"
#include "literature/text.h"
#include "literature/vector_store_index.h"

namespace kelvanto::literature {

namespace {

std::string FirstNonEmptyLocal(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::IsBlank(v)) return base::TrimmedString(v);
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

// The node of a chunk's paper that best matches the query, looked up once per paper.
class BestNodes {
 public:
  BestNodes(store::Database& db, std::string like) : db_(db), like_(std::move(like)) {}
  Result<const DocNode*> Of(const std::string& paper_id) {
    auto it = nodes_.find(paper_id);
    if (it == nodes_.end()) {
      if (!st_) {
        st_ = KV_TRY(db_.Prepare("SELECT " + NodeColumns("") +
                                 " FROM literature_doc_nodes WHERE paper_id=?1 AND kind<>'document' "
                                 "ORDER BY CASE WHEN title LIKE ?2 THEN 0 WHEN summary LIKE ?2 THEN 1 "
                                 "WHEN text_preview LIKE ?2 THEN 2 ELSE 3 END, level DESC, start_line ASC LIMIT 1"));
      }
      KV_TRY(st_->Reset());
      KV_TRY(st_->BindAll(paper_id, like_));
      DocNode node;
      if (KV_TRY(st_->Step())) node = ScanNode(*st_);
      it = nodes_.emplace(paper_id, std::move(node)).first;
    }
    return &it->second;
  }

 private:
  store::Database& db_;
  std::string like_;
  std::optional<store::Statement> st_;
  std::unordered_map<std::string, DocNode> nodes_;
};

// A ranked keyword hit takes the best node of its paper. A keyword hit's merge key is its own
// chunk either way (no other source has its chunk id with a node, nor its "chunk:" id), so a
// node does not change the merge or the order: it is looked up only for the hits returned,
// not for every hit a source brings (twice the limit), each a scan of the paper's nodes.
Status AttachBestNode(BestNodes& nodes, HybridSearchResult& r) {
  if (const DocNode* node = KV_TRY(nodes.Of(r.Paper.ID)); !node->ID.empty()) {
    r.Path = node->Path;
    r.Kind = node->Kind;
    r.Node = *node;
  }
  return Ok();
}

// A hit's paper stays an id (and title) until the merged list is cut: only the papers of the
// hits returned are copied out of the search's shared reads.
HybridSearchResult ChunkHit(const store::Statement& chunk, const std::string& title, std::string_view query) {
  HybridSearchResult r;
  r.ChunkID = chunk.ColumnText(0);
  r.Paper.ID = chunk.ColumnText(1);
  r.ChunkIndex = chunk.ColumnInt64(2);
  r.Text = chunk.ColumnText(3);
  r.Title = title;
  r.ID = "chunk:" + r.ChunkID;
  r.Source = "keyword";
  r.Snippet = SnippetText(r.Text, query, kHybridSnippetSize);
  r.Why = {"chunk_fts"};
  return r;
}

constexpr const char* kChunkColumns = "c.id, c.paper_id, c.chunk_index, c.text";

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
    std::string t = base::TrimmedString(s);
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
    std::lock_guard lock(settingsMu_);
    client = llm_;
    opts = llmOpts_;
  }
  if (opts.maxTokens == 0) opts = treeindex::DefaultLLMOptions();
  opts.enabled = use_llm;
  if (!base::IsBlank(model)) opts.model = base::TrimmedString(model);
  treeindex::QueryOutcome out = treeindex::AnalyzeQuery(ctx, query, client.get(), std::move(opts));
  return {QueryAnalysisResult{std::move(out.analysis)}, std::move(out.error)};
}

Result<std::vector<HybridSearchResult>> Service::chunkHybridResults(const HybridSearchOptions& opts,
                                                                    PaperReads& papers, bool& ranked) {
  std::vector<HybridSearchResult> out;
  ranked = false;
  store::Database& conn = papers.Conn();
  const std::string like = "%" + opts.Query + "%";
  const size_t wanted = static_cast<size_t>(opts.Limit) * 2;
  // The ranked row ids first, then the few rows kept: a join sorted whole rows (chunk text,
  // whole paper, and a node picked for every match) before the cut. The hits' nodes are picked
  // later, for the hits returned only (AttachBestNode).
  if (auto fts = conn.Prepare("SELECT rowid, rank FROM literature_chunks_fts WHERE literature_chunks_fts MATCH ?1 "
                              "AND (?2='' OR rowid IN (SELECT rowid FROM literature_chunks WHERE paper_id=?2)) "
                              "ORDER BY rank, rowid")) {
    if (fts->BindAll(FtsQuery(opts.Query), opts.PaperID)) {
      if (auto first = fts->Step()) {
        store::Statement chunk = KV_TRY(conn.Prepare(std::string("SELECT ") + kChunkColumns +
                                                     " FROM literature_chunks c WHERE c.rowid=?"));
        for (bool row = *first; row && out.size() < wanted; row = KV_TRY(fts->Step())) {
          KV_TRY(chunk.Reset());
          KV_TRY(chunk.Bind(1, fts->ColumnInt64(0)));
          if (!KV_TRY(chunk.Step())) continue;
          const std::string* title = KV_TRY(papers.LiveTitle(chunk.ColumnText(1)));
          if (title == nullptr) continue;
          HybridSearchResult r = ChunkHit(chunk, *title, opts.Query);
          r.Score = ScoreFromRank(fts->ColumnDouble(1));
          out.push_back(std::move(r));
        }
        ranked = true;
        return out;
      }
    }
  }
  store::Statement st = KV_TRY(conn.Prepare(std::string("SELECT ") + kChunkColumns +
                                            " FROM literature_chunks c JOIN literature_papers p ON p.id=c.paper_id"
                                            " WHERE p.status!='deleted' AND (?3='' OR c.paper_id=?3) AND c.text "
                                            "LIKE ?2 ORDER BY p.updated_at DESC, c.chunk_index ASC LIMIT ?1"));
  KV_TRY(st.BindAll(static_cast<int64_t>(wanted), like, opts.PaperID));
  while (KV_TRY(st.Step())) {
    const std::string* title = KV_TRY(papers.LiveTitle(st.ColumnText(1)));
    if (title == nullptr) continue;
    HybridSearchResult r = ChunkHit(st, *title, opts.Query);
    r.Score = ScoreFromRank(1.0);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<HybridSearchResult>> Service::vectorHybridResults(const std::vector<VectorHit>& hits,
                                                                     PaperReads& papers) {
  std::vector<HybridSearchResult> out;
  store::Statement st = KV_TRY(
      papers.Conn().Prepare("SELECT id, paper_id, chunk_index, text FROM literature_chunks WHERE id=?"));
  for (const VectorHit& hit : hits) {
    std::string chunk_id;
    if (auto it = hit.Metadata.find("chunk_id"); it != hit.Metadata.end()) chunk_id = base::TrimmedString(it->second);
    if (chunk_id.empty()) chunk_id = base::TrimmedString(hit.ID);
    KV_TRY(st.Reset());
    KV_TRY(st.Bind(1, chunk_id));
    if (!KV_TRY(st.Step())) continue;  // the chunk is gone
    const std::string* title = KV_TRY(papers.LiveTitle(st.ColumnText(1)));
    if (title == nullptr) continue;  // so is its paper
    HybridSearchResult r;
    r.ChunkID = st.ColumnText(0);
    r.ChunkIndex = st.ColumnInt64(2);
    r.Text = st.ColumnText(3);
    r.Paper.ID = st.ColumnText(1);
    r.ID = "vector:" + r.ChunkID;
    r.Source = "vector";
    r.Title = *title;
    r.Snippet = base::RuneCount(r.Text) > kHybridSnippetSize ? base::TruncateRunes(r.Text, kHybridSnippetSize) + "..."
                                                             : r.Text;
    r.Score = hit.Score;
    r.Why = {"vector"};
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<HybridSearchResult>> Service::HybridSearch(const Context& ctx, HybridSearchOptions opts) {
  opts.Query = base::TrimmedString(opts.Query);
  if (!HasQueryWords(opts.Query)) return std::vector<HybridSearchResult>{};
  if (opts.Limit < 1 || opts.Limit > 50) opts.Limit = 12;
  opts.PaperID = base::TrimmedString(opts.PaperID);
  if (!opts.UseVector && !opts.UseTree && !opts.UseKeyword) opts.UseTree = opts.UseKeyword = true;
  // Without an embedding key the vector half has nothing to ask: rather than fail, the search
  // answers from the other halves (both, when vectors were all it asked for) and every hit
  // carries the reason.
  std::shared_ptr<VectorIndex> vector_index = opts.UseVector ? CurrentVectorIndex() : nullptr;
  const bool vector_skipped = vector_index && !CanEmbed(vector_index);
  if (vector_skipped) {
    if (!opts.UseTree && !opts.UseKeyword) opts.UseTree = opts.UseKeyword = true;
    vector_index.reset();
    log::Info().Msg("literature hybrid search without vectors: no embedding key");
  }

  auto [analysis, analysis_error] = AnalyzeQuery(ctx, opts.Query, opts.Model, opts.UseLLM);
  const bool analysed = opts.UseLLM && !analysis_error;
  if (analysed && opts.NodeKinds.empty()) {
    for (const std::string& k : analysis.Analysis.preferredNodeKinds) {
      if (!k.empty()) opts.NodeKinds.push_back(k);
    }
  }
  std::vector<std::string> kinds;
  for (const std::string& k : opts.NodeKinds) kinds.push_back(base::TrimmedString(k));

  // The vector search (mostly the embedding round trip) runs on its own thread, without the
  // library's lock, while the tree and keyword searches run here; its error still counts
  // after theirs. The future's destructor waits for it on every way out.
  std::future<Result<std::vector<VectorHit>>> vector_search;
  if (vector_index) {
    std::map<std::string, std::string> filter;
    if (!opts.PaperID.empty()) filter["paper_id"] = opts.PaperID;
    vector_search = std::async(std::launch::async | std::launch::deferred,
                               [&ctx, &opts, index = std::move(vector_index), filter = std::move(filter)] {
                                 return index->Search(ctx, opts.Query, opts.Limit * 2, filter);
                               });
  }

  // Both halves read on pooled readers of their own, without the library's lock, so a search
  // never waits for an upsert. With both asked for, the keyword half runs on a second reader on
  // its own thread while the tree half runs here; a commit can land between the two reads (the
  // papers are read whole at the end, deleted or not, so a hit never fails for it). Errors still
  // count in the order tree, keyword, vector. Declared before the future, which waits for the
  // thread, so they outlive it.
  ReaderLease reader = KV_TRY(leaseReader());
  const bool tree_on = TreeIndexEnabled();
  PaperReads papers(reader.Conn());
  std::optional<ReaderLease> second;
  std::optional<PaperReads> reader_papers;
  bool keyword_ranked = false;
  std::future<Result<std::vector<HybridSearchResult>>> keyword_search;
  if (opts.UseKeyword && opts.UseTree && tree_on) {
    // Without a second reader (it failed to open) the two halves run one after the other.
    if (auto lease = leaseReader()) {
      second.emplace(std::move(*lease));
      reader_papers.emplace(second->Conn());
      keyword_search = std::async(std::launch::async | std::launch::deferred,
                                  [&] { return chunkHybridResults(opts, *reader_papers, keyword_ranked); });
    }
  }
  std::vector<HybridSearchResult> hits;
  if (opts.UseTree && tree_on) {
    // As the tree search on its own: twice the limit, 10 beyond its 30.
    const int tree_limit = opts.Limit * 2 <= 30 ? opts.Limit * 2 : 10;
    // On an error the keyword thread is waited for by its future's destructor.
    for (NodeHit& t : KV_TRY(treeHits(opts.Query, tree_limit, papers))) {
      if (!opts.PaperID.empty() && t.node.PaperID != opts.PaperID) continue;
      if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), t.node.Kind) == kinds.end()) continue;
      HybridSearchResult r;
      r.ID = "node:" + t.node.ID;
      r.Source = "tree";
      r.Paper.ID = t.node.PaperID;
      r.Title = t.node.Title;
      r.Path = t.node.Path;
      r.Kind = t.node.Kind;
      r.Text = FirstNonEmptyLocal({t.node.TextPreview, t.node.Summary});
      r.Snippet = NodeSnippet(opts.Query, t.node);
      r.Score = t.score * kTreeHybridWeight;
      r.Why = {"tree_index", "node_fts"};
      r.Node = std::move(t.node);
      hits.push_back(std::move(r));
    }
  }
  // Set when the keyword hits still want their nodes; their papers in rank order.
  bool ranked = false;
  std::vector<std::string> keyword_papers;
  if (opts.UseKeyword) {
    auto keyword = keyword_search.valid() ? keyword_search.get() : chunkHybridResults(opts, papers, keyword_ranked);
    ranked = keyword_ranked;
    for (auto& r : KV_TRY(std::move(keyword))) {
      if (ranked) keyword_papers.push_back(r.Paper.ID);
      hits.push_back(std::move(r));
    }
  }
  BestNodes nodes((reader_papers ? *reader_papers : papers).Conn(), "%" + opts.Query + "%");
  if (vector_search.valid()) {
    Result<std::vector<HybridSearchResult>> vector_results = [&]() -> Result<std::vector<HybridSearchResult>> {
      Result<std::vector<VectorHit>> vector_hits = vector_search.get();
      if (!vector_hits) return std::unexpected(std::move(vector_hits.error()));
      return vectorHybridResults(*vector_hits, papers);
    }();
    if (!vector_results) {
      // A node look-up is part of the keyword half, whose errors come first.
      for (const std::string& id : keyword_papers) KV_TRY(nodes.Of(id));
      return std::unexpected(std::move(vector_results.error()));
    }
    for (auto& r : *vector_results) hits.push_back(std::move(r));
  }
  std::vector<HybridSearchResult> merged = MergeHybridResults(std::move(hits));
  if (analysed && !analysis.Analysis.intent.empty()) {
    for (auto& r : merged) r.Why.push_back("llm_intent:" + analysis.Analysis.intent);
  }
  if (vector_skipped) {
    for (auto& r : merged) r.Why.push_back(std::string(kVectorSkippedReason));
  }
  if (merged.size() > static_cast<size_t>(opts.Limit)) merged.resize(opts.Limit);
  if (ranked) {
    for (HybridSearchResult& r : merged) {
      if (r.Source == "keyword") KV_TRY(AttachBestNode(nodes, r));
    }
  }
  for (size_t i = 0; i < merged.size(); ++i) {
    const std::string id = merged[i].Paper.ID;
    const bool last = std::none_of(merged.begin() + static_cast<ptrdiff_t>(i) + 1, merged.end(),
                                   [&](const HybridSearchResult& o) { return o.Paper.ID == id; });
    merged[i].Paper = KV_TRY(papers.Shown(id, last));
  }
  return merged;
}

}  // namespace kelvanto::literature
