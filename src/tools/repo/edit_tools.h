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
#include <functional>

#include "tools/repo/tool_class.h"

namespace kelvanto::tools::repo {

inline constexpr int64_t kPatchByteLimit = 262144;

// {"path", "content", "startLine", "endLine", "truncated"}; records the read first.
KV_REPO_TOOL(RepoReadTool, "repo_read");
// {"status": "ok", "path", "bytes", "mode"}.
KV_REPO_TOOL(RepoWriteTool, "repo_write");
// {"status": "ok", "path", "replacements"}.
KV_REPO_TOOL(RepoReplaceTool, "repo_replace");
// {"status": "ok"|"failed", "applied", "dryRun", "files", "bytes", "stdout", "stderr"[, "error"]}:
// a patch git refuses is a result, not an error.
KV_REPO_TOOL(RepoPatchTool, "repo_patch");
// {"status": "ok", "path", "operation", "changed"[, "bytes"]}.
KV_REPO_TOOL(RepoASTEditTool, "repo_ast_edit");
// {"status", "branch", ... "steps", "git"}: see pr_tool.cpp for the keys of each status.
class RepoPRTool : public Tool {
 public:
  // The context the push runs in, given the call's: by default the call's own, whose end is
  // the push's only bound (it waits for the user's hooks). A test ends it when it chooses.
  using PushContext = std::function<Context(const Context&)>;
  explicit RepoPRTool(PushContext push_context = {}) : push_context_(std::move(push_context)) {}
  std::string Description() const override;
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "repo_pr"; }
  Json Schema() const override;

 private:
  PushContext push_context_;
};

}  // namespace kelvanto::tools::repo
