#pragma once
// Heading trees: one root for the document and one node per heading, nested by level. A pure
// function of its input; node ids are stable hashes, so rebuilding the same Markdown gives
// the same ids. Thread-safe (no shared state beyond tables built once).
//
//   auto tree = Build(Document{.id = "p1", .title = "T", .markdown = md}, DefaultBuildOptions());
//   for (const auto& node : tree->nodes) ... node->path, node->kind, node->range
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "treeindex/academic.h"
#include "treeindex/blocks.h"

namespace kelvanto::treeindex {

struct Document {
  std::string id{};
  std::string title{};
  std::string markdown{};
  std::map<std::string, std::string> metadata{};
  std::optional<AcademicMetadata> academic{};
};

struct BuildOptions {
  std::string rootTitle{};
  std::string idStrategy{};
  int maxNodeChars = 0;
  int summaryChars = 0;  // characters of text in a summary; <= 0: no limit
  bool mergeShortParagraphs = false;
  int minParagraphChars = 0;
  int maxMergedParagraphChars = 0;
  bool inferNodeKind = false;
  bool academicProfile = false;  // keyword table and figure/table prefixes
  bool includeParagraphNodes = false;
  bool stripMarkdownSyntaxForText = false;
};
BuildOptions DefaultBuildOptions();

struct Node {
  std::string id{};          // 20 lower-case hex
  std::string documentId{};
  std::string parentId{};    // empty for the root
  std::string title{};
  std::string kind{};
  std::string path{};        // titles from the root joined with " > "
  int level = 0;           // 0 for the root
  Range range{};             // covers all descendants
  std::string summary{};
  std::string text{};        // plain text of the node's own blocks
  std::vector<std::string> keywords{};
  std::map<std::string, std::string> metadata{};
  std::optional<NodeMetadata> academic{};
  std::vector<Node*> children;  // owned by the tree
};

struct Tree {
  Document document{};
  Node* root = nullptr;
  std::vector<std::unique_ptr<Node>> nodes{};  // root first, then headings in document order
};

// Fails with "document id is required" when the id is blank.
Result<Tree> Build(const Document& doc, BuildOptions options);
// Never fails and does not check the id.
Tree BuildFromBlocks(const Document& doc, const std::vector<Block>& blocks, const BuildOptions& options);
// "document", "section", a keyword-table kind, "figure" or "table".
std::string InferKind(std::string_view plain_text, int level, const BuildOptions& options);
// Lower-cased, leading Chinese ordinal ("三、") and section numbers removed, spaces collapsed.
std::string NormalizeHeading(std::string_view text);
// SHA-1 over each trimmed part followed by a NUL; the first 10 bytes as 20 hex characters.
std::string StableID(const std::vector<std::string>& parts);

}  // namespace kelvanto::treeindex
