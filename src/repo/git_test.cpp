#include "repo/git.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "executil/executil.h"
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

// Another tool's section is refused only while a program that reads it runs: one the user's
// own keys name (a filter, a credential helper) or one of the user's hooks starts, git-<name>
// or "git <name>" reading <name> or git-<name>. git-lfs's and git-secrets' rows then apply,
// and a refusal names the program and what starts it.
TEST(Git, OtherToolsSectionsAreDataUnlessAProgramThatRunsReadsThem) {
  using namespace std::string_literals;
  const std::vector<StartedProgram> secrets_hook = {
      {"the user's hook /h/pre-commit", "#!/usr/bin/env bash\ngit secrets --pre_commit_hook -- \"$@\"\n"}};
  const std::vector<StartedProgram> town_hook = {{"the user's hook /h/post-checkout", "exec /opt/bin/git-town sync\n"}};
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
      {"lfs.locksverify", "true", &lfs_filter, KeyVerdict::kInert},
      {"lfs.url", "https://elsewhere", &secrets_hook, KeyVerdict::kInert},
      {"git-town.main-branch", "main", &town_hook, KeyVerdict::kRefused},
      {"town.x", "y", &town_hook, KeyVerdict::kRefused},
      {"git-town.main-branch", "main", &secrets_hook, KeyVerdict::kInert},
      {"absorb.maxstack", "50", &secrets_hook, KeyVerdict::kInert},
      // git's own sections keep their rows whatever runs.
      {"core.worktree", "/x", nullptr, KeyVerdict::kRefused},
      {"filter.x.clean", "cat", &secrets_hook, KeyVerdict::kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeRepositoryKey({"local", c.key, c.value}, nullptr, c.programs).kind, c.kind) << c.key << "=" << c.value;
  }
  EXPECT_EQ(JudgeRepositoryKey({"local", "secrets.providers", "touch /tmp/x"}, nullptr, &secrets_hook).why,
            "of its values only \"git secrets --aws-provider\" is known to be safe; read by git secrets, which the "
            "user's hook /h/pre-commit starts as the tools' commands run");
  EXPECT_EQ(JudgeRepositoryKey({"local", "secrets.x.y", "z"}, nullptr, &secrets_hook).why,
            "a setting git-secrets reads that this tool does not know; read by git secrets, which the user's hook "
            "/h/pre-commit starts as the tools' commands run");
  EXPECT_EQ(JudgeRepositoryKey({"local", "git-town.main-branch", "main"}, nullptr, &town_hook).why,
            "read by git-town, which the user's hook /h/post-checkout starts as the tools' commands run, and what it "
            "does with it is not known here");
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
