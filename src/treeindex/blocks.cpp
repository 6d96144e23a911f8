/*
 * Cuts Markdown into blocks in one forward pass over its lines. ParseMarkdown splits the text,
 * works out the byte offset of each line, then tries the block kinds in a fixed order at the
 * current line; the first match takes one or more lines and the scan resumes behind them. A
 * paragraph is what remains when no other kind fits. Plain text comes from CleanInlineMarkdown,
 * which ends in CollapseSpace. The patterns are compiled once, on first use.
 */
#include "treeindex/blocks.h"

#include "base/regex.h"
#include "base/text.h"

namespace kelvanto::treeindex {
namespace {

using base::Regex;

const Regex& HeadingPattern() {
  // The lazy title group leaves closing hashes and blanks to the tail: "## Methods **used** ##"
  // yields "##" and "Methods **used**".
  static const Regex re = Regex::MustCompile(R"(^(#{1,6})\s+(.+?)\s*#*\s*$)");
  return re;
}
const Regex& ImagePattern() {
  static const Regex re = Regex::MustCompile(R"(!\[([^\]]*)\]\(([^)]+)\))");
  return re;
}
const Regex& TableSeparatorPattern() {
  // The repeated group demands at least two columns, so "|---|---|" matches and "|---|" does not.
  static const Regex re = Regex::MustCompile(R"(^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$)");
  return re;
}
const Regex& ParenPattern() {
  static const Regex re = Regex::MustCompile(R"(\((https?://[^)]+|[^)]+)\))");
  return re;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // The LF of a CR LF pair is skipped here, otherwise the pair would count as two line ends.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Pushed even when empty, so the result has at least one line: "" gives one empty line and "a\n"
  // gives "a" and "".
  lines.push_back(std::move(cur));
  return lines;
}

std::vector<int> LineOffsets(const std::vector<std::string>& lines) {
  std::vector<int> offsets(lines.size());
  int off = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    offsets[i] = off;
    // The 1 stands for the LF between lines, whichever line end the source used.
    off += static_cast<int>(lines[i].size()) + 1;
  }
  return offsets;
}

bool IsFence(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

bool IsHeading(std::string_view trimmed) { return HeadingPattern().Match(trimmed); }

bool LooksLikeTable(const std::vector<std::string>& lines, size_t i) {
  if (i + 1 >= lines.size()) return false;
  if (lines[i].find('|') == std::string::npos) return false;
  return TableSeparatorPattern().Match(base::TrimSpace(lines[i + 1]));
}

bool IsThematicBreak(std::string_view trimmed) {
  if (trimmed.size() < 3) return false;
  char mark = 0;
  for (char c : trimmed) {
    if (c == ' ') continue;
    if (c != '-' && c != '*' && c != '_') return false;
    // The first mark fixes the character for the rest: in "-*-" the star differs from the dash and
    // the line is no break.
    if (mark == 0) mark = c;
    if (c != mark) return false;
  }
  return mark != 0;
}

std::string JoinLines(const std::vector<std::string>& lines, size_t s, size_t e) {
  std::string out;
  for (size_t k = s; k <= e; ++k) {
    if (k > s) out.push_back('\n');
    out += lines[k];
  }
  return out;
}

}  // namespace

std::string CollapseSpace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    const char32_t r = base::DecodeRune(text, i, &w);
    if (base::IsSpaceRune(r)) {
      // White space is only remembered, and written once more text follows. That drops it at both
      // ends: at the start out is still empty, at the end nothing follows.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, w));  // invalid bytes pass through as they are
    }
    i += w;
  }
  return out;
}

std::string CleanInlineMarkdown(std::string_view text) {
  // The order matters. Images go first, while their brackets are intact; then "[link](url)" loses
  // its brackets and becomes "link(url)", and the parenthesis step leaves "link".
  std::string s = ImagePattern().ReplaceAllFunc(text, [](const std::vector<std::string>& g) { return g[1]; });
  for (std::string_view mark : {"**", "__", "*", "_", "`", "[", "]"}) s = base::ReplaceAll(s, mark, "");
  s = ParenPattern().ReplaceAllLiteral(s, "");
  return CollapseSpace(s);
}

std::vector<Block> ParseMarkdown(std::string_view markdown) {
  const std::vector<std::string> lines = SplitLines(markdown);
  const std::vector<int> offsets = LineOffsets(lines);
  std::vector<Block> blocks;
  blocks.reserve(lines.size());

  const auto add = [&](std::string_view kind, size_t s, size_t e, std::string text, std::string plain) {
    e = std::min(std::max(e, s), lines.size() - 1);
    Block b{.kind = std::string(kind), .text = std::move(text), .plainText = std::move(plain)};
    b.range = Range{static_cast<int>(s) + 1, static_cast<int>(e) + 1, offsets[s],
                    offsets[e] + static_cast<int>(lines[e].size())};
    blocks.push_back(std::move(b));
    // The pointer is good until the next block is added, so callers set level or attributes at
    // once.
    return &blocks.back();
  };

  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view trimmed = base::TrimSpace(lines[i]);
    if (trimmed.empty()) {
      ++i;
      continue;
    }
    if (auto m = HeadingPattern().FindSubmatch(trimmed)) {
      Block* b = add(kBlockHeading, i, i, lines[i], CleanInlineMarkdown((*m)[2]));
      b->level = static_cast<int>((*m)[1].size());
      ++i;
      continue;
    }
    if (IsFence(trimmed)) {
      const std::string_view open = trimmed.substr(0, 3);
      // Without a closing fence the last line stays the end, so the code block takes all the
      // remaining text.
      size_t end = lines.size() - 1;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        const std::string_view t = base::TrimSpace(lines[j]);
        if (t.size() >= 3 && t.starts_with(open)) {
          end = j;
          break;
        }
      }
      std::string text = JoinLines(lines, i, end);
      add(kBlockCode, i, end, text, text);
      i = end + 1;
      continue;
    }
    if (IsThematicBreak(trimmed)) {
      add(kBlockThematicBreak, i, i, lines[i], "");
      ++i;
      continue;
    }
    // The pattern is not anchored: an image anywhere in the line makes the whole line an image
    // block. With several images, alt and src come from the first.
    if (auto m = ImagePattern().FindSubmatch(trimmed)) {
      Block* b = add(kBlockImage, i, i, lines[i], CleanInlineMarkdown(lines[i]));
      b->attributes = {{"alt", (*m)[1]}, {"src", (*m)[2]}};
      ++i;
      continue;
    }
    if (LooksLikeTable(lines, i)) {
      // The header and separator rows are already accepted; further rows need just one '|', so a
      // blank line ends the table.
      size_t end = i + 1;
      while (end + 1 < lines.size() && lines[end + 1].find('|') != std::string::npos) ++end;
      std::string text = JoinLines(lines, i, end);
      std::string plain = CleanInlineMarkdown(text);
      add(kBlockTable, i, end, std::move(text), std::move(plain));
      i = end + 1;
      continue;
    }
    size_t end = i;
    while (end + 1 < lines.size()) {
      const std::string_view t = base::TrimSpace(lines[end + 1]);
      // Images and thematic breaks are not in this list, so directly under text they stay part of
      // the paragraph. Line i itself is taken without a test, which guarantees that the scan moves
      // on.
      if (t.empty() || IsHeading(t) || IsFence(t) || LooksLikeTable(lines, end + 1)) break;
      ++end;
    }
    std::string text = JoinLines(lines, i, end);
    std::string plain = CleanInlineMarkdown(text);
    add(kBlockParagraph, i, end, std::move(text), std::move(plain));
    i = end + 1;
  }
  return blocks;
}

}  // namespace kelvanto::treeindex
