#pragma once
// The events of a streamed turn as they travel inside the process: from the agent through
// the coalescing emitter to the turn's sender. They stay typed until they leave for the page,
// where TurnEventJson gives each its payload.
//
//   "chat:delta"  TurnDelta    a piece of the visible answer or of the live reasoning, a
//                              take-back of the answer shown so far, or the end of a tool round
//   "chat:step"   MessageStep  one entry of the turn's timeline
//   "chat:done"   TurnDone     the accepted answer and the turn's usage
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.h"
#include "models/message.h"
#include "models/message_step.h"

namespace kelvanto::models {

struct TurnDelta {
  std::string content;                // "" with no reasoning: a tool round ended
  std::string reasoningContentDelta;  // a piece of the live reasoning
  bool clear = false;                 // the answer shown so far is taken back
  // A merged delta names its texts in the order they first arrived, so a delta that began
  // with reasoning lists "reasoningContentDelta" before "content".
  bool reasoningFirst = false;

  static TurnDelta Text(std::string text) {
    TurnDelta d;
    d.content = std::move(text);
    return d;
  }
  static TurnDelta Reasoning(std::string text) {
    TurnDelta d;
    d.reasoningContentDelta = std::move(text);
    d.reasoningFirst = true;
    return d;
  }
  static TurnDelta Clear() {
    TurnDelta d;
    d.clear = true;
    return d;
  }
  bool operator==(const TurnDelta&) const = default;
};

struct TurnDone {
  std::string content;
  std::optional<std::string> reasoningContent;  // a code turn reports none
  std::string model;
  std::vector<ModelCall> modelCalls;
  int64_t tokensUsed = 0;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  // The answer ended at the model's output-token limit; the chat layer marks it so.
  bool stoppedByLength = false;
};

using TurnEvent = std::variant<TurnDelta, MessageStep, TurnDone>;

// "chat:delta", "chat:step" or "chat:done".
std::string_view TurnEventName(const TurnEvent& event);

// The payloads as the page reads them.
// A delta: {"content", "clear": true} when it takes back; else "content" unless the text is
// empty beside some reasoning, and "reasoningContentDelta" when not empty.
void to_json(base::Json& j, const TurnDelta& d);
// "content", "reasoningContent" (when reported), "model", "modelCalls" (a list, also when
// empty), "tokensUsed", "inputTokens", "outputTokens".
void to_json(base::Json& j, const TurnDone& d);
base::Json TurnEventJson(const TurnEvent& event);

// Receives the events of one streamed turn. Emit is called one event at a time unless the
// implementation says otherwise.
class TurnEventSink {
 public:
  virtual ~TurnEventSink() = default;
  virtual void Emit(const TurnEvent& event) = 0;
};

}  // namespace kelvanto::models
