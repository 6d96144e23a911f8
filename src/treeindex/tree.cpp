/*
 * Turns a document's blocks into a tree of sections. Build checks the id, fills in options and
 * parses the Markdown; BuildFromBlocks then walks the blocks in order, opening a node at each
 * heading and adding other text to the latest open one. A stack of open headings finds each
 * parent. When the blocks are used up, ranges are widened from the leaves upward and summaries are
 * written. tree.nodes owns the nodes, while root, children and the stack hold plain pointers to
 * them.
 */
#include "treeindex/tree.h"

#include "base/hash.h"
#include "base/text.h"

namespace kelvanto::treeindex {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A startLine of 0 means the range is not set yet. Start and end are compared separately by line,
// and each offset moves with its line: 3 to 3 widened by 5 to 9 gives 3 to 9.
void Widen(Range& node, const Range& r) {
  if (node.startLine == 0 || r.startLine < node.startLine) {
    node.startLine = r.startLine;
    node.startOffset = r.startOffset;
  }
  if (r.endLine > node.endLine) {
    node.endLine = r.endLine;
    node.endOffset = r.endOffset;
  }
}

// Looks at all blocks instead of relying on their order. No blocks gives an empty range.
Range DocumentRange(const std::vector<Block>& blocks) {
  if (blocks.empty()) return {};
  const Block* first = &blocks[0];
  const Block* last = &blocks[0];
  for (const Block& b : blocks) {
    if (b.range.startLine < first->range.startLine) first = &b;
    if (b.range.endLine > last->range.endLine) last = &b;
  }
  return Range{first->range.startLine, last->range.endLine, first->range.startOffset, last->range.endOffset};
}

void AppendBlockToNode(Node& node, const Block& block) {
  // A thematic break adds neither text nor range to its section.
  if (block.kind == kBlockThematicBreak) return;
  std::string text = Trimmed(block.plainText);
  // A code block without plain text falls back to its raw text, so its content is not lost from
  // the node.
  if (text.empty() && block.kind == kBlockCode) text = Trimmed(block.text);
  if (!text.empty()) {
    if (!node.text.empty()) node.text += "\n\n";
    node.text += text;
  }
  // Runs even when the block gave no text, so the section still covers its lines.
  Widen(node.range, block.range);
}

// Each child is finished before its range is merged, so one pass carries the deepest end up to the
// root. Depth is bounded by the heading levels, since a nested heading has a higher level than its
// parent.
void FinalizeNodeRanges(Node& node) {
  for (Node* child : node.children) {
    FinalizeNodeRanges(*child);
    Widen(node.range, child->range);
  }
}

// The limit counts runes, not bytes, and applies to the node's own text only; zero or less means
// no cut. The dots come on top: with a limit of 500, a text of 501 runes gives 500 plus three.
// Child titles are added in full.
std::string RuleSummary(const Node& node, int limit) {
  std::vector<std::string> parts;
  if (!base::IsBlank(node.text)) {
    if (limit > 0 && base::RuneCount(node.text) > static_cast<size_t>(limit)) {
      parts.push_back(base::TruncateRunes(node.text, static_cast<size_t>(limit)) + "...");
    } else {
      parts.push_back(node.text);
    }
  }
  if (!node.children.empty()) {
    std::vector<std::string> titles;
    for (const Node* c : node.children) titles.push_back(c->title);
    parts.push_back("Children: " + base::Join(titles, "; "));
  }
  return Trimmed(base::Join(parts, "\n"));
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::IsBlank(v)) return Trimmed(v);
  }
  return "";
}

std::string FirstIdentifierValue(const std::vector<Identifier>& ids) {
  for (const Identifier& id : ids) {
    if (!base::IsBlank(id.value)) return Trimmed(id.value);
  }
  return "";
}

// The type passed in must be lower-case, as only the stored one is lowered. The result points into
// ids and is valid only as long as that vector is unchanged; null means no match.
const Identifier* FindIdentifier(const std::vector<Identifier>& ids, std::string_view type) {
  for (const Identifier& id : ids) {
    if (base::ToLower(base::TrimSpace(id.type)) == type) return &id;
  }
  return nullptr;
}

NodeMetadata RootNodeMetadata(const Document& doc) {
  NodeMetadata m{.sectionCode = "document", .sectionTitle = FirstNonEmpty({doc.title, doc.id})};
  if (!doc.academic) return m;
  const AcademicMetadata& a = *doc.academic;
  // The DOI is copied to the root only when journal metadata is present.
  if (a.journal) {
    if (const Identifier* doi = FindIdentifier(a.identifiers, "doi")) {
      const std::string value = Trimmed(doi->value);
      if (!value.empty()) m.identifiers.push_back({"doi", value});
    }
  }
  if (a.dataPaper) {
    m.datasetTitle = a.dataPaper->datasetTitle;
    if (!a.dataPaper->datasetIdentifiers.empty()) {
      m.identifiers.insert(m.identifiers.end(), a.dataPaper->datasetIdentifiers.begin(),
                           a.dataPaper->datasetIdentifiers.end());
      // The id is the first value that is not blank, while the full list is kept in identifiers.
      m.datasetId = FirstIdentifierValue(a.dataPaper->datasetIdentifiers);
    }
  }
  return m;
}

// Each node gets its code and title; dataset, funding and ethics details go only to nodes of the
// matching kind. The result therefore depends on what InferKind chose.
NodeMetadata NodeMetadataForKind(const std::string& kind, std::string_view title,
                                 const std::optional<AcademicMetadata>& academic) {
  NodeMetadata m{.sectionCode = kind, .sectionTitle = Trimmed(title)};
  if (!academic) return m;
  if ((kind == "dataset" || kind == "data_availability") && academic->dataPaper) {
    const DataPaperMetadata& d = *academic->dataPaper;
    m.datasetTitle = d.datasetTitle;
    m.datasetId = FirstIdentifierValue(d.datasetIdentifiers);
    m.identifiers.insert(m.identifiers.end(), d.datasetIdentifiers.begin(), d.datasetIdentifiers.end());
    m.variables.insert(m.variables.end(), d.variables.begin(), d.variables.end());
    if (!d.accessUrl.empty()) m.extra["accessUrl"] = d.accessUrl;
    if (!d.license.empty()) m.extra["license"] = d.license;
  }
  if (kind == "funding" && !academic->funding.empty()) {
    m.extra["fundingCount"] = std::to_string(academic->funding.size());
  }
  if (kind == "ethics" && academic->ethics) {
    // These three keys are set even when their values are empty, unlike accessUrl and license
    // above.
    m.extra["approval"] = academic->ethics->approval;
    m.extra["approvalId"] = academic->ethics->approvalId;
    m.extra["committee"] = academic->ethics->committee;
  }
  return m;
}

}  // namespace

BuildOptions DefaultBuildOptions() {
  return BuildOptions{.rootTitle = "Document",
                      .idStrategy = "path_hash",
                      .maxNodeChars = 12000,
                      .summaryChars = 500,
                      .mergeShortParagraphs = true,
                      .minParagraphChars = 80,
                      .maxMergedParagraphChars = 800,
                      .inferNodeKind = true,
                      .academicProfile = true,
                      .includeParagraphNodes = false,
                      .stripMarkdownSyntaxForText = true};
}

// The zero byte after each part keeps the borders in the hash, so {"ab", "c"} and {"a", "bc"}
// differ. Parts are trimmed first, so outer spaces do not change an id. Any change here gives
// every node a new id.
std::string StableID(const std::vector<std::string>& parts) {
  std::string data;
  for (const std::string& p : parts) {
    data += base::TrimSpace(p);
    data.push_back('\0');
  }
  return base::Sha1Hex(data).substr(0, 20);
}

Result<Tree> Build(const Document& doc, BuildOptions options) {
  if (base::IsBlank(doc.id)) return Err("document id is required");
  // An empty root title is taken as the sign of unfilled options. With a title set, the other
  // values stay as given, so a summaryChars of 0 then means uncut summaries.
  if (options.rootTitle.empty()) {
    const BuildOptions d = DefaultBuildOptions();
    options.rootTitle = d.rootTitle;
    if (options.idStrategy.empty()) options.idStrategy = d.idStrategy;
    if (options.maxNodeChars == 0) options.maxNodeChars = d.maxNodeChars;
    if (options.summaryChars == 0) options.summaryChars = d.summaryChars;
  }
  return BuildFromBlocks(doc, ParseMarkdown(doc.markdown), options);
}

Tree BuildFromBlocks(const Document& doc, const std::vector<Block>& blocks, const BuildOptions& options) {
  Tree tree{.document = doc};
  std::string root_title = Trimmed(doc.title);
  if (root_title.empty()) root_title = options.rootTitle;

  auto root = std::make_unique<Node>();
  // The title is part of the root's id and path, so a new title changes the root's id and, through
  // the path, the ids of the nodes below.
  root->id = StableID({doc.id, "root", root_title});
  root->documentId = doc.id;
  root->title = root_title;
  root->path = root_title;
  root->kind = "document";
  root->range = DocumentRange(blocks);
  root->metadata = doc.metadata;
  root->academic = RootNodeMetadata(doc);
  // The plain pointer is taken before the move, which leaves root empty.
  tree.root = root.get();
  tree.nodes.push_back(std::move(root));

  // The root is never popped, so the stack always has a parent to offer, and text before the first
  // heading goes to the root.
  std::vector<Node*> stack{tree.root};
  for (const Block& block : blocks) {
    if (block.kind != kBlockHeading) {
      AppendBlockToNode(*stack.back(), block);
      continue;
    }
    while (stack.size() > 1 && stack.back()->level >= block.level) stack.pop_back();
    // After open headings of levels 1, 2 and 3, a new level 2 has closed the 3 and the old 2, so
    // its parent here is the level 1.
    Node* parent = stack.back();
    auto node = std::make_unique<Node>();
    node->kind = options.inferNodeKind ? InferKind(block.plainText, block.level, options) : "section";
    // The start line tells apart equal headings under one parent; it also means that a heading
    // moved to another line gets a new id.
    node->id = StableID({doc.id, parent->path, block.plainText, std::to_string(block.range.startLine)});
    node->documentId = doc.id;
    node->parentId = parent->id;
    node->title = block.plainText;
    node->path = parent->path + " > " + block.plainText;
    node->level = block.level;
    node->range = block.range;
    node->academic = NodeMetadataForKind(node->kind, block.plainText, doc.academic);
    // Both plain pointers must be taken before the node is moved into tree.nodes below. The node
    // itself stays at its address when that vector grows.
    parent->children.push_back(node.get());
    stack.push_back(node.get());
    tree.nodes.push_back(std::move(node));
  }

  // Must wait until all blocks are placed, since only then are the child lists and the text ranges
  // complete.
  FinalizeNodeRanges(*tree.root);
  for (auto& node : tree.nodes) {
    node->text = Trimmed(node->text);
    // Reads the text just trimmed and the child titles set in the loop above, so the order of the
    // nodes does not matter.
    node->summary = RuleSummary(*node, options.summaryChars);
  }
  return tree;
}

}  // namespace kelvanto::treeindex
