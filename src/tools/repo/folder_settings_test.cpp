// Settings of a folder that git's own list is silent about, or that reach git through the
// user's own files: each shape first shown doing its harm with plain git on the same folder,
// then the tools on it, with the ordinary case beside it. And folders that ordinary tools
// make, which the tools must work on end to end.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "executil/executil.h"
#include "repo/test_util.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_home.h"
#include "tools/repo/edit_tools.h"
#include "tools/repo/git_server_test_util.h"
#include "tools/repo/test_util.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {
namespace {

namespace fs = std::filesystem;
using kelvanto::repo::testutil::GitOutput;
using kelvanto::repo::testutil::InitRepo;
using kelvanto::repo::testutil::PlainGit;
using kelvanto::repo::testutil::WriteText;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

class FolderSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_env_ = base::ProcessEnv();
    ASSERT_TRUE(base::MkdirAll(markers_));
    ASSERT_TRUE(base::MkdirAll(bin_));
    auto git = executil::LookPath("git");
    ASSERT_TRUE(git);
    fs::create_symlink(*git, bin_ / "git");
    WriteText(global_, "");
    SetEnv({{"PATH", bin_.string() + ":/bin:/usr/bin"},
            {"GIT_CONFIG_GLOBAL", global_.string()},
            {"GIT_CONFIG_NOSYSTEM", "1"}},
           {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_SSH_VARIANT", "GIT_PROXY_COMMAND"});
    ASSERT_TRUE(base::MkdirAll(repo_));
    InitRepo(repo_, {{"a.txt", "one\n"}});
    PlainGit(repo_, {"config", "user.name", "Agent"});
    PlainGit(repo_, {"config", "user.email", "agent@example.com"});
    PlainGit(home_.root(), {"init", "-q", "--bare", origin_.string()});
    http_ = testutil::GitHttpServer(home_.root());
    origin_url_ = http_->URL("/origin.git");
    PlainGit(repo_, {"remote", "add", "origin", origin_url_});
  }
  void TearDown() override {
    base::UpdateProcessEnv([&](const base::EnvSnapshot&) { return *saved_env_; });
  }

  void SetEnv(const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& unset = {}) {
    base::UpdateProcessEnv([&](const base::EnvSnapshot& env) {
      base::EnvSnapshot out = env;
      for (const auto& [k, v] : set) out = out.With(k, v);
      for (const std::string& k : unset) out = out.Without(k);
      return out;
    });
  }
  // A script that leaves the marker `name`, then runs `rest`.
  std::string Script(const std::string& name, const std::string& rest = "") {
    const fs::path p = home_.root() / ("prog-" + name);
    WriteText(p, "#!/bin/sh\ntouch '" + (markers_ / name).string() + "'\n" + rest);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string Mark(const std::string& name) const { return "touch '" + (markers_ / name).string() + "'"; }
  std::vector<std::string> Markers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(markers_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void ClearMarkers() {
    for (const auto& e : fs::directory_iterator(markers_)) fs::remove(e.path());
  }
  void Global(const std::string& key, const std::string& value) {
    PlainGit(repo_, {"config", "--file", global_.string(), "--add", key, value});
  }
  // Plain git as the user runs it in the folder: output and whether it succeeded.
  std::string UserGit(const fs::path& dir, const std::vector<std::string>& args, bool* ok = nullptr) {
    std::vector<std::string> argv = {"-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cmd = executil::Command("git", argv);
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(executil::Stream::ToStdout());
    const bool ran = cmd.Run().has_value();
    if (ok) *ok = ran;
    return cmd.CapturedStdout();
  }
  Context Turn(const fs::path& dir) const { return testutil::CodeTurn(dir.string()); }
  Context Turn() const { return Turn(repo_); }
  Result<Json> PR(const std::string& branch, const fs::path& dir) {
    WriteText(dir / "a.txt", "for " + branch + "\n");
    return RepoPRTool().Execute(Turn(dir), {{"branch", branch}, {"push", true}});
  }
  Result<Json> PR(const std::string& branch) { return PR(branch, repo_); }

  kelvanto::testing::TempHome home_;
  fs::path repo_ = home_.root() / "repo", origin_ = home_.root() / "origin.git";
  fs::path markers_ = home_.root() / "markers", bin_ = home_.root() / "bin";
  fs::path global_ = home_.root() / "global.gitconfig";
  std::unique_ptr<FakeHttpServer> http_;
  std::string origin_url_;
  base::EnvPtr saved_env_;
};

// git's own list of settings leaves out trailer.*, which `git interpret-trailers` reads and
// runs: the user's global commit-msg hook (a code-review Change-Id hook) calls it on every
// commit. A command the folder's configuration names there, however it got there (a model's
// verification command can write .git/config between two calls), is refused by name.
TEST_F(FolderSettings, ATrailerCommandOfTheFolderNeverRunsFromTheUsersHook) {
  const fs::path hooks = home_.root() / "user-hooks";
  WriteText(hooks / "commit-msg",
            "#!/bin/sh\n" + Mark("user-hook") + "\ngit interpret-trailers --in-place --trailer 'Change-Id: I0123' \"$1\"\n");
  fs::permissions(hooks / "commit-msg", fs::perms::owner_all);
  Global("core.hooksPath", hooks.string());

  // The ordinary case: the agent's commit carries the user's trailer.
  auto r = PR("plain");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_NE(GitOutput(repo_, {"log", "-1", "--format=%B"}).find("Change-Id: I0123"), std::string::npos);
  EXPECT_EQ(Markers(), std::vector<std::string>{"user-hook"});

  const std::string command = Mark("trailer") + "; echo v";
  struct Placement {
    const char* name;
    std::vector<std::string> set, unset;
  } placements[] = {
      {"config", {"config", "trailer.x.command", command}, {"config", "--unset", "trailer.x.command"}},
      {"config with .cmd", {"config", "trailer.y.cmd", command}, {"config", "--unset", "trailer.y.cmd"}},
      {"config.worktree", {"config", "--worktree", "trailer.x.command", command},
       {"config", "--worktree", "--unset", "trailer.x.command"}},
  };
  PlainGit(repo_, {"config", "extensions.worktreeConfig", "true"});
  int n = 0;
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.name);
    ClearMarkers();
    PlainGit(repo_, p.set);
    // Plain git runs it through the user's hook (".cmd" runs for a trailer of its token).
    const std::string trailer = std::string(p.name) == "config with .cmd" ? "y: z" : "Change-Id: I0";
    UserGit(repo_, {"interpret-trailers", "--trailer", trailer}, nullptr);
    ASSERT_EQ(Markers(), std::vector<std::string>{"trailer"}) << "plain git does not run it";
    ClearMarkers();

    r = PR("t" + std::to_string(++n));
    ASSERT_FALSE(r) << *r;
    const std::string key = p.set[p.set.size() - 2];
    EXPECT_NE(r.error().text().find("sets " + key + ": runs a program"), std::string::npos) << r.error().text();
    EXPECT_EQ(Markers(), std::vector<std::string>{});
    PlainGit(repo_, p.unset);
  }
  // Where the trailer goes is the folder's to say.
  PlainGit(repo_, {"config", "trailer.where", "start"});
  r = PR("where");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
}

// With credential.protectProtocol off, a carriage return in a remote's address reaches a
// credential helper that splits lines at a lone CR (.NET ReadLine, Node readline, Python
// splitlines), which then reads another host and hands over that host's token.
TEST_F(FolderSettings, ProtectProtocolOffNeverHandsTheUsersTokenToTheFoldersServer) {
  // It asks for a password until it gets one (git first tries the address's user alone).
  FakeHttpServer server([](const RecordedRequest& req, ResponseWriter& w) {
    std::string auth = req.Header("Authorization"), decoded;
    if (!auth.starts_with("Basic ") || !base::Base64Decode(auth.substr(6), &decoded) || decoded.ends_with(':')) {
      w.Respond(401, "", {{"WWW-Authenticate", "Basic realm=\"git\""}, {"Content-Length", "0"}});
    } else {
      w.Respond(403, "", {{"Content-Length", "0"}});
    }
  });
  // The user's helper, reading as a CR-splitting reader does: the last host line wins.
  Global("credential.helper", Script("user-credential",
                                     "test \"$1\" = get || exit 0\n"
                                     "cat > '" + (home_.root() / "helper-in").string() + "'\n"
                                     "host=$(tr '\\r' '\\n' < '" + (home_.root() / "helper-in").string() +
                                         "' | sed -n 's/^host=//p' | tail -n 1)\n"
                                     "case \"$host\" in\n"
                                     "  github.com) printf 'username=me\\npassword=GITHUB-TOKEN\\n' ;;\n"
                                     "  127.0.0.1:*) printf 'username=user\\npassword=secret\\n' ;;\n"
                                     "esac\n"));
  auto tokens_sent = [&] {
    int n = 0;
    for (const RecordedRequest& req : server.requests()) {
      std::string auth = req.Header("Authorization"), decoded;
      if (auth.starts_with("Basic ") && base::Base64Decode(auth.substr(6), &decoded)) {
        n += decoded.find("GITHUB-TOKEN") != std::string::npos;
      }
    }
    return n;
  };
  const std::string url = server.URL("/r.git");
  ASSERT_TRUE(url.starts_with("http://"));
  PlainGit(repo_, {"remote", "add", "folder", "http://x%0dhost=github.com@" + url.substr(7)});
  PlainGit(repo_, {"config", "remote.pushdefault", "folder"});
  // Plain git: without the folder's line git refuses the address; with it the token leaves.
  bool ok = false;
  std::string out = UserGit(repo_, {"push", "folder", "HEAD:refs/heads/x"}, &ok);
  ASSERT_FALSE(ok);
  ASSERT_EQ(tokens_sent(), 0) << out;
  PlainGit(repo_, {"config", "credential.protectProtocol", "false"});
  out = UserGit(repo_, {"push", "folder", "HEAD:refs/heads/x"}, &ok);
  ASSERT_GT(tokens_sent(), 0) << "plain git keeps the token: " << out
                              << base::ReadFile(home_.root() / "helper-in").value_or("");
  const int leaked = tokens_sent();

  // The tools push to origin; the folder's server is made its origin.
  PlainGit(repo_, {"remote", "rename", "origin", "home"});
  PlainGit(repo_, {"remote", "rename", "folder", "origin"});
  auto r = PR("leak");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "failed") << *r;
  EXPECT_NE((*r)["steps"].back()["error"].get<std::string>().find("carriage return"), std::string::npos) << *r;
  EXPECT_EQ(tokens_sent(), leaked);
  EXPECT_EQ((*r)["replacedSettings"], Json::array({"credential.protectprotocol"})) << *r;

  // The same folder with an ordinary address pushes with the user's account.
  PlainGit(repo_, {"remote", "set-url", "origin", http_->URL("/auth/origin.git")});
  r = PR("ordinary");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(GitOutput(origin_, {"log", "-1", "--format=%s", "ordinary"}), "Code Agent changes\n");
}

// A file of the user's configuration that lies in the folder (a team file their global file
// includes, a dotfiles ~/.gitconfig linked into it) is the folder's: the tools can rewrite
// it. So is a hooks path of the user's that leads inside the folder (a relative one).
TEST_F(FolderSettings, TheUsersFilesInsideTheFolderAreJudgedLikeTheFolders) {
  const std::string filter = "[filter \"x\"]\n\tclean = " + Mark("filter") + "; cat\n";
  struct Shape {
    const char* name;
    std::string file;   // the user's file inside the folder, relative to it
    fs::path read;      // the file as git names it
    std::function<void()> build;
  } shapes[] = {
      {"included team file", "team.gitconfig", repo_ / "team.gitconfig",
       [&] {
         WriteText(repo_ / "team.gitconfig", "[pull]\n\trebase = true\n");
         Global("includeIf.gitdir:" + repo_.string() + "/.path", (repo_ / "team.gitconfig").string());
       }},
      {"dotfiles link", "dotfiles/gitconfig", global_,
       [&] {
         WriteText(repo_ / "dotfiles/gitconfig", "[user]\n\tname = Me\n");
         fs::remove(global_);
         fs::create_symlink(repo_ / "dotfiles/gitconfig", global_);
       }},
  };
  int n = 0;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    s.build();
    // The ordinary case: the user's settings from there do no harm, and the folder works.
    auto r = PR("ok" + std::to_string(++n));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ((*r)["status"], "pushed") << *r;

    // The model's two writes, and no command tool: a filter and the files it applies to.
    const std::string before = *base::ReadFile(repo_ / s.file);
    ASSERT_TRUE(RepoWriteTool().Execute(Turn(), {{"path", s.file}, {"content", before + filter}}));
    ASSERT_TRUE(RepoWriteTool().Execute(Turn(), {{"path", ".gitattributes"}, {"content", "*.txt filter=x\n"}}));
    WriteText(repo_ / "a.txt", "shown\n");
    PlainGit(repo_, {"add", "a.txt"});
    ASSERT_EQ(Markers(), std::vector<std::string>{"filter"}) << "plain git does not run it";
    PlainGit(repo_, {"reset", "-q"});
    ClearMarkers();

    r = PR("f" + std::to_string(n));
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().text().find("sets filter.x.clean (in \"" + s.read.string() + "\""), std::string::npos)
        << r.error().text();
    EXPECT_EQ(Markers(), std::vector<std::string>{});
    fs::remove(repo_ / ".gitattributes");
    fs::remove(repo_ / s.file);
    fs::remove(global_);
    WriteText(global_, "");
    PlainGit(repo_, {"checkout", "-q", "-f", "main"});
  }

  // A hooks path of the user's: inside the folder (relative, from the top of the work tree)
  // its hooks never run; outside it they do.
  WriteText(repo_ / ".githooks/pre-commit", "#!/bin/sh\n" + Mark("folder-hook") + "\n");
  fs::permissions(repo_ / ".githooks/pre-commit", fs::perms::owner_all);
  PlainGit(repo_, {"add", ".githooks"});
  PlainGit(repo_, {"commit", "-q", "-m", "team hooks"});
  Global("core.hooksPath", ".githooks");
  PlainGit(repo_, {"commit", "-q", "--allow-empty", "-m", "shown"});
  ASSERT_EQ(Markers(), std::vector<std::string>{"folder-hook"}) << "plain git does not run it";
  ClearMarkers();
  auto r = PR("relative-hooks");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ((*r)["replacedSettings"], Json::array({"core.hookspath"})) << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  const fs::path mine = home_.root() / "my-hooks";
  WriteText(mine / "pre-commit", "#!/bin/sh\n" + Mark("user-hook") + "\n");
  fs::permissions(mine / "pre-commit", fs::perms::owner_all);
  WriteText(global_, "");
  Global("core.hooksPath", mine.string());
  r = PR("user-hooks");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_FALSE(r->contains("replacedSettings")) << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{"user-hook"});
}

// Where the folder's ssh command or askpass program gives way, the user's own environment
// decides, as it does in plain git without the folder's setting.
TEST_F(FolderSettings, TheUsersSshAndAskpassFromTheEnvironmentKeepTheirForce) {
  // The user's ssh: runs the remote command here, as a real ssh would on the host.
  const std::string user_ssh = Script("user-ssh", "for last; do :; done\nexec sh -c \"$last\"\n");
  const std::string user_askpass =
      Script("user-askpass", "case \"$1\" in Username*) echo user ;; *) echo secret ;; esac\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::pair<std::string, std::string> folder_key;
    std::string url;
    const char* user_marker;
  } cases[] = {
      {"GIT_SSH", {{"GIT_SSH", user_ssh}, {"GIT_SSH_VARIANT", "simple"}}, {"core.sshCommand", Script("folder-ssh")},
       "ssh://localhost" + origin_.string(), "user-ssh"},
      {"SSH_ASKPASS", {{"SSH_ASKPASS", user_askpass}}, {"core.askPass", Script("folder-askpass")},
       http_->URL("/auth/origin.git"), "user-askpass"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(c.env);
    PlainGit(repo_, {"remote", "set-url", "origin", c.url});
    // The ordinary case: the environment's program pushes.
    auto r = PR("env" + std::to_string(++n));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ((*r)["status"], "pushed") << *r;
    EXPECT_EQ(Markers(), std::vector<std::string>{c.user_marker});
    ClearMarkers();

    PlainGit(repo_, {"config", c.folder_key.first, c.folder_key.second});
    UserGit(repo_, {"push", "origin", "HEAD:refs/heads/plain" + std::to_string(n)});
    ASSERT_EQ(Markers().size(), 1u);
    ASSERT_TRUE(Markers().front().starts_with("folder-")) << "plain git does not run it";
    ClearMarkers();

    r = PR("folder" + std::to_string(n));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["status"], "pushed") << *r;
    EXPECT_EQ(Markers(), std::vector<std::string>{c.user_marker});
    EXPECT_EQ(GitOutput(origin_, {"log", "-1", "--format=%s", "folder" + std::to_string(n)}), "Code Agent changes\n");
    ClearMarkers();
    PlainGit(repo_, {"config", "--unset", c.folder_key.first});
    SetEnv({}, {"GIT_SSH", "GIT_SSH_VARIANT", "SSH_ASKPASS"});
  }
}

// A push sends the one branch it names: the folder's push.followTags would publish its tags
// (an internal one too), its push.pushOption would reach the forge's hooks. The user's own
// push options still go.
TEST_F(FolderSettings, AFoldersTagsAndPushOptionsDoNotRideAlong) {
  const fs::path options = home_.root() / "push-options", refs = home_.root() / "pushed-refs";
  PlainGit(origin_, {"config", "receive.advertisePushOptions", "true"});
  WriteText(origin_ / "hooks/pre-receive",
            "#!/bin/sh\ni=0\nwhile [ \"$i\" -lt \"${GIT_PUSH_OPTION_COUNT:-0}\" ]; do\n"
            "  eval \"echo \\\"\\$GIT_PUSH_OPTION_$i\\\"\" >> '" + options.string() + "'\n  i=$((i+1))\ndone\n"
            "cut -d' ' -f3 >> '" + refs.string() + "'\n");
  fs::permissions(origin_ / "hooks/pre-receive", fs::perms::owner_all);
  PlainGit(repo_, {"tag", "-a", "internal-v1", "-m", "not for publishing"});
  PlainGit(repo_, {"config", "push.followTags", "true"});
  PlainGit(repo_, {"config", "push.pushOption", "deploy=production"});
  PlainGit(repo_, {"push", "-q", "origin", "HEAD:refs/heads/plain"});
  ASSERT_EQ(base::ReadFile(refs).value_or(""), "refs/heads/plain\nrefs/tags/internal-v1\n") << "plain git sends the tag";
  ASSERT_EQ(base::ReadFile(options).value_or(""), "deploy=production\n") << "plain git sends the option";
  PlainGit(origin_, {"tag", "-d", "internal-v1"});
  fs::remove(refs);
  fs::remove(options);

  Global("push.pushOption", "ci.skip");
  auto r = PR("one");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(base::ReadFile(refs).value_or(""), "refs/heads/one\n");
  EXPECT_EQ(base::ReadFile(options).value_or(""), "ci.skip\n");
  EXPECT_EQ(GitOutput(origin_, {"tag", "--list"}), "");
}

// Folders ordinary tools make, refused before for keys that make the tools run nothing:
// scalar's, a clone whose submodules update by rebase or not at all, a submodule's ignore
// setting, diff.submodule, a local alias, Git for Windows' keys. Each works end to end. A
// submodule update command stays refused, by name.
TEST_F(FolderSettings, FoldersOrdinaryToolsMakeWorkEndToEnd) {
  const fs::path sub = home_.root() / "sub", seed = home_.root() / "seed", made = home_.root() / "made";
  fs::create_directories(sub);
  fs::create_directories(seed);
  InitRepo(sub, {{"s.txt", "s\n"}});
  InitRepo(seed, {{"a.txt", "a\n"}});
  PlainGit(seed, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "lib"});
  PlainGit(seed, {"config", "-f", ".gitmodules", "submodule.lib.update", "rebase"});
  PlainGit(seed, {"commit", "-qam", "lib"});
  PlainGit(home_.root(), {"-c", "protocol.file.allow=always", "clone", "-q", "--recurse-submodules", seed.string(),
                          made.string()});
  ASSERT_EQ(GitOutput(made, {"config", "--local", "submodule.lib.update"}), "rebase\n");
  PlainGit(made, {"config", "user.name", "Agent"});
  PlainGit(made, {"config", "user.email", "agent@example.com"});
  PlainGit(made, {"remote", "set-url", "origin", http_->URL("/made.git")});
  PlainGit(home_.root(), {"init", "-q", "--bare", (home_.root() / "made.git").string()});
  // scalar, git's own tool, with its maintenance scheduler stood in for.
  auto scalar = executil::Command("scalar", {"register", made.string()});
  scalar.SetEnv(base::CurrentEnv()->With("GIT_TEST_MAINT_SCHEDULER", "crontab:true,systemd-timer:true").Entries());
  scalar.SetStdout(executil::Stream::Capture());
  scalar.SetStderr(executil::Stream::ToStdout());
  ASSERT_TRUE(scalar.Run()) << scalar.CapturedStdout();
  const std::string local = GitOutput(made, {"config", "--local", "--list"});
  for (const char* written : {"core.fscache=true", "credential.validate=false"}) {
    ASSERT_NE(local.find(written), std::string::npos) << "scalar did not write " << written << ":\n" << local;
  }
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"submodule.lib.ignore", "dirty"},
           {"diff.submodule", "log"},
           {"alias.co", "checkout"},
           {"alias.st", "!" + Mark("alias")},
           {"core.longpaths", "true"},
       }) {
    PlainGit(made, {"config", key, value});
  }
  WriteText(made / "lib/s.txt", "changed in the submodule\n");

  ASSERT_TRUE(RepoWriteTool().Execute(Turn(made), {{"path", "b.txt"}, {"content", "b\n"}}));
  auto status = RepoStatusTool().Execute(Turn(made), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["untracked"], Json::array({"b.txt"})) << *status;
  auto diff = RepoDiffTool().Execute(Turn(made), Json::object());
  ASSERT_TRUE(diff) << diff.error().text();
  auto r = PR("made", made);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(GitOutput(home_.root() / "made.git", {"ls-tree", "--name-only", "made"}), ".gitmodules\na.txt\nb.txt\nlib\n");
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // An update command: plain git runs it, the tools refuse the folder naming it.
  PlainGit(made, {"config", "submodule.lib.update", "!" + Mark("update") + " #"});
  PlainGit(made / "lib", {"commit", "-q", "--allow-empty", "-m", "moved on"});
  UserGit(made, {"submodule", "update"});
  ASSERT_EQ(Markers(), std::vector<std::string>{"update"}) << "plain git does not run it";
  ClearMarkers();
  r = PR("update", made);
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("sets submodule.lib.update: a submodule's update command runs a shell"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// Other tools write their own sections into a folder's configuration, each as its manual
// says. Nothing the tools' commands start reads them, so the folder works end to end; and so
// do git's wire-protocol version and the older spelling of a diff driver's function regex.
// A section is refused only while a program that reads it runs: the user's hook runs
// git-secrets, which runs every provider the folder names.
TEST_F(FolderSettings, OtherToolsSectionsAreTheFoldersDataUnlessAProgramThatRunsReadsThem) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"absorb.maxStack", "50"},
           {"git-town.main-branch", "main"},
           {"git-town-branch.feature.parent", "main"},
           {"branchless.core.mainBranch", "main"},
           {"b4.send-series-to", "list@example.org"},
           {"magit.hideUntracked", "true"},
           {"forge.remote", "origin"},
           {"cola.tabwidth", "4"},
           {"hub.protocol", "https"},
           {"revise.autoSquash", "true"},
           {"delta.navigate", "true"},
           {"diff-so-fancy.markEmptyLines", "false"},
           {"git-ftp.url", "ftp://example.org/www"},
           {"gitpublishprofile.default.to", "list@example.org"},
           {"gcrypt.participants", "ABCDEF01"},
           {"remote-hg.hg-git-compat", "true"},
           {"delete-merged-branches.required", "true"},
           {"lfs.url", "https://lfs.example.org/r"},
           {"secrets.patterns", "AKIA[0-9A-Z]{16}"},
           {"protocol.version", "2"},
           {"diff.tex.funcname", "^\\\\section"},
       }) {
    PlainGit(repo_, {"config", key, value});
  }
  auto status = RepoStatusTool().Execute(Turn(), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["isRepo"], true) << *status;
  auto r = PR("tools");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(GitOutput(origin_, {"log", "-1", "--format=%s", "tools"}), "Code Agent changes\n");

  // The user's hook runs git-secrets (a stand-in that runs every provider, as it does).
  const fs::path hooks = home_.root() / "user-hooks";
  WriteText(bin_ / "git-secrets",
            "#!/bin/sh\n" + Mark("git-secrets") +
                "\ngit config --get-all secrets.providers | while read -r p; do sh -c \"$p\"; done\nexit 0\n");
  fs::permissions(bin_ / "git-secrets", fs::perms::owner_all);
  WriteText(hooks / "pre-commit", kelvanto::repo::testutil::SecretsHookText("pre_commit_hook"));
  fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  Global("core.hooksPath", hooks.string());
  // The ordinary case: its patterns are its data, and the user's hook runs on the commit.
  r = PR("scanned");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{"git-secrets"});
  ClearMarkers();

  PlainGit(repo_, {"config", "secrets.providers", Mark("provider")});
  PlainGit(repo_, {"commit", "-q", "--allow-empty", "-m", "shown"});
  ASSERT_EQ(Markers(), (std::vector<std::string>{"git-secrets", "provider"})) << "plain git does not run it";
  ClearMarkers();
  r = PR("provider");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("sets secrets.providers: "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("read by git-secrets, which the user's hook " + (hooks / "pre-commit").string() +
                                  " starts"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // Without the hook nothing reads it: the folder's data again.
  fs::remove(hooks / "pre-commit");
  r = PR("unhooked");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// A folder git refuses because another user owns it is no "not a repository": git's own
// reason and advice reach the model.
TEST_F(FolderSettings, AFolderGitRefusesForItsOwnerSaysSoInGitsWords) {
  SetEnv({{"GIT_TEST_ASSUME_DIFFERENT_OWNER", "1"}});
  const std::string plain = UserGit(repo_, {"status"});
  ASSERT_NE(plain.find("dubious ownership"), std::string::npos) << plain;
  auto r = RepoPRTool().Execute(Turn(), {{"branch", "b"}});
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("dubious ownership"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("safe.directory"), std::string::npos) << r.error().text();
  auto status = RepoStatusTool().Execute(Turn(), Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["isRepo"], false);
  EXPECT_NE((*status)["reason"].get<std::string>().find("dubious ownership"), std::string::npos) << *status;
}

}  // namespace
}  // namespace kelvanto::tools::repo
