/*
 * Checks the token arithmetic of a request with inputs of known byte length, so that the expected
 * figures can be worked out by hand at three bytes per token. The first tests take the tool
 * schemas, the breakdown and the system prompt one at a time; the later ones combine them into the
 * message budget and the usage report, ending with the report as a session gives it. Profiles come
 * from the built-in table or from settings with a "*" entry, which applies to the otherwise
 * unknown model x.
 */
#include "agent/context_budget.h"

#include <gtest/gtest.h>

#include "agent/context_profiles.h"
#include "agent/context_test_util.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::agent {
namespace {

using testing::Calls;
using testing::Msg;
using testing::TestAgent;
using testing::TestConfig;
using testing::ToolResult;
using testing::User;

// A function-tool object whose list of one encodes to exactly `bytes` bytes.
base::Json ToolOfListBytes(size_t bytes) {
  base::Json tool = {{"type", "function"},
                     {"function", {{"name", "pad"}, {"description", ""}, {"parameters", base::Json::object()}}}};
  // The size is measured with an empty description, and each d then adds one byte. The requested
  // size must not be below this base, since the unsigned subtraction in the next line would wrap
  // round to a huge length.
  const size_t base_size = base::DumpJson(base::Json::array({tool})).size();
  tool["function"]["description"] = std::string(bytes - base_size, 'd');
  return tool;
}

TEST(ToolsEstimate, EncodedListOverThreeOrAFlatRateWhenItCannotBeEncoded) {
  EXPECT_EQ(estimateToolsTokens({}), 0);
  // Each helper size includes its own pair of brackets. Together the tools take 298 + 118 bytes
  // plus 2 brackets and 1 comma, so 419 bytes or 139 tokens, not 300 + 120 = 420 and 140.
  const std::vector<base::Json> tools = {ToolOfListBytes(300), ToolOfListBytes(120)};
  const size_t list_bytes = base::DumpJson(base::Json(tools)).size();
  EXPECT_EQ(estimateToolsTokens(tools), static_cast<int64_t>(list_bytes / 3));
  EXPECT_EQ(estimateToolsTokens({ToolOfListBytes(30000)}), 10000);

  base::Json broken = ToolOfListBytes(200);
  // The bad number sits several levels deep, so the test also covers the descent into nested
  // objects. The other two tools encode well and are still charged 200 each.
  broken["function"]["parameters"]["properties"]["x"]["default"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(estimateToolsTokens({broken, ToolOfListBytes(200), ToolOfListBytes(200)}), 600);
}

TEST(RequestBreakdown, SplitsHintsAndToolResults) {
  const std::vector<models::Message> messages = {
      User(std::string(30, 'u')),                 // 10 + 4
      Msg("user", "[system: reminder text]"),     // 23 bytes: 7 + 4, a hint
      Calls({"c1"}),                              // 4 + "t_c1" 1 + {"q":"c1"} 3 + 10 = 18
      ToolResult("c1", std::string(60, 'r')),     // 20 + 4
  };
  const RequestTokenBreakdown b = estimateRequestTokenBreakdown("abcdef", messages);
  EXPECT_EQ(b.System, 2);
  EXPECT_EQ(b.Messages, 14 + 11 + 18 + 24);
  EXPECT_EQ(b.Hints, 11);
  EXPECT_EQ(b.HintCount, 1);
  EXPECT_EQ(b.ToolResults, 24);
  EXPECT_EQ(b.ToolResultCount, 1);
  // 67 is the sum of all four messages. The 11 of the hint and the 24 of the tool result are
  // already in it.
  EXPECT_EQ(b.Prompt, 2 + 67);
}

TEST(SystemPromptCap, FollowsTheWindow) {
  // Both sides of each step are listed, so a comparison changed from "at least" to "more than"
  // would fail here.
  const std::pair<int64_t, int64_t> cases[] = {{2000000, 120000}, {1000000, 120000}, {999999, 80000},
                                               {400000, 80000},   {399999, 50000},   {200000, 50000},
                                               {199999, 32000},   {8000, 32000}};
  for (auto [window, cap] : cases) EXPECT_EQ(systemPromptCap(window), cap) << window;
}

TEST(SystemPromptCap, AtTheCapUnchangedOneTokenMoreCutWithTheNotice) {
  const ModelContextProfile profile = builtinModelContextProfile("mistral", SessionSettings{});  // cap 32000
  ASSERT_EQ(estimateTokens(kSystemPromptTruncatedNotice), 23);
  ASSERT_EQ(kSystemPromptTruncatedNotice.size(), 70u);

  // 96000 / 3 is exactly the cap of 32000. The second prompt has three bytes more because one or
  // two would still round down to 32000 and pass uncut.
  const std::string at_cap(96000, 'p');
  PreparedSystemPrompt same = prepareSystemPromptForContext(at_cap, profile);
  EXPECT_FALSE(same.Truncated);
  EXPECT_EQ(same.Prompt, at_cap);
  EXPECT_EQ(same.Cap, 32000);

  const std::string over(96003, 'p');
  PreparedSystemPrompt cut = prepareSystemPromptForContext(over, profile);
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.Cap, 32000);
  ASSERT_TRUE(cut.Prompt.ends_with(kSystemPromptTruncatedNotice));
  const std::string_view kept = std::string_view(cut.Prompt).substr(0, cut.Prompt.size() - 70);
  EXPECT_EQ(estimateTokens(kept), 32000 - 23);
  // 31977 tokens are 95931 bytes, and two more bytes do not reach the next token. With the 70
  // bytes of the notice the total is 96003 bytes or 32001 tokens, which is why the bound below is
  // cap + 1.
  EXPECT_EQ(kept.size(), 95933u) << "the longest prefix within cap - 23 tokens";
  EXPECT_LE(estimateTokens(cut.Prompt), cut.Cap + 1);

  // Three-byte characters: the cut keeps whole characters and still lands within one token.
  std::string chinese;
  // 40000 characters of three bytes are 40000 tokens. The cut keeps 31977 of them, 95931 bytes,
  // and with the notice 96001 bytes or 32000 tokens. A cut inside a character would fail the UTF-8
  // check.
  for (int i = 0; i < 40000; ++i) chinese += "\u6587";
  PreparedSystemPrompt cjk = prepareSystemPromptForContext(chinese, profile);
  EXPECT_TRUE(cjk.Truncated);
  EXPECT_TRUE(base::ValidUTF8(cjk.Prompt));
  EXPECT_LE(estimateTokens(cjk.Prompt), cjk.Cap + 1);
  EXPECT_GE(estimateTokens(cjk.Prompt), cjk.Cap - 1);
}

TEST(TruncateByEstimate, WholeCharactersWithinTheLimit) {
  // A limit of 0 means no limit, not an empty result.
  EXPECT_EQ(truncateByEstimatedTokens("abcdefgh", 0), "abcdefgh");
  EXPECT_EQ(truncateByEstimatedTokens("abcdefgh", 5), "abcdefgh");
  EXPECT_EQ(truncateByEstimatedTokens("abcdefgh", 1), "abcde");  // 5 bytes still count 1
  // Two characters are 6 bytes or 2 tokens; a third would make 9 bytes and 3 tokens.
  EXPECT_EQ(truncateByEstimatedTokens("\u4f60\u597d\u4e16\u754c", 2), "\u4f60\u597d");
  EXPECT_EQ(truncateByEstimatedTokens("a\u4f60\u597d\u4e16", 2), "a\u4f60\u597d");  // 7 bytes: 2
  EXPECT_EQ(truncateByEstimatedTokens("a\u4f60\u597d\u4e16", 1), "a\u4f60");        // 4 bytes: 1
}

TEST(ContextBudget, WorkedExamples) {
  const ModelContextProfile deepseek = builtinModelContextProfile("deepseek-v4-pro", SessionSettings{});
  const std::string prompt(90000, 's');  // 30,000 tokens
  const std::vector<base::Json> tools = {ToolOfListBytes(30000)};  // 10,000 tokens
  const ContextBudget b = resolveContextBudget(prompt, tools, deepseek);
  EXPECT_EQ(b.Window, 1000000);
  EXPECT_EQ(b.SystemTokens, 30000);
  EXPECT_EQ(b.ToolSchemaTokens, 10000);
  EXPECT_EQ(b.OutputReserve, 96000);
  EXPECT_EQ(b.ThinkingReserve, 64000);
  EXPECT_EQ(b.ToolsReserve, 30000);
  EXPECT_EQ(b.SafetyMargin, 32000);
  // 1,000,000 - 96,000 - 64,000 - 30,000 - 32,000 - 30,000 = 748,000. The schemas' 10,000 do not
  // appear, because they fit into the tools reserve of 30,000.
  EXPECT_EQ(b.MessageBudget, 748000);
  EXPECT_EQ(b.Profile.Name, "deepseek-v4-1m");

  const ModelContextProfile fallback = builtinModelContextProfile("mistral", SessionSettings{});
  const ContextBudget d = resolveContextBudget(std::string(18000, 's'), {}, fallback);  // 6,000 tokens
  EXPECT_EQ(d.Window, 120000);
  // Without tools the profile's reserve is not held back at all.
  EXPECT_EQ(d.ToolsReserve, 0);
  EXPECT_EQ(d.MessageBudget, 96000) << "102,000 lowered to the profile's input budget";
}

TEST(ContextBudget, ToolsReserveFloorAndWindowLimit) {
  const ModelContextProfile fallback = builtinModelContextProfile("mistral", SessionSettings{});
  // Schemas larger than the reserve take its place.
  const ContextBudget big_tools = resolveContextBudget("", {ToolOfListBytes(27000)}, fallback);
  EXPECT_EQ(big_tools.ToolsReserve, 9000);

  SessionSettings tiny;
  tiny.ModelProfiles["*"].ContextWindow = 5000;
  const ContextBudget five = resolveContextBudget("", {}, resolveModelContextProfile("x", tiny));
  EXPECT_EQ(five.MessageBudget, 5000) << "the 8,000 floor is lowered to the window";

  SessionSettings small;
  small.ModelProfiles["*"].ContextWindow = 30000;
  // The prompt's 20,000 tokens leave 10,000 of the window, and the reserves and the margin take
  // more than that.
  const ContextBudget floor = resolveContextBudget(std::string(60000, 's'), {}, resolveModelContextProfile("x", small));
  EXPECT_EQ(floor.MessageBudget, 8000) << "a negative remainder is raised to 8,000";
}

TEST(ContextInfoForMessages, UsageRemainingAndRawFigures) {
  SessionSettings s = DefaultSessionSettings();
  s.CompactAuto = true;
  // One message of 33,333 tokens against the 96,000 budget of "default-128k".
  const std::vector<models::Message> one = {User(std::string(33329 * 3, 'x'))};
  const ContextWindowInfo info = ContextInfoForMessages("  mistral  ", one, "short prompt", s, {});
  EXPECT_EQ(info.Model, "mistral");
  EXPECT_EQ(info.Profile, "default-128k");
  EXPECT_EQ(info.Source, "builtin");
  EXPECT_EQ(info.EffectiveInputBudget, 96000);
  EXPECT_EQ(info.CurrentTokens, 33333);
  EXPECT_EQ(info.RawSessionTokens, 33333);
  EXPECT_EQ(info.RemainingTokens, 96000 - 33333);
  EXPECT_DOUBLE_EQ(info.UsagePercent, 34.7);
  EXPECT_TRUE(info.AutoCompact);

  // A last group larger than the budget survives trimming: nothing remains, never below 0.
  const std::vector<models::Message> huge = {User("old question"), User(std::string(400000, 'x'))};
  // The long message alone counts 133,333 + 4 tokens against a budget of 96,000, so the usage is
  // about 138.9 percent. It is not capped at 100, whereas the remaining tokens stop at 0.
  const ContextWindowInfo over = ContextInfoForMessages("mistral", huge, "", s, {});
  EXPECT_EQ(over.RemainingTokens, 0);
  EXPECT_GT(over.UsagePercent, 100.0);

  const base::Json j = info;
  const char* keys[] = {"model",        "profile",         "source",         "contextWindow",
                        "effectiveInputBudget", "currentTokens", "rawSessionTokens", "remainingTokens",
                        "usagePercent", "compactTrigger",  "compactTarget",  "maxOutputTokens",
                        "maxTurnTokens", "maxToolResultChars", "autoCompact"};
  // Has to stop the test on a mismatch, because the loop below indexes keys by the position in the
  // object. That loop compares the order as well as the names.
  ASSERT_EQ(j.size(), std::size(keys));
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  // Checks the written text, since a double can carry stray digits that a comparison with
  // tolerance would let through.
  EXPECT_EQ(base::DumpJson(j["usagePercent"]), "34.7");
}

TEST(ContextInfoForMessages, EarlierToolWorkAndLongResultsAreNotCounted) {
  SessionSettings s = DefaultSessionSettings();
  const std::vector<models::Message> history = {
      User("first"), Calls({"a"}), ToolResult("a", std::string(30000, 'r')), Msg("assistant", "done"),
      User("second"), Calls({"b"}), ToolResult("b", std::string(9000, 'q')),
  };
  const ContextWindowInfo info = ContextInfoForMessages("deepseek-chat", history, "", s, {});
  int64_t raw = 0;
  for (const auto& m : history) raw += estimateMessageTokens(m);
  // The raw figure covers the history as stored, including the first result of 30000 bytes, which
  // alone is 10,004 tokens and is missing from the current figure.
  EXPECT_EQ(info.RawSessionTokens, raw);
  // The earlier group is gone even for a model whose requests keep one; the current group's
  // result (9000 bytes) is under the profile's 12000-character cap and stays whole.
  const int64_t want = estimateMessageTokens(User("first")) + estimateMessageTokens(Msg("assistant", "done")) +
                       estimateMessageTokens(User("second")) + estimateMessageTokens(Calls({"b"})) +
                       estimateMessageTokens(ToolResult("b", std::string(9000, 'q')));
  EXPECT_EQ(info.CurrentTokens, want);
}

TEST(SessionContextInfo, ReportsForTheSessionOrTheGivenModel) {
  base::ManualClock clock{base::SysTime{}};
  SessionSettings settings = DefaultSessionSettings();
  settings.CompactAuto = false;
  auto agent = TestAgent(clock, TestConfig(settings));
  auto session = agent->GetOrCreateSessionWithContext("k", "moonshot-v1", nullptr,
                                                      {User("hello"), Msg("assistant", "hi there")});
  // A blank name selects the session's own model, while the last call shows that a given name is
  // trimmed and takes its place for that report.
  const ContextWindowInfo own = session->ContextInfo("  ");
  EXPECT_EQ(own.Model, "moonshot-v1");
  EXPECT_EQ(own.Profile, "cn-mainstream-128k");
  EXPECT_FALSE(own.AutoCompact);
  EXPECT_EQ(own.RawSessionTokens, session->EstimatedTokens());
  // Two short messages without tool work leave nothing to collapse, cut or trim, so the current
  // and raw figures agree.
  EXPECT_EQ(own.CurrentTokens, session->EstimatedTokens());
  EXPECT_EQ(session->ContextInfo(" claude-x ").Profile, "claude-200k");
}

}  // namespace
}  // namespace kelvanto::agent
