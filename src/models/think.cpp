#include "models/think.h"

#include "base/regex.h"
#include "base/text.h"

namespace kelvanto::models {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

const base::Regex& ThinkPattern() {
  static const base::Regex re = base::Regex::MustCompile("(?is)<think>(.*?)</think>");
  return re;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Byte position of the next tag at or after `from`, ignoring the case of ASCII letters; the
// position is one in `text` itself (lower-casing the whole text could shift bytes).
size_t FindTag(std::string_view text, std::string_view tag, size_t from) {
  for (size_t i = from; i + tag.size() <= text.size(); ++i) {
    if (EqualAsciiFold(text.substr(i, tag.size()), tag)) return i;
  }
  return std::string_view::npos;
}


// Walks the blocks the way a streaming reader sees them. Returns the content of the last
// block met; `unfinished` tells whether that block was still open at the end.
std::string_view LastThinkContent(std::string_view text, bool* unfinished) {
  *unfinished = false;
  std::string_view last;
  size_t pos = 0;
  while (true) {
    size_t open = FindTag(text, kOpenTag, pos);
    if (open == std::string_view::npos) return last;
    size_t body = open + kOpenTag.size();
    size_t close = FindTag(text, kCloseTag, body);
    if (close == std::string_view::npos) {
      *unfinished = true;
      return text.substr(body);
    }
    last = text.substr(body, close - body);
    pos = close + kCloseTag.size();
  }
}

}  // namespace

std::string trimIncompleteThinkOpenSuffix(std::string_view text) {
  for (size_t n = kOpenTag.size() - 1; n >= 1; --n) {
    if (text.size() >= n && EqualAsciiFold(text.substr(text.size() - n), kOpenTag.substr(0, n))) {
      return std::string(text.substr(0, text.size() - n));
    }
  }
  return std::string(text);
}

std::string StreamingVisibleContent(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = FindTag(text, kOpenTag, pos);
    if (open == std::string_view::npos) {
      out += trimIncompleteThinkOpenSuffix(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = FindTag(text, kCloseTag, open + kOpenTag.size());
    if (close == std::string_view::npos) break;  // an open block hides everything after it
    pos = close + kCloseTag.size();
  }
  return base::TrimmedString(out);
}

std::string StreamingThinkContent(std::string_view text) {
  if (text.empty()) return "";
  bool unfinished = false;
  return base::TrimmedString(LastThinkContent(text, &unfinished));
}

ThinkSplit ExtractThinkBlocks(std::string_view text) {
  ThinkSplit out;
  if (text.empty()) return out;
  for (const std::vector<std::string>& m : ThinkPattern().FindAllSubmatch(text)) {
    std::string content = base::TrimmedString(m[1]);
    if (!content.empty()) out.blocks.push_back(std::move(content));
  }
  // An open block at the end is the reasoning still being written. Only a block that is
  // really open is added: comparing counts of tags would repeat the last complete block
  // whenever an earlier block was empty.
  bool unfinished = false;
  std::string open_content = base::TrimmedString(LastThinkContent(text, &unfinished));
  if (unfinished && !open_content.empty()) out.blocks.push_back(std::move(open_content));

  std::string visible = ThinkPattern().ReplaceAllLiteral(text, "");
  visible = StreamingVisibleContent(visible);
  visible = base::ReplaceAll(visible, kOpenTag, "");
  visible = base::ReplaceAll(visible, kCloseTag, "");
  out.visible = base::TrimmedString(visible);
  return out;
}

}  // namespace kelvanto::models
