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

TEST_F(HostileRepo, RunStartsNoneOfThem) {
  MakeDirty();
  struct Case {
    std::vector<std::string> args;
    std::string want_in_out;  // proves the command did its work
  } cases[] = {
      {{"status", "--porcelain"}, " M a.txt"},
      {{"diff"}, "+TWO"},
      {{"diff", "HEAD~1", "--", "a.txt"}, "+TWO"},
      {{"log", "-p", "-2"}, "+two"},
      {{"show", "HEAD"}, "+two"},
      {{"blame", "--porcelain", "HEAD", "--", "a.txt"}, "two"},
      {{"branch", "--format=%(refname:short)"}, "old"},
      {{"rev-parse", "--show-toplevel"}, repo().filename().string()},
  };
  for (const Case& c : cases) {
    auto r = repo::Run(ctx_, repo().string(), c.args);
    ASSERT_TRUE(r) << c.args[0] << ": " << r.error().text();
    EXPECT_EQ(r->exit_code, 0) << c.args[0] << ": " << r->err;
    EXPECT_NE(r->out.find(c.want_in_out), std::string::npos) << c.args[0] << ": " << r->out;
  }
  // Checking out runs the smudge filter and the post-checkout hook.
  for (std::vector<std::string> args : {std::vector<std::string>{"checkout", "-q", "--", "."},
                                        std::vector<std::string>{"switch", "-q", "old"}}) {
    auto r = repo::Run(ctx_, repo().string(), args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0) << args[0] << ": " << r->err;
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

// A driver whose name holds "=" cannot be named in a "-c" option (it cuts at the first "=");
// it is emptied all the same.
TEST_F(HostileRepo, EmptiesADriverWhoseNameHoldsAnEquals) {
  std::ofstream(repo() / ".git" / "config", std::ios::app)
      << "[filter \"a=b\"]\n\tclean = touch '" << (markers() / "eq").string() << "'; cat\n";
  WriteText(repo() / ".gitattributes", "b.txt filter=a=b\n");
  MakeDirty();
  PlainGit(repo(), {"status", "--porcelain"});
  const std::vector<std::string> sprung = Markers(markers());
  ASSERT_NE(std::find(sprung.begin(), sprung.end(), "eq"), sprung.end()) << "plain git runs the driver";
  for (const std::string& m : sprung) fs::remove(markers() / m);
  WriteText(repo() / "b.txt", "THREE\n");
  auto r = repo::Run(ctx_, repo().string(), {"status", "--porcelain"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->out.find(" M b.txt"), std::string::npos) << r->out;
  EXPECT_EQ(Markers(markers()), std::vector<std::string>{});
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

// What the user set up stays; what only the repository names is undone.
TEST(Git, GuardKeepsTheUsersOwnSettings) {
  using namespace std::string_literals;
  const std::string z = "global\0commit.gpgsign\0"s "global\0gpg.program\nmy-gpg\0"s
                        "local\0gpg.program\nevil\0"s "system\0credential.https://a.example.helper\nsys\0"s
                        "global\0credential.helper\nmine\0"s "local\0credential.helper\nevil\0"s
                        "worktree\0core.sshcommand\nevil\0"s "global\0core.askpass\nmy-askpass\0"s;
  std::vector<ConfigEntry> entries = ParseScopedConfig(z);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_FALSE(entries[0].has_value);
  ConfigGuard g = GuardConfig(entries);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(g.config, (Pairs{{"core.sshcommand", "ssh"},
                             {"gpg.program", "my-gpg"},
                             {"credential.helper", ""},
                             {"credential.https://a.example.helper", "sys"},
                             {"credential.helper", "mine"}}));
  EXPECT_FALSE(g.clear_git_proxy);
  // Nothing from the repository: nothing to undo.
  EXPECT_EQ(GuardConfig(ParseScopedConfig("global\0credential.helper\nmine\0"s)).config, Pairs{});
  EXPECT_TRUE(GuardConfig(ParseScopedConfig("local\0core.gitproxy\nx\0"s)).clear_git_proxy);

  // Filter drivers and aliases the repository defines give way to the user's, or to none; the
  // user's own driver that the repository leaves alone is not touched.
  g = GuardConfig(ParseScopedConfig("global\0filter.lfs.clean\ngit-lfs clean -- %f\0"s
                                    "global\0filter.lfs.required\0"s "local\0filter.lfs.clean\nevil\0"s
                                    "global\0filter.mine.clean\nmine\0"s "worktree\0filter.a.b.smudge\nevil\0"s
                                    "global\0alias.st\nstatus\0"s "local\0alias.st\n!evil\0"s
                                    "local\0alias.remote-x\n!evil\0"s "local\0core.worktree\n/home\0"s));
  EXPECT_EQ(g.config, (Pairs{{"filter.lfs.clean", "git-lfs clean -- %f"},
                             {"filter.lfs.smudge", ""},
                             {"filter.lfs.process", ""},
                             {"filter.lfs.required", "true"},
                             {"filter.a.b.clean", ""},
                             {"filter.a.b.smudge", ""},
                             {"filter.a.b.process", ""},
                             {"filter.a.b.required", "false"},
                             {"alias.st", "status"},
                             {"alias.remote-x", ""}}));
  EXPECT_EQ(g.worktree, "/home");
}

// What a command reaching another repository refuses: the repository's keys that decide where
// the data and the user's credential go. The user's own keys and transfer tuning pass.
TEST(Git, RemoteRefusalNamesTheKey) {
  using namespace std::string_literals;
  struct Case {
    std::string z;
    std::string want;  // prefix of remote_refusal, empty for none
  } cases[] = {
      {"local\0http.proxy\nhttp://127.0.0.1:1\0"s, "http.proxy ("},
      {"local\0http.https://a.example/.sslverify\nfalse\0"s, "http.https://a.example/.sslverify ("},
      {"worktree\0http.sslcainfo\n/tmp/ca\0"s, "http.sslcainfo ("},
      {"local\0url.evil::x.pushinsteadof\nhttps://\0"s, "url.evil::x.pushinsteadof ("},
      {"local\0remote.origin.proxy\nhttp://127.0.0.1:1\0"s, "remote.origin.proxy ("},
      {"local\0http.postbuffer\n524288000\0local\0http.https://a/.lowspeedtime\n9\0"s, ""},
      {"local\0remote.origin.url\nhttps://a.example/x.git\0local\0protocol.evil.allow\nalways\0"s, ""},
      {"global\0http.proxy\nhttp://proxy.example\0global\0url.a.insteadof\nb\0"s, ""},
  };
  for (const Case& c : cases) {
    const std::string got = GuardConfig(ParseScopedConfig(c.z)).remote_refusal;
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.z;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
  }
}

}  // namespace
}  // namespace kelvanto::repo
