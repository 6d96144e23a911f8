#include "agent/visible_thinking.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/thinking_reference_test_util.h"
#include "base/text.h"

namespace kelvanto::agent {
namespace {

TEST(VisibleThinkingTest, Filter) {
  struct Case {
    std::string name;
    std::string text;
    bool meaningless;
    bool english;
    std::string shown;
  };
  const std::string run30(30, 'q');
  const std::vector<Case> cases = {
      {"short Latin noise", "ok", true, false, ""},
      {"filler word", "Thinking", true, true, ""},
      {"filler word with blanks inside", " Let  me ", true, false, ""},
      {"filler word, short form", "nowi", true, false, ""},
      {"short with punctuation", "ok!", false, false, "ok!"},
      {"short with full-width punctuation", "好的。", false, false, "好的。"},
      {"short with an ideograph", "嗯", false, false, "嗯"},
      {"short with a blank", "a b", false, false, "a b"},
      {"short digits only", "12345", true, false, ""},
      {"English sentence", "Let me check the file", false, true, ""},
      {"30-letter run in a long Chinese text", "我在分析这个问题，" + run30 + "，然后继续看代码实现。", true, false, ""},
      {"27-letter run is fine", "我在分析这个问题，然后继续看" + std::string(27, 'q'), false, false,
       "我在分析这个问题，然后继续看" + std::string(27, 'q')},
      {"mixed, 5 letters", "我需要check这个文件", false, false, "我需要check这个文件"},
      {"12 letters and 4 ideographs", "检查文件abcdefghijkl", false, false, "检查文件abcdefghijkl"},
      {"13 letters and 4 ideographs", "检查文件abcdefghijklm", false, true, ""},
      {"blank only", " \n\t ", true, false, ""},
      {"trimmed when shown", "  我在想问题 \n", false, false, "我在想问题"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibleThinkingLooksMeaningless(c.text), c.meaningless) << c.name;
    EXPECT_EQ(visibleThinkingLooksEnglish(c.text), c.english) << c.name;
    EXPECT_EQ(sanitizeVisibleThinkingContent(c.text), c.shown) << c.name;
  }
}

TEST(VisibleThinkingTest, StreamReturnsOnlyTheNewPart) {
  visibleThinkingStream s;
  EXPECT_EQ(s.Append("我在"), "我在");
  EXPECT_EQ(s.Append("想问题"), "想问题");
  EXPECT_EQ(s.Append("   "), "");  // a blank piece changes nothing
  EXPECT_EQ(s.Append("，然后"), "，然后");
}

TEST(VisibleThinkingTest, StreamJoinsTrimmedPiecesWithoutBlanks) {
  visibleThinkingStream s;
  EXPECT_EQ(s.Append(" hello "), "");  // short Latin noise
  EXPECT_EQ(s.Append("world"), "");    // ten letters without ideographs read as English
  // Four ideographs allow twelve letters: all that was held back comes out, joined.
  EXPECT_EQ(s.Append(" 我在想想 "), "helloworld我在想想");
}

TEST(VisibleThinkingTest, StreamKeepsEarlierThinkingWhenTheTextTurnsEnglish) {
  visibleThinkingStream s;
  EXPECT_EQ(s.Append("先看"), "先看");
  // Now 2 ideographs and 9 letters: more than three letters per ideograph, English.
  EXPECT_EQ(s.Append("config.go"), "");
  // More ideographs make it shown again, and the text still extends what was shown.
  EXPECT_EQ(s.Append("文件的内容"), "config.go文件的内容");
}

// A run of letters continues across the seam of two pieces: 20 + 10 letters are one run of 30.
TEST(VisibleThinkingTest, StreamCountsLetterRunsAcrossPieces) {
  visibleThinkingStream s;
  EXPECT_EQ(s.Append("我在分析这个问题，然后继续看代码" + std::string(20, 'q')), "我在分析这个问题，然后继续看代码" + std::string(20, 'q'));
  EXPECT_EQ(s.Append(std::string(10, 'q') + "的实现"), "");
}

// Short random reasoning fed three ways, each answer compared with the reference: as pieces cut
// at random characters (a reasoning stream), as a text that grows, shrinks, repeats or is
// replaced, passed whole every time and cut at random bytes (the think block of an answer), and
// the two interleaved into one stream, as one model call can send both.
TEST(VisibleThinkingTest, StreamAgreesWithTheWholeTextFilter) {
  const std::vector<std::string> tokens = {
      "我", "在", "想", "问题", "，", "。", "!", "a", "b", "Z", "q", "x", "abcdefghij", "qwertyuiopasdf", " ", "\n", "\u3000",
      "1", "Let me", "thinking", "THINK", "ing", " now I", "\u212a", "\u00e9", "\U0001F642", "config.go"};
  std::mt19937 rng(424242);
  auto text_of = [&](int max_tokens) {
    std::string t;
    const int count = static_cast<int>(rng() % max_tokens);
    for (int i = 0; i < count; ++i) t += tokens[rng() % tokens.size()];
    return t;
  };
  // The text cut into pieces between characters.
  auto pieces_of = [&](const std::string& t) {
    std::vector<std::string> out;
    std::string piece;
    for (size_t i = 0; i < t.size();) {
      size_t w = 0;
      base::DecodeRune(t, i, &w);
      piece.append(t, i, w);
      i += w;
      if (rng() % 3 == 0) out.push_back(std::exchange(piece, {}));
    }
    out.push_back(piece);
    return out;
  };

  for (int n = 0; n < 1500; ++n) {
    const std::string text = text_of(30);
    EXPECT_EQ(sanitizeVisibleThinkingContent(text), testing::reference::sanitize(text)) << ::testing::PrintToString(text);
    EXPECT_EQ(visibleThinkingLooksMeaningless(text), testing::reference::looksMeaningless(text)) << ::testing::PrintToString(text);
    EXPECT_EQ(visibleThinkingLooksEnglish(text), testing::reference::looksEnglish(text)) << ::testing::PrintToString(text);

    const int mode = n % 3;
    std::vector<std::string> inputs;
    std::string whole;  // the growing text of modes 1 and 2
    const std::vector<std::string> deltas = pieces_of(text);
    size_t next_delta = 0;
    for (int step = 0; step < 40; ++step) {
      const bool delta = mode == 0 || (mode == 2 && rng() % 2 == 0);
      if (delta) {
        if (next_delta == deltas.size()) break;
        inputs.push_back(deltas[next_delta++]);
        continue;
      }
      switch (rng() % 8) {
        case 0:  // a new block
          whole = text_of(12);
          break;
        case 1:  // a half-written tag taken back, or trailing blanks trimmed
          whole.resize(whole.size() - std::min(whole.size(), static_cast<size_t>(rng() % 4)));
          break;
        case 2:  // unchanged, as after the block closed
          break;
        default: {
          const std::string more = text_of(4);
          whole += more.substr(0, rng() % (more.size() + 1));  // may end inside a character
        }
      }
      inputs.push_back(whole);
    }

    visibleThinkingStream got;
    testing::reference::Stream want;
    for (size_t i = 0; i < inputs.size(); ++i) {
      ASSERT_EQ(got.Append(inputs[i]), want.Append(inputs[i]))
          << "mode " << mode << ", piece " << i << " of " << ::testing::PrintToString(inputs);
    }
  }
}

}  // namespace
}  // namespace kelvanto::agent
