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

// Runs git commands that only read (each in the folder the diff is of), at once where it can; their outputs in
// order, or the error of the first that failed.
using DiffGitRunner =
    std::function<Result<std::vector<std::string>>(const std::vector<std::vector<std::string>>& commands)>;

struct CodeDiffFile {
  std::string path;
  std::string status;  // "added", "deleted", "modified", "renamed", "conflicted"
  int64_t additions = 0;
  int64_t deletions = 0;
  std::string diff;
  std::string oldPath;  // a rename's source
};
// Keys "path", "status", "additions", "deletions", "diff", and "oldPath" for a rename.
void to_json(base::Json& j, const CodeDiffFile& f);

// git's `diff --numstat -z` records for the untracked files named (from the top of the work
// tree), as untrackedNumstat (tools_git.h) gives them.
using UntrackedCounter = std::function<Result<std::string>(const std::vector<std::string>& names)>;

struct DiffText {
  std::string text;
  bool truncated = false;
  // With `list_files`: one entry per changed path, in the text's order.
  std::vector<CodeDiffFile> files;
};
// `top` is the top of the work tree (RepoCheck::top), where untracked files are read. `rel`
// "." means the whole work tree (from a folder below its top too); every path, tracked or
// not, is named from the top of the work tree. cap <= 0: no cap. Untracked files stop being
// read once the joined text has passed the cap (the cut text is the same either way).
// With `list_files`, names, statuses and counts come from git's records (`--raw --numstat -z`,
// `ls-files -z`, and list_files' own for untracked files, so a file longer than the text shows
// counts whole and a binary one none), each entry with its part of the text (empty past the
// cap). A submodule's change is its recorded commit against the one its HEAD names. Errors:
// the runner's and list_files' (a git that failed is never an empty diff).
Result<DiffText> collectRepoDiff(const DiffGitRunner& git, std::string_view top, std::string_view rel, int64_t cap,
                                 HunkStyle style, const UntrackedCounter& list_files = {});

// The per-file pieces of a diff text ("diff --git", "diff --cc" and "* Unmerged path" pieces),
// names and counts read from the text: only lines before a piece's first hunk are headers.
// nullopt for a blank text.
std::optional<std::vector<CodeDiffFile>> parseCodeDiffFiles(std::string_view text);

// A name as git writes it in a patch: quoted with C escapes when it holds a quote, a
// backslash or a control character (other bytes stay as they are).
std::string QuoteGitPath(std::string_view name);

}  // namespace kelvanto::repo
