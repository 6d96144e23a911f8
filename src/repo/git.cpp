#include "repo/git.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "executil/executil.h"
#include "repo/files.h"
#include "repo/git_lfs.h"

namespace kelvanto::repo {

namespace {

namespace fs = std::filesystem;

// git's own commands that callers may run. A name outside git's built-ins would be looked up
// as an alias in the repository's configuration, and "!..." aliases run a shell. Commands
// that reach the network (and with it credential helpers, ssh commands, upload-pack
// overrides) are left out on purpose.
constexpr std::array<std::string_view, 35> kCommands = {
    "add",       "apply",       "blame",    "branch",      "cat-file",  "check-ignore", "checkout",
    "commit",    "config",      "describe", "diff",        "diff-files", "diff-index",  "diff-tree",
    "for-each-ref", "grep",     "init",     "log",         "ls-files",  "ls-tree",      "merge-base",
    "mv",        "reset",       "restore",  "rev-list",    "rev-parse", "rm",           "show",
    "stash",     "status",      "switch",   "symbolic-ref", "tag",      "update-index", "worktree",
};

// Commands that run textconv filters and external diff programs by default.
bool Diffs(std::string_view command) {
  return command == "diff" || command == "log" || command == "show";
}

// Commands that compare submodules unless told not to; a .gitmodules "ignore" setting
// outranks any configuration, only the option outranks it. They compare only the commit a
// submodule's HEAD names with the recorded one ("dirty"): git reads that ref and runs nothing
// in the submodule, where any finer level would run git status inside it.
bool ComparesSubmodules(std::string_view command) {
  return command == "status" || command == "diff" || command == "diff-files" || command == "diff-index" ||
         command == "diff-tree" || command == "log" || command == "show";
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
      "GIT_ALLOW_PROTOCOL", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_GRAFT_FILE",
  };
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  return name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

std::string ShellQuoted(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

// The value of NAME in an environment list, if set and not empty.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> out;
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') out = e.substr(name.size() + 1);
  }
  if (out && out->empty()) out.reset();
  return out;
}

// The value git gets for a repository key it was given git's default for: git ranks
// core.sshCommand over GIT_SSH and core.askPass over SSH_ASKPASS, so the default would take
// the user's program from them; the program the user's environment names is given instead.
// (GIT_SSH_COMMAND and GIT_ASKPASS outrank the configuration and keep their force anyway.)
std::string DefaultFromEnv(const std::vector<std::string>& env, const ConfigGuard& guard, const std::string& key,
                           std::string value) {
  if (std::find(guard.defaulted.begin(), guard.defaulted.end(), key) == guard.defaulted.end()) return value;
  if (key == "core.sshcommand") {
    if (auto ssh = EnvValue(env, "GIT_SSH")) return ShellQuoted(*ssh);
  } else if (key == "core.askpass") {
    if (auto askpass = EnvValue(env, "SSH_ASKPASS")) return *askpass;
  }
  return value;
}

// Our fixed variables on top of the caller's environment, less what DroppedVariable names.
std::vector<std::string> GitEnv(std::vector<std::string> env, const ConfigGuard& guard) {
  std::erase_if(env, [](const std::string& e) { return DroppedVariable(std::string_view(e).substr(0, e.find('='))); });
  const std::vector<std::string> user_env = env;
  for (const char* add : {"GIT_PAGER=cat", "PAGER=cat", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true",
                          "GIT_TERMINAL_PROMPT=0",
                          // A read must not rewrite the user's index behind their back.
                          "GIT_OPTIONAL_LOCKS=0",
                          // The network transports git has built in. Any other is a remote
                          // helper ("x::..." or remote.<name>.vcs starts "git remote-x", else
                          // the repository's alias of that name), and "file" starts the target
                          // repository's own receive-pack, hooks and configured programs with
                          // the user's rights; the variable outranks every protocol.* setting.
                          "GIT_ALLOW_PROTOCOL=git:http:https:ssh",
                          // Objects as committed: refs/replace and info/grafts would show the
                          // model history and text that were never committed. The graft file
                          // can never exist below /dev/null, so git reads none and says nothing.
                          "GIT_NO_REPLACE_OBJECTS=1", "GIT_GRAFT_FILE=/dev/null/grafts"}) {
    env.emplace_back(add);
  }
  // Passed as variables rather than "-c": keys and values may hold "=" or line breaks.
  if (!guard.config.empty()) {
    env.push_back("GIT_CONFIG_COUNT=" + std::to_string(guard.config.size()));
    for (size_t i = 0; i < guard.config.size(); ++i) {
      env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + guard.config[i].first);
      env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" +
                    DefaultFromEnv(user_env, guard, guard.config[i].first, guard.config[i].second));
    }
  }
  return env;
}

struct Ran {
  std::string out, err;
  int exit_code = -1;
};

// git processes that read alone, all started at once under one time-out, with the options
// already in each argv; their results in order.
std::vector<Result<Ran>> ExecAll(const Context& ctx, std::vector<std::vector<std::string>> argvs,
                                 const GitOptions& opts, const ConfigGuard& guard = {},
                                 const std::vector<std::string>& extra_env = {}) {
  Context limited = opts.wait_for_hooks ? ctx : ctx.WithTimeout(opts.timeout);
  std::vector<std::string> env = GitEnv(base::CurrentEnv()->Entries(), guard);
  if (opts.index_file) env.push_back("GIT_INDEX_FILE=" + *opts.index_file);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<executil::Cmd> cmds;
  std::vector<Status> started;
  for (std::vector<std::string>& argv : argvs) {
    auto cmd = executil::CommandContext(limited, "git", std::move(argv));
    cmd.SetEnv(env);
    if (opts.input) cmd.SetStdin(executil::Stream::Text(*opts.input));
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(opts.combine_output ? executil::Stream::ToStdout() : executil::Stream::Capture());
    started.push_back(cmd.Start());
    cmds.push_back(std::move(cmd));
  }
  std::vector<Result<Ran>> out;
  for (size_t i = 0; i < cmds.size(); ++i) {
    executil::Cmd& cmd = cmds[i];
    Status ran = started[i] ? cmd.Wait() : started[i];
    if (ctx.Done()) {
      out.push_back(std::unexpected(ctx.Err().error()));
    } else if (limited.Done()) {
      out.push_back(ErrKind(ErrorKind::kDeadline, "git command timed out"));
    } else if (!ran && cmd.ExitCode() < 0) {
      // Not started, or ended by a signal: there is no exit status to report.
      out.push_back(std::unexpected(ran.error()));
    } else {
      out.push_back(Ran{cmd.CapturedStdout(), cmd.CapturedStderr(), cmd.ExitCode()});
    }
  }
  return out;
}

// One git process under the time-out, with the options already in argv.
Result<Ran> Exec(const Context& ctx, std::vector<std::string> argv, const GitOptions& opts,
                 const ConfigGuard& guard = {}, const std::vector<std::string>& extra_env = {}) {
  return std::move(ExecAll(ctx, {std::move(argv)}, opts, guard, extra_env).front());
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
// its includer's) and the file that holds it.
std::vector<std::string> ReadConfigArgv(std::string_view repo) {
  std::vector<std::string> argv = Prefix(repo);
  argv.insert(argv.end(), {"config", "-z", "--show-scope", "--show-origin", "--list"});
  return argv;
}
Result<std::vector<ConfigEntry>> ReadConfig(Result<Ran> r) {
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) {
    return Err("read git configuration: exit status {}: {}", r->exit_code, base::TrimSpace(r->err));
  }
  return ParseScopedConfig(r->out, true);
}

// The files git read the configuration from, and those they name to include: git reads an
// included file once it exists, so it is watched while missing too. Paths as git takes them:
// an origin relative to where git runs, an include relative to its includer, "~/" the home.
std::vector<std::string> ConfigFiles(std::string_view cwd, const std::vector<ConfigEntry>& entries) {
  const std::string home = base::CurrentEnv()->Get("HOME").value_or("");
  std::vector<std::string> files;
  for (const ConfigEntry& e : entries) {
    if (!e.origin.starts_with("file:")) continue;
    fs::path from(e.origin.substr(5));
    if (from.is_relative()) from = fs::path(std::string(cwd)) / from;
    files.push_back(from.lexically_normal().string());
    // A file stamped through a link would keep its stamp while what it leads to changes.
    if (auto real = RealPath(from); real && *real != files.back()) files.push_back(*real);
    const bool include = e.key.ends_with(".path") && (e.key.starts_with("include.") || e.key.starts_with("includeif."));
    if (!include || e.value.empty()) continue;
    fs::path target = e.value.starts_with("~/") ? fs::path(home) / e.value.substr(2) : fs::path(e.value);
    if (target.is_relative()) target = from.parent_path() / target;
    files.push_back(target.lexically_normal().string());
    if (auto real = RealPath(target); real && *real != files.back()) files.push_back(*real);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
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

std::unexpected<Error> NotPlain(std::string_view why) {
  return ErrKind(ErrorKind::kInvalid, "git: the repository is not plain: {}", why);
}

// What the check read, to tell whether it still holds: a file's identity and times, or its
// absence.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime = 0, ctime = 0;
  bool operator==(const Stamp&) const = default;
};
// A folder by its identity alone: git rewrites the index, the refs and the objects inside the
// git folder on ordinary commands, and what the check read there is stamped file by file.
// A path with a trailing slash is a folder whose listing the check read: its times count too.
Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode) && !path.ends_with('/')) return {true, st.st_dev, st.st_ino, st.st_mode, 0, 0, 0};
  return {true, st.st_dev, st.st_ino, st.st_mode, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The files and variables a check depends on: where git looks for a repository from the
// folder up, the repository's configuration and store, the user's configuration files.
// Links deep inside the git folder are checked once, not watched: only something already
// running on the machine could add one after the check.
std::vector<std::string> Watched(std::string_view repo, const RepoCheck& check) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(std::string(repo)), ec).lexically_normal();
  paths.push_back(dir.string());
  for (;; dir = dir.parent_path()) {
    paths.push_back((dir / ".git").string());
    paths.push_back((dir / "HEAD").string());
    if (dir == dir.parent_path()) break;
  }
  const base::EnvSnapshot& env = *base::CurrentEnv();
  const std::string home = env.Get("HOME").value_or("");
  const std::string xdg = env.Get("XDG_CONFIG_HOME").value_or(home + "/.config");
  paths.push_back(env.Get("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  paths.push_back(env.Get("GIT_CONFIG_GLOBAL").value_or(home + "/.gitconfig"));
  paths.push_back(xdg + "/git/config");
  // The repository's own files come last: the part before them does not depend on the check.
  if (check.repository) {
    for (const char* f : {"", "/config", "/config.worktree", "/commondir", "/gitdir", "/HEAD"}) {
      paths.push_back(check.git_dir + f);
    }
    for (const char* f : {"", "/config", "/objects", "/objects/info", "/objects/info/alternates"}) {
      paths.push_back(check.common_dir + f);
    }
  }
  return paths;
}

// The variables that change which configuration git reads or which repository it finds.
std::string EnvKey() {
  std::string key;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM",
                           "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
    key += name;
    key += '=';
    key += base::CurrentEnv()->Get(name).value_or("\x01");
    key += '\0';
  }
  return key;
}

struct Memo {
  std::string env;
  std::vector<std::string> watched;
  std::vector<Stamp> stamps;
  Result<RepoCheck> result;
  // The check read what git-lfs reads.
  bool lfs = false;
};

std::vector<Stamp> Stamps(const std::vector<std::string>& paths) {
  std::vector<Stamp> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(StampOf(p));
  return out;
}

std::mutex memo_mu;
std::map<std::string, Memo, std::less<>>& Memos() {
  static auto* memos = new std::map<std::string, Memo, std::less<>>();
  return *memos;
}
constexpr size_t kMaxMemos = 64;

// The sections the installed git documents, asked once: a newer git's new section is git's
// own, and refused until the table sorts it. Without the answer there is no check.
Result<const std::set<std::string>*> InstalledSections(const Context& ctx, const GitOptions& opts) {
  static std::mutex mu;
  static std::optional<std::set<std::string>> sections;
  std::lock_guard lock(mu);
  if (!sections) {
    Ran r = KV_TRY(Exec(ctx, {"-C", "/", "help", "--config"}, opts));
    if (r.exit_code != 0) return Err("git help --config: exit status {}: {}", r.exit_code, base::TrimSpace(r.err));
    sections = DocumentedSections(r.out);
  }
  return &*sections;
}

// git signs with the committer's identity when no key is named; an ssh signature needs a key
// of the user's, and without one git refuses to sign.
void SigningKeyFromIdent(const Context& ctx, std::string_view repo, const GitOptions& opts, ConfigGuard& guard) {
  const std::vector<std::string> format = GitLines(ctx, repo, guard, opts, {"config", "gpg.format"});
  if (!format.empty() && format.front() == "ssh") return;
  const std::vector<std::string> ident = GitLines(ctx, repo, guard, opts, {"var", "GIT_COMMITTER_IDENT"});
  if (ident.empty()) return;
  // "Name <email> <time> <zone>"
  std::string_view who = ident.front();
  for (int i = 0; i < 2 && who.rfind(' ') != std::string_view::npos; ++i) who = who.substr(0, who.rfind(' '));
  for (auto& [key, value] : guard.config) {
    if (key == "user.signingKey") value = std::string(who);
  }
}

// Whether a path, links resolved, lies in the folder's work tree or its git folders: whatever
// lies there the folder's contents can rewrite (a model's edit, a cloned project's file).
bool InFolder(const RepoCheck& check, const fs::path& path) {
  const std::optional<std::string> real = RealPath(path);
  if (!real) return false;
  for (const std::string* base : {&check.top, &check.git_dir, &check.common_dir}) {
    if (!base->empty() && Under(*base, *real)) return true;
  }
  return false;
}

// Settings of the user's scopes that come from a file inside the folder (a team file their
// global configuration includes, a dotfiles ~/.gitconfig linked into it) are the folder's, and
// so is a hooks path of the user's that leads inside it (a relative one always does): both are
// judged like the repository's own. Returns the files so judged.
std::vector<std::string> ClaimFolderSettings(const RepoCheck& check, std::vector<ConfigEntry>& config) {
  std::vector<std::string> files;
  if (!check.repository) return files;
  const std::string home = base::CurrentEnv()->Get("HOME").value_or("");
  // Each file resolved once: a configuration holds many settings from few files.
  std::map<std::string, bool> inside;
  for (ConfigEntry& e : config) {
    if (e.scope != "system" && e.scope != "global") continue;
    if (e.origin.starts_with("file:")) {
      fs::path from(e.origin.substr(5));
      if (from.is_relative()) from = fs::path(check.top) / from;
      auto [it, fresh] = inside.try_emplace(from.string(), false);
      if (fresh) it->second = InFolder(check, from);
      if (it->second) {
        e.scope = "local";
        if (std::find(files.begin(), files.end(), from.string()) == files.end()) files.push_back(from.string());
        continue;
      }
    }
    if (e.key == "core.hookspath" && e.has_value && !e.value.empty()) {
      // git takes "~/" as the home, and a relative path from the top of the work tree.
      fs::path hooks = e.value.starts_with("~/") ? fs::path(home) / e.value.substr(2) : fs::path(e.value);
      if (hooks.is_relative()) hooks = fs::path(check.top) / hooks;
      if (InFolder(check, hooks)) e.scope = "local";
    }
  }
  return files;
}

// A guard for commands that run no hook: neither the user's hooks nor the repository's own.
ConfigGuard WithoutHooks(ConfigGuard guard) {
  for (auto& [key, value] : guard.config) {
    if (key == "core.hooksPath") value = "/dev/null";
  }
  return guard;
}

// Commands already run, with their results.
struct RanBefore {
  std::vector<std::vector<std::string>> argvs;
  std::vector<Result<Ran>> results;
};

// git for git-lfs's reading (git_lfs.cpp): in the top of the work tree with the guard, or
// (`top` empty) as given, with nothing but the user's settings. Commands that `before` ran
// already are answered from it.
LfsGitRunner LfsRunner(const Context& ctx, const GitOptions& opts, std::string top, const ConfigGuard& guard,
                       const RanBefore* before = nullptr) {
  return [&ctx, &opts, &guard, before, top = std::move(top)](std::vector<std::vector<std::string>> argvs,
                                                             std::vector<std::string> extra_env) {
    if (!top.empty()) {
      for (std::vector<std::string>& argv : argvs) {
        std::vector<std::string> prefix = Prefix(top);
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
      }
    }
    std::vector<Result<GitResult>> out;
    if (before && extra_env.empty() && argvs == before->argvs) {
      for (const Result<Ran>& r : before->results) {
        if (!r) {
          out.push_back(std::unexpected(r.error()));
        } else {
          out.push_back(GitResult{r->out, r->err, r->exit_code});
        }
      }
      return out;
    }
    for (Result<Ran>& r : ExecAll(ctx, std::move(argvs), opts, top.empty() ? ConfigGuard{} : guard, extra_env)) {
      if (!r) {
        out.push_back(std::unexpected(r.error()));
      } else {
        out.push_back(GitResult{std::move(r->out), std::move(r->err), r->exit_code});
      }
    }
    return out;
  };
}

// Scopes the user set up themselves; everything else came with the repository.
bool UsersOwnScope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// More git folders than a hook's git is followed into (submodules, nested ones, repositories
// `git add` makes submodules): past it, what the rest hold is not seen.
constexpr size_t kMaxEnteredFolders = 128;
// Folders whose git runs at once.
constexpr size_t kEnteredAtOnce = 16;

// A git folder other than the folder's own that a git run by a hook of the user's may enter:
// each checked-out submodule (git status looks into it unless told not to, and a hook that
// clears git's environment tells it nothing; a submodule's `ignore = none` in .gitmodules
// outranks what it is told), the submodules of those, and a repository inside the work tree
// that `git add -A` makes a submodule.
struct EnteredFolder {
  std::string rel;  // from the top of the folder's work tree, as a refusal names it
  std::string dir;  // its work tree, absolute
  bool untracked = false;
};

// The paths of the submodules `ls-files -s -z` lists ("<mode> <object> <stage>\t<path>"
// records; 160000 is a submodule).
std::vector<std::string> Gitlinks(std::string_view z) {
  std::vector<std::string> out;
  for (const std::string& rec : base::Split(z, std::string_view("\0", 1))) {
    const size_t tab = rec.find('\t');
    if (rec.starts_with("160000 ") && tab != std::string::npos) out.push_back(rec.substr(tab + 1));
  }
  return out;
}

// Why the commands that run hooks are refused for what another git folder a hook's git may
// enter holds, each judged like the folder's own: its configuration (with what git-lfs reads,
// its .lfsconfig) by GuardConfig with the user's hooks, and its own hooks folder. "" when none
// holds anything. Called only while a hook of the user's is unseen (`unseen` says which): a
// recognised hook runs no git that enters a submodule, and the tools' own commands never do.
// `read` gets what the judgement read: a submodule checked out, a hook added or a setting
// changed later is seen at the next check.
// `untracked_only`: only the repositories in the work tree that are no submodule yet, looked
// for afresh (Run does before `git add`, which makes them submodules: one made since the check
// changes nothing the check watches).
std::string EnteredFoldersRefusal(const Context& ctx, const GitOptions& opts, const RepoCheck& check,
                                  const std::set<std::string>* documented, const std::string& unseen,
                                  std::vector<std::string>& read, bool untracked_only = false) {
  // Where a submodule is added, initialised or dropped: the index names them, and a checked-out
  // one has a .git.
  read.push_back(check.git_dir + "/index");
  auto name = [](const EnteredFolder& f) {
    return fmt::format("its {} {}", f.untracked ? "nested repository" : "submodule", base::Quote(f.rel));
  };
  auto cannot_look = [&](const EnteredFolder& f, const std::string& why) {
    return fmt::format("{} may be entered by a hook's git, and this tool could not look into it ({}); {}; run git "
                       "yourself",
                       name(f), why, unseen);
  };
  std::vector<EnteredFolder> queue;
  auto add_links = [&](const std::string& parent_rel, const std::string& parent_dir, std::string_view ls_files_z) {
    for (const std::string& link : Gitlinks(ls_files_z)) {
      const std::string dir = (fs::path(parent_dir) / link).lexically_normal().string();
      read.push_back(dir + "/.git");
      queue.push_back({parent_rel.empty() ? link : parent_rel + "/" + link, dir, false});
    }
  };
  {
    std::vector<std::vector<std::string>> argvs = {Prefix(check.top), Prefix(check.top)};
    argvs[0].insert(argvs[0].end(), {"ls-files", "-z", "-o", "--exclude-standard"});
    argvs[1].insert(argvs[1].end(), {"ls-files", "-s", "-z"});
    if (untracked_only) argvs.pop_back();
    std::vector<Result<Ran>> listed = ExecAll(ctx, std::move(argvs), opts, check.guard);
    for (const Result<Ran>& r : listed) {
      if (!r || r->exit_code != 0) {
        return fmt::format("this tool could not list the submodules a hook's git may enter ({}); {}; run git yourself",
                           !r ? r.error().text() : std::string(base::TrimSpace(r->err)), unseen);
      }
    }
    if (!untracked_only) add_links("", check.top, listed[1]->out);
    // git lists a repository inside the work tree as its folder, never what lies in it.
    for (const std::string& path : base::Split(listed[0]->out, std::string_view("\0", 1))) {
      if (path.size() < 2 || !path.ends_with('/')) continue;
      const std::string rel = path.substr(0, path.size() - 1);
      queue.push_back({rel, (fs::path(check.top) / rel).lexically_normal().string(), true});
    }
  }
  // Not checked out (never initialised, or deinitialised): git does not enter it.
  auto checked_out = [](const EnteredFolder& f) {
    struct stat st {};
    return ::lstat((f.dir + "/.git").c_str(), &st) == 0;
  };
  auto too_many = [&] {
    return fmt::format(
        "it holds more submodules and nested repositories than this tool looks into ({}), and a hook's git may enter "
        "them; {}; run git yourself",
        kMaxEnteredFolders, unseen);
  };
  if (static_cast<size_t>(std::count_if(queue.begin(), queue.end(), checked_out)) > kMaxEnteredFolders) {
    return too_many();
  }
  // A git folder judged once, whoever names it; a .git git does not take for a repository has
  // git find the one around it, already judged.
  std::set<std::string> judged = {check.git_dir, check.common_dir};
  size_t entered = 0;
  while (!queue.empty()) {
    std::vector<EnteredFolder> batch;
    while (!queue.empty() && batch.size() < kEnteredAtOnce) {
      EnteredFolder f = std::move(queue.back());
      queue.pop_back();
      if (checked_out(f)) batch.push_back(std::move(f));
    }
    if (batch.empty()) continue;
    std::vector<std::vector<std::string>> argvs;
    for (const EnteredFolder& f : batch) {
      std::vector<std::string> where = Prefix(f.dir);
      where.insert(where.end(), {"rev-parse", "--absolute-git-dir", "--path-format=absolute", "--git-common-dir"});
      argvs.push_back(std::move(where));
      argvs.push_back(ReadConfigArgv(f.dir));
      std::vector<std::string> links = Prefix(f.dir);
      links.insert(links.end(), {"ls-files", "-s", "-z"});
      argvs.push_back(std::move(links));
    }
    std::vector<Result<Ran>> ran = ExecAll(ctx, std::move(argvs), opts, check.guard);
    for (size_t i = 0; i < batch.size(); ++i) {
      const EnteredFolder& f = batch[i];
      Result<Ran>& where = ran[3 * i];
      if (!where) return cannot_look(f, where.error().text());
      // git takes no repository there: a hook's git does not enter it either.
      if (where->exit_code != 0) continue;
      const std::vector<std::string> lines = base::Split(base::TrimSpace(where->out), "\n");
      if (lines.size() < 2) return cannot_look(f, "git rev-parse said " + base::Quote(where->out));
      RepoCheck sub;
      sub.repository = true;
      sub.top = RealPath(f.dir).value_or(f.dir);
      sub.git_dir = RealPath(lines[0]).value_or(lines[0]);
      sub.common_dir = RealPath(lines[1]).value_or(lines[1]);
      if (!judged.insert(sub.git_dir).second) continue;
      if (++entered > kMaxEnteredFolders) return too_many();
      const std::string in_git_folder = fmt::format("{} (git folder {}{})", name(f), base::Quote(sub.git_dir),
                                                    f.untracked ? "; git add -A makes it a submodule" : "");
      for (const char* file : {"/config", "/config.worktree", "/HEAD"}) read.push_back(sub.git_dir + file);
      read.push_back(sub.common_dir + "/config");
      read.push_back(sub.git_dir + "/index");
      Result<std::vector<ConfigEntry>> listed = ReadConfig(std::move(ran[3 * i + 1]));
      if (!listed) return cannot_look(f, listed.error().text());
      std::vector<ConfigEntry> config = std::move(*listed);
      for (const std::string& file : ConfigFiles(f.dir, config)) read.push_back(file);
      // The user's files that lie in the folder are the folder's, as for the folder itself.
      ClaimFolderSettings(check, config);
      // An absorbed submodule's git folder names its work tree: that one is where git found it.
      std::erase_if(config, [&](const ConfigEntry& e) {
        if (UsersOwnScope(e.scope) || e.key != "core.worktree" || !e.has_value || e.value.empty()) return false;
        fs::path tree(e.value);
        if (tree.is_relative()) tree = fs::path(sub.git_dir) / tree;
        return RealPath(tree) == sub.top;
      });
      Result<Ran>& links = ran[3 * i + 2];
      if (!links || links->exit_code != 0) {
        return cannot_look(f, !links ? links.error().text() : std::string(base::TrimSpace(links->err)));
      }
      ConfigGuard guard = GuardConfig(config, documented, check.hooks);
      // git-lfs takes the work tree's .lfsconfig (a link to nothing too), else the index's.
      struct stat lfs_st {};
      const bool has_lfsconfig = ::lstat((sub.top + "/.lfsconfig").c_str(), &lfs_st) == 0 ||
                                 links->out.find(std::string("\t.lfsconfig\0", 12)) != std::string::npos;
      if ((has_lfsconfig || !LfsServerValues(config).empty()) && MayRun(config, check.hooks, "git-lfs")) {
        // What git-lfs reads there, as for the folder: a server only the submodule's origin's own.
        const std::vector<ConfigEntry> lfsconfig =
            has_lfsconfig ? ReadLfsConfig(sub.top, sub.git_dir, LfsRunner(ctx, opts, sub.top, check.guard), read)
                          : std::vector<ConfigEntry>{};
        const std::set<std::string> servers = LfsServerValues(config, &lfsconfig);
        std::set<std::string> same;
        bool known = false;
        std::string origin_url;
        for (const ConfigEntry& e : config) {
          if (e.key == "remote.origin.url" && e.has_value) origin_url = LfsReadsAsValue(e.value);
        }
        if (!servers.empty() && !origin_url.empty()) {
          Result<std::optional<LfsServer>> origin =
              OriginLfsServer(LfsRunner(ctx, opts, "", check.guard), origin_url, config);
          if (!origin) return cannot_look(f, origin.error().text());
          if (*origin) {
            known = true;
            for (const std::string& v : servers) {
              if (SameLfsServer(v, **origin, origin_url)) same.insert(v);
            }
          }
        }
        guard = GuardConfig(config, documented, check.hooks, &lfsconfig, known ? &same : nullptr);
      }
      if (guard.refused) {
        std::string where_set;
        if (!guard.refused_file.empty()) {
          where_set = " in its " + guard.refused_file;
        } else {
          for (const ConfigEntry& e : config) {
            if (UsersOwnScope(e.scope) || e.key != guard.refused_key || !e.origin.starts_with("file:")) continue;
            fs::path from(e.origin.substr(5));
            if (from.is_relative()) from = fs::path(f.dir) / from;
            where_set = " in " + base::Quote(from.lexically_normal().string());
            break;
          }
        }
        // The hook is named once, after what the folder holds.
        std::string why = guard.refused_why;
        if (const size_t at = why.find(unseen); at != std::string::npos) {
          const size_t cut = why.rfind("; ", at);
          why.erase(cut == std::string::npos ? at : cut);
        }
        return fmt::format("{} sets {}{}: {}; a hook's git enters it, and {}; run git yourself", in_git_folder,
                           guard.refused_key.empty() ? "\"\"" : guard.refused_key, where_set, why, unseen);
      }
      if (const std::string own = OwnHook(sub, read); !own.empty()) {
        return fmt::format("{}: {} when a hook's git enters it without the hooks path this tool gives it, and {}; run "
                           "git yourself",
                           in_git_folder, own, unseen);
      }
      add_links(f.rel, f.dir, links->out);
    }
  }
  return {};
}

// The check itself: where git finds the repository, where it keeps its data, what its
// configuration holds. `read` gets the configuration files git read, refused or not, and
// `located` where git found the repository, refused or not.
Result<RepoCheck> Inspect(const Context& ctx, std::string_view repo, const GitOptions& opts,
                          std::vector<std::string>& read, RepoCheck& located, bool lfs_likely) {
  RepoCheck check;
  std::vector<std::string> argv = Prefix(repo);
  // "--show-cdup" rather than "--show-toplevel": it answers without a work tree too.
  argv.insert(argv.end(), {"rev-parse", "--is-inside-work-tree", "--absolute-git-dir", "--path-format=absolute",
                           "--git-common-dir", "--show-cdup"});
  // All only read, and none needs another's answer: they run at once. Where git-lfs ran at the
  // folder's last check, what it reads is read with them, taking the folder for the top of its
  // work tree (as it mostly is); it is used only if it is.
  std::vector<std::vector<std::string>> argvs = {std::move(argv), ReadConfigArgv(repo)};
  RanBefore lfs_reads_ran;
  if (const std::optional<std::string> top = RealPath(std::string(repo)); lfs_likely && top) {
    for (std::vector<std::string>& args : LfsConfigReads(*top)) {
      std::vector<std::string> read_argv = Prefix(*top);
      read_argv.insert(read_argv.end(), args.begin(), args.end());
      lfs_reads_ran.argvs.push_back(read_argv);
      argvs.push_back(std::move(read_argv));
    }
  }
  std::vector<Result<Ran>> ran = ExecAll(ctx, std::move(argvs), opts);
  for (size_t i = 2; i < ran.size(); ++i) lfs_reads_ran.results.push_back(std::move(ran[i]));
  Ran where = KV_TRY(std::move(ran[0]));
  std::vector<ConfigEntry> config = KV_TRY(ReadConfig(std::move(ran[1])));
  if (where.exit_code == 0) {
    std::vector<std::string> lines = base::Split(where.out, "\n");
    if (lines.empty() || lines[0] != "true") {
      return NotPlain("the folder lies in a git folder or a bare repository, not in a work tree");
    }
    if (lines.size() < 4) return Err("git rev-parse: unexpected output {}", base::Quote(where.out));
    check.repository = true;
    check.top = RealPath(fs::path(std::string(repo)) / lines[3]).value_or("");
    check.git_dir = RealPath(lines[1]).value_or(lines[1]);
    check.common_dir = RealPath(lines[2]).value_or(lines[2]);
    located = check;
    KV_TRY(CheckDataLocation(check.top, lines[1], lines[2]));
  } else {
    // git's own words: a folder it refuses (its owner is another user) is not "no repository".
    check.git_said = std::string(base::TrimSpace(where.err));
  }
  // git names the repository's own files from the top of the work tree, where it runs.
  read = ConfigFiles(check.repository ? std::string_view(check.top) : repo, config);
  const std::set<std::string>* documented = KV_TRY(InstalledSections(ctx, opts));
  const std::vector<std::string> claimed = ClaimFolderSettings(check, config);
  check.hooks = UserHooks(check, config, read, [&](const fs::path& p) { return InFolder(check, p); });
  // Two verdicts: commands that run no hook see none of the user's hooks, and those that do
  // see them all.
  const std::vector<StartedProgram> no_hooks;
  check.guard = WithoutHooks(GuardConfig(config, documented, no_hooks));
  check.hook_guard = GuardConfig(config, documented, check.hooks);
  const bool lfs_reads = check.repository && MayRun(config, no_hooks, "git-lfs");
  const bool lfs_hooks = check.repository && MayRun(config, check.hooks, "git-lfs");
  std::string origin_url;
  std::optional<LfsServer> origin_lfs;
  if (lfs_hooks) {
    // What git-lfs reads, judged once the origin's own LFS server is known from git-lfs itself.
    const std::vector<ConfigEntry> lfsconfig =
        ReadLfsConfig(check.top, check.git_dir, LfsRunner(ctx, opts, check.top, check.guard, &lfs_reads_ran), read);
    for (const ConfigEntry& e : config) {
      if (e.key == "remote.origin.url" && e.has_value) origin_url = LfsReadsAsValue(e.value);
    }
    std::set<std::string> same;
    if (!origin_url.empty()) {
      origin_lfs = KV_TRY(OriginLfsServer(LfsRunner(ctx, opts, "", check.guard), origin_url, config));
      for (const std::string& v : LfsServerValues(config, &lfsconfig)) {
        if (origin_lfs && SameLfsServer(v, *origin_lfs, origin_url)) same.insert(v);
      }
    }
    if (lfs_reads) {
      check.guard = WithoutHooks(GuardConfig(config, documented, no_hooks, &lfsconfig, origin_lfs ? &same : nullptr));
    }
    check.hook_guard = GuardConfig(config, documented, check.hooks, &lfsconfig, origin_lfs ? &same : nullptr);
  }
  // A refusal's words: the key, where it is set, and why.
  auto refusal = [&](const ConfigGuard& guard) {
    if (!guard.refused_file.empty()) {
      return fmt::format("its {} sets {}: {}; run git yourself", guard.refused_file, guard.refused_key, guard.refused_why);
    }
    const std::string key = guard.refused_key.empty() ? "\"\"" : guard.refused_key;
    // A file of the user's that lies in the folder is named: the user may not know it does.
    std::string where_set;
    for (const ConfigEntry& e : config) {
      if (e.scope != "local" || e.key != guard.refused_key || !e.origin.starts_with("file:")) continue;
      fs::path from(e.origin.substr(5));
      if (from.is_relative()) from = fs::path(check.top) / from;
      if (std::find(claimed.begin(), claimed.end(), from.string()) != claimed.end()) {
        where_set = fmt::format(" (in {}, which the user's configuration reads and which lies in the folder)",
                                base::Quote(from.string()));
      }
      break;
    }
    return fmt::format("its configuration sets {}{}: {}; run git yourself", key, where_set, guard.refused_why);
  };
  if (check.guard.refused) return NotPlain(refusal(check.guard));
  if (check.hook_guard.refused) {
    check.hooks_refused = refusal(check.hook_guard);
  } else if (const std::string unseen = UnseenHook(check.hooks); !unseen.empty()) {
    // Run gives git the user's hooks path (or none) through variables a hook can clear (env -i):
    // that hook's own git then runs the hooks of the folder's own hooks folder, which are
    // refused as a key such a hook could bring back is (above).
    if (const std::string own = OwnHook(check, read); !own.empty()) {
      check.hooks_refused = fmt::format(
          "{} when a hook runs git without the hooks path this tool gives it, and {}; run git yourself", own, unseen);
    } else if (check.repository) {
      // Such a hook's git may enter the folder's submodules too, where nothing of the
      // environment the tools give git need reach: each is judged like the folder's own.
      check.hooks_refused = EnteredFoldersRefusal(ctx, opts, check, documented, unseen, read);
    }
  }
  if (check.guard.signing_key_from_ident) {
    SigningKeyFromIdent(ctx, repo, opts, check.guard);
    for (auto& [key, value] : check.hook_guard.config) {
      if (key != "user.signingKey") continue;
      for (const auto& [read_key, read_value] : check.guard.config) {
        if (read_key == key) value = read_value;
      }
    }
  }
  if (lfs_hooks) {
    if (!origin_url.empty() && !origin_lfs && LfsInstalled(LfsRunner(ctx, opts, "", check.guard))) {
      const std::string why = fmt::format(
          "git-lfs runs here, and did not say which LFS server it derives from the origin's address {}; run git "
          "yourself",
          base::Quote(origin_url));
      if (lfs_reads) return NotPlain(why);
      if (check.hooks_refused.empty()) check.hooks_refused = why;
    }
    // Every call names git-lfs's server: no remote, branch or file of the folder chooses one.
    const std::string pinned = PinnedLfsServer(config, origin_url, origin_lfs);
    if (lfs_reads) check.guard.config.emplace_back("lfs.url", pinned);
    check.hook_guard.config.emplace_back("lfs.url", pinned);
  }
  return check;
}

// The coarse clock that stamps files' times.
int64_t CoarseNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Result<RepoCheck> Check(const Context& ctx, std::string_view repo, const GitOptions& opts) {
  const std::string env = EnvKey();
  // What the last check read is most likely what this one reads.
  std::vector<std::string> before = Watched(repo, RepoCheck{});
  bool lfs_likely = false;
  {
    std::lock_guard lock(memo_mu);
    auto it = Memos().find(repo);
    if (it != Memos().end() && it->second.env == env && Stamps(it->second.watched) == it->second.stamps) {
      return it->second.result;
    }
    if (it != Memos().end()) {
      before.insert(before.end(), it->second.watched.begin(), it->second.watched.end());
      lfs_likely = it->second.lfs;
    }
  }
  GitOptions quiet = opts;
  quiet.input.reset();
  quiet.combine_output = false;
  quiet.index_file.reset();
  // Stamped before the reads, so that a change while they run shows next time.
  std::map<std::string, Stamp> early;
  for (const std::string& p : before) early.emplace(p, StampOf(p));
  const int64_t started = CoarseNow();
  std::vector<std::string> read;
  RepoCheck located;
  Result<RepoCheck> result = Inspect(ctx, repo, quiet, read, located, lfs_likely);
  // Only answers about the repository are kept; a time-out or a missing git is not one.
  if (!result && !is(result.error(), ErrorKind::kInvalid)) return result;
  // A refusal watches the repository's files too: a folder made again in its place may reuse
  // the old folders' identities.
  Memo memo{env, Watched(repo, result ? *result : located), {}, result,
            std::any_of(read.begin(), read.end(), [](const std::string& p) { return p.ends_with("/.lfsconfig"); })};
  memo.watched.insert(memo.watched.end(), read.begin(), read.end());
  // A file first known from the answer is stamped after it: changed since the reads began, it
  // may have been read before or after its change, and the check is not kept.
  for (const std::string& p : memo.watched) {
    if (auto it = early.find(p); it != early.end()) {
      memo.stamps.push_back(it->second);
      continue;
    }
    const Stamp late = StampOf(p);
    if (late.exists && (late.mtime >= started || late.ctime >= started)) return result;
    memo.stamps.push_back(late);
  }
  std::lock_guard lock(memo_mu);
  if (Memos().size() >= kMaxMemos) Memos().clear();
  Memos().insert_or_assign(std::string(repo), std::move(memo));
  return result;
}

// How git reaches a push address, by its own reading of it (transport.c, connect.c): a
// "<helper>::" prefix or an unknown scheme is a remote helper; "file://" and any path is this
// computer; the network schemes and "host:path" (a colon before any slash) are the network.
enum class Reach { kNetwork, kLocal, kHelper };
Reach ReachOf(std::string_view url) {
  auto scheme_char = [](char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) ||
           (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
  };
  size_t i = 0;
  while (i < url.size() && scheme_char(url[i], i == 0)) ++i;
  if (i > 0 && url.substr(i).starts_with("::")) return Reach::kHelper;
  if (i > 0 && url.substr(i).starts_with("://")) {
    const std::string_view scheme = url.substr(0, i);
    if (scheme == "file") return Reach::kLocal;
    for (std::string_view net : {"http", "https", "ssh", "git", "git+ssh", "ssh+git"}) {
      if (scheme == net) return Reach::kNetwork;
    }
    return Reach::kHelper;
  }
  const size_t colon = url.find(':'), slash = url.find('/');
  return colon != std::string_view::npos && colon < slash ? Reach::kNetwork : Reach::kLocal;
}

// A push reaches only a repository on another computer. One on this computer (a path, in the
// folder, beside it or anywhere, or a file:// address) has git start that repository's own
// receive-pack, which reads its configuration and runs its hooks with the user's rights,
// without any of the guards. git's protocol list (no "file") enforces it; the addresses git
// resolves for the remote (its push URLs, or the name itself as git takes it when no such
// remote is configured) name the refusal before anything runs.
Status CheckPushTarget(const Context& ctx, std::string_view repo, const std::vector<std::string>& args,
                       const ConfigGuard& guard, const GitOptions& opts) {
  auto remote = std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  if (remote == args.end()) return Ok();
  std::vector<std::string> urls = GitLines(ctx, repo, guard, opts, {"remote", "get-url", "--push", "--all", *remote});
  // A name that is no remote of the repository is not an address either: git would take it
  // as a path. (`git remote` lists one name a line; a configuration subsection holds no line
  // break.)
  if (urls.empty() && remote->find_first_of(":/") == std::string::npos && *remote != "." && *remote != "..") {
    const std::vector<std::string> names = GitLines(ctx, repo, guard, opts, {"remote"});
    return ErrKind(ErrorKind::kInvalid, "git: the repository has no remote named {} ({})",
                   *remote, names.empty() ? "it has none" : "it has: " + base::Join(names, ", "));
  }
  if (urls.empty()) urls = GitLines(ctx, repo, guard, opts, {"ls-remote", "--get-url", *remote});
  if (urls.empty()) urls.push_back(*remote);
  for (const std::string& url : urls) {
    switch (ReachOf(url)) {
      case Reach::kNetwork:
        break;
      case Reach::kLocal:
        return ErrKind(ErrorKind::kInvalid,
                       "git: the push address {} is a repository on this computer: a push to a repository on this "
                       "computer would run that repository's programs; push it yourself",
                       base::Quote(url));
      case Reach::kHelper:
        return ErrKind(ErrorKind::kInvalid,
                       "git: the push address {} goes through a remote helper, not https, ssh or git; push it yourself",
                       base::Quote(url));
    }
  }
  return Ok();
}

// git-lfs uploads a file's contents from its pre-push hook. The repository's own hooks never
// run here, so only a pre-push hook of the user's that starts git-lfs uploads them: with the
// user's LFS filter on and no such hook, the commits hold pointers and the remote would get
// them without the contents.
Status CheckPushLfs(const Context& ctx, std::string_view repo, const RepoCheck& check, const GitOptions& opts) {
  if (GitLines(ctx, repo, check.guard, opts, {"config", "--get-regexp", "^filter\\.lfs\\.(clean|process)$"}).empty()) {
    return Ok();
  }
  const auto hook_named = [&](std::string_view name) {
    return std::find_if(check.hooks.begin(), check.hooks.end(), [&](const StartedProgram& h) { return h.hook == name; });
  };
  const auto pre_push = hook_named("pre-push");
  if (pre_push != check.hooks.end() && pre_push->reach.known.count("git-lfs")) return Ok();
  // pre-commit's script runs the hook it replaced first.
  if (const auto legacy = hook_named("pre-push.legacy"); pre_push != check.hooks.end() &&
                                                         pre_push->reach.known.count("pre-commit") &&
                                                         legacy != check.hooks.end() &&
                                                         legacy->reach.known.count("git-lfs")) {
    return Ok();
  }
  const std::vector<std::string> files =
      GitLines(ctx, repo, check.guard, opts, {"ls-files", "--", ":(top,attr:filter=lfs)"});
  if (files.empty()) return Ok();
  const std::string more = files.size() > 1 ? fmt::format(" and {} more", files.size() - 1) : "";
  const std::string hook = pre_push == check.hooks.end()
                               ? "which no hook a push here runs starts (the repository's own hooks never run)"
                               : "which " + pre_push->where + " is not seen to start";
  return ErrKind(ErrorKind::kInvalid,
                 "git: the repository keeps files in Git LFS ({}{}): their contents are uploaded by git-lfs's "
                 "pre-push hook, {}, so the remote would get pointers without contents; push it yourself",
                 base::Quote(files.front()), more, hook);
}

// A push sends one branch under its own name, "refs/heads/<b>:refs/heads/<b>", or one commit
// by its full object name to a branch, "<hex>:refs/heads/<b>", and never forces: a short or
// partial refspec lets the remote's configured push refspec decide, and a "+" or --force
// overwrites what others pushed.
Status CheckPushArgs(const std::vector<std::string>& args) {
  bool remote = false;
  size_t refspecs = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-u" || a == "--set-upstream") continue;
    if (a.starts_with("-")) return ErrKind(ErrorKind::kInvalid, "git: push option {} is not allowed", base::Quote(a));
    if (!remote) {
      remote = true;
      continue;
    }
    constexpr std::string_view kHeads = "refs/heads/";
    const size_t colon = a.find(':');
    const std::string_view src = std::string_view(a).substr(0, colon);
    const std::string_view dst = colon == std::string::npos ? std::string_view() : std::string_view(a).substr(colon + 1);
    const bool object = (src.size() == 40 || src.size() == 64) &&
                        std::all_of(src.begin(), src.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); });
    const bool branch_dst = dst.starts_with(kHeads) && dst.size() > kHeads.size();
    if (colon == std::string::npos || !branch_dst || (!object && dst != src)) {
      return ErrKind(ErrorKind::kInvalid,
                     "git: push refspec {} is not refs/heads/<branch>:refs/heads/<branch> or <commit>:refs/heads/<branch>",
                     base::Quote(a));
    }
    ++refspecs;
  }
  if (!remote || refspecs == 0) return ErrKind(ErrorKind::kInvalid, "git: a push names its remote and refspec");
  return Ok();
}

// `git add` looks into every checked-out submodule to tell whether it changed (running the
// submodule's own filters), whatever any ignore setting says; only a pathspec keeps it out.
// Excludes for each submodule of the index, when the command names anything to add.
std::vector<std::string> SubmoduleExcludes(const Context& ctx, std::string_view repo, const ConfigGuard& guard,
                                           const GitOptions& opts, const std::vector<std::string>& args) {
  const bool adds = std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
    return a == "-A" || a == "--all" || a == "-u" || a == "--update" || !a.starts_with("-");
  });
  if (!adds) return {};
  std::vector<std::string> argv = Prefix(repo);
  argv.insert(argv.end(), {"ls-files", "-s", "-z"});
  GitOptions quiet = opts;
  quiet.input.reset();
  quiet.combine_output = false;
  auto r = Exec(ctx, std::move(argv), quiet, guard);
  std::vector<std::string> out;
  if (!r || r->exit_code != 0) return out;
  // "<mode> <object> <stage>\t<path>" records; 160000 is a submodule.
  for (const std::string& rec : base::Split(r->out, std::string_view("\0", 1))) {
    const size_t tab = rec.find('\t');
    if (rec.starts_with("160000 ") && tab != std::string::npos) out.push_back(":(exclude,top,literal)" + rec.substr(tab + 1));
  }
  return out;
}

}  // namespace

std::vector<std::string> SafetyOptions() {
  return {
      "--no-pager",
      "-c", "core.fsmonitor=",
      "-c", "log.showSignature=false",
      // A configured core.useReplaceRefs outranks GIT_NO_REPLACE_OBJECTS; this outranks both.
      "-c", "core.useReplaceRefs=false",
      // Names other than ASCII stay as they are in output, not quoted octal escapes.
      "-c", "core.quotePath=false",
      // A command never starts housekeeping in the background or after a commit.
      "-c", "gc.auto=0",
      "-c", "maintenance.auto=false",
      // A submodule is a repository of its own, never entered: only the commit its HEAD
      // names is compared (so a commit takes a staged pointer), and status and diff get the
      // option as well, which outranks .gitmodules.
      "-c", "diff.ignoreSubmodules=dirty",
      "-c", "submodule.recurse=false",
      "-c", "push.recurseSubmodules=no",
  };
}

Status CheckDataLocation(std::string_view top_in, std::string_view git_dir_in, std::string_view common_dir_in) {
  const std::string top = RealPath(std::string(top_in)).value_or("");
  const std::optional<std::string> git_dir = RealPath(std::string(git_dir_in));
  const std::optional<std::string> common = RealPath(std::string(common_dir_in));
  // A linked worktree (git worktree add): its .git file names <common>/worktrees/<name>,
  // whose gitdir file names this .git back. It is plain when its common repository is.
  std::error_code dot_git_ec;
  const bool linked = !top.empty() && git_dir && common && !Under(top, *git_dir) &&
                      fs::path(*git_dir).parent_path() == fs::path(*common) / "worktrees" &&
                      fs::symlink_status(fs::path(top) / ".git", dot_git_ec).type() == fs::file_type::regular && [&] {
                        auto back = base::ReadFile(fs::path(*git_dir) / "gitdir");
                        return back && RealPath(std::string(base::TrimSpace(*back))) == RealPath(fs::path(top) / ".git");
                      }();
  if (!linked && (top.empty() || !git_dir || !Under(top, *git_dir))) {
    const fs::path dot_git = fs::path(top) / ".git";
    std::error_code ec;
    const auto kind = fs::symlink_status(dot_git, ec).type();
    const char* how = kind == fs::file_type::regular ? "its .git file names"
                      : kind == fs::file_type::symlink ? "its .git link leads to"
                                                       : "its git folder is";
    return NotPlain(fmt::format("{} {}, outside the folder's repository; run git yourself there", how,
                                base::Quote(git_dir_in)));
  }
  if (!linked && (!common || !Under(top, *common))) {
    return NotPlain(fmt::format("its commondir file names {}, outside the folder's repository; run git yourself there",
                                base::Quote(common_dir_in)));
  }
  // An empty alternates file borrows nothing.
  if (auto alt = base::ReadFile(fs::path(*common) / "objects" / "info" / "alternates");
      alt && !base::TrimSpace(*alt).empty()) {
    return NotPlain(
        "objects/info/alternates borrows another repository's objects; run git repack -a -d and remove the file, "
        "or run git yourself");
  }
  // Every link inside the git folders must stay inside them: the index, the refs or the object
  // store of another repository would be read, rewritten or pruned through it.
  std::vector<std::string> roots = {*common};
  if (!Under(*common, *git_dir)) roots.push_back(*git_dir);
  for (const std::string& root : roots) {
    std::vector<std::string> dirs = {root};
    while (!dirs.empty()) {
      const std::string dir = std::move(dirs.back());
      dirs.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + std::string(name);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat(path.c_str(), &st) != 0) continue;
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) {
          dirs.push_back(path);
        } else if (type == DT_LNK) {
          const std::optional<std::string> target = RealPath(path);
          if (!target || !Under(root, *target)) {
            ::closedir(d);
            return NotPlain(fmt::format("{} is a link out of its git folder; run git yourself there",
                                        base::Quote(Under(top, path) ? path.substr(top.size() + 1) : path)));
          }
        }
      }
      ::closedir(d);
    }
  }
  return Ok();
}

Result<RepoCheck> CheckRepository(const Context& ctx, std::string_view repo, std::chrono::milliseconds timeout) {
  GitOptions opts;
  opts.timeout = timeout;
  return Check(ctx, repo, opts);
}

std::string CurrentBranch(const RepoCheck& check) {
  if (!check.repository) return {};
  auto head = base::ReadFile(fs::path(check.git_dir) / "HEAD");
  if (!head) return {};
  std::string_view ref = base::TrimSpace(*head);
  constexpr std::string_view kBranch = "ref: refs/heads/";
  return ref.starts_with(kBranch) ? std::string(ref.substr(kBranch.size())) : std::string();
}

std::string GitResult::Said() const {
  const std::string_view e = base::TrimSpace(err), o = base::TrimSpace(out);
  if (e.empty() || o.empty()) return std::string(e.empty() ? o : e);
  return std::string(e) + "\n" + std::string(o);
}

namespace {

// A command callers may run: one of git's own, push only when asked for.
Status CommandAllowed(const std::vector<std::string>& args, const GitOptions& opts) {
  if (args.empty()) return ErrKind(ErrorKind::kInvalid, "git: no command given");
  const std::string& command = args.front();
  const bool push = command == "push" && opts.allow_push;
  if (!push && std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
    return ErrKind(ErrorKind::kInvalid, "git: command {} is not allowed", base::Quote(command));
  }
  if (push) KV_TRY(CheckPushArgs(args));
  return Ok();
}

// The whole argv of an allowed command on a checked repository.
std::vector<std::string> CommandArgv(const Context& ctx, std::string_view repo, const RepoCheck& check,
                                     const std::vector<std::string>& args, const GitOptions& opts) {
  const std::string& command = args.front();
  std::vector<std::string> argv = Prefix(repo);
  argv.push_back(command);
  // Patches come in the one form the parsers read, whatever colour or prefixes the user set.
  if (Diffs(command)) {
    // --submodule=short outranks diff.submodule, which would enter a submodule to show its log
    // or diff.
    argv.insert(argv.end(), {"--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/", "--dst-prefix=b/",
                             "--submodule=short"});
  }
  if (ComparesSubmodules(command)) argv.push_back("--ignore-submodules=dirty");
  // A list of names, one a line, whatever column layout the user set.
  if (command == "branch") argv.push_back("--no-column");
  if (command == "blame") argv.push_back("--no-textconv");
  argv.insert(argv.end(), args.begin() + 1, args.end());
  if (command == "add") {
    const std::vector<std::string> excludes = SubmoduleExcludes(ctx, repo, check.guard, opts, args);
    argv.insert(argv.end(), excludes.begin(), excludes.end());
  }
  return argv;
}

}  // namespace

bool RunsHooks(const std::vector<std::string>& args, const GitOptions& opts) {
  // git runs hooks for what updates a ref or the index (reference-transaction,
  // post-index-change, ...), and a newer git may add more: every command counts but these,
  // which only read or write the work tree. A scratch index is the caller's own reading.
  static constexpr std::string_view kNoHooks[] = {
      "apply",        "blame", "cat-file", "check-ignore", "config",   "describe", "diff",
      "diff-files",   "diff-index", "diff-tree", "for-each-ref", "grep", "log",    "ls-files",
      "ls-tree",      "merge-base", "rev-list",  "rev-parse",    "show", "status",
  };
  if (opts.index_file || args.empty()) return false;
  if (std::find(std::begin(kNoHooks), std::end(kNoHooks), args.front()) != std::end(kNoHooks)) return false;
  // A listing of branches, or the one HEAD names, updates nothing.
  if (args.front() == "branch") {
    static constexpr std::string_view kListing[] = {"--show-current", "--list", "-l", "-a", "--all", "-r",
                                                    "--remotes", "-v", "-vv", "--verbose", "--no-color", "--no-column"};
    return !std::all_of(args.begin() + 1, args.end(), [](const std::string& a) {
      return a.starts_with("--format=") || a.starts_with("--sort=") ||
             std::find(std::begin(kListing), std::end(kListing), a) != std::end(kListing);
    });
  }
  return true;
}

Status HooksMayRun(const RepoCheck& check) {
  if (check.hooks_refused.empty()) return Ok();
  return NotPlain(check.hooks_refused);
}

namespace {

// `git add` makes each repository in the work tree that is no submodule yet one, which a hook's
// git then enters. One made since the check changes nothing the check watches: with a hook of
// the user's this tool does not recognise, they are looked for again before every add.
Status NestedRepositoriesMayRun(const Context& ctx, const RepoCheck& check,
                                const std::vector<std::vector<std::string>>& commands, const GitOptions& opts) {
  if (!check.repository || std::none_of(commands.begin(), commands.end(), [](const std::vector<std::string>& args) {
        return !args.empty() && args.front() == "add";
      })) {
    return Ok();
  }
  const std::string unseen = UnseenHook(check.hooks);
  if (unseen.empty()) return Ok();
  const std::set<std::string>* documented = KV_TRY(InstalledSections(ctx, opts));
  std::vector<std::string> read;
  const std::string refusal = EnteredFoldersRefusal(ctx, opts, check, documented, unseen, read, true);
  if (refusal.empty()) return Ok();
  return NotPlain(refusal);
}

}  // namespace

Result<GitResult> Run(const Context& ctx, std::string_view repo, const std::vector<std::string>& args,
                      const GitOptions& opts) {
  KV_TRY(CommandAllowed(args, opts));
  const bool push = args.front() == "push";
  // The checks are short reads under the time-out, whatever the command itself waits for.
  GitOptions reads = opts;
  reads.wait_for_hooks = false;
  const RepoCheck check = KV_TRY(Check(ctx, repo, reads));
  const bool hooks = RunsHooks(args, opts);
  if (hooks) {
    KV_TRY(HooksMayRun(check));
    KV_TRY(NestedRepositoriesMayRun(ctx, check, {args}, reads));
  }
  if (push) {
    KV_TRY(CheckPushTarget(ctx, repo, args, check.guard, reads));
    KV_TRY(CheckPushLfs(ctx, repo, check, reads));
  }
  Ran r = KV_TRY(Exec(ctx, CommandArgv(ctx, repo, check, args, reads), opts, hooks ? check.hook_guard : check.guard));
  return GitResult{std::move(r.out), std::move(r.err), r.exit_code};
}

Result<std::vector<GitResult>> RunAll(const Context& ctx, std::string_view repo,
                                      const std::vector<std::vector<std::string>>& commands, GitOptions opts) {
  opts.allow_push = false;
  opts.wait_for_hooks = false;
  for (const std::vector<std::string>& args : commands) KV_TRY(CommandAllowed(args, opts));
  const RepoCheck check = KV_TRY(Check(ctx, repo, opts));
  const bool hooks = std::any_of(commands.begin(), commands.end(),
                                 [&](const std::vector<std::string>& args) { return RunsHooks(args, opts); });
  if (hooks) {
    KV_TRY(HooksMayRun(check));
    KV_TRY(NestedRepositoriesMayRun(ctx, check, commands, opts));
  }
  std::vector<std::vector<std::string>> argvs;
  for (const std::vector<std::string>& args : commands) argvs.push_back(CommandArgv(ctx, repo, check, args, opts));
  std::vector<GitResult> out;
  for (Result<Ran>& r : ExecAll(ctx, std::move(argvs), opts, hooks ? check.hook_guard : check.guard)) {
    if (!r) return std::unexpected(r.error());
    out.push_back(GitResult{std::move(r->out), std::move(r->err), r->exit_code});
  }
  return out;
}

namespace {

// Where a push to `remote` goes, for asking those addresses themselves: the repository
// checked, the push target allowed, and every push address of the remote, none of which may
// read as an option (--upload-pack names a program). Options without input or index.
struct PushAddresses {
  GitOptions quiet;
  RepoCheck check;
  std::vector<std::string> urls;
};

Result<PushAddresses> PushAddressesOf(const Context& ctx, std::string_view repo, std::string_view remote,
                                      const GitOptions& opts) {
  PushAddresses p;
  p.quiet = opts;
  p.quiet.wait_for_hooks = false;  // asking a remote runs no hook of the user's
  p.quiet.input.reset();
  p.quiet.combine_output = false;
  p.quiet.index_file.reset();
  p.check = KV_TRY(Check(ctx, repo, p.quiet));
  const std::string name(remote);
  KV_TRY(CheckPushTarget(ctx, repo, {"push", name}, p.check.guard, p.quiet));
  p.urls = GitLines(ctx, repo, p.check.guard, p.quiet, {"remote", "get-url", "--push", "--all", name});
  if (p.urls.empty()) return ErrKind(ErrorKind::kInvalid, "git: the repository has no remote named {}", name);
  for (const std::string& url : p.urls) {
    if (url.starts_with("-")) return ErrKind(ErrorKind::kInvalid, "git: the push address {} is no address", base::Quote(url));
  }
  return p;
}

}  // namespace

Result<std::vector<std::string>> RemoteBranchTips(const Context& ctx, std::string_view repo, std::string_view remote,
                                                  std::string_view branch, const GitOptions& opts) {
  const auto [quiet, check, urls] = KV_TRY(PushAddressesOf(ctx, repo, remote, opts));
  const std::string ref = "refs/heads/" + std::string(branch);
  std::vector<std::string> tips;
  for (const std::string& url : urls) {
    std::vector<std::string> argv = Prefix(repo);
    argv.insert(argv.end(), {"ls-remote", "--", url, ref});
    Ran r = KV_TRY(Exec(ctx, std::move(argv), quiet, check.guard));
    if (r.exit_code != 0) {
      return Err("git ls-remote {}: exit status {}: {}", url, r.exit_code,
                 GitResult{r.out, r.err, r.exit_code}.Said());
    }
    // "<object>\t<ref>" lines; a pattern matches the ends of longer names too.
    std::string tip;
    for (const std::string& line : base::Split(r.out, "\n")) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos && line.substr(tab + 1) == ref) tip = line.substr(0, tab);
    }
    tips.push_back(std::move(tip));
  }
  return tips;
}

Result<std::vector<bool>> RemoteBranchHolds(const Context& ctx, std::string_view repo, std::string_view remote,
                                            std::string_view branch, std::string_view commit, int depth,
                                            const GitOptions& opts) {
  const auto [quiet, check, urls] = KV_TRY(PushAddressesOf(ctx, repo, remote, opts));
  std::string tmp = base::CurrentEnv()->Get("TMPDIR").value_or("/tmp");
  if (tmp.empty()) tmp = "/tmp";
  std::vector<bool> out;
  for (const std::string& url : urls) {
    std::string dir = (fs::path(tmp) / "kelvanto-holds-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return Err("make a folder in {}: {}", tmp, std::strerror(errno));
    // A bare repository of nothing but what the remote sends: its own hooks never run.
    ConfigGuard scratch_guard = check.guard;
    scratch_guard.config.emplace_back("core.hooksPath", "/dev/null");
    auto in_scratch = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {"-C", dir};
      const std::vector<std::string> safety = SafetyOptions();
      argv.insert(argv.end(), safety.begin(), safety.end());
      argv.insert(argv.end(), args.begin(), args.end());
      return Exec(ctx, std::move(argv), quiet, scratch_guard);
    };
    const std::string ref = "refs/heads/" + std::string(branch);
    Result<Ran> r = in_scratch({"init", "-q", "--bare", "."});
    if (r && r->exit_code == 0) {
      r = in_scratch({"fetch", "-q", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head",
                      "--depth=" + std::to_string(depth), url, "+" + ref + ":" + ref});
    }
    if (r && r->exit_code == 0) r = in_scratch({"rev-list", ref});
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!r) return std::unexpected(r.error());
    if (r->exit_code != 0) {
      return Err("git fetch {}: exit status {}: {}", url, r->exit_code, GitResult{r->out, r->err, r->exit_code}.Said());
    }
    bool holds = false;
    for (const std::string& line : base::Split(r->out, "\n")) holds = holds || line == commit;
    out.push_back(holds);
  }
  return out;
}

Result<std::vector<std::string>> GuardedEnv(const Context& ctx, std::string_view repo,
                                            std::vector<std::string> base) {
  GitOptions opts;
  ConfigGuard guard = KV_TRY(Check(ctx, repo, opts)).guard;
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
