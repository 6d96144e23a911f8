// Reading the Messages API's replies and stream events. Members are matched as the
// configuration decoder matches them (exact name, then ignoring case); a member of the
// wrong type fails the whole value, missing members read as empty or 0.
#include "base/json.h"
#include "base/text.h"
#include "models/anthropic.h"
#include "models/reply_errors.h"

namespace kelvanto::models::anthropic {

namespace {

// Token counts as the wire names them, used for a blocking reply, for a stream event's own "usage"
// and for the "usage" inside an event's "message".
struct WireUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// Only the usage is read from a stream event's "message"; its counts stay apart from the event's
// own in messageInputTokens and messageOutputTokens.
struct WireMessage {
  WireUsage usage;
};

// One struct takes every kind of delta, so members that belong to another kind stay empty.
// stop_sequence is decoded but not copied into StreamEvent.
struct WireDelta {
  std::string type;
  std::string text;
  std::string partial_json;
  std::string stop_reason;
  std::string stop_sequence;
};

// Serves both the "content" elements of a blocking reply and the "content_block" of a stream
// event. The input stays raw JSON because its shape depends on the tool.
struct WireBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  std::optional<Json> input;
};


Status DecodeJson(const Json& j, WireUsage& u, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("input_tokens", u.input_tokens).Field("output_tokens", u.output_tokens);
  return d.Done();
}

Status DecodeJson(const Json& j, WireMessage& m, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("usage", m.usage);
  return d.Done();
}

Status DecodeJson(const Json& j, WireDelta& x, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("type", x.type)
      .Field("text", x.text)
      .Field("partial_json", x.partial_json)
      .Field("stop_reason", x.stop_reason)
      .Field("stop_sequence", x.stop_sequence);
  return d.Done();
}

Status DecodeJson(const Json& j, WireBlock& b, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("type", b.type).Field("text", b.text).Field("id", b.id).Field("name", b.name).Field("input", b.input);
  return d.Done();
}

// An error object read member by member: a relay's error whose code is a number, or whose
// members are of other types, still gives what it holds.
struct ErrorObject {
  std::string type;
  std::string message;
  std::string words;
};

// Has no failure path: a value that is neither text nor object gives three empty strings, so
// callers must record separately that an error was present.
ErrorObject ReadErrorObject(const Json& error) {
  ErrorObject out;
  if (error.is_string()) out.message = error.get<std::string>();  // a bare text is its message
  if (!error.is_object()) return out;
  // Each pair holds a pointer into out, so the copied loop variables still write to the result.
  // With {"type":"x","message":5} the type becomes "x" and the message stays empty.
  for (auto [name, field] : {std::pair{"type", &out.type}, std::pair{"message", &out.message}}) {
    if (const Json* m = base::ExactMember(error, name); m && m->is_string()) *field = m->get<std::string>();
  }
  out.words = ErrorObjectWords(error);
  return out;
}

}  // namespace

// An API error object still decodes successfully, with hasError set; callers have to check that
// before treating the reply as an answer.
Result<Reply> decodeAnthropicResponse(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  std::string id;
  std::string model;
  std::vector<WireBlock> content;
  WireUsage usage;
  // Kept as raw JSON so that an error of an unexpected shape reaches ReadErrorObject instead of
  // failing the reply.
  std::optional<Json> error;
  std::optional<std::string> stop_reason;
  base::ObjectDecoder d(*parsed, "");
  d.Field("id", id).Field("model", model).Field("content", content).Field("usage", usage).Field("error", error)
      .Field("stop_reason", stop_reason);
  // The chained Field calls are checked once, here, before anything is moved into the reply.
  KV_TRY(d.Done());

  Reply reply;
  reply.id = std::move(id);
  reply.model = std::move(model);
  for (WireBlock& b : content) {
    reply.content.push_back(ReplyBlock{std::move(b.type), std::move(b.text), std::move(b.id), std::move(b.name),
                                       b.input ? std::move(*b.input) : Json()});
  }
  reply.inputTokens = usage.input_tokens;
  reply.outputTokens = usage.output_tokens;
  reply.stopReason = stop_reason.value_or("");
  // An explicit null counts as no error. Any other value sets hasError, even {} which leaves the
  // message empty.
  if (error && !error->is_null()) {
    ErrorObject e = ReadErrorObject(*error);
    reply.hasError = true;
    reply.errorType = std::move(e.type);
    reply.errorMessage = std::move(e.message);
    reply.errorWords = std::move(e.words);
  }
  return reply;
}

// Ignores hasError, and takes the model and provider from the caller, not from the reply's own
// "model".
Response toUnifiedResponse(const Reply& reply, std::string_view base_url, std::string_view model) {
  Response resp;
  std::string text;
  // Text blocks are joined without a separator and trimmed once at the end, so " a " and "b " give
  // "a b". Blocks of other types are dropped.
  for (const ReplyBlock& b : reply.content) {
    if (b.type == "text") {
      text += b.text;
    } else if (b.type == "tool_use") {
      // An input that is not an object is passed on as null.
      resp.ToolCalls.push_back(ToolCall{b.id, b.name, b.input.is_object() ? b.input : Json()});
    }
  }
  resp.Content = std::string(base::TrimSpace(text));
  // Both counts are clamped before they are added, so the total agrees with the two reported
  // figures.
  resp.InputTokens = ClampTokenCount(reply.inputTokens);
  resp.OutputTokens = ClampTokenCount(reply.outputTokens);
  resp.TokensUsed = resp.InputTokens + resp.OutputTokens;
  resp.Model = std::string(model);
  resp.Provider = std::string(base_url);
  resp.StoppedByLength = reply.stopReason == kAnthropicLengthStop;
  return resp;
}

// Gives nullopt for invalid JSON, for a value that is not an object, and for an event the member
// decoder rejects.
std::optional<StreamEvent> decodeStreamEvent(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  StreamEvent ev;
  // An error event that carries its error bare, its words a top-level "message" text
  // ({"type":"error","message":"..."}): read as the error object it stands for, so the
  // server's words are not lost for a message that is no message object.
  if (const Json* type = base::ExactMember(*parsed, "type"), *text = base::ExactMember(*parsed, "message");
      type && *type == "error" && text && text->is_string()) {
    const Json* nested = base::ExactMember(*parsed, "error");
    // A copy, because members are erased and added below. A nested error object is preferred;
    // otherwise the event itself serves as the error.
    Json bare = nested && nested->is_object() ? *nested : *parsed;
    // For {"type":"error","error":"overloaded_error","message":"Busy"} this leaves type
    // "overloaded_error" and message "Busy". The event's "type" must go first, or "error" would be
    // reported as the error's type.
    if (!nested || !nested->is_object()) {
      bare.erase("type");  // the event's, not the error's
      bare.erase("error");
      if (nested && nested->is_string()) bare["type"] = *nested;  // "error": "overloaded_error"
    }
    // Matters for a nested error object without a message, which borrows the top-level text; one
    // with its own message keeps it.
    if (!base::ExactMember(bare, "message")) bare["message"] = *text;
    ErrorObject e = ReadErrorObject(bare);
    ev.type = "error";
    ev.errorType = std::move(e.type);
    ev.errorMessage = std::move(e.message);
    ev.errorWords = std::move(e.words);
    return ev;
  }
  WireDelta delta;
  WireBlock block;
  WireMessage message;
  WireUsage usage;
  std::optional<Json> error;
  base::ObjectDecoder d(*parsed, "");
  d.Field("type", ev.type)
      .Field("index", ev.index)
      .Field("delta", delta)
      .Field("content_block", block)
      .Field("message", message)
      .Field("usage", usage)
      .Field("error", error);
  if (!d.Done()) return std::nullopt;
  ev.deltaType = std::move(delta.type);
  ev.deltaText = std::move(delta.text);
  ev.deltaPartialJSON = std::move(delta.partial_json);
  ev.deltaStopReason = std::move(delta.stop_reason);
  ev.blockType = std::move(block.type);
  ev.blockID = std::move(block.id);
  ev.blockName = std::move(block.name);
  // Absent input stays nullopt, while an empty object becomes the text "{}", so the two remain
  // distinguishable.
  if (block.input) ev.blockInput = base::DumpJson(*block.input);
  ev.usageInputTokens = usage.input_tokens;
  ev.usageOutputTokens = usage.output_tokens;
  ev.messageInputTokens = message.usage.input_tokens;
  ev.messageOutputTokens = message.usage.output_tokens;
  // The error's type goes to errorType, apart from the event's own type. A null needs no check
  // here, since ReadErrorObject turns it into empty texts.
  if (error) {
    ErrorObject e = ReadErrorObject(*error);
    ev.errorType = std::move(e.type);
    ev.errorMessage = std::move(e.message);
    ev.errorWords = std::move(e.words);
  }
  return ev;
}

}  // namespace kelvanto::models::anthropic
