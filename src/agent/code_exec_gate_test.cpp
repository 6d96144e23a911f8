/*
 * Checks the pure helpers of the code execution gate with fixed inputs, needing no model,
 * repository or shared state. The two larger tests walk a table whose rows carry a name, the input
 * and the wanted result, so a new case is one more row. Request rows pair the user's text with the
 * previous assistant answer, because a short confirmation depends on both; tool-result rows pair a
 * tool name with the JSON it reported.
 */
#include "agent/code_exec_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kelvanto::agent {
namespace {

TEST(CodeExecGateTest, QuestionRequiresRepoExecution) {
  // Both texts count as plans through a single marker: "计划" here and "implementation" in the
  // English one.
  const std::string plan = "实施计划：1. 修改 a.go 2. 补测试";
  const std::string english_plan = "Here is the implementation I propose.";
  struct Case {
    std::string name;
    std::string text;
    std::string previous;
    bool want;
  };
  // Matching is by substring after trimming and lower-casing, which explains the odd rows:
  // "prefix" contains "fix" and so asks for execution, while a lone "make" lacks the blank that
  // belongs to the execution word "make ". A turn-off phrase beats an execution word wherever each
  // stands, as in "plan only: fix the crash". "继续说说原因" opens with a confirmation but is not one as
  // a whole, so even the plan before it does not help.
  const std::vector<Case> cases = {
      {"execution word", "修复登录页的报错", "", true},
      {"turn-off phrase wins over 修改", "看看这个报错，不要修改代码", "", false},
      {"turn-off phrase in capitals", "Please DON'T MODIFY anything, just explain the fix", "", false},
      {"plan only", "plan only: fix the crash", "", false},
      {"先看 turns it off", "先看一下，然后修复", "", false},
      {"fix inside a longer word", "rename the prefix of these ids", "", true},
      {"make with a blank", "Make it blue", "", true},
      {"make alone is no execution word", "make", "", false},
      {"question only", "这段代码是做什么的？", plan, false},
      {"short confirmation after a plan", "继续", plan, true},
      {"short confirmation, trimmed", "  好的 ", english_plan, true},
      {"short confirmation without a plan", "继续", "这个函数返回用户列表。", false},
      {"short confirmation, no previous answer", "可以", "", false},
      {"longer text opening with 继续", "继续说说原因", plan, false},
      {"acceptance phrase after a plan", "我接受建议", english_plan, true},
      {"acceptance phrase without a plan", "接受建议", "好的，没问题。", false},
      {"plan marker in capitals", "开始", "PROPOSED_PLAN: two steps", true},
      {"blank text", "   ", plan, false},
  };
  // EXPECT keeps the loop going after a mismatch, so one run reports all failing rows by name.
  for (const auto& c : cases) EXPECT_EQ(questionRequiresRepoExecution(c.text, c.previous), c.want) << c.name;

  // The turn-off check trims and lower-cases for itself, so callers may pass the raw text.
  EXPECT_TRUE(questionExplicitlyDisablesRepoExecution("  Discuss Only  "));
  EXPECT_FALSE(questionExplicitlyDisablesRepoExecution("fix it"));
  EXPECT_FALSE(questionExplicitlyDisablesRepoExecution(""));
}

TEST(CodeExecGateTest, ExtractRepoChangedFiles) {
  using Files = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string tool;
    Json result;
    Files want;
  };
  // In the first row "src\app\main.go" becomes "src/app/main.go", the padded second path trims to
  // the same text and is dropped, and the empty one goes too, leaving two of four. Wrongly typed
  // values give no path instead of an error, and "changed" has to be the boolean true: the text
  // "true" does not count.
  const std::vector<Case> cases = {
      {"patch: backslash, blanks, empty, repeat", "repo_patch",
       Json{{"files", {"src\\app\\main.go", " src/app/main.go ", "", "web/a.ts"}}},
       Files{"src/app/main.go", "web/a.ts"}},
      {"patch: only text elements kept", "repo_patch", Json{{"files", Json::array({"a.go", 1, nullptr, true, "b.go"})}},
       Files{"a.go", "b.go"}},
      {"patch: files not a list", "repo_patch", Json{{"files", "a.go"}}, Files{}},
      {"patch: no files", "repo_patch", Json{{"applied", true}}, Files{}},
      {"write: path trimmed", "repo_write", Json{{"path", "  pkg/x.go \n"}}, Files{"pkg/x.go"}},
      {"replace: path", "repo_replace", Json{{"path", "README.md"}, {"status", "ok"}}, Files{"README.md"}},
      {"write: blank path", "repo_write", Json{{"path", "  "}}, Files{}},
      {"write: path not text", "repo_write", Json{{"path", 3}}, Files{}},
      {"ast edit changed", "repo_ast_edit", Json{{"path", "a.go"}, {"changed", true}}, Files{"a.go"}},
      {"ast edit not changed", "repo_ast_edit", Json{{"path", "a.go"}, {"changed", false}}, Files{}},
      {"ast edit changed as text", "repo_ast_edit", Json{{"path", "a.go"}, {"changed", "true"}}, Files{}},
      {"other tool", "repo_diff", Json{{"path", "a.go"}, {"files", {"a.go"}}}, Files{}},
      {"result not an object", "repo_patch", Json::array({"a.go"}), Files{}},
      {"result is text", "repo_write", Json("a.go"), Files{}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractRepoChangedFiles(c.tool, c.result), c.want) << c.name;
}

TEST(CodeExecGateTest, CleanChangedFiles) {
  // Repeats are found after cleaning: "a\x.go" and " a/x.go" both become "a/x.go", and "b.go "
  // equals the first entry. The result keeps first-seen order and is not sorted.
  EXPECT_EQ(cleanChangedFiles({"b.go", "a\\x.go", " a/x.go", "", "  ", "b.go ", "c.md"}),
            (std::vector<std::string>{"b.go", "a/x.go", "c.md"}));
  EXPECT_TRUE(cleanChangedFiles({}).empty());
}

}  // namespace
}  // namespace kelvanto::agent
