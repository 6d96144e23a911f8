#include "agent/visible_thinking.h"

#include <iterator>

#include <utf8proc.h>

#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Whole reasoning texts that say nothing (white space removed, lower-cased).
constexpr std::string_view kFillerWords[] = {"nowi", "theuser", "letme", "ineedto", "iwil", "iwill", "thinking"};
static_assert(std::size(kFillerWords) == 7);

constexpr size_t kLatinRunMax = 28;  // this many letters in a row read as noise
constexpr size_t kShortChars = 8;
constexpr size_t kEnglishMinLetters = 8;
constexpr size_t kLettersPerIdeograph = 3;

bool isLatinLetter(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z'); }
bool isCJKIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

bool isPunctuation(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Calls fn(code point) for each character; an invalid byte is one U+FFFD.
template <class Fn>
void forEachRune(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s, i, &w);
    fn(r);
    i += w;
  }
}

}  // namespace

std::string visibleThinkingStream::Append(std::string_view piece) {
  const std::string_view trimmed = base::TrimSpace(piece);
  if (trimmed.empty()) return "";
  raw_.append(trimmed);
  std::string filtered = sanitizeVisibleThinkingContent(raw_);
  if (filtered.empty()) return "";
  std::string fresh = filtered.starts_with(emitted_) ? filtered.substr(emitted_.size()) : filtered;
  emitted_ = std::move(filtered);
  return fresh;
}

std::string sanitizeVisibleThinkingContent(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || visibleThinkingLooksMeaningless(trimmed) || visibleThinkingLooksEnglish(trimmed)) {
    return "";
  }
  return std::string(trimmed);
}

bool visibleThinkingLooksMeaningless(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string compact;
  forEachRune(trimmed, [&](char32_t r) {
    if (!base::IsSpaceRune(r)) base::AppendRune(compact, r);
  });
  compact = base::ToLower(compact);
  if (compact.empty()) return true;
  for (std::string_view filler : kFillerWords) {
    if (compact == filler) return true;
  }

  size_t run = 0;
  size_t chars = 0;
  bool has_meaning_mark = false;  // an ideograph, a blank or punctuation
  bool long_run = false;
  forEachRune(trimmed, [&](char32_t r) {
    ++chars;
    run = isLatinLetter(r) ? run + 1 : 0;
    if (run >= kLatinRunMax) long_run = true;
    if (isCJKIdeograph(r) || base::IsSpaceRune(r) || isPunctuation(r)) has_meaning_mark = true;
  });
  if (long_run) return true;
  if (chars > kShortChars) return false;
  return !has_meaning_mark;
}

bool visibleThinkingLooksEnglish(std::string_view text) {
  size_t letters = 0;
  size_t ideographs = 0;
  forEachRune(text, [&](char32_t r) {
    if (isLatinLetter(r)) ++letters;
    if (isCJKIdeograph(r)) ++ideographs;
  });
  if (letters < kEnglishMinLetters) return false;
  if (ideographs > 0 && letters <= kLettersPerIdeograph * ideographs) return false;
  return true;
}

}  // namespace kelvanto::agent
