#pragma once
// Paths of a code task: the repository-relative lists it records and the check every
// checkpoint copy passes before it touches a file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::codestate {

// Lexical clean with forward slashes: repeated separators collapsed, "." dropped, ".."
// resolved against the element before it (kept at the front of a relative path, dropped at
// the root). Empty gives ".".
std::string CleanSlashPath(std::string_view p);

// The form the lists keep: backslashes as slashes, trimmed, cleaned; empty, ".", "..",
// anything climbing out, anything with NUL or a ".git" element dropped; unique, byte order.
std::vector<std::string> CleanPaths(const std::vector<std::string>& paths);
// The old list then the new one, empty entries and duplicates dropped, byte order.
std::vector<std::string> UnionPaths(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The repository path as checkpoints record it: trimmed, made absolute, cleaned.
std::string AbsRepoPath(std::string_view repo);

struct RepoFile {
  std::filesystem::path abs;   // inside the real repository root: its folders' links resolved,
                               // a final link left as it is (the link itself is the file)
  std::string rel;             // cleaned, forward slashes
  std::filesystem::path root;  // the real repository root
};

// Checks one repository-relative file path against the repository root. Errors: "repo file
// path is required", "repo path must be relative: %s", "repo path escapes repository: %s"
// (also for a path whose folders lead outside the root through links), "access to .git is not allowed"
// (also for one whose folders lead into it through links).
Result<RepoFile> CheckRepoFile(std::string_view repo, std::string_view file);

}  // namespace kelvanto::codestate
