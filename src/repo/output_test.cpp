// What the tools read from git stays what git tracks, whatever the user's display settings,
// the warnings git prints beside its results, or the repository's replace refs and grafts.
// Each setting is first shown changing plain git's output.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "repo/diff.h"
#include "repo/test_util.h"
#include "repo/tools_git.h"
#include "tests/support/temp_home.h"

namespace kelvanto::repo {
namespace {

namespace fs = std::filesystem;
using testutil::GitOutput;
using testutil::InitRepo;
using testutil::PlainGit;
using testutil::WriteText;

// One repository setting or leftover, and how plain git shows it changing its output.
struct Setting {
  // Names the failing row in the test's trace.
  std::string name;
  // Runs after the working changes are made, and gets both folders so that a row can write to the
  // user's settings or to the repository's.
  std::function<void(const fs::path& home, const fs::path& repo)> apply;
  // Left empty, the check against plain git is skipped.
  std::vector<std::string> plain;  // plain git in the repository, stdout and stderr joined
  std::string shown;               // what that prints because of the setting
};

// Joins the two streams because some settings show only as a warning on stderr, such as the
// line-ending and grafts rows. The exit status is dropped; the caller judges by the text alone.
std::string PlainCombined(const fs::path& repo, std::vector<std::string> args) {
  // Goes in front of the subcommand, where git expects its own options.
  args.insert(args.begin(), {"-C", repo.string()});
  auto cmd = executil::Command("git", args);
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::ToStdout());
  (void)cmd.Run();
  return cmd.CapturedStdout();
}

// Every row gets the same three changes and must give the same status and diff, so the expected
// values are written once, outside the table. The "ordinary" row applies nothing and shows that
// these values hold without any setting.
TEST(GitOutputAsRead, SettingsWarningsAndReplacementsLeaveTheResultsAlone) {
  auto global = [](std::string key, std::string value) {
    // Key and value are captured by copy, since the returned function runs long after this call
    // has ended.
    return [key, value](const fs::path& home, const fs::path&) { PlainGit(home, {"config", "--global", key, value}); };
  };
  auto local = [](std::string key, std::string value) {
    return [key, value](const fs::path&, const fs::path& repo) { PlainGit(repo, {"config", key, value}); };
  };
  const std::vector<Setting> settings = {
      {"ordinary", [](const fs::path&, const fs::path&) {}, {}, ""},
      {"global color.ui=always", global("color.ui", "always"), {"diff"}, "\x1b["},
      {"local color.ui=always", local("color.ui", "always"), {"diff"}, "\x1b["},
      {"local color.diff=always", local("color.diff", "always"), {"diff"}, "\x1b["},
      {"diff.mnemonicPrefix", global("diff.mnemonicPrefix", "true"), {"diff"}, "diff --git i/a.txt w/a.txt"},
      {"diff.noprefix", global("diff.noprefix", "true"), {"diff"}, "diff --git a.txt a.txt"},
      {"core.autocrlf", local("core.autocrlf", "true"), {"diff"}, "LF will be replaced by CRLF"},
      {"info/grafts",
       [](const fs::path&, const fs::path& repo) {
         // A grafts line with a commit id alone declares that commit to have no parents. The row
         // looks for the hint git prints about the file.
         WriteText(repo / ".git" / "info" / "grafts", GitOutput(repo, {"rev-parse", "HEAD"}));
       },
       {"status", "--porcelain"}, "hint: Support for <GIT_DIR>/info/grafts is deprecated"},
      {"replaced blob",
       [](const fs::path&, const fs::path& repo) {
         // A committed text that was never committed stands in for a.txt's blob.
         const std::string blob(base::TrimSpace(GitOutput(repo, {"rev-parse", "HEAD:a.txt"})));
         // The file exists only to be hashed into the object store. Left in place, it would show
         // up as untracked beside c.txt.
         WriteText(repo / "fake.txt", "never\ncommitted\n");
         const std::string fake(base::TrimSpace(GitOutput(repo, {"hash-object", "-w", "fake.txt"})));
         std::filesystem::remove(repo / "fake.txt");
         // Plain git now compares a.txt with "never, committed" instead of "one", so it counts 2
         // insertions and 2 deletions where the real change is 1 insertion.
         PlainGit(repo, {"replace", blob, fake});
       },
       {"diff", "--stat"}, "2 insertions(+), 2 deletions(-)"},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    // A new home and repository for each row keep one setting from reaching the next.
    kelvanto::testing::TempHome home;
    fs::create_directories(home.home());
    const fs::path r = home.root() / "r";
    fs::create_directories(r);
    InitRepo(r, {{"a.txt", "one\n"}, {"b.txt", "b\n"}});
    // One change of each sort: a.txt modified but not staged, b.txt modified and staged, c.txt
    // untracked.
    WriteText(r / "a.txt", "one\ntwo\n");
    WriteText(r / "b.txt", "B\n");
    PlainGit(r, {"add", "b.txt"});
    WriteText(r / "c.txt", "new\n");
    s.apply(home.home(), r);
    if (!s.plain.empty()) {
      const std::string out = PlainCombined(r, s.plain);
      // Stops here if the setting has no visible effect on plain git, since the checks below would
      // then prove nothing about it.
      ASSERT_NE(out.find(s.shown), std::string::npos) << "plain git does not show the setting:\n" << out;
    }

    auto got = repoStatus(Context::Background(), r.string());
    ASSERT_TRUE(got) << got.error().text();
    const base::Json& st = *got;
    // Staged and unstaged changes are listed alike, so b.txt reads the same as a.txt.
    EXPECT_EQ(st["changes"], base::Json::array({"M a.txt", "M b.txt"})) << st;
    EXPECT_EQ(st["untracked"], base::Json::array({"c.txt"})) << st;

    auto git = [&](const std::vector<std::vector<std::string>>& commands) {
      return runGits(Context::Background(), r.string(), commands);
    };
    auto d = collectRepoDiff(git, r.string(), ".", 0, HunkStyle::kUnified);
    ASSERT_TRUE(d) << d.error().text();
    // Colour codes, other path prefixes or a warning ahead of the diff would each break this
    // opening.
    EXPECT_TRUE(d->text.starts_with("diff --git a/a.txt b/a.txt\n")) << d->text;
    auto files = parseCodeDiffFiles(d->text);
    ASSERT_TRUE(files) << d->text;
    std::vector<std::string> seen;
    for (const CodeDiffFile& f : *files) {
      seen.push_back(fmt::format("{} {} +{} -{}", f.path, f.status, f.additions, f.deletions));
    }
    // The untracked c.txt is part of the diff as an added file. Were the replaced blob read, a.txt
    // would count +2 -2 here.
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt modified +1 -0", "b.txt modified +1 -1", "c.txt added +1 -0"}))
        << d->text;
  }
}

}  // namespace
}  // namespace kelvanto::repo
