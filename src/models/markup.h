#pragma once
// Tool calls that some models write into the answer text as a block of "DSML" tags instead
// of the native tool-call field:
//   <|DSML|function_calls>
//   <|DSML|invoke name="read_file"><|DSML|parameter name="path">a.txt</|DSML|parameter></|DSML|invoke>
//   </|DSML|function_calls>
// A bar is "|" or the full-width "｜", one or two of them on each side of "DSML"; the block
// tag is "function_calls" or "tool_calls".
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "models/message.h"

namespace kelvanto::models {

// True when the text holds an opening block tag, finished block or not.
bool ContainsDsmlMarkup(std::string_view text);

// The text without markup: complete blocks removed, then everything from a dangling opening
// tag on cut off, then trimmed. A text without "DSML" comes back unchanged.
std::string stripDsmlBlocks(std::string_view text);

struct DsmlCalls {
  std::string text;             // the text with complete blocks removed, trimmed
  std::vector<ToolCall> calls;  // in document order
};

// Takes the calls out of the complete blocks. Each call's ID is "dsml-<Unix nanoseconds in
// hex>-<ordinal from 1>"; arguments are always texts. An unfinished block stays in the text.
DsmlCalls parseDeepSeekCalls(std::string_view text);
DsmlCalls parseDeepSeekCalls(std::string_view text, const base::Clock& clock);

}  // namespace kelvanto::models
