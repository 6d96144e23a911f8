#pragma once
// git as the repository tools run it: plain commands with their output, `git apply`
// with the patch on stdin, and the working-tree status. Every run goes through repo::Run
// (git.h), so the repository's configured programs stay switched off; error texts name only
// the caller's arguments.
//
// Stateless: any thread may call these at any time.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::repo {

inline constexpr std::chrono::seconds kRepoGitTimeout{10};
inline constexpr std::chrono::seconds kRepoApplyTimeout{15};

// `git -C root <args>` under 10 s; its stdout, untrimmed: what git succeeded with, never the
// warnings it printed beside it. Failure: "git <args>: <cause>: <what git said>" (stderr,
// then stdout). `allow_push` as in GitOptions.
Result<std::string> runGit(const Context& ctx, std::string_view root, const std::vector<std::string>& args,
                           bool allow_push = false);
// Commands that only read, run at once after one check (RunAll): their stdouts in order, or
// runGit's error for the first that failed.
Result<std::vector<std::string>> runGits(const Context& ctx, std::string_view root,
                                         const std::vector<std::vector<std::string>>& commands);

// git's own `diff --numstat -z` records of untracked files (names from the top of the work
// tree, as `ls-files --others --full-name` gives them): each added with --intent-to-add to a
// scratch index of its own, never the repository's, so git counts them as the new files they
// would be ("-" for a binary one), its attributes and the user's filters in force. A name that
// is gone by then is left out. Errors: runGit's.
Result<std::string> untrackedNumstat(const Context& ctx, std::string_view root, const std::vector<std::string>& names,
                                     std::chrono::milliseconds timeout = kRepoGitTimeout);

struct ApplyResult {
  std::string out, err;  // trimmed
  Status status;         // the process failure ("exit status 1"), ok on success
};
// `git -C root apply --whitespace=nowarn [--check]` with the patch on stdin, under 15 s.
ApplyResult runGitApply(const Context& ctx, std::string_view root, std::string_view patch, bool check);

struct Porcelain {
  std::vector<std::string> changes;    // "<code trimmed> <path>", sorted
  std::vector<std::string> untracked;  // sorted
};
// Reads `git status --porcelain` output; stops at a line longer than 64 KiB.
Porcelain parsePorcelain(std::string_view out);
// The same from `git status --porcelain -z` (names unquoted, a rename's source in the
// record after it); a rename reads "R old -> new" as above.
Porcelain parsePorcelainZ(std::string_view out);

// The status command repoStatus runs, with every option that shapes its records.
std::vector<std::string> StatusArgs();
// {"root", "isRepo", "branch", "dirty", "changes", "untracked"}; a folder outside a work tree
// or one the check refuses gives isRepo false. Error: git's own failure of the status
// (runGit's error), never a clean tree.
Result<base::Json> repoStatus(const Context& ctx, std::string_view root);

// Lines of `text` split at "\n" (a "\r" before it kept), stopping before the first line longer
// than `max_line`; `*too_long` tells whether that happened.
std::vector<std::string_view> ScanLines(std::string_view text, size_t max_line, bool* too_long = nullptr);

}  // namespace kelvanto::repo
