/*
 * Carries the recorder and the task's session reference as values on the request context, and
 * forwards the code turn's two reports to the recorder it finds there. A recorder's error ends
 * here in base::IgnoreError, so a report can't change how the turn goes.
 */
#include "agent/code_task_port.h"
#include "base/ignore.h"

namespace kelvanto::agent {

namespace {

// Null covers two cases, no value under the key and a null recorder stored there, so callers need
// only one test.
std::shared_ptr<CodeTaskRecorder> RecorderOf(const Context& ctx) {
  const auto* recorder = ctx.Value<std::shared_ptr<CodeTaskRecorder>>(kCodeTaskRecorderKey);
  return recorder ? *recorder : nullptr;
}

}  // namespace

Context WithCodeTaskRecorder(const Context& ctx, std::shared_ptr<CodeTaskRecorder> recorder) {
  return ctx.WithValue(std::string(kCodeTaskRecorderKey), std::move(recorder));
}

Context WithCodeTaskSession(const Context& ctx, CodeTaskSessionRef ref) {
  return ctx.WithValue(std::string(kCodeTaskSessionKey), std::move(ref));
}

std::optional<CodeTaskSessionRef> CodeTaskSessionFromContext(const Context& ctx) {
  const auto* ref = ctx.Value<CodeTaskSessionRef>(kCodeTaskSessionKey);
  // An incomplete reference reads the same as none; BotDir and TurnID aren't part of that test and
  // may be empty in a returned one.
  if (ref == nullptr || !ref->Complete()) return std::nullopt;
  return *ref;
}

void recordCodeGate(const Context& ctx, std::string_view reason) {
  if (auto recorder = RecorderOf(ctx)) base::IgnoreError(recorder->RecordGate(ctx, reason), "code task gate not recorded");
}

void recordCodeFinal(const Context& ctx) {
  if (auto recorder = RecorderOf(ctx)) base::IgnoreError(recorder->RecordFinal(ctx), "code task final state not recorded");
}

}  // namespace kelvanto::agent
