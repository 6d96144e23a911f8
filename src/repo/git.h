#pragma once
// The one way the application runs git on a folder the user chose.
//
// A repository's own configuration (its local and worktree files and what they include) is
// untrusted input: it can name programs that git runs while it merely reads the folder
// (core.fsmonitor on every status, clean filters when a changed file is hashed, textconv and
// external diff drivers, hooks, a pager) and more when it commits or pushes (signing
// programs, ssh commands, credential helpers, remote helpers, receive-pack overrides, a
// proxy, URL rewrites, another work tree). Working on a folder must never run code the folder
// configures nor send data where the user did not, so every command goes through Run, which
// neutralises those settings on the command line or in GIT_CONFIG_* variables (both outrank
// every configuration file), allows only the transports file, git, http, https and ssh,
// refuses with an error naming the key what cannot be neutralised (git_config.cpp has the
// table), runs git with an explicit environment and bounds it with a time-out inside the
// caller's context. What the user set in their own (global or system) configuration stays in
// force:
//
//   auto r = repo::Run(ctx, root, {"status", "--porcelain"});
//   if (!r) return r.error();          // git could not run, timed out or was cancelled
//   if (r->exit_code != 0) ...         // git ran and failed; r->err says why
//
// Stateless: any thread may call Run at any time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::repo {

inline constexpr std::chrono::milliseconds kDefaultGitTimeout{5000};

struct GitOptions {
  // Whole run, within the context's own deadline.
  std::chrono::milliseconds timeout = kDefaultGitTimeout;
  // stdin of git; /dev/null when absent.
  std::optional<std::string> input;
  // stderr joins stdout (interleaved as written) and `err` stays empty.
  bool combine_output = false;
  // Allows "push", the one command that reaches a remote (and with it the user's credential
  // helpers and ssh); only an explicit request of the user's agent to publish asks for it.
  bool allow_push = false;
};

struct GitResult {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Runs `git -C <repo> <safety options> <args...>`. args[0] is the git command and must be
// one of git's own commands (an alias from the repository's configuration could run a
// shell); global options are not taken from callers. Errors: an invalid command, git
// missing, a repository setting that cannot be neutralised ("git: the repository's
// configuration sets <key> ..."), a push to a target inside the repository, "git command
// timed out" (kind kDeadline) when the time-out ended it, the context's error when the
// context ended. A git that ran and failed is a result with its exit code.
Result<GitResult> Run(const Context& ctx, std::string_view repo, const std::vector<std::string>& args,
                      const GitOptions& opts = {});

// One entry of `git config -z --show-scope --list`.
struct ConfigEntry {
  std::string scope;  // "system", "global", "local", "worktree", "command"
  std::string key;    // canonical: section and variable in lower case
  std::string value;
  bool has_value = true;  // false for a bare "key" line (a boolean true)
};

// "scope\0key\nvalue\0" records (a bare key has no "\n" part).
std::vector<ConfigEntry> ParseScopedConfig(std::string_view z);

// What undoes the repository's own settings.
struct ConfigGuard {
  // Settings given to git after every configuration file, in order.
  std::vector<std::pair<std::string, std::string>> config;
  // The repository names a core.gitProxy.
  bool clear_git_proxy = false;
  // The program a push starts on the other end, given as --receive-pack: git keeps the
  // first remote.<name>.receivepack it reads (the repository's), so no setting can replace it.
  std::string receive_pack = "git-receive-pack";
  // The repository's core.worktree, empty when it sets none.
  std::string worktree;
  // "<key> (<why>)" for the first repository key that a command reaching another repository
  // cannot honour; empty when there is none.
  std::string remote_refusal;
};
ConfigGuard GuardConfig(const std::vector<ConfigEntry>& entries);

// The environment for another program that runs git on `repo` itself and reaches its remote
// (gh): `base` with the same guards as a push, all as GIT_CONFIG_* variables so that every
// git it starts inherits them. Errors: those of Run that come before git runs.
Result<std::vector<std::string>> GuardedEnv(const Context& ctx, std::string_view repo,
                                            std::vector<std::string> base);

// The fixed options Run puts before every command (exposed for tests).
std::vector<std::string> SafetyOptions();

}  // namespace kelvanto::repo
