#include "stream/coalescer.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kelvanto::stream {

using base::Json;

namespace {

// A text member, else "".
std::string TextOf(const Json& object, std::string_view key) {
  const Json* v = base::ExactMember(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Later pieces bring their other keys to the buffered copy; their texts are gathered apart.
void MergeKeys(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it.key() == "content" || it.key() == "reasoningContentDelta") continue;
    into[it.key()] = it.value();
  }
}

using Batch = std::vector<std::pair<std::string_view, Json>>;

}  // namespace

struct ChatStreamEmitter::Impl : std::enable_shared_from_this<Impl> {
  Impl(rpc::EventSink& s, Scheduler& t) : send(s), timers(t) {}

  rpc::EventSink& send;
  Scheduler& timers;

  // Held from a drain to the end of its delivery, so batches reach `send` whole and in
  // drain order. Taken before `mu`, never inside it.
  std::mutex deliver_mu;
  // Guards the buffers and the timer; never held while `send` runs.
  std::mutex mu;
  std::optional<Scheduler::TaskId> timer;
  bool closed = false;
  std::optional<Json> delta_data;
  std::string content;
  std::string reasoning_content_delta;
  std::optional<Json> thinking_data;
  std::string thinking_content;

  void Deliver(Batch& batch) {
    for (auto& [name, payload] : batch) send.Emit(name, payload);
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
  Json TakeThinking() {
    Json step = std::move(*thinking_data);
    step["content"] = std::move(thinking_content);
    thinking_data.reset();
    thinking_content.clear();
    return step;
  }

  // Under mu.
  Batch Drain() {
    StopTimer();
    Batch batch;
    if (delta_data) {
      Json delta = std::move(*delta_data);
      if (!content.empty()) {
        delta["content"] = std::move(content);
      } else {
        delta.erase("content");
      }
      if (!reasoning_content_delta.empty()) {
        delta["reasoningContentDelta"] = std::move(reasoning_content_delta);
      } else {
        delta.erase("reasoningContentDelta");
      }
      delta_data.reset();
      content.clear();
      reasoning_content_delta.clear();
      batch.emplace_back("chat:delta", std::move(delta));
    }
    if (thinking_data) batch.emplace_back("chat:step", TakeThinking());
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

  bool bufferDelta(const Json& payload) {
    if (!payload.is_object()) return false;
    if (const Json* clear = base::ExactMember(payload, "clear"); clear && clear->is_boolean() && clear->get<bool>()) {
      return false;
    }
    std::string text = TextOf(payload, "content");
    std::string reasoning = TextOf(payload, "reasoningContentDelta");
    if (text.empty() && reasoning.empty()) return false;
    bool full;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      if (delta_data) {
        MergeKeys(*delta_data, payload);
      } else {
        delta_data = payload;
      }
      content += text;
      reasoning_content_delta += reasoning;
      ArmTimer();
      full = content.size() + reasoning_content_delta.size() >= kCoalesceBytes;
    }
    if (full) Flush();
    return true;
  }

  bool bufferThinkingStep(const Json& payload) {
    if (!payload.is_object()) return false;
    const Json* type = base::ExactMember(payload, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "thinking") return false;
    std::string text = TextOf(payload, "content");
    if (text.empty()) return false;
    // Releasing the previous step is a delivery: it must not overtake a batch being sent.
    std::unique_lock deliver(deliver_mu);
    Batch released;
    bool full;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      if (thinking_data && TextOf(*thinking_data, "toolCallId") != TextOf(payload, "toolCallId")) {
        released.emplace_back("chat:step", TakeThinking());  // a buffered delta stays buffered
      }
      if (thinking_data) {
        MergeKeys(*thinking_data, payload);
      } else {
        thinking_data = payload;
      }
      thinking_content += text;
      ArmTimer();
      full = thinking_content.size() >= kCoalesceBytes;
    }
    Deliver(released);
    if (full) FlushDelivering();
    return true;
  }

  void Emit(std::string_view name, const Json& payload) {
    if (name == "chat:delta" && bufferDelta(payload)) return;
    if (name == "chat:step" && bufferThinkingStep(payload)) return;
    // Everything buffered before this event goes first, and nothing may slip in between.
    std::lock_guard deliver(deliver_mu);
    FlushDelivering();
    send.Emit(name, payload);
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

ChatStreamEmitter::ChatStreamEmitter(rpc::EventSink& send, Scheduler& timers)
    : impl_(std::make_shared<Impl>(send, timers)) {}

ChatStreamEmitter::~ChatStreamEmitter() { Close(); }

void ChatStreamEmitter::Emit(std::string_view name, const Json& payload) { impl_->Emit(name, payload); }
void ChatStreamEmitter::Flush() { impl_->Flush(); }
void ChatStreamEmitter::Close() { impl_->Close(); }

}  // namespace kelvanto::stream
