#pragma once
// Reasoning that some models write into the answer text between "<think>" and "</think>":
// separating it from the visible answer, for finished answers and for answers still
// streaming in (where a block may be open or a tag only half written).
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::models {

struct ThinkSplit {
  std::string visible;              // the answer without reasoning, trimmed
  std::vector<std::string> blocks;  // the trimmed, non-empty block contents, in order
};

// Splits a finished answer; a block left open at the end counts as a last block.
ThinkSplit ExtractThinkBlocks(std::string_view text);
// The visible part of a possibly unfinished text: an open block and a half-written opening
// tag at the end are hidden.
std::string StreamingVisibleContent(std::string_view text);
// The content of the last block of a possibly unfinished text (the open one, if any).
std::string StreamingThinkContent(std::string_view text);
// The text without a trailing, partly written "<think>" ("<", "<t", ... "<think").
std::string trimIncompleteThinkOpenSuffix(std::string_view text);

}  // namespace kelvanto::models
