/*
 * Looks up keywords in UTF-8 text, splits it at white space and trims or shortens it by whole
 * characters. The functions keep no state; collapseWhitespace builds on splitFields. The fields
 * and the trimmed text are views into the caller's text, which must outlive them.
 */
#include "agent/policy_text.h"

#include "base/text.h"

namespace kelvanto::agent {

bool containsAny(std::string_view text, std::span<const std::string_view> keywords) {
  // An empty keyword is found in any text, so one in the table makes the result true.
  for (std::string_view k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

size_t countContained(std::string_view text, std::span<const std::string_view> keywords) {
  size_t n = 0;
  for (std::string_view k : keywords) {
    if (text.find(k) != std::string_view::npos) ++n;
  }
  return n;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(text, i, &w);
    // An invalid byte decodes as U+FFFD, which is not white space: it stays in its field.
    if (base::IsSpaceRune(r)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  // The last field has no white space after it to close it.
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string collapseWhitespace(std::string_view text) {
  std::string out;
  for (std::string_view f : splitFields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

std::string_view trimRightRunes(std::string_view text, std::u32string_view set) {
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t w = 0;
    char32_t r = base::DecodeRune(text, start, &w);
    // A broken sequence at the end stops the trimming, so invalid bytes are never removed.
    if (start + w != text.size()) break;  // not one valid character at the end
    if (set.find(r) == std::u32string_view::npos) break;
    text.remove_suffix(w);
  }
  return text;
}

std::string truncateWithEllipsis(std::string_view text, size_t max_chars) {
  if (max_chars == 0 || base::RuneCount(text) <= max_chars) return std::string(text);
  // The dots come on top of the limit: "abcdef" with 4 gives "abcd...", seven characters.
  return base::TruncateRunes(text, max_chars) + "...";
}

}  // namespace kelvanto::agent
