/*
 * Carries a code task's recorder and session reference on a request context and forwards a turn's
 * reports to that recorder. Each report looks the recorder up first, so a context without one, or
 * with a null one, turns the call into a no-op. Most reports pass their Status to IgnoreError, so
 * failed bookkeeping does not disturb the turn. The checkpoint hands its Status back instead, and
 * a tool has to ask for it before it writes.
 */
#include "tools/code_task_port.h"
#include "base/ignore.h"

namespace kelvanto::tools {

namespace {

// Returns a copy of the stored shared_ptr, so the recorder stays alive for the whole call that
// uses it. An absent key and a stored null pointer both come out as null.
std::shared_ptr<CodeTaskRecorder> RecorderOf(const Context& ctx) {
  const auto* recorder = ctx.Value<std::shared_ptr<CodeTaskRecorder>>(kCodeTaskRecorderKey);
  return recorder ? *recorder : nullptr;
}

}  // namespace

Context WithCodeTaskRecorder(const Context& ctx, std::shared_ptr<CodeTaskRecorder> recorder) {
  // Stored under the exact type that RecorderOf asks for; change the two together.
  return ctx.WithValue(std::string(kCodeTaskRecorderKey), std::move(recorder));
}

Context WithCodeTaskSession(const Context& ctx, CodeTaskSessionRef ref) {
  return ctx.WithValue(std::string(kCodeTaskSessionKey), std::move(ref));
}

std::optional<CodeTaskSessionRef> CodeTaskSessionFromContext(const Context& ctx) {
  const auto* ref = ctx.Value<CodeTaskSessionRef>(kCodeTaskSessionKey);
  // An incomplete reference counts as none. BotDir and TurnID are not part of that test, so a
  // caller may still find them empty.
  if (ref == nullptr || !ref->Complete()) return std::nullopt;
  return *ref;
}

void recordCodeGate(const Context& ctx, std::string_view reason) {
  if (auto recorder = RecorderOf(ctx)) base::IgnoreError(recorder->RecordGate(ctx, reason), "code task gate not recorded");
}

void recordCodeFinal(const Context& ctx) {
  if (auto recorder = RecorderOf(ctx)) base::IgnoreError(recorder->RecordFinal(ctx), "code task final state not recorded");
}

void recordCodeStopped(const Context& ctx) {
  if (auto recorder = RecorderOf(ctx)) base::IgnoreError(recorder->RecordStopped(ctx), "code task stop not recorded");
}

void beginCodeTurn(const Context& ctx) {
  if (auto recorder = RecorderOf(ctx)) base::IgnoreError(recorder->BeginTurn(ctx), "code task turn not begun");
}

void recordCodeRead(const Context& ctx, const std::vector<std::string>& paths) {
  if (auto recorder = RecorderOf(ctx)) base::IgnoreError(recorder->RecordRead(ctx, paths), "code task read not recorded");
}

void recordCodeChange(const Context& ctx, const std::vector<std::string>& paths) {
  if (auto recorder = RecorderOf(ctx)) {
    base::IgnoreError(recorder->RecordChange(ctx, paths), "code task change not recorded");
  }
}

Status ensureCodeCheckpoint(const Context& ctx, const std::vector<std::string>& paths, std::string_view tool) {
  auto recorder = RecorderOf(ctx);
  if (!recorder) return Ok();
  Status made = recorder->EnsureCheckpoint(ctx, paths, tool);
  // Success and the size error leave here unchanged, so the caller can still tell a too large file
  // by its error kind.
  if (made || is(made.error(), ErrorKind::kTooLarge)) return made;
  // Every change is preceded by a copy the user can restore: without the copy there is no
  // change, and the model is told why.
  return Err("no checkpoint copy could be made, so nothing was changed: {}", made.error().text());
}

void recordCodePhase(const Context& ctx, std::string_view phase, std::string_view status) {
  if (auto recorder = RecorderOf(ctx)) {
    base::IgnoreError(recorder->RecordPhase(ctx, phase, status), "code task phase not recorded");
  }
}

void recordCodeVerification(const Context& ctx, CodeVerificationRun run) {
  if (auto recorder = RecorderOf(ctx)) {
    base::IgnoreError(recorder->RecordVerification(ctx, std::move(run)), "code verification not recorded");
  }
}

ResolvedVerificationCommands resolveCodeVerificationCommands(const Context& ctx,
                                                             std::vector<CodeVerificationCommand> detected) {
  if (auto recorder = RecorderOf(ctx)) return recorder->ResolveVerificationCommands(ctx, std::move(detected));
  // Must match the default of CodeTaskRecorder::ResolveVerificationCommands, so a missing recorder
  // and one without profiles give the same answer.
  return {std::move(detected), "detected"};
}

}  // namespace kelvanto::tools
