#pragma once
// Markdown cut into a flat list of blocks: headings, paragraphs, fenced code, tables, images
// and thematic breaks. A line-oriented single-pass scanner, not a full Markdown parser: lists,
// quotes, formulas and HTML are paragraph text. Pure and thread-safe.
//
//   for (const Block& b : ParseMarkdown(text)) ... b.kind, b.plainText, b.range
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::treeindex {

inline constexpr std::string_view kBlockHeading = "heading";
inline constexpr std::string_view kBlockParagraph = "paragraph";
inline constexpr std::string_view kBlockCode = "code";
inline constexpr std::string_view kBlockTable = "table";
inline constexpr std::string_view kBlockImage = "image";
inline constexpr std::string_view kBlockThematicBreak = "thematic_break";

// Lines count from 1 (inclusive end); offsets are bytes from 0 in the text after CR LF and
// lone CR became LF, the end just behind the last line's last byte.
struct Range {
  int startLine = 0;
  int endLine = 0;
  int startOffset = 0;
  int endOffset = 0;
  bool operator==(const Range&) const = default;
};

struct Block {
  std::string kind{};
  int level = 0;                 // headings only: 1..6
  std::string text{};              // the source lines as they stand, joined with LF
  std::string plainText{};         // inline Markdown removed, one line (code: the text itself)
  Range range{};
  std::map<std::string, std::string> attributes{};  // images only: "alt", "src"
  bool operator==(const Block&) const = default;
};

// Never fails; empty or blank text gives no blocks.
std::vector<Block> ParseMarkdown(std::string_view markdown);

// Images become their alt text; emphasis, code ticks, brackets and parenthesised runs (link
// targets) are dropped; white space collapses to single spaces.
std::string CleanInlineMarkdown(std::string_view text);

// Runs of Unicode white space become one space, ends trimmed.
std::string CollapseSpace(std::string_view text);

}  // namespace kelvanto::treeindex
