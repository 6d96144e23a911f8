#pragma once
// The state of one plain turn (blocking or streaming) and the decisions both loops make the
// same way: force-final reasons, the repeat-call signature, the bookkeeping of a tool result,
// the final-answer checks and the accepted answer. Internal to the turn loops.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_types.h"
#include "agent/evidence.h"
#include "agent/session.h"
#include "agent/tool_batch.h"
#include "agent/turn_support.h"
#include "base/context.h"
#include "base/error.h"
#include "models/message.h"

namespace kelvanto::agent {

// One turn's own state: nothing of it outlives the turn except what it appends and returns.
struct TurnState {
  std::string Text;  // the user's text of this turn
  TurnLimits Limits;
  bool IsBootstrap = false;
  bool NeedsEvidenceCheck = false;
  bool McpToolFirstWanted = false;
  std::string PolicyMode;

  int Iteration = 0;     // inner index of the current model call
  int Continuation = 0;  // streaming: the current segment
  int GlobalIter = 0;    // streaming: model calls started in the turn, from 1
  bool ForceFinal = false;
  std::vector<std::string> ForceFinalReasons;
  TurnUsage Usage;
  bool PromptBudgetWarned = false;
  bool ResultCutWarned = false;  // the page was told a result of this turn was cut to fit
  std::vector<models::MessageStep> Steps;  // blocking only

  int HallucinationCount = 0;
  std::string LastToolSig;
  int RepeatToolCount = 0;
  int EmptyToolOnlyCount = 0;
  bool ArtifactWriteReminderSent = false;
  EvidenceLedger EvidenceRecords;
  bool ScheduleToolSucceeded = false;
  bool ArtifactEvidenceSeen = false;
  bool McpToolFirstReminderSent = false;
  bool McpToolCalled = false;  // a tool of an MCP service ran in this turn
  bool ScheduleClaimReminderSent = false;
  bool EvidenceReminderSent = false;
  bool SourceListReminderSent = false;
  bool ArtifactCheckReminderSent = false;
  bool BrowserFallbackHintSent = false;
  std::string AnswerCandidate;
};

// Turn start shared by both loops (after the code-bot hand-over): resets, the user message,
// the limits and the fixed flags.
TurnState beginTurn(Session& session, const TurnScope& scope, std::string_view text,
                    const std::vector<models::MessagePart>& parts);

// Fills ForceFinalReasons / ForceFinal for the next request. `last_segment`: "iter_limit" may
// apply. Logs nothing.
void decideForceFinal(TurnState& st, bool last_segment);
// The debug record of a force-final request ("force final in Run" / "in RunStream"); the
// streaming turn adds its segment and global call number.
void logForceFinal(std::string_view message, const TurnState& st, bool streaming);
// The intra-loop compaction condition of the inner iteration, and running it.
void maybeIntraLoopCompact(Session& session, const Context& ctx, const TurnState& st);

// The signature bookkeeping of an announced call (identical calls in a row count up).
void noteToolSignature(TurnState& st, std::string_view name, std::string_view args_json);
// A "tool_call" step for an announced call.
models::MessageStep toolCallStep(const models::ToolCall& call, const std::string& args_json);
// A "tool_result" step and the "tool" message of a call's outcome. Both hold what the model is
// given: the output cut to `cap` characters with the truncation mark, so a huge result is not
// kept (nor stored in the history) whole.
models::MessageStep toolResultStep(const models::ToolCall& call, const ToolOutcome& out, int64_t cap);
models::Message toolResultMessage(const models::ToolCall& call, const ToolOutcome& out, int64_t cap);

// After a call ran: artifact evidence, a blocked shell write (returns true when the
// artifact-write reminder becomes due), a successful "schedule" call and the evidence ledger.
bool recordToolOutcome(Session& session, const TurnScope& scope, TurnState& st, const models::ToolCall& call,
                       const ToolOutcome& out);
// The artifact-write reminder when due and not sent yet.
void maybeArtifactWriteReminder(Session& session, TurnState& st, bool due);

// The empty-visible shape: no visible content, some reasoning, exactly one call.
bool emptyToolOnlyShape(const models::Response& resp, const std::vector<models::ToolCall>& calls);

// The five final-answer checks, in the order they are tried.
inline constexpr std::string_view kCheckMcpToolFirst = "mcp_tool_first";
inline constexpr std::string_view kCheckScheduleClaim = "schedule_claim";
inline constexpr std::string_view kCheckEvidence = "evidence";
inline constexpr std::string_view kCheckSourceList = "source_list";
inline constexpr std::string_view kCheckArtifactClaim = "artifact_claim";
struct FinalCheck {
  std::string_view key;
  std::string_view log;    // the warning record's message
  std::string_view reason;  // its "reason" field, when not empty
  std::string message;     // the control message
};
// The first check that fires for a tentative answer (its text as the model returned it);
// none under force-final, and each at most once per turn.
std::optional<FinalCheck> firstFinalCheck(const Session& session, const TurnState& st, std::string_view content,
                                          bool tools_offered);
// Logs the check's warning, appends its control message and sets its flag.
void applyFinalCheck(Session& session, TurnState& st, const FinalCheck& check);

// The accepted answer's text and thinking texts: markup removed, think blocks split off and
// the preserved candidate preferred over a bare wrap-up.
ThinkingSplit acceptedAnswer(const TurnState& st, const models::Response& resp);
// Stores the accepted answer: the assistant message, the database mirror and the message cap.
void storeAcceptedAnswer(Session& session, const TurnScope& scope, const TurnState& st, const std::string& content,
                         const std::string& reasoning);
// The automatic compaction after an answer. Its work grows with the conversation (and may
// call the model), so a streamed turn hands its answer over first: what the user was
// answered is saved before it, and a quit never waits on it to keep the answer.
void compactAfterAnswer(Session& session, const Context& ctx, const TurnState& st);

// The runner of the turn's tools: the scope's registry in the given runtime, kept alive by
// the runner itself.
ToolRunner turnToolRunner(const TurnScope& scope, std::string_view runtime);

// Cancellation noticed: the newest tool-call group is closed with error results and the
// context's error is returned.
Error cancelTurn(Session& session, const Context& ctx);

// The turn bodies (turn_blocking.cpp, turn_stream.cpp), run with the session's turn held.
Result<Response> runBlockingTurn(Session& session, const Context& ctx, const TurnScope& scope, std::string_view text,
                                 const std::vector<models::MessagePart>& parts);
Status runStreamingTurn(Session& session, const Context& ctx, const TurnScope& scope, std::string_view text,
                        const std::vector<models::MessagePart>& parts, const StreamEmitter& emit);

}  // namespace kelvanto::agent
