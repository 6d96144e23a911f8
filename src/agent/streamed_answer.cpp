#include "agent/streamed_answer.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "models/markup.h"

namespace kelvanto::agent {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
// Longer than any opening of tool-call markup ("<", two full-width bars, "DSML", two bars,
// "function_calls"): 31 bytes, and the byte after it.
constexpr size_t kMarkupReach = 40;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The first tag (letter case ignored) starting in [from, text.size() - tag.size()], or npos.
size_t FindTag(std::string_view text, std::string_view tag, size_t from) {
  while (from + tag.size() <= text.size()) {
    const void* lt = std::memchr(text.data() + from, '<', text.size() - tag.size() + 1 - from);
    if (lt == nullptr) return std::string_view::npos;
    from = static_cast<size_t>(static_cast<const char*>(lt) - text.data());
    if (EqualAsciiFold(text.substr(from, tag.size()), tag)) return from;
    ++from;
  }
  return std::string_view::npos;
}

// The longest end of `text` (at most six bytes) that begins an opening tag: "<", "<t" ...
size_t OpenTagStartAtEnd(std::string_view text) {
  for (size_t n = std::min(kOpenTag.size() - 1, text.size()); n >= 1; --n) {
    if (EqualAsciiFold(text.substr(text.size() - n), kOpenTag.substr(0, n))) return n;
  }
  return 0;
}

}  // namespace

void streamedAnswer::Append(std::string_view piece) {
  if (piece.empty()) return;
  const size_t old_size = text_.size();
  text_.append(piece);
  ScanMarkup(old_size);
  ScanTags();
}

// Only matches that end at or after the old end can have changed, and they start within the
// reach before it; earlier ones were settled when the byte after them arrived.
void streamedAnswer::ScanMarkup(size_t old_size) {
  const std::string_view window = std::string_view(text_).substr(old_size > kMarkupReach ? old_size - kMarkupReach : 0);
  markupAtEnd_ = models::ContainsDsmlMarkup(window);
  // A letter appended undoes only a match that ends the text; what still matches is settled.
  if (markupAtEnd_ && !markupSettled_) markupSettled_ = models::ContainsDsmlMarkup(std::string(window) + "x");
}

void streamedAnswer::ScanTags() {
  const std::string_view text = text_;
  while (true) {
    if (inBlock_) {
      const size_t close = FindTag(text, kCloseTag, scan_);
      if (close == std::string_view::npos) {
        scan_ = std::max(scan_, text.size() - std::min(text.size(), kCloseTag.size() - 1));
        openTrim_.advance(text);
        return;
      }
      // Trimmed once, when the block is complete.
      const std::string_view content = base::TrimSpace(text.substr(body_, close - body_));
      closedBegin_ = content.empty() ? close : static_cast<size_t>(content.data() - text.data());
      closedEnd_ = closedBegin_ + content.size();
      last_ = LastBlock::kClosed;
      inBlock_ = false;
      segment_ = close + kCloseTag.size();
      segmentTaken_ = 0;
      scan_ = segment_;
      continue;
    }
    const size_t open = FindTag(text, kOpenTag, scan_);
    const size_t taken = segment_ + segmentTaken_;
    if (open == std::string_view::npos) {
      scan_ = std::max(scan_, text.size() - std::min(text.size(), kOpenTag.size() - 1));
      // Hold back what may be the start of an opening tag; it is never taken back.
      const size_t keep = text.size() - OpenTagStartAtEnd(text.substr(segment_));
      if (keep > taken) {
        visible_.append(text.substr(taken, keep - taken));
        segmentTaken_ = keep - segment_;
      }
      visibleTrim_.advance(visible_);
      return;
    }
    if (open > taken) visible_.append(text.substr(taken, open - taken));
    visibleTrim_.advance(visible_);
    inBlock_ = true;
    body_ = open + kOpenTag.size();
    openTrim_.reset(body_);
    last_ = LastBlock::kOpen;
    scan_ = body_;
  }
}

std::string_view streamedAnswer::ThinkContent() const {
  switch (last_) {
    case LastBlock::kOpen:
      return openTrim_.trimmed(text_);
    case LastBlock::kClosed:
      return std::string_view(text_).substr(closedBegin_, closedEnd_ - closedBegin_);
    case LastBlock::kNone:
      break;
  }
  return {};
}

}  // namespace kelvanto::agent
