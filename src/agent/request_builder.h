#pragma once
// The per-request extras of request building: the reminder of the user's goal at later
// iterations, the tool-use keyword of the schedule assistant, and the test whether a question
// likely benefits from the MCP services selected for the turn. The request itself is built by
// Session::buildRequestWithOpts (request_builder.cpp).
#include <optional>
#include <string>
#include <string_view>

#include "agent/history_shaping.h"

namespace kelvanto::agent {

// A hint appended to one request only (never stored); Type is always "iteration_nudge".
struct turnHint {
  std::string Type;
  std::string Content;
};
// The hint for iteration 3, 6, or 9 and later (0-based), in the assistant or code wording;
// none for other iterations. The user text is shortened to 100 bytes plus "...", cut at the
// last whole character.
std::optional<turnHint> buildIterationHint(int iteration, std::string_view user_text, bool code_mode);

// "调用工具 " in front of a text that is not blank and does not already begin with "调用工具".
std::string prefixScheduleToolUseKeyword(std::string_view text);
// Every real user message gets the keyword in its content and in its first "text" part (or in
// a new "text" part in front when it has parts but none of type "text").
MessageList injectScheduleToolUseKeyword(MessageList messages);

// Whether a question likely gains from calling a selected MCP tool first: no for blank text,
// for text that asks not to use tools, and for greetings, thanks, creative writing, polishing,
// translation and definitions; otherwise yes only when it holds one of the look-up words
// (查, 搜索, 最新, 文件, search, latest, paper, ...).
bool questionLikelyBenefitsFromMcp(std::string_view user_text);

}  // namespace kelvanto::agent
