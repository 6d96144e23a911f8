#pragma once
// The read-only repository tools of the code runtime: status, tree, glob, statistics,
// outline, symbols, search, diff, definitions, references and task classification. Each
// works inside the running code turn's repository (frame.h) and fails outside a code turn.
//
// All are stateless and safe for concurrent use.
#include "tools/repo/tool_class.h"

namespace kelvanto::tools::repo {

// {"root", "isRepo", "branch", "dirty", "changes", "untracked"}.
KV_REPO_TOOL(RepoStatusTool, "repo_status");
// {"root", "path", "entries": [{"path", "type"}], "truncated"}; records the listed path.
KV_REPO_TOOL(RepoTreeTool, "repo_tree");
// {"root", "path", "pattern", "matches": [{"path", "type", "size"}], "truncated"}.
KV_REPO_TOOL(RepoGlobTool, "repo_glob");
// The statistics record of repo::collectRepoStats.
KV_REPO_TOOL(RepoStatsTool, "repo_stats");
// {"path", "language", "symbols", "sections", "truncated"}; records the file.
KV_REPO_TOOL(RepoOutlineTool, "repo_outline");
// {"query", "path", "results", "truncated"}.
KV_REPO_TOOL(RepoSymbolsTool, "repo_symbols");
// {"matches": [{"path", "line", "column", "snippet"}], "truncated"}; records the matched files.
KV_REPO_TOOL(RepoSearchTool, "repo_search");
// {"root", "diff", "truncated"}: unstaged, staged and untracked changes, 128 KiB at most.
KV_REPO_TOOL(RepoDiffTool, "repo_diff");
// {"symbol", "path", "definitions", "truncated"}; records the files with hits.
KV_REPO_TOOL(RepoDefinitionTool, "repo_definition");
KV_REPO_TOOL(RepoLSPDefinitionTool, "repo_lsp_definition");  // the same plus "mode"
// {"symbol", "path", "references", "truncated"}; records the files with hits.
KV_REPO_TOOL(RepoReferencesTool, "repo_references");
KV_REPO_TOOL(RepoLSPReferencesTool, "repo_lsp_references");  // the same plus "mode"
// The classification of classify.h plus "root".
KV_REPO_TOOL(RepoTaskClassifyTool, "repo_task_classify");

}  // namespace kelvanto::tools::repo
