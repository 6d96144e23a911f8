#pragma once
// The one way the application runs git on a folder the user chose.
//
// A repository's own files (its configuration, its .git folder) are untrusted input: a cloned
// project, a downloaded archive, a folder a model prepared. git features keep appearing that
// run a program or reach another repository from them (fsmonitor, filters, diff drivers,
// hooks, lazy fetches of a partial clone, submodules, alternates, a .git file naming another
// repository), so git runs only on a plain repository:
//
//   - its git folder, common folder and object store lie, after links, inside the folder's
//     repository (or it is a linked worktree of such a repository); no alternates; no link
//     inside a git folder leaves it;
//   - its own configuration holds only keys the table in git_config.cpp finds inert or that
//     Run replaces, and other tools' sections that nothing the commands start reads; a key it
//     refuses refuses every command, named with the reason;
//   - git never starts automatic gc or maintenance, never enters a submodule, and the
//     repository's own .git/hooks never run (the user's global or system hooks path does,
//     for commands that may update a ref or the index; a read runs no hook at all); where a
//     hook of the user's could run git without that path, such commands are refused while
//     the repository holds hooks of its own, or a key that changes what that git runs
//     (`alias.*`), or while a git folder that git may enter from it (a checked-out
//     submodule's, nested ones', a repository in the work tree that `git add -A` makes a
//     submodule) holds a hook or a setting that the folder's own would be refused for.
//
// Anything else is refused with an error that names what made it not plain. The check runs
// once per folder and is repeated only when one of the files it read has changed (a few
// stat calls: the configuration files git read, included ones too, and the repository's own),
// so a tool call pays for it once. git runs with an explicit environment, only the network
// transports git, http, https and ssh (never "file": a repository on this computer would run
// its own programs), objects as committed (no replace refs, no grafts), diffs in one form (no
// colour, a/ b/ prefixes), and a time-out inside the caller's context.
// What the user set in their own (global or system) configuration stays in force:
//
//   auto r = repo::Run(ctx, root, {"status", "--porcelain"});
//   if (!r) return r.error();          // refused, git could not run, timed out or was cancelled
//   if (r->exit_code != 0) ...         // git ran and failed; r->err says why
//
// Stateless but for the check's memo (guarded): any thread may call Run at any time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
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
  // The command runs the user's hooks (a commit; a push, whose pre-push hook may upload
  // git-lfs's files): it waits for them as git in a terminal does, ended only by the context
  // (the turn's stop). `timeout` still bounds the checks Run makes before it.
  bool wait_for_hooks = false;
  // stdin of git; /dev/null when absent.
  std::optional<std::string> input;
  // stderr joins stdout (interleaved as written) and `err` stays empty.
  bool combine_output = false;
  // Allows "push", the one command that reaches a remote (and with it the user's credential
  // helpers and ssh); only an explicit request of the user's agent to publish asks for it.
  bool allow_push = false;
  // An index of the caller's own making (a scratch file in a folder of its own) that git reads
  // and writes instead of the repository's.
  std::optional<std::string> index_file;
};

struct GitResult {
  std::string out;
  std::string err;
  int exit_code = 0;
  // What git said, for an error text: stderr, then stdout, each trimmed. Parsers read `out`
  // alone: git prints warnings and hints on stderr while it succeeds.
  std::string Said() const;
};

// Runs `git -C <repo> <safety options> <args...>`. args[0] is the git command and must be
// one of git's own commands (an alias could run a shell); global options are not taken from
// callers. Errors: an invalid command, git missing, a repository that is not plain ("git: the
// repository is not plain: ...", kind kInvalid), a push to a repository on this computer or
// through a remote helper, a push of files kept in Git LFS (kind kInvalid),
// "git command timed out" (kind kDeadline) when the time-out ended it, the context's error
// when the context ended. A git that ran and failed is a result with its exit code.
Result<GitResult> Run(const Context& ctx, std::string_view repo, const std::vector<std::string>& args,
                      const GitOptions& opts = {});

// Commands that only read and need no answer of each other, run at once after one check
// (push is never among them); results in order. Errors: those of Run, the first in order.
Result<std::vector<GitResult>> RunAll(const Context& ctx, std::string_view repo,
                                      const std::vector<std::vector<std::string>>& commands, GitOptions opts = {});

// One entry of `git config -z --show-scope [--show-origin] --list`.
struct ConfigEntry {
  std::string scope;  // "system", "global", "local", "worktree", "command"
  std::string key;    // canonical: section and variable in lower case
  std::string value;
  bool has_value = true;  // false for a bare "key" line (a boolean true)
  std::string origin;     // with origins: "file:<path>" (relative to the folder), "command line:", ...
};

// "scope\0key\nvalue\0" records (a bare key has no "\n" part); with origins
// "scope\0origin\0key\nvalue\0".
std::vector<ConfigEntry> ParseScopedConfig(std::string_view z, bool with_origin = false);

// What a hook of the user's is seen to start, known only for a hook this tool recognises
// whole (the hooks git-lfs, pre-commit and git-secrets write, git's own samples).
struct ProgramReach {
  // Programs it starts whose documentation lists what they read: "git-lfs", "git-secrets",
  // "pre-commit".
  std::set<std::string> known;
  // Sections of the settings it reads itself (`git config <key>`).
  std::set<std::string> sections;
  // Why this tool cannot see what it starts (a hook it does not recognise): that may start
  // any program, clear any variable and read any setting. Empty when the hook is seen through.
  std::string unseen;
  // pre-commit: the configuration file whose hooks it runs, as the script names it.
  std::optional<std::string> precommit_config;
  // Programs it starts by their path (pre-commit's python): seen through only outside the
  // folder, which can rewrite what lies in it.
  std::vector<std::string> paths;
};
ProgramReach ReachOfHook(std::string_view text);

// A program that the user's own configuration makes git start as the tools' commands run:
// where it is named ("the user's filter.lfs.process", "the user's hook <path>") and its text
// (the key's value, the hook file's contents). A hook has its name and what it is seen to
// start; a program one of the user's keys names is known by the words of its command line.
struct StartedProgram {
  std::string where, text;
  std::string hook;
  ProgramReach reach;
};
// A hook of the user's hooks path, read.
StartedProgram UserHook(std::string path, std::string name, std::string text);
// The programs the user's own keys name (filter and merge drivers, credential helpers, ssh
// and askpass, signing programs, trailer commands), in order.
std::vector<StartedProgram> ConfiguredPrograms(const std::vector<ConfigEntry>& entries);

// A hook of the user's that starts something this tool cannot see into, as a refusal says it:
// "the user's hook /h/pre-commit is not a hook this tool recognises, and may start any
// program". Empty when every hook is recognised (or there is none).
std::string UnseenHook(const std::vector<StartedProgram>& programs);

// What Run does with a key of the repository's own configuration (any scope but the user's
// "system", "global" and "command"), from the table in git_config.cpp: `why` is that row's
// reason. `documented` holds the sections the installed git documents (see
// DocumentedSections); without it, only the table's own sections count as git's. A section
// that is not git's is refused only when one of `programs` reads it (without them, none runs).
struct KeyVerdict {
  enum Kind { kInert, kReplaced, kRefused } kind = kRefused;
  std::string why;
  // Inert for the tools' own commands, but it changes what a git command run by a hook of the
  // user's starts (`alias.*`: git takes the repository's alias over the user's): GuardConfig
  // refuses it for the commands that run hooks while one of them is unseen.
  bool hook_command = false;
};
KeyVerdict JudgeRepositoryKey(const ConfigEntry& entry, const std::set<std::string>* documented = nullptr,
                              const std::vector<StartedProgram>* programs = nullptr);
// Whether the repository may hold the key (in canonical form), whatever its value, with no
// program of the user's running.
bool RepositoryKeyAllowed(std::string_view scope, std::string_view key);

// The sections of the variables `git help --config` lists, in lower case.
std::set<std::string> DocumentedSections(std::string_view help_config);
// The sections the table sorts, in its order.
std::vector<std::string> TableSections();

// What Run makes of the configuration.
struct ConfigGuard {
  // Settings given to git after every configuration file, in order.
  std::vector<std::pair<std::string, std::string>> config;
  // Whether a repository key is refused, the first such key as written (it may be empty: a
  // refusal is told by `refused`, never by the key) and the table's reason. `config` holds
  // the settings only when nothing is refused.
  bool refused = false;
  std::string refused_key, refused_why;
  // The file that sets the refused key when it is not git's configuration (".lfsconfig").
  std::string refused_file;
  // The repository's keys whose value git does not get (the user's or git's default is used
  // instead), in the order the repository set them.
  std::vector<std::string> replaced;
  // Replaced keys given git's default, the user having no value: where the user's environment
  // names the program instead (GIT_SSH, SSH_ASKPASS), Run gives git that.
  std::vector<std::string> defaulted;
  // The repository names a signing key and the user none: Run gives git the committer's
  // identity, which is what git signs with by default.
  bool signing_key_from_ident = false;
};
// `hooks`: the user's hooks that the tools' commands may run; with one of them not
// recognised, a repository key the table replaces is refused instead (git's replacement
// reaches a hook's own git only through variables the hook can clear), names quoted in output
// (core.quotepath) aside. The user's keys' programs are read from `entries`. `lfsconfig`: the folder's .lfsconfig, judged when git-lfs may run.
// While git-lfs may run, a repository's key whose name holds "=" and every further line of
// its value are judged as the settings git-lfs reads them as (LfsReadsAsKeys).
// `origin_lfs_servers`: values of git-lfs's server keys (lfs.url, lfs.pushurl,
// remote.<x>.lfsurl, remote.<x>.lfspushurl) that name the origin's own LFS server
// (SameLfsServer in git_lfs.h); such a key is allowed, any other value refused.
ConfigGuard GuardConfig(const std::vector<ConfigEntry>& entries, const std::set<std::string>* documented = nullptr,
                        const std::vector<StartedProgram>& hooks = {},
                        const std::vector<ConfigEntry>* lfsconfig = nullptr,
                        const std::set<std::string>* origin_lfs_servers = nullptr);

// git-lfs reads `git config -l` line by line and splits each line at its first "=", so a key
// whose name holds "=" is another setting to it (`remote.origin.lfspushurl=http://h/x.url`
// with the value "zz" reads as remote.origin.lfspushurl "http://h/x.url=zz"), and a value
// holding a line break gives it a setting for each further line: those settings (the key's
// own line first), keys lower-cased, with the entry's scope and origin. Lines that give no
// name git could give a setting are left out: nothing asks for them.
std::vector<ConfigEntry> LfsReadsAsKeys(const ConfigEntry& entry);
// A value as git-lfs reads it: its first line.
std::string LfsReadsAsValue(std::string_view value);
// The values, as git-lfs reads them, of git-lfs's server keys that the repository sets (its
// values' further lines included) and that the folder's .lfsconfig sets.
std::set<std::string> LfsServerValues(const std::vector<ConfigEntry>& entries,
                                      const std::vector<ConfigEntry>* lfsconfig = nullptr);
// Whether `program` ("git-lfs") may run as the tools' commands run: the user's keys or hooks
// start it, or a hook of the user's starts what this tool cannot see into.
bool MayRun(const std::vector<ConfigEntry>& entries, const std::vector<StartedProgram>& hooks,
            std::string_view program);

// Where the folder's repository keeps its data. Errors name what is not plain: a git folder
// or common folder outside `top` (a .git file, a .git link, a commondir file), alternates, a
// link inside the git folder that leads out of it.
Status CheckDataLocation(std::string_view top, std::string_view git_dir, std::string_view common_dir);

// The folder as Run sees it. `repository` is false when git finds no repository there (the
// other paths are then empty).
struct RepoCheck {
  bool repository = false;
  std::string top, git_dir, common_dir;  // links resolved
  // Why git found none, in its own words (it may refuse a folder another user owns).
  std::string git_said;
  // For commands that run no hook (reads, and writes of the work tree or of a scratch index):
  // the user's hooks path is switched off for them too, so no hook's verdict refuses them.
  ConfigGuard guard;
  // For commands that may run the user's hooks (a commit, a switch, a push, any ref or index
  // update): their hooks path is the user's, and the user's hooks count.
  ConfigGuard hook_guard;
  // Why those commands are refused while reads are not ("" when they are not): what the
  // folder sets that a hook of the user's may undo or read, or, with a hook of the user's this
  // tool does not recognise, a hook of the folder's own that such a hook's git would run
  // (OwnHook), or a hook or setting of another git folder such a hook's git may enter (a
  // submodule's, judged like the folder's own).
  std::string hooks_refused;
  // The user's hooks the tools' commands may run.
  std::vector<StartedProgram> hooks;
};

// Whether `args` run the user's hooks: every command but those that only read or write the
// work tree (a listing of branches among them), and any that works on a scratch index of the
// caller's (GitOptions::index_file).
bool RunsHooks(const std::vector<std::string>& args, const GitOptions& opts);
// Ok when commands that run the user's hooks may run on the checked folder, else Run's
// refusal for them ("git: the repository is not plain: ...", kind kInvalid).
Status HooksMayRun(const RepoCheck& check);

// Every hook git may run from the user's own hooks path as the tools' commands run, directly
// or through another hook's git: each file of that folder git may execute (git's *.sample
// files aside, which git never runs), recognised for what it starts. `read` gets the folder
// (with a trailing slash: its listing is watched) and each file, so that a hook installed
// later is seen. None without a hooks path of the user's: the repository's own never run.
// pre-commit's script runs the hooks its configuration names, and first the hook it replaced
// (<name>.legacy, a file of the same folder): with a configuration in the folder they are the
// folder's own (pre-commit's design, which the user chose), with one elsewhere they are
// programs this tool cannot see into; so is a python of pre-commit's that lies in the folder.
// `in_folder`: whether a path, links resolved, lies in the folder (its contents can rewrite it).
std::vector<StartedProgram> UserHooks(const RepoCheck& check, const std::vector<ConfigEntry>& config,
                                      std::vector<std::string>& read,
                                      const std::function<bool(const std::filesystem::path&)>& in_folder);

// What git would run from the folder's own hooks folder (<common folder>/hooks, where git
// looks when no hooks path is set, as for a hook's git run without the environment Run gives
// it), as a refusal says it: the first file git may execute (git's *.sample files aside), or
// the folder itself when this tool cannot list it or it holds more files than this tool reads.
// Empty when it holds none (or there is no such folder). `read` gets the folder (with a
// trailing slash: its listing is watched) and each file, so that a hook added later is seen.
std::string OwnHook(const RepoCheck& check, std::vector<std::string>& read);

// The repository check Run makes before every command, remembered per folder until a file
// it read changes. Errors: those of Run that come before the command runs.
Result<RepoCheck> CheckRepository(const Context& ctx, std::string_view repo,
                                  std::chrono::milliseconds timeout = kDefaultGitTimeout);

// Where a push to `remote` landed, asked of the remote itself: for each address a push to it
// goes to (its push URLs, as a push resolves them), the commit that the remote's
// refs/heads/<branch> names ("" when it has none), in git's full form. Each is asked with
// `git ls-remote <address> refs/heads/<branch>` under the same guards as a push. Errors: those
// of Run before a push runs; git's failure ("git ls-remote <address>: exit status N: ...").
Result<std::vector<std::string>> RemoteBranchTips(const Context& ctx, std::string_view repo, std::string_view remote,
                                                  std::string_view branch, const GitOptions& opts = {});

// Whether the branch a push to `remote` went to holds `commit` in its last `depth` commits,
// asked of the remote itself: for each address a push to it goes to (as RemoteBranchTips), in
// its order, the branch's recent history fetched into a scratch repository of its own (the
// folder's own is left as it is) under the same guards as a push. A remote that built on the
// push (a bot's commit on top) holds it; one whose branch went elsewhere does not. Errors:
// those of RemoteBranchTips; git's failure ("git fetch <address>: exit status N: ...").
Result<std::vector<bool>> RemoteBranchHolds(const Context& ctx, std::string_view repo, std::string_view remote,
                                            std::string_view branch, std::string_view commit, int depth = 100,
                                            const GitOptions& opts = {});

// The branch HEAD names ("" when detached), read from a checked repository's git folder.
std::string CurrentBranch(const RepoCheck& check);

// The environment for another program that runs git on `repo` itself and reaches its remote
// (gh): `base` with the same guards as a push, all as GIT_CONFIG_* variables so that every
// git it starts inherits them. Errors: those of Run that come before git runs.
Result<std::vector<std::string>> GuardedEnv(const Context& ctx, std::string_view repo,
                                            std::vector<std::string> base);

// The fixed options Run puts before every command (exposed for tests).
std::vector<std::string> SafetyOptions();

}  // namespace kelvanto::repo
