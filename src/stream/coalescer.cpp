#include "stream/coalescer.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvanto::stream {

using models::MessageStep;
using models::TurnDelta;
using models::TurnEvent;

namespace {

// A later piece of a thinking step brings its other fields to the buffered one; the texts
// are gathered apart.
void MergeFields(MessageStep& into, const MessageStep& from) {
  if (!from.phase.empty()) into.phase = from.phase;
  if (from.meta.is_object() && !from.meta.empty()) into.meta = from.meta;
  if (!from.toolName.empty()) into.toolName = from.toolName;
  if (!from.toolParams.empty()) into.toolParams = from.toolParams;
  if (!from.intent.empty()) into.intent = from.intent;
}

using Batch = std::vector<TurnEvent>;

}  // namespace

struct ChatStreamEmitter::Impl : std::enable_shared_from_this<Impl> {
  Impl(models::TurnEventSink& s, Scheduler& t) : send(s), timers(t) {}

  models::TurnEventSink& send;
  Scheduler& timers;

  // Held from a drain to the end of its delivery, so batches reach `send` whole and in
  // drain order. Taken before `mu`, never inside it.
  std::mutex deliver_mu;
  // Guards the buffers and the timer; never held while `send` runs.
  std::mutex mu;
  std::optional<Scheduler::TaskId> timer;
  bool closed = false;
  std::optional<TurnDelta> delta;         // the texts gathered so far, in the first piece's order
  std::optional<MessageStep> thinking;    // the first piece's fields, the texts gathered

  void Deliver(Batch& batch) {
    for (const TurnEvent& event : batch) send.Emit(event);
  }

  // Under mu.
  void StopTimer() {
    if (timer) {
      timers.Cancel(*timer);
      timer.reset();
    }
  }

  // Under mu.
  void ArmTimer() {
    if (timer || closed) return;
    std::weak_ptr<Impl> self = weak_from_this();
    timer = timers.After(kCoalesceWindow, [self] {
      if (auto impl = self.lock()) impl->Flush();
    });
  }

  // Under mu.
  MessageStep TakeThinking() {
    MessageStep step = std::move(*thinking);
    thinking.reset();
    return step;
  }

  // Under mu.
  Batch Drain() {
    StopTimer();
    Batch batch;
    if (delta) {
      batch.emplace_back(std::move(*delta));
      delta.reset();
    }
    if (thinking) batch.emplace_back(TakeThinking());
    return batch;
  }

  // Under deliver_mu.
  void FlushDelivering() {
    Batch batch;
    {
      std::lock_guard lock(mu);
      batch = Drain();
    }
    Deliver(batch);
  }

  void Flush() {
    std::lock_guard deliver(deliver_mu);
    FlushDelivering();
  }

  bool bufferDelta(const TurnDelta& piece) {
    if (piece.clear) return false;
    if (piece.content.empty() && piece.reasoningContentDelta.empty()) return false;
    bool full;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      if (delta) {
        delta->content += piece.content;
        delta->reasoningContentDelta += piece.reasoningContentDelta;
      } else {
        delta = piece;
      }
      ArmTimer();
      full = delta->content.size() + delta->reasoningContentDelta.size() >= kCoalesceBytes;
    }
    if (full) Flush();
    return true;
  }

  bool bufferThinkingStep(const MessageStep& piece) {
    if (piece.type != "thinking" || piece.content.empty()) return false;
    // Releasing the previous step is a delivery: it must not overtake a batch being sent.
    std::unique_lock deliver(deliver_mu);
    Batch released;
    bool full;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      if (thinking && thinking->toolCallId != piece.toolCallId) {
        released.emplace_back(TakeThinking());  // a buffered delta stays buffered
      }
      if (thinking) {
        MergeFields(*thinking, piece);
        // A piece holding the whole thought so far (a finished response's thinking after its
        // streamed pieces) replaces it rather than repeating it.
        if (piece.content.starts_with(thinking->content)) {
          thinking->content = piece.content;
        } else {
          thinking->content += piece.content;
        }
      } else {
        thinking = piece;
      }
      ArmTimer();
      full = thinking->content.size() >= kCoalesceBytes;
    }
    Deliver(released);
    if (full) FlushDelivering();
    return true;
  }

  void Emit(const TurnEvent& event) {
    if (const auto* d = std::get_if<TurnDelta>(&event); d && bufferDelta(*d)) return;
    if (const auto* s = std::get_if<MessageStep>(&event); s && bufferThinkingStep(*s)) return;
    // Everything buffered before this event goes first, and nothing may slip in between.
    std::lock_guard deliver(deliver_mu);
    FlushDelivering();
    send.Emit(event);
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;  // from here on nothing is buffered, so the flush below empties it for good
      StopTimer();
    }
    Flush();
  }
};

ChatStreamEmitter::ChatStreamEmitter(models::TurnEventSink& send, Scheduler& timers)
    : impl_(std::make_shared<Impl>(send, timers)) {}

ChatStreamEmitter::~ChatStreamEmitter() { Close(); }

void ChatStreamEmitter::Emit(const TurnEvent& event) { impl_->Emit(event); }
void ChatStreamEmitter::Flush() { impl_->Flush(); }
void ChatStreamEmitter::Close() { impl_->Close(); }

}  // namespace kelvanto::stream
