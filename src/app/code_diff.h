#pragma once
// The uncommitted changes of a code session's repository as the page's diff view shows them:
// the whole diff text and the same text split per file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "repo/diff.h"

namespace kelvanto::app {

inline constexpr int64_t kCodeDiffCap = 524288;

// Keys: "root", "branch" (left out when empty), "dirty", "files" (null for a blank diff),
// "rawDiff", "truncated".
struct CodeDiffState {
  std::string root;
  std::string branch;
  bool dirty = false;
  std::optional<std::vector<repo::CodeDiffFile>> files;
  std::string rawDiff;
  bool truncated = false;
};
void to_json(base::Json& j, const CodeDiffState& s);

// "." for a blank path; "\" reads as "/". Errors: "path must be repository-relative" (a
// leading "/", a drive letter, any ".."), "access to .git is not allowed".
Result<std::string> cleanRepoRelForApp(std::string_view path);

// The diff of `repo` (or of `path` in it), cut at 512 KiB; outside a git work tree the empty
// state with "files" an empty list. The git commands run through repo::Run, 10 s each.
Result<CodeDiffState> collectCodeDiffState(const Context& ctx, const std::string& repo, std::string_view path);

}  // namespace kelvanto::app
