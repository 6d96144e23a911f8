#pragma once
// The live state of a running turn: what a re-opened or reloaded page needs to rebuild the
// unfinished assistant message (text and reasoning so far, the merged step timeline, the
// model, the start time), and the table of live states by "<botId>:<sessionId>".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "models/message.h"
#include "models/message_step.h"

namespace kelvanto::stream {

using base::Json;

// One entry of a turn's timeline, with the keys of a "chat:step" payload (the record a
// stored message keeps in its "steps").
using StreamStep = models::MessageStep;

// Merges a thinking text: the new piece may repeat the whole thought so far, repeat its
// end, or continue it. Both are trimmed first.
std::string mergeThinking(std::string_view stored, std::string_view piece);

class ChatStreamState {
 public:
  // The state of a turn starting now: assistant identifier "stream-<Unix ms>".
  ChatStreamState(std::string bot_id, std::string session_id, std::string model,
                  const base::Clock& clock = base::SystemClock());

  const std::string& botID() const { return bot_id_; }
  const std::string& sessionID() const { return session_id_; }
  // Also the stream identifier of the session's stream-state file.
  const std::string& assistantID() const { return assistant_id_; }
  int64_t startedAt() const { return started_at_; }

  void appendDelta(std::string_view text);       // an empty text is ignored
  void clearContent();
  void appendReasoning(std::string_view text);   // a blank text is ignored; kept untrimmed
  void setReasoning(std::string text);           // also to empty
  std::string reasoningSnapshot() const;
  void setModel(std::string model);              // an empty model is ignored
  void setModelCalls(std::vector<models::ModelCall> calls);
  // Adds a step, merging it into the first earlier step of the same type and tool-call
  // identifier. Steps without a type, and thinking steps without text, are dropped.
  void addStep(StreamStep step);
  std::vector<StreamStep> stepsSnapshot() const;
  // {"active": true, "botId", "sessionId", "assistantId", "content", "reasoningContent",
  //  "model", "modelCalls" (null until set), "steps" (a list), "startedAt"}; shares nothing
  // with the running turn.
  Json snapshot() const;

 private:
  const std::string bot_id_;
  const std::string session_id_;
  const int64_t started_at_;  // before assistant_id_, which is made from it
  const std::string assistant_id_;

  mutable std::mutex mu_;
  std::string model_;
  std::optional<std::vector<models::ModelCall>> model_calls_;
  std::string content_;
  std::string reasoning_;
  std::vector<StreamStep> steps_;
};

// "<botId>:<sessionId>": the key of a session's running turn.
std::string StreamKey(std::string_view bot_id, std::string_view session_id);

// The live states of the running turns, by StreamKey. Safe from any thread.
class ChatStreamStates {
 public:
  // Stores the state under the key, replacing the state of a replaced turn.
  void Put(const std::string& key, std::shared_ptr<ChatStreamState> state);
  std::shared_ptr<ChatStreamState> Get(const std::string& key) const;
  // Removes the entry only when it still holds `state`, so an ending replaced turn leaves
  // its successor's entry alone.
  void RemoveIf(const std::string& key, const std::shared_ptr<ChatStreamState>& state);
  // The snapshot of the session's running turn; {"active": false} when either identifier
  // is empty or no turn of the session is running.
  Json GetChatStreamSnapshot(std::string_view bot_id, std::string_view session_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ChatStreamState>, std::less<>> states_;
};

}  // namespace kelvanto::stream
