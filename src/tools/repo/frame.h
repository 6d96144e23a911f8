#pragma once
// What every repository tool ("repo_*") stands on: the repository root of the running code
// turn, lenient argument reading, and recording reads in the code-task state.
//
//   std::string root = KV_TRY(repoRootFromContext(ctx));         // first, in every tool
//   auto p = KV_TRY(repo::safeRepoPath(root, StringArg(args, "path")));
//   recordReads(ctx, {p.rel});                                   // never fails the tool
//
// Stateless: any thread may call these at any time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::tools::repo {

// The absolute root of the turn's repository. Errors: "repo tools are only available for
// Code Agent runtime" (no code turn), "repo path is not set", "resolve repo path: %w",
// "inspect repo path: %w", "repo path is not a directory: %s".
Result<std::string> repoRootFromContext(const Context& ctx);

// Arguments as the model sent them: a value of another JSON type counts as missing.
std::string StringArg(const base::Json& args, std::string_view key);
// A JSON number cut toward zero; `def` when missing, of another type, or 0 or less.
int64_t IntArg(const base::Json& args, std::string_view key, int64_t def);
bool BoolArg(const base::Json& args, std::string_view key);
// The text elements of a list, trimmed, blanks dropped; nullopt when the value is not a list.
std::optional<std::vector<std::string>> stringSliceParam(const base::Json& args, std::string_view key);

// The root as results show it ("\" as "/").
std::string DisplayRoot(std::string_view root);

// Records repository-relative paths as read by the turn's code task; without a code task, or
// when the bookkeeping fails, nothing happens.
void recordReads(const Context& ctx, const std::vector<std::string>& paths);

// A path rg printed, without the leading "./" it gives files under the "." it was given.
std::string RepoRel(std::string path);

// Distinct non-empty values, in order of first appearance.
std::vector<std::string> DistinctPaths(const std::vector<std::string>& paths);

}  // namespace kelvanto::tools::repo
