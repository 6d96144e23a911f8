#pragma once
// How a code bot's turn reaches the per-session code-task state, which lives in a module above
// the agent: the chat layer puts a recorder and the task's session reference on the turn's
// request context, and the code turn reports the final gate's verdicts and its accepted answer
// through them; the repository tools report the files they read and change, the checkpoints
// they need and their verification runs the same way. Without a recorder on the context the
// reports do nothing. The port sits with the tool contract so that the agent, the tool
// families and the code-task state share it without linking one another.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvanto::tools {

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

// One run of the verification commands, as the verify tool reports it.
struct CodeVerificationRun {
  std::string id;  // "verify-<Unix ns>" when left empty
  std::vector<std::string> commands;
  std::string status;
  bool passed = false;
  int64_t durationMs = 0;
  std::string profileSource;
  std::vector<base::Json> results;  // one object per command
  std::string message;
  int64_t createdAt = 0;  // Unix ms; now when left 0
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
};

// One verification command of a bot's profile or of the repository's detection.
struct CodeVerificationCommand {
  std::string name;
  std::string command;
  std::string kind;  // "test", "build" or "manual"; free text in a profile
  bool enabled = true;
  int64_t timeout = 0;  // seconds; 0: the verify tool's default
  bool operator==(const CodeVerificationCommand&) const = default;
};

// The commands a verification without explicit commands runs, and where they came from:
// "profile" (the bot's stored profile) or "detected".
struct ResolvedVerificationCommands {
  std::vector<CodeVerificationCommand> commands;
  std::string source;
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
  // The user stopped the turn (or a new message replaced it) before it ended.
  virtual Status RecordStopped(const Context& ctx) = 0;
  // A new turn of the task begins (the reference carries its turn identifier).
  virtual Status BeginTurn(const Context& ctx) = 0;
  // Repository-relative paths the turn read / changed.
  virtual Status RecordRead(const Context& ctx, const std::vector<std::string>& paths) = 0;
  virtual Status RecordChange(const Context& ctx, const std::vector<std::string>& paths) = 0;
  // Snapshots the files before a tool (`reason`) changes them.
  virtual Status EnsureCheckpoint(const Context& ctx, const std::vector<std::string>& paths,
                                  std::string_view reason) = 0;
  // Blank arguments leave their field alone.
  virtual Status RecordPhase(const Context& ctx, std::string_view phase, std::string_view status) = 0;
  virtual Status RecordVerification(const Context& ctx, CodeVerificationRun run) = 0;
  // The bot's profile decides once it exists; this default (a recorder without profiles)
  // gives the detected commands.
  virtual ResolvedVerificationCommands ResolveVerificationCommands(const Context& ctx,
                                                                   std::vector<CodeVerificationCommand> detected) {
    (void)ctx;
    return {std::move(detected), "detected"};
  }
};

Context WithCodeTaskRecorder(const Context& ctx, std::shared_ptr<CodeTaskRecorder> recorder);
Context WithCodeTaskSession(const Context& ctx, CodeTaskSessionRef ref);

// The reference on the context, only when it is complete.
std::optional<CodeTaskSessionRef> CodeTaskSessionFromContext(const Context& ctx);

// The reports of the code turn: passed to the context's recorder, nothing without one. The
// turn ignores their errors, so these return nothing.
void recordCodeGate(const Context& ctx, std::string_view reason);
void recordCodeFinal(const Context& ctx);
void recordCodeStopped(const Context& ctx);
void beginCodeTurn(const Context& ctx);
void recordCodeRead(const Context& ctx, const std::vector<std::string>& paths);
void recordCodeChange(const Context& ctx, const std::vector<std::string>& paths);
// The one report whose failure stops the tool: no file is changed without its copy. A file
// too large to keep a copy of gives the size error (ErrorKind::kTooLarge) as it is; any other
// failure "no checkpoint copy could be made, so nothing was changed: <why>".
Status ensureCodeCheckpoint(const Context& ctx, const std::vector<std::string>& paths, std::string_view tool);
void recordCodePhase(const Context& ctx, std::string_view phase, std::string_view status);
void recordCodeVerification(const Context& ctx, CodeVerificationRun run);
// The context's recorder's answer; without a recorder the detected commands ("detected").
ResolvedVerificationCommands resolveCodeVerificationCommands(const Context& ctx,
                                                             std::vector<CodeVerificationCommand> detected);

}  // namespace kelvanto::tools
