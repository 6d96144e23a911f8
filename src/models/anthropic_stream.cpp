// Reading a streamed Messages API answer: one "data:" line at a time, by the "type" inside
// the data (the "event:" lines are not needed and are ignored).
#include "base/json.h"
#include "base/text.h"
#include "models/anthropic.h"

namespace kelvanto::models::anthropic {

namespace {

bool IsUsageEvent(std::string_view type) {
  return type == "message_start" || type == "message_delta" || type == "message_stop";
}

// A count from the event's own usage when it says anything, else from its message's usage,
// else the count stays. Clamped, so the caller's sum of both counts cannot overflow.
void TakeCount(int64_t from_usage, int64_t from_message, int64_t& count) {
  if (from_usage >= 1) {
    count = ClampTokenCount(from_usage);
  } else if (from_message >= 1) {
    count = ClampTokenCount(from_message);
  }
}

}  // namespace

StreamDecoder::StreamDecoder(const Context& ctx, const StreamCallback& on_delta, base::SecretMask mask)
    : ctx_(ctx), onDelta_(on_delta), mask_(std::move(mask)), lines_(kAnthropicMaxLineBytes) {}

Status StreamDecoder::Masked(Status st) const {
  if (st) return st;
  if (streamError_) return std::unexpected(*streamError_);  // masked when it was made
  return std::unexpected(mask_.Mask(st.error()));
}

Status StreamDecoder::Feed(std::string_view chunk) {
  return Masked(lines_.Feed(chunk, [this](std::string_view line) { return HandleLine(line); }));
}

Status StreamDecoder::Finish() {
  KV_TRY(Masked(lines_.Finish([this](std::string_view line) { return HandleLine(line); })));
  // A message ends with "message_stop"; a body that ends before it (a proxy or the server
  // dropped the connection in good order) holds a part of an answer, not an answer.
  if (!stopped_) return Err("stream ended before message_stop");
  return Ok();
}

void StreamDecoder::Emit(const StreamDelta& delta) const {
  if (onDelta_) onDelta_(delta);
}

Status StreamDecoder::HandleLine(std::string_view line) {
  KV_TRY(ctx_.Err());
  std::string_view text = base::TrimSpace(line);
  if (!text.starts_with("data:")) return Ok();
  std::string_view data = base::TrimSpace(text.substr(5));
  if (data.empty() || data == "[DONE]") return Ok();
  auto ev = decodeStreamEvent(data);
  if (!ev) return Ok();
  sawEvent_ = true;
  return HandleEvent(*ev);
}

Status StreamDecoder::HandleEvent(const StreamEvent& ev) {
  if (ev.type == "content_block_start") {
    if (ev.blockType != "tool_use") return Ok();
    if (!toolStarted_) {
      toolStarted_ = true;
      StreamDelta notice;
      notice.ToolCallStarted = true;
      Emit(notice);
    }
    fragments_[ev.index] = Fragment{ev.blockID, ev.blockName, ev.blockInput.value_or(""), false};
  } else if (ev.type == "content_block_delta") {
    if (ev.deltaType == "text_delta" && !ev.deltaText.empty()) {
      content_ += ev.deltaText;
      StreamDelta piece;
      piece.Content = ev.deltaText;
      Emit(piece);
    } else if (ev.deltaType == "input_json_delta") {
      Fragment& f = fragments_[ev.index];
      if (!f.gotDelta) {
        f.arguments = ev.deltaPartialJSON;
        f.gotDelta = true;
      } else {
        f.arguments += ev.deltaPartialJSON;
      }
    }
  } else if (IsUsageEvent(ev.type)) {
    TakeCount(ev.usageOutputTokens, ev.messageOutputTokens, outputTokens_);
    TakeCount(ev.usageInputTokens, ev.messageInputTokens, inputTokens_);
    if (!ev.deltaStopReason.empty()) stopReason_ = ev.deltaStopReason;
    if (ev.type == "message_stop") stopped_ = true;
  } else if (ev.type == "error") {
    // The server gave up on this answer (overloaded, internal error) and ends the stream:
    // what came so far is incomplete and must not pass for a finished answer.
    // Worded as the OpenAI-compatible back-end words it, so both read as the server's own
    // error and not as a broken connection. The error's type, code and status follow as the
    // server's words: a relay's rate limit is told from a conversation too long by them.
    std::string what = !ev.errorMessage.empty() ? ev.errorMessage : std::string("error event in stream");
    streamError_ = mask_.Mask(Error("stream error: " + what + ev.errorWords));
    return std::unexpected(*streamError_);
  }
  return Ok();
}

std::string StreamDecoder::content() const { return std::string(base::TrimSpace(content_)); }

std::vector<ToolCall> StreamDecoder::toolCalls() const {
  std::vector<ToolCall> calls;
  calls.reserve(fragments_.size());
  for (const auto& [index, f] : fragments_) {
    ToolCall call{f.id, f.name, Json()};
    std::string_view args = base::TrimSpace(f.arguments);
    if (!args.empty() && args != "null") {
      auto parsed = base::ParseJson(args);
      if (parsed && parsed->is_object()) call.Params = std::move(*parsed);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace kelvanto::models::anthropic
