// The turn's own thread: from "chat:stream-start" to "chat:stream-end".
#include "base/json.h"
#include "base/ignore.h"
#include "base/log.h"
#include "base/text.h"
#include "chatturn/chat_turns.h"
#include "chatturn/turn_job.h"
#include "chatturn/turn_sender.h"
#include "stream/coalescer.h"
#include "tools/code_task_port.h"

namespace kelvanto::chatturn {

using base::Json;

namespace {

constexpr std::string_view kStoppedMarker = "\n\n[已停止]";

}  // namespace

Status ChatTurns::saveUserMessage(const Turn& turn) {
  chat::ChatMessageRecord record;
  record.id = std::string(base::TrimSpace(turn.client_message_id));
  record.role = "user";
  record.content = !base::IsBlank(turn.message) || turn.parts.empty() ? turn.message
                                                                       : models::PartsToPlainText(turn.parts);
  record.parts = turn.parts;
  record.timestamp = turn.started_at;
  KV_TRY(chat_.messages().SaveChatMessage(turn.bot_id, turn.session_id, std::move(record)));
  return Ok();
}

void ChatTurns::runTurn(const Turn& turn) {
  const int64_t t0 = turn.started_at;
  auto live = std::make_shared<stream::ChatStreamState>(turn.bot_id, turn.session_id, turn.model, clock_);
  liveStates_.Put(turn.key, live);
  const Json edge = {{"botId", turn.bot_id}, {"sessionId", turn.session_id}};
  // One timer thread serves the emitter's flush and the heartbeat; it goes last, here.
  std::unique_ptr<stream::Scheduler> timers = makeTimers();
  {
    stream::SessionStreamBeat beat(streamStates_, *timers, turn.ctx, turn.bot_id, turn.session_id,
                                   live->assistantID());
    // A history with damage goes with what reads; the page is told what the model did not see.
    Json start = edge;
    if (!turn.history_damaged.empty()) start["damaged"] = turn.history_damaged;
    events_.Emit("chat:stream-start", start);
    auto end_live = [this, &turn, &live] { liveStates_.RemoveIf(turn.key, live); };
    ChatStreamEventSender sender({turn.bot_id, turn.session_id, turn.model, t0}, chat_, events_, live, turn.control,
                                 clock_, end_live);
    stream::ChatStreamEmitter emitter(sender, *timers);

    agent::ChatMessage msg;
    msg.Body = turn.message;
    msg.Parts = turn.parts;
    msg.SessionKey = turn.session_key;
    msg.Model = turn.model;
    msg.BotCtx = turn.bot;
    msg.HistoryMessages = turn.history;
    msg.AllowedMcpServers = turn.allowed_mcp;
    Status done = turn.agent->ProcessMessageStream(turn.ctx, msg,
                                                   [&emitter](const models::TurnEvent& event) { emitter.Emit(event); });
    emitter.Flush();

    if (!done) {
      end_live();
      endFailedTurn(turn, done.error(), sender.StreamedText(), sender.RawSteps(), t0);
    }
    beat.End(!done, done ? std::string_view() : std::string_view(done.error().text()));
    if (turn.Saves()) {
      if (done) {
        threads_.Spawn([this, ctx = root_.first, bot = turn.bot_id, session = turn.session_id,
                        key = turn.session_key] { summary_.postTurnSummarize(ctx, bot, session, key); });
      } else {
        chat_.sessions().EmitSessionsRefresh(turn.bot_id, turn.session_id);
      }
    }
    emitter.Close();
    events_.Emit("chat:stream-end", edge);
  }
  timers.reset();
  liveStates_.RemoveIf(turn.key, live);
  chat_.core().registry().Unregister(turn.key, turn.control);
}

void ChatTurns::endFailedTurn(const Turn& turn, const Error& err, const std::string& streamed,
                              const std::vector<chat::ChatMessageStep>& steps, int64_t t0) {
  Status ctx_err = turn.ctx.Err();
  const bool canceled = !ctx_err && is(ctx_err.error(), ErrorKind::kCanceled);
  log::Event record = log::Error();
  record.Err(err)
      .Str("botId", turn.bot_id)
      .Str("sessionId", turn.session_id)
      .Bool("ctxCanceled", canceled)
      .Str("partial", base::TruncateRunes(streamed, 100))
      .Int("steps", static_cast<int64_t>(steps.size()))
      .Str("policyMode", turn.agent ? turn.agent->PolicyMode() : "")
      .Str("promptVersion", turn.agent ? turn.agent->SystemPromptVersion() : "")
      .Msg("SendChatStream finished with error");

  const int64_t now = base::UnixMilli(clock_.Now());
  // What was shown of the answer, kept as a message of its own with `mark` after it; its
  // calls are not recorded, since they gave no finished answer.
  auto save_partial = [&](std::string_view mark, std::string_view why) -> bool {
    chat::ChatMessageRecord record;
    record.id = "a-" + std::to_string(now);
    record.role = "assistant";
    record.content = streamed + std::string(mark);
    record.timestamp = now;
    record.startedAt = t0;
    record.completedAt = now;
    record.durationMs = now - t0;
    record.model = turn.model;
    record.steps = steps;
    auto saved = chat_.messages().SaveChatMessage(turn.bot_id, turn.session_id, std::move(record));
    base::IgnoreError(saved, why);
    return saved.has_value();
  };

  if (!canceled) {
    // A failure after part of the answer was shown (the stream was cut, the server gave up
    // mid-answer): that part stays as the cut answer, marked as a crash's cut-off turn is,
    // so neither the page nor the next turn's history takes it for a finished one. Stored
    // before the page learns of the failure, which then reads it. The next turn starts from
    // the stored conversation, as it does after a crash, so the model sees the cut answer
    // with its mark after the question.
    if (!base::IsBlank(streamed) && turn.Saves() &&
        save_partial(kCutMarker, "cut answer not saved; its question stays without an answer")) {
      turn.agent->ResetSession(turn.session_key);
    }
    events_.Emit("chat:error", Json{{"_botId", turn.bot_id}, {"_sessionId", turn.session_id}, {"error", err.text()}});
    events_.Emit("chat:session-done", Json{{"botId", turn.bot_id}, {"sessionId", turn.session_id}, {"failed", true}});
    return;
  }
  tools::recordCodeStopped(turn.ctx);
  // The quit cut off a turn that is still the session's own (not one a newer turn replaced)
  // before it answered anything: the question gets the mark a crash's turn gets at the next
  // start, since the stream state now says the turn ended.
  if (streamed.empty() && turn.Saves() && quitting_.load() &&
      chat_.core().registry().Find(turn.key) == turn.control) {
    SaveInterruptedMark(chat_, turn.bot_id, turn.session_id, now,
                        "turn cut off by the quit not noted; its question stays without an answer");
  }
  if (!streamed.empty() && turn.Saves()) {
    save_partial(kStoppedMarker, "stopped answer not saved; the page keeps what it showed");
  }
  // A stop of this turn's own control told the page already; any other cancellation did not.
  if (!turn.control->isStopped()) {
    events_.Emit("chat:stopped", Json{{"_botId", turn.bot_id},
                                      {"_sessionId", turn.session_id},
                                      {"botId", turn.bot_id},
                                      {"sessionId", turn.session_id},
                                      {"content", streamed},
                                      {"model", turn.model},
                                      {"startedAt", t0},
                                      {"completedAt", now},
                                      {"durationMs", now - t0}});
  }
  events_.Emit("chat:session-done", Json{{"botId", turn.bot_id}, {"sessionId", turn.session_id}, {"stopped", true}});
}

}  // namespace kelvanto::chatturn
