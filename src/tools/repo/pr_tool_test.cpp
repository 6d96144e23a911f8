// repo_pr against a bare "origin" served on loopback over smart HTTP, with a stand-in gh where
// one is wanted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "executil/executil.h"
#include "repo/test_util.h"
#include "tests/support/git_http_server.h"
#include "tests/support/temp_home.h"
#include "tools/repo/edit_tools.h"
#include "tools/repo/pr_support.h"
#include "tools/repo/test_util.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::repo {
namespace {

namespace fs = std::filesystem;
using kelvanto::repo::testutil::GitOutput;
using kelvanto::repo::testutil::InitRepo;
using kelvanto::repo::testutil::PlainGit;
using kelvanto::repo::testutil::WriteText;

TEST(PRSupport, BranchNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"feature x", "feature-x"}, {" /feature/x/ ", "feature/x"}, {"a\tb", "a-b"}, {"fix..it", ""},
      {"fix:it", ""},             {"-x", ""},                     {"a~1", ""},     {"what?", ""},
      {"a[b]", ""},               {"a\\b", ""},                   {"a^", ""},      {"*", ""},
      {"  ", ""},                 {"///", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeBranchName(c.in), c.want) << c.in;
}

TEST(PRSupport, SensitiveNamesAreMatchedOnTheLastElement) {
  for (const char* yes : {".env", "app/.env.local", "k.pem", "tls/server.key", "id_rsa", "id_rsa.pub",
                          "x/id_ed25519", ".npmrc", ".pypirc", ".netrc", ".git-credentials"}) {
    EXPECT_TRUE(IsSensitiveFileName(yes)) << yes;
  }
  for (const char* no : {".envrc", "env", "keys.go", "my.key.txt", ".env/readme.md", "README.md", "npmrc"}) {
    EXPECT_FALSE(IsSensitiveFileName(no)) << no;
  }
  EXPECT_EQ(SensitiveUntracked(std::string("a.go\0.env\0dir/id_rsa\0", 20)),
            (std::vector<std::string>{".env", "dir/id_rsa"}));
  EXPECT_EQ(AddArgs({}), (std::vector<std::string>{"add", "-A"}));
  EXPECT_EQ(AddArgs({"a b/.env"}), (std::vector<std::string>{"add", "-A", "--", ":/", ":(top,exclude,literal)a b/.env"}));
}

class PRToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_));
    ASSERT_TRUE(base::MkdirAll(origin_));
    InitRepo(repo_, {{"a.txt", "one\n"}});
    PlainGit(repo_, {"config", "user.name", "Agent"});
    PlainGit(repo_, {"config", "user.email", "agent@example.com"});
    PlainGit(origin_, {"init", "-q", "--bare"});
    http_ = std::make_unique<kelvanto::testing::GitHttpServer>(home_.root());
    PlainGit(repo_, {"remote", "add", "origin", http_->URL("/origin.git")});
    // A hook that would leave a mark: the agent's commit and push run with hooks off.
    WriteText(repo_ / ".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + (home_.root() / "hook-ran").string() + "'\n");
    WriteText(repo_ / ".git/hooks/pre-push", "#!/bin/sh\ntouch '" + (home_.root() / "hook-ran").string() + "'\n");
    fs::permissions(repo_ / ".git/hooks/pre-commit", fs::perms::owner_all);
    fs::permissions(repo_ / ".git/hooks/pre-push", fs::perms::owner_all);
    saved_env_ = base::ProcessEnv();
  }
  void TearDown() override {
    base::UpdateProcessEnv([&](const base::EnvSnapshot&) { return *saved_env_; });
    EXPECT_FALSE(fs::exists(home_.root() / "hook-ran"));
  }
  // PATH holding only git and, when asked, a gh that records its arguments and prints `answer`
  // (failing when `fail`): never the machine's own gh.
  void UsePath(bool with_gh, const std::string& answer = "", bool fail = false) {
    const fs::path bin = home_.root() / (with_gh ? "bin-gh" : "bin");
    ASSERT_TRUE(base::MkdirAll(bin));
    auto git = executil::LookPath("git");
    ASSERT_TRUE(git);
    if (!fs::exists(bin / "git")) fs::create_symlink(*git, bin / "git");
    if (with_gh) {
      WriteText(bin / "gh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (home_.root() / "gh-args").string() +
                                "'\necho '" + answer + "'\n" + (fail ? "exit 1\n" : ""));
      fs::permissions(bin / "gh", fs::perms::owner_all);
    }
    base::UpdateProcessEnv([&](const base::EnvSnapshot& env) { return env.With("PATH", bin.string()); });
  }
  Json Run(const Json& args, const fs::path& root, const RepoPRTool& tool = RepoPRTool()) {
    Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kCodeModeKey, true);
    ctx = workspace::WithCtxValue(ctx, workspace::kRepoPathKey, root.string());
    auto r = tool.Execute(ctx, args);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  }
  Json Run(const Json& args) { return Run(args, repo_); }
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  // The commit a branch names, in the repository or the origin.
  static std::string Tip(const fs::path& repo, const std::string& branch) {
    return std::string(base::TrimSpace(GitOutput(repo, {"rev-parse", "--verify", "-q", "refs/heads/" + branch})));
  }
  // A hooks path of the user's own, set in their global configuration: git runs its hooks on
  // the tool's commit and push, as in a terminal.
  fs::path UserHooksPath() {
    const fs::path hooks = home_.root() / "user-hooks", global = home_.root() / "global.gitconfig";
    EXPECT_TRUE(base::MkdirAll(hooks));
    PlainGit(repo_, {"config", "--file", global.string(), "core.hooksPath", hooks.string()});
    base::UpdateProcessEnv([&](const base::EnvSnapshot& env) { return env.With("GIT_CONFIG_GLOBAL", global.string()); });
    return hooks;
  }
  // With a hook of the user's that the tool does not recognise, the folder's own hooks refuse
  // the commit (that hook's git may run without the hooks path the tool gives git): a folder
  // without them, for tests of what the user's hooks take.
  void WithoutOwnHooks() {
    fs::remove(repo_ / ".git/hooks/pre-commit");
    fs::remove(repo_ / ".git/hooks/pre-push");
  }
  static void Executable(const fs::path& p, const std::string& text) {
    WriteText(p, text);
    fs::permissions(p, fs::perms::owner_all);
  }
  static std::vector<std::string> StepNames(const Json& r) {
    std::vector<std::string> out;
    for (const Json& s : r["steps"]) out.push_back(s["name"]);
    return out;
  }

  kelvanto::testing::TempHome home_;
  fs::path repo_ = home_.root() / "repo", origin_ = home_.root() / "origin.git";
  std::unique_ptr<kelvanto::testing::GitHttpServer> http_;
  base::EnvPtr saved_env_;
};

TEST_F(PRToolTest, CommitsAndPushesABranchWithHooksOff) {
  UsePath(false);
  WriteText(repo_ / "a.txt", "changed\n");
  WriteText(repo_ / "b.txt", "new\n");
  Json r = Run({{"branch", "feature x"}, {"push", true}, {"title", "  Title  "}, {"commitMessage", " \n"}});
  EXPECT_EQ(r["status"], "pushed") << r;
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"status", "branch", "startBranch", "prURL", "steps", "git"}));
  EXPECT_EQ(r["branch"], "feature-x");
  EXPECT_EQ(r["startBranch"], "main");
  EXPECT_EQ(r["prURL"], "");
  EXPECT_EQ(StepNames(r),
            (std::vector<std::string>{"create_branch", "add", "commit", "push", "check_push", "set_upstream"}));
  EXPECT_EQ(r["steps"][0]["command"], "git switch -c feature-x");
  EXPECT_EQ(r["steps"][1]["command"], "git add -A");
  EXPECT_EQ(r["steps"][2]["command"], "git commit -m Title");
  // The commit it made, by name: whatever the branch becomes meanwhile, that is what is sent.
  EXPECT_EQ(r["steps"][3]["command"], "git push origin " + Tip(repo_, "feature-x") + ":refs/heads/feature-x");
  // "pushed" is the origin's word as well as git's.
  EXPECT_EQ(r["steps"][4]["command"], "git ls-remote origin refs/heads/feature-x");
  EXPECT_EQ(r["steps"][4]["output"], "origin's branch feature-x is " + Tip(repo_, "feature-x") +
                                         ", the commit pushed: the push landed");
  EXPECT_EQ(Tip(origin_, "feature-x"), Tip(repo_, "feature-x"));
  EXPECT_EQ(GitOutput(repo_, {"rev-parse", "--abbrev-ref", "feature-x@{upstream}"}), "origin/feature-x\n");
  for (const Json& s : r["steps"]) EXPECT_EQ(s["error"], "") << s;
  EXPECT_EQ(r["git"]["dirty"], false);
  EXPECT_EQ(r["git"]["branch"], "feature-x");
  EXPECT_EQ(GitOutput(origin_, {"log", "-1", "--format=%s", "feature-x"}), "Title\n");

  // The branch exists and is checked out: no switch step; a clean tree commits nothing,
  // even with "push".
  Json clean = Run({{"branch", "feature-x"}, {"push", true}});
  EXPECT_EQ(clean["status"], "no_changes");
  EXPECT_EQ(Keys(clean), (std::vector<std::string>{"status", "branch", "startBranch", "steps", "git"}));
  EXPECT_EQ(StepNames(clean), std::vector<std::string>{"add"});

  // Back to main: the existing branch is switched to.
  ASSERT_EQ(GitOutput(repo_, {"switch", "-q", "main"}), "");
  WriteText(repo_ / "c.txt", "c\n");
  Json again = Run({{"branch", "/feature-x/"}});
  EXPECT_EQ(again["status"], "committed");
  EXPECT_EQ(StepNames(again), (std::vector<std::string>{"switch_branch", "add", "commit"}));
  EXPECT_EQ(again["steps"][2]["command"], "git commit -m Code Agent changes");
}

// A tag named like the wanted branch is not that branch: the branch is created.
TEST_F(PRToolTest, ATagOfTheSameNameIsNotABranch) {
  UsePath(false);
  PlainGit(repo_, {"tag", "release"});
  WriteText(repo_ / "a.txt", "tagged\n");
  Json r = Run({{"branch", "release"}});
  EXPECT_EQ(r["status"], "committed") << r;
  EXPECT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add", "commit"}));
  EXPECT_EQ(GitOutput(repo_, {"branch", "--show-current"}), "release\n");
  EXPECT_EQ(GitOutput(repo_, {"log", "-1", "--format=%s", "refs/heads/release"}), "Code Agent changes\n");
}

TEST_F(PRToolTest, DefaultBranchAndCleanTree) {
  UsePath(false);
  Json r = Run({{"branch", "bad..name"}, {"push", true}, {"createPR", true}});
  EXPECT_EQ(r["status"], "no_changes");
  EXPECT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add"}));
  const std::string branch = r["branch"];
  EXPECT_TRUE(base::Regex::MustCompile(R"(^kelvanto/code-agent-\d{8}-\d{6}$)").Match(branch)) << branch;
  EXPECT_EQ(GitOutput(origin_, {"branch", "--list"}), "");

  const fs::path plain = home_.root() / "plain";
  ASSERT_TRUE(base::MkdirAll(plain));
  Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kCodeModeKey, true);
  ctx = workspace::WithCtxValue(ctx, workspace::kRepoPathKey, plain.string());
  auto refused = RepoPRTool().Execute(ctx, Json::object());
  ASSERT_FALSE(refused);
  // git's own words say why.
  EXPECT_TRUE(refused.error().text().starts_with("repo_pr requires a git repository: ")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("not a git repository"), std::string::npos) << refused.error().text();
  // A repository the runner refuses is a repository: refused, with the setting that makes it so.
  PlainGit(repo_, {"config", "filter.x.clean", "cat"});
  auto said = RepoPRTool().Execute(workspace::WithCtxValue(ctx, workspace::kRepoPathKey, repo_.string()), Json::object());
  ASSERT_FALSE(said);
  EXPECT_TRUE(said.error().text().starts_with("repo_pr: the folder's git repository is refused: ")) << said.error().text();
  EXPECT_NE(said.error().text().find("the repository is not plain: its configuration sets filter.x.clean: "),
            std::string::npos)
      << said.error().text();
  PlainGit(repo_, {"config", "--unset", "filter.x.clean"});
}

TEST_F(PRToolTest, UntrackedSecretsNeverReachTheCommit) {
  UsePath(false);
  WriteText(repo_ / ".env", "TOKEN=secret\n");
  WriteText(repo_ / "conf/id_rsa", "PRIVATE\n");
  Json only_secrets = Run({{"branch", "s"}});
  EXPECT_EQ(only_secrets["status"], "no_changes") << only_secrets;
  EXPECT_EQ(only_secrets["steps"][1]["output"], "left unstaged (may hold credentials): .env, conf/id_rsa");

  WriteText(repo_ / "code.go", "package x\n");
  Json r = Run({{"branch", "s"}, {"push", true}});
  EXPECT_EQ(r["status"], "pushed") << r;
  EXPECT_EQ(GitOutput(repo_, {"show", "--name-only", "--format=", "HEAD"}), "code.go\n");
  EXPECT_EQ(GitOutput(origin_, {"ls-tree", "-r", "--name-only", "s"}), "a.txt\ncode.go\n");
  EXPECT_EQ(r["git"]["untracked"], Json::array({".env", "conf/"}));
}

TEST_F(PRToolTest, PullRequestsThroughGhWhenThereIsOne) {
  WriteText(repo_ / "a.txt", "pr\n");
  UsePath(true, "  https://example.test/pr/1  ");
  Json r = Run({{"branch", "pr"}, {"createPR", true}, {"title", "T"}, {"body", "B"}});
  EXPECT_EQ(r["status"], "pr_created") << r;
  EXPECT_EQ(r["prURL"], "https://example.test/pr/1");
  EXPECT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add", "commit", "push", "check_push",
                                                    "set_upstream", "create_pr"}));
  EXPECT_EQ(r["startBranch"], "main");
  EXPECT_EQ(r["steps"][6]["command"], "gh pr create --title T --body B --head pr --draft");
  EXPECT_EQ(*base::ReadFile(home_.root() / "gh-args"), "pr\ncreate\n--title\nT\n--body\nB\n--head\npr\n--draft\n");

  WriteText(repo_ / "a.txt", "pr 2\n");
  UsePath(true, "boom", true);
  Json failed = Run({{"branch", "pr"}, {"createPR", true}, {"draft", false}});
  ASSERT_EQ(failed["status"], "push_ok_pr_failed") << failed;
  EXPECT_EQ(Keys(failed), (std::vector<std::string>{"status", "branch", "steps", "git"}));
  // "pr" is checked out already: no branch step.
  ASSERT_EQ(StepNames(failed),
            (std::vector<std::string>{"add", "commit", "push", "check_push", "set_upstream", "create_pr"}));
  EXPECT_EQ(failed["steps"][5]["command"], "gh pr create --title Code Agent changes --body  --head pr");
  EXPECT_EQ(failed["steps"][5]["output"], "boom");
  EXPECT_EQ(failed["steps"][5]["error"], "gh pr create --title Code Agent changes --body  --head pr: exit status 1: boom");

  WriteText(repo_ / "a.txt", "pr 3\n");
  UsePath(false);
  Json no_gh = Run({{"branch", "pr"}, {"createPR", true}});
  EXPECT_EQ(no_gh["status"], "pushed_no_gh") << no_gh;
  EXPECT_EQ(Keys(no_gh), (std::vector<std::string>{"status", "branch", "steps", "git"}));
  EXPECT_EQ(GitOutput(origin_, {"log", "-1", "--format=%s", "pr"}), "Code Agent changes\n");
}

TEST_F(PRToolTest, AFailedPushKeepsTheCommit) {
  UsePath(false);
  // Nothing listens there: git itself fails, and the origin cannot be asked either.
  PlainGit(repo_, {"remote", "set-url", "origin", "http://127.0.0.1:9/origin.git"});
  WriteText(repo_ / "a.txt", "kept\n");
  Json r = Run({{"branch", "lonely"}, {"push", true}});
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"status", "steps", "branch", "startBranch", "git"}));
  ASSERT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add", "commit", "push", "check_push"}));
  std::string error = r["steps"][3]["error"];
  EXPECT_TRUE(error.starts_with("git push origin " + Tip(repo_, "lonely") + ":refs/heads/lonely: exit status 128: "))
      << error;
  EXPECT_EQ(r["steps"][3]["output"], "");
  error = r["steps"][4]["error"];
  EXPECT_TRUE(error.starts_with("whether the push landed is not known: git ls-remote http://127.0.0.1:9/origin.git: "))
      << error;
  EXPECT_EQ(r["steps"][4]["output"], "");
  EXPECT_EQ(GitOutput(repo_, {"log", "-1", "--format=%s", "lonely"}), "Code Agent changes\n");

  // No remote named origin (a clone made with -o upstream, or none at all): git would take
  // "origin" for a folder on this computer; the refusal says what the repository lacks.
  PlainGit(repo_, {"remote", "rename", "origin", "upstream"});
  PlainGit(repo_, {"remote", "add", "fork", "https://example.invalid/fork.git"});
  for (const char* has : {"it has: fork, upstream", "it has none"}) {
    SCOPED_TRACE(has);
    if (std::string(has) == "it has none") {
      PlainGit(repo_, {"remote", "remove", "upstream"});
      PlainGit(repo_, {"remote", "remove", "fork"});
    }
    WriteText(repo_ / "a.txt", std::string("kept again, ") + has + "\n");
    r = Run({{"branch", "lonelier"}, {"push", true}});
    EXPECT_EQ(r["status"], "failed");
    ASSERT_EQ(StepNames(r).back(), "push");
    error = r["steps"].back()["error"];
    EXPECT_NE(error.find(std::string("git: the repository has no remote named origin (") + has + ")"), std::string::npos)
        << error;
    EXPECT_EQ(error.find("on this computer"), std::string::npos) << error;
    EXPECT_EQ(GitOutput(repo_, {"log", "-1", "--format=%s", "lonelier"}), "Code Agent changes\n");
  }
}

// A push whose git ends before the origin answers (here the push's own context, ended by the
// test once the origin's hook has started) is asked of the origin, and is never "pushed":
// git did not see it through. receive-pack takes the branch before post-receive runs: the
// check says the branch landed. A pre-receive hook still deciding has taken nothing: the
// check says what the origin held when asked and never that the push will not land, for once
// the hook agrees it does. Each hook waits for the test's word; nothing waits for a time.
TEST_F(PRToolTest, APushPastItsLimitIsCheckedAtTheOrigin) {
  UsePath(false);
  const fs::path started = home_.root() / "started", release = home_.root() / "release";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  struct Case {
    const char* hook;
    const char* branch;
    bool landed;
    const char* check;
  } cases[] = {
      {"post-receive", "slow-hook", true,
       "the branch landed, though git ended before the origin finished; not counted as pushed"},
      {"pre-receive", "held", false,
       "the push was not yet at the origin when asked: origin has no branch held; git ended before the origin "
       "answered, so it may still land"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    const fs::path hook = origin_ / "hooks" / c.hook;
    WriteText(hook, "#!/bin/sh\ncat >/dev/null\necho started > '" + started.string() + "'\nread answer < '" +
                        release.string() + "'\n[ \"$answer\" = ok ]\n");
    fs::permissions(hook, fs::perms::owner_all);
    // Whatever the test finds, the hook hears "no" at the end (a pre-receive hook then refuses
    // the branch), and nothing is left waiting.
    struct Release {
      const fs::path& fifo;
      ~Release() {
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
          EXPECT_EQ(::write(fd, "no\n", 3), 3);
          ::close(fd);
        }
      }
    } release_hook{release};
    std::thread waiter;
    std::atomic<bool> hook_started = false;
    const RepoPRTool tool([&](const Context& ctx) {
      auto [push_ctx, cancel] = ctx.WithCancel();
      waiter = std::thread([cancel = cancel, &started, &hook_started] {
        std::ifstream in(started);  // opens once the hook writes to it
        std::string line;
        hook_started = std::getline(in, line) && line == "started";
        cancel();
      });
      return push_ctx;
    });
    WriteText(repo_ / "a.txt", std::string("for ") + c.branch + "\n");
    Json r = Run({{"branch", c.branch}, {"push", true}}, repo_, tool);
    // Had the hook never started, the waiter would still wait for it.
    if (const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    if (waiter.joinable()) waiter.join();

    EXPECT_EQ(r["status"], "failed") << r;
    EXPECT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add", "commit", "push", "check_push"})) << r;
    if (StepNames(r).size() == 5) {
      EXPECT_NE(r["steps"][3]["error"], "") << r;
      EXPECT_EQ(r["steps"][4]["command"], std::string("git ls-remote origin refs/heads/") + c.branch);
      EXPECT_NE(r["steps"][4]["output"].get<std::string>().find(c.check), std::string::npos) << r["steps"][4];
    }
    EXPECT_EQ(Tip(origin_, c.branch), c.landed ? Tip(repo_, c.branch) : "<failed>");
    // The hook agrees after all: the branch lands at the origin once the origin is done with
    // the push (the server's end waits for it), "failed" and all.
    ASSERT_TRUE(hook_started);
    std::ofstream(release) << "ok\n";
    http_ = std::make_unique<kelvanto::testing::GitHttpServer>(home_.root());
    PlainGit(repo_, {"remote", "set-url", "origin", http_->URL("/origin.git")});
    EXPECT_EQ(Tip(origin_, c.branch), Tip(repo_, c.branch));
    fs::remove(hook);
  }

  // The ordinary case: a push git sees finish asks nothing more.
  WriteText(repo_ / "a.txt", "plain\n");
  Json r = Run({{"branch", "plain"}, {"push", true}});
  EXPECT_EQ(r["status"], "pushed") << r;
  EXPECT_EQ(StepNames(r),
            (std::vector<std::string>{"create_branch", "add", "commit", "push", "check_push", "set_upstream"}));
}

// A push after which the origin moves the branch on at once (a bot of its own puts a commit
// on top): the commit pushed is in the branch's history, so it landed. A branch the origin
// sets elsewhere does not hold it, and the push failed, whatever git said. One whose answer
// is lost landed too, but git did not see it through: never "pushed".
TEST_F(PRToolTest, APushTheOriginBuiltOnLanded) {
  UsePath(false);
  using Gateway = kelvanto::testing::GitHttpServer::Gateway;
  struct Case {
    const char* branch;
    const char* parent;  // the origin's commit's parents, as the hook gives them
    Gateway gateway;
    const char* status;
    const char* check;
  } cases[] = {
      {"built-on", "-p \"$new\"", Gateway::kPass, "pushed", "which has "},
      {"set-elsewhere", "", Gateway::kPass, "failed",
       "the push was not at the origin when asked: origin's branch set-elsewhere is "},
      {"built-on-lost", "-p \"$new\"", Gateway::kTimeoutAfterUpdate, "failed",
       "the branch landed, though git reported a failure; not counted as pushed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    const fs::path hook = origin_ / "hooks/post-receive";
    WriteText(hook, std::string("#!/bin/sh\nwhile read old new ref; do\n"
                                "  t=$(git -c user.name=bot -c user.email=bot@example.com commit-tree ") +
                        c.parent + " -m bot \"$new^{tree}\") && git update-ref \"$ref\" \"$t\"\ndone\n");
    fs::permissions(hook, fs::perms::owner_all);
    http_->SetGateway(c.gateway);
    WriteText(repo_ / "a.txt", std::string("for ") + c.branch + "\n");
    Json r = Run({{"branch", c.branch}, {"push", true}});
    http_->SetGateway(Gateway::kPass);
    fs::remove(hook);

    const std::string made = Tip(repo_, c.branch);
    const std::string at_origin = Tip(origin_, c.branch);
    ASSERT_NE(at_origin, made);
    EXPECT_EQ(Tip(origin_, std::string(c.branch) + "~1") == made, std::string(c.parent) != "");
    EXPECT_EQ(r["status"], c.status) << r;
    const std::vector<std::string> names = StepNames(r);
    ASSERT_TRUE(names.size() >= 5 && names[4] == "check_push") << r;
    const std::string said = r["steps"][4]["output"];
    EXPECT_NE(said.find(c.check), std::string::npos) << said;
    EXPECT_NE(said.find(at_origin), std::string::npos) << said;
  }
}

// A push whose answer is lost on the way back: git fails, and the origin is asked. A gateway
// that answers 504, or closes the connection, once the origin has taken the branch: the check
// says the branch landed, beside git's error, and the result is "failed" all the same, since
// git did not see the push through. One that closes before the origin sees the pack looks the
// same to git: the branch absent. Beside them, a push the origin's pre-receive hook refuses
// stays "failed", and the ordinary push is "pushed" once the origin holds it.
TEST_F(PRToolTest, APushWhoseAnswerIsLostIsCheckedAtTheOrigin) {
  UsePath(false);
  using Gateway = kelvanto::testing::GitHttpServer::Gateway;
  struct Case {
    Gateway gateway;
    const char* branch;
    bool refuse;        // the origin's pre-receive hook declines
    const char* git;    // in git's error; nullptr when git succeeds
    const char* check;  // the check's output; nullptr when there is no check
  } cases[] = {
      {Gateway::kTimeoutAfterUpdate, "gw-504", false, "504",
       "the branch landed, though git reported a failure; not counted as pushed"},
      {Gateway::kCloseAfterUpdate, "gw-empty", false, "Empty reply",
       "the branch landed, though git reported a failure; not counted as pushed"},
      {Gateway::kCloseBeforeUpdate, "gw-before", false, "Empty reply",
       "the push was not at the origin when asked: origin has no branch gw-before"},
      {Gateway::kPass, "declined", true, "pre-receive hook declined",
       "the push was not at the origin when asked: origin has no branch declined"},
      {Gateway::kPass, "passed", false, nullptr, "the push landed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    const fs::path hook = origin_ / "hooks/pre-receive";
    if (c.refuse) {
      WriteText(hook, "#!/bin/sh\ncat >/dev/null\nexit 1\n");
      fs::permissions(hook, fs::perms::owner_all);
    }
    http_->SetGateway(c.gateway);
    WriteText(repo_ / "a.txt", std::string("for ") + c.branch + "\n");
    Json r = Run({{"branch", c.branch}, {"push", true}});
    http_->SetGateway(Gateway::kPass);
    fs::remove(hook);

    const std::string made = Tip(repo_, c.branch);
    const bool landed = std::string(c.check).find("landed") != std::string::npos;
    const bool pushed = c.git == nullptr;
    EXPECT_EQ(r["status"], std::string(pushed ? "pushed" : "failed")) << r;
    EXPECT_EQ(Tip(origin_, c.branch), landed ? made : "<failed>");
    std::vector<std::string> want = {"create_branch", "add", "commit", "push", "check_push"};
    if (pushed) want.push_back("set_upstream");
    ASSERT_EQ(StepNames(r), want) << r;
    const std::string push_error = r["steps"][3]["error"];
    if (c.git) {
      EXPECT_NE(push_error.find(c.git), std::string::npos) << push_error;
    } else {
      EXPECT_EQ(push_error, "");
    }
    const Json& check = r["steps"][4];
    EXPECT_EQ(check["command"], std::string("git ls-remote origin refs/heads/") + c.branch);
    EXPECT_EQ(check["error"], "");
    const std::string said = check["output"];
    EXPECT_NE(said.find(c.check), std::string::npos) << said;
    if (landed) {
      EXPECT_NE(said.find(made), std::string::npos) << said;
    }
  }
}

// The user's hooks take the user's time, as in a terminal: a post-checkout hook of 12 seconds
// (a dependency install) switches, a pre-commit hook of 25 seconds (a test run, lint-staged
// through npx) commits, and the push follows. While a hook of the user's may run, the code
// task's phase says the tool waits on it, and afterwards no longer; a command with no hook of
// the user's to run says nothing of the kind.
TEST_F(PRToolTest, TheUsersSlowHookTakesTheUsersTime) {
  const fs::path hooks = UserHooksPath();
  WithoutOwnHooks();
  Executable(hooks / "post-checkout", "#!/bin/sh\nsleep 12\n");
  Executable(hooks / "pre-commit", "#!/bin/sh\nsleep 25\n");
  using Phases = std::vector<std::pair<std::string, std::string>>;
  auto log = std::make_shared<testutil::ReadLog>();
  WriteText(repo_ / "a.txt", "linted\n");
  auto r = RepoPRTool().Execute(testutil::CodeTurn(repo_.string(), log), {{"branch", "slow"}, {"push", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  for (const Json& s : (*r)["steps"]) EXPECT_EQ(s["error"], "") << s;
  EXPECT_EQ(GitOutput(repo_, {"show", "--name-only", "--format=", "slow"}), "a.txt\n");
  EXPECT_EQ(Tip(origin_, "slow"), Tip(repo_, "slow"));
  // The switch, then the commit; staging and the push run none of the user's hooks here.
  EXPECT_EQ(log->Phases(),
            (Phases{{"waiting_on_hook", ""}, {"editing", ""}, {"waiting_on_hook", ""}, {"editing", ""}}));

  fs::remove(hooks / "post-checkout");
  fs::remove(hooks / "pre-commit");
  auto quiet = std::make_shared<testutil::ReadLog>();
  WriteText(repo_ / "a.txt", "plain\n");
  r = RepoPRTool().Execute(testutil::CodeTurn(repo_.string(), quiet), {{"branch", "slow"}, {"push", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "pushed") << *r;
  EXPECT_EQ(quiet->Phases(), Phases{});
}

// A turn stopped while the user's hook runs stops the commit at once: the hook ends with git,
// nothing is committed or pushed, and the commit step says the turn's stop ended it. The hook
// waits for the test's word, which it never gets while the tool runs: the tool's return is
// the proof that it stopped (a watchdog lets it go after a minute, so that a fault fails the
// test instead of hanging it).
TEST_F(PRToolTest, AStoppedTurnStopsTheWaitingCommit) {
  const fs::path hooks = UserHooksPath();
  WithoutOwnHooks();
  const fs::path started = home_.root() / "started", release = home_.root() / "release";
  const fs::path finished = home_.root() / "hook-finished";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  Executable(hooks / "pre-commit", "#!/bin/sh\necho \"started $$\" > '" + started.string() + "'\nread answer < '" +
                                       release.string() + "'\ntouch '" + finished.string() + "'\n");
  auto log = std::make_shared<testutil::ReadLog>();
  auto [ctx, cancel] = testutil::CodeTurn(repo_.string(), log).WithCancel();
  std::atomic<bool> returned = false;
  std::string hook_pid;  // set before the stopper cancels, read after it is joined
  std::thread stopper([&, cancel = cancel] {
    std::ifstream in(started);  // opens once the hook writes to it
    std::string line;
    if (std::getline(in, line) && line.starts_with("started ")) hook_pid = line.substr(8);
    cancel();
    for (int i = 0; i < 1200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!returned) std::ofstream(release) << "go\n";
  });
  WriteText(repo_ / "a.txt", "stopped\n");
  const std::string before = Tip(repo_, "main");
  auto r = RepoPRTool().Execute(ctx, {{"branch", "stopped"}, {"push", true}});
  returned = true;
  // Had the hook never started, the stopper would still wait for it.
  if (const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  stopper.join();

  ASSERT_NE(hook_pid, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["status"], "failed") << *r;
  ASSERT_EQ(StepNames(*r), (std::vector<std::string>{"create_branch", "add", "commit"})) << *r;
  const std::string error = (*r)["steps"][2]["error"];
  EXPECT_NE(error.find("context canceled"), std::string::npos) << error;
  EXPECT_EQ(Tip(repo_, "stopped"), before);
  EXPECT_EQ(Tip(origin_, "stopped"), "<failed>");
  EXPECT_FALSE(fs::exists(finished));
  // The hook went with git (gone, or a zombie no one has reaped yet).
  auto alive = [&] {
    const std::string stat = base::ReadFile("/proc/" + hook_pid + "/stat").value_or("");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
  };
  for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive()) << "the hook still waits";
  if (const int fd = ::open(release.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  using Phases = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(log->Phases(), (Phases{{"waiting_on_hook", ""}, {"editing", ""}}));
}

// A clone that fetches one branch only (--single-branch, or shallow, which implies it) keeps
// no remote-tracking branch for a new one: the upstream is recorded as `git push -u` records
// it, and the pushed result carries no error.
TEST_F(PRToolTest, ASingleBranchOrShallowCloneRecordsItsUpstream) {
  UsePath(false);
  PlainGit(repo_, {"push", "-q", "--no-verify", "origin", "main"});
  int n = 0;
  for (const std::string how : {"--single-branch", "--depth=1"}) {
    SCOPED_TRACE(how);
    const fs::path clone = home_.root() / ("clone" + how);
    const std::string branch = "b" + std::to_string(++n);
    PlainGit(home_.root(), {"clone", "-q", how, http_->URL("/origin.git"), clone.string()});
    PlainGit(clone, {"config", "user.name", "Agent"});
    PlainGit(clone, {"config", "user.email", "agent@example.com"});
    WriteText(clone / "a.txt", "from " + how + "\n");
    Json r = Run({{"branch", branch}, {"push", true}}, clone);
    EXPECT_EQ(r["status"], "pushed") << r;
    for (const Json& s : r["steps"]) EXPECT_EQ(s["error"], "") << s;
    EXPECT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add", "commit", "push", "check_push",
                                                      "set_upstream", "set_upstream"}));
    EXPECT_EQ(Tip(origin_, branch), Tip(clone, branch));
    EXPECT_EQ(GitOutput(clone, {"config", "branch." + branch + ".remote"}), "origin\n");
    EXPECT_EQ(GitOutput(clone, {"config", "branch." + branch + ".merge"}), "refs/heads/" + branch + "\n");
  }
}

// A status git refuses to give (a value a newer git takes) fails the run by name: the staged
// change stays staged, nothing is reported as "no_changes".
TEST_F(PRToolTest, GitsFailureIsNeverNoChanges) {
  UsePath(false);
  WriteText(repo_ / "a.txt", "staged\n");
  PlainGit(repo_, {"add", "a.txt"});
  PlainGit(repo_, {"config", "status.showUntrackedFiles", "false"});
  EXPECT_EQ(GitOutput(repo_, {"status", "--porcelain"}), "<failed>") << "plain git refuses the value";
  Json r = Run({{"branch", "f"}});
  EXPECT_EQ(r["status"], "failed") << r;
  ASSERT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add", "status"}));
  const std::string error = r["steps"][2]["error"];
  EXPECT_NE(error.find("status.showuntrackedfiles"), std::string::npos) << error;
  EXPECT_EQ(GitOutput(repo_, {"diff", "--cached", "--name-only"}), "a.txt\n");

  // The value git 2.39 knows, which hides new files from plain git's status: they are committed.
  PlainGit(repo_, {"config", "status.showUntrackedFiles", "no"});
  WriteText(repo_ / "new.txt", "n\n");
  EXPECT_EQ(GitOutput(repo_, {"status", "--porcelain"}), "M  a.txt\n");
  Json ok = Run({{"branch", "f"}});
  EXPECT_EQ(ok["status"], "committed") << ok;
  EXPECT_EQ(GitOutput(repo_, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\nnew.txt\n");
  EXPECT_EQ(ok["git"]["dirty"], false);
}

// A submodule whose HEAD moved: the new pointer is committed, read from the submodule's HEAD;
// its own configured program never runs (TearDown looks for its mark).
TEST_F(PRToolTest, ASubmodulePointerIsCommittedWithoutEnteringIt) {
  const fs::path lib = home_.root() / "lib";
  ASSERT_TRUE(base::MkdirAll(lib));
  InitRepo(lib, {{"l.txt", "l\n"}});
  PlainGit(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  PlainGit(repo_, {"commit", "-q", "--no-verify", "-m", "lib"});
  PlainGit(repo_ / "lib", {"commit", "-q", "--allow-empty", "-m", "next"});
  const std::string moved(base::TrimSpace(GitOutput(repo_ / "lib", {"rev-parse", "HEAD"})));
  PlainGit(repo_ / "lib", {"config", "core.fsmonitor", "touch '" + (home_.root() / "hook-ran").string() + "'; false"});
  EXPECT_EQ(GitOutput(repo_, {"status", "--porcelain", "--ignore-submodules=dirty"}), " M lib\n");
  UsePath(false);

  Json r = Run({{"branch", "sub"}});
  EXPECT_EQ(r["status"], "committed") << r;
  EXPECT_EQ(StepNames(r), (std::vector<std::string>{"create_branch", "add", "add_submodules", "commit"}));
  EXPECT_EQ(GitOutput(repo_, {"ls-tree", "--format=%(objectname)", "HEAD", "lib"}), moved + "\n");
  EXPECT_EQ(r["git"]["dirty"], false) << r["git"];
}

// Two sessions on one folder ask at the same moment: one at a time. One commits every change
// on its own branch and pushes exactly that commit; the other finds nothing left.
TEST_F(PRToolTest, TwoSessionsAtOnceEachTellTheTruthOfItsBranch) {
  UsePath(false);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(GitOutput(repo_, {"switch", "-q", "main"}), "");
    const std::string one = "one" + std::to_string(round), two = "two" + std::to_string(round);
    WriteText(repo_ / (one + ".txt"), "1\n");
    WriteText(repo_ / (two + ".txt"), "2\n");
    Json r1, r2;
    std::thread t1([&] { r1 = Run({{"branch", one}, {"push", true}}); });
    std::thread t2([&] { r2 = Run({{"branch", two}, {"push", true}}); });
    t1.join();
    t2.join();
    std::multiset<std::string> statuses = {r1["status"], r2["status"]};
    ASSERT_EQ(statuses, (std::multiset<std::string>{"no_changes", "pushed"})) << r1 << "\n" << r2;
    const Json& pushed = r1["status"] == "pushed" ? r1 : r2;
    const std::string branch = pushed["branch"];
    EXPECT_EQ(GitOutput(repo_, {"show", "--name-only", "--format=", "refs/heads/" + branch}),
              one + ".txt\n" + two + ".txt\n");
    EXPECT_EQ(Tip(origin_, branch), Tip(repo_, branch));
  }
}

}  // namespace
}  // namespace kelvanto::tools::repo
