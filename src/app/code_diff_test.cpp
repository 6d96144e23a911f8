/*
 * Checks the code diff view at three levels: the path cleaner on its own, the JSON shape the page
 * receives, and the whole collection run against a real git repository in a temporary folder. The
 * repository test is one growing scenario. A staged deletion comes first, a large untracked file
 * is added to it, and a broken git setting comes last because it makes later collections fail.
 */
#include "app/code_diff.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "repo/test_util.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

// Backslashes turn into slashes before the other checks, so "\etc\passwd" is refused as absolute.
// ".." is looked for anywhere in the text, which refuses even "a/b..c", while ".git" must be a
// whole element, so ".github/x" passes.
TEST(CleanRepoRelForApp, RefusesAbsoluteClimbingAndGitPaths) {
  struct Case {
    const char* in;
    const char* want;  // the cleaned text or the error
    bool ok;
  } cases[] = {
      {"", ".", true},
      {"  ", ".", true},
      {"src\\app", "src/app", true},
      {" docs/a.md ", "docs/a.md", true},
      {"/etc/passwd", "path must be repository-relative", false},
      {"\\etc\\passwd", "path must be repository-relative", false},
      {"//server/share", "path must be repository-relative", false},
      {"C:/x", "path must be repository-relative", false},
      {"..\\x", "path must be repository-relative", false},
      {"a/b..c", "path must be repository-relative", false},
      {"docs/.git/config", "access to .git is not allowed", false},
      {".github/x", ".github/x", true},
  };
  for (const Case& c : cases) {
    auto r = cleanRepoRelForApp(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.want) << c.in;
  }
}

// The page can tell two cases apart: unset files encode as null, a set but empty list as [].
TEST(CodeDiffState, EncodesFilesNullAndLeavesOutAnEmptyBranch) {
  CodeDiffState s;
  s.root = "/r";
  EXPECT_EQ(base::Json(s).dump(), R"({"root":"/r","dirty":false,"files":null,"rawDiff":"","truncated":false})");
  s.branch = "main";
  s.files = std::vector<repo::CodeDiffFile>{};
  EXPECT_EQ(base::Json(s).dump(), R"({"root":"/r","branch":"main","dirty":false,"files":[],"rawDiff":"","truncated":false})");
}

// The panel's list of a deleted SQL file ending "-- end": one file, two lines removed, none
// named "end". A status git refuses to give is an error on the page, not a clean tree.
TEST(CollectCodeDiffState, ListsFilesFromGitsRecordsAndReportsGitsFailure) {
  using repo::testutil::GitOutput;
  using repo::testutil::PlainGit;
  kelvanto::testing::TempDir dir;
  const std::string r = dir.path().string();
  repo::testutil::InitRepo(dir.path(), {{"drop.sql", "create table t;\n-- end\n"}});
  PlainGit(dir.path(), {"rm", "-q", "drop.sql"});
  // Guards the fixture: removing the line "-- end" must really print "--- end", which reads like a
  // file header.
  EXPECT_NE(GitOutput(dir.path(), {"diff", "--cached"}).find("\n--- end"), std::string::npos);
  auto state = collectCodeDiffState(Context::Background(), r, "");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->dirty);
  ASSERT_TRUE(state->files);
  ASSERT_EQ(state->files->size(), 1u) << base::Json(*state).dump();
  EXPECT_EQ((*state->files)[0].path, "drop.sql");
  EXPECT_EQ((*state->files)[0].status, "deleted");
  EXPECT_EQ((*state->files)[0].deletions, 2);

  // A new file longer than the text shows of it counts whole, as git counts it.
  std::string big;
  // With the leading "+", 60000 lines of 6 bytes make 360000, still below kCodeDiffCap.
  for (int i = 0; i < 60000; ++i) big += "line\n";
  repo::testutil::WriteText(dir.path() / "big.txt", big);
  state = collectCodeDiffState(Context::Background(), r, "");
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(state->files);
  ASSERT_EQ(state->files->size(), 2u) << base::Json(*state).dump();
  EXPECT_EQ((*state->files)[1].path, "big.txt");
  EXPECT_EQ((*state->files)[1].additions, 60000);

  // Relies on a git that refuses this value with exit status 128.
  PlainGit(dir.path(), {"config", "status.showUntrackedFiles", "false"});
  auto failed = collectCodeDiffState(Context::Background(), r, "");
  ASSERT_FALSE(failed) << base::Json(*failed).dump();
  EXPECT_NE(failed.error().text().find("exit status 128"), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace kelvanto::app
