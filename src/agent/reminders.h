#pragma once
// The one-shot control messages the turn loops send to steer the model. A control message is a
// "user" message whose text is "[system:<tag>] <body>"; the session removes it again after the
// next model call when it is still the last message, so each acts once.
//
// Most bodies end with "The user's original request is: \"<request>\"." where the request is
// the user's text trimmed and, above 240 bytes, cut to its last whole character within 240
// bytes with "..." appended (a cut inside a character would leave invalid UTF-8 in the
// request sent to the model).
//
// Every builder returns the whole message text, ready to be the content of a "user" message.
#include <string>
#include <string_view>
#include <vector>

#include "agent/evidence.h"
#include "base/error.h"
#include "models/message.h"

namespace kelvanto::tools {
class Registry;
}

namespace kelvanto::agent {

class Session;

// The longest request quoted in a reminder, in bytes, and the longest tool error.
inline constexpr size_t kReminderRequestMaxBytes = 240;
inline constexpr size_t kReminderErrorMaxBytes = 220;

// A "user" message holding `content`: how every control message enters the session.
models::Message userTextMessage(std::string content);
// "[system:" + tag + "] " + body.
std::string controlMessage(std::string_view tag, std::string_view body);
// "The user's original request is: \"...\"." with the request trimmed and cut as described.
std::string originalRequestSentence(std::string_view user_text);

// Code runtime: a request to change files, answered without a successful repo write.
std::string codeExecutionReminderContent(std::string_view user_text);
// Code runtime: the final gate refused the answer for `reason`.
std::string codeFinalGateReminderContent(std::string_view user_text, std::string_view reason);
// A schedule assistant's answer claims a schedule change that no "schedule" call made.
std::string scheduleToolClaimReminderContent(std::string_view user_text);
// A fact-sensitive request answered without citing evidence; shows the ledger.
std::string evidenceCheckReminderContent(std::string_view user_text, const EvidenceLedger& ledger);
// Tools were used but the answer has no sources section; shows the ledger.
std::string toolSourceListReminderContent(std::string_view user_text, const EvidenceLedger& ledger);
// The answer claims a file was made, with no file-write or file-check evidence in the turn.
std::string artifactCheckReminderContent(std::string_view user_text);
// A shell command that writes a generated artifact was blocked.
std::string artifactWriteReminderContent(std::string_view user_text);
// Several responses in a row had only reasoning and a tool call.
std::string emptyToolCallLoopReminderContent(std::string_view user_text);
// The browser tool failed; `err` is the failure (null: none known).
std::string browserFallbackReminderContent(std::string_view user_text, const Error* err);
// The model called tools that do not exist: lists every registered tool (null or an empty
// registry gives the "no tools are currently available" text). No request ending.
std::string hallucinationFixContent(const tools::Registry* registry);
// The same for a session: the registry of its agent (none once the agent was dropped).
std::string hallucinationFixContent(const Session& session);
// MCP services were selected but the answer used no MCP tool. Carries the whole user text as a
// quoted, escaped literal; no request ending.
std::string mcpToolFirstReminderContent(std::string_view user_text);
// A streaming turn starts another segment of iterations. Carries the whole user text,
// untrimmed and uncut.
std::string continuationReminderContent(std::string_view user_text);

}  // namespace kelvanto::agent
