#pragma once
// The nine read-only literature tools of the built-in "literature-library" MCP service:
// keyword, file, chunk, tree and hybrid search, query analysis, and reading one node, one
// paper or one paper's Markdown. Each reads its arguments (literature_args.h; a limit above the
// schema's maximum is held there), checks the required text, calls one backend operation and
// returns its value with long texts cut to a bound (result_bound.h; the Markdown tool, whose
// job is the whole body, returns it as it is); they add no searching or ranking of their own. Being MCP tools, they are offered only in turns that
// allow "literature-library".
//
//   for (auto& tool : NewLiteratureTools(backend)) registry.Register(tool);
//
// Threads: the tools hold only their backend; Execute runs on many threads at once.
#include <memory>
#include <string>
#include <vector>

#include "tools/literature/backend.h"
#include "tools/tool.h"

namespace kelvanto::tools::literature {

inline constexpr const char* kLiteratureServerName = "literature-library";
inline constexpr const char* kBackendNotReady = "literature backend is not ready";

// What the nine have in common: the service name and the backend. A null backend fails every
// call with "literature backend is not ready".
class LiteratureTool : public McpTool {
 public:
  explicit LiteratureTool(std::shared_ptr<const LiteratureBackend> backend) : Backend(std::move(backend)) {}
  std::string McpServerName() const override { return kLiteratureServerName; }
  Result<Json> Execute(const Context& ctx, const Json& args) const final;

 protected:
  // Runs with the backend present.
  virtual Result<Json> Run(const Context& ctx, const Json& args, const LiteratureBackend& backend) const = 0;

  std::shared_ptr<const LiteratureBackend> Backend;
};

#define KV_LITERATURE_TOOL(Type, tool_name)                                                   \
  class Type final : public LiteratureTool {                                                  \
   public:                                                                                    \
    using LiteratureTool::LiteratureTool;                                                     \
    std::string Name() const override { return tool_name; }                                   \
    std::string Description() const override;                                                 \
    Json Schema() const override;                                                             \
                                                                                              \
   protected:                                                                                 \
    Result<Json> Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const override; \
  }

// "query" required; "scope" as given; limit 8.
KV_LITERATURE_TOOL(LiteratureSearchTool, "literature_search");
// Nothing required (an empty query lists recent papers); blank scope "local"; limit 10.
KV_LITERATURE_TOOL(LiteratureFileSearchTool, "literature_file_search");
// "query" required; limit 8.
KV_LITERATURE_TOOL(LiteratureRAGTool, "literature_rag");
// "query" required; limit 8.
KV_LITERATURE_TOOL(LiteratureTreeSearchTool, "literature_tree_search");
// "query" required; limit 8; useTree and useKeyword on, useVector and useLLM off by default.
KV_LITERATURE_TOOL(LiteratureHybridSearchTool, "literature_hybrid_search");
// "query" required; useLLM off by default.
KV_LITERATURE_TOOL(LiteratureQueryAnalysisTool, "literature_query_analysis");
// "nodeId" required; null when no node has it.
KV_LITERATURE_TOOL(LiteratureGetNodeTool, "literature_get_node");
// "id" required; null when no paper has it.
KV_LITERATURE_TOOL(LiteratureGetPaperTool, "literature_get_paper");
// "doi" or "id" required.
KV_LITERATURE_TOOL(LiteratureGetMarkdownTool, "literature_get_markdown");

#undef KV_LITERATURE_TOOL

// The nine, in the agent's registration order: file search, search, RAG, tree search, hybrid
// search, query analysis, node, paper, Markdown.
std::vector<std::shared_ptr<Tool>> NewLiteratureTools(std::shared_ptr<const LiteratureBackend> backend);

}  // namespace kelvanto::tools::literature
