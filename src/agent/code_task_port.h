#pragma once
// How a code bot's turn reaches the per-session code-task state, which lives in a module above
// the agent: the chat layer puts a recorder and the task's session reference on the turn's
// request context, and the code turn reports the final gate's verdicts and its accepted answer
// through them. Without a recorder on the context the reports do nothing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::agent {

// The context keys the code-task state uses.
inline constexpr std::string_view kCodeTaskRecorderKey = "codestate_manager";
inline constexpr std::string_view kCodeTaskSessionKey = "codestate_session";

// One code task: the bot and chat session it belongs to, their folders, the repository and the
// turn.
struct CodeTaskSessionRef {
  std::string BotID;
  std::string SessionID;
  std::string BotDir;
  std::string SessionDir;
  std::string RepoPath;
  std::string TurnID;
  // The bot, the session, the session folder and the repository are all known.
  bool Complete() const { return !BotID.empty() && !SessionID.empty() && !SessionDir.empty() && !RepoPath.empty(); }
};

// What the code turn reports. Implementations look up the task from the context's session
// reference and do nothing without a complete one or (for a gate) a non-blank reason.
class CodeTaskRecorder {
 public:
  virtual ~CodeTaskRecorder() = default;
  // The final gate asked the model for another answer, for this reason.
  virtual Status RecordGate(const Context& ctx, std::string_view reason) = 0;
  // The turn's final answer passed the gate.
  virtual Status RecordFinal(const Context& ctx) = 0;
};

Context WithCodeTaskRecorder(const Context& ctx, std::shared_ptr<CodeTaskRecorder> recorder);
Context WithCodeTaskSession(const Context& ctx, CodeTaskSessionRef ref);

// The reference on the context, only when it is complete.
std::optional<CodeTaskSessionRef> CodeTaskSessionFromContext(const Context& ctx);

// The reports of the code turn: passed to the context's recorder, nothing without one. The
// turn ignores their errors, so these return nothing.
void recordCodeGate(const Context& ctx, std::string_view reason);
void recordCodeFinal(const Context& ctx);

}  // namespace kelvanto::agent
