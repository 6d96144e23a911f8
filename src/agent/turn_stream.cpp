// The streaming turn: the blocking turn's iteration in segments with continuations, reporting
// answer and reasoning pieces, timeline steps and the closing event as they happen, and
// running the tool calls of one response side by side.
#include "agent/agent.h"
#include "agent/compaction.h"
#include "agent/final_checks.h"
#include "agent/reminders.h"
#include "agent/streamed_answer.h"
#include "agent/turn_state.h"
#include "agent/visible_thinking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/markup.h"
#include "tools/tool.h"

namespace kelvanto::agent {

namespace {

// The visible answer arrives in pieces of this many characters when it was not streamed live.
constexpr size_t kAnswerPieceChars = 18;

// The streaming state of one model call, made fresh for each.
struct CallState {
  streamedAnswer StreamedContent;
  // Takes the place of the response's reasoning when the finished response carries only blank
  // reasoning.
  std::string StreamedReasoning;
  // A byte offset into the visible text: what lies before it has been sent. It returns to 0 when
  // tool markup takes the sent text back.
  size_t VisibleStreamedSize = 0;
  // Once set, later pieces go out as they come, and FinalPath does not send the finished answer a
  // second time.
  bool StreamingAnswer = false;
  // Also set by tool markup found in the answer text. It rules out the overflow retry and makes
  // ToolPath clear the page.
  bool ToolCallStarted = false;
  bool SuppressToolMarkup = false;
  std::string ThinkingStepID;
  // Tells that the page already has a step under ThinkingStepID, so the finished thinking reuses
  // that identifier instead of adding a second step.
  bool ThinkingStepEmitted = false;
  visibleThinkingStream Thinking;
  // The inline think block already given to Thinking: where it starts in the answer text and
  // how many of its bytes were passed. Only what the block gains is passed on, as with the
  // reasoning form, so the thinking is shown once and a piece costs its own length.
  size_t ThinkBegin = std::string::npos;
  size_t ThinkPassed = 0;
};

// The bytes of a text up to its last complete UTF-8 character: a character cut between two
// pieces is passed on whole with the next one.
size_t CompleteUtf8Size(std::string_view text) {
  const size_t n = text.size();
  // Three steps back are enough, since a character has at most four bytes and a cut one lacks at
  // least its last. A text ending in E4 BD meets BD, then E4, which wants 3 bytes but has 2, so
  // the result is n - 2; with the third byte there it is n.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? n - back : n;
  }
  // Reached for an empty text and for one ending in three continuation bytes, such as a complete
  // four-byte character: nothing is held back.
  return n;
}

// Runs one streamed turn. Run repeats Iterate, which makes a model call, during which OnDelta
// sends pieces, and then passes the response to ToolPath or FinalPath. st_ lasts for the turn and
// call_ for one model call. The constructor arguments are kept as references and must outlive the
// object.
class StreamTurn {
 public:
  StreamTurn(Session& s, const Context& ctx, const TurnScope& scope, TurnState& st, const StreamEmitter& emit)
      : s_(s), ctx_(ctx), scope_(scope), st_(st), emit_(emit),
        runner_(turnToolRunner(scope, tools::kRuntimeAssistant)) {}

  Status Run() {
    const TurnLimits& l = st_.Limits;
    // Continuations come on top of the first segment: with MaxIterations 1 and MaxContinuations 3
    // there are four segments and at most four iterations.
    for (st_.Continuation = 0; st_.Continuation <= l.MaxContinuations; ++st_.Continuation) {
      if (st_.Continuation > 0) StartContinuation();
      for (st_.Iteration = 0; st_.Iteration < l.MaxIterations; ++st_.Iteration) {
        // An empty optional means another iteration; a status, success or error, ends the turn.
        std::optional<Status> done = Iterate();
        if (done) return std::move(*done);
      }
      if (st_.Continuation < l.MaxContinuations) {
        log::Info().Int("continuation", st_.Continuation).Int("globalIter", st_.GlobalIter)
            .Msg("iteration limit reached, will auto-continue");
      }
    }
    log::Error().Int("globalIter", st_.GlobalIter).Int("roundUsageTotalTokens", st_.Usage.TotalTokens)
        .Int("executionSegmentUsageTokens", st_.Usage.UsageSegment)
        .Int("currentRequestPromptTokens", st_.Usage.CurrentPrompt)
        .Int("peakRequestPromptTokens", st_.Usage.PeakPrompt).Int("continuations", l.MaxContinuations)
        .Msg("agent loop exhausted all iterations and continuations");
    // The second number counts segments, the first included, hence the + 1.
    return Err("agent loop exceeded {} iterations across {} continuations", st_.GlobalIter, l.MaxContinuations + 1);
  }

 private:
  // ---- events ----
  void Delta(std::string_view content) { emit_(models::TurnDelta::Text(std::string(content))); }
  void Clear() { emit_(models::TurnDelta::Clear()); }
  void EmitStep(models::MessageStep step) { emit_(std::move(step)); }
  void Warning(std::string_view text) {
    models::MessageStep step;
    step.type = "warning";
    step.content = std::string(text);
    EmitStep(std::move(step));
  }
  void Thinking(std::string content, std::string id = {}) {
    models::MessageStep step;
    step.type = "thinking";
    step.content = std::move(content);
    step.toolCallId = std::move(id);
    EmitStep(std::move(step));
  }
  // Thinking that became visible during the stream, under the call's thinking identifier.
  void StreamedThinking(std::string text) {
    // Blank text sends no step and leaves ThinkingStepEmitted as it was, so the flag stands for a
    // step the page really got.
    if (base::TrimSpace(text).empty()) return;
    call_.ThinkingStepEmitted = true;
    Thinking(std::move(text), call_.ThinkingStepID);
  }
  // The part of the visible text not sent yet.
  void VisibleDelta(std::string_view visible) {
    // Relies on the visible text growing only at its end: with 10 bytes sent and 14 visible, the
    // last 4 go out. A text that did not grow sends nothing.
    if (visible.size() <= call_.VisibleStreamedSize) return;
    Delta(visible.substr(call_.VisibleStreamedSize));
    call_.VisibleStreamedSize = visible.size();
  }

  void StartContinuation() {
    const TurnLimits& l = st_.Limits;
    log::Info().Int("continuation", st_.Continuation).Int("maxCont", l.MaxContinuations)
        .Int("globalIter", st_.GlobalIter).Int("roundUsageTotalTokens", st_.Usage.TotalTokens)
        .Int("executionSegmentUsageTokens", st_.Usage.UsageSegment).Msg("auto-continuing agent loop");
    Warning(continuationWarning(st_.Continuation, l.MaxContinuations));
    // Appended before the segment's first request is built, so that request carries the reminder
    // along with the user's text.
    s_.AppendControlMessage(userTextMessage(continuationReminderContent(st_.Text)));
    // Only the segment's count starts again; TotalTokens keeps running for the whole turn.
    st_.Usage.UsageSegment = 0;
  }

  // ---- the model call ----
  void OnDelta(const models::StreamDelta& d, bool tools_offered) {
    if (!base::TrimSpace(d.ReasoningContent).empty()) {
      call_.StreamedReasoning += d.ReasoningContent;
      emit_(models::TurnDelta::Reasoning(d.ReasoningContent));
      StreamedThinking(call_.Thinking.Append(d.ReasoningContent));
    }
    // The flag is all that is needed here, as the calls themselves are taken from the finished
    // response in Iterate.
    if (d.ToolCallStarted || !d.ToolCalls.empty()) {
      call_.ToolCallStarted = true;
      return;
    }
    if (d.Content.empty()) return;
    call_.StreamedContent.Append(d.Content);
    if (call_.StreamedContent.HasToolMarkup()) {
      call_.ToolCallStarted = true;
      // Text already shown turned out to lead into a tool call, so it is taken back. With the size
      // reset and SuppressToolMarkup set below, later markup pieces of this call do not clear
      // again.
      if (!call_.SuppressToolMarkup && call_.VisibleStreamedSize > 0) {
        Clear();
        call_.VisibleStreamedSize = 0;
        call_.StreamingAnswer = false;
      }
      call_.SuppressToolMarkup = true;
      return;
    }
    if (std::string_view think = call_.StreamedContent.ThinkContent(); !think.empty()) {
      // The subtraction needs ThinkContent() to be a view into text(), not a copy. The offset
      // identifies the block and stays valid when the text's buffer moves as it grows.
      const size_t begin = static_cast<size_t>(think.data() - call_.StreamedContent.text().data());
      if (begin != call_.ThinkBegin) {  // another block
        call_.ThinkBegin = begin;
        call_.ThinkPassed = 0;
      }
      const size_t complete = CompleteUtf8Size(think);
      // With 7 bytes passed and 10 complete, only the 3 new ones go on; a piece that completes no
      // character waits for the next.
      if (complete > call_.ThinkPassed) {
        StreamedThinking(call_.Thinking.Append(think.substr(call_.ThinkPassed, complete - call_.ThinkPassed)));
        call_.ThinkPassed = complete;
      }
    }
    const std::string_view visible = call_.StreamedContent.Visible();
    if (call_.StreamingAnswer) {
      VisibleDelta(visible);
      return;
    }
    // No answer text while the answer may still be refused for not using the selected MCP tools.
    if (st_.McpToolFirstWanted && !st_.McpToolCalled && !st_.McpToolFirstReminderSent && !st_.ForceFinal &&
        tools_offered) {
      return;
    }
    // Until this says yes, the text only gathers. The first yes sends all of it at once, because
    // VisibleStreamedSize is still 0. Text never released here is sent later, as thinking by
    // ToolPath or in pieces by FinalPath.
    if (shouldStartAnswerStreaming(visible, tools_offered && !st_.ForceFinal)) {
      call_.StreamingAnswer = true;
      VisibleDelta(visible);
    }
  }

  Result<models::Response> Call(models::Request& req) {
    const bool tools_offered = !req.Tools.empty();
    return scope_.agent->Models()->CallStreamWithFallback(
        ctx_, req, [this, tools_offered](const models::StreamDelta& d) { OnDelta(d, tools_offered); });
  }

  models::Request Build(int64_t tool_result_cap) {
    int cut = 0;
    // GlobalIter counts from 1, while the request gets an index from 0. ForceFinal is read here,
    // so it must be decided before the request is built.
    models::Request req = s_.buildRequestWithOpts(st_.ForceFinal, st_.GlobalIter - 1, tool_result_cap, st_.Text,
                                                  st_.IsBootstrap, &cut);
    // The flag belongs to the turn, not the call, so a rebuilt request or a later iteration does
    // not warn again.
    if (cut > 0 && !st_.ResultCutWarned) {
      EmitStep(resultCutWarning(cut));
      st_.ResultCutWarned = true;
    }
    return req;
  }

  void DecideForceFinal() {
    const TurnLimits& l = st_.Limits;
    // "iter_limit" can apply only in the last segment; in earlier ones, running out of iterations
    // leads to a continuation.
    decideForceFinal(st_, st_.Continuation == l.MaxContinuations);
    // This test and the next only write log records; ForceFinal was settled by the call above.
    if (st_.RepeatToolCount >= 3) {
      log::Warn().Str("toolSig", st_.LastToolSig).Int("repeat", st_.RepeatToolCount)
          .Msg("repeated tool calls detected, forcing final response");
    }
    if (st_.EmptyToolOnlyCount >= 4) {
      log::Warn().Str("sessionID", s_.ID()).Int("repeat", st_.EmptyToolOnlyCount)
          .Msg("empty content tool-call loop detected, forcing final response");
    }
    if (st_.ForceFinal) logForceFinal("force final in RunStream", st_, true);
  }

  // One iteration; a value ends the turn.
  std::optional<Status> Iterate() {
    const TurnLimits& l = st_.Limits;
    ++st_.GlobalIter;
    if (ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
    // The count is that of refused responses in a row. The first two are each followed by a
    // correction message; from the third on none is added.
    if (st_.HallucinationCount == 1 || st_.HallucinationCount == 2) {
      s_.AppendControlMessage(userTextMessage(hallucinationFixContent(s_)));
    }
    DecideForceFinal();
    // Runs before Build so that the request is made from the compacted history.
    maybeIntraLoopCompact(s_, ctx_, st_);

    models::Request req = Build(l.MaxToolResultChars);
    st_.Usage.addEstimate(estimateRequestTokenBreakdown(req.SystemPrompt, req.Messages));
    // A budget of 0 or less switches the warning off; reaching the budget exactly already triggers
    // it. The request is sent either way.
    if (l.RequestSoftBudgetTokens > 0 && st_.Usage.CurrentPrompt >= l.RequestSoftBudgetTokens &&
        !st_.PromptBudgetWarned) {
      Warning(softBudgetWarning(st_.Usage.CurrentPrompt, l.RequestSoftBudgetTokens));
      st_.PromptBudgetWarned = true;
    }

    // Must be replaced before Call, because OnDelta writes into it. Flags left from the previous
    // call would make this one look as if its answer had already begun.
    call_ = CallState{};
    call_.ThinkingStepID = "thinking-" + std::to_string(st_.GlobalIter);
    Result<models::Response> resp = Call(req);
    // Done before the result is examined, so the failure and cancel paths below also leave without
    // these messages.
    s_.removeStepControlMessages();
    // A call that fails after a cancel is reported as the cancel, not as a model failure.
    if (!resp && ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
    // A retry is possible only while the page has seen no answer text and no call was announced;
    // otherwise the second attempt would repeat what the first began.
    if (!resp && isContextOverflowError(resp.error()) && !call_.StreamingAnswer && !call_.ToolCallStarted) {
      log::Warn().Err(resp.error()).Int("iteration", st_.GlobalIter)
          .Msg("LLM stream context overflow, compacting session and retrying once");
      s_.Compact(ctx_);  // never fails: a failed summary call falls back to a local summary
      req = Build(overflowToolResultCap(l.Profile));
      // The retry starts its text from nothing, so the offsets into the old text must return to
      // their start values with it.
      call_.StreamedContent.Reset();
      call_.ThinkBegin = std::string::npos;
      call_.ThinkPassed = 0;
      call_.VisibleStreamedSize = 0;
      call_.ThinkingStepEmitted = false;
      // A second overflow is not retried: it falls through to the error return below.
      resp = Call(req);
      if (!resp && ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
    }
    if (!resp) {
      // Every word the model sent before the failure reaches the page, also the start held
      // back while it might still turn into tool markup: the turn keeps it as a cut answer.
      VisibleDelta(call_.StreamedContent.Visible());
      return Wrap(resp.error(), "LLM call failed (iteration {})", st_.GlobalIter);
    }
    if (ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
    if (resp->Content.empty()) resp->Content = call_.StreamedContent.text();
    if (base::IsBlank(resp->ReasoningContent)) resp->ReasoningContent = call_.StreamedReasoning;
    st_.Usage.addResponse(*resp);

    // Dropping these calls under force-final lets the response go on to FinalPath and end the
    // turn, rather than start another tool round.
    if (st_.ForceFinal && allDsmlCalls(resp->ToolCalls)) resp->ToolCalls.clear();
    auto [calls, discarded] = s_.filterValidToolCalls(std::move(resp->ToolCalls));
    // Raised before the two refusals below so that both return with it counted; a response that
    // passes them sets it back to 0.
    ++st_.HallucinationCount;
    // Only a response left without a valid call is refused. When some calls are valid, the turn
    // goes on with those.
    if (calls.empty() && discarded > 0) {
      Clear();
      log::Warn().Int("count", st_.HallucinationCount).Msg("hallucinated tool calls discarded");
      return std::nullopt;
    }
    // The model wrote a call as text that was not parsed. Accepting it would show raw markup as
    // the answer, so the next iteration asks again.
    if (calls.empty() && !st_.ForceFinal && !req.Tools.empty() && models::ContainsDsmlMarkup(resp->Content)) {
      Clear();
      log::Warn().Int("count", st_.HallucinationCount).Msg("DSML tool markup was not parsed into tool calls");
      return std::nullopt;
    }
    st_.HallucinationCount = 0;
    if (!calls.empty()) {
      if (Status ran = ToolPath(*resp, std::move(calls)); !ran) return ran;
      return std::nullopt;
    }
    return FinalPath(*resp, !req.Tools.empty());
  }

  // ---- tools ----
  void ThinkingBeforeTools(const models::Response& resp, std::string& content,
                           const std::vector<models::ToolCall>& calls) {
    // `content` is input and output: the caller stores what is left after the think blocks are
    // split off.
    if (content.empty()) return;
    ThinkingSplit split = splitThinking(content, resp.ReasoningContent);
    content = split.visible;
    // Text written beside a call may be the real answer, so it is kept for acceptedAnswer to weigh
    // against a bare wrap-up.
    st_.AnswerCandidate = rememberAnswerCandidate(st_.AnswerCandidate, split.visible, calls);
    if (std::string shown = sanitizeVisibleThinkingContent(split.visible); !shown.empty()) Thinking(std::move(shown));
    for (const std::string& thought : split.thoughts) {
      std::string shown = sanitizeVisibleThinkingContent(thought);
      if (shown.empty()) continue;
      std::string id;
      if (call_.ThinkingStepEmitted) {  // the first shown block takes over the live step
        id = call_.ThinkingStepID;
        call_.ThinkingStepEmitted = false;
      }
      Thinking(std::move(shown), std::move(id));
    }
  }

  Status ToolPath(const models::Response& resp, std::vector<models::ToolCall> calls) {
    const bool shape = emptyToolOnlyShape(resp, calls);
    const int new_count = shape ? st_.EmptyToolOnlyCount + 1 : 0;
    // The third such response in a row is answered with a reminder. Its calls are neither run nor
    // stored, so no call is left without a result. Setting the count to 3 means one more such
    // response makes it 4, the value DecideForceFinal reports. If the artifact reminder was
    // already sent, the calls run as usual.
    if (shape && st_.EmptyToolOnlyCount == 2 && !st_.ArtifactWriteReminderSent && !st_.ForceFinal) {
      if (call_.StreamingAnswer || call_.ToolCallStarted || call_.VisibleStreamedSize > 0) Clear();
      Warning(kEmptyToolLoopWarning);
      log::Warn().Str("sessionID", s_.ID()).Int("count", new_count)
          .Msg("empty content tool-call loop reminder requested");
      s_.AppendControlMessage(userTextMessage(emptyToolCallLoopReminderContent(st_.Text)));
      st_.ArtifactWriteReminderSent = true;
      st_.EmptyToolOnlyCount = 3;
      return Ok();
    }

    std::string content = resp.Content;
    ThinkingBeforeTools(resp, content, calls);
    if (call_.StreamingAnswer || call_.ToolCallStarted) Clear();
    models::Message assistant;
    assistant.Role = "assistant";
    assistant.Content = std::move(content);
    assistant.ReasoningContent = resp.ReasoningContent;
    assistant.ToolCalls = calls;
    // Stored before any tool runs: the results must follow this message, and cancelTurn closes the
    // newest group in the history, which has to be this one.
    s_.AppendMessage(std::move(assistant));

    std::vector<ToolJob> jobs;
    jobs.reserve(calls.size());
    for (const models::ToolCall& call : calls) {
      if (ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));
      const std::string args = toolArgsJSON(call.Params);
      noteToolSignature(st_, call.Name, args);
      EmitStep(toolCallStep(call, args));
      jobs.push_back(ToolJob{call.Name, call.Params});
    }
    Result<std::vector<ToolOutcome>> ran = runToolBatch(ctx_, std::move(jobs), runner_);
    // On a cancel no outcome is reported, not even of tools that finished; cancelTurn writes error
    // results for the group.
    if (!ran || ctx_.Done()) return std::unexpected(cancelTurn(s_, ctx_));

    bool artifact_due = false;
    std::optional<Error> browser_err;
    for (size_t i = 0; i < calls.size(); ++i) {
      const models::ToolCall& call = calls[i];
      // Outcomes are matched to calls by position, not by the order of finishing: tools ending as
      // 2, 1, 0 are still reported as 0, 1, 2.
      const ToolOutcome& out = (*ran)[i];
      const Error* err = out.err ? &*out.err : nullptr;
      if (shouldRequestBrowserFallback(call.Name, err, st_.BrowserFallbackHintSent, st_.ForceFinal)) {
        log::Warn().Str("sessionID", s_.ID()).Str("tool", call.Name).Err(*err).Msg("browser fallback requested");
        if (!browser_err) browser_err = *err;
      }
      // The call stands left of || so that it runs for each outcome, even when a reminder is
      // already due.
      artifact_due = recordToolOutcome(s_, scope_, st_, call, out) || artifact_due;
      EmitStep(toolResultStep(call, out, st_.Limits.MaxToolResultChars));
      s_.AppendMessage(toolResultMessage(call, out, st_.Limits.MaxToolResultChars));
    }
    // Reminders wait until all results are appended, since a user message among them would split
    // the tool group. Several failed calls give one reminder, with the first error.
    if (browser_err && !st_.BrowserFallbackHintSent) {
      s_.AppendControlMessage(userTextMessage(browserFallbackReminderContent(st_.Text, &*browser_err)));
      st_.BrowserFallbackHintSent = true;
    }
    maybeArtifactWriteReminder(s_, st_, artifact_due);
    Delta("");  // the tool round ended
    st_.EmptyToolOnlyCount = new_count;
    return Ok();
  }

  // ---- the answer ----
  std::optional<Status> FinalPath(const models::Response& resp, bool tools_offered) {
    st_.EmptyToolOnlyCount = 0;
    // A refused answer is not stored; the control message goes into the next request. As each
    // check fires at most once per turn, they cannot refuse answers endlessly.
    if (std::optional<FinalCheck> check = firstFinalCheck(s_, st_, resp.Content, tools_offered)) {
      if (call_.StreamingAnswer || call_.VisibleStreamedSize > 0) Clear();
      if (check->key == kCheckMcpToolFirst) Warning(kMcpToolFirstWarning);
      applyFinalCheck(s_, st_, *check);
      return std::nullopt;
    }
    ThinkingSplit answer = acceptedAnswer(st_, resp);
    for (size_t i = 0; i < answer.thoughts.size(); ++i) {
      std::string shown = sanitizeVisibleThinkingContent(answer.thoughts[i]);
      if (shown.empty()) continue;
      // Only the first thought may take over the live step; the others are sent without an
      // identifier.
      Thinking(std::move(shown), i == 0 && call_.ThinkingStepEmitted ? call_.ThinkingStepID : std::string());
    }
    if (!answer.visible.empty() && !call_.StreamingAnswer) {
      // Pieces are cut by characters, not bytes, so none is split: an answer of 27 characters
      // arrives as 18 and 9.
      for (const std::string& piece : runePieces(answer.visible, kAnswerPieceChars)) Delta(piece);
    }
    storeAcceptedAnswer(s_, scope_, st_, answer.visible, resp.ReasoningContent);
    models::TurnDone done;
    done.content = answer.visible;
    done.reasoningContent = resp.ReasoningContent;
    done.model = resp.Model;
    done.modelCalls = st_.Usage.Collector.ModelCalls;
    // The token counts cover the turn, while content, reasoning and model come from the last
    // response: three responses of 12 tokens give 36.
    done.tokensUsed = st_.Usage.TotalTokens;
    done.inputTokens = st_.Usage.TotalInputTokens;
    done.outputTokens = st_.Usage.TotalOutputTokens;
    done.stoppedByLength = resp.StoppedByLength;
    emit_(std::move(done));
    compactAfterAnswer(s_, ctx_, st_);
    return Ok();
  }

  Session& s_;
  const Context& ctx_;
  const TurnScope& scope_;
  TurnState& st_;
  const StreamEmitter& emit_;
  const ToolRunner runner_;
  CallState call_;
};

}  // namespace

Status runStreamingTurn(Session& session, const Context& ctx, const TurnScope& scope, std::string_view text,
                        const std::vector<models::MessagePart>& parts, const StreamEmitter& emit) {
  TurnState st = beginTurn(session, scope, text, parts);
  // On every way out: the summary record first, then the token report.
  ScopedTokenReport report(session, st.Usage.Collector);
  // Locals are destroyed in reverse order, so declaring this after the report makes it run first.
  // It reads `st` by reference, which therefore has to be declared before both.
  Finally summary([&] {
    logTurnTokenSummary("agent round token summary", session, st.GlobalIter, st.Usage, st.PolicyMode);
  });
  return StreamTurn(session, ctx, scope, st, emit).Run();
}

}  // namespace kelvanto::agent
