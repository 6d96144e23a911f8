#pragma once
// The repository tools of the code runtime that change files, and the pull-request tool:
// read, write, replace, patch, structured edit and branch/commit/push/pull request. Each
// works inside the running code turn's repository (frame.h) and fails outside a code turn.
//
// Every file change is snapshotted into the turn's checkpoint first and recorded in the
// code-task state afterwards (tools/code_task_port.h); bookkeeping failures never fail a
// tool. All are stateless and safe for concurrent use; two calls on the same file at once
// are not ordered.
#include <cstdint>

#include "tools/tool.h"

namespace kelvanto::tools::repo {

inline constexpr int64_t kPatchByteLimit = 262144;

#define KV_REPO_EDIT_TOOL(Type, name)                                         \
  class Type : public Tool {                                                  \
   public:                                                                    \
    std::string Description() const override;                                 \
    Result<Json> Execute(const Context& ctx, const Json& args) const override; \
    std::string Name() const override { return name; }                        \
    Json Schema() const override;                                             \
  }

// {"path", "content", "startLine", "endLine", "truncated"}; records the read first.
KV_REPO_EDIT_TOOL(RepoReadTool, "repo_read");
// {"status": "ok", "path", "bytes", "mode"}.
KV_REPO_EDIT_TOOL(RepoWriteTool, "repo_write");
// {"status": "ok", "path", "replacements"}.
KV_REPO_EDIT_TOOL(RepoReplaceTool, "repo_replace");
// {"status": "ok"|"failed", "applied", "dryRun", "files", "bytes", "stdout", "stderr"[, "error"]}:
// a patch git refuses is a result, not an error.
KV_REPO_EDIT_TOOL(RepoPatchTool, "repo_patch");
// {"status": "ok", "path", "operation", "changed"[, "bytes"]}.
KV_REPO_EDIT_TOOL(RepoASTEditTool, "repo_ast_edit");
// {"status", "branch", ... "steps", "git"}: see pr_tool.cpp for the keys of each status.
KV_REPO_EDIT_TOOL(RepoPRTool, "repo_pr");

#undef KV_REPO_EDIT_TOOL

}  // namespace kelvanto::tools::repo
