#include "app/code_diff.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::app {
namespace {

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

TEST(CodeDiffState, EncodesFilesNullAndLeavesOutAnEmptyBranch) {
  CodeDiffState s;
  s.root = "/r";
  EXPECT_EQ(base::Json(s).dump(), R"({"root":"/r","dirty":false,"files":null,"rawDiff":"","truncated":false})");
  s.branch = "main";
  s.files = std::vector<repo::CodeDiffFile>{};
  EXPECT_EQ(base::Json(s).dump(), R"({"root":"/r","branch":"main","dirty":false,"files":[],"rawDiff":"","truncated":false})");
}

}  // namespace
}  // namespace kelvanto::app
