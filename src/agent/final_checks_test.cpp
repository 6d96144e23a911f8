/*
 * Table-driven tests that pin the length limits and matching rules behind the turn loops'
 * judgements. Most tests fill a table with inputs and expected results and run the function on
 * each row; the checks are non-fatal, so one failing row prints its name or text and the rest
 * still run. Length limits are probed on both sides of the boundary with texts from chars(), and
 * many rejecting rows differ from an accepted one in a single condition, so a failure points at
 * the rule that moved.
 */
#include "agent/final_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kelvanto::agent {
namespace {

// n copies of a one-character text (ASCII or not): a text of exactly n characters.
std::string chars(size_t n, std::string_view one = "a") {
  // `one` may take several bytes: "好" is three in UTF-8, so chars(300, "好") is 900 bytes but 300
  // characters. The rows that expect such a text to stay below the 360 limit would fail if the
  // length were counted in bytes.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += one;
  return out;
}

TEST(FinalChecksTest, QuestionLikelyNeedsEvidence) {
  struct Case {
    std::string text;
    bool want;
  };
  // The two writing requests hold no keyword and guard against a list so broad that plain tasks
  // count as needing evidence. Blank input trims to nothing and matches nothing.
  const std::vector<Case> cases = {
      {"帮我查一下明天的天气", true},
      {"今天的金价是多少", true},
      {"Please LOOK UP the release notes", true},  // lower-cased first
      {"open the website", true},                  // "web" inside a word
      {"I am so excited", true},                   // "cite" inside a word
      {"帮我写一首诗", false},
      {"write a poem about autumn", false},
      {"   ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(questionLikelyNeedsEvidence(c.text), c.want) << c.text;
}

TEST(FinalChecksTest, ScheduleToolCompletionClaim) {
  struct Case {
    std::string text;
    bool want;
  };
  // Both word groups have to hit. "日程已完成" has only the completion word, so adding "日程" to the tool
  // words would flip that row to true.
  const std::vector<Case> cases = {
      {"已通过工具标记为完成", true},
      {"日程已完成", false},  // no tool word
      {"The SCHEDULE has 已更新", true},
      {"我已调用工具查看了日程", false},  // no completion word
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(finalClaimsScheduleToolCompletion(c.text), c.want) << c.text;
}

TEST(FinalChecksTest, CommandBlockedGeneratedArtifact) {
  // Declared before the table because the rows keep only its address; a null pointer in that
  // column stands for a call that succeeded.
  const Error err("boom");
  struct Case {
    std::string name;
    Json result;
    const Error* err;
    bool want;
  };
  // The rejecting rows vary the accepted first row: the text "true" does not count as the boolean,
  // a numeric category is a mismatch rather than a failure, and an error outweighs a matching
  // result. The array row requires the type to be checked before any key is looked up.
  const std::vector<Case> cases = {
      {"blocked write", Json{{"blocked", true}, {"category", "generated_artifact"}}, nullptr, true},
      {"category in capitals", Json{{"blocked", true}, {"category", "Generated_ARTIFACT"}}, nullptr, true},
      {"blocked as text", Json{{"blocked", "true"}, {"category", "generated_artifact"}}, nullptr, false},
      {"not blocked", Json{{"blocked", false}, {"category", "generated_artifact"}}, nullptr, false},
      {"other category", Json{{"blocked", true}, {"category", "dangerous"}}, nullptr, false},
      {"category not text", Json{{"blocked", true}, {"category", 1}}, nullptr, false},
      {"tool error", Json{{"blocked", true}, {"category", "generated_artifact"}}, &err, false},
      {"not an object", Json::array({true}), nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandBlockedGeneratedArtifact(c.result, c.err), c.want) << c.name;
}

TEST(FinalChecksTest, ShouldRequestBrowserFallback) {
  // The capitals make the first row depend on the error text being matched without regard to case.
  const Error timeout("navigation TIMEOUT after 30s");
  const Error blank("   ");
  const Error other("element not found: #submit");
  const Error ws("websocket closed");
  struct Case {
    std::string name;
    std::string tool;
    const Error* err;
    bool sent;
    bool force_final;
    bool want;
  };
  // The last four rows reuse the timeout error that the first row accepts, so their false comes
  // from the flag or the tool name alone. "Browser" fails because the tool name, unlike the error
  // text, is compared with its case.
  const std::vector<Case> cases = {
      {"timeout in capitals", "browser", &timeout, false, false, true},
      {"websocket", "browser", &ws, false, false, true},
      {"blank error text", "browser", &blank, false, false, true},
      {"page-level error", "browser", &other, false, false, false},
      {"no error", "browser", nullptr, false, false, false},
      {"already sent", "browser", &timeout, true, false, false},
      {"force final", "browser", &timeout, false, true, false},
      {"another tool", "system_run", &timeout, false, false, false},
      {"name must match exactly", "Browser", &timeout, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldRequestBrowserFallback(c.tool, c.err, c.sent, c.force_final), c.want) << c.name;
  }
}

TEST(FinalChecksTest, RepoEditApplied) {
  const Error err("conflict");
  struct Case {
    std::string name;
    std::string tool;
    Json result;
    const Error* err;
    bool want;
  };
  // The tools prove success differently. A patch needs `applied` to be true as well as status
  // "ok", and an AST edit needs `changed`, whereas a plain write counts as applied unless
  // something contradicts it: a missing, empty or non-text status and even a non-object result
  // pass. A replace with status "no_match" shows that a successful call alone is not enough.
  const std::vector<Case> cases = {
      {"patch applied", "repo_patch", Json{{"applied", true}, {"status", "ok"}}, nullptr, true},
      {"patch without applied", "repo_patch", Json{{"status", "ok"}}, nullptr, false},
      {"patch with other status", "repo_patch", Json{{"applied", true}, {"status", "dry_run"}}, nullptr, false},
      {"ast edit changed", "repo_ast_edit", Json{{"changed", true}, {"status", "ok"}}, nullptr, true},
      {"ast edit unchanged", "repo_ast_edit", Json{{"changed", false}, {"status", "ok"}}, nullptr, false},
      {"write without status", "repo_write", Json{{"path", "a.go"}}, nullptr, true},
      {"write with empty status", "repo_write", Json{{"status", ""}}, nullptr, true},
      {"write with status not text", "repo_write", Json{{"status", 200}}, nullptr, true},
      {"write result not an object", "repo_write", Json("done"), nullptr, true},
      {"replace ok", "repo_replace", Json{{"status", "ok"}}, nullptr, true},
      {"replace failed", "repo_replace", Json{{"status", "no_match"}}, nullptr, false},
      {"tool error", "repo_write", Json::object(), &err, false},
      {"other tool", "artifact_write", Json{{"status", "ok"}}, nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(repoEditApplied(c.tool, c.result, c.err), c.want) << c.name;
}

TEST(FinalChecksTest, IsLikelyUserFacingAnswer) {
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // Each text is built to an exact length: 100 + 3 + 97 gives the 200 characters of the bullet
  // row, which clears 160 and has structure. "让我" plus 198 is also 200, but its process opening
  // raises the limit to 360. The English row has a blank line as structure and still fails at 213
  // characters for the same reason.
  const std::vector<Case> cases = {
      {"200 characters opening with 让我", "让我" + chars(198, "看"), false},
      {"200 characters with a bullet line", chars(100, "好") + "\n- " + chars(97, "好"), true},
      {"400 characters opening with 让我, no markers", "让我" + chars(398, "看"), true},
      {"159 characters with markers", "**" + chars(157, "好"), false},
      {"160 characters with a marker", "**" + chars(158, "好"), true},
      {"300 characters without a marker", chars(300, "好"), false},
      {"360 characters without a marker", chars(360, "好"), true},
      {"English process opening", "Let me " + chars(200, "x") + "\n\nmore", false},
      {"blanks around do not count", "   " + chars(159, "好") + "   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLikelyUserFacingAnswer(c.text), c.want) << c.name;
}

TEST(FinalChecksTest, IsGenericPostToolWrapUp) {
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // The opening "已为你需要的话" is seven characters, so 214 and 213 fillers land on 221 and 220. Both
  // rows hold the same phrases, which leaves the length limit as the only difference.
  const std::vector<Case> cases = {
      {"two phrases", "已为你整理好，需要的话告诉我。", true},
      {"one phrase", "已为你整理好。", false},
      {"English, case ignored", "I HAVE done it. Let me know if you need more.", true},
      {"empty", "  ", true},
      {"221 characters are never a wrap-up", "已为你需要的话" + chars(214, "好"), false},
      {"220 characters may be", "已为你需要的话" + chars(213, "好"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isGenericPostToolWrapUp(c.text), c.want) << c.name;
}

TEST(FinalChecksTest, AnswerCandidateAndFinalSelection) {
  // 209 characters with a bullet line: above 160 and structured, so it reads as a real answer and
  // can become the candidate.
  const std::string answer = "以下是结果：\n- " + chars(200, "好");
  // "memory_write" stands second on purpose: looking only at the first call would miss it.
  const std::vector<models::ToolCall> memory = {{"c1", "system_run", Json::object()},
                                                {"c2", "memory_write", Json::object()}};
  const std::vector<models::ToolCall> no_memory = {{"c1", "system_run", Json::object()}};

  EXPECT_EQ(rememberAnswerCandidate("", "  " + answer + "  ", memory), answer);
  EXPECT_EQ(rememberAnswerCandidate(" old ", answer, no_memory), " old ");  // unchanged, untrimmed
  EXPECT_EQ(rememberAnswerCandidate("old", "short text", memory), "old");    // not an answer
  const std::string longer = answer + chars(10, "多");
  // Here the candidate has 219 characters against 209 in the new text, so a shorter answer saved
  // later does not push out a fuller one.
  EXPECT_EQ(rememberAnswerCandidate(longer, answer, memory), longer);  // not longer than the candidate

  struct Case {
    std::string name;
    std::string final_text;
    std::string candidate;
    std::string want;
  };
  // The chosen text comes back trimmed whichever side wins. A wrap-up gives way only to an
  // existing candidate; without one it is returned, since a weak answer is still better than an
  // empty one.
  const std::vector<Case> cases = {
      {"empty final keeps the candidate", "", " cand ", "cand"},
      {"both empty", " ", "", ""},
      {"wrap-up replaced by the candidate", "已为你整理好，需要的话告诉我。", "cand", "cand"},
      {"real final wins", " 北京今天晴。 ", "cand", "北京今天晴。"},
      {"no candidate keeps a wrap-up", "已为你整理好，需要的话告诉我。", "", "已为你整理好，需要的话告诉我。"},
  };
  for (const auto& c : cases) EXPECT_EQ(selectFinalAssistantContent(c.final_text, c.candidate), c.want) << c.name;
}

TEST(FinalChecksTest, ShouldStartAnswerStreaming) {
  struct Case {
    std::string name;
    std::string text;
    bool tools;
    bool want;
  };
  // "让我" plus 137 or 138 characters gives 139 and 140, the two sides of the preface limit. The
  // markup rows are longer than the limit that applies to them, so only the markup holds them
  // back. Without tools neither length nor markup matters, but blank text still does not start the
  // stream.
  const std::vector<Case> cases = {
      {"31 characters held back", chars(31, "好"), true, false},
      {"32 characters stream", chars(32, "好"), true, true},
      {"no tools: anything non-empty", "好", false, true},
      {"empty", "  ", false, false},
      {"preface at 139 characters", "让我" + chars(137, "看"), true, false},
      {"preface at 140 characters", "让我" + chars(138, "看"), true, true},
      {"English preface", "let me " + chars(100, "x"), true, false},
      {"tool_call tag", chars(300, "好") + "<TOOL_CALL>", true, false},
      {"full-width bar tag", chars(300, "好") + "<｜tool▁calls▁begin｜>", true, false},
      {"DSML markup", chars(40, "好") + "<|DSML|function_calls>", true, false},
      {"tags do not matter without tools", "<tool_call>", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldStartAnswerStreaming(c.text, c.tools), c.want) << c.name;
}

TEST(FinalChecksTest, OpeningsAreMatchedLowerCasedAndTrimmed) {
  EXPECT_TRUE(looksLikeToolPreface("  好的，我先打开网页"));
  EXPECT_TRUE(looksLikeToolPreface("I'LL check"));
  EXPECT_TRUE(looksLikeToolPreface("next, the logs"));
  EXPECT_FALSE(looksLikeToolPreface("北京今天晴"));
  EXPECT_FALSE(looksLikeToolPreface("Letting go"));  // "Let me" needs the blank and "me"
  EXPECT_TRUE(startsWithAny("先看看", processOpenings()));
  // The two lists are not interchangeable: the same text opens like a process note, which raises
  // the answer length limit, yet does not delay streaming as a tool preface.
  EXPECT_FALSE(startsWithAny("先看看", toolPrefaceOpenings()));  // "先" alone is not a tool preface
  // The exact sizes make an added or lost opening show up here; a deliberate change to either list
  // has to update these numbers and the counts in the header.
  EXPECT_EQ(toolPrefaceOpenings().size(), 31u);
  EXPECT_EQ(processOpenings().size(), 14u);
}

}  // namespace
}  // namespace kelvanto::agent
