#include "repo/git.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "base/env.h"
#include "base/text.h"
#include "executil/executil.h"

namespace kelvanto::repo {

namespace {

namespace fs = std::filesystem;

// git's own commands that callers may run. A name outside git's built-ins would be looked up
// as an alias in the repository's configuration, and "!..." aliases run a shell. Commands
// that reach the network (and with it credential helpers, ssh commands, upload-pack
// overrides) are left out on purpose.
constexpr std::array<std::string_view, 34> kCommands = {
    "add",       "apply",       "blame",    "branch",      "cat-file",  "check-ignore", "checkout",
    "commit",    "config",      "describe", "diff",        "diff-files", "diff-index",  "diff-tree",
    "for-each-ref", "grep",     "init",     "log",         "ls-files",  "ls-tree",      "merge-base",
    "mv",        "reset",       "restore",  "rev-list",    "rev-parse", "rm",           "show",
    "stash",     "status",      "switch",   "symbolic-ref", "tag",      "worktree",
};

// Commands that run textconv filters and external diff programs by default.
bool Diffs(std::string_view command) {
  return command == "diff" || command == "log" || command == "show";
}

// Variables that would point git at another repository, index or object store than the
// folder asked for, or that name programs for it to run.
bool DroppedVariable(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",  "GIT_COMMON_DIR",
      "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE",
      "GIT_EXTERNAL_DIFF", "GIT_DIFF_OPTS",     "GIT_CONFIG",      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT", "GIT_EXEC_PATH",      "GIT_PAGER",       "PAGER",
      "GIT_EDITOR",     "GIT_SEQUENCE_EDITOR",  "GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS",
      "GIT_ALLOW_PROTOCOL",
  };
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  return name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

// Our fixed variables on top of the caller's environment, less what DroppedVariable names.
std::vector<std::string> GitEnv(std::vector<std::string> env, const ConfigGuard& guard) {
  std::erase_if(env, [](const std::string& e) { return DroppedVariable(std::string_view(e).substr(0, e.find('='))); });
  for (const char* add : {"GIT_PAGER=cat", "PAGER=cat", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true",
                          "GIT_TERMINAL_PROMPT=0",
                          // A read must not rewrite the user's index behind their back.
                          "GIT_OPTIONAL_LOCKS=0",
                          // The transports git has built in. Any other is a remote helper
                          // ("x::..." or remote.<name>.vcs starts "git remote-x", else the
                          // repository's alias of that name); the variable outranks every
                          // protocol.* setting the repository makes.
                          "GIT_ALLOW_PROTOCOL=file:git:http:https:ssh"}) {
    env.emplace_back(add);
  }
  // Passed as variables rather than "-c": keys and values may hold "=" or line breaks.
  if (!guard.config.empty()) {
    env.push_back("GIT_CONFIG_COUNT=" + std::to_string(guard.config.size()));
    for (size_t i = 0; i < guard.config.size(); ++i) {
      env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + guard.config[i].first);
      env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + guard.config[i].second);
    }
  }
  if (guard.clear_git_proxy && !base::CurrentEnv()->Get("GIT_PROXY_COMMAND")) {
    // core.gitProxy takes its first matching value, so no later setting can replace the
    // repository's; an empty variable wins over all of them and means "no proxy".
    env.emplace_back("GIT_PROXY_COMMAND=");
  }
  return env;
}

struct Ran {
  std::string out, err;
  int exit_code = -1;
};

// One git process under the time-out, with the options already in argv.
Result<Ran> Exec(const Context& ctx, std::vector<std::string> argv, const GitOptions& opts,
                 const ConfigGuard& guard = {}) {
  Context limited = ctx.WithTimeout(opts.timeout);
  auto cmd = executil::CommandContext(limited, "git", std::move(argv));
  cmd.SetEnv(GitEnv(base::CurrentEnv()->Entries(), guard));
  if (opts.input) cmd.SetStdin(executil::Stream::Text(*opts.input));
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(opts.combine_output ? executil::Stream::ToStdout() : executil::Stream::Capture());
  Status ran = cmd.Run();
  if (ctx.Done()) return std::unexpected(ctx.Err().error());
  if (limited.Done()) return ErrKind(ErrorKind::kDeadline, "git command timed out");
  // Not started, or ended by a signal: there is no exit status to report.
  if (!ran && cmd.ExitCode() < 0) return std::unexpected(ran.error());
  return Ran{cmd.CapturedStdout(), cmd.CapturedStderr(), cmd.ExitCode()};
}

std::vector<std::string> Prefix(std::string_view repo) {
  std::vector<std::string> argv = {"-C", std::string(repo)};
  std::vector<std::string> safety = SafetyOptions();
  argv.insert(argv.end(), safety.begin(), safety.end());
  return argv;
}

// The absolute form with every link resolved (as far as the path exists).
std::optional<std::string> RealPath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return real.lexically_normal().string();
}

bool Under(const std::string& base, const std::string& p) {
  return p == base || (p.size() > base.size() && p.starts_with(base) && (base.ends_with('/') || p[base.size()] == '/'));
}

// Every setting of every scope, each with the scope it came from (an included file counts as
// its includer's).
Result<std::vector<ConfigEntry>> ReadConfig(const Context& ctx, std::string_view repo, const GitOptions& opts) {
  std::vector<std::string> argv = Prefix(repo);
  argv.insert(argv.end(), {"config", "-z", "--show-scope", "--list"});
  GitOptions read = opts;
  read.input.reset();
  read.combine_output = false;
  Ran r = KV_TRY(Exec(ctx, std::move(argv), read));
  if (r.exit_code != 0) {
    return Err("read git configuration: exit status {}: {}", r.exit_code, base::TrimSpace(r.err));
  }
  return ParseScopedConfig(r.out);
}

// The lines git prints for `args`, run with the guard; none when git fails.
std::vector<std::string> GitLines(const Context& ctx, std::string_view repo, const ConfigGuard& guard,
                                  const GitOptions& opts, const std::vector<std::string>& args) {
  std::vector<std::string> argv = Prefix(repo);
  argv.insert(argv.end(), args.begin(), args.end());
  GitOptions quiet = opts;
  quiet.input.reset();
  quiet.combine_output = false;
  auto r = Exec(ctx, std::move(argv), quiet, guard);
  if (!r || r->exit_code != 0) return {};
  std::vector<std::string> lines;
  for (const std::string& l : base::Split(base::TrimSpace(r->out), "\n")) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

fs::path Beside(std::string_view repo, const std::string& p) {
  return fs::path(p).is_absolute() ? fs::path(p) : fs::path(std::string(repo)) / p;
}

// A work tree the repository's configuration moved elsewhere (above the folder, onto a home
// folder) would let commands read and commit files from there. It is kept only where it is
// the top level of the repository the folder lies in: the nearest folder holding a ".git".
Status CheckWorktree(const Context& ctx, std::string_view repo, const ConfigGuard& guard, const GitOptions& opts) {
  if (guard.worktree.empty()) return Ok();
  std::optional<std::string> own;
  if (auto real = RealPath(std::string(repo))) {
    for (fs::path dir = *real;; dir = dir.parent_path()) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir / ".git", ec))) {
        own = dir.string();
        break;
      }
      if (dir == dir.parent_path()) break;
    }
  }
  const std::vector<std::string> top = GitLines(ctx, repo, guard, opts, {"rev-parse", "--show-toplevel"});
  if (own && top.size() == 1 && RealPath(top[0]) == own) return Ok();
  return ErrKind(ErrorKind::kInvalid,
                 "git: the repository's configuration sets core.worktree to {}, not the folder's own top level",
                 base::Quote(guard.worktree));
}

// The guard for a run on `repo`, or why git cannot run there.
Result<ConfigGuard> Prepare(const Context& ctx, std::string_view repo, const GitOptions& opts, bool remote) {
  const ConfigGuard guard = GuardConfig(KV_TRY(ReadConfig(ctx, repo, opts)));
  KV_TRY(CheckWorktree(ctx, repo, guard, opts));
  if (remote && !guard.remote_refusal.empty()) {
    return ErrKind(ErrorKind::kInvalid, "git: the repository's configuration sets {}; remove it to reach a remote",
                   guard.remote_refusal);
  }
  return guard;
}

// The path of an address on this machine (a "file://" URL or a plain path), nullopt for a
// host. As git reads it, a colon before any slash names an ssh host ("host:path").
std::optional<std::string> LocalPath(std::string_view url) {
  if (url.starts_with("file://")) return std::string(url.substr(7));
  if (url.find("://") != std::string_view::npos) return std::nullopt;
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon < url.find('/')) return std::nullopt;
  return std::string(url);
}

// A push into the repository itself (".", a bare repository inside ".git" or in the tree)
// runs the receiving side's hooks, and git starts that side without any of the guards.
Status CheckPushTarget(const Context& ctx, std::string_view repo, const std::vector<std::string>& args,
                       const ConfigGuard& guard, const GitOptions& opts) {
  auto remote = std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  if (remote == args.end()) return Ok();
  std::vector<std::string> urls = GitLines(ctx, repo, guard, opts, {"remote", "get-url", "--push", "--all", *remote});
  if (urls.empty()) urls.push_back(*remote);  // not a configured remote: the address itself
  std::vector<std::string> inside;
  if (auto real = RealPath(std::string(repo))) inside.push_back(*real);
  for (const std::string& dir :
       GitLines(ctx, repo, guard, opts, {"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"})) {
    if (auto real = RealPath(Beside(repo, dir))) inside.push_back(*real);
  }
  for (const std::string& url : urls) {
    const std::optional<std::string> path = LocalPath(url);
    if (!path) continue;
    const fs::path named = Beside(repo, *path);
    std::error_code ec;
    if (!fs::exists(named, ec) && !ec) continue;  // nothing there to run: git fails on its own
    const std::optional<std::string> target = RealPath(named);
    if (!target || std::any_of(inside.begin(), inside.end(), [&](const std::string& d) { return Under(d, *target); })) {
      return ErrKind(ErrorKind::kInvalid, "git: the push target {} lies inside the repository, whose hooks would run",
                     base::Quote(url));
    }
  }
  return Ok();
}

}  // namespace

std::vector<std::string> SafetyOptions() {
  return {
      "--no-pager",
      "-c", "core.fsmonitor=",
      "-c", "core.hooksPath=/dev/null",
      "-c", "log.showSignature=false",
      // Names other than ASCII stay as they are in output, not quoted octal escapes.
      "-c", "core.quotePath=false",
      // Otherwise status runs git inside each submodule, whose own filters are not emptied.
      "-c", "diff.ignoreSubmodules=dirty",
      // Nor does any other command step into a submodule (with its own configuration).
      "-c", "submodule.recurse=false",
      "-c", "push.recurseSubmodules=no",
  };
}

Result<GitResult> Run(const Context& ctx, std::string_view repo, const std::vector<std::string>& args,
                      const GitOptions& opts) {
  if (args.empty()) return ErrKind(ErrorKind::kInvalid, "git: no command given");
  const std::string& command = args.front();
  const bool push = command == "push" && opts.allow_push;
  if (!push && std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
    return ErrKind(ErrorKind::kInvalid, "git: command {} is not allowed", base::Quote(command));
  }
  const ConfigGuard guard = KV_TRY(Prepare(ctx, repo, opts, push));
  if (push) KV_TRY(CheckPushTarget(ctx, repo, args, guard, opts));
  std::vector<std::string> argv = Prefix(repo);
  argv.push_back(command);
  if (Diffs(command)) argv.insert(argv.end(), {"--no-ext-diff", "--no-textconv"});
  if (command == "blame") argv.push_back("--no-textconv");
  // remote.<name>.receivepack keeps the first value git reads, the repository's; only the
  // option replaces it.
  if (push) argv.push_back("--receive-pack=" + guard.receive_pack);
  argv.insert(argv.end(), args.begin() + 1, args.end());
  Ran r = KV_TRY(Exec(ctx, std::move(argv), opts, guard));
  return GitResult{std::move(r.out), std::move(r.err), r.exit_code};
}

Result<std::vector<std::string>> GuardedEnv(const Context& ctx, std::string_view repo,
                                            std::vector<std::string> base) {
  ConfigGuard guard = KV_TRY(Prepare(ctx, repo, GitOptions{}, true));
  // The command-line safety options as variables.
  std::vector<std::pair<std::string, std::string>> all;
  const std::vector<std::string> safety = SafetyOptions();
  for (size_t i = 0; i + 1 < safety.size(); ++i) {
    if (safety[i] != "-c") continue;
    const std::string& kv = safety[++i];
    const size_t eq = kv.find('=');
    all.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  all.insert(all.end(), guard.config.begin(), guard.config.end());
  guard.config = std::move(all);
  return GitEnv(std::move(base), guard);
}

}  // namespace kelvanto::repo
