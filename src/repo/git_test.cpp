#include "repo/git.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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
  EXPECT_EQ(g.config, (Pairs{{"core.sshcommand", "ssh"},
                             {"gpg.program", "my-gpg"},
                             {"credential.helper", ""},
                             {"credential.https://a.example.helper", "sys"},
                             {"credential.helper", "mine"},
                             {"core.hooksPath", "~/hooks"}}));
  // Without a hooks path of the user's, the repository's own hooks are switched off.
  EXPECT_EQ(GuardConfig(ParseScopedConfig("global\0credential.helper\nmine\0"s)).config,
            (Pairs{{"core.hooksPath", "/dev/null"}}));
}

// The repository's own keys against the list: what git init and clone, husky, git-lfs, git
// maintenance, an editor, gh and git submodule init write passes; anything else is refused
// by name, whatever its case or however its subsection is spelled. The user's scopes pass
// whatever they hold.
TEST(Git, RepositoryKeysOffTheListAreRefused) {
  const char* allowed[] = {
      "core.repositoryformatversion", "core.filemode", "core.bare", "core.logallrefupdates", "core.ignorecase",
      "core.precomposeunicode", "core.symlinks", "core.autocrlf", "core.eol", "core.untrackedcache",
      "core.hookspath", "core.fsmonitor", "core.sshcommand", "credential.https://a.example.helper",
      "extensions.objectformat", "remote.origin.url", "remote.origin.pushurl", "remote.origin.fetch",
      "remote.up.stream.gh-resolved", "branch.main.remote", "branch.main.merge", "branch.main.rebase",
      "branch.feature/x.vscode-merge-base", "branch.autosetupmerge", "user.name", "user.email", "pull.rebase",
      "pull.ff", "push.default", "push.autosetupremote", "merge.ff", "fetch.prune", "rerere.enabled",
      "diff.renames", "color.ui", "color.diff.meta", "index.version", "feature.manyfiles", "maintenance.auto",
      "maintenance.strategy", "submodule.active", "submodule.lib/x.url", "submodule.lib/x.active",
      "lfs.repositoryformatversion", "lfs.https://a.example/x.git/info/lfs.access",
  };
  for (const char* key : allowed) {
    EXPECT_TRUE(RepositoryKeyAllowed("local", key)) << key;
  }
  const char* refused[] = {
      "extensions.partialclone", "remote.origin.promisor", "remote.origin.partialclonefilter",
      "remote.origin.uploadpack", "remote.origin.receivepack", "remote.origin.push", "remote.origin.mirror",
      "remote.origin.proxy", "remote.origin.vcs", "extensions.worktreeconfig", "core.worktree", "core.gitproxy",
      "core.pager", "core.editor", "core.alternaterefscommand", "core.sparsecheckout", "gc.auto",
      "gc.pruneexpire", "url.evil.insteadof", "http.proxy", "http.postbuffer", "filter..clean",
      "filter.lfs.process", "filter.a=b.clean", "diff.external", "diff.submodule", "diff.x.textconv",
      "alias.st", "include.path", "includeif.onbranch:main.path", "submodule.s.update", "submodule.s.ignore",
      "submodule.recurse", "lfs.url", "lfs.extension.x.clean", "lfs.customtransfer.x.path", "protocol.allow",
      "uploadpack.packobjectshook", "sequence.editor", "remote.url", "color", "unknown.key", "",
  };
  for (const char* key : refused) {
    EXPECT_FALSE(RepositoryKeyAllowed("local", key)) << key;
  }
  // A worktree file is the repository's too, and never read on a plain repository.
  EXPECT_FALSE(RepositoryKeyAllowed("worktree", "user.name"));

  using namespace std::string_literals;
  ConfigGuard g = GuardConfig(ParseScopedConfig("global\0alias.st\nstatus\0local\0user.name\nu\0"s
                                                "local\0remote.origin.push\n+refs/heads/*\0local\0gc.auto\n1\0"s));
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refused_key, "remote.origin.push");
  // A key with no name is off the list too: the refusal must not read as "nothing refused",
  // which would leave git without the user's settings and the repository's hooks switched on.
  g = GuardConfig(ParseScopedConfig("local\0user.name\nu\0l\0\0local\0core.bare\nfalse\0"s));
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.refused_key, "");
  EXPECT_TRUE(g.config.empty());
}

}  // namespace
}  // namespace kelvanto::repo
