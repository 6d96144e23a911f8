/*
 * Runs the path and git helpers against a real repository on disk, and then through the bot,
 * session and output-folder calls built on them. The path table needs no repository; the other
 * tests use GitFixture, whose constructor makes one with a commit and two local branches before
 * the test body runs. Tests then change that repository's configuration, files or HEAD with Git()
 * and look at the state the code reports. Many steps build on the one before, so the order within
 * a test matters. The git program must be installed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "chat/chat_test_fixture.h"
#include "chat/code_repos.h"
#include "chat/local_paths.h"
#include "executil/executil.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

TEST(LocalPaths, NormalizingWhatTheUserTyped) {
  // The relative row is resolved against the working folder, so its expected value has to be built
  // at run time.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"   ", ""},
      {"/srv/a/../b/./c//", "/srv/b/c"},
      {" /srv/Site ", "/srv/Site"},
      {"file:///home/u/a%20b/out", "/home/u/a b/out"},
      {"FILE://host/srv/50%25/x", "/srv/50%/x"},
      {"file:///C:/Users/x", "/C:/Users/x"},
      {"rel/dir", std::string(cwd) + "/rel/dir"},
      {"/srv/new\nfolder", "/srv/new\\nfolder"},
      {"file://", ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeLocalPathInput(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // "%zz" is not a hexadecimal pair. The text has two layers: FileURLPath quotes the whole URL and
  // the bad escape, and DecodeLocalPathInput puts "invalid file url" in front.
  auto bad = NormalizeLocalPathInput("file:///x/%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(invalid file url: parse "file:///x/%zz": invalid URL escape "%zz")");
}

// A repository with two local branches and one branch known only from a remote.
class GitFixture : public ChatTest {
 protected:
  // Googletest builds a new fixture for each test, so these commands run again every time. A
  // constructor cannot use ASSERT macros, because they return a value-less return from the
  // function; hence EXPECT here and the assertion inside Git().
  GitFixture() {
    repo_ = UserDir() / "repo";
    EXPECT_TRUE(base::MkdirAll(repo_));
    // Naming the first branch keeps the tests independent of the user's init.defaultBranch.
    Git({"init", "-q", "-b", "main"});
    // A commit needs an identity, and the machine may have none configured.
    Git({"config", "user.email", "t@example.com"});
    Git({"config", "user.name", "t"});
    WriteText(repo_ / "a.txt", "a");
    Git({"add", "a.txt"});
    Git({"commit", "-q", "-m", "first"});
    // A branch needs a commit to point to, so this follows the first commit.
    Git({"branch", "feature"});
    // Writes the remote-tracking ref directly, so no remote has to exist. A plain "git branch"
    // lists only refs/heads and leaves this one out.
    Git({"update-ref", "refs/remotes/origin/remote-only", "HEAD"});
  }
  // Runs git in the repository and fails the test with git's own output. "-C" and the folder go in
  // front, so args[2] is the subcommand, such as "init". A failed ASSERT leaves only this
  // function; the calling test goes on.
  void Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo_.string()});
    auto cmd = executil::Command("git", args);
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(executil::Stream::ToStdout());
    Status ran = cmd.Run();
    ASSERT_TRUE(ran) << "git " << args[2] << ": " << cmd.CapturedStdout();
  }
  fs::path repo_;
  Context ctx_ = Context::Background();
};

TEST_F(GitFixture, GitStateOfFolders) {
  SessionGitState state = InspectGitState(ctx_, repo_.string());
  EXPECT_TRUE(state.isRepo);
  EXPECT_EQ(state.root, repo_.string());
  EXPECT_EQ(state.branch, "main");
  EXPECT_FALSE(state.dirty);
  // git sorts by ref name, so "feature" comes first; the remote-only branch must not appear.
  EXPECT_EQ(state.branches, (std::vector<std::string>{"feature", "main"}));
  // Comparing the dumped text also fixes the order of the keys and shows that the empty "refused"
  // and "error" are left out.
  EXPECT_EQ(Json(state).dump(), R"({"isRepo":true,"root":")" + repo_.string() +
                                    R"(","branch":"main","dirty":false,"branches":["feature","main"]})");

  WriteText(repo_ / "untracked.txt", "u");
  EXPECT_TRUE(InspectGitState(ctx_, (repo_ / ".git" / "..").string()).dirty) << "untracked files count";
  // With a detached HEAD "branch --show-current" succeeds and prints nothing, so the empty branch
  // is an answer and not a failure.
  Git({"checkout", "-q", "--detach"});
  state = InspectGitState(ctx_, repo_.string());
  EXPECT_TRUE(state.isRepo);
  EXPECT_EQ(state.branch, "") << "a detached head has no branch";

  // This holds only while UserDir() itself lies outside any working tree, since git searches the
  // parent folders too. rev-parse fails, and InspectGitState returns its default state; "dirty" is
  // still printed because "error" is empty.
  fs::path plain = UserDir() / "plain";
  ASSERT_TRUE(base::MkdirAll(plain));
  EXPECT_EQ(Json(InspectGitState(ctx_, plain.string())).dump(), R"({"isRepo":false,"dirty":false})");

  auto failed = RunGitCommand(ctx_, repo_.string(), {"switch", "no-such-branch"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("exit status 128: fatal:")) << failed.error().text();
}

// The user's display settings do not reshape the state: the branches stay a list with column
// output on, a new file counts with untracked files hidden from status, and a status git
// refuses to give is said, not read as clean.
TEST_F(GitFixture, DisplaySettingsAndGitsFailure) {
  Git({"config", "column.ui", "always"});
  Git({"config", "status.showUntrackedFiles", "no"});
  WriteText(repo_ / "new.txt", "n");
  // Calls git directly to prove that the column setting takes effect. Without this check the
  // branch list below could pass for the wrong reason: InspectGitState splits on newlines and
  // would read this output as one branch named "feature main".
  auto listed = executil::Command("git", {"-C", repo_.string(), "branch", "--format=%(refname:short)"});
  listed.SetStdout(executil::Stream::Capture());
  ASSERT_TRUE(listed.Run());
  EXPECT_EQ(listed.CapturedStdout(), "feature main\n") << "plain git puts the names in columns";
  SessionGitState state = InspectGitState(ctx_, repo_.string());
  EXPECT_EQ(state.branches, (std::vector<std::string>{"feature", "main"}));
  EXPECT_TRUE(state.dirty);
  EXPECT_EQ(state.error, "");

  EXPECT_EQ(Json(state)["dirty"], true);

  // Makes status fail while rev-parse still succeeds, so the folder stays a repository and only
  // the status part of the state is replaced by an error.
  Git({"config", "status.showUntrackedFiles", "false"});
  state = InspectGitState(ctx_, repo_.string());
  EXPECT_TRUE(state.error.starts_with("git status: exit status 128: ")) << state.error;
  EXPECT_NE(Json(state).dump().find(R"("error":"git status: exit status 128)"), std::string::npos);
  EXPECT_FALSE(Json(state).contains("dirty")) << Json(state).dump();
  // Removed so that the next failure can come only from the index.
  Git({"config", "--unset", "status.showUntrackedFiles"});

  // A corrupt index: git's error, and no word on changes beside it.
  WriteText(repo_ / ".git/index", "not an index");
  auto inspected = InspectCodeRepoPath(ctx_, repo_.string());
  ASSERT_TRUE(inspected) << inspected.error().text();
  ASSERT_TRUE(inspected->git);
  const Json git = Json(*inspected->git);
  // rev-parse finds the top folder without reading the index, so isRepo survives the damage.
  EXPECT_EQ(git["isRepo"], true) << git.dump();
  EXPECT_NE(git.value("error", "").find("index"), std::string::npos) << git.dump();
  EXPECT_FALSE(git.contains("dirty")) << git.dump();
}

TEST_F(GitFixture, BranchSwitchesGoOnlyToLocalBranches) {
  auto bot = MakeBot("Coder", "code");
  UpdateBotParams u;
  u.id = bot.id;
  u.fields.name = "Coder";
  u.fields.agentType = "code";
  u.fields.repoPath = repo_.string();
  ASSERT_TRUE(chat_->bots().UpdateBot(u));

  auto remote = SwitchBotRepoBranch(ctx_, chat_->bots(), bot.id, "remote-only");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().text(), R"(branch "remote-only" is not a local branch)");
  // The blanks around the name are trimmed before it is compared with the local branches.
  auto switched = SwitchBotRepoBranch(ctx_, chat_->bots(), bot.id, "  feature ");
  ASSERT_TRUE(switched) << switched.error().text();
  EXPECT_EQ(switched->git->branch, "feature");
  EXPECT_EQ(switched->agentType, "code");

  // The same rules for a session's output folder.
  auto s = MakeSession(bot.id);
  // The bot and the session now point at the same repository, which the switch above left on
  // "feature"; switching to "main" below is therefore a real change.
  auto state = chat_->outputs().UpdateSessionOutputState(ctx_, bot.id, s.id, repo_.string(), false);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->git->isRepo);
  EXPECT_EQ(chat_->outputs().SwitchSessionOutputBranch(ctx_, bot.id, s.id, "remote-only").error().text(),
            R"(branch "remote-only" is not a local branch)");
  auto back = chat_->outputs().SwitchSessionOutputBranch(ctx_, bot.id, s.id, "main");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->git->branch, "main");

  // An empty path selects the bot's default folder, which is no repository, so the branch switch
  // after it is refused for that reason and not for the branch name.
  auto plain = chat_->outputs().UpdateSessionOutputState(ctx_, bot.id, s.id, "", true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->outputPath, (Workspace() / bot.id / "tmp").string()) << "empty: the bot's default";
  EXPECT_TRUE(plain->codeMode);
  EXPECT_EQ(chat_->outputs().SwitchSessionOutputBranch(ctx_, bot.id, s.id, "main").error().text(),
            "output path is not a git repository");
}

// A missing path, a plain file and blank input are answers, not errors. Only a folder carries git
// state: the JSON of a file has no "git" key.
TEST_F(GitFixture, InspectingRepositoryPaths) {
  auto missing = InspectCodeRepoPath(ctx_, (UserDir() / "missing").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  WriteText(UserDir() / "file.txt", "x");
  auto file = InspectCodeRepoPath(ctx_, " " + (UserDir() / "file.txt").string() + " ");
  EXPECT_EQ(Json(*file).dump(), R"({"path":")" + (UserDir() / "file.txt").string() + R"(","exists":true,"isDir":false})");
  auto repo = InspectCodeRepoPath(ctx_, "file://" + repo_.string());
  EXPECT_TRUE(repo->isDir);
  EXPECT_TRUE(repo->git->isRepo);
  EXPECT_EQ(Json(*InspectCodeRepoPath(ctx_, "  ")).dump(), R"({"path":"","exists":false,"isDir":false})");
}

TEST_F(GitFixture, OutputStateCompletesAndRecreatesTheFolder) {
  auto bot = MakeBot();
  auto s = MakeSession(bot.id);
  fs::path file = BotSessionDirForUser(user_, bot.id, s.id) / "session.json";
  // Takes the stored output path out of the session file and deletes the default folder, so the
  // call below has to restore both.
  auto raw = base::ParseJson(ReadText(file));
  raw->erase("outputPath");
  WriteText(file, base::DumpJson(*raw, 2));
  fs::remove_all(Workspace() / bot.id / "tmp");

  auto state = chat_->outputs().GetSessionOutputState(ctx_, bot.id, s.id);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->outputPath, (Workspace() / bot.id / "tmp").string());
  EXPECT_TRUE(state->exists);
  EXPECT_FALSE(state->git->isRepo);
  // Reading the state also writes the completed path back to the session file.
  EXPECT_EQ((*base::ParseJson(ReadText(file)))["outputPath"], state->outputPath);
  EXPECT_EQ(chat_->outputs().GetSessionOutputState(ctx_, bot.id, "nope").error().text().substr(0, 19),
            "session not found: ");
}

// Looking at a folder must not run what the folder's repository configures: the fsmonitor
// runs on every status, the clean filter when status hashes a changed file, textconv when a
// diff is made. Each leaves a marker file outside the repository. The folder check says why
// git is not run there, for the page to show.
TEST_F(GitFixture, InspectingAFolderRunsNoneOfItsPrograms) {
  fs::path markers = UserDir() / "markers";
  ASSERT_TRUE(base::MkdirAll(markers));
  auto mark = [&](const char* name) { return "touch '" + (markers / name).string() + "'"; };
  WriteText(repo_ / ".gitattributes", "a.txt filter=evil diff=conv\n");
  // Committed before the drivers are configured; otherwise the setup's own "git add" could run the
  // clean filter and leave a marker.
  Git({"add", ".gitattributes"});
  Git({"commit", "-q", "-m", "attributes"});
  Git({"config", "core.fsmonitor", mark("fsmonitor") + "; echo"});
  Git({"config", "filter.evil.clean", mark("clean") + "; cat"});
  Git({"config", "diff.conv.textconv", mark("textconv") + "; cat"});
  ASSERT_TRUE(fs::is_empty(markers));
  WriteText(repo_ / "a.txt", "b");  // same size: only the content, read through the filter, tells

  auto inspected = InspectCodeRepoPath(ctx_, repo_.string());
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_FALSE(inspected->git->isRepo);
  const std::string refusal =
      "git: the repository is not plain: its configuration sets filter.evil.clean: a filter driver runs a program "
      "on every file it names; run git yourself";
  const Json want = {{"isRepo", false}, {"dirty", false}, {"refused", refusal}};
  EXPECT_EQ(Json(*inspected->git).dump(), want.dump());
  auto bot = MakeBot();
  auto s = MakeSession(bot.id);
  auto output = chat_->outputs().UpdateSessionOutputState(ctx_, bot.id, s.id, repo_.string(), true);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->git->refused, refusal);
  // The refusal comes from the shared run path, so a direct command gets the same text as the
  // folder check.
  auto diff = RunGitCommand(ctx_, repo_.string(), {"diff"});
  ASSERT_FALSE(diff) << *diff;
  EXPECT_EQ(diff.error().text(), refusal);

  // Without the key the same folder answers again, through the same checks.
  Git({"config", "--unset", "filter.evil.clean"});
  // core.fsmonitor stays set on purpose: status now really runs, and the empty marker folder at
  // the end shows that the monitor was not started.
  Git({"config", "--unset", "diff.conv.textconv"});
  inspected = InspectCodeRepoPath(ctx_, repo_.string());
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_TRUE(inspected->git->isRepo);
  EXPECT_TRUE(inspected->git->dirty);
  EXPECT_EQ(inspected->git->refused, "");

  // Collecting the names, instead of testing for emptiness, makes a failure say which program ran.
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(markers)) ran.push_back(e.path().filename().string());
  EXPECT_EQ(ran, std::vector<std::string>{});
}

// An output folder is created and written to, so it must be exactly the folder named.
TEST_F(GitFixture, OutputFolderRefusesNulAndRelativePaths) {
  auto bot = MakeBot();
  auto s = MakeSession(bot.id);
  fs::path cwd = fs::current_path();
  using namespace std::string_literals;
  // The "s" suffix keeps the NUL and the "b" after it; an ordinary literal would be appended only
  // up to the NUL.
  const std::string cases[] = {
      (UserDir() / "a").string() + "\0b"s,
      "file://" + (UserDir() / "a").string() + "%00b",
      "rel/out",
      "./out",
      "file://host",  // a URL with a host and no path
  };
  for (const std::string& path : cases) {
    auto got = chat_->outputs().UpdateSessionOutputState(ctx_, bot.id, s.id, path, false);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(is(got.error(), ErrorKind::kInvalid)) << got.error().text();
    EXPECT_TRUE(got.error().text().starts_with("resolve output path: ")) << got.error().text();
  }
  // "a" is the folder that both NUL cases would create if the path were cut at the NUL.
  EXPECT_FALSE(fs::exists(UserDir() / "a"));
  EXPECT_FALSE(fs::exists(cwd / "rel"));
  EXPECT_FALSE(fs::exists(cwd / "out"));
  auto kept = chat_->outputs().GetSessionOutputState(ctx_, bot.id, s.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->outputPath, (Workspace() / bot.id / "tmp").string()) << "a refused path is not stored";

  // "x" need not exist: cleaning works on the text alone, so "x/../out" becomes "out", and that
  // folder is then created.
  auto good = chat_->outputs().UpdateSessionOutputState(ctx_, bot.id, s.id, "file://" + (UserDir() / "x/../out").string(), false);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->outputPath, (UserDir() / "out").string());
  EXPECT_TRUE(fs::is_directory(UserDir() / "out"));
}

}  // namespace
}  // namespace kelvanto::chat
