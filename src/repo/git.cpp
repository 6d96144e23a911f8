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

// Our fixed variables on top of the caller's environment, less what DroppedVariable names.
std::vector<std::string> GitEnv(std::vector<std::string> env, const ConfigGuard& guard) {
  std::erase_if(env, [](const std::string& e) { return DroppedVariable(std::string_view(e).substr(0, e.find('='))); });
  for (const char* add : {"GIT_PAGER=cat", "PAGER=cat", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true",
                          "GIT_TERMINAL_PROMPT=0",
                          // A read must not rewrite the user's index behind their back.
                          "GIT_OPTIONAL_LOCKS=0"}) {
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

std::vector<std::string> Prefix(std::string_view repo, const std::vector<std::string>& filters) {
  std::vector<std::string> argv = {"-C", std::string(repo)};
  std::vector<std::string> safety = SafetyOptions(filters);
  argv.insert(argv.end(), safety.begin(), safety.end());
  return argv;
}

// Every configuration entry that names a program git may start, or that decides whether it
// starts one, with the scope it came from (an included file counts as its includer's).
constexpr std::string_view kProgramKeys =
    "^(filter\\.|credential\\.(.*\\.)?helper$|core\\.(sshcommand|askpass|gitproxy)$|gpg\\.|"
    "(commit|tag|push)\\.gpgsign$|tag\\.forcesignannotated$)";

// Scopes the user set up themselves; everything else came with the repository.
bool UserScope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

}  // namespace

std::vector<ConfigEntry> ParseScopedConfig(std::string_view z) {
  std::vector<ConfigEntry> out;
  std::vector<std::string> parts = base::Split(z, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    ConfigEntry e;
    e.scope = parts[i];
    const std::string& kv = parts[i + 1];
    const size_t nl = kv.find('\n');
    e.key = kv.substr(0, nl);
    e.has_value = nl != std::string::npos;
    if (e.has_value) e.value = kv.substr(nl + 1);
    out.push_back(std::move(e));
  }
  return out;
}

ConfigGuard GuardConfig(const std::vector<ConfigEntry>& entries) {
  ConfigGuard g;
  auto from_repo = [&](auto match) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const ConfigEntry& e) { return !UserScope(e.scope) && match(e.key); });
  };
  // Keys with one value (git keeps the last it reads): the user's own value again, or what
  // git does with none. Signing is off unless the user asked for it.
  static constexpr std::pair<std::string_view, std::string_view> kSingle[] = {
      {"core.sshcommand", "ssh"},      {"core.askpass", ""},
      {"gpg.program", "gpg"},          {"gpg.openpgp.program", "gpg"},
      {"gpg.x509.program", "gpgsm"},   {"gpg.ssh.program", "ssh-keygen"},
      {"gpg.ssh.defaultkeycommand", ""}, {"commit.gpgsign", "false"},
      {"tag.gpgsign", "false"},        {"tag.forcesignannotated", "false"},
      {"push.gpgsign", "false"},
  };
  for (const auto& [key, fallback] : kSingle) {
    if (!from_repo([&](std::string_view k) { return k == key; })) continue;
    std::string value(fallback);
    for (const ConfigEntry& e : entries) {
      if (UserScope(e.scope) && e.key == key) value = e.has_value ? e.value : "true";
    }
    g.config.emplace_back(std::string(key), std::move(value));
  }
  // Transports that run a command named in the remote's address.
  g.config.emplace_back("protocol.ext.allow", "never");
  g.config.emplace_back("protocol.fd.allow", "never");
  // Credential helpers form a list: an empty value clears it, then the user's come back in
  // their order (with their URL scope).
  auto helper = [](std::string_view k) {
    return k.starts_with("credential.") && (k == "credential.helper" || k.ends_with(".helper"));
  };
  if (from_repo(helper)) {
    g.config.emplace_back("credential.helper", "");
    for (const ConfigEntry& e : entries) {
      if (UserScope(e.scope) && helper(e.key)) g.config.emplace_back(e.key, e.value);
    }
  }
  g.clear_git_proxy = from_repo([](std::string_view k) { return k == "core.gitproxy"; });
  return g;
}

namespace {

Result<std::vector<ConfigEntry>> ConfiguredPrograms(const Context& ctx, std::string_view repo,
                                                    const GitOptions& opts) {
  std::vector<std::string> argv = Prefix(repo, {});
  argv.insert(argv.end(), {"config", "-z", "--show-scope", "--get-regexp", std::string(kProgramKeys)});
  GitOptions read = opts;
  read.input.reset();
  read.combine_output = false;
  Ran r = KV_TRY(Exec(ctx, std::move(argv), read));
  if (r.exit_code == 1) return std::vector<ConfigEntry>{};  // none configured
  if (r.exit_code != 0) {
    return Err("read git program configuration: exit status {}: {}", r.exit_code, base::TrimSpace(r.err));
  }
  return ParseScopedConfig(r.out);
}

std::vector<std::string> FilterNamesOf(const std::vector<ConfigEntry>& entries) {
  std::string z;
  for (const ConfigEntry& e : entries) {
    if (e.key.starts_with("filter.")) z += e.key + '\n' + e.value + '\0';
  }
  return FilterNames(z);
}

}  // namespace

std::vector<std::string> SafetyOptions(const std::vector<std::string>& filter_names) {
  std::vector<std::string> opts = {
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
  const std::vector<ConfigEntry> configured = KV_TRY(ConfiguredPrograms(ctx, repo, opts));
  std::vector<std::string> filters = FilterNamesOf(configured);
  for (const std::string& name : filters) {
    // "-c" splits at the first "=": such a name cannot be switched off on a command line.
    if (name.find('=') != std::string::npos) {
      return ErrKind(ErrorKind::kInvalid, "git filter driver {} cannot be disabled", base::Quote(name));
    }
  }
  const ConfigGuard guard = GuardConfig(configured);
  std::vector<std::string> argv = Prefix(repo, filters);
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
  GitOptions opts;
  const std::vector<ConfigEntry> configured = KV_TRY(ConfiguredPrograms(ctx, repo, opts));
  ConfigGuard guard = GuardConfig(configured);
  // The command-line safety options as variables (a filter name may hold "=" here).
  std::vector<std::pair<std::string, std::string>> all;
  const std::vector<std::string> safety = SafetyOptions(FilterNamesOf(configured));
  for (size_t i = 0; i + 1 < safety.size(); ++i) {
    if (safety[i] != "-c") continue;
    const std::string& kv = safety[++i];
    const size_t eq = kv.rfind('=');
    all.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  all.insert(all.end(), guard.config.begin(), guard.config.end());
  guard.config = std::move(all);
  return GitEnv(std::move(base), guard);
}

}  // namespace kelvanto::repo
