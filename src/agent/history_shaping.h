#pragma once
// Shaping a copy of a session's history into what one request carries: earlier turns' tool work
// collapsed, old tool output shortened, the oldest groups dropped to fit a budget and every
// half-answered tool call taken out. All functions are pure; those taking a list by value
// work on it and return it, so callers move their own copy in.
//
// A tool-call group is an assistant message with tool calls and the "tool" messages directly
// after it; trimming never splits one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/message.h"

namespace kelvanto::agent {

using MessageList = std::vector<models::Message>;

// Appended to a tool result that was cut.
inline constexpr std::string_view kTruncatedSuffix = "\n...[truncated]";

// Role "user" and not a control message: what the user wrote.
bool isRealUserMessage(const models::Message& m);
bool hasToolCalls(const models::Message& m);

// A "tool" message whose content is longer than `cap` bytes keeps its first `cap` characters
// and gets the suffix (the length test counts bytes, the cut characters). A cap of 0 or less
// cuts nothing.
void cutToolResult(models::Message& m, int64_t cap);
// The same cut on a text: unchanged when it has at most `cap` bytes or the cap is 0 or less.
std::string cutToolText(std::string_view text, int64_t cap);
void cutToolResults(MessageList& messages, int64_t cap);

// Cuts each tool result by its age: results followed by at most one later tool-call message
// keep `cap`, those followed by two or three get 2000 characters, older ones 500.
void applyProgressiveCompression(MessageList& messages, int64_t cap);

// Before the last real user message, keeps only the `keep` newest tool-call groups and drops
// every other tool-call message and "tool" message; the last real user message and everything
// after it stay whole. Unchanged when there is no real user message or it is the first one.
MessageList collapseHistoricalToolCallsWithPreserve(MessageList messages, int keep);
// Models whose providers cache on a stable prefix ("deepseek" in the match text) keep one
// historical group, all others none.
bool modelPrefersKVCacheStableToolHistory(std::string_view model);
MessageList collapseHistoricalToolCallsForModel(MessageList messages, std::string_view model);

// Drops the oldest groups while the estimate exceeds the budget. The current turn (the last
// real user message and everything after it; the last group when there is no real user
// message) always stays: without its question the model would answer a tool result alone.
MessageList trimMessagesToFit(MessageList messages, int64_t budget);

// Appended to a current-turn tool result cut so the request fits the budget; {} are the bytes
// kept and the bytes the result had.
inline constexpr std::string_view kFitCutMarkFormat =
    "\n...[truncated to fit the model's context: {} of {} bytes kept]";
// Results of the current turn are never cut below this many bytes to make a request fit.
inline constexpr int64_t kFitMinResultBytes = 2000;

// trimMessagesToFit, then, while the estimate still exceeds the budget, cuts the current
// turn's tool results: the largest first, all down to one common size (never below
// kFitMinResultBytes), each with the mark. `cut` (when given) receives how many were cut.
MessageList fitMessagesToBudget(MessageList messages, int64_t budget, int* cut = nullptr);

// Drops "tool" messages whose call no earlier assistant message made, then every tool-call
// message (with its results) whose calls are not all answered by the results right after it,
// then normalises runs of assistant messages.
MessageList sanitizeMessages(MessageList messages);
// Of two assistant messages in a row: a tool-call message on either side replaces the earlier
// by the later; otherwise the later's non-blank text is joined to the earlier with a blank line
// and a blank later one is dropped.
MessageList normalizeAssistantSequence(MessageList messages);

// The roles joined by ",", "assistant(tool_calls)" for a tool-call message.
std::string roleSequence(const MessageList& messages);

}  // namespace kelvanto::agent
