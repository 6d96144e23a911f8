/*
 * Collects what a running turn has produced so far and hands out copies of it as JSON. The turn
 * writes through one ChatStreamState, whose mutex guards the changing fields; the identifiers and
 * start time are const and need no lock. ChatStreamStates finds that object by session key under a
 * mutex of its own. A snapshot copies the shared_ptr under the table's lock, lets go and then
 * takes the state's lock, so a long copy does not hold up other sessions.
 */
#include "stream/live_state.h"

#include <utility>

#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kelvanto::stream {

std::string mergeThinking(std::string_view stored, std::string_view piece) {
  std::string_view a = base::TrimSpace(stored);
  std::string_view b = base::TrimSpace(piece);
  if (b.empty()) return std::string(a);
  // A piece that starts with the stored text replaces it: "A" then "A and B" gives "A and B". One
  // that matches its end adds nothing. Other text is joined on without a space, since trimming
  // removed any at the seam.
  if (a.empty() || b.starts_with(a)) return std::string(b);
  if (a.ends_with(b)) return std::string(a);
  return std::string(a) + std::string(b);
}

namespace {

// Keeps the new step's fields and takes over just the content, so a phase set in the stored step
// is gone when the new one has none. Stored "run ls" with new "  " stays "run ls".
StreamStep MergeStep(const StreamStep& stored, StreamStep next) {
  if (stored.type == "thinking" && next.type == "thinking") {
    next.content = mergeThinking(stored.content, next.content);
  } else if (base::IsBlank(next.content)) {
    next.content = stored.content;
  }
  return next;
}

}  // namespace

ChatStreamState::ChatStreamState(std::string bot_id, std::string session_id, std::string model,
                                 const base::Clock& clock)
    : bot_id_(std::move(bot_id)),
      session_id_(std::move(session_id)),
      started_at_(base::UnixMilli(clock.Now())),
      assistant_id_("stream-" + std::to_string(started_at_)),
      model_(std::move(model)) {}

void ChatStreamState::appendDelta(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  content_ += text;
}

void ChatStreamState::clearContent() {
  std::lock_guard lock(mu_);
  content_.clear();
}

void ChatStreamState::appendReasoning(std::string_view text) {
  if (base::IsBlank(text)) return;
  std::lock_guard lock(mu_);
  reasoning_ += text;
}

void ChatStreamState::setReasoning(std::string text) {
  std::lock_guard lock(mu_);
  reasoning_ = std::move(text);
}

std::string ChatStreamState::reasoningSnapshot() const {
  std::lock_guard lock(mu_);
  return reasoning_;
}

void ChatStreamState::setModel(std::string model) {
  if (model.empty()) return;
  std::lock_guard lock(mu_);
  model_ = std::move(model);
}

void ChatStreamState::setModelCalls(std::vector<models::ModelCall> calls) {
  std::lock_guard lock(mu_);
  model_calls_ = std::move(calls);
}

void ChatStreamState::addStep(StreamStep step) {
  if (step.type.empty() || (step.type == "thinking" && base::IsBlank(step.content))) return;
  std::lock_guard lock(mu_);
  if (!step.toolCallId.empty()) {
    for (StreamStep& stored : steps_) {
      if (stored.type == step.type && stored.toolCallId == step.toolCallId) {
        // Replaced in place, so the step keeps its position in the timeline. step is moved from
        // only on this returning path, so push_back below gets it whole.
        stored = MergeStep(stored, std::move(step));
        return;
      }
    }
  }
  steps_.push_back(std::move(step));
}

std::vector<StreamStep> ChatStreamState::stepsSnapshot() const {
  std::lock_guard lock(mu_);
  return steps_;
}

Json ChatStreamState::snapshot() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  j["active"] = true;
  j["botId"] = bot_id_;
  j["sessionId"] = session_id_;
  j["assistantId"] = assistant_id_;
  j["content"] = content_;
  j["reasoningContent"] = reasoning_;
  j["model"] = model_;
  // An empty list of calls also comes out as null.
  j["modelCalls"] = model_calls_ && !model_calls_->empty() ? Json(*model_calls_) : Json(nullptr);
  j["steps"] = Json(steps_);
  j["startedAt"] = started_at_;
  return j;
}

std::string StreamKey(std::string_view bot_id, std::string_view session_id) {
  std::string key;
  key.reserve(bot_id.size() + 1 + session_id.size());
  key.append(bot_id).append(":").append(session_id);
  return key;
}

void ChatStreamStates::Put(const std::string& key, std::shared_ptr<ChatStreamState> state) {
  std::lock_guard lock(mu_);
  states_[key] = std::move(state);
}

std::shared_ptr<ChatStreamState> ChatStreamStates::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  return it == states_.end() ? nullptr : it->second;
}

void ChatStreamStates::RemoveIf(const std::string& key, const std::shared_ptr<ChatStreamState>& state) {
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  // Compares pointers, not contents: two turns of one session share the key and may carry equal
  // identifiers.
  if (it != states_.end() && it->second == state) states_.erase(it);
}

Json ChatStreamStates::GetChatStreamSnapshot(std::string_view bot_id, std::string_view session_id) const {
  std::shared_ptr<ChatStreamState> state;
  if (!bot_id.empty() && !session_id.empty()) state = Get(StreamKey(bot_id, session_id));
  // Read outside the table's lock: the state has its own.
  return state ? state->snapshot() : Json{{"active", false}};
}

}  // namespace kelvanto::stream
