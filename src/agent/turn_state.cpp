/*
 * Carries out the separate steps of one agent turn: opening it, deciding when it must end,
 * recording tool calls and results, checking a proposed answer and storing the accepted one.
 * beginTurn creates the TurnState that later steps read and update. What recordToolOutcome notes
 * there about tools and evidence is what firstFinalCheck later weighs the answer against, and the
 * sent flags in it stop a reminder from being repeated. decideForceFinal has to run before
 * firstFinalCheck, since a forced final answer skips the checks.
 */
#include "agent/turn_state.h"

#include "agent/agent.h"
#include "agent/claims.h"
#include "agent/evidence_checks.h"
#include "agent/final_checks.h"
#include "agent/history_shaping.h"
#include "agent/reminders.h"
#include "agent/request_builder.h"
#include "agent/tool_intent.h"
#include "agent/tool_timeline.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/markup.h"
#include "tools/registry.h"

namespace kelvanto::agent {

// The resets and the removal of earlier step-control messages come before the append, so they act
// on what earlier turns left and not on the new question. `scope.agent` is dereferenced and must
// be set, while `scope.bot` may be null.
TurnState beginTurn(Session& session, const TurnScope& scope, std::string_view text,
                    const std::vector<models::MessagePart>& parts) {
  session.checkIdleReset();
  session.checkDailyReset();
  session.forgetStepControlMessages();
  models::Message user = userTextMessage(std::string(text));
  user.Parts = parts;
  session.AppendMessage(std::move(user));
  mirrorUserMessage(*scope.agent, session, text);

  TurnState st;
  st.Text = std::string(text);
  st.Limits = resolveTurnLimits(session.settings(), scope.model);
  st.PolicyMode = scope.agent->PolicyMode();
  st.IsBootstrap = scope.bot && !base::TrimSpace(scope.bot->Bootstrap).empty();
  st.NeedsEvidenceCheck = questionLikelyNeedsEvidence(text);
  st.McpToolFirstWanted = !scope.allowedMcp.empty() && questionLikelyBenefitsFromMcp(text);
  return st;
}

// Rebuilds the reasons from nothing on each call, so a reason disappears once its counter drops.
// With MaxIterations 10 the iteration limit applies at iteration 9, and only in the last segment.
void decideForceFinal(TurnState& st, bool last_segment) {
  st.ForceFinalReasons.clear();
  if (last_segment && st.Iteration == st.Limits.MaxIterations - 1) st.ForceFinalReasons.emplace_back("iter_limit");
  if (st.HallucinationCount >= 3) st.ForceFinalReasons.emplace_back("hallucination_guard");
  if (st.RepeatToolCount >= 3) st.ForceFinalReasons.emplace_back("repeat_tool");
  if (st.EmptyToolOnlyCount >= 4) st.ForceFinalReasons.emplace_back("empty_tool_only_loop");
  st.ForceFinal = !st.ForceFinalReasons.empty();
}

void logForceFinal(std::string_view message, const TurnState& st, bool streaming) {
  if (!log::Enabled(log::Level::kDebug)) return;
  Json reasons = Json::array();
  for (const std::string& r : st.ForceFinalReasons) reasons.push_back(r);
  log::Event ev = log::Debug();
  ev.Int("iteration", st.Iteration);
  if (streaming) ev.Int("continuation", st.Continuation).Int("globalIter", st.GlobalIter);
  ev.Int("roundUsageTotalTokens", st.Usage.TotalTokens)
      .Int("executionSegmentUsageTokens", st.Usage.UsageSegment)
      .Int("currentRequestPromptTokens", st.Usage.CurrentPrompt)
      .Int("peakRequestPromptTokens", st.Usage.PeakPrompt)
      .Any("reasons", reasons)
      .Str("policyMode", st.PolicyMode)
      .Str("promptVersion", kSystemPromptVersion)
      .Msg(message);
}

// Runs on an exact iteration, not from it onwards: with MaxIterations 10 or 11 that is iteration
// 5. With 1 the half is 0, which the first test rules out. The token floor is half the trigger, so
// a trigger of 100000 lets a session of 50000 tokens through.
void maybeIntraLoopCompact(Session& session, const Context& ctx, const TurnState& st) {
  const TurnLimits& l = st.Limits;
  if (st.Iteration <= 0 || st.Iteration != l.MaxIterations / 2) return;
  if (!l.Settings.CompactAuto || l.CompactTrigger <= 0) return;
  if (session.EffectiveContextTokens() < l.CompactTrigger / 2) return;
  // Never fails: a failed summary call falls back to a local summary.
  session.intraLoopCompact(ctx);
}

// Counts identical calls in a row, starting at 1: the calls A, A, B, A give 1, 2, 1, 1, so
// decideForceFinal's limit of 3 means the third in a row. The argument text is compared as it
// stands, so another key order counts as a new call.
void noteToolSignature(TurnState& st, std::string_view name, std::string_view args_json) {
  std::string sig = std::string(name) + ":" + std::string(args_json);
  if (sig == st.LastToolSig) {
    ++st.RepeatToolCount;
  } else {
    st.LastToolSig = std::move(sig);
    st.RepeatToolCount = 1;
  }
}

models::MessageStep toolCallStep(const models::ToolCall& call, const std::string& args_json) {
  models::MessageStep s;
  s.type = "tool_call";
  s.phase = toolTimelinePhase(call.Name);
  s.meta = toolTimelineMeta(call.Name, call.Params, Json(), nullptr);
  s.toolName = call.Name;
  s.toolParams = args_json;
  s.toolCallId = call.ID;
  s.intent = buildToolIntent(call.Name, call.Params);
  return s;
}

models::MessageStep toolResultStep(const models::ToolCall& call, const ToolOutcome& out, int64_t cap) {
  models::MessageStep s;
  s.type = "tool_result";
  s.content = cutToolText(out.text, cap);
  s.phase = toolTimelinePhase(call.Name);
  // The metadata reads the whole result; `cap` shortens the step's text only.
  s.meta = toolTimelineMeta(call.Name, call.Params, out.result, out.err ? &*out.err : nullptr);
  s.toolName = call.Name;
  s.toolCallId = call.ID;
  return s;
}

models::Message toolResultMessage(const models::ToolCall& call, const ToolOutcome& out, int64_t cap) {
  models::Message result;
  result.Role = "tool";
  result.Content = cutToolText(out.text, cap);
  result.ToolCallID = call.ID;
  return result;
}

// Returns whether a reminder is due and doesn't append it, so the caller can finish recording a
// round's results first.
bool recordToolOutcome(Session& session, const TurnScope& scope, TurnState& st, const models::ToolCall& call,
                       const ToolOutcome& out) {
  const Error* err = out.err ? &*out.err : nullptr;
  if (artifactEvidenceToolCall(call.Name, out.result, err)) st.ArtifactEvidenceSeen = true;
  bool due = false;
  if (commandBlockedGeneratedArtifact(out.result, err) && !st.ArtifactWriteReminderSent) {
    log::Warn().Str("sessionID", session.ID()).Str("tool", call.Name)
        .Msg("artifact shell write blocked, structured-write reminder queued");
    due = true;
  }
  if (call.Name == "schedule" && err == nullptr) st.ScheduleToolSucceeded = true;
  if (!st.McpToolCalled) {
    if (auto registry = scope.agent->Tools()) {
      // The cast is tested inside the expression, while the pointer returned by Get is still
      // alive; a null pointer casts to null and leaves the flag unset. `err` isn't looked at, so a
      // failed MCP call counts as called.
      st.McpToolCalled = dynamic_cast<const tools::McpTool*>(registry->Get(call.Name).get()) != nullptr;
    }
  }
  const std::string now = turnFetchTime(*scope.agent);
  if (auto ev = evidenceFromTool(call.Name, call.ID, call.Params, out.result, err, now)) {
    st.EvidenceRecords = appendEvidence(std::move(st.EvidenceRecords), {*ev}, now);
  }
  return due;
}

// Tests the flag again because several calls of one round can each report `due` before it is set.
void maybeArtifactWriteReminder(Session& session, TurnState& st, bool due) {
  if (!due || st.ArtifactWriteReminderSent) return;
  session.AppendControlMessage(userTextMessage(artifactWriteReminderContent(st.Text)));
  st.ArtifactWriteReminderSent = true;
}

bool emptyToolOnlyShape(const models::Response& resp, const std::vector<models::ToolCall>& calls) {
  return base::TrimSpace(resp.Content).empty() && !base::TrimSpace(resp.ReasoningContent).empty() &&
         calls.size() == 1;
}

// The order is the priority: the first check that applies is returned alone. Nothing is marked
// here, so applyFinalCheck has to follow, or the same check comes back next time. With a flag for
// each, the five checks can send an answer back once apiece.
std::optional<FinalCheck> firstFinalCheck(const Session& session, const TurnState& st, std::string_view content,
                                          bool tools_offered) {
  if (st.ForceFinal) return std::nullopt;
  // Only an answer given without any MCP tool skipped the selected services.
  if (st.McpToolFirstWanted && !st.McpToolCalled && tools_offered && !st.McpToolFirstReminderSent) {
    return FinalCheck{kCheckMcpToolFirst, "mcp tool-first reminder requested", "", mcpToolFirstReminderContent(st.Text)};
  }
  if (session.shouldInjectScheduleToolUseKeyword() && !st.ScheduleToolSucceeded &&
      finalClaimsScheduleToolCompletion(content) && !st.ScheduleClaimReminderSent) {
    return FinalCheck{kCheckScheduleClaim, "schedule tool claim check requested", "",
                      scheduleToolClaimReminderContent(st.Text)};
  }
  if (st.NeedsEvidenceCheck && !finalSatisfiesEvidencePolicy(content, st.EvidenceRecords) &&
      !st.EvidenceReminderSent) {
    return FinalCheck{kCheckEvidence, "evidence_check requested", "missing_or_invalid_evidence",
                      evidenceCheckReminderContent(st.Text, st.EvidenceRecords)};
  }
  if (!st.EvidenceRecords.empty() && !finalSatisfiesToolSourceListPolicy(content, st.EvidenceRecords) &&
      !st.SourceListReminderSent) {
    return FinalCheck{kCheckSourceList, "tool_source_list_check requested", "missing_tool_source_list",
                      toolSourceListReminderContent(st.Text, st.EvidenceRecords)};
  }
  if (HasArtifactClaim(content) && !st.ArtifactEvidenceSeen && !st.ArtifactCheckReminderSent) {
    return FinalCheck{kCheckArtifactClaim, "artifact_check requested", "missing_artifact_evidence",
                      artifactCheckReminderContent(st.Text)};
  }
  return std::nullopt;
}

void applyFinalCheck(Session& session, TurnState& st, const FinalCheck& check) {
  log::Event ev = log::Warn();
  ev.Str("sessionID", session.ID());
  if (!check.reason.empty()) ev.Str("reason", check.reason);
  ev.Msg(check.log);
  session.AppendControlMessage(userTextMessage(check.message));
  // A new check needs its own line here; without its flag set, firstFinalCheck could return it
  // over and over.
  if (check.key == kCheckMcpToolFirst) st.McpToolFirstReminderSent = true;
  if (check.key == kCheckScheduleClaim) st.ScheduleClaimReminderSent = true;
  if (check.key == kCheckEvidence) st.EvidenceReminderSent = true;
  if (check.key == kCheckSourceList) st.SourceListReminderSent = true;
  if (check.key == kCheckArtifactClaim) st.ArtifactCheckReminderSent = true;
}

// DSML blocks are stripped before the thinking is split off, and the choice against
// AnswerCandidate comes last, so it is given just the visible text.
ThinkingSplit acceptedAnswer(const TurnState& st, const models::Response& resp) {
  ThinkingSplit split = splitThinking(models::stripDsmlBlocks(resp.Content), resp.ReasoningContent);
  split.visible = selectFinalAssistantContent(split.visible, st.AnswerCandidate);
  return split;
}

// The limit on messages is applied after the append, so the new answer is already in the session
// when it runs. The mirror gets the turn's token total along with the answer.
void storeAcceptedAnswer(Session& session, const TurnScope& scope, const TurnState& st, const std::string& content,
                         const std::string& reasoning) {
  models::Message answer;
  answer.Role = "assistant";
  answer.Content = content;
  answer.ReasoningContent = reasoning;
  session.AppendMessage(std::move(answer));
  mirrorAnswer(*scope.agent, session, content, st.Usage.TotalTokens);
  session.enforceMaxMessages();
}

void compactAfterAnswer(Session& session, const Context& ctx, const TurnState& st) {
  if (st.Limits.Settings.CompactAuto) session.autoCompactIfNeeded(ctx);
}

// The closure owns the registry pointer and a copy of the runtime name, so it can outlive `scope`
// and the viewed string. The registry is fixed when the runner is made, and a null one turns each
// call into a not-found error.
ToolRunner turnToolRunner(const TurnScope& scope, std::string_view runtime) {
  std::shared_ptr<tools::Registry> registry = scope.agent->Tools();
  return [registry, rt = std::string(runtime)](const Context& ctx, const std::string& name,
                                               const Json& args) -> Result<Json> {
    if (!registry) return Err("tool \"{}\" not found", name);
    return registry->ExecuteForRuntime(ctx, rt, name, args);
  };
}

// A context that reports no error still yields a canceled error here; otherwise its own error is
// kept. The open tool calls are repaired with the same error that is returned.
Error cancelTurn(Session& session, const Context& ctx) {
  Status live = ctx.Err();
  Error err = live ? Error("context canceled", ErrorKind::kCanceled) : live.error();
  session.repairOpenToolCalls(err);
  return err;
}

}  // namespace kelvanto::agent
