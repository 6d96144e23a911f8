#pragma once
// The file paths a unified diff names, checked before the diff is applied.
//
// Stateless: any thread may call these at any time.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::repo {

// Every path of the "diff --git", "---", "+++", "rename from/to" and "copy from/to" lines
// (git creates files from all of them), checked by safeRepoPath against the
// root; unique and sorted. Errors: "invalid patch path %q: %w", "scan patch: token too long"
// (a line over 256 KiB).
Result<std::vector<std::string>> validateRepoPatchPaths(std::string_view root, std::string_view patch);

// The paths git itself reads from the patch (`git apply --numstat -z`: both sides of a
// rename or copy, quoted and escaped names decoded, any side prefix stripped), as paths of the
// folder (FolderPath), each checked by safeRepoPath; unique and sorted. Errors: git's failure
// to read the patch, "invalid patch path %q: %w" (also for a link the patch makes that leads
// into the repository's store: "access to .git is not allowed"), "invalid patch path: ..."
// for a patch that names files outside a folder below the top level (git would skip them).
Result<std::vector<std::string>> gitPatchPaths(const Context& ctx, std::string_view root, std::string_view patch);

// A path git names from the top level of the work tree as a path of the folder that `prefix`
// (`git rev-parse --show-prefix`: "" or "sub/") leads to; outside it, a path that climbs out
// of the folder ("../a.txt"). The one place where git's paths become the tools' paths.
std::string FolderPath(std::string_view prefix, std::string_view git_path);

// The links a "diff --git" patch makes ("new file mode 120000"; the hunk's added line is the
// target), as (name as the patch gives it, target), in order.
std::vector<std::pair<std::string, std::string>> PatchLinks(std::string_view patch);

// The paths of `git apply --numstat -z` output, in order.
std::vector<std::string> parseNumstatZ(std::string_view out);

// A name as git writes it in a patch or in output without -z: a quoted name loses its quotes
// and its C-style escapes ("\\344\\270\\255" is three bytes); anything else is returned as is.
std::string unquoteGitPath(std::string_view token);

// The path token of the rest of a "--- "/"+++ " line: a quoted run up to the last quote, else
// the first blank-separated field.
std::string firstPatchPathField(std::string_view rest);
// The token without quotes and one "a/" or "b/" prefix; second is false for no path
// (empty, "/dev/null").
std::pair<std::string, bool> normalizePatchPathToken(std::string_view token);

}  // namespace kelvanto::repo
