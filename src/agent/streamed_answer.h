#pragma once
// The answer text of one streamed model call, read after every piece the way the streaming
// turn reads it: whether it holds tool-call markup, the last think block, and the visible text
// (models::ContainsDsmlMarkup, StreamingThinkContent and StreamingVisibleContent of the whole
// text so far). Each piece is read once, so a long answer costs its length rather than its
// square. Used from one call's stream callback only (no lock).
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/growing_text.h"

namespace kelvanto::agent {

class streamedAnswer {
 public:
  void Append(std::string_view piece);
  void Reset() { *this = streamedAnswer(); }

  const std::string& text() const { return text_; }
  bool HasToolMarkup() const { return markupSettled_ || markupAtEnd_; }
  // The trimmed content of the last block, the open one if any; a view into text().
  std::string_view ThinkContent() const;
  // The trimmed text outside the blocks, an open block and a half-written opening tag at the
  // end left out; a view valid until the next Append.
  std::string_view Visible() const { return visibleTrim_.trimmed(visible_); }

 private:
  enum class LastBlock { kNone, kOpen, kClosed };

  void ScanMarkup(size_t old_size);
  void ScanTags();

  std::string text_;

  // Tool-call markup: a match followed by another byte stays one whatever comes next; one
  // ending the text may be undone by a letter that follows ("tool_calls" + "x").
  bool markupSettled_ = false;
  bool markupAtEnd_ = false;

  bool inBlock_ = false;
  size_t scan_ = 0;          // where the next tag may start
  size_t segment_ = 0;       // the start of the text after the last block (outside a block)
  size_t segmentTaken_ = 0;  // bytes of that text copied into visible_
  size_t body_ = 0;          // the start of the open block's content
  LastBlock last_ = LastBlock::kNone;
  growingTrim openTrim_;             // over the open block's content in text_
  size_t closedBegin_ = 0;           // the last closed block's trimmed content in text_
  size_t closedEnd_ = 0;
  std::string visible_;              // the text outside blocks, a possible opening tag held back
  growingTrim visibleTrim_;
};

}  // namespace kelvanto::agent
