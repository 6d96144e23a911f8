/*
 * Pins down how the scanner classifies lines, what text and plain text each block carries, and
 * which source range it reports. A table of small inputs covers the order of the block rules,
 * single tests look at headings, images and code, and a sample paper combines all the kinds. That
 * paper is also parsed with other line ends, which must not change the result.
 */
#include "treeindex/blocks.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kelvanto::treeindex {
namespace {

// Reduces blocks to their kinds, so that a failed comparison prints a short list of names.
std::vector<std::string> Kinds(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const Block& b : blocks) out.push_back(b.kind);
  return out;
}

struct KindsCase {
  std::string name;
  std::string markdown;
  std::vector<std::string> kinds;
};

TEST(ParseMarkdown, BlockKindsFollowTheRulesInOrder) {
  // Several rows come in pairs that differ in one detail. "---" directly under text belongs to the
  // paragraph, but after a blank line it is a break; an image is a block of its own at the start
  // of a line run, but not below a text line.
  const std::vector<KindsCase> cases = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\t\n", {}},
      {"seven hashes are text", "####### word", {"paragraph"}},
      {"hash without space is text", "#word", {"paragraph"}},
      {"unclosed fence eats the rest", "```\ncode\n# not a heading\n\ntext", {"code"}},
      {"tilde fence is not closed by backticks", "~~~\na\n```\nb\n~~~\nafter", {"code", "paragraph"}},
      {"dashes under text stay in the paragraph", "Some text\n---", {"paragraph"}},
      {"dashes after a blank line break", "Some text\n\n---", {"paragraph", "thematic_break"}},
      {"spaced dashes break", "- - -", {"thematic_break"}},
      {"two dashes do not break", "--", {"paragraph"}},
      {"mixed marks do not break", "-*-", {"paragraph"}},
      {"two-cell table", "| a | b |\n|---|---|\n| 1 | 2 |\nafter", {"table", "paragraph"}},
      {"one-cell header is no table", "| a |\n|---|", {"paragraph"}},
      {"table cuts a paragraph", "intro\n| a | b |\n| --- | :---: |", {"paragraph", "table"}},
      {"image line starts an image block", "See ![plot](a.png)", {"image"}},
      {"image under text stays in the paragraph", "text\n![plot](a.png)", {"paragraph"}},
      {"list is one paragraph", "- one\n- two\n- three", {"paragraph"}},
      {"blank line splits a list", "- one\n\n- two", {"paragraph", "paragraph"}},
      {"heading cuts a paragraph", "text\n## Head\nmore", {"paragraph", "heading", "paragraph"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kinds(ParseMarkdown(c.markdown)), c.kinds) << c.name;
  }
}

TEST(ParseMarkdown, HeadingsTrimClosingHashesAndKeepIndentation) {
  const auto blocks = ParseMarkdown("   ## Methods **used** ##  \n###### Six");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].level, 2);
  EXPECT_EQ(blocks[0].plainText, "Methods used");
  EXPECT_EQ(blocks[0].text, "   ## Methods **used** ##  ");
  // The range covers the untrimmed line: 3 blanks of indentation, 22 bytes up to the last hash and
  // 2 trailing blanks make 27.
  EXPECT_EQ(blocks[0].range, (Range{1, 1, 0, 27}));
  EXPECT_EQ(blocks[1].level, 6);
  EXPECT_EQ(blocks[1].plainText, "Six");
}

TEST(ParseMarkdown, ImageAttributesAndPlainText) {
  const auto blocks = ParseMarkdown("Growth ![curve A](img/a.png) and ![b](b.png)");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].kind, "image");
  // The line holds two images; the attributes describe the first, while the plain text keeps the
  // alt texts of both.
  EXPECT_EQ(blocks[0].attributes.at("alt"), "curve A");
  EXPECT_EQ(blocks[0].attributes.at("src"), "img/a.png");
  EXPECT_EQ(blocks[0].plainText, "Growth curve A and b");
}

TEST(ParseMarkdown, FencedCodeKeepsItsTextAndFences) {
  const auto blocks = ParseMarkdown("```py\nx = (1)\n```\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "```py\nx = (1)\n```");
  // Code skips the inline cleaning, otherwise "(1)" would vanish from the plain text.
  EXPECT_EQ(blocks[0].plainText, blocks[0].text);
  // 5 bytes, a line feed, 7 bytes, a line feed and 3 bytes give 17. The final line feed opens an
  // empty fourth line that belongs to no block.
  EXPECT_EQ(blocks[0].range, (Range{1, 3, 0, 17}));
}

TEST(CleanInlineMarkdown, Cases) {
  // Some rows fix side effects that callers have to expect: underscores vanish inside names, and a
  // remark in ASCII parentheses is dropped, while full-width or unclosed ones stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"**bold** and __under__ and *it* `code`", "bold and under and it code"},
      {"a [link](https://x.org/p) here", "a link here"},
      {"growth (see below) was fast", "growth was fast"},
      {"![alt text](a.png)", "alt text"},
      {"  many\n\n  lines\t here ", "many lines here"},
      {"snake_case_name", "snakecasename"},
      {"unclosed (paren", "unclosed (paren"},
      {"中文（全角）(半角)文本", "中文（全角）文本"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanInlineMarkdown(in), want) << in;
}

TEST(ParseMarkdown, ParagraphPlainTextDropsRemarksButTextKeepsThem) {
  const auto blocks = ParseMarkdown("We measured (twice) the rate.");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "We measured (twice) the rate.");
  EXPECT_EQ(blocks[0].plainText, "We measured the rate.");
}

// The two Chinese characters take three bytes each, so the offsets behind them show whether bytes
// or characters are counted.
constexpr std::string_view kBlocksPaper =
    "# Soil carbon under drought\n"
    "\n"
    "## Abstract\n"
    "We study *soil* carbon (SOC) in 中文 plots.\n"
    "\n"
    "## 2. Materials and Methods\n"
    "Samples were taken monthly.\n"
    "- depth 0-10 cm\n"
    "- depth 10-30 cm\n"
    "\n"
    "| site | SOC |\n"
    "|------|-----|\n"
    "| A | 1.2 |\n"
    "\n"
    "![Figure 1](fig1.png)\n"
    "\n"
    "***\n"
    "```\n"
    "model <- lm(y ~ x)\n"
    "```\n"
    "### Results\n"
    "Carbon fell.\n";

TEST(ParseMarkdown, CrLfAndLoneCrGiveTheSameBlocksAndOffsetsAsLf) {
  const auto lf = ParseMarkdown(kBlocksPaper);
  const std::string crlf = base::ReplaceAll(kBlocksPaper, "\n", "\r\n");
  const std::string cr = base::ReplaceAll(kBlocksPaper, "\n", "\r");
  // Block equality includes text and range, so this compares the offsets as well as the kinds.
  EXPECT_EQ(ParseMarkdown(crlf), lf);
  EXPECT_EQ(ParseMarkdown(cr), lf);
  EXPECT_EQ(Kinds(lf), (std::vector<std::string>{"heading", "heading", "paragraph", "heading", "paragraph", "table",
                                                 "image", "thematic_break", "code", "heading", "paragraph"}));
  // Each block's offsets select exactly its text in the LF form.
  for (const Block& b : lf) {
    // A range is half-open in bytes, so end minus start is the length of the text.
    EXPECT_EQ(kBlocksPaper.substr(b.range.startOffset, b.range.endOffset - b.range.startOffset), b.text) << b.text;
  }
  EXPECT_EQ(lf[4].range, (Range{7, 9, 116, 176}));
  // The list lines have no kind of their own, so their dashes survive in the joined plain text.
  EXPECT_EQ(lf[4].plainText, "Samples were taken monthly. - depth 0-10 cm - depth 10-30 cm");
}

}  // namespace
}  // namespace kelvanto::treeindex
