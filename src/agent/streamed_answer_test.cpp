#include "agent/streamed_answer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "models/markup.h"
#include "models/think.h"

namespace kelvanto::agent {
namespace {

// After every piece the incremental reading equals the whole-text functions on the text so
// far: random answers of tags (whole, half-written, in any letter case), tool-call markup,
// multi-byte text and blanks, cut at random bytes (so tags and characters split across pieces).
TEST(StreamedAnswerTest, MatchesTheWholeTextReadingAfterEveryPiece) {
  const std::vector<std::string> tokens = {
      "<think>", "</think>", "<THINK>", "</Think>", "<thi", "nk>", "</th", "<", "</", ">", "<<think>",
      "思考", "答案", "。", "a", "x", " ", "\n", "\u3000", "\u00e9", "\U0001F642",
      "<|DSML|function_calls>", "<\uff5cDSML\uff5ctool_calls", "<|DSML|", "tool_calls", "DSML", "calls"};
  std::mt19937 rng(20261214);
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    const int count = static_cast<int>(rng() % 24);
    for (int i = 0; i < count; ++i) text += tokens[rng() % tokens.size()];
    streamedAnswer answer;
    size_t at = 0;
    while (at < text.size()) {
      const size_t len = std::min(text.size() - at, static_cast<size_t>(1 + rng() % 9));
      answer.Append(std::string_view(text).substr(at, len));
      at += len;
      const std::string so_far = text.substr(0, at);
      ASSERT_EQ(answer.text(), so_far);
      ASSERT_EQ(answer.HasToolMarkup(), models::ContainsDsmlMarkup(so_far)) << ::testing::PrintToString(so_far);
      ASSERT_EQ(answer.ThinkContent(), models::StreamingThinkContent(so_far)) << ::testing::PrintToString(so_far);
      ASSERT_EQ(answer.Visible(), models::StreamingVisibleContent(so_far)) << ::testing::PrintToString(so_far);
    }
  }
}

// A letter after "tool_calls" undoes the markup; any other byte settles it for good.
TEST(StreamedAnswerTest, MarkupEndingTheTextIsJudgedByTheNextByte) {
  streamedAnswer undone;
  undone.Append("好的<|DSML|tool_calls");
  EXPECT_TRUE(undone.HasToolMarkup());
  undone.Append("x");
  EXPECT_FALSE(undone.HasToolMarkup());

  streamedAnswer settled;
  settled.Append("好的<|DSML|tool_calls");
  settled.Append(">");
  settled.Append(std::string(100, 'x'));
  EXPECT_TRUE(settled.HasToolMarkup());
  settled.Reset();
  EXPECT_FALSE(settled.HasToolMarkup());
  EXPECT_EQ(settled.text(), "");
}

}  // namespace
}  // namespace kelvanto::agent
