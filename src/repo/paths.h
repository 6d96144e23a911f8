#pragma once
// Paths a language model names inside a repository, and the glob patterns it searches with.
//
//   auto p = repo::safeRepoPath(root, "src/app.go");   // {abs, rel = "src/app.go"} or an error
//   repo::repoGlobMatch("src/**/*.go", "src/x/a.go");  // true
//
// A model's "\" reads as "/". A path must stay inside the root lexically and, where it
// exists, after its links are resolved: a link planted in the repository never lets a tool
// read or write outside it.
//
// Stateless: any thread may call these at any time.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/regex.h"

namespace kelvanto::repo {

struct SafePath {
  std::string abs;  // absolute path below the root
  std::string rel;  // cleaned, "/"-separated, "." for the root itself
};

// Errors: "repo path must be relative: %s", "repo path escapes repository: %s" (also for a
// path whose existing part resolves through links outside the resolved root),
// "access to .git is not allowed", "repo path contains a NUL byte".
Result<SafePath> safeRepoPath(std::string_view root, std::string_view path);

// Lexical clean of a "/"-separated path, as Go's path.Clean ("" gives ".").
std::string CleanSlashPath(std::string_view path);

// True when the resolved form of `abs` (links in its existing part followed) lies inside
// the resolved root. A dangling link or a loop counts as outside.
bool ResolvesInside(std::string_view root, std::string_view abs);

// The folders every repository walk skips: ".git", "dist", "build", ".cache", "node_modules".
bool IsIgnoredDirName(std::string_view name);
// True when an element of the (trimmed, "\" read as "/") relative path is an ignored name.
bool repoRelHasIgnoredDir(std::string_view rel);

// The anchored expression of a glob pattern: "**" any run, "*" a run without "/", "?" one
// character but "/", everything else literal (no classes, no braces, no escapes).
std::string globPatternToRegex(std::string_view pattern);

// A glob pattern compiled once, for walks that test many paths.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);
  // The three rules: whole path; pattern without a leading "**/" on the whole path; a pattern
  // without "/" on the last element. Empty pattern or path, or a bad pattern: no match.
  bool Match(std::string_view rel) const;

 private:
  std::string pattern_;
  std::optional<base::Regex> whole_, rest_;
};

bool repoGlobMatch(std::string_view pattern, std::string_view rel);

}  // namespace kelvanto::repo
