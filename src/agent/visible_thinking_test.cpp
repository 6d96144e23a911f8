#include "agent/visible_thinking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  EXPECT_EQ(s.emitted(), "我在想问题");
  EXPECT_EQ(s.Append("   "), "");  // a blank piece changes nothing
  EXPECT_EQ(s.raw(), "我在想问题");
}

TEST(VisibleThinkingTest, StreamJoinsTrimmedPiecesWithoutBlanks) {
  visibleThinkingStream s;
  EXPECT_EQ(s.Append(" hello "), "");  // short Latin noise
  EXPECT_EQ(s.Append("world"), "");    // ten letters without ideographs read as English
  EXPECT_EQ(s.raw(), "helloworld");
  EXPECT_EQ(s.emitted(), "");
}

TEST(VisibleThinkingTest, StreamKeepsEarlierThinkingWhenTheTextTurnsEnglish) {
  visibleThinkingStream s;
  EXPECT_EQ(s.Append("先看"), "先看");
  // Now 2 ideographs and 9 letters: more than three letters per ideograph, English.
  EXPECT_EQ(s.Append("config.go"), "");
  EXPECT_EQ(s.emitted(), "先看");
  // More ideographs make it shown again, and the text still extends what was shown.
  EXPECT_EQ(s.Append("文件的内容"), "config.go文件的内容");
  EXPECT_EQ(s.emitted(), "先看config.go文件的内容");
}

}  // namespace
}  // namespace kelvanto::agent
