// The blocking turn: model calls and tool calls in a loop until an answer passes the
// final-answer checks, a limit forces a final answer, or the turn fails.
#include "agent/agent.h"
#include "agent/compaction.h"
#include "agent/final_checks.h"
#include "agent/reminders.h"
#include "agent/turn_state.h"
#include "agent/visible_thinking.h"
#include "base/log.h"
#include "base/text.h"
#include "models/markup.h"
#include "tools/tool.h"

namespace kelvanto::agent {

namespace {

// Reminders go to the model in the user role. They enter the session through AppendControlMessage,
// not AppendMessage, and Iterate has them removed after the call.
models::Message ControlMessage(std::string content) {
  models::Message m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

// Text that is empty after sanitizing adds no step, so callers need not check for blank thoughts.
void AddThinking(TurnState& st, std::string_view text) {
  std::string shown = sanitizeVisibleThinkingContent(text);
  if (shown.empty()) return;
  models::MessageStep step;
  step.type = "thinking";
  step.content = std::move(shown);
  st.Steps.push_back(std::move(step));
}

// Drives one turn over state owned by the caller. Apart from the runner and the iteration count it
// holds references only, so the session, context, scope and state must outlive it.
class BlockingTurn {
 public:
  BlockingTurn(Session& s, const Context& ctx, const TurnScope& scope, TurnState& st)
      : s_(s), ctx_(ctx), scope_(scope), st_(st), runner_(turnToolRunner(scope, tools::kRuntimeAssistant)) {}

  Result<Response> Run() {
    const TurnLimits& l = st_.Limits;
    // An iteration without a value uses up one of MaxIterations, even when its response was
    // dropped, so retries after bad responses or rejected drafts cannot run on without end.
    for (st_.Iteration = 0; st_.Iteration < l.MaxIterations; ++st_.Iteration) {
      // Set before the work starts, so an iteration that fails or is cancelled is still counted in
      // the token summary.
      started_ = st_.Iteration + 1;
      std::optional<Result<Response>> done = Iterate();
      if (done) return std::move(*done);
    }
    return Err("agent loop exceeded {} iterations", l.MaxIterations);
  }

  int started() const { return started_; }

 private:
  // Can run twice in one iteration, the second time with a smaller cap after an overflow;
  // ResultCutWarned keeps the warning step to one per turn.
  models::Request Build(int64_t tool_result_cap) {
    int cut = 0;
    models::Request req =
        s_.buildRequestWithOpts(st_.ForceFinal, st_.Iteration, tool_result_cap, st_.Text, st_.IsBootstrap, &cut);
    if (cut > 0 && !st_.ResultCutWarned) {
      st_.Steps.push_back(resultCutWarning(cut));
      st_.ResultCutWarned = true;
    }
    return req;
  }

  // One iteration; a value ends the turn.
  std::optional<Result<Response>> Iterate() {
    const TurnLimits& l = st_.Limits;
    // Counts 1 and 2 ask for a fix message. At 3 none is sent, as the next request is then forced
    // final.
    if (st_.HallucinationCount == 1 || st_.HallucinationCount == 2) {
      s_.AppendControlMessage(ControlMessage(hallucinationFixContent(s_)));
    }
    // Must come before Build, which passes ForceFinal on to the request.
    decideForceFinal(st_, true);
    if (st_.ForceFinal) logForceFinal("force final in Run", st_, false);
    maybeIntraLoopCompact(s_, ctx_, st_);

    models::Request req = Build(l.MaxToolResultChars);
    st_.Usage.addEstimate(estimateRequestTokenBreakdown(req.SystemPrompt, req.Messages));
    // Crossing the soft budget only adds a warning step; the request is still sent. A budget of 0
    // turns the check off.
    if (l.RequestSoftBudgetTokens > 0 && st_.Usage.CurrentPrompt >= l.RequestSoftBudgetTokens &&
        !st_.PromptBudgetWarned) {
      models::MessageStep warning;
      warning.type = "warning";
      warning.content = softBudgetWarning(st_.Usage.CurrentPrompt, l.RequestSoftBudgetTokens);
      st_.Steps.push_back(std::move(warning));
      st_.PromptBudgetWarned = true;
    }

    const models::ModelManagerPtr& manager = scope_.agent->Models();
    Result<models::Response> resp = manager->CallWithFallback(ctx_, req);
    // Done before the result is looked at, so a reminder does not outlive a failed call either.
    s_.removeStepControlMessages();
    // A cancel is tested before the error is classified; otherwise a stopped turn would be
    // reported as a failed model call.
    if (!resp && ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
    if (!resp && isContextOverflowError(resp.error())) {
      log::Warn().Err(resp.error()).Int("iteration", st_.Iteration + 1)
          .Msg("LLM context overflow, compacting session and retrying once");
      s_.Compact(ctx_);  // never fails: a failed summary call falls back to a local summary
      // The request is rebuilt because compaction changed the history. The retry's error is not
      // classified again, so a second overflow falls through to the plain failure below.
      req = Build(overflowToolResultCap(l.Profile));
      resp = manager->CallWithFallback(ctx_, req);
      if (!resp && ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
    }
    if (!resp) return Wrap(resp.error(), "LLM call failed (iteration {})", st_.Iteration + 1);
    st_.Usage.addResponse(*resp);

    // With the calls cleared and nothing discarded, both retry branches below are passed over and
    // the response is handled as a final answer.
    if (st_.ForceFinal && allDsmlCalls(resp->ToolCalls)) resp->ToolCalls.clear();
    auto [calls, discarded] = s_.filterValidToolCalls(std::move(resp->ToolCalls));
    // Raised before the checks and reset once a response is usable, so it counts unusable
    // responses in a row. If some calls are valid and some are not, the valid ones run and the
    // count returns to 0.
    ++st_.HallucinationCount;
    if (calls.empty() && discarded > 0) {
      log::Warn().Int("count", st_.HallucinationCount).Msg("hallucinated tool calls discarded");
      return std::nullopt;
    }
    if (calls.empty() && !st_.ForceFinal && !req.Tools.empty() && models::ContainsDsmlMarkup(resp->Content)) {
      log::Warn().Int("count", st_.HallucinationCount).Msg("DSML tool markup was not parsed into tool calls");
      return std::nullopt;
    }
    st_.HallucinationCount = 0;
    if (!calls.empty()) {
      if (Status ran = ToolPath(*resp, std::move(calls)); !ran) return std::unexpected(ran.error());
      return std::nullopt;
    }
    return FinalPath(*resp, !req.Tools.empty());
  }

  // Runs the valid calls in order and stores each result. An Ok status means the loop should ask
  // the model again, even if the response was dropped.
  Status ToolPath(const models::Response& resp, std::vector<models::ToolCall> calls) {
    const bool shape = emptyToolOnlyShape(resp, calls);
    const int new_count = shape ? st_.EmptyToolOnlyCount + 1 : 0;
    // A stored count of 2 makes this the third such response in a row. It is dropped before
    // anything is appended, so its calls neither run nor leave a message without results.
    if (shape && st_.EmptyToolOnlyCount == 2 && !st_.ArtifactWriteReminderSent && !st_.ForceFinal) {
      log::Warn().Str("sessionID", s_.ID()).Int("count", new_count)
          .Msg("empty content tool-call loop reminder requested");
      s_.AppendControlMessage(ControlMessage(emptyToolCallLoopReminderContent(st_.Text)));
      st_.ArtifactWriteReminderSent = true;
      st_.EmptyToolOnlyCount = 3;
      return Ok();
    }

    std::string content = resp.Content;
    if (!content.empty()) {
      ThinkingSplit split = splitThinking(content, resp.ReasoningContent);
      content = split.visible;
      st_.AnswerCandidate = rememberAnswerCandidate(st_.AnswerCandidate, split.visible, calls);
      AddThinking(st_, split.visible);
      for (const std::string& thought : split.thoughts) AddThinking(st_, thought);
    }
    models::Message assistant;
    assistant.Role = "assistant";
    assistant.Content = std::move(content);
    assistant.ReasoningContent = resp.ReasoningContent;
    // Only the filtered calls are stored, and before they run, so each result message follows the
    // call it answers.
    assistant.ToolCalls = calls;
    s_.AppendMessage(std::move(assistant));

    bool artifact_due = false;
    for (const models::ToolCall& call : calls) {
      if (ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
      // The text has sorted keys, so {"b":2,"a":1} and {"a":1,"b":2} give the same signature when
      // repeats are counted.
      const std::string args = toolArgsJSON(call.Params);
      noteToolSignature(st_, call.Name, args);
      st_.Steps.push_back(toolCallStep(call, args));
      // One call at a time, each on a worker: a tool that ignores a cancel is not waited for.
      Result<std::vector<ToolOutcome>> ran = runToolBatch(ctx_, {ToolJob{call.Name, call.Params}}, runner_, 1);
      if (!ran || ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
      const ToolOutcome& out = ran->front();
      // The call must stay on the left of ||; on the right it would be skipped once artifact_due
      // is true, and later outcomes would go unrecorded.
      artifact_due = recordToolOutcome(s_, scope_, st_, call, out) || artifact_due;
      st_.Steps.push_back(toolResultStep(call, out, st_.Limits.MaxToolResultChars));
      s_.AppendMessage(toolResultMessage(call, out, st_.Limits.MaxToolResultChars));
    }
    maybeArtifactWriteReminder(s_, st_, artifact_due);
    // Written only after the calls have run; a response of another shape stores 0 and ends the
    // streak.
    st_.EmptyToolOnlyCount = new_count;
    return Ok();
  }

  std::optional<Result<Response>> FinalPath(const models::Response& resp, bool tools_offered) {
    st_.EmptyToolOnlyCount = 0;
    // A draft that fails a check is not stored; the check is applied and the loop goes round
    // again.
    if (std::optional<FinalCheck> check = firstFinalCheck(s_, st_, resp.Content, tools_offered)) {
      applyFinalCheck(s_, st_, *check);
      return std::nullopt;
    }
    ThinkingSplit answer = acceptedAnswer(st_, resp);
    for (const std::string& thought : answer.thoughts) AddThinking(st_, thought);
    storeAcceptedAnswer(s_, scope_, st_, answer.visible, resp.ReasoningContent);
    compactAfterAnswer(s_, ctx_, st_);

    Response out;
    out.Content = std::move(answer.visible);
    out.TokensUsed = st_.Usage.TotalTokens;
    out.InputTokens = st_.Usage.TotalInputTokens;
    out.OutputTokens = st_.Usage.TotalOutputTokens;
    out.Model = resp.Model;
    out.ModelCalls = st_.Usage.Collector.ModelCalls;
    // Moved out last, after the answer's thoughts were added. The summary that runs later reads
    // only usage and policy mode, not the steps.
    out.Steps = std::move(st_.Steps);
    return Result<Response>(std::move(out));
  }

  Session& s_;
  const Context& ctx_;
  const TurnScope& scope_;
  TurnState& st_;
  const ToolRunner runner_;
  int started_ = 0;
};

}  // namespace

Result<Response> runBlockingTurn(Session& session, const Context& ctx, const TurnScope& scope, std::string_view text,
                                 const std::vector<models::MessagePart>& parts) {
  TurnState st = beginTurn(session, scope, text, parts);
  BlockingTurn turn(session, ctx, scope, st);
  // On every way out: the summary record first, then the token report.
  ScopedTokenReport report(session, st.Usage.Collector);
  // Locals are destroyed in reverse order, so this must be declared after the report to run before
  // it, and after turn and st, which it reads.
  Finally summary([&] {
    logTurnTokenSummary("agent round token summary", session, turn.started(), st.Usage, st.PolicyMode);
  });
  return turn.Run();
}

}  // namespace kelvanto::agent
