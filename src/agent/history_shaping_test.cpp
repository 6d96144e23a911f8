/*
 * Checks the functions that shrink and repair a message history for a model request: they collapse
 * the tool work of earlier turns, cut tool results, drop the oldest groups, fit a token budget and
 * remove calls without answers. Histories come from small builder helpers, and Shape turns a
 * result into strings such as "assistant(b)" or "tool[b]:ok", so one comparison covers order,
 * roles, ids and text. The trimming and fitting tests measure their messages with
 * estimateMessageTokens, so their budgets depend on that estimate. The tests share no state;
 * ThreeTurns() builds a fresh list at each call.
 */
#include "agent/history_shaping.h"

#include <gtest/gtest.h>

#include "agent/context_test_util.h"
#include "agent/session.h"
#include "base/text.h"

namespace kelvanto::agent {
namespace {

using testing::Assistant;
using testing::Calls;
using testing::Msg;
using testing::Shape;
using testing::ToolResult;
using testing::User;
using V = std::vector<std::string>;

// Two earlier turns with tool work, then the current turn with one round.
MessageList ThreeTurns() {
  // Fourteen messages. The current turn starts at q3, so the groups a, b and c are historical and
  // d is not. The second turn has two rounds, so keeping one group must split that turn: c stays
  // while b goes.
  return {User("q1"),   Calls({"a"}), ToolResult("a"), Assistant("a1"),
          User("q2"),   Calls({"b"}), ToolResult("b"), Calls({"c"}), ToolResult("c"), Assistant("a2"),
          User("q3"),   Msg("user", "[system: stay on task]"), Calls({"d"}), ToolResult("d")};
}

TEST(Collapse, EarlierTurnsLoseTheirToolWorkTheCurrentTurnKeepsIt) {
  EXPECT_EQ(Shape(collapseHistoricalToolCallsWithPreserve(ThreeTurns(), 0)),
            (V{"user:q1", "assistant:a1", "user:q2", "assistant:a2", "user:q3", "user:[system: stay on task]",
               "assistant(d)", "tool[d]:ok"}))
      << "a control message after the question does not move the boundary";
  // The 2 counts tool-call groups from the newest backwards, not turns. There are two earlier
  // turns, so counting by turns would keep a as well; counting by groups keeps c and b and drops
  // a.
  EXPECT_EQ(Shape(collapseHistoricalToolCallsWithPreserve(ThreeTurns(), 2)),
            (V{"user:q1", "assistant:a1", "user:q2", "assistant(b)", "tool[b]:ok", "assistant(c)", "tool[c]:ok",
               "assistant:a2", "user:q3", "user:[system: stay on task]", "assistant(d)", "tool[d]:ok"}));

  // The only real user message first: nothing is collapsed.
  const MessageList single = {User("q"), Calls({"a"}), ToolResult("a"), Calls({"b"}), ToolResult("b")};
  EXPECT_EQ(Shape(collapseHistoricalToolCallsWithPreserve(single, 0)), Shape(single));
  const MessageList no_user = {Calls({"a"}), ToolResult("a"), Msg("user", "[system: x]")};
  // The only message with the user role is a control message, which does not open a turn. Without
  // a boundary there is no history to collapse, and the list comes back as it was.
  EXPECT_EQ(Shape(collapseHistoricalToolCallsWithPreserve(no_user, 0)), Shape(no_user));
  // A stray result before the boundary goes too.
  const MessageList stray = {User("q1"), ToolResult("zz"), Assistant("a1"), User("q2")};
  EXPECT_EQ(Shape(collapseHistoricalToolCallsWithPreserve(stray, 0)), (V{"user:q1", "assistant:a1", "user:q2"}));
}

// The name matches whatever its letter case and wherever "deepseek" stands in it; an empty name
// does not match. Of the three historical groups c is the newest, so a matching model keeps c and
// still loses b, which shows that exactly one group is preserved.
TEST(Collapse, DeepseekModelsKeepTheNewestHistoricalGroup) {
  struct Case {
    const char* model;
    bool keeps_one;
  } cases[] = {{"deepseek/deepseek-chat", true}, {"DeepSeek-Coder", true}, {"my/deepseek", true},
               {"claude-sonnet", false},         {"gpt-4o", false},        {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(modelPrefersKVCacheStableToolHistory(c.model), c.keeps_one) << c.model;
    const V shaped = Shape(collapseHistoricalToolCallsForModel(ThreeTurns(), c.model));
    const bool has_c = std::find(shaped.begin(), shaped.end(), "assistant(c)") != shaped.end();
    const bool has_b = std::find(shaped.begin(), shaped.end(), "assistant(b)") != shaped.end();
    EXPECT_EQ(has_c, c.keeps_one) << c.model;
    EXPECT_FALSE(has_b) << c.model;
  }
}

TEST(ToolOutput, FirstIterationCutsByBytesKeepsCharacters) {
  MessageList m = {ToolResult("a", std::string(5000, 'x')), ToolResult("b", std::string(4000, 'y')),
                   Assistant(std::string(9000, 'z'))};
  std::string chinese;
  for (int i = 0; i < 1500; ++i) chinese += "\u6587";  // 4,500 bytes
  m.push_back(ToolResult("c", chinese));
  // The cap is compared with the byte length, but the cut keeps that many characters. The Chinese
  // text has 4,500 bytes, over 4,000, yet only 1,500 characters, so nothing is lost and the mark
  // is still added.
  cutToolResults(m, 4000);
  EXPECT_EQ(m[0].Content, std::string(4000, 'x') + "\n...[truncated]");
  EXPECT_EQ(m[1].Content, std::string(4000, 'y')) << "at the cap: unchanged";
  EXPECT_EQ(m[2].Content.size(), 9000u) << "only tool results are cut";
  EXPECT_EQ(m[3].Content, chinese + "\n...[truncated]") << "all 1,500 characters kept, still marked";
}

TEST(ToolOutput, ProgressiveCompressionShrinksOlderRounds) {
  // Six rounds, newest last, each result 3,000 characters.
  MessageList m = {User("q")};
  for (int round = 0; round < 6; ++round) {
    const std::string id = "r" + std::to_string(round);
    m.push_back(Calls({id}));
    m.push_back(ToolResult(id, std::string(3000, 'x')));
  }
  // The cap depends on a round's distance from the end: the two newest take the caller's 2,500,
  // the next two 2,000, the rest 500. With 3,000 characters in each result every round is cut, so
  // each step shows in the kept length.
  applyProgressiveCompression(m, 2500);
  // Message 0 is the question and each round adds a call and a result, so the result of a round is
  // at 2 + 2 * round: round 0 at 2, round 5 at 12. The length includes the mark.
  auto kept = [&](int round) { return base::RuneCount(m[2 + 2 * round].Content); };
  const size_t suffix = std::string_view("\n...[truncated]").size();
  EXPECT_EQ(kept(5), 2500 + suffix) << "newest round: the caller's cap";
  EXPECT_EQ(kept(4), 2500 + suffix) << "second newest: the caller's cap";
  EXPECT_EQ(kept(3), 2000 + suffix);
  EXPECT_EQ(kept(2), 2000 + suffix);
  EXPECT_EQ(kept(1), 500 + suffix) << "fifth newest and older: 500";
  EXPECT_EQ(kept(0), 500 + suffix);
}

TEST(TrimToFit, DropsOldestGroupsWholeAndKeepsTheLast) {
  const MessageList m = {User(std::string(300, 'a')),                        // 104
                         Calls({"x", "y"}), ToolResult("x", std::string(300, 'b')),  // group: 24+25+104
                         ToolResult("y", std::string(300, 'c')),
                         User(std::string(30, 'd'))};                        // 14
  // Messages 1 to 3 are the call message and its two results, which are kept or dropped as one
  // unit. Their sum places the budgets below exactly on the limit.
  int64_t group = 0;
  for (size_t i = 1; i <= 3; ++i) group += estimateMessageTokens(m[i]);
  EXPECT_EQ(Shape(trimMessagesToFit(m, 104 + group + 14)).size(), 5u) << "fits: unchanged";
  // Dropping the 104 tokens of the first message leaves exactly the budget, so a total equal to
  // the budget fits. One token less, in the next check, costs the whole group.
  EXPECT_EQ(Shape(trimMessagesToFit(m, group + 14)),
            (V{"assistant(x,y)", "tool[x]:" + std::string(300, 'b'), "tool[y]:" + std::string(300, 'c'),
               "user:" + std::string(30, 'd')}));
  EXPECT_EQ(Shape(trimMessagesToFit(m, group + 13)), (V{"user:" + std::string(30, 'd')}))
      << "the tool-call group goes whole, never split";
  EXPECT_EQ(Shape(trimMessagesToFit(m, 1)), (V{"user:" + std::string(30, 'd')})) << "the last group always stays";
  EXPECT_TRUE(trimMessagesToFit({}, 10).empty());
}

// A turn whose own tool results pass the budget keeps its question: the results are cut, with
// a mark, largest first, and the request ends within the budget. Older turns go first.
TEST(FitToBudget, TheCurrentTurnKeepsItsQuestionAndItsResultsAreCut) {
  const int64_t budget = 96000;  // about 288,000 characters, as without a built-in profile
  const std::string big(290184, 'x');
  // Each pass adds two characters of three bytes, giving 120,000 characters in 360,000 bytes. A
  // cut at an arbitrary byte could split a character, which the ValidUTF8 check below would catch.
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 60000; ++i) s += "结果";
    return s;
  }();
  // want_cut is the number of results that must carry the mark. At roughly three characters a
  // token, two results of 150,000 need about 100,000 tokens and exceed the budget. Equal large
  // results are all cut rather than one paying for the rest, and the small one stays whole. In the
  // last case dropping the old turn saves about 10,000 tokens, which is enough without a cut.
  struct Case {
    const char* name;
    MessageList in;
    int want_cut;
  } cases[] = {
      {"one large result", {User("question"), Calls({"a"}), ToolResult("a", big)}, 1},
      {"three parallel results of 100k",
       {User("question"), Calls({"a", "b", "c"}), ToolResult("a", std::string(100000, 'a')),
        ToolResult("b", std::string(100000, 'b')), ToolResult("c", std::string(100000, 'c'))},
       3},
      {"two of 150k and a small one left whole",
       {User("question"), Calls({"a", "b", "s"}), ToolResult("a", std::string(150000, 'a')),
        ToolResult("b", std::string(150000, 'b')), ToolResult("s", "small")},
       2},
      {"two rounds of 150k",
       {User("question"), Calls({"a"}), ToolResult("a", std::string(150000, 'a')), Calls({"b"}),
        ToolResult("b", std::string(150000, 'b')), Msg("user", "[system:iteration_nudge] keep going")},
       2},
      {"multi-byte text cut at a character",
       {User("question"), Calls({"a"}), ToolResult("a", cjk + cjk)}, 1},
      {"an earlier turn goes before anything of this one is cut",
       {User("old"), Assistant(std::string(30000, 'o')), User("question"), Calls({"a"}),
        ToolResult("a", std::string(270000, 'a'))},
       0},
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so a call that failed to set the count would show
    // up.
    int cut = -1;
    const MessageList out = fitMessagesToBudget(c.in, budget, &cut);
    EXPECT_EQ(cut, c.want_cut) << c.name;
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(Shape({out.front()}), V{"user:question"}) << c.name << ": the question goes first";
    int64_t total = 0;
    int marked = 0;
    for (const models::Message& m : out) {
      total += estimateMessageTokens(m);
      EXPECT_TRUE(base::ValidUTF8(m.Content)) << c.name;
      // This mark is longer than the plain "[truncated]" of cutToolResults, so the count covers
      // only results cut for the budget.
      if (m.Role == "tool" && m.Content.find("[truncated to fit the model's context:") != std::string::npos) ++marked;
    }
    EXPECT_LE(total, budget) << c.name;
    EXPECT_EQ(marked, c.want_cut) << c.name;
    // Every call of the turn is still answered: nothing of its work was dropped.
    size_t results = 0;
    for (const models::Message& m : c.in) results += m.Role == "tool" ? 1 : 0;
    size_t kept = 0;
    for (const models::Message& m : out) kept += m.Role == "tool" ? 1 : 0;
    EXPECT_EQ(kept, results) << c.name;
  }

  // A request that fits is untouched.
  const MessageList fits = {User("q"), Calls({"a"}), ToolResult("a", std::string(1000, 'a'))};
  int cut = -1;
  EXPECT_EQ(Shape(fitMessagesToBudget(fits, budget, &cut)), Shape(fits));
  EXPECT_EQ(cut, 0);
  // Results are never cut below the floor, even when that cannot make the request fit.
  const MessageList tight = {User("q"), Calls({"a"}), ToolResult("a", std::string(10000, 'a'))};
  const MessageList tight_out = fitMessagesToBudget(tight, 100, &cut);
  EXPECT_EQ(cut, 1);
  // The expected text stops before the closing bracket because the budget mark goes on after
  // "truncated".
  EXPECT_TRUE(tight_out.back().Content.starts_with(std::string(kFitMinResultBytes, 'a') + "\n...[truncated"));
}

// A call message and its results stand or fall together: one missing answer removes the call, the
// answers it did get and any text it carried, as with "let me look". Answers may come in another
// order than the calls and keep that order. Assistant texts that become neighbours are joined by a
// blank line, and blank ones add nothing.
TEST(Sanitize, OrphanResultsAndHalfAnsweredCallsLeave) {
  struct Case {
    const char* name;
    MessageList in;
    V want;
  } cases[] = {
      {"result without any call", {User("q"), ToolResult("zz"), Assistant("a")}, {"user:q", "assistant:a"}},
      {"result with an empty id", {User("q"), ToolResult(""), Assistant("a")}, {"user:q", "assistant:a"}},
      {"call id only in a later message",
       {User("q"), ToolResult("late"), Calls({"late"}), ToolResult("late")},
       {"user:q", "assistant(late)", "tool[late]:ok"}},
      {"two calls, one answered",
       {User("q"), Calls({"a", "b"}), ToolResult("a"), Assistant("final")},
       {"user:q", "assistant:final"}},
      {"unanswered call at the end (a cancelled turn)",
       {User("q"), Calls({"a"}, "let me look")},
       {"user:q"}},
      {"complete group stays",
       {User("q"), Calls({"a", "b"}), ToolResult("b"), ToolResult("a"), Assistant("final")},
       {"user:q", "assistant(a,b)", "tool[b]:ok", "tool[a]:ok", "assistant:final"}},
      {"assistant texts joined",
       {User("q"), Assistant("one"), Assistant("two"), Assistant("  "), Assistant("three")},
       {"user:q", "assistant:one\n\ntwo\n\nthree"}},
      {"blank earlier text is replaced by the later", {User("q"), Assistant(" "), Assistant("two")},
       {"user:q", "assistant:two"}},
      {"text before a tool-call message leaves only the call",
       {User("q"), Assistant("thinking aloud"), Calls({"a"}), ToolResult("a")},
       {"user:q", "assistant(a)", "tool[a]:ok"}},
      {"dropped half group lets the texts around it meet",
       {User("q"), Assistant("before"), Calls({"a"}), Assistant("after")},
       {"user:q", "assistant:before\n\nafter"}},
  };
  // The loop variable is not const because each input is moved into the call; it is not read again
  // afterwards.
  for (Case& c : cases) EXPECT_EQ(Shape(sanitizeMessages(std::move(c.in))), c.want) << c.name;
}

TEST(RoleSequence, MarksToolCallMessages) {
  EXPECT_EQ(roleSequence({}), "");
  EXPECT_EQ(roleSequence({User("q"), Calls({"a"}), ToolResult("a"), Assistant("x"), Msg("system", "s")}),
            "user,assistant(tool_calls),tool,assistant,system");
}

}  // namespace
}  // namespace kelvanto::agent
