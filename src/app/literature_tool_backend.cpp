#include "app/literature_tool_backend.h"

namespace kelvanto::app {

using literature::kNotReady;

void LiteratureToolBackend::Detach() {
  std::lock_guard lock(mu_);
  library_ = nullptr;
}

Result<std::shared_ptr<literature::Service>> LiteratureToolBackend::library() const {
  std::shared_ptr<literature::Service> lib;
  {
    std::lock_guard lock(mu_);
    if (library_) lib = library_();
  }
  if (!lib) return Err(kNotReady);
  return lib;
}

Result<literature::QueryAnalysisResult> LiteratureToolBackend::AnalyzeLiteratureQueryForTool(
    const Context& ctx, std::string_view query, bool use_llm, std::string_view model) const {
  auto lib = KV_TRY(library());
  auto [result, err] = lib->AnalyzeQuery(ctx, query, model, use_llm);
  if (err) return std::unexpected(*err);
  return result;
}

Result<std::vector<literature::FileSearchResult>> LiteratureToolBackend::FileSearchLiteratureForTool(
    const Context& ctx, std::string_view query, std::string_view scope, int limit) const {
  auto lib = KV_TRY(library());
  return lib->FileSearch(
      ctx, {.query = std::string(query), .scope = std::string(scope), .limit = limit, .remote = false});
}

Result<literature::PaperMarkdownResult> LiteratureToolBackend::GetLiteratureMarkdownForTool(
    const Context& ctx, std::string_view doi, std::string_view id) const {
  auto lib = KV_TRY(library());
  auto found = KV_TRY(lib->GetPaperMarkdown(ctx, doi, id));
  if (!found) return Err("literature paper markdown not found");
  return std::move(*found);
}

Result<std::optional<literature::DocNode>> LiteratureToolBackend::GetLiteratureNodeForTool(
    const Context& ctx, std::string_view node_id) const {
  auto lib = KV_TRY(library());
  return lib->GetNode(ctx, node_id);
}

Result<std::optional<literature::Paper>> LiteratureToolBackend::GetLiteraturePaperForTool(
    const Context& ctx, std::string_view paper_id) const {
  auto lib = KV_TRY(library());
  return lib->GetPaper(ctx, paper_id);
}

Result<std::vector<literature::HybridSearchResult>> LiteratureToolBackend::HybridSearchLiteratureForTool(
    const Context& ctx, const literature::HybridSearchOptions& opts) const {
  auto lib = KV_TRY(library());
  return lib->HybridSearch(ctx, opts);
}

Result<std::vector<literature::RAGResult>> LiteratureToolBackend::RAGLiteratureForTool(const Context& ctx,
                                                                                      std::string_view query,
                                                                                      int limit) const {
  auto lib = KV_TRY(library());
  return lib->RAGSearch(ctx, query, limit);
}

Result<std::vector<literature::SearchResult>> LiteratureToolBackend::SearchLiteratureForTool(
    const Context& ctx, std::string_view query, std::string_view scope, int limit) const {
  auto lib = KV_TRY(library());
  return lib->Search(ctx, {.query = std::string(query), .scope = std::string(scope), .limit = limit, .remote = false});
}

Result<std::vector<literature::TreeSearchResult>> LiteratureToolBackend::TreeSearchLiteratureForTool(
    const Context& ctx, std::string_view query, int limit) const {
  auto lib = KV_TRY(library());
  return lib->TreeSearch(ctx, query, limit);
}

}  // namespace kelvanto::app
