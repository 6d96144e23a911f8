#pragma once
// What of a model's reasoning the timeline shows as "thinking": only text that reads as
// meaningful to the user. Filler openings, one-word noise, long runs of letters without blanks
// and English-language reasoning are held back (the texts the user sees are Chinese).
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::agent {

// Turns a stream of reasoning pieces into the newly visible part of the filtered text. One per
// model call of a streaming turn, used from that call's stream callback only (no lock).
//
// The filter's verdict on the joined pieces is kept as counts, so a piece costs its own
// length; a piece that repeats the previous one and adds to it is read only for what it adds. The joined text is read
// as if no character spanned two pieces, which holds for the decoded JSON strings of a model's
// stream (a think text cut inside a character is read right: the next one repeats it).
class visibleThinkingStream {
 public:
  // The part of the filtered text that is new since the last non-empty return; "" when there
  // is nothing to show. Pieces are trimmed and joined without separator.
  std::string Append(std::string_view piece);

  // What the filter reads of a text: counts over its runes from the first to the last
  // non-blank one, and its ends, so two texts joined without blanks combine in constant time.
  struct Counts {
    size_t nonBlank = 0;
    char32_t compact[8] = {};  // the first lower-cased non-blank runes (filler words)
    size_t chars = 0;          // runes from the first to the last non-blank one
    size_t pendingBlanks = 0;  // blank runes after the last non-blank one, not yet inside
    bool meaningMark = false;  // an ideograph, punctuation or a blank inside
    size_t leadRun = 0;        // Latin letters before the first other rune
    bool leadClosed = false;   // a rune other than a Latin letter was met
    size_t run = 0;            // Latin letters ending at the last non-blank rune
    bool longRun = false;
    size_t letters = 0;
    size_t ideographs = 0;

    void add(char32_t r);
    // This text followed directly by `next`, both trimmed (pending blanks are dropped).
    void join(const Counts& next);
    bool meaningless() const;  // visibleThinkingLooksMeaningless of the text
    bool english() const;      // visibleThinkingLooksEnglish of the text
    // sanitizeVisibleThinkingContent of the text would not be empty.
    bool shown() const { return !meaningless() && !english(); }
  };

 private:
  // The counts of the latest piece (texts_.back()); a piece extending it is read from where
  // it stopped.
  struct Piece {
    size_t settled = 0;  // bytes read for good
    size_t begin = 0;    // the first non-blank rune (when counts.nonBlank > 0)
    size_t end = 0;      // the end of the last non-blank rune
    Counts counts;
    void note(char32_t r, size_t at, size_t w);
  };
  struct Span {
    size_t text;  // index in texts_
    size_t begin;
    size_t end;
  };

  void Take(std::string_view piece);

  std::vector<std::string> texts_;  // the pieces pending_ refers to; the last is the latest piece
  Piece piece_;
  Counts joined_;               // of all trimmed pieces so far
  std::vector<Span> pending_;   // trimmed pieces joined since the last non-empty return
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
