// Conversions between the message model and the chat-completions client.
#include <chrono>
#include <cmath>

#include "base/text.h"
#include "models/attachments.h"
#include "models/markup.h"
#include "models/openai.h"

namespace kelvanto::models {

namespace {

// The legacy function_call holds only a name and arguments, so toModelResponse gives that call an
// ID built from the wall clock: 255 ns since the epoch would give "function-ff".
std::string LegacyFunctionCallID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("function-{:x}", static_cast<uint64_t>(ns));
}

}  // namespace

std::vector<ChatMessage> toClientMessages(const Request& req) {
  std::vector<ChatMessage> out;
  out.reserve(req.Messages.size() + 1);
  // A blank prompt adds no message; otherwise the trimmed text goes first, ahead of any system
  // messages already in the request.
  if (std::string system = base::TrimmedString(req.SystemPrompt); !system.empty()) {
    out.push_back(ChatMessage{ChatRole::kSystem, {ChatPart::Text(std::move(system))}});
  }
  for (const Message& m : req.Messages) out.push_back(toClientMessage(m));
  return out;
}

ChatMessage toClientMessage(const Message& message) {
  // A tool result travels as its content alone; its parts and calls are not sent.
  if (message.Role == "tool" || !message.ToolCallID.empty()) {
    // This is decided before the role is mapped, so a message that carries a ToolCallID is sent as
    // a tool result whatever its Role says.
    return ChatMessage{ChatRole::kTool, {ChatPart::ToolResponse(message.ToolCallID, message.Content)}};
  }
  ChatMessage out;
  out.role = toClientRole(message.Role);
  out.parts = toClientParts(out.role, message.Parts, message.Content);
  if (message.Role == "assistant") {
    // Calls follow the text and image parts. Params go out as JSON text because ChatPart holds
    // arguments as text; paramsFromJSON is the way back.
    for (const ToolCall& call : message.ToolCalls) {
      out.parts.push_back(ChatPart::ToolCall(call.ID, call.Name, base::DumpJson(call.Params)));
    }
  }
  return out;
}

ChatRole toClientRole(std::string_view role) {
  const std::string r = base::ToLower(base::TrimSpace(role));
  if (r == "tool") return ChatRole::kTool;
  if (r == "system") return ChatRole::kSystem;
  if (r == "function") return ChatRole::kFunction;
  if (r == "assistant") return ChatRole::kAI;
  return ChatRole::kHuman;
}

// Parts win over content: content is used only when no part yielded anything, so a message with
// one usable image part and a content text sends just the image. Parts of a type not named here
// are skipped.
std::vector<ChatPart> toClientParts(ChatRole role, const std::vector<MessagePart>& parts, const std::string& content) {
  std::vector<ChatPart> out;
  for (const MessagePart& p : parts) {
    if (p.Type == "text") {
      // The blank test only decides whether the part is sent; the text itself keeps its
      // surrounding white space.
      if (!base::IsBlank(p.Text)) out.push_back(ChatPart::Text(p.Text));
    } else if (p.Type == "image_url") {
      if (!base::IsBlank(p.URL)) out.push_back(ChatPart::ImageURL(p.URL));
    } else if (p.Type == "image_base64") {
      if (base::IsBlank(p.Base64)) continue;
      std::string media = base::TrimmedString(p.MediaType);
      if (media.empty()) media = "image/png";
      // Inline images travel as data URLs: media type "image/jpeg" with data "AAAA" gives
      // "data:image/jpeg;base64,AAAA".
      out.push_back(ChatPart::ImageURL(fmt::format("data:{};base64,{}", media, p.Base64)));
    } else if (p.Type == "file_base64") {
      if (std::string text = base::TrimmedString(FilePartPromptText(p)); !text.empty()) out.push_back(ChatPart::Text(std::move(text)));
    } else if (p.Type == "schedule_card" || p.Type == "schedule_card_group") {
      if (std::string text = base::TrimmedString(SchedulePartPromptText(p)); !text.empty()) {
        out.push_back(ChatPart::Text(std::move(text)));
      }
    }
  }
  if (!out.empty()) return out;
  // An assistant message may consist of tool calls alone, so it gets no empty text part. Every
  // other role falls through and has at least one part, even if its text is empty.
  if (role == ChatRole::kAI && content.empty()) return out;
  out.push_back(ChatPart::Text(content));
  return out;
}

// Accepts both the wrapped form, {"type":"function","function":{...}}, and a flat object with the
// name at the top. An entry that is not an object, has no name or has another type is dropped
// without an error.
std::vector<ChatTool> toClientTools(const std::vector<Json>& tools) {
  std::vector<ChatTool> out;
  for (const Json& element : tools) {
    std::optional<Json> tool = normalizeMap(element);
    if (!tool || tool->empty()) continue;
    const std::string type = MemberText(*tool, "type");
    const Json* source = &*tool;
    // Declared outside the if because source may point into it until the end of the iteration.
    std::optional<Json> function;
    if (const Json* f = base::ExactMember(*tool, "function")) {
      function = normalizeMap(*f);
      if (function && !function->empty()) source = &*function;
    }
    ChatTool t;
    t.name = MemberText(*source, "name");
    if (t.name.empty() || !(type.empty() || type == "function")) continue;
    t.description = MemberText(*source, "description");
    const Json* strict = base::ExactMember(*source, "strict");
    t.strict = strict && boolFromAny(*strict);
    if (const Json* params = base::ExactMember(*source, "parameters"); params && !params->is_null()) t.parameters = *params;
    out.push_back(std::move(t));
  }
  return out;
}

ChatOptions toClientOptions(const Request& req, std::string_view model) {
  ChatOptions o;
  o.model = std::string(model);
  o.legacy_max_tokens = true;
  // Zero or a negative value leaves the option unset, which ChatOptions documents as sending 0.
  if (req.Temperature > 0) o.temperature = req.Temperature;
  if (req.MaxTokens > 0) o.max_tokens = req.MaxTokens;
  return o;
}

Result<Response> toModelResponse(const ChatResult* result, std::string_view model, bool tools_sent,
                                 std::string_view base_url) {
  if (!result || result->choices.empty()) return Err("empty response from API");
  const ChatChoice& choice = result->choices.front();
  const Json& info = choice.generation_info;

  Response out;
  out.ReasoningContent =
      generationInfoString(info, {"ThinkingContent", "thinking_content", "ReasoningContent", "reasoning_content"});

  std::vector<ToolCall> calls;
  for (const ChatToolCall& c : choice.tool_calls) {
    // A call without a function object is dropped, so an answer holding only such calls counts as
    // having none and goes on to the legacy call, then to the markup search.
    if (c.has_function) calls.push_back(ToolCall{c.id, c.name, paramsFromJSON(c.arguments)});
  }
  if (calls.empty() && choice.function_call) {
    calls.push_back(ToolCall{LegacyFunctionCallID(), choice.function_call->name,
                             paramsFromJSON(choice.function_call->arguments)});
  }

  std::string content = choice.content;
  if (calls.empty() && tools_sent) {
    auto [cleaned, found] = parseDeepSeekCalls(content);
    // The text is replaced only when calls were found in it; otherwise the answer keeps its
    // original wording.
    if (!found.empty()) {
      content = std::move(cleaned);
      calls = std::move(found);
    }
  } else if (!tools_sent) {
    content = stripDsmlBlocks(content);
  }

  out.Content = std::move(content);
  out.ToolCalls = std::move(calls);
  out.InputTokens = ClampTokenCount(
      intFromGenerationInfo(info, {"PromptTokens", "prompt_tokens", "InputTokens", "input_tokens"}));
  out.OutputTokens = ClampTokenCount(
      intFromGenerationInfo(info, {"CompletionTokens", "completion_tokens", "OutputTokens", "output_tokens"}));
  out.TokensUsed =
      ClampTokenCount(intFromGenerationInfo(info, {"TotalTokens", "total_tokens", "TokensUsed", "tokens_used"}));
  // A total the server reported is kept even if it differs from the sum. Without one, 120 input
  // and 30 output tokens give 150.
  if (out.TokensUsed == 0 && (out.InputTokens > 0 || out.OutputTokens > 0)) {
    out.TokensUsed = out.InputTokens + out.OutputTokens;
  }
  out.Model = std::string(model);
  // Holds the base URL, not the provider's name.
  out.Provider = std::string(base_url);
  out.StoppedByLength = choice.finish_reason == "length";
  return out;
}

// Never fails, so malformed arguments still reach the caller: the text [1,2] becomes
// {"_raw":"[1,2]"}, with the original text untrimmed.
Json paramsFromJSON(std::string_view text) {
  if (base::IsBlank(text)) return Json::object();
  auto parsed = base::ParseJson(text);
  if (parsed && parsed->is_object()) return *std::move(parsed);
  return Json{{"_raw", std::string(text)}};
}

std::optional<Json> normalizeMap(const Json& value) {
  // Encoding any other JSON value and decoding it again never gives an object.
  if (value.is_object()) return value;
  return std::nullopt;
}

// Numbers count as false: the text "1" is true, the number 1 is not.
bool boolFromAny(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  const std::string v = base::ToLower(base::TrimSpace(value.get_ref<const std::string&>()));
  return v == "1" || v == "y" || v == "yes" || v == "true";
}

bool openAIStreamingChunkLooksLikeToolCall(std::string_view chunk, bool tools_sent) {
  if (!tools_sent) return false;
  std::string_view t = base::TrimSpace(chunk);
  if (!t.starts_with('[') && !t.starts_with('{')) return false;
  // A plain text search without parsing, so it also works on incomplete JSON. The quotes belong to
  // the search text: the bare word function inside a longer string does not match.
  return t.find("\"function\"") != std::string_view::npos || t.find("\"tool_call\"") != std::string_view::npos;
}

std::string generationInfoString(const Json& info, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // The first key present ends the search, unlike intFromGenerationInfo, which moves on when a
    // value is unusable.
    if (const Json* v = base::ExactMember(info, key)) return base::TrimmedString(stringFromAny(*v));
  }
  return "";
}

int64_t intFromGenerationInfo(const Json& info, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = base::ExactMember(info, key);
    if (!v) continue;
    // Tested first because is_number_integer is also true for unsigned values.
    if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
      const double d = std::trunc(v->get<double>());
      // Casting a double outside the int64_t range is undefined; 9.2e18 lies just inside the limit
      // of about 9.22e18. So 12.9 gives 12, while an infinite or larger value moves on to the next
      // key.
      if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
  }
  return 0;
}

std::string trimRunesForLog(std::string_view text, int n) {
  // Must come before the cast below, which would turn -1 into a huge limit.
  if (n <= 0) return "";
  return base::TruncateRunes(base::TrimSpace(text), static_cast<size_t>(n));
}

}  // namespace kelvanto::models
