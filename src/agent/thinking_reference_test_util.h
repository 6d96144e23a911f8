/*
 * Decides whether a stretch of thinking text is fit to show and hands out only the part not shown
 * yet. sanitize returns the trimmed text whole, or nothing if looksMeaningless or looksEnglish
 * turns it down. Stream joins the trimmed pieces in raw_, runs sanitize over all of it on every
 * call and returns what goes beyond emitted_.
 */
#pragma once
// The visible-thinking filter and stream as they were before they kept counts, re-reading
// everything they were given: the reference the incremental ones must agree with.
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "base/text.h"

namespace kelvanto::agent::testing::reference {

// Compared with the whole text after its spaces are dropped and it is lowercased, so entries must
// be lowercase without spaces: "Let me" matches "letme".
inline constexpr std::string_view kFillerWords[] = {"nowi", "theuser", "letme", "ineedto", "iwil", "iwill", "thinking"};

inline bool isLatinLetter(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z'); }
inline bool isCJKIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }
inline bool isPunctuation(char32_t r) {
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
template <class Fn>
void forEachRune(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s, i, &w);
    fn(r);
    i += w;
  }
}

// The first rule that fits decides. "abc" is meaningless (3 runes, no mark), "ok." is not
// (punctuation), and nine plain letters pass because they exceed 8 runes.
inline bool looksMeaningless(std::string_view text) {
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
  // This pass reads trimmed, not compact, because spaces count as marks and break letter runs.
  size_t run = 0;
  size_t chars = 0;
  bool has_meaning_mark = false;
  bool long_run = false;
  forEachRune(trimmed, [&](char32_t r) {
    ++chars;
    run = isLatinLetter(r) ? run + 1 : 0;
    // Latched here because run falls back to 0 at the next rune that is no Latin letter.
    if (run >= 28) long_run = true;
    if (isCJKIdeograph(r) || base::IsSpaceRune(r) || isPunctuation(r)) has_meaning_mark = true;
  });
  if (long_run) return true;
  if (chars > 8) return false;
  return !has_meaning_mark;
}

inline bool looksEnglish(std::string_view text) {
  size_t letters = 0;
  size_t ideographs = 0;
  forEachRune(text, [&](char32_t r) {
    if (isLatinLetter(r)) ++letters;
    if (isCJKIdeograph(r)) ++ideographs;
  });
  if (letters < 8) return false;
  // With 4 ideographs, 12 letters still pass as mixed text, while 13 make it English.
  if (ideographs > 0 && letters <= 3 * ideographs) return false;
  return true;
}

inline std::string sanitize(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || looksMeaningless(trimmed) || looksEnglish(trimmed)) return "";
  return std::string(trimmed);
}

class Stream {
 public:
  std::string Append(std::string_view piece) {
    const std::string_view trimmed = base::TrimSpace(piece);
    if (trimmed.empty()) return "";
    // Kept even when sanitize rejects the result, so text held back now can come out with a later
    // piece.
    raw_.append(trimmed);
    std::string filtered = sanitize(raw_);
    if (filtered.empty()) return "";
    std::string fresh = filtered.starts_with(emitted_) ? filtered.substr(emitted_.size()) : filtered;
    emitted_ = std::move(filtered);
    return fresh;
  }

 private:
  std::string raw_;
  // The whole text as of the last non-empty return, not just its fresh part.
  std::string emitted_;
};

}  // namespace kelvanto::agent::testing::reference
