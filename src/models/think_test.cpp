/*
 * Table-driven checks of splitting model text into reasoning and visible answer, for finished text
 * and for text that stops at an arbitrary point. Each test runs its rows through one function.
 * Rows are independent because the functions carry nothing from call to call. Similar inputs can
 * expect different results, since the finished-text split also removes stray tags that the
 * streaming view leaves in.
 */
#include "models/think.h"

#include <gtest/gtest.h>

namespace kelvanto::models {
namespace {

using Blocks = std::vector<std::string>;

TEST(ExtractThinkBlocksTest, SeparatesReasoningFromTheAnswer) {
  struct Case {
    const char* name;
    std::string text;
    std::string visible;
    Blocks blocks;
  };
  // In the nested row the pattern matches lazily from the first opening tag to the first closing
  // one, so the block is "a<think>b" and "c</think>d" is left over; the final removal of
  // exact-case tags makes that "cd". That exact match is also why "</THINK>" survives, although
  // block matching ignores case.
  const Case cases[] = {
      {"empty", "", "", {}},
      {"no blocks", "  just an answer \n", "just an answer", {}},
      {"one complete block then the answer", "<think>\n 先想一想 \n</think>\n\n答案是 42。", "答案是 42。", {"先想一想"}},
      {"answer then an unfinished block", "答案 <think> 还在想", "答案", {"还在想"}},
      {"upper and mixed case tags", "<THINK>a</Think>b<tHiNk>c</THINK>", "b", {"a", "c"}},
      {"line breaks inside a block", "<think>line1\nline2</think>x", "x", {"line1\nline2"}},
      {"blank block adds nothing", "<think> \n\t</think>answer", "answer", {}},
      {"text between and after blocks", "a<think>1</think>b<think>2</think>c", "abc", {"1", "2"}},
      {"stray closing tag is removed", "answer</think> more", "answer more", {}},
      {"stray closing tag in other case stays", "answer</THINK>", "answer</THINK>", {}},
      {"complete block, then an unfinished one", "<think>one</think>shown<think>two", "shown", {"one", "two"}},
      {"unfinished block with blank content", "shown<think>  ", "shown", {}},
      {"half-written opening tag at the end", "answer <thi", "answer", {}},
      // An empty block before the last one must not make the last block count twice.
      {"empty block among complete ones", "<think>a</think><think> </think><think>b</think>end", "end", {"a", "b"}},
      {"nested opening tag is block content",
       "<think>a<think>b</think>c</think>d",
       "cd",
       {"a<think>b"}},
  };
  for (const Case& c : cases) {
    ThinkSplit got = ExtractThinkBlocks(c.text);
    EXPECT_EQ(got.visible, c.visible) << c.name;
    EXPECT_EQ(got.blocks, c.blocks) << c.name;
  }
}

TEST(StreamingVisibleContentTest, HidesOpenBlocksAndPartialTags) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A trailing "<t" could still grow into a tag and is held back, while "<tx" no longer can and is
  // shown. The stray closing tag stays because this function looks for one only after an opening
  // tag.
  const Case cases[] = {
      {"", ""},
      {"  plain  ", "plain"},
      {"before<think>hidden</think>after", "beforeafter"},
      {"before <think>still thinking", "before"},
      {"<think>only thinking", ""},
      {"你好<", "你好"},
      {"你好<t", "你好"},
      {"你好<th", "你好"},
      {"你好<thi", "你好"},
      {"你好<thin", "你好"},
      {"你好<think", "你好"},
      {"你好<THIN", "你好"},
      {"a<think>x</think>b<", "ab"},
      {"a < b", "a < b"},
      {"a <tx", "a <tx"},
      {"a<think>x</think>b<think>y", "ab"},
      {"stray </think> stays", "stray </think> stays"},
      {"<THINK>x</think>y", "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamingVisibleContent(c.text), c.want) << c.text;
}

TEST(StreamingThinkContentTest, ReturnsTheLastBlock) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The last block wins even when blank: in the final row " " replaces "a" and is trimmed to an
  // empty string.
  const Case cases[] = {
      {"", ""},
      {"no tags", ""},
      {"<think> first </think>x<think> second </think>y", "second"},
      {"<think>done</think>x<think> 正在思考", "正在思考"},
      {"<think>", ""},
      {"<Think>open", "open"},
      {"<think>a</think><think> </think>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamingThinkContent(c.text), c.want) << c.text;
}

TEST(TrimIncompleteThinkOpenSuffixTest, CutsOnlyAPartialOpeningTag) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Suffixes of seven bytes down to one are tried, so "x<thinK" loses its last six and keeps "x".
  // A whole tag ends in ">", which no tried prefix does, so it is left alone.
  const Case cases[] = {
      {"", ""},
      {"<", ""},
      {"x<T", "x"},
      {"x<thinK", "x"},
      {"x<think>", "x<think>"},  // a whole tag is not a partial one
      {"x</", "x</"},
      {"x<h", "x<h"},
      {"x <", "x "},  // only the tag piece goes; no trimming
  };
  for (const Case& c : cases) EXPECT_EQ(trimIncompleteThinkOpenSuffix(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kelvanto::models
