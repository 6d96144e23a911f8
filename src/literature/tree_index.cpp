// The heading-tree index of the papers: rebuilt inside each upsert's transaction, searched
// through its full-text table, read node by node.
#include "literature/tree_index.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "literature/paper_reads.h"
#include "literature/service.h"
#include "literature/text.h"

namespace kelvanto::literature {

namespace {

// Keeps each paper's heading tree as rows of literature_doc_nodes and answers searches and single
// reads from them. rebuildTreeIndex takes the switch and build options under settingsMu_, builds
// from the first non-blank paper text and replaces the paper's rows. TreeSearch leases a reader,
// has treeHits gather matching nodes, then adds paper and snippet; GetNode reads one node by id.
// The insert and the reads share the column order of this array, so a change here must be repeated
// in ScanNode and in the values bound by rebuildTreeIndex.
constexpr const char* kNodeColumns[] = {"id",          "paper_id",   "parent_id",    "kind",       "title",
                                        "path",        "level",      "summary",      "text_preview",
                                        "start_line",  "end_line",   "start_offset", "end_offset",
                                        "score_hint",  "metadata_json", "created_at", "updated_at"};
}  // namespace

// An empty alias gives the bare names an INSERT column list needs; "n" gives "n.id,n.paper_id,..."
// for the joins, where both tables have an id.
std::string NodeColumns(std::string_view alias) {
  std::string out;
  for (const char* c : kNodeColumns) {
    if (!out.empty()) out += ",";
    if (!alias.empty()) out += std::string(alias) + ".";
    out += c;
  }
  return out;
}

// Reads by position, not by name, so each field must stand at its place in kNodeColumns. Every i++
// has a statement of its own, which fixes the order of the reads. A `first` above 0 skips columns
// selected ahead of the node's.
DocNode ScanNode(const store::Statement& st, int first) {
  DocNode n;
  int i = first;
  n.ID = st.ColumnText(i++);
  n.PaperID = st.ColumnText(i++);
  n.ParentID = st.ColumnText(i++);
  n.Kind = st.ColumnText(i++);
  n.Title = st.ColumnText(i++);
  n.Path = st.ColumnText(i++);
  n.Level = st.ColumnInt64(i++);
  n.Summary = st.ColumnText(i++);
  n.TextPreview = st.ColumnText(i++);
  n.StartLine = st.ColumnInt64(i++);
  n.EndLine = st.ColumnInt64(i++);
  n.StartOffset = st.ColumnInt64(i++);
  n.EndOffset = st.ColumnInt64(i++);
  n.ScoreHint = st.ColumnDouble(i++);
  n.Metadata = DecodeMetadata(st.ColumnText(i++));
  n.CreatedAt = st.ColumnText(i++);
  n.UpdatedAt = st.ColumnText(i++);
  return n;
}

namespace {

// A metadata value as plain text: texts as they are, numbers in their shortest form, lists
// and objects in a bracketed form ("[a b]", "map[k:v]").
std::string ValueText(const base::Json& v) {
  // Texts are returned before the JSON dump below, which would put them in quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : v) parts.push_back(ValueText(e));
    return "[" + base::Join(parts, " ") + "]";
  }
  if (v.is_object()) {
    // The map sorts the keys, so equal objects give equal text: {"b":1,"a":[2,3]} becomes
    // "map[a:[2 3] b:1]".
    std::map<std::string, std::string> sorted;
    for (const auto& [k, e] : v.items()) sorted[k] = ValueText(e);
    std::vector<std::string> parts;
    for (const auto& [k, e] : sorted) parts.push_back(k + ":" + e);
    return "map[" + base::Join(parts, " ") + "]";
  }
  return base::DumpJson(v);
}

std::string PreviewText(const std::string& text) {
  // The limit counts characters, not bytes. A text of exactly 1200 stays whole; one of 1300 is
  // stored as 1200 and three dots, 1203 in all.
  if (base::RuneCount(text) <= kNodePreviewRunes) return text;
  return base::TruncateRunes(text, kNodePreviewRunes) + "...";
}

}  // namespace

void to_json(base::Json& j, const DocNode& n) {
  j = base::Json::object();
  j["id"] = n.ID;
  j["paperId"] = n.PaperID;
  j["parentId"] = n.ParentID;
  j["kind"] = n.Kind;
  j["title"] = n.Title;
  j["path"] = n.Path;
  j["level"] = n.Level;
  j["summary"] = n.Summary;
  j["textPreview"] = n.TextPreview;
  j["startLine"] = n.StartLine;
  j["endLine"] = n.EndLine;
  j["startOffset"] = n.StartOffset;
  j["endOffset"] = n.EndOffset;
  j["scoreHint"] = base::JsonNumber(n.ScoreHint);
  // A box without an object is written as {}, so readers of the JSON find an object in this field.
  j["metadata"] = n.Metadata->is_object() ? n.Metadata.get() : base::Json::object();
  j["createdAt"] = n.CreatedAt;
  j["updatedAt"] = n.UpdatedAt;
}

void to_json(base::Json& j, const TreeSearchResult& r) {
  j = base::Json::object();
  j["node"] = r.Node;
  j["paper"] = r.Paper;
  j["score"] = base::JsonNumber(r.Score);
  j["snippet"] = r.Snippet;
  j["why"] = r.Why;
}

std::map<std::string, std::string> PaperMetadataStrings(const Paper& p) {
  std::map<std::string, std::string> out = {{"doi", p.DOI},
                                            {"authors", p.Authors},
                                            {"journal", p.Journal},
                                            {"category", p.Category},
                                            {"publishedAt", p.PublishedAt}};
  if (p.Metadata->is_object()) {
    // Entries overwrite the columns above even when their text is empty, and a null entry becomes
    // "<nil>". A doi entry " 10.9/meta " replaces the column's "10.1/x" as "10.9/meta".
    for (const auto& [k, v] : p.Metadata->items()) out[k] = std::string(base::TrimSpace(ValueText(v)));
  }
  return out;
}

std::string NodeSnippet(std::string_view query, const DocNode& node) {
  for (const std::string* field : {&node.Summary, &node.TextPreview, &node.Title}) {
    if (!base::IsBlank(*field)) return SnippetWindow(*field, query, 70, 140, 220);
  }
  return "";
}

// Changes no rows. Switching off hides the nodes from reads at once, but a paper's rows go only at
// its next upsert; papers not upserted meanwhile show their old trees once it is on again.
void Service::SetTreeIndexEnabled(bool on) {
  std::lock_guard lock(settingsMu_);
  treeOn_ = on;
}

void Service::SetTreeIndexOptions(treeindex::BuildOptions build, treeindex::LLMOptions llm) {
  std::lock_guard lock(settingsMu_);
  // A blank root title marks the whole set as not given: its other values are dropped too, not
  // merged with the defaults.
  build_ = base::IsBlank(build.rootTitle) ? treeindex::DefaultBuildOptions() : std::move(build);
  // Zero maxTokens means the limits were not given. The defaults are filled into a second object
  // so that the caller's switch and model can be carried over before `llm` is replaced.
  if (llm.maxTokens == 0) {
    treeindex::LLMOptions d = treeindex::DefaultLLMOptions();
    d.enabled = llm.enabled;
    d.model = std::move(llm.model);
    llm = std::move(d);
  }
  llmOpts_ = std::move(llm);
}

void Service::SetLLMClient(std::shared_ptr<treeindex::LLMClient> client) {
  std::lock_guard lock(settingsMu_);
  llm_ = std::move(client);
}

// Opens no transaction itself: after a failed insert the old rows are already deleted, and only a
// rollback by the caller brings them back.
Status Service::rebuildTreeIndex(const Paper& p) {
  store::Database& conn = db_->Conn();
  bool on = false;
  treeindex::BuildOptions opts;
  {
    // Copying under the lock gives one matching pair of switch and options, and keeps settingsMu_
    // free during the build and the database work.
    std::lock_guard lock(settingsMu_);
    on = treeOn_;
    opts = base::IsBlank(build_.rootTitle) ? treeindex::DefaultBuildOptions() : build_;
  }
  // Tested before the source text, so with the index off even a paper without text loses its
  // nodes.
  if (!on) return conn.Run("DELETE FROM literature_doc_nodes WHERE paper_id=?", p.ID);
  std::string source(base::TrimSpace(p.ContentMarkdown));
  if (source.empty()) source = base::TrimSpace(p.ContentText);
  if (source.empty()) source = base::TrimSpace(p.Abstract);
  if (source.empty()) return Ok();  // nothing to build from: the stored tree stays

  // Built before anything is deleted, so a failed build leaves the stored rows untouched.
  auto tree = treeindex::Build(
      {.id = p.ID, .title = p.Title, .markdown = std::move(source), .metadata = PaperMetadataStrings(p)}, opts);
  if (!tree) return Wrap(tree.error(), "build tree index");

  // The old rows must go first, as a rebuilt tree can bring back the same node ids.
  KV_TRY(conn.Run("DELETE FROM literature_doc_nodes WHERE paper_id=?", p.ID));
  // One time for the whole tree. As rows are replaced rather than updated, created_at tells when
  // the tree was last rebuilt.
  const std::string now = NowText();
  store::Statement st = KV_TRY(conn.Prepare("INSERT INTO literature_doc_nodes (" + NodeColumns("") +
                                            ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  for (const auto& node : tree->nodes) {
    base::Json metadata = base::Json::object();
    for (const auto& [k, v] : node->metadata) metadata[k] = v;
    // A statement that has run must be reset before new values can be bound.
    KV_TRY(st.Reset());
    KV_TRY(st.BindAll(node->id, p.ID, node->parentId, node->kind, node->title, node->path, node->level,
                      node->summary, PreviewText(node->text), node->range.startLine, node->range.endLine,
                      node->range.startOffset, node->range.endOffset, 0.0, base::DumpJson(metadata), now, now));
    KV_TRY(st.Run());
  }
  return Ok();
}

Result<std::vector<TreeSearchResult>> Service::TreeSearch(const Context&, std::string_view raw_query, int limit) {
  const std::string query(base::TrimSpace(raw_query));
  std::vector<TreeSearchResult> out;
  // On a reader of its own, without the library's lock: it never waits for an upsert.
  ReaderLease reader = KV_TRY(leaseReader());
  if (!TreeIndexEnabled() || query.empty()) return out;
  // A limit out of range falls back to 10 and is not clamped: 30 stays 30, 31 gives 10.
  if (limit < 1 || limit > 30) limit = 10;
  PaperReads papers(reader.Conn());
  std::vector<NodeHit> hits = KV_TRY(treeHits(query, limit, papers));
  for (size_t i = 0; i < hits.size(); ++i) {
    NodeHit& h = hits[i];
    // True when no later hit belongs to the same paper: for papers p1, p2, p1 it is false, true,
    // true. Only later hits are compared, since the nodes of earlier ones have been moved out.
    const bool last = std::none_of(hits.begin() + static_cast<ptrdiff_t>(i) + 1, hits.end(),
                                   [&](const NodeHit& o) { return o.node.PaperID == h.node.PaperID; });
    TreeSearchResult hit;
    hit.Paper = KV_TRY(papers.Shown(h.node.PaperID, last));
    // Must come before the move below, which empties h.node.
    hit.Snippet = NodeSnippet(query, h.node);
    hit.Node = std::move(h.node);
    hit.Score = h.score;
    hit.Why = {"node_fts"};
    out.push_back(std::move(hit));
  }
  return out;
}

// Tries the full-text table first and falls back to LIKE when its statement can't be prepared,
// bound or first stepped. A full-text search that runs but finds nothing is an answer, not a
// reason to fall back.
Result<std::vector<NodeHit>> Service::treeHits(std::string_view query, int limit, PaperReads& papers) {
  std::vector<NodeHit> out;
  const size_t wanted = static_cast<size_t>(limit);
  store::Database& conn = papers.Conn();
  // The ranked row ids first, then the few rows kept: sorting joined rows made every match
  // carry its node and its whole paper through the sort. Ties keep the table's order.
  if (auto fts = conn.Prepare("SELECT rowid, bm25(literature_doc_nodes_fts) AS r FROM literature_doc_nodes_fts "
                              "WHERE literature_doc_nodes_fts MATCH ? ORDER BY r, rowid")) {
    if (fts->BindAll(FtsQuery(query))) {
      // A malformed MATCH expression shows up at the first step, so this result is tested and not
      // passed on as an error. Failures in later steps do end the search.
      if (auto first = fts->Step()) {
        store::Statement node =
            KV_TRY(conn.Prepare("SELECT " + NodeColumns("") + " FROM literature_doc_nodes WHERE rowid=?"));
        // The query has no LIMIT because rows skipped below must not count. With a limit of 3 and
        // the second match in a deleted paper, matches 1, 3 and 4 are returned. bm25 gives better
        // matches smaller values, so ascending order puts them first.
        for (bool row = *first; row && out.size() < wanted; row = KV_TRY(fts->Step())) {
          KV_TRY(node.Reset());
          KV_TRY(node.Bind(1, fts->ColumnInt64(0)));
          // An index row whose node row is gone is passed over.
          if (!KV_TRY(node.Step())) continue;
          DocNode n = ScanNode(node);
          if (KV_TRY(papers.LiveTitle(n.PaperID)) == nullptr) continue;
          out.push_back({std::move(n), ScoreFromRank(fts->ColumnDouble(1))});
        }
        return out;
      }
    }
  }
  const std::string like = "%" + std::string(query) + "%";
  // Without a rank, hits come in paper and line order, and each gets the score of the same fixed
  // rank, 1.0.
  store::Statement st = KV_TRY(conn.Prepare(
      "SELECT " + NodeColumns("n") +
      " FROM literature_doc_nodes n JOIN literature_papers p ON p.id=n.paper_id "
      "WHERE p.status!='deleted' AND (n.title LIKE ? OR n.path LIKE ? OR n.summary LIKE ? "
      "OR n.text_preview LIKE ?) ORDER BY n.paper_id, n.start_line LIMIT ?"));
  KV_TRY(st.BindAll(like, like, like, like, limit));
  while (KV_TRY(st.Step())) {
    DocNode n = ScanNode(st);
    if (KV_TRY(papers.LiveTitle(n.PaperID)) != nullptr) out.push_back({std::move(n), ScoreFromRank(1.0)});
  }
  return out;
}

// An index switched off, an unknown id and a deleted paper all give an empty optional; an error
// means the lease or the database failed.
Result<std::optional<DocNode>> Service::GetNode(const Context&, std::string_view id) {
  ReaderLease reader = KV_TRY(leaseReader());
  if (!TreeIndexEnabled()) return std::optional<DocNode>();
  store::Statement st = KV_TRY(reader.Conn().Prepare(
      "SELECT " + NodeColumns("n") +
      " FROM literature_doc_nodes n JOIN literature_papers p ON p.id=n.paper_id WHERE n.id=? AND "
      "p.status!='deleted'"));
  KV_TRY(st.Bind(1, base::TrimSpace(id)));
  if (!KV_TRY(st.Step())) return std::optional<DocNode>();
  return std::optional<DocNode>(ScanNode(st));
}

}  // namespace kelvanto::literature
