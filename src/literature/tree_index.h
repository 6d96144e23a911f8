#pragma once
// The stored heading-tree nodes of the papers and the hits of the tree search. Values only.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_box.h"
#include "base/json_fwd.h"
#include "literature/paper.h"

namespace kelvanto::literature {

// One row of literature_doc_nodes as read back.
struct DocNode {
  std::string ID{}, PaperID{}, ParentID{}, Kind{}, Title{}, Path{};
  int64_t Level = 0;
  std::string Summary{}, TextPreview{};
  int64_t StartLine = 0, EndLine = 0, StartOffset = 0, EndOffset = 0;
  double ScoreHint = 0;
  base::JsonBox Metadata{};  // an object; empty box reads as {}
  std::string CreatedAt{}, UpdatedAt{};
};
void to_json(base::Json& j, const DocNode& n);

struct TreeSearchResult {
  literature::DocNode Node{};
  literature::Paper Paper{};
  double Score = 0;
  std::string Snippet{};
  std::vector<std::string> Why{};
};
void to_json(base::Json& j, const TreeSearchResult& r);

inline constexpr size_t kNodePreviewRunes = 1200;
inline constexpr int kNodeColumnCount = 17;

// The node columns in their read order, each prefixed with `alias` and a dot when given.
std::string NodeColumns(std::string_view alias);
// Reads the node columns from first..first+16; a NULL row (no node) reads as an empty node
// with metadata {}.
DocNode ScanNode(const store::Statement& st, int first = 0);

// The root node's metadata: doi, authors, journal, category and publishedAt (always present),
// then every metadata entry as trimmed text (a same-named entry wins).
std::map<std::string, std::string> PaperMetadataStrings(const Paper& p);
// The first non-blank of summary, preview and title around the query: 70 bytes before and
// 140 behind on character boundaries, else its first 220 characters.
std::string NodeSnippet(std::string_view query, const DocNode& node);

}  // namespace kelvanto::literature
