#include "repo/git.h"

#include <algorithm>
#include <array>

#include "base/env.h"
#include "base/text.h"
#include "executil/executil.h"

namespace kelvanto::repo {

namespace {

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
  };
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  return name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

std::vector<std::string> GitEnv() {
  std::vector<std::string> env = base::CurrentEnv()->Entries();
  std::erase_if(env, [](const std::string& e) { return DroppedVariable(std::string_view(e).substr(0, e.find('='))); });
  for (const char* add : {"GIT_PAGER=cat", "PAGER=cat", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true",
                          "GIT_TERMINAL_PROMPT=0",
                          // A read must not rewrite the user's index behind their back.
                          "GIT_OPTIONAL_LOCKS=0"}) {
    env.emplace_back(add);
  }
  return env;
}

struct Ran {
  std::string out, err;
  int exit_code = -1;
};

// One git process under the time-out, with the options already in argv.
Result<Ran> Exec(const Context& ctx, std::vector<std::string> argv, const GitOptions& opts) {
  Context limited = ctx.WithTimeout(opts.timeout);
  auto cmd = executil::CommandContext(limited, "git", std::move(argv));
  cmd.SetEnv(GitEnv());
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

std::vector<std::string> Prefix(std::string_view repo, const std::vector<std::string>& filters) {
  std::vector<std::string> argv = {"-C", std::string(repo)};
  std::vector<std::string> safety = SafetyOptions(filters);
  argv.insert(argv.end(), safety.begin(), safety.end());
  return argv;
}

// The filter drivers the repository's configuration (with everything it includes) names.
Result<std::vector<std::string>> ConfiguredFilters(const Context& ctx, std::string_view repo,
                                                   const GitOptions& opts) {
  std::vector<std::string> argv = Prefix(repo, {});
  argv.insert(argv.end(), {"config", "-z", "--get-regexp", "^filter\\."});
  GitOptions read = opts;
  read.input.reset();
  read.combine_output = false;
  Ran r = KV_TRY(Exec(ctx, std::move(argv), read));
  if (r.exit_code == 1) return std::vector<std::string>{};  // no filter configured
  if (r.exit_code != 0) {
    return Err("read git filter configuration: exit status {}: {}", r.exit_code, base::TrimSpace(r.err));
  }
  std::vector<std::string> names = FilterNames(r.out);
  for (const std::string& name : names) {
    // "-c" splits at the first "=": such a name cannot be switched off on a command line.
    if (name.find('=') != std::string::npos) {
      return ErrKind(ErrorKind::kInvalid, "git filter driver {} cannot be disabled", base::Quote(name));
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> SafetyOptions(const std::vector<std::string>& filter_names) {
  std::vector<std::string> opts = {
      "--no-pager",
      "-c", "core.fsmonitor=",
      "-c", "core.hooksPath=/dev/null",
      "-c", "log.showSignature=false",
      // Otherwise status runs git inside each submodule, whose own filters are not emptied.
      "-c", "diff.ignoreSubmodules=dirty",
  };
  for (const std::string& name : filter_names) {
    for (const char* key : {"clean", "smudge", "process"}) {
      opts.push_back("-c");
      opts.push_back("filter." + name + "." + key + "=");
    }
    // An emptied driver marked required would make every command fail.
    opts.push_back("-c");
    opts.push_back("filter." + name + ".required=false");
  }
  return opts;
}

std::vector<std::string> FilterNames(std::string_view config_z) {
  std::vector<std::string> names;
  for (std::string_view record : base::Split(config_z, std::string_view("\0", 1))) {
    std::string_view key = record.substr(0, record.find('\n'));
    if (!key.starts_with("filter.")) continue;
    key.remove_prefix(7);
    size_t last = key.rfind('.');
    if (last == std::string_view::npos) continue;
    std::string name(key.substr(0, last));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

Result<GitResult> Run(const Context& ctx, std::string_view repo, const std::vector<std::string>& args,
                      const GitOptions& opts) {
  if (args.empty()) return ErrKind(ErrorKind::kInvalid, "git: no command given");
  const std::string& command = args.front();
  const bool push = command == "push" && opts.allow_push;
  if (!push && std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
    return ErrKind(ErrorKind::kInvalid, "git: command {} is not allowed", base::Quote(command));
  }
  std::vector<std::string> filters = KV_TRY(ConfiguredFilters(ctx, repo, opts));
  std::vector<std::string> argv = Prefix(repo, filters);
  argv.push_back(command);
  if (Diffs(command)) argv.insert(argv.end(), {"--no-ext-diff", "--no-textconv"});
  if (command == "blame") argv.push_back("--no-textconv");
  argv.insert(argv.end(), args.begin() + 1, args.end());
  Ran r = KV_TRY(Exec(ctx, std::move(argv), opts));
  return GitResult{std::move(r.out), std::move(r.err), r.exit_code};
}

}  // namespace kelvanto::repo
