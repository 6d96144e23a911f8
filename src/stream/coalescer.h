#pragma once
// Coalescing of a streamed turn's events. The agent reports a text or reasoning chunk per
// "chat:delta" and a piece of visible thinking per "chat:step"; the emitter merges
// consecutive chunks into one "chat:delta" and consecutive pieces of one thinking step into
// one "chat:step", and releases them at the latest 50 ms after the first buffered piece, at
// once when 512 bytes have gathered, and before any other event. Everything else passes
// through in order.
#include <chrono>
#include <cstddef>
#include <memory>

#include "models/turn_event.h"
#include "stream/scheduler.h"

namespace kelvanto::stream {

inline constexpr std::chrono::milliseconds kCoalesceWindow{50};
inline constexpr size_t kCoalesceBytes = 512;

class ChatStreamEmitter final : public models::TurnEventSink {
 public:
  // `send` receives the output (the turn's event sender); it is called outside the
  // emitter's buffer lock and never by two threads at once, batches in the order they were
  // drained. `send` and `timers` must stay alive until Close has returned.
  ChatStreamEmitter(models::TurnEventSink& send, Scheduler& timers);
  // Closes the emitter when Close was not called.
  ~ChatStreamEmitter() override;
  ChatStreamEmitter(const ChatStreamEmitter&) = delete;
  ChatStreamEmitter& operator=(const ChatStreamEmitter&) = delete;

  // Buffers or forwards one event. Safe from any thread (the tool calls of one reply run
  // concurrently).
  void Emit(const models::TurnEvent& event) override;
  // Releases what is buffered: the merged delta first, then the merged thinking step.
  void Flush();
  // Flushes and stops buffering for good; later events are forwarded one by one. Once Close
  // has returned, the emitter never calls `send` again on its own (no timer is left).
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with a pending timer task, which holds it weakly
};

}  // namespace kelvanto::stream
