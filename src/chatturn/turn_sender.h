#pragma once
// The event sender of one streamed turn: what the turn's emitter delivers after coalescing.
// It keeps the turn's own record of what was streamed (the visible text and every step as it
// came), feeds the live state a reloaded page reads, completes the agent's "chat:done" into
// the final assistant message and saves it, and forwards the events to the page unless the
// turn was stopped. The events arrive typed; here they become the page's JSON. An answer that
// could not be stored is still sent, followed by "chat:error" with the cause.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "chat/chat.h"
#include "models/turn_event.h"
#include "rpc/events.h"
#include "stream/live_state.h"

namespace kelvanto::chatturn {

// What follows the text of an answer the model ended at its output-token limit, so the
// answer reads as unfinished wherever it is read (the page shows it as a mark).
inline constexpr std::string_view kLengthLimitMarker = "\n\n[已达长度上限]";

// The final visible answer of a turn, first rule that applies: the agent's content when not
// blank; the streamed text when not blank; a notice that the steps were kept (a step with
// text) or that the tool calls were kept (a step with a tool name or intent); a notice that
// only reasoning came back; a notice that the model calls ended without text; else "".
std::string completedAssistantContent(std::string_view content, std::string_view streamed,
                                      std::string_view reasoning, const std::vector<chat::ChatMessageStep>& steps,
                                      const std::vector<models::ModelCall>& calls);

struct TurnIdentity {
  std::string bot_id;
  std::string session_id;
  std::string model;   // the session model resolved at preparation
  int64_t started_at;  // t0, Unix milliseconds
};

class ChatStreamEventSender final : public models::TurnEventSink {
 public:
  // `out` receives the events for the page; `control` tells whether the turn was stopped.
  // `end_live` takes the turn's live state out of the table a reloaded page reads; it runs
  // before "chat:done" goes out, so a page that sees the end never finds the turn running.
  ChatStreamEventSender(TurnIdentity turn, chat::Chat& chat, rpc::EventSink& out,
                        std::shared_ptr<stream::ChatStreamState> live,
                        std::shared_ptr<const chat::ChatStreamControl> control, const base::Clock& clock,
                        std::function<void()> end_live = {});

  // One event at a time, whole, in the order of the calls.
  void Emit(const models::TurnEvent& event) override;

  // What was streamed, read by the turn after the agent returned.
  std::string StreamedText() const;
  std::vector<chat::ChatMessageStep> RawSteps() const;

 private:
  void onDelta(const models::TurnDelta& delta);
  void completeDone(const models::TurnDone& done, base::Json& payload);

  const TurnIdentity turn_;
  chat::Chat& chat_;
  rpc::EventSink& out_;
  const std::shared_ptr<stream::ChatStreamState> live_;
  const std::shared_ptr<const chat::ChatStreamControl> control_;
  const base::Clock& clock_;
  const std::function<void()> end_live_;

  mutable std::mutex mu_;
  std::string streamed_;
  std::vector<chat::ChatMessageStep> raw_steps_;  // every "chat:step" in arrival order
  std::string save_error_;  // why the answer was not stored, sent after its done event
};

}  // namespace kelvanto::chatturn
