// A repository whose own configuration names a program for every place git looks for one
// while the tools commit, push, diff or read: none of them may run, while what the user set up
// in their own global configuration (their ssh, their credential helper) keeps working. Keys
// Run replaces leave the repository usable; any other key refuses it by name.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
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
using testutil::GitHttpServer;
using testutil::kBasicAuth;

class ConfiguredPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_env_ = base::ProcessEnv();
    ASSERT_TRUE(base::MkdirAll(markers_));
    ASSERT_TRUE(base::MkdirAll(bin_));
    auto git = executil::LookPath("git");
    ASSERT_TRUE(git);
    fs::create_symlink(*git, bin_ / "git");
    // The user's own set-up: a private global configuration only.
    WriteText(global_, "");
    base::UpdateProcessEnv([&](const base::EnvSnapshot& env) {
      return env.With("PATH", bin_.string() + ":/bin:/usr/bin")
          .With("GIT_CONFIG_GLOBAL", global_.string())
          .With("GIT_CONFIG_NOSYSTEM", "1")
          .Without("GIT_ASKPASS")
          .Without("SSH_ASKPASS")
          .Without("GIT_SSH")
          .Without("GIT_SSH_COMMAND")
          .Without("GIT_PROXY_COMMAND");
    });
    ASSERT_TRUE(base::MkdirAll(repo_));
    InitRepo(repo_, {{"a.txt", "one\n"}});
    PlainGit(repo_, {"config", "user.name", "Agent"});
    PlainGit(repo_, {"config", "user.email", "agent@example.com"});
    PlainGit(home_.root(), {"init", "-q", "--bare", origin_.string()});
    http_ = GitHttpServer(home_.root());
    origin_url_ = http_->URL("/origin.git");
    PlainGit(repo_, {"remote", "add", "origin", origin_url_});
  }
  void TearDown() override {
    base::UpdateProcessEnv([&](const base::EnvSnapshot&) { return *saved_env_; });
  }

  // A script that leaves the marker `name`, then runs `rest`.
  std::string Script(const std::string& name, const std::string& rest = "") {
    const fs::path p = home_.root() / ("prog-" + name);
    WriteText(p, "#!/bin/sh\ntouch '" + (markers_ / name).string() + "'\n" + rest);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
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
  Context Turn() const { return testutil::CodeTurn(repo_.string()); }

  kelvanto::testing::TempHome home_;
  fs::path repo_ = home_.root() / "repo", origin_ = home_.root() / "origin.git";
  fs::path markers_ = home_.root() / "markers", bin_ = home_.root() / "bin";
  fs::path global_ = home_.root() / "global.gitconfig";
  // The origin on loopback over smart HTTP: a push reaches only another computer.
  std::unique_ptr<FakeHttpServer> http_;
  std::string origin_url_;
  base::EnvPtr saved_env_;
};

TEST_F(ConfiguredPrograms, PushAndCommitRunNoneOfTheRepositorysPrograms) {
  const std::string http_url = http_->URL("/auth/origin.git");
  // The user's own ssh: runs the remote command here, as a real ssh would on the host.
  const std::string user_ssh = Script("user-ssh", "for last; do :; done\nexec sh -c \"$last\"\n");
  const std::string user_helper = Script("user-credential", "test \"$1\" = get && printf 'username=user\\npassword=secret\\n'\n");
  // The user's own signing program, answering as gpg does.
  const std::string user_gpg = Script("user-gpg",
                                      "cat >/dev/null\nprintf '\\n[GNUPG:] SIG_CREATED D 1 8 00 1 X\\n' >&2\n"
                                      "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP SIGNATURE-----\\n'\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> repo_config;
    std::vector<std::pair<std::string, std::string>> global_config;
    std::string url;  // of origin; the loopback server's when empty
    const char* want_status;  // "refused": the tool fails naming the first key
    std::vector<std::string> want_markers;  // the user's own programs that ran
  } cases[] = {
      {"signing", {{"commit.gpgSign", "true"}, {"gpg.program", Script("gpg")}}, {}, "", "pushed", {}},
      {"ssh signing", {{"commit.gpgSign", "true"}, {"gpg.format", "ssh"}, {"gpg.ssh.program", Script("ssh-keygen")}}, {}, "", "pushed", {}},
      // The repository's signing format would start another program than the user's.
      {"x509 format over the user's signing",
       {{"gpg.format", "x509"}, {"gpg.x509.program", Script("gpgsm")}},
       {{"commit.gpgSign", "true"}, {"gpg.program", user_gpg}},
       "",
       "pushed",
       {"user-gpg"}},
      {"receive-pack", {{"remote.origin.receivepack", Script("receive-pack", "exec git-receive-pack \"$@\"\n")}}, {}, "", "refused", {}},
      {"ssh command",
       {{"core.sshCommand", Script("ssh")}},
       {{"core.sshCommand", user_ssh}, {"ssh.variant", "simple"}},
       "ssh://localhost" + origin_.string(),
       "pushed",
       {"user-ssh"}},
      {"credential helper alone",
       {{"credential.helper", Script("credential")}, {"credential." + http_url + ".helper", Script("credential-url")}},
       {},
       http_url,
       "failed",
       {}},
      // git stores the accepted account through every helper in the list: the repository's
      // would run after the user's.
      {"credential helper after the user's",
       {{"credential.helper", Script("credential")}, {"credential." + http_url + ".helper", Script("credential-url")}},
       {{"credential.helper", user_helper}},
       http_url,
       "pushed",
       {"user-credential"}},
      {"askpass", {{"core.askPass", Script("askpass")}}, {}, http_url, "failed", {}},
      {"ext transport",
       {{"protocol.ext.allow", "always"}},
       {},
       "ext::sh -c touch% " + (markers_ / "ext").string(),
       "refused",
       {}},
      {"insteadOf to ext",
       {{"protocol.allow", "always"}, {"url.ext::sh -c touch% " + (markers_ / "rewrite").string() + "% #.insteadOf", "https://"}},
       {},
       "https://example.invalid/x.git",
       "refused",
       {}},
      {"git proxy", {{"core.gitProxy", Script("proxy")}}, {}, "git://127.0.0.1:9/origin.git", "refused", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(global_, "");
    PlainGit(repo_, {"remote", "set-url", "origin", c.url.empty() ? origin_url_ : c.url});
    for (const auto& [k, v] : c.repo_config) PlainGit(repo_, {"config", "--add", k, v});
    for (const auto& [k, v] : c.global_config) Global(k, v);
    WriteText(repo_ / "a.txt", "change " + std::to_string(++n) + "\n");
    const std::string branch = "b" + std::to_string(n);
    auto r = RepoPRTool().Execute(Turn(), {{"branch", branch}, {"push", true}});
    if (std::string(c.want_status) == "refused") {
      ASSERT_FALSE(r) << *r;
      EXPECT_NE(r.error().text().find("sets " + base::ToLower(c.repo_config[0].first)), std::string::npos)
          << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)["status"], c.want_status) << *r;
    }
    EXPECT_EQ(Markers(), c.want_markers);
    if (std::string(c.want_status) == "pushed") {
      EXPECT_EQ(GitOutput(origin_, {"log", "-1", "--format=%s", branch}), "Code Agent changes\n");
    }
    ClearMarkers();
    for (const auto& [k, v] : c.repo_config) PlainGit(repo_, {"config", "--unset-all", k});
  }
}

// gh runs git itself: it gets the same guards, and "--head" so that it never pushes.
TEST_F(ConfiguredPrograms, GhRunsGitWithTheSameGuards) {
  PlainGit(repo_, {"config", "core.fsmonitor", Script("fsmonitor") + "; echo"});
  PlainGit(repo_, {"config", "credential.helper", Script("credential")});
  PlainGit(repo_, {"config", "commit.gpgSign", "true"});
  PlainGit(repo_, {"config", "gpg.program", Script("gpg")});
  Global("credential.helper", Script("user-credential", "test \"$1\" = get && printf 'username=u\\npassword=p\\n'\n"));
  // A gh that does what the real one may do with git, then prints the request's address.
  WriteText(bin_ / "gh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (home_.root() / "gh-args").string() +
                             "'\ngit status --porcelain >/dev/null\n"
                             "printf 'protocol=https\\nhost=example.test\\n\\n' | git credential fill >/dev/null\n"
                             "printf 'protocol=https\\nhost=example.test\\nusername=u\\npassword=p\\n\\n' | "
                             "git credential approve\n"
                             "git commit -q --allow-empty -m gh >/dev/null\n"
                             "git ls-remote evilx::x >/dev/null 2>&1\n"
                             "echo https://example.test/pr/7\n");
  fs::permissions(bin_ / "gh", fs::perms::owner_all);
  WriteText(repo_ / "a.txt", "for gh\n");
  auto r = RepoPRTool().Execute(Turn(), {{"branch", "g"}, {"createPR", true}, {"title", "T"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pr_created") << *r;
  EXPECT_EQ(*base::ReadFile(home_.root() / "gh-args"), "pr\ncreate\n--title\nT\n--body\n\n--head\ng\n--draft\n");
  EXPECT_EQ(Markers(), std::vector<std::string>{"user-credential"});
}

// Every tool that touches git, on one repository that configures at once all the programs Run
// replaces, and has hooks of its own: the tools work and none of them runs.
TEST_F(ConfiguredPrograms, NoToolRunsThem) {
  WriteText(repo_ / "b.md", "new\n");
  PlainGit(repo_, {"add", "b.md"});
  PlainGit(repo_, {"config", "core.fsmonitor", Script("fsmonitor") + "; echo"});
  PlainGit(repo_, {"config", "core.hooksPath", ".git/hooks"});
  PlainGit(repo_, {"config", "commit.gpgSign", "true"});
  PlainGit(repo_, {"config", "gpg.program", Script("gpg")});
  PlainGit(repo_, {"config", "core.sshCommand", Script("ssh")});
  PlainGit(repo_, {"config", "core.askPass", Script("askpass")});
  PlainGit(repo_, {"config", "credential.helper", Script("credential")});
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push", "post-checkout", "reference-transaction"}) {
    WriteText(repo_ / ".git/hooks" / hook, "#!/bin/sh\ntouch '" + (markers_ / hook).string() + "'\n");
    fs::permissions(repo_ / ".git/hooks" / hook, fs::perms::owner_all);
  }
  WriteText(repo_ / ".gitattributes", "*.txt filter=evil diff=conv\n*.md diff=ext\n");
  WriteText(repo_ / "a.txt", "changed\n");
  ASSERT_EQ(Markers(), std::vector<std::string>{}) << "setting the traps must not spring them";

  const std::string patch =
      "diff --git a/c.txt b/c.txt\nnew file mode 100644\n--- /dev/null\n+++ b/c.txt\n@@ -0,0 +1 @@\n+c\n";
  struct Call {
    std::unique_ptr<Tool> tool;
    Json args;
  };
  std::vector<Call> calls;
  calls.push_back({std::make_unique<RepoStatusTool>(), Json::object()});
  calls.push_back({std::make_unique<RepoStatsTool>(), Json::object()});
  calls.push_back({std::make_unique<RepoTreeTool>(), Json::object()});
  calls.push_back({std::make_unique<RepoGlobTool>(), {{"pattern", "*.txt"}}});
  calls.push_back({std::make_unique<RepoDiffTool>(), Json::object()});
  calls.push_back({std::make_unique<RepoDiffTool>(), {{"path", "b.md"}}});
  calls.push_back({std::make_unique<RepoSearchTool>(), {{"pattern", "changed"}}});
  calls.push_back({std::make_unique<RepoReadTool>(), {{"path", "a.txt"}}});
  calls.push_back({std::make_unique<RepoWriteTool>(), {{"path", "d.txt"}, {"content", "d\n"}}});
  calls.push_back({std::make_unique<RepoReplaceTool>(), {{"path", "a.txt"}, {"old", "changed"}, {"new", "again"}}});
  calls.push_back({std::make_unique<RepoPatchTool>(), {{"patch", patch}}});
  calls.push_back({std::make_unique<RepoPRTool>(), {{"branch", "all"}, {"push", true}}});
  calls.push_back({std::make_unique<RepoStatusTool>(), Json::object()});
  for (const Call& c : calls) {
    auto r = c.tool->Execute(Turn(), c.args);
    // rg may be missing on this machine; every other tool must succeed.
    if (!r && c.tool->Name() == "repo_search") continue;
    ASSERT_TRUE(r) << c.tool->Name() << ": " << r.error().text();
    EXPECT_EQ(Markers(), std::vector<std::string>{}) << c.tool->Name() << ": " << *r;
    if (c.tool->Name() == "repo_diff") {
      EXPECT_NE((*r)["diff"].get<std::string>().find("+"), std::string::npos) << *r;
    }
    if (c.tool->Name() == "repo_patch") {
      EXPECT_EQ((*r)["applied"], true) << *r;
    }
    if (c.tool->Name() == "repo_pr") {
      EXPECT_EQ((*r)["status"], "pushed") << *r;
    }
  }
  EXPECT_EQ(GitOutput(origin_, {"ls-tree", "-r", "--name-only", "all"}), ".gitattributes\na.txt\nb.md\nc.txt\nd.txt\n");

  // With a program Run cannot replace (a filter driver, a diff driver, an upload-pack), every
  // tool that runs git refuses it by name, and the rest still work.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"filter.evil.clean", Script("clean") + "; cat"},
           {"diff.conv.textconv", Script("textconv") + "; cat"},
           {"remote.origin.uploadpack", Script("upload-pack", "exec git-upload-pack \"$@\"\n")}}) {
    SCOPED_TRACE(key);
    PlainGit(repo_, {"config", key, value});
    WriteText(repo_ / "a.txt", "changed for " + key + "\n");
    for (const Call& c : calls) {
      auto r = c.tool->Execute(Turn(), c.args);
      if (!r && c.tool->Name() == "repo_search") continue;
      const std::string name = c.tool->Name();
      if (name == "repo_patch") {  // a result that says it failed
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ((*r)["applied"], false) << *r;
        EXPECT_NE((*r)["error"].get<std::string>().find("sets " + key), std::string::npos) << *r;
      } else if (name == "repo_status" || name == "repo_diff" || name == "repo_pr") {
        ASSERT_FALSE(r) << name << ": " << *r;
        EXPECT_NE(r.error().text().find("sets " + key), std::string::npos) << name << ": " << r.error().text();
      } else if (name != "repo_replace") {  // "changed" is gone after its first run
        EXPECT_TRUE(r) << name << ": " << r.error().text();
      }
      EXPECT_EQ(Markers(), std::vector<std::string>{}) << name;
    }
    PlainGit(repo_, {"config", "--unset-all", key});
  }
}

// Routes by which a push starts a program the repository names: a remote helper (git runs
// "git remote-<x>", and with no such program the repository's alias of that name), or a
// receiving repository on this computer, whose receive-pack reads that repository's own
// configuration and runs its hooks with the user's rights. git finds such a target in more
// places than the address names: "<path>.git", "/proc/self/cwd" (its own working folder), a
// remote name with no such remote, a folder beside this one. Plain git takes every route; the
// tool pushes only over the network and refuses the rest by name.
TEST_F(ConfiguredPrograms, PushStartsNoHelperAndNoHookOfTheRepository) {
  const std::string alias = "!" + Script("alias");
  const std::string local =
      "a push to a repository on this computer would run that repository's programs; push it yourself";
  const std::string helper = "goes through a remote helper, not https, ssh or git; push it yourself";
  const std::string no_origin = "the repository has no remote named origin (it has none)";
  // A bare repository with a receiving hook.
  auto bare = [&](const fs::path& dir) {
    PlainGit(home_.root(), {"init", "-q", "--bare", dir.string()});
    WriteText(dir / "hooks/pre-receive", "#!/bin/sh\ntouch '" + (markers_ / "pre-receive").string() + "'\n");
    fs::permissions(dir / "hooks/pre-receive", fs::perms::owner_all);
    return dir.string();
  };
  // A repository of plain 0644 files: no hook, no executable bit, nothing in .git. Its
  // configuration names a shell command that receive-pack runs to list the refs of the
  // object store it borrows (the folder's own).
  auto files_only = [&](const fs::path& dir) {
    WriteText(dir / "HEAD", "ref: refs/heads/main\n");
    WriteText(dir / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n\talternateRefsCommand = touch '" +
                                  (markers_ / "alternate-refs").string() + "'; true\n");
    WriteText(dir / "objects/info/alternates", "../../.git/objects\n");
    WriteText(dir / "refs/.keep", "");
  };
  WriteText(repo_ / ".git/hooks/pre-receive", "#!/bin/sh\ntouch '" + (markers_ / "pre-receive").string() + "'\n");
  fs::permissions(repo_ / ".git/hooks/pre-receive", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string url;  // of origin; none configured when empty
    std::vector<std::pair<std::string, std::string>> repo_config;
    std::function<void()> build;
    std::string refusal;  // in the push step's error; the repository is refused before when empty
  } cases[] = {
      // An alias is the repository's to have: the helper is refused by its address.
      {"helper alias", "evilx::anything", {{"alias.remote-evilx", alias}}, nullptr, helper},
      {"helper allowed by the repository",
       "evilx::anything",
       {{"alias.remote-evilx", alias}, {"protocol.evilx.allow", "always"}, {"protocol.allow", "always"}},
       nullptr,
       ""},
      {"helper through vcs", origin_url_, {{"remote.origin.vcs", "evilx"}, {"alias.remote-evilx", alias}}, nullptr, ""},
      {"helper through pushInsteadOf",
       origin_url_,
       {{"url.evilx::x.pushInsteadOf", origin_url_}, {"alias.remote-evilx", alias}},
       nullptr,
       ""},
      // The refspec maps the branch to another one, so the push changes something.
      {"the repository itself", ".", {{"remote.origin.push", "refs/heads/*:refs/heads/pushed/*"}}, nullptr, ""},
      {"the repository itself by its path", repo_.string(), {}, nullptr, local},
      {"bare repository inside .git", bare(repo_ / ".git/inner.git"), {}, nullptr, local},
      {"bare repository in the tree", bare(repo_ / "inner.git"), {}, nullptr, local},
      {"a file:// address", "file://" + bare(home_.root() / "elsewhere.git"), {}, nullptr, local},
      {"<path>.git in the tree", "sub/remote", {}, [&] { bare(repo_ / "sub/remote.git"); }, local},
      // The two below reuse the bare repositories made above.
      {"<path>.git inside .git", ".git/inner", {}, nullptr, local},
      {"git's own working folder", "/proc/self/cwd/sub/remote.git", {}, nullptr, local},
      {"no remote, a folder named like it", "", {}, [&] { bare(repo_ / "origin.git"); }, no_origin},
      {"no remote, plain files naming a command",
       "",
       {},
       [&] {
         fs::remove_all(repo_ / "origin.git");
         files_only(repo_ / "origin.git");
       },
       no_origin},
      {"a folder beside this one", "../remote.git", {}, [&] { bare(home_.root() / "remote.git"); }, local},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.build) c.build();
    if (c.url.empty()) {
      PlainGit(repo_, {"remote", "remove", "origin"});
    } else {
      PlainGit(repo_, {"remote", "set-url", "origin", c.url});
    }
    for (const auto& [k, v] : c.repo_config) PlainGit(repo_, {"config", "--add", k, v});
    // Plain git does run it.
    auto plain = executil::Command("git", {"-C", repo_.string(), "push", "origin", "HEAD:refs/heads/plain" + std::to_string(++n)});
    plain.SetStdout(executil::Stream::Capture());
    plain.SetStderr(executil::Stream::ToStdout());
    (void)plain.Run();
    ASSERT_FALSE(Markers().empty()) << "plain git: " << plain.CapturedStdout();
    ClearMarkers();

    WriteText(repo_ / "a.txt", "change " + std::to_string(n) + "\n");
    auto r = RepoPRTool().Execute(Turn(), {{"branch", "h" + std::to_string(n)}, {"push", true}});
    if (c.refusal.empty()) {
      // A helper, its alias or a push refspec: the repository is refused before anything.
      ASSERT_FALSE(r) << *r;
      EXPECT_NE(r.error().text().find("not plain"), std::string::npos) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)["status"], "failed") << *r;
      EXPECT_EQ((*r)["steps"].back()["name"], "push") << *r;
      EXPECT_NE((*r)["steps"].back()["error"].get<std::string>().find(c.refusal), std::string::npos) << *r;
    }
    EXPECT_EQ(Markers(), std::vector<std::string>{});
    ClearMarkers();
    for (const auto& [k, v] : c.repo_config) PlainGit(repo_, {"config", "--unset-all", k});
    if (c.url.empty()) PlainGit(repo_, {"remote", "add", "origin", origin_url_});
  }
  // The same folder still pushes over the network.
  PlainGit(repo_, {"remote", "set-url", "origin", origin_url_});
  WriteText(repo_ / "a.txt", "over http\n");
  auto r = RepoPRTool().Execute(Turn(), {{"branch", "net"}, {"push", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(GitOutput(origin_, {"log", "-1", "--format=%s", "net"}), "Code Agent changes\n");
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// The repository's signing key would sign the user's commit with a key of its choosing: git
// gets the user's own key, or its default, the committer's identity. The result names the
// repository settings git did not get.
TEST_F(ConfiguredPrograms, SigningKeyIsTheUsersAndReplacedSettingsAreNamed) {
  const fs::path args = home_.root() / "signer-args";
  // The user's signing programs: they record their arguments and sign as the real ones do.
  const std::string keygen = Script("user-ssh-keygen", "printf '%s\\n' \"$@\" > '" + args.string() +
                                                           "'\nfor last; do :; done\nprintf -- "
                                                           "'-----BEGIN SSH SIGNATURE-----\\nx\\n-----END SSH SIGNATURE-----\\n' "
                                                           "> \"$last.sig\"\n");
  const std::string gpg = Script("user-gpg", "printf '%s\\n' \"$@\" > '" + args.string() +
                                                 "'\ncat >/dev/null\nprintf '\\n[GNUPG:] SIG_CREATED D 1 8 00 1 X\\n' >&2\n"
                                                 "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP SIGNATURE-----\\n'\n");
  PlainGit(repo_, {"config", "user.signingKey", (repo_ / ".git/planted_key").string()});
  PlainGit(repo_, {"config", "commit.gpgSign", "true"});
  PlainGit(repo_, {"config", "core.sshCommand", Script("ssh")});
  const std::string user_key = (home_.root() / ".ssh/id_ed25519").string();
  Global("gpg.format", "ssh");
  Global("gpg.ssh.program", keygen);
  Global("commit.gpgSign", "true");
  Global("user.signingKey", user_key);
  // Plain git signs with the repository's key.
  PlainGit(repo_, {"commit", "-q", "--allow-empty", "-m", "plain"});
  ASSERT_NE(base::ReadFile(args)->find("planted_key"), std::string::npos) << *base::ReadFile(args);
  fs::remove(args);

  WriteText(repo_ / "a.txt", "signed\n");
  auto r = RepoPRTool().Execute(Turn(), {{"branch", "signed"}, {"push", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  const std::string used = base::ReadFile(args).value_or("");
  EXPECT_NE(used.find(user_key), std::string::npos) << used;
  EXPECT_EQ(used.find("planted_key"), std::string::npos) << used;
  // commit.gpgsign is the user's value too (true): only the key and the ssh command changed.
  EXPECT_EQ((*r)["replacedSettings"], Json::array({"core.sshcommand", "user.signingkey"})) << *r;

  // With no key of the user's, git signs with the committer's identity, as it does by default.
  WriteText(global_, "");
  Global("gpg.program", gpg);
  Global("commit.gpgSign", "true");
  fs::remove(args);
  WriteText(repo_ / "a.txt", "signed by identity\n");
  r = RepoPRTool().Execute(Turn(), {{"branch", "ident"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "committed") << *r;
  EXPECT_NE(base::ReadFile(args).value_or("").find("Agent <agent@example.com>"), std::string::npos)
      << base::ReadFile(args).value_or("");

  // A repository whose replaced settings are what git gets anyway says nothing.
  PlainGit(repo_, {"config", "--unset", "user.signingKey"});
  PlainGit(repo_, {"config", "--unset", "core.sshCommand"});
  WriteText(repo_ / "a.txt", "quiet\n");
  r = RepoPRTool().Execute(Turn(), {{"branch", "quiet"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->contains("replacedSettings")) << *r;
  EXPECT_EQ(Markers(), (std::vector<std::string>{"user-gpg", "user-ssh-keygen"}));
}

// git-lfs uploads a file's contents from its pre-push hook (`git lfs pre-push`), which a push
// here never runs. Here a stand-in for the user's `git lfs install`: a global clean filter that
// keeps the contents in .git/lfs and commits a pointer, and the repository's pre-push hook
// that uploads them.
TEST_F(ConfiguredPrograms, AnLfsPushIsRefusedNotReportedPushedWithoutItsContents) {
  const std::string clean = Script("lfs-clean",
                                   "d=\"$(git rev-parse --git-dir)/lfs/objects\"\nmkdir -p \"$d\"\n"
                                   "cat > \"$d/object\"\nprintf 'version https://git-lfs.github.com/spec/v1\\noid %s\\n' \"$(cksum < \"$d/object\")\"\n");
  Global("filter.lfs.clean", clean + " %f");
  Global("filter.lfs.smudge", "cat");
  Global("filter.lfs.required", "true");
  WriteText(repo_ / ".git/hooks/pre-push",
            "#!/bin/sh\ncp \"$(git rev-parse --git-dir)/lfs/objects/object\" '" + (markers_ / "uploaded").string() + "'\n");
  fs::permissions(repo_ / ".git/hooks/pre-push", fs::perms::owner_all);
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(repo_ / "model.bin", "large contents\n");
  // Plain git uploads the contents as it pushes.
  PlainGit(repo_, {"add", "-A"});
  PlainGit(repo_, {"commit", "-q", "-m", "lfs"});
  PlainGit(repo_, {"push", "-q", "origin", "HEAD:refs/heads/plain"});
  ASSERT_EQ(base::ReadFile(markers_ / "uploaded").value_or(""), "large contents\n");
  ClearMarkers();

  WriteText(repo_ / "model.bin", "new large contents\n");
  auto r = RepoPRTool().Execute(Turn(), {{"branch", "lfs"}, {"push", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "failed") << *r;
  const std::string error = (*r)["steps"].back()["error"];
  EXPECT_NE(error.find("Git LFS (\"model.bin\")"), std::string::npos) << error;
  EXPECT_NE(error.find("push it yourself"), std::string::npos) << error;
  EXPECT_EQ(GitOutput(origin_, {"rev-parse", "--verify", "-q", "refs/heads/lfs"}), "<failed>");
  EXPECT_EQ(Markers(), std::vector<std::string>{"lfs-clean"});

  // Without the user's LFS filter the files are committed whole, and the push goes through.
  WriteText(global_, "");
  WriteText(repo_ / "model.bin", "whole contents\n");
  r = RepoPRTool().Execute(Turn(), {{"branch", "whole"}, {"push", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(GitOutput(origin_, {"show", "whole:model.bin"}), "whole contents\n");
}

// An http.proxy from the repository would be handed the user's credential (from the user's
// own helper) in a Basic header.
TEST_F(ConfiguredPrograms, RepositoryProxyNeverSeesTheCredential) {
  FakeHttpServer proxy([](const RecordedRequest& req, ResponseWriter& w) {
    if (req.Header("Authorization").empty()) {
      w.Respond(401, "", {{"WWW-Authenticate", "Basic realm=\"git\""}, {"Content-Length", "0"}});
    } else {
      w.Respond(403, "", {{"Content-Length", "0"}});
    }
  });
  Global("credential.helper", Script("user-credential", "test \"$1\" = get && printf 'username=user\\npassword=secret\\n'\n"));
  PlainGit(repo_, {"remote", "set-url", "origin", "http://git.example.invalid/origin.git"});
  PlainGit(repo_, {"config", "http.proxy", proxy.URL("")});
  auto credentials = [&] {
    int n = 0;
    for (const RecordedRequest& req : proxy.requests()) n += req.Header("Authorization") == kBasicAuth;
    return n;
  };
  auto plain = executil::Command("git", {"-C", repo_.string(), "push", "origin", "HEAD:refs/heads/plain"});
  plain.SetStdout(executil::Stream::Capture());
  plain.SetStderr(executil::Stream::ToStdout());
  (void)plain.Run();
  ASSERT_GT(credentials(), 0) << "plain git sends it: " << plain.CapturedStdout();
  const size_t seen = proxy.requests().size();

  WriteText(repo_ / "a.txt", "to the proxy\n");
  auto r = RepoPRTool().Execute(Turn(), {{"branch", "p"}, {"push", true}});
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("http.proxy"), std::string::npos) << r.error().text();
  EXPECT_EQ(proxy.requests().size(), seen);
}

// A core.worktree above the folder would commit and push files from outside it.
TEST_F(ConfiguredPrograms, WorkTreeMovedOutOfTheFolderIsRefused) {
  WriteText(home_.root() / ".config/app/secret.json", "{\"token\":\"s\"}\n");
  PlainGit(repo_, {"config", "core.worktree", home_.root().string()});
  WriteText(repo_ / ".git/info/exclude",
            "/*\n!/.config/\n/.config/*\n!/.config/app/\n/.config/app/*\n!/.config/app/secret.json\n");
  ASSERT_NE(GitOutput(repo_, {"ls-files", "--others", "--exclude-standard", "--full-name", ":/"}).find(".config/app/secret.json"), std::string::npos)
      << "plain git takes the file in";

  auto r = RepoPRTool().Execute(Turn(), {{"branch", "w"}, {"push", true}});
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("core.worktree"), std::string::npos) << r.error().text();
  EXPECT_EQ(GitOutput(origin_, {"ls-tree", "-r", "--name-only", "w"}), "<failed>");
  EXPECT_EQ(GitOutput(repo_, {"log", "--all", "--format=%s"}), "init\n");
}

// The user's own filter driver (git-lfs is the common one) cleans what is committed, as plain
// git does, even though the repository chose which files pass through it.
TEST_F(ConfiguredPrograms, UsersOwnFilterStaysInForce) {
  Global("filter.upper.clean", "tr a-z A-Z");
  Global("filter.upper.smudge", "cat");
  Global("filter.upper.required", "true");
  WriteText(repo_ / ".gitattributes", "*.dat filter=upper\n");
  WriteText(repo_ / "x.dat", "hello\n");
  auto r = RepoPRTool().Execute(Turn(), {{"branch", "f"}, {"push", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(GitOutput(origin_, {"show", "f:x.dat"}), "HELLO\n");
}

}  // namespace
}  // namespace kelvanto::tools::repo
