#pragma once
// Compaction: replacing the older part of a session's history with a short summary written by
// the model (or, when that fails, a local one). The session operations that run it are in
// session.h (autoCompactIfNeeded, Compact, intraLoopCompact); the pure pieces are here.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/history_shaping.h"
#include "agent/session_settings.h"
#include "base/error.h"

namespace kelvanto::agent {

// The summary message's role is "system"; its content is one of these prefixes and the summary.
inline constexpr std::string_view kCompactSummaryPrefix = "[会话摘要] ";
inline constexpr std::string_view kIntraLoopSummaryPrefix = "[循环中间摘要] ";

// The system prompts of the two summary requests.
extern const std::string_view kCompactInstruction;
extern const std::string_view kIntraLoopCompactInstruction;

// The first positive of the profile's value, the setting and the built-in number.
int64_t effectiveCompactTrigger(const ModelContextProfile& profile, const SessionSettings& settings);
int64_t effectiveCompactTarget(const ModelContextProfile& profile, const SessionSettings& settings);
// The tool-result cap of summary input and of the request retried after an overflow: the
// profile's cap (4000 when not positive), at most 2000.
int64_t overflowToolResultCap(const ModelContextProfile& profile);

// The message budget of a summary request: the budget for the (capped) instruction with no
// tools, within 12000 to 120000.
int64_t compactSummaryMessageBudget(std::string_view instruction, const ModelContextProfile& profile);
// The input of a summary request: sanitised, tool output compressed, trimmed to that budget and
// sanitised again.
MessageList prepareCompactSummaryMessages(std::string_view instruction, MessageList messages,
                                          const ModelContextProfile& profile);

// The newest 24 non-blank messages, oldest first, as "role: text" lines of at most 240
// characters under a fixed heading; a fixed sentence when there are none.
std::string fallbackCompactSummary(const MessageList& messages);

// The provider said the request does not fit the model's window.
bool isContextOverflowError(const Error* err);
inline bool isContextOverflowError(const Error& err) { return isContextOverflowError(&err); }

}  // namespace kelvanto::agent
