#pragma once
// The hybrid search's records: one query answered from heading-tree nodes, keyword chunk hits
// and vector chunk hits, merged into one ranked list. Values only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "literature/paper.h"
#include "literature/tree_index.h"
#include "treeindex/query.h"

namespace kelvanto::literature {

struct HybridSearchOptions {
  std::string Query{};
  int Limit = 0;  // 1..50, else 12
  std::string PaperID{};
  std::vector<std::string> NodeKinds{};
  bool UseVector = false, UseTree = false, UseKeyword = false, UseLLM = false;
  std::string Model{};
};
Status DecodeJson(const base::Json& j, HybridSearchOptions& o, std::string_view path);

struct HybridSearchResult {
  std::string ID{}, Source{};
  literature::Paper Paper{};
  std::optional<DocNode> Node{};
  std::string ChunkID{};
  int64_t ChunkIndex = 0;
  std::string Title{}, Path{}, Kind{}, Text{}, Snippet{};
  double Score = 0;
  std::vector<std::string> Why{};
};
void to_json(base::Json& j, const HybridSearchResult& r);

struct QueryAnalysisResult {
  treeindex::QueryAnalysis Analysis{};
};
void to_json(base::Json& j, const QueryAnalysisResult& r);

inline constexpr double kTreeHybridWeight = 1.15;
// The reason every hit carries when vectors were asked for but no embedding key is set.
inline constexpr std::string_view kVectorSkippedReason = "vector_skipped:no_embedding_key";
inline constexpr size_t kHybridSnippetSize = 260;

// Hits keyed "node-chunk:N:C" when they carry both, else by ID; a later hit of a key adds half
// its score, its reasons and (when missing) its text. Score descending, then ID ascending.
std::vector<HybridSearchResult> MergeHybridResults(std::vector<HybridSearchResult> hits);
// Trimmed, non-empty, each at its first occurrence.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& items);

}  // namespace kelvanto::literature
