#pragma once
// What of a model's reasoning the timeline shows as "thinking": only text that reads as
// meaningful to the user. Filler openings, one-word noise, long runs of letters without blanks
// and English-language reasoning are held back (the texts the user sees are Chinese).
#include <string>
#include <string_view>

namespace kelvanto::agent {

// Turns a stream of reasoning pieces into the newly visible part of the filtered text. One per
// model call of a streaming turn, used from that call's stream callback only (no lock).
class visibleThinkingStream {
 public:
  // The part of the filtered text that is new since the last non-empty return, or the whole
  // filtered text when it no longer extends what was returned before; "" when there is
  // nothing to show. Pieces are trimmed and joined without separator.
  std::string Append(std::string_view piece);

  const std::string& raw() const { return raw_; }
  const std::string& emitted() const { return emitted_; }

 private:
  std::string raw_;
  std::string emitted_;
};

// The trimmed text when it may be shown, else "".
std::string sanitizeVisibleThinkingContent(std::string_view text);
// Nothing but white space; a filler word ("letme", "thinking", ... after removing white space
// and lower-casing); a run of 28 or more Latin letters; or at most 8 characters without any
// CJK ideograph, white space or punctuation.
bool visibleThinkingLooksMeaningless(std::string_view text);
// At least 8 Latin letters, and no CJK ideograph or more than three letters per ideograph.
bool visibleThinkingLooksEnglish(std::string_view text);

}  // namespace kelvanto::agent
