#pragma once
// The working-tree diff of a repository as one text: unstaged and staged changes from git,
// and a new-file diff made here for every untracked file, cut at a byte cap. The agent's
// diff tool and the page's diff view share it; they differ only in how git is run and in
// the hunk header of a new file.
//
// Untracked files are read as git would show them: only regular files are read (opened
// without blocking), a symbolic link shows its link text, never its target's content.
//
// Stateless: any thread may call these at any time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::repo {

inline constexpr size_t kUntrackedReadCap = 131072;
inline constexpr std::string_view kTruncatedMarker = "\n...[truncated]";

// How a new file's hunk header counts its N lines.
enum class HunkStyle {
  kPlainCount,  // "@@ -0,0 +N @@" (N also 0 or 1)
  kUnified,     // "@@ -0,0 +1,N @@", "+1" for one line, "+0,0" for none
};

// The new-file diff of root/rel; empty when the file is missing, a folder, not a regular
// file or link, or unreadable.
std::string syntheticAddedFileDiff(std::string_view root, std::string_view rel, HunkStyle style);

// Runs git commands that only read (each after -C root), at once where it can; their outputs in
// order, or the error of the first that failed.
using DiffGitRunner =
    std::function<Result<std::vector<std::string>>(const std::vector<std::vector<std::string>>& commands)>;

struct DiffText {
  std::string text;
  bool truncated = false;
};
// `rel` "." means the whole repository. cap <= 0: no cap. Untracked files stop being read once
// the joined text has passed the cap (the cut text is the same either way).
Result<DiffText> collectRepoDiff(const DiffGitRunner& git, std::string_view root, std::string_view rel, int64_t cap,
                                 HunkStyle style);

struct CodeDiffFile {
  std::string path;
  std::string status;  // "added", "deleted", "modified"
  int64_t additions = 0;
  int64_t deletions = 0;
  std::string diff;
};
void to_json(base::Json& j, const CodeDiffFile& f);

// The per-file pieces of a diff text; nullopt for a blank text.
std::optional<std::vector<CodeDiffFile>> parseCodeDiffFiles(std::string_view text);

}  // namespace kelvanto::repo
