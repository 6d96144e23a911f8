/*
 * Runs classifyCodeTask over a table of requests and paths, each row with the four labels it
 * expects, then checks that a missing list of files comes back as null and an empty one as an
 * empty array.
 */
#include "tools/repo/classify.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::tools::repo {
namespace {

TEST(ClassifyCodeTask, TheEdgeTable) {
  using Files = std::optional<std::vector<std::string>>;
  // The rows sit at the borders between rules. "hello" with four bare names is high by count
  // alone, and "Please FIX the loop" stays at low risk because "loop" is in the request, not in a
  // path. The two rows with "login.go" swap the order of the paths and expect the same labels.
  struct Case {
    const char* request;
    Files files;
    const char* intent;
    const char* complexity;
    const char* risk;
    const char* verification;
  } cases[] = {
      {"修复登录按钮", std::nullopt, "execute", "low", "low", "diff_only"},
      {"先分析一下再修复", std::nullopt, "analysis", "low", "low", "none"},
      {"Please FIX the loop", Files{{"src/ui/app.vue"}}, "execute", "medium", "low", "recommended"},
      {"hello", Files{{"a", "b", "c", "d"}}, "analysis", "high", "low", "diff_only"},
      {"add a prefix", std::nullopt, "execute", "low", "low", "diff_only"},  // "fix" inside "prefix"
      {"fix", Files{{"src/a.css", "internal/auth/login.go"}}, "execute", "medium", "critical", "strict_required"},
      {"fix", Files{{"internal/auth/login.go", "src/a.css"}}, "execute", "medium", "critical", "strict_required"},
      {"fix", Files{{"main.go", "style.css"}}, "execute", "medium", "medium", "required"},
      {"explain", Files{{"README.md"}}, "analysis", "low", "low", "diff_only"},
      {"重构一下", std::nullopt, "analysis", "high", "low", "none"},
      {"只分析 api", Files{std::vector<std::string>{}}, "analysis", "medium", "low", "none"},
  };
  for (const Case& c : cases) {
    base::Json j = classifyCodeTask(c.request, c.files);
    EXPECT_EQ(j["intent"], c.intent) << c.request;
    EXPECT_EQ(j["complexity"], c.complexity) << c.request;
    EXPECT_EQ(j["risk"], c.risk) << c.request;
    EXPECT_EQ(j["verificationRequirement"], c.verification) << c.request;
    // One side must be a std::string, since two char pointers would compare addresses instead of
    // text.
    EXPECT_EQ(j["requiresRepoExecution"], std::string(c.intent) == "execute");
  }
  EXPECT_TRUE(classifyCodeTask("x", std::nullopt)["changedFiles"].is_null());
  EXPECT_EQ(classifyCodeTask("x", std::vector<std::string>{})["changedFiles"], base::Json::array());
}

}  // namespace
}  // namespace kelvanto::tools::repo
