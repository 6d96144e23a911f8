#pragma once
// Reading a text that only grows at its end (a streamed answer or reasoning) a rune at a time,
// each byte once. A rune whose bytes can no longer change is settled; the last few bytes of a
// character still arriving are read again on every look, the way base::DecodeRune reads them
// now (as invalid bytes), until the character is complete. Not shared between threads.
#include <cstddef>
#include <string_view>

#include "base/text.h"

namespace kelvanto::agent {

// Whether the rune decoded at `pos` (width `w`) stays the same whatever bytes follow: a whole
// character, ASCII, a byte that cannot start a longer character, or one followed by enough
// bytes to have been judged already.
inline bool runeSettled(std::string_view text, size_t pos, size_t w) {
  const auto c0 = static_cast<unsigned char>(text[pos]);
  return w > 1 || c0 < 0xC2 || c0 > 0xF4 || text.size() - pos >= 4;
}

// Calls fn(rune, start, width) for each rune from `pos` on; with `settled_only` it stops at
// the first rune that may still change. Returns the position reached.
template <class Fn>
size_t forEachGrowingRune(std::string_view text, size_t pos, bool settled_only, Fn&& fn) {
  while (pos < text.size()) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(text, pos, &w);
    if (w == 0) w = 1;
    if (settled_only && !runeSettled(text, pos, w)) break;
    fn(r, pos, w);
    pos += w;
  }
  return pos;
}

// base::TrimSpace of text[start..] kept up to date as the text grows.
class growingTrim {
 public:
  explicit growingTrim(size_t start = 0) { reset(start); }
  void reset(size_t start) {
    pos_ = start;
    begin_ = kNone;
    end_ = start;
  }
  // Reads the settled runes added since the last call.
  void advance(std::string_view text) {
    pos_ = forEachGrowingRune(text, pos_, true, [this](char32_t r, size_t at, size_t w) { note(r, at, w); });
  }
  // The trimmed text; a view into `text`, the text that was advanced over.
  std::string_view trimmed(std::string_view text) const {
    growingTrim tail = *this;
    forEachGrowingRune(text, pos_, false, [&tail](char32_t r, size_t at, size_t w) { tail.note(r, at, w); });
    if (tail.begin_ == kNone) return {};
    return text.substr(tail.begin_, tail.end_ - tail.begin_);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  void note(char32_t r, size_t at, size_t w) {
    if (base::IsSpaceRune(r)) return;  // an invalid byte reads as U+FFFD: never blank
    if (begin_ == kNone) begin_ = at;
    end_ = at + w;
  }

  size_t pos_ = 0;
  size_t begin_ = kNone;
  size_t end_ = 0;
};

}  // namespace kelvanto::agent
