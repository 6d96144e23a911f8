/*
 * Judges reasoning text by folding its runes into Counts, from which both verdicts, meaningless
 * and English, are read. The whole-text functions build the counts in one pass. The stream keeps
 * the counts of the latest piece in piece_, finishes them on a copy for each Append, and joins
 * that copy into joined_. Pieces held back stay as spans in pending_, pointing into texts_, until
 * the joined counts pass both tests; then they are returned together, and the verdict is taken
 * anew with the next non-blank piece.
 */
#include "agent/visible_thinking.h"

#include <iterator>

#include <utf8proc.h>

#include "agent/growing_text.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Whole reasoning texts that say nothing (white space removed, lower-cased).
constexpr std::string_view kFillerWords[] = {"nowi", "theuser", "letme", "ineedto", "iwil", "iwill", "thinking"};
// The longest word, "thinking", fills the 8 slots of Counts::compact. meaningless() indexes
// compact by the length of the word, so a longer entry needs a larger array.
static_assert(std::size(kFillerWords) == 7);

constexpr size_t kLatinRunMax = 28;  // this many letters in a row read as noise
constexpr size_t kShortChars = 8;
constexpr size_t kEnglishMinLetters = 8;
constexpr size_t kLettersPerIdeograph = 3;

bool isLatinLetter(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z'); }
bool isCJKIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

// Symbols such as '+' are in none of these categories, so "1+1" has no meaning mark and is dropped
// as short noise.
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

// The per-rune counts are the only definition of the filter's rules: the whole-text tests run
// them over the text once, the stream keeps them up to date piece by piece.

template <class Fn>
void forEachRune(std::string_view s, Fn&& fn) {
  forEachGrowingRune(s, 0, false, [&fn](char32_t r, size_t, size_t) { fn(r); });
}

visibleThinkingStream::Counts CountsOf(std::string_view text) {
  visibleThinkingStream::Counts c;
  forEachRune(text, [&c](char32_t r) { c.add(r); });
  return c;
}

}  // namespace

// Blanks wait in pendingBlanks until a non-blank rune follows, so trailing ones are never counted:
// "a b " ends with chars 3 and one blank pending.
void visibleThinkingStream::Counts::add(char32_t r) {
  if (base::IsSpaceRune(r)) {
    if (nonBlank > 0) ++pendingBlanks;  // leading blanks are trimmed away
    return;
  }
  if (pendingBlanks > 0) {  // the blanks turn out to be inside the text
    chars += pendingBlanks;
    pendingBlanks = 0;
    meaningMark = true;
    run = 0;
    leadClosed = true;
  }
  ++chars;
  // Only the first 8 runes are kept while nonBlank goes on counting, so a longer text fails the
  // length comparison with the filler words.
  if (nonBlank < std::size(compact)) compact[nonBlank] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  ++nonBlank;
  if (isLatinLetter(r)) {
    ++letters;
    ++run;
    if (!leadClosed) ++leadRun;
    if (run >= kLatinRunMax) longRun = true;
  } else {
    run = 0;
    leadClosed = true;
  }
  if (isCJKIdeograph(r)) {
    ++ideographs;
    meaningMark = true;
  } else if (isPunctuation(r)) {
    meaningMark = true;
  }
}

void visibleThinkingStream::Counts::join(const Counts& next) {
  if (next.nonBlank == 0) {
    pendingBlanks = 0;
    return;
  }
  if (nonBlank == 0) {
    *this = next;
    pendingBlanks = 0;
    return;
  }
  // Must run before nonBlank grows below, because the old value is the place where the runes of
  // next begin.
  for (size_t i = 0; i < next.nonBlank && nonBlank + i < std::size(compact); ++i) compact[nonBlank + i] = next.compact[i];
  // A run of letters goes on across the seam.
  if (next.leadClosed) {
    // With 20 letters at the end here and 10 leading next, the seam makes a run of 30, though
    // neither side alone reaches 28.
    if (run + next.leadRun >= kLatinRunMax) longRun = true;
    run = next.run;
  } else {
    run += next.run;
    if (run >= kLatinRunMax) longRun = true;
  }
  if (!leadClosed) {
    leadRun += next.leadRun;
    leadClosed = next.leadClosed;
  }
  nonBlank += next.nonBlank;
  chars += next.chars;
  pendingBlanks = 0;
  meaningMark = meaningMark || next.meaningMark;
  longRun = longRun || next.longRun;
  letters += next.letters;
  ideographs += next.ideographs;
}

bool visibleThinkingStream::Counts::meaningless() const {
  if (nonBlank == 0) return true;
  for (std::string_view filler : kFillerWords) {
    if (filler.size() != nonBlank) continue;
    bool same = true;
    for (size_t i = 0; i < filler.size() && same; ++i) same = compact[i] == static_cast<char32_t>(filler[i]);
    if (same) return true;
  }
  if (longRun) return true;
  if (chars > kShortChars) return false;
  return !meaningMark;
}

bool visibleThinkingStream::Counts::english() const {
  if (letters < kEnglishMinLetters) return false;
  // Four ideographs carry up to 12 letters; the 13th makes the text English.
  if (ideographs > 0 && letters <= kLettersPerIdeograph * ideographs) return false;
  return true;
}

void visibleThinkingStream::Piece::note(char32_t r, size_t at, size_t w) {
  if (!base::IsSpaceRune(r)) {
    // Has to come before counts.add, which makes nonBlank non-zero and would leave begin unset.
    if (counts.nonBlank == 0) begin = at;
    end = at + w;
  }
  counts.add(r);
}

void visibleThinkingStream::Take(std::string_view piece) {
  if (!texts_.empty() && piece.starts_with(texts_.back())) {
    // Appending keeps the byte offsets of spans already pending on this text valid.
    texts_.back().append(piece.substr(texts_.back().size()));
  } else {
    // A pending span still needs the last text, so the new piece gets its own slot; otherwise the
    // slot is overwritten.
    const bool referenced = !pending_.empty() && pending_.back().text + 1 == texts_.size();
    if (texts_.empty() || referenced) {
      texts_.emplace_back(piece);
    } else {
      texts_.back().assign(piece);
    }
    piece_ = Piece{};
  }
  piece_.settled = forEachGrowingRune(texts_.back(), piece_.settled, true,
                                      [this](char32_t r, size_t at, size_t w) { piece_.note(r, at, w); });
}

std::string visibleThinkingStream::Append(std::string_view piece) {
  Take(piece);
  // The tail is read into a copy, so piece_ holds only settled bytes and a later extension can
  // read the tail again.
  Piece now = piece_;
  forEachGrowingRune(texts_.back(), now.settled, false, [&now](char32_t r, size_t at, size_t w) { now.note(r, at, w); });
  if (now.counts.nonBlank == 0) return "";  // a blank piece changes nothing
  // A piece that extends the previous one is joined in full, not just by its new part: "我" and
  // then "我在" count as "我我在".
  joined_.join(now.counts);
  pending_.push_back(Span{texts_.size() - 1, now.begin, now.end});
  if (!joined_.shown()) return "";

  size_t size = 0;
  for (const Span& s : pending_) size += s.end - s.begin;
  std::string fresh;
  fresh.reserve(size);
  for (const Span& s : pending_) fresh.append(texts_[s.text], s.begin, s.end - s.begin);
  pending_.clear();
  if (texts_.size() > 1) {  // only the latest piece can still be extended
    texts_.front() = std::move(texts_.back());
    texts_.resize(1);
  }
  return fresh;
}

std::string sanitizeVisibleThinkingContent(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || !CountsOf(trimmed).shown()) return "";
  return std::string(trimmed);
}

bool visibleThinkingLooksMeaningless(std::string_view text) { return CountsOf(text).meaningless(); }

bool visibleThinkingLooksEnglish(std::string_view text) { return CountsOf(text).english(); }

}  // namespace kelvanto::agent
