// The wire form of chat completions: request bodies, blocking answers, streamed answers and
// error bodies.
#include <cmath>

#include "base/secret_mask.h"
#include "base/text.h"
#include "models/openai_client.h"
#include "models/reply_errors.h"

namespace kelvanto::models {

namespace {

// A missing member, a null and a value of another type all read as "", so callers need no type
// checks but cannot tell these cases apart. A numeric code such as 429 also reads as "".
std::string StringMember(const Json& object, std::string_view key) {
  const Json* m = base::ExactMember(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Arguments normally come as JSON text; a server that sends an object gets it re-encoded.
std::string ArgumentsText(const Json& function) {
  const Json* m = base::ExactMember(function, "arguments");
  // Null counts as absent here; otherwise it would reach DumpJson and be passed on as if it were
  // the arguments.
  if (!m || m->is_null()) return "";
  if (m->is_string()) return m->get<std::string>();
  return base::DumpJson(*m);
}

// Reasoning arrives as "reasoning_content" (DeepSeek and most compatible servers) or as
// "reasoning" (some newer servers).
const Json* ReasoningMember(const Json& object) {
  // A null or non-string "reasoning_content" does not end the search: "reasoning" is still tried.
  // A non-null result is therefore a string, and the stream reader relies on that.
  const Json* m = base::ExactMember(object, "reasoning_content");
  if (m && m->is_string()) return m;
  m = base::ExactMember(object, "reasoning");
  return m && m->is_string() ? m : nullptr;
}

// These are the protocol's role names, not those of ChatRoleName: kHuman is "user" here and
// "human" there, kAI is "assistant" here and "ai" there.
std::string_view WireRole(ChatRole role) {
  switch (role) {
    case ChatRole::kSystem:
      return "system";
    case ChatRole::kHuman:
      return "user";
    case ChatRole::kAI:
      return "assistant";
    case ChatRole::kTool:
      return "tool";
    case ChatRole::kFunction:
      return "function";
  }
  return "user";
}

// Sorts the parts into content, tool calls and a tool response in one pass, then picks the form of
// "content" from what was found. The order within each group is kept.
Json EncodeMessage(const ChatMessage& message) {
  Json m = Json::object();
  m["role"] = WireRole(message.role);
  // Points into message.parts, so the texts and URLs are not copied until they are written to the
  // JSON.
  std::vector<const ChatPart*> content;
  Json tool_calls = Json::array();
  const ChatPart* response = nullptr;
  for (const ChatPart& part : message.parts) {
    switch (part.kind) {
      case ChatPart::Kind::kText:
      case ChatPart::Kind::kImageURL:
        content.push_back(&part);
        break;
      case ChatPart::Kind::kToolCall:
        tool_calls.push_back({{"id", part.id},
                              {"type", "function"},
                              {"function", {{"name", part.name}, {"arguments", part.arguments}}}});
        break;
      case ChatPart::Kind::kToolResponse:
        if (!response) response = &part;
        break;
    }
  }
  // A tool response takes over the whole message: only the role, the id of the call it answers and
  // its text are sent, and the first response found is the one used.
  if (response) {
    m["tool_call_id"] = response->id;
    m["content"] = response->text;
    return m;
  }
  if (content.empty()) {
    // An assistant message that only calls tools carries no text.
    m["content"] = tool_calls.empty() ? Json("") : Json(nullptr);
  } else if (content.size() == 1 && content[0]->kind == ChatPart::Kind::kText) {
    // One text part goes out as a plain string. Two texts, or a single image, take the list form
    // below, where each entry names its type.
    m["content"] = content[0]->text;
  } else {
    Json parts = Json::array();
    for (const ChatPart* part : content) {
      if (part->kind == ChatPart::Kind::kText) {
        parts.push_back({{"type", "text"}, {"text", part->text}});
      } else {
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", part->url}}}});
      }
    }
    m["content"] = std::move(parts);
  }
  // The member is left out when there are no calls, not sent as an empty list.
  if (!tool_calls.empty()) m["tool_calls"] = std::move(tool_calls);
  return m;
}

Json EncodeTool(const ChatTool& tool) {
  Json function = Json::object();
  function["name"] = tool.name;
  function["description"] = tool.description;
  // The schema is optional and leaves no member behind when unset; the name, description and
  // strict flag are sent in each case.
  if (tool.parameters) function["parameters"] = *tool.parameters;
  function["strict"] = tool.strict;
  return {{"type", "function"}, {"function", std::move(function)}};
}

ChatToolCall DecodeToolCall(const Json& call) {
  ChatToolCall out;
  out.id = StringMember(call, "id");
  out.type = StringMember(call, "type");
  if (const Json* fn = base::ExactMember(call, "function"); fn && fn->is_object()) {
    // Set apart from the name, so that a call without a function object can be told from one whose
    // function has an empty name.
    out.has_function = true;
    out.name = StringMember(*fn, "name");
    out.arguments = ArgumentsText(*fn);
  }
  return out;
}

ChatChoice DecodeChoice(const Json& choice) {
  ChatChoice out;
  out.finish_reason = StringMember(choice, "finish_reason");
  const Json* message = base::ExactMember(choice, "message");
  // Without a message object the choice still counts and keeps its finish reason; the other fields
  // stay at their defaults.
  if (!message || !message->is_object()) return out;
  out.content = StringMember(*message, "content");
  if (const Json* r = ReasoningMember(*message)) out.generation_info["ReasoningContent"] = *r;
  if (const Json* calls = base::ExactMember(*message, "tool_calls"); calls && calls->is_array()) {
    for (const Json& call : *calls) {
      if (call.is_object()) out.tool_calls.push_back(DecodeToolCall(call));
    }
  }
  // Read independently of "tool_calls", so a message that carries both forms fills both fields.
  if (const Json* fn = base::ExactMember(*message, "function_call"); fn && fn->is_object()) {
    out.function_call = ChatFunctionCall{StringMember(*fn, "name"), ArgumentsText(*fn)};
  }
  return out;
}

// Reads a count that may come as a float: 12.0 gives 12 and 12.9 gives 12. A missing member, a
// string or a null gives 0, so 0 can also mean "not told".
int64_t IntMember(const Json& object, std::string_view key) {
  const Json* m = base::ExactMember(object, key);
  if (!m) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) {
    // Truncation goes toward zero. The bound below lies just inside the int64_t range, which ends
    // near 9.22e18, so 1e19 gives 0, as infinity does.
    const double d = std::trunc(m->get<double>());
    // Out-of-range counts are nonsense from the server; converting them would be undefined.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return 0;
}

// Text made of blanks comes back empty, so the error helpers below can test for words with empty()
// alone.
std::string TrimmedString(const Json& object, std::string_view key) {
  return std::string(base::TrimSpace(StringMember(object, key)));
}

// The first object of a body that is a list of errors ([{"error": {...}}], as some gateways
// send their refusal); the body itself otherwise.
const Json& FirstErrorOf(const Json& body) {
  if (body.is_array()) {
    for (const Json& item : body) {
      if (item.is_object()) return item;
    }
  }
  // A list that holds no object comes back as it is. In both cases the result refers into the
  // caller's JSON, which must outlive it.
  return body;
}

// The error object of a refusal: the body's "error" object, or, when it has none, the body
// itself once it holds words in a top-level "message" or "detail" (servers that send their
// error object bare, a bare error text beside their message, FastAPI's {"detail": "..."}).
const Json* ErrorObjectOf(const Json& whole) {
  const Json& body = FirstErrorOf(whole);
  const Json* error = base::ExactMember(body, "error");
  // A nested object wins even when it has no message. A string "error" does not count here:
  // {"error": "Too Many Requests", "message": "slow down"} yields the body itself.
  if (error && error->is_object()) return error;
  return TrimmedString(body, "message").empty() && TrimmedString(body, "detail").empty() ? nullptr : &body;
}

std::string ErrorObjectMessage(const Json& whole) {
  const Json& body = FirstErrorOf(whole);
  // The body is already unwrapped, so unwrapping it again inside ErrorObjectOf gives the same
  // object. The address comparison below depends on that.
  const Json* error = ErrorObjectOf(body);
  if (!error) return "";
  std::string message = TrimmedString(*error, "message");
  if (message.empty()) message = TrimmedString(*error, "detail");
  // A nested error object speaks for itself. Only when the body is its own error object can a
  // string stand in "error" beside the message; the example {"error": "Too Many Requests",
  // "message": "slow down"} then gives "Too Many Requests: slow down".
  if (error != &body) return message;
  // "Too Many Requests" as the error beside the message says which refusal it is.
  if (std::string kind = TrimmedString(body, "error"); !kind.empty()) return kind + ": " + message;
  return message;
}

// A short word only: a code is an identifier, anything else is not quoted.
constexpr size_t kMaxCodeBytes = 48;
std::string ErrorObjectCode(const Json& body) {
  const Json* error = ErrorObjectOf(body);
  if (!error) return "";
  std::string code = TrimmedString(*error, "code");
  // ChatStatusErrorText sets the code between " (" and ")", so one that holds blanks, brackets or
  // colons would blur that form. It is dropped whole, not shortened, since part of an identifier
  // would mislead.
  if (code.size() > kMaxCodeBytes || code.find_first_of(" ():\n") != std::string::npos) return "";
  return code;
}

}  // namespace

// Names for use outside the wire format; EncodeMessage must not use them, because WireRole spells
// two of them differently.
std::string_view ChatRoleName(ChatRole role) {
  switch (role) {
    case ChatRole::kSystem:
      return "system";
    case ChatRole::kHuman:
      return "human";
    case ChatRole::kAI:
      return "ai";
    case ChatRole::kTool:
      return "tool";
    case ChatRole::kFunction:
      return "function";
  }
  return "human";
}

ChatPart ChatPart::Text(std::string text) {
  ChatPart p;
  p.kind = Kind::kText;
  p.text = std::move(text);
  return p;
}

ChatPart ChatPart::ImageURL(std::string url) {
  ChatPart p;
  p.kind = Kind::kImageURL;
  p.url = std::move(url);
  return p;
}

// The arguments are kept as text and EncodeMessage sends them unchanged as a JSON string, not as a
// nested object.
ChatPart ChatPart::ToolCall(std::string id, std::string name, std::string arguments) {
  ChatPart p;
  p.kind = Kind::kToolCall;
  p.id = std::move(id);
  p.name = std::move(name);
  p.arguments = std::move(arguments);
  return p;
}

// Shares its fields with other kinds: `id` holds the id of the call being answered and `text` its
// result. Only `kind` tells them apart.
ChatPart ChatPart::ToolResponse(std::string call_id, std::string content) {
  ChatPart p;
  p.kind = Kind::kToolResponse;
  p.id = std::move(call_id);
  p.text = std::move(content);
  return p;
}

// The match is case-sensitive and by prefix. "gpt-5" covers each name that begins with it, while
// "o3-" needs the dash, so that the bare "o3" has to be listed by itself.
bool ChatModelTakesTemperature(std::string_view model) {
  return !(model.starts_with("o1-") || model.starts_with("o3-") || model.starts_with("gpt-5") || model == "o3");
}

Json BuildChatRequestBody(const std::vector<ChatMessage>& messages, const ChatOptions& options) {
  Json body = Json::object();
  body["model"] = options.model;
  Json wire = Json::array();
  for (const ChatMessage& m : messages) wire.push_back(EncodeMessage(m));
  body["messages"] = std::move(wire);
  // An unset temperature is sent as 0, not left to the server's default. Models that do not take
  // one get no member at all, even when the caller set a value.
  if (ChatModelTakesTemperature(options.model)) body["temperature"] = base::JsonNumber(options.temperature.value_or(0));
  // Zero or a negative limit means that none is sent. The option picks between the two member
  // names, and a request never carries both.
  if (options.max_tokens > 0) body[options.legacy_max_tokens ? "max_tokens" : "max_completion_tokens"] = options.max_tokens;
  if (options.streaming()) {
    body["stream"] = true;
    // Without this option the stream carries no token counts; ChatStreamReader::Chunk picks them
    // up from "usage".
    body["stream_options"] = {{"include_usage", true}};
  }
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const ChatTool& t : options.tools) tools.push_back(EncodeTool(t));
    body["tools"] = std::move(tools);
  }
  return body;
}

void AddUsageToGenerationInfo(const Json& usage, Json& info) {
  // Anything but an object leaves `info` untouched. Once there is an object, a count missing from
  // it is written as 0.
  if (!usage.is_object()) return;
  info["PromptTokens"] = IntMember(usage, "prompt_tokens");
  info["CompletionTokens"] = IntMember(usage, "completion_tokens");
  info["TotalTokens"] = IntMember(usage, "total_tokens");
  if (const Json* details = base::ExactMember(usage, "completion_tokens_details")) {
    info["ReasoningTokens"] = IntMember(*details, "reasoning_tokens");
  }
}

// A JSON object without usable choices is a success with an empty list, so the caller has to check
// for that. Errors are returned only for text that does not parse or is not an object.
Result<ChatResult> ParseChatResponse(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return Wrap(parsed.error(), "decode response");
  if (!parsed->is_object()) return Err("decode response: not a JSON object");
  ChatResult result;
  if (const Json* choices = base::ExactMember(*parsed, "choices"); choices && choices->is_array()) {
    for (const Json& c : *choices) {
      if (c.is_object()) result.choices.push_back(DecodeChoice(c));
    }
  }
  // The usage belongs to the whole answer, yet each choice gets a copy of it. Adding the counts up
  // over several choices would count the tokens more than once.
  if (const Json* usage = base::ExactMember(*parsed, "usage")) {
    for (ChatChoice& c : result.choices) AddUsageToGenerationInfo(*usage, c.generation_info);
  }
  return result;
}

// Builds the text in steps, each of which may be missing, for example "API returned unexpected
// status code: 429 (rate_limit_exceeded): slow down". A body that is not JSON leaves the status
// alone.
std::string ChatStatusErrorText(int status, std::string_view body, const base::SecretMask& mask) {
  std::string text = fmt::format("API returned unexpected status code: {}", status);
  auto parsed = base::ParseJson(body);
  if (!parsed) return text;
  if (std::string code = mask.Mask(ErrorObjectCode(*parsed)); !code.empty()) text += " (" + code + ")";
  // Masking comes before the cut below: a secret cut in two at the limit would no longer match the
  // mask, and its first half would show.
  std::string message = mask.Mask(ErrorObjectMessage(*parsed));
  if (message.empty()) return text;
  if (message.size() > kChatMaxErrorMessageBytes) {
    message = std::string(base::CutBytesAtRune(message, kChatMaxErrorMessageBytes)) + "...";
  }
  return text + ": " + message;
}

// ---- streamed answers ----

ChatStreamReader::ChatStreamReader(const ChatOptions& options, base::SecretMask mask)
    : options_(options), mask_(std::move(mask)) {}

// Feed and Finish both pass their result through here, so Line, Chunk and MergeToolCalls may put
// the server's raw words into their errors.
Status ChatStreamReader::Masked(Status st) const {
  if (st) return st;
  return std::unexpected(mask_.Mask(st.error()));
}

// Events are handled as lines become complete, so the option callbacks run from inside this call.
Status ChatStreamReader::Feed(std::string_view bytes) {
  return Masked(lines_.Feed(bytes, [this](std::string_view line) { return Line(line); }));
}

Status ChatStreamReader::Finish() {
  // Must be set before the remaining line is flushed: that line may be half an event, and Line
  // lets it pass only when it knows the body is over.
  at_end_ = true;
  KV_TRY(Masked(lines_.Finish([this](std::string_view line) { return Line(line); })));
  // Either sign of an end is enough. A server that sends a finish reason but no [DONE] is
  // accepted; a stream with neither was cut short.
  if (!done_ && !finished_) return Err("stream ended before [DONE]");
  return Ok();
}

Status ChatStreamReader::Line(std::string_view line) {
  if (done_ || !line.starts_with("data:")) return Ok();  // comments, "event:" and "id:" lines
  // Set before the payload is looked at, so an empty "data:" line counts too.
  saw_data_ = true;
  // Skips the five bytes of "data:". The blank after the colon is optional, so "data:{}" and
  // "data: {}" give the same payload.
  std::string_view payload = base::TrimSpace(line.substr(5));
  if (payload.empty()) return Ok();
  if (payload == "[DONE]") {
    done_ = true;
    return Ok();
  }
  auto chunk = base::ParseJson(payload);
  // Not reported as bad JSON: Finish decides afterwards, and fails the stream unless a finish
  // reason had already come.
  if (!chunk && at_end_) return Ok();  // the body ended inside this event
  if (!chunk) return Wrap(chunk.error(), "invalid stream chunk");
  if (!chunk->is_object()) return ErrKind(ErrorKind::kInvalid, "invalid stream chunk: not a JSON object");
  return Chunk(*chunk);
}

// Looks for errors first, then takes the usage, then the choices, so nothing of a chunk that
// reports an error is added to the answer.
Status ChatStreamReader::Chunk(const Json& chunk) {
  const Json* error = base::ExactMember(chunk, "error");
  // "error": null says that there is no error, and must not fail the stream.
  if (error && error->is_null()) error = nullptr;
  const Json* object = ErrorObjectOf(chunk);
  // A chunk of an answer has choices; one without them that speaks a message is the server's
  // error object sent bare.
  if (error || (object && !base::ExactMember(chunk, "choices"))) {
    // An empty message implies that `error` is set: without it, the chunk was chosen for the words
    // in its "message" or "detail". The dereference below thus never meets null. {"error":
    // "overloaded"} has no message and is quoted as JSON.
    std::string message = ErrorObjectMessage(chunk);
    // Its code, type and status follow the message: a relay's per-minute limit is worded with
    // "tokens" and "exceed" too, and only its code tells it from a conversation too long.
    return Err("stream error: {}{}", message.empty() ? base::DumpJson(*error) : message,
               object ? ErrorObjectWords(*object) : std::string());
  }
  // A server that answers in an envelope of its own ("base_resp", as MiniMax does) refuses
  // inside a 200 stream with a status code other than 0 and its words in "status_msg".
  if (const Json* base_resp = base::ExactMember(chunk, "base_resp"); base_resp && base_resp->is_object()) {
    // A missing status code reads as 0 and so counts as success.
    if (const int64_t code = IntMember(*base_resp, "status_code"); code != 0) {
      const std::string message = TrimmedString(*base_resp, "status_msg");
      return Err("stream error: {} ({})", message.empty() ? base::DumpJson(*base_resp) : message, code);
    }
  }
  // Replaced, not added up: the last usage object wins, and a null does not erase it. This comes
  // before the check of the choices because the chunk with the usage may have none.
  if (const Json* usage = base::ExactMember(chunk, "usage"); usage && usage->is_object()) usage_ = *usage;
  const Json* choices = base::ExactMember(chunk, "choices");
  if (!choices || !choices->is_array()) return Ok();
  for (const Json& c : *choices) {
    // Only the first choice is collected. A choice without an index reads as 0 and is accepted.
    if (!c.is_object() || IntMember(c, "index") != 0) continue;
    any_choice_ = true;
    // An empty or null reason leaves an earlier one in place. Reading goes on after a reason,
    // since the usage may still follow. This stands before the delta check so that a closing
    // choice without a delta counts.
    if (std::string reason = StringMember(c, "finish_reason"); !reason.empty()) {
      finished_ = true;
      choice_.finish_reason = reason;
    }
    const Json* delta = base::ExactMember(c, "delta");
    if (!delta || !delta->is_object()) continue;
    if (const Json* r = ReasoningMember(*delta)) {
      // ReasoningMember returns strings only, so the reference is valid without another type
      // check.
      const std::string& piece = r->get_ref<const std::string&>();
      reasoning_ += piece;
      if (options_.on_reasoning) options_.on_reasoning(piece);
    }
    const std::string text = StringMember(*delta, "content");
    choice_.content += text;
    const Json* calls = base::ExactMember(*delta, "tool_calls");
    const Json* fn = base::ExactMember(*delta, "function_call");
    // An empty list is treated as no calls, so that the text of such a delta still reaches the
    // callback.
    if (calls && calls->is_array() && !calls->empty()) {
      KV_TRY(MergeToolCalls(*calls));
    } else if (fn && fn->is_object()) {
      // Created by the first fragment, so its presence tells that a call was made. Name and
      // arguments are both appended: "get_" and "time" give "get_time".
      if (!function_call_) function_call_.emplace();
      function_call_->name += StringMember(*fn, "name");
      function_call_->arguments += ArgumentsText(*fn);
      if (options_.on_content) {
        // The callback gets this fragment's pieces only, not the call as gathered so far.
        Json piece = {{"type", "function"},
                      {"function", {{"name", StringMember(*fn, "name")}, {"arguments", ArgumentsText(*fn)}}}};
        options_.on_content(base::DumpJson(piece));
      }
    } else if (options_.on_content) {
      // Also runs with an empty text, for example for a delta that only names the role, so the
      // receiver must accept "".
      options_.on_content(text);
    }
  }
  return Ok();
}

// Each fragment is assigned to a call by its index, by a new id, or else by the call before it.
// Fragments without an index and with the ids "a", "" and "b" go to the calls 0, 0 and 1.
Status ChatStreamReader::MergeToolCalls(const Json& fragments) {
  Json pieces = Json::array();
  for (const Json& f : fragments) {
    if (!f.is_object()) continue;
    const std::string id = StringMember(f, "id");
    int64_t index = 0;
    if (const Json* i = base::ExactMember(f, "index"); i && i->is_number()) {
      index = IntMember(f, "index");
    } else if (!id.empty() && (calls_.empty() || calls_.rbegin()->second.id != id)) {
      // Servers that leave out "index" start a new call with a new id.
      index = calls_.empty() ? 0 : calls_.rbegin()->first + 1;
    } else {
      // A fragment with neither an index nor a new id continues the call touched last; a negative
      // last_index_ means that there was none yet.
      index = last_index_ < 0 ? 0 : last_index_;
    }
    // Indices count the calls of one answer; anything else is a broken stream, and a huge
    // one would overflow the next implicit index.
    if (index < 0 || index > kChatMaxToolCallIndex) {
      return ErrKind(ErrorKind::kInvalid, "invalid stream chunk: tool call index {} out of range", index);
    }
    last_index_ = index;
    // Creates the entry when the index is new. Later fragments find it again and add to it.
    ChatToolCall& call = calls_[index];
    // The first non-empty id stays, as does the first non-empty type below; repeated ones change
    // nothing.
    if (call.id.empty()) call.id = id;
    if (std::string type = StringMember(f, "type"); !type.empty() && call.type.empty()) call.type = type;
    std::string name;
    std::string arguments;
    if (const Json* fn = base::ExactMember(f, "function"); fn && fn->is_object()) {
      call.has_function = true;
      name = StringMember(*fn, "name");
      arguments = ArgumentsText(*fn);
      // The name comes whole in one fragment; the arguments come in pieces.
      if (call.name.empty()) call.name = name;
      call.arguments += arguments;
    }
    // Carries the index worked out above, so a receiver can group the fragments even when the
    // server sent none. The other values are those of this fragment alone.
    pieces.push_back({{"index", index},
                      {"id", id},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", arguments}}}});
  }
  // Runs once per delta, after all its fragments are merged; an index out of range returns before
  // this point.
  if (options_.on_content) options_.on_content(base::DumpJson(pieces));
  return Ok();
}

ChatResult ChatStreamReader::Result() const {
  ChatResult result;
  // With no choice seen the result is empty, even if usage came, because the counts are kept per
  // choice.
  if (!any_choice_) return result;
  ChatChoice choice = choice_;
  // Calls come out in the order of their indices, not of arrival, and gaps close: the calls 0 and
  // 2 become the entries 0 and 1.
  for (const auto& [index, call] : calls_) choice.tool_calls.push_back(call);
  choice.function_call = function_call_;
  // Set even when no reasoning came, then as ""; DecodeChoice leaves the member out in that case.
  choice.generation_info["ReasoningContent"] = reasoning_;
  AddUsageToGenerationInfo(usage_, choice.generation_info);
  result.choices.push_back(std::move(choice));
  return result;
}

// ---- thinking inspection ----

bool deepSeekHTTPRequestHasEnabledThinking(const Json& body) {
  // Accepts a plain true or an object whose "type" is one of the words below. A bare string such
  // as "enabled" in place of the object gives false.
  const Json* thinking = base::ExactMember(body, "thinking");
  if (!thinking) return false;
  if (thinking->is_boolean()) return thinking->get<bool>();
  if (!thinking->is_object()) return false;
  const std::string type = base::ToLower(base::TrimSpace(StringMember(*thinking, "type")));
  return type == "enabled" || type == "enable" || type == "on" || type == "true";
}

Result<bool> inspectDeepSeekV4ThinkingRequest(std::string_view method, std::string_view body) {
  // Checked before parsing, so another method or an empty body is a plain "no" and never a parse
  // error.
  if (method != "POST" || body.empty()) return false;
  auto parsed = base::ParseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Err("request body is not a JSON object");
  const std::string model = base::ToLower(base::TrimSpace(StringMember(*parsed, "model")));
  // Compared after trimming and lower-casing, but as whole names: a name with a further suffix
  // gives false.
  if (model != "deepseek-v4-flash" && model != "deepseek-v4-pro") return false;
  return deepSeekHTTPRequestHasEnabledThinking(*parsed);
}

}  // namespace kelvanto::models
