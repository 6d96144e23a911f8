/*
 * Turns the agent's events into what the page receives, and keeps the turn's answer on the way.
 * Deltas and steps collect in the sender and in the live state; the done event settles the final
 * text from them, saves it as a message, counts it and closes the live state before the page is
 * told. One mutex covers all of this, so events are handled one at a time. Once the turn is
 * stopped, events are still recorded but no longer sent.
 */
#include "chatturn/turn_sender.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::chatturn {

using base::Json;

namespace {

// These notices take the place of an answer in both the page's payload and the stored message, so
// a turn without visible text still leaves something after its question.
constexpr std::string_view kStepsKeptNotice = "本轮模型没有返回可见正文；已保留执行过程，请查看上方步骤。";
constexpr std::string_view kToolsKeptNotice = "本轮模型没有返回可见正文；已保留工具调用过程，请查看上方步骤。";
constexpr std::string_view kReasoningOnlyNotice = "本轮模型只返回了推理内容，没有返回可见正文。";
constexpr std::string_view kCallsOnlyNotice = "本轮模型调用已完成，但没有返回可见正文。";

}  // namespace

// Picks the first source that is not blank: the finished text, the streamed text, a notice about
// steps, then one about reasoning, then one about calls. The first step that has anything decides
// its notice: a step with only a toolName followed by one with content gives kToolsKeptNotice.
std::string completedAssistantContent(std::string_view content, std::string_view streamed,
                                      std::string_view reasoning, const std::vector<chat::ChatMessageStep>& steps,
                                      const std::vector<models::ModelCall>& calls) {
  if (!base::IsBlank(content)) return std::string(content);
  if (!base::IsBlank(streamed)) return std::string(streamed);
  for (const chat::ChatMessageStep& s : steps) {
    if (!base::IsBlank(s.content)) return std::string(kStepsKeptNotice);
    if (!base::IsBlank(s.toolName) || !base::IsBlank(s.intent)) return std::string(kToolsKeptNotice);
  }
  if (!base::IsBlank(reasoning)) return std::string(kReasoningOnlyNotice);
  if (!calls.empty()) return std::string(kCallsOnlyNotice);
  // Empty tells completeDone that there is nothing to store.
  return "";
}

// chat, out and clock are held by reference and must outlive the sender. live, control and
// end_live may be empty; each is tested before use.
ChatStreamEventSender::ChatStreamEventSender(TurnIdentity turn, chat::Chat& chat, rpc::EventSink& out,
                                             std::shared_ptr<stream::ChatStreamState> live,
                                             std::shared_ptr<const chat::ChatStreamControl> control,
                                             const base::Clock& clock, std::function<void()> end_live)
    : turn_(std::move(turn)),
      chat_(chat),
      out_(out),
      live_(std::move(live)),
      control_(std::move(control)),
      clock_(clock),
      end_live_(std::move(end_live)) {}

// Returns a copy taken under the lock. runTurn asks for it after flushing the emitter, so that
// text still held back there is included.
std::string ChatStreamEventSender::StreamedText() const {
  std::lock_guard lock(mu_);
  return streamed_;
}

std::vector<chat::ChatMessageStep> ChatStreamEventSender::RawSteps() const {
  std::lock_guard lock(mu_);
  return raw_steps_;
}

// The lock is held through saving and sending, which keeps the page's events in the order they
// were handled; a slow save or sink holds up the next event.
void ChatStreamEventSender::Emit(const models::TurnEvent& event) {
  std::lock_guard lock(mu_);
  const std::string_view name = models::TurnEventName(event);
  Json payload = models::TurnEventJson(event);
  payload["_botId"] = turn_.bot_id;
  payload["_sessionId"] = turn_.session_id;
  if (const auto* done = std::get_if<models::TurnDone>(&event)) {
    // Without both identifiers nothing is saved, and the done payload goes out without times or a
    // final text worked out here.
    if (!turn_.bot_id.empty() && !turn_.session_id.empty()) completeDone(*done, payload);
    // The answer is saved: from here the stored message, not the live state, is the truth.
    if (end_live_) end_live_();
  } else if (const auto* step = std::get_if<models::MessageStep>(&event)) {
    raw_steps_.push_back(*step);
    if (live_) live_->addStep(*step);
  } else {
    // std::get throws for anything but a delta, so a new kind of event needs its own branch above.
    onDelta(std::get<models::TurnDelta>(event));
  }
  // A stopped turn keeps its record (the answer above is saved) but shows nothing more.
  if (control_ && control_->isStopped()) return;
  out_.Emit(name, payload);
  // Sent after the done event, so the page has the answer before it hears that the session is
  // finished. A failed save is reported last.
  if (std::holds_alternative<models::TurnDone>(event)) {
    out_.Emit("chat:session-done", Json{{"botId", turn_.bot_id}, {"sessionId", turn_.session_id}});
  }
  if (!save_error_.empty()) {
    out_.Emit("chat:error",
              Json{{"_botId", turn_.bot_id}, {"_sessionId", turn_.session_id}, {"error", std::move(save_error_)}});
    // A moved-from string has no guaranteed value; clearing it keeps the error from being sent
    // again with a later event.
    save_error_.clear();
  }
}

// Under mu_.
void ChatStreamEventSender::onDelta(const models::TurnDelta& delta) {
  if (!delta.content.empty()) {
    streamed_ += delta.content;
    if (live_) live_->appendDelta(delta.content);
  }
  if (!base::IsBlank(delta.reasoningContentDelta) && live_) live_->appendReasoning(delta.reasoningContentDelta);
  // Handled after the append, so text in the same delta goes too: "ab" plus a delta "c" with clear
  // leaves "". Reasoning already collected stays.
  if (delta.clear) {
    streamed_.clear();
    if (live_) live_->clearContent();
  }
}

// Under mu_.
void ChatStreamEventSender::completeDone(const models::TurnDone& done, Json& payload) {
  // The clock is read once, so payload, record and id agree. Started at 1000 and completed at 4500
  // gives a duration of 3500 and the id "a-4500".
  const int64_t completed_at = base::UnixMilli(clock_.Now());
  payload["startedAt"] = turn_.started_at;
  payload["completedAt"] = completed_at;
  payload["durationMs"] = completed_at - turn_.started_at;

  std::string model = done.model.empty() ? turn_.model : done.model;
  std::vector<models::ModelCall> calls = done.modelCalls;
  if (live_) {
    live_->setModel(model);
    live_->setModelCalls(calls);
  }
  std::vector<chat::ChatMessageStep> steps = live_ ? live_->stepsSnapshot() : std::vector<chat::ChatMessageStep>{};
  payload["steps"] = Json(steps);

  std::string reasoning(base::TrimSpace(live_ ? live_->reasoningSnapshot() : std::string()));
  // The streamed reasoning wins; the done event's own is used only when none was collected, and is
  // then written back so the live state matches.
  if (reasoning.empty()) {
    reasoning = done.reasoningContent.value_or("");
    if (!base::IsBlank(reasoning) && live_) live_->setReasoning(reasoning);
  }
  payload["reasoningContent"] = reasoning;

  std::string final_text = completedAssistantContent(done.content, streamed_, reasoning, steps, calls);
  // The marker also follows a notice, but an empty text stays empty and so is not stored as a bare
  // marker.
  if (done.stoppedByLength && !final_text.empty()) final_text += kLengthLimitMarker;
  payload["content"] = final_text;
  // The done event is still sent, with empty content, but no message is saved and the session's
  // counts do not change.
  if (final_text.empty()) return;

  chat::ChatMessageRecord record;
  record.id = "a-" + std::to_string(completed_at);
  record.role = "assistant";
  record.content = std::move(final_text);
  record.reasoningContent = std::move(reasoning);
  record.timestamp = completed_at;
  record.startedAt = turn_.started_at;
  record.completedAt = completed_at;
  record.durationMs = completed_at - turn_.started_at;
  record.model = std::move(model);
  record.modelCalls = std::move(calls);
  record.tokensUsed = done.tokensUsed;
  record.inputTokens = done.inputTokens;
  record.outputTokens = done.outputTokens;
  record.steps = std::move(steps);
  // The payload was filled before this point because the text, reasoning and steps are moved into
  // the record. The id the page gets is the one the store returns.
  auto saved = chat_.messages().SaveChatMessage(turn_.bot_id, turn_.session_id, std::move(record));
  if (saved && !base::IsBlank(saved->id)) {
    payload["messageId"] = saved->id;
    payload["id"] = saved->id;
  } else if (!saved) {
    log::Warn().Str("botID", turn_.bot_id).Str("sessionID", turn_.session_id).Err(saved.error())
        .Msg("failed to save assistant message");
    // The page shows the answer from the done event; it must also learn it was not kept.
    save_error_ = "save assistant message: " + saved.error().text();
  }
  // Adds one message and this answer's tokens. A failure here is only logged; the page is not
  // told.
  if (auto counted = chat_.sessions().IncrementSessionStats(turn_.bot_id, turn_.session_id, done.tokensUsed, 1);
      !counted) {
    log::Warn().Str("botID", turn_.bot_id).Str("sessionID", turn_.session_id).Err(counted.error())
        .Msg("failed to increment session stats");
  }
}

}  // namespace kelvanto::chatturn
