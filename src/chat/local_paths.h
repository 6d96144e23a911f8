#pragma once
// Paths the user types or pastes (or file URLs), and the git state of a folder.
//
// Threads: functions without state of their own, safe from any thread; git runs under the
// caller's context.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::chat {

// The git state of a folder. Keys in order: "isRepo", "root", "branch", "dirty", "branches",
// "refused", "error" (the texts and the list left out when empty).
struct SessionGitState {
  bool isRepo = false;
  std::string root;
  std::string branch;
  bool dirty = false;
  std::vector<std::string> branches;
  // Why git is not run on the folder's repository (it is not plain); isRepo is false then.
  std::string refused;
  // git's failure to tell the status; dirty is false then, means nothing, and is left out of
  // the JSON.
  std::string error;
  bool operator==(const SessionGitState&) const = default;
};
void to_json(base::Json& j, const SessionGitState& s);

// A clean absolute path from user input: trimmed; "file://" URLs give their percent-decoded
// path ("invalid file url: %w" when they do not parse); control characters that a JSON
// decoder made of backslash sequences are repaired; the path is cleaned ("." and ".."
// resolved, repeated and trailing separators removed) and made absolute against the working
// folder. Blank input gives an empty path and no error.
// A path holding a NUL byte (also one decoded from a URL) is refused.
Result<std::string> NormalizeLocalPathInput(std::string_view text);
// The same for a folder the application will create or write to: a relative path is refused
// rather than resolved against the working folder, and so is input that names no path.
Result<std::string> NormalizeAbsoluteLocalPathInput(std::string_view text);

// The lexically cleaned form of a path, as Go's filepath.Clean ("" gives ".").
std::string CleanPath(std::string_view path);
// The cleaned path made absolute against the working folder (Go's filepath.Abs).
Result<std::string> AbsPath(std::string_view path);

// Runs "git -C <dir> <args...>" through repo::Run (the repository's own programs switched
// off) under a 5 s limit within the context. Success: the trimmed stdout (warnings on stderr
// are not the answer). Time-out: "git command timed out". Failure: the failure itself when git
// said nothing, else "<failure>: <what git said>" (stderr, then stdout).
Result<std::string> RunGitCommand(const Context& ctx, std::string_view dir, const std::vector<std::string>& args);

// The git state of a folder; a folder outside any working tree gives isRepo false and
// nothing else, a repository that is not plain isRepo false and the refusal. Never fails: a
// failing command degrades its field.
SessionGitState InspectGitState(const Context& ctx, std::string_view dir);

}  // namespace kelvanto::chat
