#pragma once
// The application's side of the literature tools: each operation takes the library that is
// open at that moment, once, and runs on it to the end with the turn's context, so a library
// replaced mid-turn never serves a call from a closed database. Without a library every
// operation fails with "literature service is not ready".
//
// Threads: any number of tool calls at once. Detach (when the literature service goes) makes
// later calls answer "not ready"; calls already running keep the library they took.
#include <functional>
#include <memory>
#include <mutex>

#include "literature/service.h"
#include "tools/literature/backend.h"

namespace kelvanto::app {

class LiteratureToolBackend final : public tools::literature::LiteratureBackend {
 public:
  // The current library, or null when none is open.
  using LibrarySource = std::function<std::shared_ptr<literature::Service>()>;
  explicit LiteratureToolBackend(LibrarySource library) : library_(std::move(library)) {}
  void Detach();

  Result<literature::QueryAnalysisResult> AnalyzeLiteratureQueryForTool(const Context& ctx, std::string_view query,
                                                                         bool use_llm,
                                                                         std::string_view model) const override;
  // A local search of the paper records (never the cloud library), whatever the scope.
  Result<std::vector<literature::FileSearchResult>> FileSearchLiteratureForTool(const Context& ctx,
                                                                                 std::string_view query,
                                                                                 std::string_view scope,
                                                                                 int limit) const override;
  // "literature paper markdown not found" when no paper matches.
  Result<literature::PaperMarkdownResult> GetLiteratureMarkdownForTool(const Context& ctx, std::string_view doi,
                                                                       std::string_view id) const override;
  Result<std::optional<literature::DocNode>> GetLiteratureNodeForTool(const Context& ctx,
                                                                      std::string_view node_id) const override;
  Result<std::optional<literature::Paper>> GetLiteraturePaperForTool(const Context& ctx,
                                                                     std::string_view paper_id) const override;
  Result<std::vector<literature::HybridSearchResult>> HybridSearchLiteratureForTool(
      const Context& ctx, const literature::HybridSearchOptions& opts) const override;
  Result<std::vector<literature::RAGResult>> RAGLiteratureForTool(const Context& ctx, std::string_view query,
                                                                  int limit) const override;
  // A local search (remote off), whatever the scope.
  Result<std::vector<literature::SearchResult>> SearchLiteratureForTool(const Context& ctx, std::string_view query,
                                                                        std::string_view scope,
                                                                        int limit) const override;
  Result<std::vector<literature::TreeSearchResult>> TreeSearchLiteratureForTool(const Context& ctx,
                                                                                std::string_view query,
                                                                                int limit) const override;

 private:
  Result<std::shared_ptr<literature::Service>> library() const;

  mutable std::mutex mu_;  // guards library_, so Detach never races a look-up
  LibrarySource library_;
};

}  // namespace kelvanto::app
