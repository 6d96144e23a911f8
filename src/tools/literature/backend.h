#pragma once
// What the literature tools read the user's library through. The application implements it
// over the library that is open at the time of the call; tests give a recording double.
//
// Threads: the operations are called from many tool calls at once (several calls of one
// model reply, several turns) and must be safe for that. Each receives the turn's context
// unchanged, so a stopped turn reaches the library call.
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "literature/hybrid.h"
#include "literature/paper.h"
#include "literature/service.h"
#include "literature/tree_index.h"

namespace kelvanto::tools::literature {

namespace lit = kelvanto::literature;

class LiteratureBackend {
 public:
  virtual ~LiteratureBackend() = default;

  virtual Result<lit::QueryAnalysisResult> AnalyzeLiteratureQueryForTool(const Context& ctx, std::string_view query,
                                                                          bool use_llm, std::string_view model) const = 0;
  virtual Result<std::vector<lit::FileSearchResult>> FileSearchLiteratureForTool(const Context& ctx,
                                                                                  std::string_view query,
                                                                                  std::string_view scope,
                                                                                  int limit) const = 0;
  virtual Result<lit::PaperMarkdownResult> GetLiteratureMarkdownForTool(const Context& ctx, std::string_view doi,
                                                                        std::string_view id) const = 0;
  // None (not an error) when no node has the identifier.
  virtual Result<std::optional<lit::DocNode>> GetLiteratureNodeForTool(const Context& ctx,
                                                                       std::string_view node_id) const = 0;
  // None (not an error) when no live paper has the identifier.
  virtual Result<std::optional<lit::Paper>> GetLiteraturePaperForTool(const Context& ctx,
                                                                      std::string_view paper_id) const = 0;
  virtual Result<std::vector<lit::HybridSearchResult>> HybridSearchLiteratureForTool(
      const Context& ctx, const lit::HybridSearchOptions& opts) const = 0;
  virtual Result<std::vector<lit::RAGResult>> RAGLiteratureForTool(const Context& ctx, std::string_view query,
                                                                   int limit) const = 0;
  // A local search only: the tools never reach the cloud library.
  virtual Result<std::vector<lit::SearchResult>> SearchLiteratureForTool(const Context& ctx, std::string_view query,
                                                                         std::string_view scope,
                                                                         int limit) const = 0;
  virtual Result<std::vector<lit::TreeSearchResult>> TreeSearchLiteratureForTool(const Context& ctx,
                                                                                 std::string_view query,
                                                                                 int limit) const = 0;
};

}  // namespace kelvanto::tools::literature
