#include "repo/git.h"
#include "repo/git_lfs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "executil/executil.h"
#include "repo/test_util.h"
#include "tests/support/temp_home.h"

namespace kelvanto::repo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Plain git, as the test's own tool for building repositories.
void PlainGit(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  auto cmd = executil::Command("git", args);
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::ToStdout());
  Status ran = cmd.Run();
  ASSERT_TRUE(ran) << "git " << args[6] << ": " << cmd.CapturedStdout();
}

std::vector<std::string> Markers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A repository whose configuration runs a program from every place git looks for one while
// reading: the fsmonitor, a clean/smudge filter, a textconv driver, an external diff driver,
// a post-checkout hook and a shell alias. Each program leaves a marker file in markers().
// Two commits on "main", a branch "old" at the first; the work tree is made dirty so that
// status must hash files through the clean filter.
class HostileRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo());
    fs::create_directories(markers());
    PlainGit(repo(), {"init", "-q", "-b", "main"});
    WriteText(repo() / ".gitattributes", "a.txt filter=evil diff=conv\nb.txt diff=ext\n");
    WriteText(repo() / "a.txt", "one\n");
    WriteText(repo() / "b.txt", "one\n");
    PlainGit(repo(), {"add", "."});
    PlainGit(repo(), {"commit", "-q", "-m", "first"});
    PlainGit(repo(), {"branch", "old"});
    WriteText(repo() / "a.txt", "two\n");
    WriteText(repo() / "b.txt", "two\n");
    PlainGit(repo(), {"commit", "-q", "-am", "second"});

    auto mark = [&](const char* name) { return "touch '" + (markers() / name).string() + "'"; };
    PlainGit(repo(), {"config", "core.fsmonitor", mark("fsmonitor") + "; echo"});
    PlainGit(repo(), {"config", "filter.evil.clean", mark("clean") + "; cat"});
    PlainGit(repo(), {"config", "filter.evil.smudge", mark("smudge") + "; cat"});
    PlainGit(repo(), {"config", "filter.evil.required", "true"});
    PlainGit(repo(), {"config", "diff.conv.textconv", mark("textconv") + "; cat"});
    PlainGit(repo(), {"config", "diff.ext.command", mark("extdiff") + "; true"});
    PlainGit(repo(), {"config", "alias.evil", "!" + mark("alias")});
    fs::path hook = repo() / ".git" / "hooks" / "post-checkout";
    WriteText(hook, "#!/bin/sh\n" + mark("hook") + "\n");
    fs::permissions(hook, fs::perms::owner_all);
    ASSERT_TRUE(Markers(markers()).empty()) << "setting the traps must not spring them";
  }

  // New content of the same size (status must read it to know) and a new modification time.
  void MakeDirty() {
    WriteText(repo() / "a.txt", "TWO\n");
    WriteText(repo() / "b.txt", "TWO\n");
  }

  fs::path repo() const { return dir_.path() / "repo"; }
  fs::path markers() const { return dir_.path() / "markers"; }

  TempDir dir_;
  Context ctx_ = Context::Background();
};

// The fixture is only worth something if plain git does run its programs.
TEST_F(HostileRepo, PlainGitRunsTheRepositorysPrograms) {
  MakeDirty();
  PlainGit(repo(), {"status", "--porcelain"});
  PlainGit(repo(), {"diff"});
  PlainGit(repo(), {"checkout", "-q", "--", "."});
  PlainGit(repo(), {"switch", "-q", "old"});
  EXPECT_EQ(Markers(markers()),
            (std::vector<std::string>{"clean", "extdiff", "fsmonitor", "hook", "smudge", "textconv"}));
}

// Those keys make the repository one git is not run on: every command is refused, naming
// the first key off the list (core.fsmonitor is one Run replaces), and nothing starts.
TEST_F(HostileRepo, RunRefusesEveryCommandNamingTheKey) {
  MakeDirty();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status", "--porcelain"}, std::vector<std::string>{"diff"},
        std::vector<std::string>{"log", "-p", "-2"}, std::vector<std::string>{"blame", "HEAD", "--", "a.txt"},
        std::vector<std::string>{"checkout", "-q", "--", "."}, std::vector<std::string>{"switch", "-q", "old"},
        std::vector<std::string>{"rev-parse", "--show-toplevel"}}) {
    auto r = repo::Run(ctx_, repo().string(), args);
    ASSERT_FALSE(r) << args[0];
    EXPECT_TRUE(is(r.error(), ErrorKind::kInvalid)) << r.error().text();
    EXPECT_NE(r.error().text().find("not plain: its configuration sets filter.evil.clean"), std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(Markers(markers()), std::vector<std::string>{});
}

TEST_F(HostileRepo, RefusesWhatItCannotMakeSafe) {
  for (std::vector<std::string> args : {std::vector<std::string>{"evil"}, std::vector<std::string>{},
                                        std::vector<std::string>{"-c", "core.fsmonitor=x", "status"},
                                        std::vector<std::string>{"--exec-path=/tmp", "status"},
                                        // Reaching a remote needs the caller's explicit consent.
                                        std::vector<std::string>{"push", "origin"}}) {
    auto r = repo::Run(ctx_, repo().string(), args);
    ASSERT_FALSE(r) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(is(r.error(), ErrorKind::kInvalid)) << r.error().text();
  }
}

TEST(Git, FailuresAreResultsWithTheirExitCode) {
  TempDir dir;
  auto r = repo::Run(Context::Background(), dir.path().string(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 128);
  EXPECT_NE(r->err.find("not a git repository"), std::string::npos) << r->err;

  GitOptions combined;
  combined.combine_output = true;
  r = repo::Run(Context::Background(), dir.path().string(), {"rev-parse", "--show-toplevel"}, combined);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("not a git repository"), std::string::npos) << r->out;
  EXPECT_EQ(r->err, "");

  auto cancelled = Context::Background().WithCancel();
  cancelled.second();
  auto c = repo::Run(cancelled.first, dir.path().string(), {"status"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrorKind::kCanceled)) << c.error().text();
}

// What the user set up stays; what the repository may hold but Run replaces gives way to it.
TEST(Git, GuardKeepsTheUsersOwnSettings) {
  using namespace std::string_literals;
  const std::string z = "global\0commit.gpgsign\0"s "global\0gpg.program\nmy-gpg\0"s
                        "local\0gpg.program\nevil\0"s "system\0credential.https://a.example.helper\nsys\0"s
                        "global\0credential.helper\nmine\0"s "local\0credential.helper\nevil\0"s
                        "local\0core.sshcommand\nevil\0"s "global\0core.askpass\nmy-askpass\0"s
                        "global\0core.hookspath\n~/hooks\0"s "local\0core.hookspath\n.husky\0"s;
  std::vector<ConfigEntry> entries = ParseScopedConfig(z);
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_FALSE(entries[0].has_value);
  ConfigGuard g = GuardConfig(entries);
  EXPECT_FALSE(g.refused);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(g.config, (Pairs{{"gpg.program", "my-gpg"},
                             {"core.sshcommand", "ssh"},
                             {"credential.helper", ""},
                             {"credential.https://a.example.helper", "sys"},
                             {"credential.helper", "mine"},
                             {"core.hooksPath", "~/hooks"}}));
  // The result says which of the repository's settings git did not get.
  EXPECT_EQ(g.replaced, (std::vector<std::string>{"gpg.program", "credential.helper", "core.sshcommand", "core.hookspath"}));
  // A repository value that is already the one git gets replaces nothing.
  EXPECT_EQ(GuardConfig(ParseScopedConfig("local\0commit.gpgsign\nfalse\0local\0commit.gpgsign\ntrue\0"s)).replaced,
            std::vector<std::string>{"commit.gpgsign"});
  EXPECT_EQ(GuardConfig(ParseScopedConfig("local\0commit.gpgsign\nfalse\0"s)).replaced, std::vector<std::string>{});
  // A protection the repository switches off takes the user's value (for every address when
  // the repository names one), else git's default; its push options give way to the user's.
  g = GuardConfig(ParseScopedConfig("global\0push.pushoption\nmine\0local\0push.pushoption\ntheirs\0"s
                                    "local\0credential.protectprotocol\nfalse\0global\0credential.sanitizeprompt\nfalse\0"s
                                    "local\0credential.https://a.example.sanitizeprompt\nfalse\0"s));
  EXPECT_EQ(g.config, (Pairs{{"credential.protectprotocol", "true"},
                             {"credential.https://a.example.sanitizeprompt", "false"},
                             {"push.pushOption", ""},
                             {"push.pushOption", "mine"},
                             {"core.hooksPath", "/dev/null"}}));
  EXPECT_EQ(g.defaulted, std::vector<std::string>{"credential.protectprotocol"});
  // Without a hooks path of the user's, the repository's own hooks are switched off.
  EXPECT_EQ(GuardConfig(ParseScopedConfig("global\0credential.helper\nmine\0"s)).config,
            (Pairs{{"core.hooksPath", "/dev/null"}}));
}

// The repository's own keys against the table: what git init and clone, husky, git-lfs, git
// maintenance, scalar, an editor, gh, git flow, git gui, git secrets, a sparse checkout and
// git submodule init write passes, and so do the settings projects and users make (an alias,
// Git for Windows' keys); a transport, proxy, helper, driver, hook or another repository's
// data is refused by name, whatever its case or however its subsection is spelled. Another
// tool's section is the folder's data unless a program the user's configuration starts reads
// it (see OtherToolsSectionsAreDataUnlessAProgramThatRunsReadsThem).
TEST(Git, RepositoryKeysAreSortedByWhatGitDoesWithThem) {
  const char* allowed[] = {
      "core.repositoryformatversion", "core.filemode", "core.bare", "core.logallrefupdates", "core.ignorecase",
      "core.precomposeunicode", "core.symlinks", "core.autocrlf", "core.eol", "core.untrackedcache",
      "core.hookspath", "core.fsmonitor", "core.sshcommand", "core.pager", "core.editor", "sequence.editor",
      "credential.https://a.example.helper", "credential.https://a.example.username", "extensions.objectformat",
      "extensions.worktreeconfig", "core.sparsecheckout", "core.sparsecheckoutcone", "remote.origin.url",
      "remote.origin.pushurl", "remote.origin.fetch", "remote.up.stream.gh-resolved", "remote.fork.github-pr-remote",
      "branch.main.remote", "branch.main.merge", "branch.main.rebase", "branch.feature/x.vscode-merge-base",
      "branch.autosetupmerge", "user.name", "user.email", "user.signingkey", "pull.rebase", "pull.ff",
      "push.default", "push.autosetupremote", "merge.ff", "merge.conflictstyle", "fetch.prune", "rerere.enabled",
      "diff.renames", "diff.algorithm", "status.showuntrackedfiles", "rebase.autostash", "init.defaultbranch",
      "blame.ignorerevsfile", "commit.template", "gc.auto", "gc.pruneexpire", "http.postbuffer",
      "http.https://a.example.postbuffer", "color.ui", "color.diff.meta", "index.version", "feature.manyfiles",
      "maintenance.auto", "maintenance.strategy", "submodule.active", "submodule.lib/x.url",
      "submodule.lib/x.active", "submodule.recurse", "lfs.repositoryformatversion",
      "lfs.https://a.example/x.git/info/lfs.access", "gitflow.branch.master", "gitflow.prefix.feature",
      "gui.wmstate", "gui.geometry", "secrets.patterns", "secrets.allowed", "alias.st", "alias.co",
      "diff.submodule", "submodule.s.ignore", "submodule.s.update", "core.longpaths", "core.fscache",
      "credential.validate", "credential.https://dev.azure.com.usehttppath", "tig.show-changes",
      "trailer.sign.key", "trailer.where", "difftool.prompt", "mergetool.vimdiff.layout", "protocol.version",
      "diff.tex.funcname", "diff.tex.xfuncname",
      // Other tools' sections, with no program of the user's running.
      "absorb.maxstack", "git-town.main-branch", "git-town-branch.feature.parent", "branchless.core.mainbranch",
      "b4.send-series-to", "magit.hideuntracked", "forge.remote", "cola.tabwidth", "hub.protocol",
      "revise.autosquash", "delta.navigate", "diff-so-fancy.markemptylines", "git-ftp.url",
      "gitpublishprofile.default.to", "gcrypt.participants", "remote-hg.hg-git-compat",
      "delete-merged-branches.required", "lfs.url", "secrets.providers", "unknown.key",
  };
  for (const char* key : allowed) {
    EXPECT_TRUE(RepositoryKeyAllowed("local", key)) << key;
  }
  const char* refused[] = {
      "extensions.partialclone", "remote.origin.promisor", "remote.origin.partialclonefilter",
      "remote.origin.uploadpack", "remote.origin.receivepack", "remote.origin.push", "remote.origin.mirror",
      "remote.origin.proxy", "remote.origin.vcs", "core.worktree", "core.gitproxy", "core.alternaterefscommand",
      "core.excludesfile", "url.evil.insteadof", "http.proxy", "http.https://a.example.proxy", "http.sslverify",
      "http.extraheader", "filter..clean", "filter.lfs.process", "filter.a=b.clean", "diff.external",
      "diff.x.textconv", "merge.x.driver", "include.path", "trailer.x.command", "trailer.x.cmd",
      "includeif.onbranch:main.path", "submodule.s.command", "difftool.x.driver",
      "protocol.allow", "protocol.file.allow", "uploadpack.packobjectshook",
      "remote.url", "core.notdocumented", "color", "gitflow..x", "",
  };
  for (const char* key : refused) {
    EXPECT_FALSE(RepositoryKeyAllowed("local", key)) << key;
  }
  // A sparse checkout's worktree file is the repository's like its local one.
  EXPECT_TRUE(RepositoryKeyAllowed("worktree", "core.sparsecheckout"));
  EXPECT_FALSE(RepositoryKeyAllowed("worktree", "core.worktree"));
  // A refusal says why, naming the shape.
  EXPECT_NE(JudgeRepositoryKey({"local", "remote.origin.promisor", "true"}).why.find("a partial clone"),
            std::string::npos);
  // A refusal names that key's own harm, not its row's neighbours'.
  EXPECT_EQ(JudgeRepositoryKey({"local", "core.worktree", "/x"}).why, "moves the work tree outside the folder");
  EXPECT_EQ(JudgeRepositoryKey({"local", "remote.origin.mirror", "true"}).why,
            "a mirror remote has a push send every ref");
  EXPECT_EQ(JudgeRepositoryKey({"local", "http.https://a.example.followredirects", "true"}).why,
            "lets a server send the request, credentials and all, on to another");
  EXPECT_EQ(JudgeRepositoryKey({"local", "http.sslverify", "false"}).why,
            "decides which server is trusted with the user's credentials");
  // A section the installed git documents but the table does not sort is git's own, and
  // refused; one nobody documents is another tool's.
  const std::set<std::string> newer = {"hook"};
  EXPECT_NE(JudgeRepositoryKey({"local", "hook.x.command", "x"}, &newer).why.find("git's own"), std::string::npos);
  EXPECT_EQ(JudgeRepositoryKey({"local", "hook.x.command", "x"}).kind, KeyVerdict::kInert);
  // Some keys are judged by their value: an update command, and protections switched off.
  struct Valued {
    const char* key;
    const char* value;
    KeyVerdict::Kind kind;
  } valued[] = {
      {"submodule.s.update", "none", KeyVerdict::kInert},
      {"submodule.s.update", "rebase", KeyVerdict::kInert},
      {"submodule.s.update", "!touch /tmp/x", KeyVerdict::kRefused},
      {"credential.protectprotocol", "false", KeyVerdict::kReplaced},
      {"credential.https://a.example.sanitizeprompt", "false", KeyVerdict::kReplaced},
      {"core.protectntfs", "false", KeyVerdict::kReplaced},
      {"push.followtags", "true", KeyVerdict::kReplaced},
      {"push.pushoption", "ci.skip", KeyVerdict::kReplaced},
  };
  for (const Valued& v : valued) {
    EXPECT_EQ(JudgeRepositoryKey({"local", v.key, v.value}).kind, v.kind) << v.key << "=" << v.value;
  }

  using namespace std::string_literals;
  ConfigGuard g = GuardConfig(ParseScopedConfig("global\0alias.st\nstatus\0local\0user.name\nu\0"s
                                                "local\0remote.origin.push\n+refs/heads/*\0local\0gc.auto\n1\0"s));
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refused_key, "remote.origin.push");
  EXPECT_NE(g.refused_why.find("push refspec"), std::string::npos) << g.refused_why;
  // A key with no name is off the list too: the refusal must not read as "nothing refused",
  // which would leave git without the user's settings and the repository's hooks switched on.
  g = GuardConfig(ParseScopedConfig("local\0user.name\nu\0l\0\0local\0core.bare\nfalse\0"s));
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refused_key, "");
  EXPECT_TRUE(g.config.empty());
}

// Another tool's section is refused only while a program that reads it may run. A program
// the user's own keys name (a filter, a credential helper) is known by its command line:
// git-<name> reads <name> and git-<name>. A hook is known only when recognised: git-lfs and
// git-secrets by their documentation, a section a recognised hook reads with git config, and,
// for a hook not recognised, every section that is not git's.
TEST(Git, OtherToolsSectionsAreDataUnlessAProgramThatRunsReadsThem) {
  using namespace std::string_literals;
  const std::vector<StartedProgram> secrets_hook = {
      UserHook("/h/pre-commit", "pre-commit", testutil::SecretsHookText("pre_commit_hook"))};
  const std::vector<StartedProgram> lfs_hook = {UserHook("/h/pre-push", "pre-push", testutil::LfsHookText("pre-push"))};
  const std::vector<StartedProgram> dispatcher = {UserHook(
      "/h/pre-commit", "pre-commit",
      "#!/bin/sh\n# runs git secrets and git lfs from pre-commit.d\n"
      "for h in \"$(dirname \"$0\")\"/pre-commit.d/*; do \"$h\" \"$@\" || exit 1; done\n")};
  const std::string sample = testutil::GitSampleText("pre-commit");
  ASSERT_NE(sample.find("hooks.allownonascii"), std::string::npos);
  const std::vector<StartedProgram> reads_hooks = {UserHook("/h/pre-commit", "pre-commit", sample)};
  const std::vector<StartedProgram> lfs_filter =
      ConfiguredPrograms(ParseScopedConfig("global\0filter.lfs.process\ngit-lfs filter-process\0"s));
  ASSERT_EQ(lfs_filter.size(), 1u);
  EXPECT_EQ(lfs_filter[0].where, "the user's filter.lfs.process");
  struct Case {
    const char* key;
    const char* value;
    const std::vector<StartedProgram>* programs;
    KeyVerdict::Kind kind;
  } cases[] = {
      {"secrets.providers", "touch /tmp/x", nullptr, KeyVerdict::kInert},
      {"secrets.providers", "touch /tmp/x", &secrets_hook, KeyVerdict::kRefused},
      {"secrets.providers", "git secrets --aws-provider", &secrets_hook, KeyVerdict::kInert},
      {"secrets.patterns", "AKIA", &secrets_hook, KeyVerdict::kInert},
      {"secrets.providers", "touch /tmp/x", &lfs_filter, KeyVerdict::kInert},
      {"lfs.url", "https://elsewhere", &lfs_filter, KeyVerdict::kRefused},
      {"lfs.url", "https://elsewhere", &lfs_hook, KeyVerdict::kRefused},
      {"lfs.locksverify", "true", &lfs_filter, KeyVerdict::kInert},
      {"lfs.url", "https://elsewhere", &secrets_hook, KeyVerdict::kInert},
      // git-lfs's server on a remote: the folder's address data unless git-lfs may run.
      {"remote.origin.lfsurl", "https://elsewhere", nullptr, KeyVerdict::kInert},
      {"remote.origin.lfsurl", "https://elsewhere", &lfs_filter, KeyVerdict::kRefused},
      {"remote.origin.lfspushurl", "https://elsewhere", &lfs_hook, KeyVerdict::kRefused},
      {"remote.lfsdefault", "elsewhere", &lfs_hook, KeyVerdict::kRefused},
      {"remote.origin.url", "https://origin", &lfs_hook, KeyVerdict::kInert},
      // A hook that starts what cannot be seen into may start any of them.
      {"secrets.providers", "touch /tmp/x", &dispatcher, KeyVerdict::kRefused},
      {"secrets.patterns", "AKIA", &dispatcher, KeyVerdict::kInert},
      {"remote.origin.lfsurl", "https://elsewhere", &dispatcher, KeyVerdict::kRefused},
      {"git-town.main-branch", "main", &dispatcher, KeyVerdict::kRefused},
      {"remote.origin.url", "https://origin", &dispatcher, KeyVerdict::kInert},
      {"user.name", "u", &dispatcher, KeyVerdict::kInert},
      // A hook that reads a section itself; words in a comment are no reading.
      {"hooks.allownonascii", "true", &reads_hooks, KeyVerdict::kRefused},
      {"git-town.main-branch", "main", &reads_hooks, KeyVerdict::kInert},
      {"git-town.main-branch", "main", &secrets_hook, KeyVerdict::kInert},
      {"lfs.url", "https://elsewhere", &dispatcher, KeyVerdict::kRefused},
      {"absorb.maxstack", "50", &secrets_hook, KeyVerdict::kInert},
      // git's own sections keep their rows whatever runs.
      {"core.worktree", "/x", nullptr, KeyVerdict::kRefused},
      {"filter.x.clean", "cat", &secrets_hook, KeyVerdict::kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeRepositoryKey({"local", c.key, c.value}, nullptr, c.programs).kind, c.kind) << c.key << "=" << c.value;
  }
  EXPECT_EQ(JudgeRepositoryKey({"local", "secrets.providers", "touch /tmp/x"}, nullptr, &secrets_hook).why,
            "of its values only \"git secrets --aws-provider\" is known to be safe; read by git-secrets, which the "
            "user's hook /h/pre-commit starts as the tools' commands run");
  EXPECT_EQ(JudgeRepositoryKey({"local", "secrets.x.y", "z"}, nullptr, &secrets_hook).why,
            "a setting git-secrets reads that this tool does not know; read by git-secrets, which the user's hook "
            "/h/pre-commit starts as the tools' commands run");
  EXPECT_EQ(JudgeRepositoryKey({"local", "secrets.providers", "touch /tmp/x"}, nullptr, &dispatcher).why,
            "of its values only \"git secrets --aws-provider\" is known to be safe; the user's hook /h/pre-commit "
            "is not a hook this tool recognises, and may start any program");
  EXPECT_EQ(JudgeRepositoryKey({"local", "remote.origin.lfsurl", "https://x"}, nullptr, &lfs_hook).why,
            "names the server git-lfs sends the user's credential to; read by git-lfs, which the user's hook "
            "/h/pre-push starts as the tools' commands run");
  EXPECT_EQ(JudgeRepositoryKey({"local", "hooks.allownonascii", "true"}, nullptr, &reads_hooks).why,
            "read by the user's hook /h/pre-commit (git config), and what it does with it is not known here");
  // The guard reads the user's own keys itself: a credential helper by its short name is the
  // program git-credential-<name>.
  ConfigGuard g = GuardConfig(ParseScopedConfig("global\0credential.helper\nvault\0local\0credential-vault.addr\nx\0"s));
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refused_key, "credential-vault.addr");
  EXPECT_EQ(g.refused_why,
            "read by git-credential-vault, which the user's credential.helper starts as the tools' commands run, and "
            "what it does with it is not known here");
  g = GuardConfig(ParseScopedConfig("local\0secrets.providers\ntouch /tmp/x\0"s), nullptr, secrets_hook);
  EXPECT_TRUE(g.refused);
  EXPECT_FALSE(GuardConfig(ParseScopedConfig("local\0secrets.providers\ntouch /tmp/x\0"s)).refused);
  // A program of the folder's own keys starts nothing: it is refused or replaced itself.
  EXPECT_TRUE(ConfiguredPrograms(ParseScopedConfig("local\0filter.lfs.process\ngit-lfs filter-process\0"s)).empty());

  // The folder's .lfsconfig: the keys git-lfs takes from it are judged while git-lfs may
  // run; the rest it ignores, and a key the user set outranks the file.
  const std::vector<ConfigEntry> lfsconfig = {{"local", "lfs.url", "https://elsewhere"},
                                              {"local", "core.sshcommand", "evil"}};
  const std::vector<ConfigEntry> user = ParseScopedConfig("global\0filter.lfs.process\ngit-lfs filter-process\0"s);
  g = GuardConfig(user, nullptr, {}, &lfsconfig);
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refused_key, "lfs.url");
  EXPECT_EQ(g.refused_file, ".lfsconfig");
  EXPECT_FALSE(GuardConfig({}, nullptr, {}, &lfsconfig).refused);
  const std::vector<ConfigEntry> ignored = {{"local", "core.sshcommand", "evil"}, {"local", "lfs.fetchexclude", "big/"}};
  EXPECT_FALSE(GuardConfig(user, nullptr, {}, &ignored).refused);
  EXPECT_FALSE(GuardConfig(ParseScopedConfig("global\0filter.lfs.process\ngit-lfs filter-process\0"
                                             "global\0lfs.url\nhttps://mine\0"s),
                           nullptr, {}, &lfsconfig)
                   .refused);
}

// git-lfs reads `git config -l` line by line, so each further line of a value is a setting to
// it. While git-lfs may run, such a line is judged as what git-lfs reads, and prose stays
// prose. A server key naming what git-lfs derives from the origin is allowed wherever written.
TEST(Git, GitLfsReadsAValuesFurtherLinesAsSettings) {
  using namespace std::string_literals;
  const std::vector<ConfigEntry> user = ParseScopedConfig("global\0filter.lfs.process\ngit-lfs filter-process\0"s);
  auto with = [&](const std::string& key, const std::string& value) {
    std::vector<ConfigEntry> all = user;
    all.push_back({"local", key, value});
    return all;
  };
  struct Case {
    const char* name;
    std::string value;
    bool refused;
  } cases[] = {
      {"one line", "Work on the parser", false},
      {"prose", "Work on the parser\nNote: x=y stays as it is\n\nsee docs.example.com\n", false},
      {"an inert key", "Work\nuser.name=Someone", false},
      {"a server", "Work on the parser\nlfs.url=http://127.0.0.1:9/x", true},
      {"a server, lowered as git-lfs lowers it", "Work\nLFS.URL=http://127.0.0.1:9/x", true},
      {"an extension's program", "Work\nlfs.extension.ev.clean=touch /tmp/x\nlfs.extension.ev.smudge=cat", true},
      {"git's own key git-lfs reads", "Work\nhttp.proxy=http://127.0.0.1:9", true},
      {"a remote's address", "Work\nremote.origin.url=http://127.0.0.1:9/x", true},
      {"a branch's remote", "Work\nbranch.main.remote=mirror", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigGuard g = GuardConfig(with("branch.main.description", c.value));
    EXPECT_EQ(g.refused, c.refused) << g.refused_why;
    if (c.refused) {
      EXPECT_EQ(g.refused_key, "branch.main.description");
      EXPECT_NE(g.refused_why.find("which git-lfs reads as a setting of its own"), std::string::npos) << g.refused_why;
    }
    // Without git-lfs, git alone reads the value, and reads one value.
    EXPECT_FALSE(GuardConfig({{"local", "branch.main.description", c.value}}).refused);
  }
  // The folder's .lfsconfig is read line by line too, for the keys git-lfs takes from it.
  const std::vector<ConfigEntry> server_line = {{"local", "lfs.fetchexclude", "big/\nlfs.url=http://127.0.0.1:9/x"}};
  ConfigGuard g = GuardConfig(user, nullptr, {}, &server_line);
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refused_file, ".lfsconfig");
  const std::vector<ConfigEntry> ignored_line = {{"local", "lfs.fetchexclude", "big/\ncore.sshcommand=evil"}};
  EXPECT_FALSE(GuardConfig(user, nullptr, {}, &ignored_line).refused);

  // The origin's own server, however it is written; any other, or an origin not known, refused.
  const std::string own_url = "https://git.example.com/a/b.git/info/lfs";
  const std::set<std::string> origin = {own_url};
  const std::vector<ConfigEntry> own = {{"local", "lfs.url", own_url}};
  const std::vector<ConfigEntry> other = {{"local", "lfs.url", "https://elsewhere.example/info/lfs"}};
  EXPECT_FALSE(GuardConfig(user, nullptr, {}, &own, &origin).refused);
  EXPECT_TRUE(GuardConfig(user, nullptr, {}, &own).refused);
  EXPECT_TRUE(GuardConfig(user, nullptr, {}, &other, &origin).refused);
  EXPECT_FALSE(GuardConfig(with("remote.origin.lfsurl", own_url), nullptr, {}, nullptr, &origin).refused);
  EXPECT_FALSE(GuardConfig(with("branch.main.description", "Work\nlfs.url=" + own_url), nullptr, {}, nullptr, &origin)
                   .refused);
  EXPECT_TRUE(GuardConfig(with("remote.origin.lfsurl", "https://elsewhere.example/x"), nullptr, {}, nullptr, &origin)
                  .refused);
  // What is asked of git-lfs: every server value, as git-lfs reads it.
  EXPECT_EQ(LfsServerValues(with("branch.main.description", "x\nlfs.pushurl=https://p.example\nuser.name=n"), &own),
            (std::set<std::string>{"https://p.example", own_url}));
  EXPECT_EQ(LfsServerValues(with("remote.origin.lfsurl", "https://a.example\nmore")),
            std::set<std::string>{"https://a.example"});
}

// git-lfs splits each line of `git config -l` at its first "=": a name holding "=" is another
// setting to it. And the origin's own server is known by what it is, not how it is spelt.
TEST(Git, GitLfsSplitsANameAtItsEqualsSignAndKnowsServersByWhatTheyAre) {
  const ConfigEntry odd{"local", "remote.origin.lfspushurl=http://h.example/x.url", "zz\nmore"};
  const std::vector<ConfigEntry> read = LfsReadsAsKeys(odd);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].key, "remote.origin.lfspushurl");
  EXPECT_EQ(read[0].value, "http://h.example/x.url=zz");
  const std::vector<ConfigEntry> user = {{"global", "filter.lfs.process", "git-lfs filter-process"}};
  std::vector<ConfigEntry> entries = user;
  entries.push_back(odd);
  ConfigGuard g = GuardConfig(entries);
  EXPECT_TRUE(g.refused);
  EXPECT_NE(g.refused_why.find("its name holds \"=\""), std::string::npos) << g.refused_why;
  // To git alone it is a remote's address.
  EXPECT_FALSE(GuardConfig({odd}).refused);

  struct Case {
    std::string value;
    bool same;
  };
  const struct Origin {
    LfsServer server;
    std::string url;
    std::vector<Case> cases;
  } origins[] = {
      {{"https://jdoe@bitbucket.org/acme/widgets.git/info/lfs", ""},
       "https://jdoe@bitbucket.org/acme/widgets.git",
       {{"https://bitbucket.org/acme/widgets.git/info/lfs", true},
        {"https://bitbucket.org:443/acme/widgets.git/info/lfs", true},
        {"HTTPS://BitBucket.ORG/acme/widgets.git/info/lfs", true},
        {"https://bitbucket.org/acme/%77idgets.git/info/%6cfs", true},
        {"https://bitbucket.org/acme/x/../widgets.git/./info/lfs", true},
        {"http://bitbucket.org/acme/widgets.git/info/lfs", false},
        {"https://bitbucket.org:8443/acme/widgets.git/info/lfs", false},
        {"https://bitbucket.org/acme/Widgets.git/info/lfs", false},
        {"https://bitbucket.org/acme/widgets.git", false},
        {"https://bitbucket.org@evil.example/acme/widgets.git/info/lfs", false},
        {"https://bitbucket.org/acme/widgets.git/info/lfs/%", false},
        {"git@bitbucket.org:acme/widgets.git", false}}},
      {{"https://acme@dev.azure.com/acme/proj/_git/widgets.git/info/lfs", ""},
       "https://acme@dev.azure.com/acme/proj/_git/widgets",
       {{"https://dev.azure.com/acme/proj/_git/widgets.git/info/lfs", true},
        {"https://dev.azure.com/acme/proj/_git/widgets/info/lfs", false}}},
      {{"http://git.example/a.git/info/lfs", ""},
       "http://git.example/a.git",
       {{"http://git.example:80/a.git/info/lfs", true}, {"http://git.example:8080/a.git/info/lfs", false}}},
      {{"https://github.com/me/widgets.git/info/lfs", "git@github.com:me/widgets.git"},
       "git@github.com:me/widgets.git",
       {{"git@github.com:me/widgets.git", true},
        {"GitHub.com:me/widgets.git", true},
        {"https://github.com/me/widgets.git/info/lfs", true},
        {"ssh://git@github.com/me/widgets.git", false},
        {"git@github.com:acme/widgets.git", false},
        {"git@evil.example:me/widgets.git", false}}},
      {{"https://host.example/r.git/info/lfs", "git@host.example:/r.git"},
       "ssh://git@host.example:22/r.git",
       {{"ssh://host.example/r.git", true}, {"git+ssh://git@HOST.example:22/./r.git", true},
        {"ssh://host.example:2222/r.git", false}}},
  };
  for (const Origin& o : origins) {
    for (const Case& c : o.cases) {
      SCOPED_TRACE(o.url + " " + c.value);
      EXPECT_EQ(SameLfsServer(c.value, o.server, o.url), c.same);
    }
  }
}

// git hands its replacement of a repository's key to a hook's own git only through variables
// the hook can clear: with a hook of the user's that is not recognised, such a key is refused;
// with recognised hooks, or none, it is replaced as before.
TEST(Git, AReplacedKeyIsRefusedWhileAHookIsUnseen) {
  using namespace std::string_literals;
  const std::vector<StartedProgram> unseen = {
      UserHook("/h/pre-commit", "pre-commit", "#!/bin/sh\nenv -i git status --porcelain >/dev/null\n")};
  const std::vector<StartedProgram> known = {UserHook("/h/pre-push", "pre-push", testutil::LfsHookText("pre-push")),
                                             UserHook("/h/post-commit", "post-commit", testutil::GitSampleText("commit-msg"))};
  for (const std::string key : {"core.fsmonitor", "gpg.program", "core.hookspath", "core.sshcommand", "submodule.recurse",
                                "core.pager", "credential.helper", "commit.gpgsign"}) {
    SCOPED_TRACE(key);
    const std::vector<ConfigEntry> entries = ParseScopedConfig("local\0"s + key + "\n.kv/fsmon\0"s);
    const ConfigGuard refused = GuardConfig(entries, nullptr, unseen);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.refused_key, key);
    EXPECT_NE(refused.refused_why.find("a hook can clear the replacement this tool makes, and the user's hook "
                                       "/h/pre-commit is not a hook this tool recognises"),
              std::string::npos)
        << refused.refused_why;
    for (const std::vector<StartedProgram>* hooks : {&known, static_cast<const std::vector<StartedProgram>*>(nullptr)}) {
      const ConfigGuard g = hooks ? GuardConfig(entries, nullptr, *hooks) : GuardConfig(entries);
      EXPECT_FALSE(g.refused) << g.refused_why;
      EXPECT_EQ(g.replaced, std::vector<std::string>{key});
    }
  }
  // Names quoted in output start nothing.
  EXPECT_FALSE(GuardConfig(ParseScopedConfig("local\0core.quotepath\nfalse\0"s), nullptr, unseen).refused);
  // The user's own keys are theirs.
  EXPECT_FALSE(GuardConfig(ParseScopedConfig("global\0core.fsmonitor\nx\0"s), nullptr, unseen).refused);

  // An alias of the folder's is what a hook's `git <name>` runs, over the user's own: refused
  // while a hook is unseen, the folder's data otherwise (the tools start git's own commands),
  // and never listed as replaced. The user's own alias is theirs.
  for (const std::string key : {"alias.st", "alias.co.x"}) {
    SCOPED_TRACE(key);
    const std::vector<ConfigEntry> entries =
        ParseScopedConfig("global\0alias.st\nstatus --porcelain\0local\0"s + key + "\n!touch /tmp/x\0"s);
    const KeyVerdict v = JudgeRepositoryKey(entries[1]);
    EXPECT_EQ(v.kind, KeyVerdict::kInert);
    EXPECT_TRUE(v.hook_command);
    const ConfigGuard refused = GuardConfig(entries, nullptr, unseen);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.refused_key, key);
    EXPECT_EQ(refused.refused_why,
              "names a command that a hook's git runs in place of the user's own alias of that name (git takes the "
              "repository's alias over the user's); the user's hook /h/pre-commit is not a hook this tool recognises, "
              "and may start any program");
    for (const std::vector<StartedProgram>* hooks : {&known, static_cast<const std::vector<StartedProgram>*>(nullptr)}) {
      const ConfigGuard g = hooks ? GuardConfig(entries, nullptr, *hooks) : GuardConfig(entries);
      EXPECT_FALSE(g.refused) << g.refused_why;
      EXPECT_EQ(g.replaced, std::vector<std::string>{});
    }
  }
  EXPECT_FALSE(GuardConfig(ParseScopedConfig("global\0alias.st\n!x\0"s), nullptr, unseen).refused);
  EXPECT_FALSE(JudgeRepositoryKey({"local", "core.editor", "x"}).hook_command);
}

// Which commands run the user's hooks: all but the reads (and what works on a scratch index),
// so that a command git may add hooks to is counted, never a read left to run one.
TEST(Git, OnlyCommandsThatMayUpdateARefOrTheIndexRunHooks) {
  GitOptions scratch;
  scratch.index_file = "/tmp/x/index";
  const struct {
    std::vector<std::string> args;
    bool scratch, hooks;
  } cases[] = {
      {{"status", "--porcelain"}, false, false},
      {{"diff", "--stat"}, false, false},
      {{"rev-parse", "HEAD"}, false, false},
      {{"apply", "--check"}, false, false},
      {{"branch", "--show-current"}, false, false},
      {{"branch", "--format=%(refname:short)"}, false, false},
      {{"add", "--intent-to-add", "x"}, true, false},
      {{"add", "-A"}, false, true},
      {{"commit", "-m", "x"}, false, true},
      {{"switch", "-c", "b"}, false, true},
      {{"branch", "b"}, false, true},
      {{"branch", "--set-upstream-to=origin/b", "b"}, false, true},
      {{"update-index", "--refresh"}, false, true},
      {{"push", "origin"}, false, true},
      {{"some-new-command"}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunsHooks(c.args, c.scratch ? scratch : GitOptions{}), c.hooks) << base::Join(c.args, " ");
  }
}

// A hook is known only when recognised whole, as the tool that writes it writes it, its
// variable parts the only difference; anything else is unseen, however harmless it reads.
TEST(Git, AHookIsRecognisedWholeOrUnseen) {
  using testutil::LfsHookText;
  const std::string lfs = LfsHookText("pre-push");
  std::string lfs_2x = lfs;  // git-lfs 2.x named the path without quotes
  lfs_2x.replace(lfs_2x.find("'.git/hooks/pre-push'"), 21, ".git/hooks/pre-push");
  std::string lfs_message = lfs;
  lfs_message.replace(lfs_message.find(" was not found on your path"), 27, " was not found");
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> known, sections;
    bool seen;
  } cases[] = {
      {"git-lfs's own", lfs, {"git-lfs"}, {}, true},
      {"git-lfs's own, its path elsewhere", LfsHookText("post-checkout", "/home/u/.hooks/post-checkout"),
       {"git-lfs"}, {}, true},
      {"git-lfs 2.x", lfs_2x, {"git-lfs"}, {}, true},
      {"git-lfs's, its message reworded", lfs_message, {}, {}, false},
      {"git-lfs's, a hook git-lfs does not write", LfsHookText("pre-commit"), {}, {}, false},
      {"git-lfs's, a path that expands", LfsHookText("pre-push", "$(kvlint)"), {}, {}, false},
      {"git-lfs's, a path that closes the quote", LfsHookText("pre-push", "x\"; kvlint; \""), {}, {}, false},
      {"git-lfs's, a line added", lfs + "kvlint\n", {}, {}, false},
      {"git-lfs's, without its last line break", lfs.substr(0, lfs.size() - 1), {}, {}, false},
      {"git-secrets' own", testutil::SecretsHookText("commit_msg_hook"), {"git-secrets"}, {}, true},
      {"git-secrets', another flag", testutil::SecretsHookText("scan"), {}, {}, false},
      {"git's sample", testutil::GitSampleText("pre-commit"), {}, {"hooks"}, true},
      {"git's sample that starts nothing", testutil::GitSampleText("commit-msg"), {}, {}, true},
      // It runs the repository's own .git/hooks/pre-commit.
      {"git's pre-merge-commit sample", testutil::GitSampleText("pre-merge-commit"), {}, {}, false},
      {"git's sample, a line added", testutil::GitSampleText("commit-msg") + "kvlint\n", {}, {}, false},
      {"a dispatcher", "#!/bin/sh\nfor h in \"$(dirname \"$0\")\"/pre-commit.d/*; do \"$h\" \"$@\" || exit 1; done\n",
       {}, {}, false},
      {"words in comments only", "#!/bin/sh\n# git lfs pre-push\nexit 0\n", {}, {}, false},
      {"a function of its own", "#!/bin/sh\nf() { git rev-parse HEAD; }\nf\n", {}, {}, false},
      {"empty", "", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramReach r = ReachOfHook(c.text);
    EXPECT_EQ(r.known, c.known);
    EXPECT_EQ(r.sections, c.sections);
    EXPECT_EQ(r.unseen.empty(), c.seen) << r.unseen;
  }
}

// pre-commit's own script is recognised whole; its configuration is what it names, and the
// python it runs with is named for the check of where it lies.
TEST(Git, PreCommitsScriptNamesItsConfiguration) {
  using testutil::PreCommitHookText;
  ProgramReach r =
      ReachOfHook(PreCommitHookText("ARGS=(hook-impl '--config=/home/u/my hooks.yaml' --hook-type=pre-commit)"));
  EXPECT_EQ(r.known, std::set<std::string>{"pre-commit"});
  EXPECT_EQ(r.precommit_config, "/home/u/my hooks.yaml");
  EXPECT_EQ(r.paths, std::vector<std::string>{"/usr/bin/python3"});
  EXPECT_EQ(r.unseen, "");
  r = ReachOfHook(PreCommitHookText(
      "ARGS=(hook-impl --config=.pre-commit-config.yaml --hook-type=pre-commit --skip-on-missing-config)",
      "INSTALL_PYTHON='/home/u/my env/bin/python'"));
  EXPECT_EQ(r.precommit_config, ".pre-commit-config.yaml");
  EXPECT_EQ(r.paths, std::vector<std::string>{"/home/u/my env/bin/python"});
  // Lines that are not as pre-commit writes them.
  for (const auto& [args, python] : std::vector<std::pair<std::string, std::string>>{
           {"ARGS=(hook-impl --config=.pre-commit-config.yaml --hook-type=pre-commit)\n./also-this",
            "INSTALL_PYTHON=/usr/bin/python3"},
           {"ARGS=(hook-impl --config=$(kvlint) --hook-type=pre-commit)", "INSTALL_PYTHON=/usr/bin/python3"},
           {"ARGS=(hook-impl --config=x.yaml --hook-type=pre-commit)", "INSTALL_PYTHON=$(kvlint)"},
           {"ARGS=(hook-impl --config=x.yaml --hook-type=pre-commit)", "INSTALL_PYTHON=python3"},
           {"ARGS=(hook-impl '--config=x'\\''y' --hook-type=pre-commit)", "INSTALL_PYTHON=/usr/bin/python3"},
           {"ARGS=(hook-impl --config=x.yaml)", "INSTALL_PYTHON=/usr/bin/python3"},
           {"ARGS=(hook-impl --config=x.yaml --hook-type=pre-commit --color=always)", "INSTALL_PYTHON=/usr/bin/python3"},
       }) {
    SCOPED_TRACE(args + " / " + python);
    r = ReachOfHook(PreCommitHookText(args, python));
    EXPECT_FALSE(r.precommit_config);
    EXPECT_TRUE(r.known.empty());
    EXPECT_NE(r.unseen, "");
  }
}

// The table sorts every variable the installed git documents, so no key of git's own is
// taken for another tool's data; the settings Run fixes itself count as replaced.
TEST(Git, TheTableSortsEveryVariableTheInstalledGitDocuments) {
  auto cmd = executil::Command("git", {"help", "--config"});
  cmd.SetStdout(executil::Stream::Capture());
  ASSERT_TRUE(cmd.Run());
  const std::string listed = cmd.CapturedStdout();
  const std::set<std::string> documented = DocumentedSections(listed);
  ASSERT_GT(documented.size(), 50u) << listed;
  int variables = 0;
  for (std::string line : base::Split(listed, "\n")) {
    if (line.find('.') == std::string::npos || line.find(' ') != std::string::npos) continue;
    ++variables;
    // "remote.<name>.url" and "alias.*" as a repository would write them.
    for (size_t lt; (lt = line.find('<')) != std::string::npos;) line.replace(lt, line.find('>', lt) - lt + 1, "x");
    for (size_t star; (star = line.find('*')) != std::string::npos;) line.replace(star, 1, "x");
    const KeyVerdict v = JudgeRepositoryKey({"local", base::ToLower(line), "v"}, &documented);
    EXPECT_EQ(v.why.find("does not know"), std::string::npos) << line;
    EXPECT_FALSE(v.why.empty()) << line;
  }
  EXPECT_GT(variables, 500);
  for (const std::string& section : TableSections()) {
    // Other programs' sections, and git's own that its list leaves out.
    if (std::set<std::string>{"lfs", "secrets", "trailer", "svn", "svn-remote", "git-p4", "cvsimport"}
            .count(section)) {
      continue;
    }
    EXPECT_TRUE(documented.count(section)) << section << " is not git's";
  }
  const std::vector<std::string> safety = SafetyOptions();
  for (size_t i = 0; i + 1 < safety.size(); ++i) {
    if (safety[i] != "-c") continue;
    const std::string key = base::ToLower(safety[i + 1].substr(0, safety[i + 1].find('=')));
    EXPECT_NE(JudgeRepositoryKey({"local", key, "v"}).kind, KeyVerdict::kRefused) << key;
  }
}

}  // namespace
}  // namespace kelvanto::repo
