// The code turn's set-up, its graph, and the nodes that prepare a request, call the model and
// advance the loop.
#include "agent/code_turn.h"

#include <mutex>

#include "agent/agent.h"
#include "agent/code_exec_gate.h"
#include "agent/compaction.h"
#include "agent/final_checks.h"
#include "agent/reminders.h"
#include "agent/visible_thinking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/markup.h"
#include "models/think.h"

namespace kelvanto::agent {

namespace {

// Gives any text the user role; runCodeTurn builds the user's own message with it too, not only
// the loop's reminders.
models::Message ControlMessage(std::string content) {
  models::Message m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

std::string RouteOf(const Context&, codeLoopState* const& st) { return st->Route; }

// The nodes decide the way by writing st->Route and the edges only read it. Each conditional edge
// also lists its possible targets, which must cover everything its router can return.
graph::StateGraph<codeLoopState*> BuildGraph() {
  graph::StateGraph<codeLoopState*> g;
  g.AddNode("prepare_request", "Prepare Code Agent model request", codeLoopPrepare)
      .AddNode("call_model", "Call model with Code Agent tools", codeLoopCallModel)
      .AddNode("inspect_response", "Inspect model response and route", codeLoopInspectResponse)
      .AddNode("execute_tools", "Execute Code Agent tool calls", codeLoopExecuteTools)
      .AddNode("advance_loop", "Advance Code Agent loop or continuation", codeLoopAdvance);
  g.SetEntryPoint("prepare_request");
  g.AddEdge("prepare_request", "call_model");
  g.AddEdge("call_model", "inspect_response");
  g.AddConditionalEdges(
      "inspect_response",
      [](const Context&, codeLoopState* const& st) -> std::string {
        if (st->Route == "tools") return "execute_tools";
        if (st->Route == "continue") return "advance_loop";
        // Any route but "tools" and "continue" ends the graph, so a node that wants another round
        // has to set one of them.
        return std::string(graph::kEnd);
      },
      {"execute_tools", "advance_loop", std::string(graph::kEnd)});
  g.AddEdge("execute_tools", "advance_loop");
  g.AddConditionalEdges(
      "advance_loop",
      [](const Context& ctx, codeLoopState* const& st) -> std::string {
        return RouteOf(ctx, st) == "continue" ? "prepare_request" : std::string(graph::kEnd);
      },
      {"prepare_request", std::string(graph::kEnd)});
  return g;
}

// Builds the request from the session as it stands, for codeLoopPrepare and again for the overflow
// retry with another cap. GlobalIter - 1 is a zero-based request index: the first prepared request
// has GlobalIter 1 and passes 0. The warning about cut results goes out once per turn, however
// many requests are cut.
models::Request Build(codeLoopState& st, int64_t tool_result_cap) {
  int cut = 0;
  models::Request req = st.session->buildRequestWithOpts(st.ForceFinal, st.GlobalIter - 1, tool_result_cap, st.Text,
                                                         st.IsBootstrap, &cut);
  if (cut > 0 && !st.ResultCutWarned) {
    st.addStep(resultCutWarning(cut));
    st.ResultCutWarned = true;
  }
  return req;
}

// Takes one streamed piece. Text is collected in StreamedContent and examined as a whole each
// time, because a tag or a piece of markup may be split between two deltas.
void OnDelta(codeLoopState& st, const models::StreamDelta& d, bool tools_offered) {
  if (d.ToolCallStarted || !d.ToolCalls.empty()) {
    st.ToolCallStarted = true;
    return;
  }
  if (d.Content.empty()) return;  // a code turn shows no live reasoning
  st.StreamedContent += d.Content;
  const std::string& full = st.StreamedContent;
  if (models::ContainsDsmlMarkup(full)) {
    st.ToolCallStarted = true;
    // Text already shown is taken back once markup turns up. With StreamingAnswer lowered again,
    // codeLoopFinalize sends the whole text if this answer is accepted after all. Later deltas of
    // the call stop in this branch too, since the collected text still holds the markup.
    if (!st.SuppressToolMarkup && st.VisibleStreamedSize > 0 && st.Emit != nullptr) {
      (*st.Emit)(models::TurnDelta::Clear());
      st.VisibleStreamedSize = 0;
      st.StreamingAnswer = false;
    }
    st.SuppressToolMarkup = true;
    return;
  }
  if (std::string think = models::StreamingThinkContent(full); !think.empty()) st.emitThinkingStep(think);
  const std::string visible = models::StreamingVisibleContent(full);
  if (!st.StreamingAnswer) {
    // Holding text back loses nothing: VisibleStreamedSize stays 0, so the first delta that passes
    // this test sends the visible text from its beginning.
    if (!shouldStartAnswerStreaming(visible, tools_offered)) return;
    st.StreamingAnswer = true;
  }
  st.emitVisibleDelta(visible);
}

Result<models::Response> CallStream(const Context& ctx, codeLoopState& st) {
  // The streaming state belongs to one call and must start empty. A VisibleStreamedSize of 40 left
  // from the call before would swallow the first 40 bytes of this answer.
  st.StreamedContent.clear();
  st.VisibleStreamedSize = 0;
  st.StreamingAnswer = false;
  st.ToolCallStarted = false;
  st.SuppressToolMarkup = false;
  // Distinct for each prepared request, such as "thinking-3" for the third; an overflow retry
  // keeps GlobalIter and so reuses the identifier.
  st.ThinkingStepID = "thinking-" + std::to_string(st.GlobalIter);
  st.ThinkingStepEmitted = false;
  // A forced final counts as a call without tools, whatever the request lists, which affects when
  // the answer may start to stream.
  const bool tools_offered = !st.Req.Tools.empty() && !st.ForceFinal;
  return st.scope->agent->Models()->CallStreamWithFallback(
      ctx, st.Req, [&st, tools_offered](const models::StreamDelta& d) { OnDelta(st, d, tools_offered); });
}

Result<models::Response> CallOnce(const Context& ctx, codeLoopState& st) {
  if (st.Stream) return CallStream(ctx, st);
  return st.scope->agent->Models()->CallWithFallback(ctx, st.Req);
}

}  // namespace

// ---- the state's event helpers ----

void codeLoopState::addStep(models::MessageStep step) {
  // A step takes one way only, so Steps gets nothing from here in a streaming turn, not even when
  // there is no emitter.
  if (Stream) {
    if (Emit != nullptr) (*Emit)(std::move(step));
    return;
  }
  Steps.push_back(std::move(step));
}

void codeLoopState::emitThinkingStep(std::string_view text) {
  std::string shown = sanitizeVisibleThinkingContent(text);
  if (shown.empty() || Emit == nullptr) return;
  // Tells recordThinkingBeforeTools and codeLoopFinalize that a live step exists, so that their
  // first thought can reuse its identifier.
  ThinkingStepEmitted = true;
  models::MessageStep step;
  step.type = "thinking";
  step.content = std::move(shown);
  step.toolCallId = ThinkingStepID;
  (*Emit)(std::move(step));
}

void codeLoopState::emitVisibleDelta(const std::string& visible) {
  // VisibleStreamedSize is a byte offset, which works because the visible text grows at its end:
  // after "Hel", the text "Hello" sends "lo". A text no longer than what was sent emits nothing.
  if (Emit == nullptr || VisibleStreamedSize >= visible.size()) return;
  (*Emit)(models::TurnDelta::Text(visible.substr(VisibleStreamedSize)));
  VisibleStreamedSize = visible.size();
}

void codeLoopState::clearStreamedDelta() {
  if (!Stream || Emit == nullptr) return;
  // A started tool call is enough to send the clear, even when no visible text went out. The flags
  // stay as they are; CallStream resets them for the next call.
  if (StreamingAnswer || ToolCallStarted || VisibleStreamedSize > 0) {
    (*Emit)(models::TurnDelta::Clear());
  }
}

// ---- the graph ----

Result<CodeGraph> codeLoopGraph() {
  // call_once lets concurrent first turns wait for a single build, and a compile error is kept
  // like a result. The nodes and edges hold nothing of a turn: its state travels through the
  // pointer given to Invoke.
  static std::once_flag once;
  static std::optional<Result<CodeGraph>> built;
  std::call_once(once, [] { built.emplace(BuildGraph().Compile()); });
  return *built;
}

std::string codeLoopMermaid() { return BuildGraph().Mermaid("TD"); }

// ---- nodes ----

Result<codeLoopState*> codeLoopPrepare(const Context& ctx, codeLoopState* st) {
  Session& s = *st->session;
  if (ctx.Done()) return std::unexpected(cancelTurn(s, ctx));
  // Has to move before Build and CallStream, which derive the request index and the thinking
  // identifier from it. Unlike Iteration it isn't reset by a continuation.
  ++st->GlobalIter;
  // The count covers answers dropped in a row. The first and second are followed by a correction
  // message in the next request, later ones by none from here.
  if (st->HallucinationCount == 1 || st->HallucinationCount == 2) {
    s.AppendControlMessage(ControlMessage(hallucinationFixContent(s)));
  }
  // The flag is true in the last segment: with MaxContinuations 1, that is once Continuation has
  // reached 1.
  decideForceFinal(*st, st->Continuation == st->Limits.MaxContinuations);
  // This block and the next only log; the decision on ForceFinal has been taken just above.
  if (st->RepeatToolCount >= 3) {
    log::Warn().Str("toolSig", st->LastToolSig).Int("repeat", st->RepeatToolCount)
        .Msg("repeated tool calls detected, forcing code graph final response");
  }
  if (st->EmptyToolOnlyCount >= 4) {
    log::Warn().Str("sessionID", s.ID()).Int("repeat", st->EmptyToolOnlyCount)
        .Msg("empty content tool-call loop detected, forcing code graph final response");
  }
  // The level is tested first so that the reasons array isn't built for a record nobody keeps.
  if (st->ForceFinal && log::Enabled(log::Level::kDebug)) {
    Json reasons = Json::array();
    for (const std::string& r : st->ForceFinalReasons) reasons.push_back(r);
    log::Debug().Int("continuation", st->Continuation).Int("iteration", st->Iteration)
        .Int("globalIter", st->GlobalIter).Int("roundUsageTotalTokens", st->Usage.TotalTokens)
        .Int("executionSegmentUsageTokens", st->Usage.UsageSegment)
        .Int("currentRequestPromptTokens", st->Usage.CurrentPrompt)
        .Int("peakRequestPromptTokens", st->Usage.PeakPrompt).Any("reasons", reasons)
        .Str("graphEngine", graph::kEngineName).Msg("force final in Code Agent graph");
  }
  // Never fails: a failed summary call falls back to a local summary.
  maybeIntraLoopCompact(s, ctx, *st);

  const TurnLimits& l = st->Limits;
  // Comes after the compaction, so that the request holds the shortened history; the estimate then
  // measures what will really be sent.
  st->Req = Build(*st, l.MaxToolResultChars);
  st->Usage.addEstimate(estimateRequestTokenBreakdown(st->Req.SystemPrompt, st->Req.Messages));
  // A limit of 0 or less turns the warning off, and reaching the limit exactly is enough to raise
  // it. The request goes out all the same, and the turn warns once.
  if (l.RequestSoftBudgetTokens > 0 && st->Usage.CurrentPrompt >= l.RequestSoftBudgetTokens &&
      !st->PromptBudgetWarned) {
    models::MessageStep warning;
    warning.type = "warning";
    warning.content = softBudgetWarning(st->Usage.CurrentPrompt, l.RequestSoftBudgetTokens);
    st->addStep(std::move(warning));
    st->PromptBudgetWarned = true;
  }
  return st;
}

Result<codeLoopState*> codeLoopCallModel(const Context& ctx, codeLoopState* st) {
  Session& s = *st->session;
  if (ctx.Done()) return std::unexpected(cancelTurn(s, ctx));
  Result<models::Response> resp = CallOnce(ctx, *st);
  // Runs whether the call succeeded or failed, and before the retry below builds its request from
  // the session.
  s.removeStepControlMessages();
  if (!resp && ctx.Done()) return std::unexpected(cancelTurn(s, ctx));
  // A blocking call can always be repeated. A streamed one is repeated only while neither an
  // answer nor a tool call has started, as the page would otherwise get a second answer after part
  // of the first.
  if (!resp && isContextOverflowError(resp.error()) && (!st->Stream || (!st->StreamingAnswer && !st->ToolCallStarted))) {
    log::Warn().Err(resp.error()).Int("iteration", st->GlobalIter)
        .Msg("Code Agent graph context overflow, compacting session and retrying once");
    s.Compact(ctx);  // never fails: a failed summary call falls back to a local summary
    // The old request still holds the history from before the compaction, so it has to be built
    // anew. A second overflow isn't retried and leaves as the error below.
    st->Req = Build(*st, overflowToolResultCap(st->Limits.Profile));
    resp = CallOnce(ctx, *st);
    if (!resp && ctx.Done()) return std::unexpected(cancelTurn(s, ctx));
  }
  if (!resp) {
    // Every word the model sent before the failure reaches the page, also the start held
    // back while it might still turn into tool markup: the turn keeps it as a cut answer.
    if (st->Stream) st->emitVisibleDelta(models::StreamingVisibleContent(st->StreamedContent));
    return Wrap(resp.error(), "LLM call failed (iteration {})", st->GlobalIter);
  }
  if (ctx.Done()) return std::unexpected(cancelTurn(s, ctx));
  // A streamed response may come back without its content; the collected text then stands in, so
  // that the inspection has an answer to judge.
  if (st->Stream && resp->Content.empty() && !st->StreamedContent.empty()) resp->Content = st->StreamedContent;
  st->Usage.addResponse(*resp);
  // In a forced final, calls that pass allDsmlCalls are dropped and the answer is inspected as
  // text; other calls still go on to the tools.
  if (st->ForceFinal && allDsmlCalls(resp->ToolCalls)) resp->ToolCalls.clear();
  st->Resp = std::move(*resp);
  // Only a successful call counts, and an overflow with its retry counts as one.
  ++st->Iteration;
  return st;
}

Result<codeLoopState*> codeLoopAdvance(const Context&, codeLoopState* st) {
  if (st->Done) {
    st->Route = "end";
    return st;
  }
  const TurnLimits& l = st->Limits;
  // With MaxIterations 1 and MaxContinuations 1, the first call brings Iteration to 1, so
  // Continuation becomes 1 and Iteration 0. The second call brings Iteration to 1 again, no
  // continuation is left, and the error names 2 iterations across 2 continuations.
  if (st->Iteration >= l.MaxIterations) {
    if (st->Continuation >= l.MaxContinuations) {
      return Err("code agent graph exceeded {} iterations across {} continuations", st->GlobalIter,
                 l.MaxContinuations + 1);
    }
    log::Info().Int("continuation", st->Continuation).Int("globalIter", st->GlobalIter)
        .Msg("Code Agent graph iteration limit reached, will auto-continue");
    ++st->Continuation;
    if (st->Stream) {
      models::MessageStep warning;
      warning.type = "warning";
      warning.content = continuationWarning(st->Continuation, l.MaxContinuations);
      st->addStep(std::move(warning));
    }
    st->session->AppendControlMessage(ControlMessage(continuationReminderContent(st->Text)));
    // A new segment starts both per-segment counters at zero; GlobalIter and the token totals run
    // on.
    st->Usage.UsageSegment = 0;
    st->Iteration = 0;
  }
  st->Route = "continue";
  return st;
}

// ---- the turn ----

Result<Response> runCodeTurn(Session& session, const Context& ctx, const TurnScope& scope, std::string_view text,
                             const std::vector<models::MessagePart>& parts, const StreamEmitter* emit) {
  // The resets run before the new message is appended, so they act on the session as the earlier
  // turns left it.
  session.checkIdleReset();
  session.checkDailyReset();
  session.forgetStepControlMessages();
  // The previous answer is judged together with the new text when deciding whether the turn needs
  // repository work.
  const std::string previous = session.lastAssistantContent();
  models::Message user = ControlMessage(std::string(text));
  user.Parts = parts;
  session.AppendMessage(std::move(user));

  // The state lives in this frame and the graph works on its address; session, scope and emit are
  // borrowed and must outlast the turn.
  codeLoopState st;
  st.session = &session;
  st.scope = &scope;
  st.Text = std::string(text);
  st.Parts = parts;
  st.Emit = emit;
  st.Stream = emit != nullptr;
  st.Limits = resolveTurnLimits(session.settings(), scope.model);
  st.PolicyMode = scope.agent->PolicyMode();
  st.IsBootstrap = scope.bot && !base::TrimSpace(scope.bot->Bootstrap).empty();
  st.NeedsEvidenceCheck = questionLikelyNeedsEvidence(text);
  st.EvidenceRecords.reserve(8);
  st.Code.RequiresRepoExecution = questionRequiresRepoExecution(text, previous);

  // However the turn ends: the summary record first, then the token report.
  ScopedTokenReport report(session, st.Usage.Collector);
  // Declared after the report and therefore destroyed before it; swapping the two declarations
  // would swap their output. It holds st by reference and so reads the final counters.
  Finally summary([&] {
    logTurnTokenSummary("code agent graph token summary", session, st.GlobalIter, st.Usage, st.PolicyMode,
                        graph::kEngineName);
  });

  Result<CodeGraph> g = codeLoopGraph();
  if (!g) return std::unexpected(g.error());
  Result<codeLoopState*> ran = g->Invoke(ctx, &st);
  if (!ran) return std::unexpected(ran.error());
  // The emitter has already carried the answer and its figures, so nothing is returned twice.
  if (st.Stream) return Response{};
  if (!st.Done) return Err("code agent graph completed without final response");
  return std::move(st.FinalResponse);
}

}  // namespace kelvanto::agent
