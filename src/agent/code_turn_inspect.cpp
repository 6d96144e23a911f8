// The code turn's inspection of an answer: dropping hallucinated calls, the empty tool-call
// loop, the evidence check and the code final gate; and the final step that stores and sends
// the accepted answer.
#include "agent/agent.h"
#include "agent/claims.h"
#include "tools/code_task_port.h"
#include "agent/code_turn.h"
#include "agent/evidence_checks.h"
#include "agent/final_checks.h"
#include "agent/reminders.h"
#include "agent/visible_thinking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/markup.h"

namespace kelvanto::agent {

using tools::CodeTaskSessionFromContext;
using tools::recordCodeFinal;
using tools::recordCodeGate;

namespace {

// Replaces an answer that claims completion after the execution reminder when no repository
// write succeeded.
constexpr std::string_view kNotExecutedNotice =
    "未执行：本轮没有成功写入仓库文件，因此不能声明已完成。请重新发起修改，或补充需要修改的目标文件/路径。";

// The gate's warning record: the session, and the bot and turn when the task is known.
void LogGate(const Context& ctx, const Session& s, std::string_view message) {
  // Without a complete session reference the record names the session alone.
  log::Event ev = log::Warn();
  ev.Str("sessionID", s.ID());
  if (auto ref = CodeTaskSessionFromContext(ctx)) ev.Str("botID", ref->BotID).Str("turnID", ref->TurnID);
  ev.Msg(message);
}

// A snapshot of the turn for the gate, taken when an answer is judged and again in
// codeLoopFinalize, where flags such as GateSent may have changed.
FinalGateState GateInput(const codeLoopState& st) {
  FinalGateState g;
  g.Runtime = st.Runtime;
  g.RepoEdited = st.Code.RepoWriteSucceeded;
  // Stricter than RepoVerifySeen: a verification that found no commands to run sets
  // RepoVerifiedThisTurn with the outcome "no_commands", so it counts as seen but not as verified.
  g.RepoVerified = st.RepoVerifiedThisTurn && st.Code.VerificationOutcome == kVerificationPassed;
  g.RequiresRepoExecution = st.Code.RequiresRepoExecution;
  g.RepoWriteSucceeded = st.Code.RepoWriteSucceeded;
  g.RepoDiffSeen = st.Code.RepoDiffSeen;
  g.RepoVerifySeen = st.Code.RepoVerifySeen;
  g.VerificationOutcome = st.Code.VerificationOutcome;
  g.ExecutionGateSent = st.Code.ExecutionGateSent;
  g.ChangedFiles = st.Code.ChangedFiles;
  g.GateSent = st.CodeFinalGateSent;
  g.ForceFinal = st.ForceFinal;
  g.FinalContent = st.Resp.Content;
  return g;
}

// An answer dropped for calls that cannot run; the next request carries the fix message.
void DropHallucinated(codeLoopState& st, std::string_view warning) {
  // The answer isn't appended to the session, so the history keeps no trace of it. Its model call
  // still counts in Iteration, so repeated drops run into the segment limit. The raised count is
  // what makes codeLoopPrepare add its message.
  st.clearStreamedDelta();
  ++st.HallucinationCount;
  log::Warn().Int("count", st.HallucinationCount).Msg(warning);
  st.Route = "continue";
}

void AnswerWithTools(codeLoopState& st, std::vector<models::ToolCall> calls) {
  Session& s = *st.session;
  const bool shape = emptyToolOnlyShape(st.Resp, calls);
  if (shape) {
    const int before = st.EmptyToolOnlyCount++;
    // The first two such answers in a row run their tools. The third finds before == 2 and is
    // dropped with a reminder instead: its calls don't run and it isn't stored. Once the reminder
    // has been sent, or in a forced final, even a third one runs its tools.
    if (before == 2 && !st.ArtifactWriteReminderSent && !st.ForceFinal) {
      st.clearStreamedDelta();
      if (st.Stream) {
        models::MessageStep warning;
        warning.type = "warning";
        warning.content = std::string(kEmptyToolLoopWarning);
        st.addStep(std::move(warning));
      }
      log::Warn().Str("sessionID", s.ID()).Int("count", st.EmptyToolOnlyCount)
          .Msg("empty content tool-call loop reminder requested");
      s.AppendControlMessage(userTextMessage(emptyToolCallLoopReminderContent(st.Text)));
      st.ArtifactWriteReminderSent = true;
      st.Route = "continue";
      return;
    }
  } else {
    // A tool answer of any other shape breaks the run, so only consecutive ones add up.
    st.EmptyToolOnlyCount = 0;
  }
  // The order matters: recordThinkingBeforeTools reads the calls from the response and replaces
  // its Content with the visible part, which the stored message then copies.
  st.Resp.ToolCalls = std::move(calls);
  st.recordThinkingBeforeTools(st.Resp);
  // The text shown so far was not the answer; it has just been recorded as thinking, so its live
  // copy is taken back.
  st.clearStreamedDelta();
  models::Message assistant;
  assistant.Role = "assistant";
  assistant.Content = st.Resp.Content;
  assistant.ReasoningContent = st.Resp.ReasoningContent;
  assistant.ToolCalls = st.Resp.ToolCalls;
  // Stored before the tools run, so that their results follow the message with the calls they
  // answer.
  s.AppendMessage(std::move(assistant));
  st.Route = "tools";
}

void AnswerWithoutTools(const Context& ctx, codeLoopState& st) {
  Session& s = *st.session;
  st.EmptyToolOnlyCount = 0;
  // Asked at most once per turn, and not in a forced final, where another round isn't wanted. It
  // comes before the gate, so an answer gets one reminder at a time.
  if (st.NeedsEvidenceCheck && !st.EvidenceReminderSent && !st.ForceFinal &&
      !finalSatisfiesEvidencePolicy(st.Resp.Content, st.EvidenceRecords)) {
    st.clearStreamedDelta();
    log::Warn().Str("sessionID", s.ID()).Str("reason", "missing_or_invalid_evidence").Msg("evidence_check requested");
    s.AppendControlMessage(userTextMessage(evidenceCheckReminderContent(st.Text, st.EvidenceRecords)));
    st.EvidenceReminderSent = true;
    st.Route = "continue";
    return;
  }
  const CodeFinalGateVerdict verdict = shouldRequestCodeFinalGate(GateInput(st));
  if (!verdict.Request) {
    // Sets Done and the route "end" itself, so nothing is left to do here.
    codeLoopFinalize(ctx, st);
    return;
  }
  st.clearStreamedDelta();
  // The execution reminder and the other gate reminders have separate flags, so sending one
  // doesn't mark the other as sent. ExecutionGateSent is also a condition for the notice in
  // codeLoopFinalize.
  if (verdict.Reason == kGateMissingRepoExecution) {
    st.Code.ExecutionGateSent = true;
    LogGate(ctx, s, "code execution gate requested");
    recordCodeGate(ctx, verdict.Reason);
    s.AppendControlMessage(userTextMessage(codeExecutionReminderContent(st.Text)));
  } else {
    // Only this reason gets its own log record; every reason goes to the recorder.
    if (verdict.Reason == kGateMissingRequiredVerification) LogGate(ctx, s, "repo_verify reminder requested");
    recordCodeGate(ctx, verdict.Reason);
    s.AppendControlMessage(userTextMessage(codeFinalGateReminderContent(st.Text, verdict.Reason)));
    st.CodeFinalGateSent = true;
  }
  st.Route = "continue";
}

}  // namespace

void codeLoopState::recordThinkingBeforeTools(models::Response& answer) {
  // Reasoning that comes without any content produces no step here.
  if (answer.Content.empty()) return;
  ThinkingSplit split = splitThinking(answer.Content, answer.ReasoningContent);
  answer.Content = split.visible;
  AnswerCandidate = rememberAnswerCandidate(AnswerCandidate, split.visible, answer.ToolCalls);
  // Text written next to tool calls is commentary rather than the answer, so it is shown as
  // thinking.
  if (std::string shown = sanitizeVisibleThinkingContent(split.visible); !shown.empty()) {
    models::MessageStep step;
    step.type = "thinking";
    step.content = std::move(shown);
    addStep(std::move(step));
  }
  for (const std::string& thought : split.thoughts) {
    std::string shown = sanitizeVisibleThinkingContent(thought);
    if (shown.empty()) continue;
    models::MessageStep step;
    step.type = "thinking";
    step.content = std::move(shown);
    // Lowering the flag limits the reuse to the first thought shown; the ones after it become
    // steps of their own.
    if (Stream && ThinkingStepEmitted) {  // takes the place of the live step
      step.toolCallId = ThinkingStepID;
      ThinkingStepEmitted = false;
    }
    addStep(std::move(step));
  }
}

Result<codeLoopState*> codeLoopInspectResponse(const Context& ctx, codeLoopState* st) {
  Session& s = *st->session;
  if (ctx.Done()) return std::unexpected(cancelTurn(s, ctx));
  auto [calls, discarded] = s.filterValidToolCalls(std::move(st->Resp.ToolCalls));
  // Leaves the moved-from list in a known, empty state; AnswerWithTools puts the valid calls back.
  st->Resp.ToolCalls.clear();
  // One valid call is enough to go on: the answer is dropped only when every call it made was
  // discarded.
  if (calls.empty() && discarded > 0) {
    DropHallucinated(*st, "hallucinated tool calls discarded");
    return st;
  }
  // Markup left in the text means that a call was intended but not parsed. In a forced final or
  // without offered tools the answer goes on as text.
  if (calls.empty() && !st->ForceFinal && !st->Req.Tools.empty() && models::ContainsDsmlMarkup(st->Resp.Content)) {
    DropHallucinated(*st, "DSML tool markup was not parsed into tool calls");
    return st;
  }
  // A usable answer ends the run of dropped ones.
  st->HallucinationCount = 0;
  if (!calls.empty()) {
    AnswerWithTools(*st, std::move(calls));
  } else {
    AnswerWithoutTools(ctx, *st);
  }
  return st;
}

void codeLoopFinalize(const Context& ctx, codeLoopState& st) {
  // Reported before the text is settled, so an answer replaced by the notice below counts as final
  // too.
  recordCodeFinal(ctx);
  ThinkingSplit answer = acceptedAnswer(st, st.Resp);
  std::string content = std::move(answer.visible);
  bool replaced = false;
  // The notice needs all four conditions. An answer that claims nothing keeps its words, and so
  // does a claim made before the execution reminder was sent.
  if (st.Code.RequiresRepoExecution && !st.Code.RepoWriteSucceeded && st.Code.ExecutionGateSent &&
      HasCompletionClaim(content)) {
    content = std::string(kNotExecutedNotice);
    replaced = true;
  }
  // The answer stands although the gate still finds fault with it (its reminder was already
  // sent, or the answer was forced): a warning step carries the reason, so the chat can say
  // so on the final message instead of letting a claim of success stand alone.
  if (!replaced) {
    if (std::string reason = FinalGateReasonForState(GateInput(st)); !reason.empty()) {
      LogGate(ctx, *st.session, "code final answer kept with a gate finding");
      models::MessageStep finding;
      finding.type = "warning";
      finding.content = reason;
      // The reason also goes into the metadata, which lets a reader tell this warning from the
      // others without parsing its text.
      finding.meta = Json{{"finalGate", reason}};
      st.addStep(std::move(finding));
    }
  }
  for (size_t i = 0; i < answer.thoughts.size(); ++i) {
    std::string shown = sanitizeVisibleThinkingContent(answer.thoughts[i]);
    if (shown.empty()) continue;
    models::MessageStep step;
    step.type = "thinking";
    step.content = std::move(shown);
    // The first thought takes over the live step's identifier, so that it replaces that step
    // instead of appearing beside it.
    if (st.Stream && i == 0 && st.ThinkingStepEmitted) step.toolCallId = st.ThinkingStepID;
    st.addStep(std::move(step));
  }
  // Text that was already streaming isn't sent a second time; the done event carries the full
  // content either way.
  if (st.Stream && st.Emit != nullptr && !content.empty() && !st.StreamingAnswer) {
    (*st.Emit)(models::TurnDelta::Text(content));
  }
  Session& s = *st.session;
  models::Message assistant;
  assistant.Role = "assistant";
  // The history gets the settled text, either the visible part or the notice, never the raw
  // response.
  assistant.Content = content;
  assistant.ReasoningContent = st.Resp.ReasoningContent;
  s.AppendMessage(std::move(assistant));
  s.enforceMaxMessages();

  Response& r = st.FinalResponse;
  r.Content = std::move(content);
  r.TokensUsed = st.Usage.TotalTokens;
  r.InputTokens = st.Usage.TotalInputTokens;
  r.OutputTokens = st.Usage.TotalOutputTokens;
  r.Model = st.Resp.Model;
  r.ModelCalls = st.Usage.Collector.ModelCalls;
  // Copied only now, because the finding and the thoughts above may have added steps.
  r.Steps = st.Steps;
  if (st.Stream && st.Emit != nullptr) {
    models::TurnDone done;  // a code turn reports no reasoning
    done.content = r.Content;
    done.model = r.Model;
    done.modelCalls = r.ModelCalls;
    done.tokensUsed = r.TokensUsed;
    done.inputTokens = r.InputTokens;
    done.outputTokens = r.OutputTokens;
    done.stoppedByLength = st.Resp.StoppedByLength;
    (*st.Emit)(std::move(done));
  }
  // After the answer is handed over (and saved), as a chat turn does.
  if (st.Limits.Settings.CompactAuto) s.autoCompactIfNeeded(ctx);
  // runCodeTurn takes a blocking turn that ends without this flag for an error.
  st.Done = true;
  st.Route = "end";
}

}  // namespace kelvanto::agent
