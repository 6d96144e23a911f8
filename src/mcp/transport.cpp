#include "mcp/transport.h"

#include <algorithm>

#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "jsonrpc/message.h"

namespace kelvanto::mcp {

constexpr size_t kQuotedLineBytes = 4096;

Json InitializeParams() {
  Json p = Json::object();
  p["protocolVersion"] = "2024-11-05";
  p["capabilities"] = Json::object();
  p["clientInfo"] = Json{{"name", "kelvanto"}, {"version", "1.0.0"}};
  return p;
}

namespace {

std::unexpected<Error> Bad(std::string text) { return std::unexpected(Error(std::move(text), ErrorKind::kInvalid)); }

// A text member: absent and null leave it empty; anything else but text fails.
Status TextMember(const Json& obj, std::string_view key, std::string& out, std::string_view where) {
  const Json* v = base::ExactMember(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Bad(fmt::format("json: cannot unmarshal {} into field {}.{} of type string", base::JsonTypeName(*v), where, key));
  }
  out = v->get<std::string>();
  return Ok();
}

}  // namespace

Result<std::vector<ToolSchema>> DecodeToolList(const Json* result) {
  if (!result) return Bad("unexpected end of JSON input");
  std::vector<ToolSchema> tools;
  if (result->is_null()) return tools;
  if (!result->is_object()) return Bad(fmt::format("json: cannot unmarshal {} into tool list result", base::JsonTypeName(*result)));
  const Json* list = base::ExactMember(*result, "tools");
  if (!list || list->is_null()) return tools;
  if (!list->is_array()) return Bad(fmt::format("json: cannot unmarshal {} into field tools of type list", base::JsonTypeName(*list)));
  for (const Json& t : *list) {
    ToolSchema s;
    if (t.is_null()) {
      tools.push_back(std::move(s));
      continue;
    }
    if (!t.is_object()) return Bad(fmt::format("json: cannot unmarshal {} into a tool", base::JsonTypeName(t)));
    KV_TRY(TextMember(t, "name", s.name, "tools"));
    KV_TRY(TextMember(t, "description", s.description, "tools"));
    if (const Json* schema = base::ExactMember(t, "inputSchema"); schema && !schema->is_null()) s.inputSchema = *schema;
    tools.push_back(std::move(s));
  }
  return tools;
}

namespace {

struct ContentPart {
  std::string type;
  std::string text;
};

// The typed form of a tool result; nullopt when the result has another shape.
std::optional<std::pair<std::vector<ContentPart>, bool>> TypedToolResult(const Json& r) {
  if (r.is_null()) return std::pair<std::vector<ContentPart>, bool>{};
  if (!r.is_object()) return std::nullopt;
  std::vector<ContentPart> parts;
  bool is_error = false;
  if (const Json* c = base::ExactMember(r, "content"); c && !c->is_null()) {
    if (!c->is_array()) return std::nullopt;
    for (const Json& el : *c) {
      ContentPart p;
      if (!el.is_null()) {
        if (!el.is_object()) return std::nullopt;
        if (!TextMember(el, "type", p.type, "content")) return std::nullopt;
        if (!TextMember(el, "text", p.text, "content")) return std::nullopt;
      }
      parts.push_back(std::move(p));
    }
  }
  if (const Json* e = base::ExactMember(r, "isError"); e && !e->is_null()) {
    if (!e->is_boolean()) return std::nullopt;
    is_error = e->get<bool>();
  }
  return std::pair{std::move(parts), is_error};
}

}  // namespace

Result<Json> DecodeToolResult(const Json* result) {
  if (result) {
    if (auto typed = TypedToolResult(*result)) {
      auto& [parts, is_error] = *typed;
      if (is_error) {
        if (parts.empty()) return Err("tool returned error");
        return Err("tool error: {}", parts.front().text);
      }
      std::string joined;
      for (const ContentPart& p : parts) {
        if (p.type == "text") joined += p.text;
      }
      if (!joined.empty()) return Json(std::move(joined));
    }
    return *result;
  }
  // No result at all: nothing to decode, and the call still succeeds.
  return Json();
}

Status RunInitialize(const Context& ctx, const RequestFn& request,
                     const std::function<Status(const Context&)>& notify_initialized,
                     const std::function<void(const Json&)>& on_result) {
  Json params = InitializeParams();
  auto r = request(ctx, "initialize", &params);
  if (!r) return Wrap(r.error(), "initialize");
  if (on_result) on_result(*r);
  return notify_initialized(ctx);
}

Result<std::vector<ToolSchema>> RunListTools(const Context& ctx, const RequestFn& request,
                                             std::string_view parse_prefix) {
  auto r = request(ctx, "tools/list", nullptr);
  if (!r) return Wrap(r.error(), "tools/list");
  auto tools = DecodeToolList(&*r);
  if (!tools) return Wrap(tools.error(), "{}", parse_prefix);
  return tools;
}

Result<Json> RunCallTool(const Context& ctx, const RequestFn& request, std::string_view name,
                         const Json& arguments) {
  Json params = Json::object();
  params["name"] = std::string(name);
  params["arguments"] = arguments;
  auto r = request(ctx, "tools/call", &params);
  if (!r) return Wrap(r.error(), "tools/call {}", name);
  return DecodeToolResult(&*r);
}

std::string AnswerServerRequest(const jsonrpc::Message& request) {
  if (request.method == "ping") return jsonrpc::EncodeResult(request, Json::object());
  return jsonrpc::EncodeError(request, jsonrpc::kMethodNotFound, "Method not found");
}

Answerer::Answerer(SendFn send) : send_(std::move(send)), ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
}

Answerer::~Answerer() { Stop(); }

void Answerer::Post(std::string text) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(text));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void Answerer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    t = std::move(thread_);
    cv_.notify_all();
  }
  cancel_();
  if (t.joinable()) t.join();
}

void Answerer::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An answer that cannot go out leaves the server to its own limits; the calls of this
    // connection fail or succeed by their own replies.
    if (Status st = send_(ctx_, text); !st) log::Debug().Err(st.error()).Msg("mcp: answer to a server request not sent");
    lock.lock();
  }
}

bool Route(jsonrpc::Message message, jsonrpc::PendingCalls& pending, Answerer& answers) {
  if (message.method) {
    if (jsonrpc::IsRequest(message)) answers.Post(AnswerServerRequest(message));
    return true;
  }
  if (!message.id) return true;
  return pending.Deliver(std::move(message));
}

Error OverlongReply(size_t bound) {
  return Error(fmt::format("reply exceeds {} bytes", bound), ErrorKind::kTooLarge);
}

std::string TruncateLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.size() <= kQuotedLineBytes) return std::string(t);
  return std::string(t.substr(0, kQuotedLineBytes)) + "...[truncated]";
}

std::vector<std::string> SecretsOf(const std::vector<std::string_view>& urls,
                                   const std::map<std::string, std::string>& headers,
                                   const std::map<std::string, std::string>& env) {
  base::SecretSet out;
  for (std::string_view url : urls) out.URL(url);
  for (const auto& [name, value] : headers) out.Header(value);
  for (const auto& [name, value] : env) out.Value(value);
  return out.values();
}

std::string QuotedStart(std::string_view text, const std::vector<std::string>& secrets) {
  constexpr size_t kShownBytes = 200;
  const std::string masked = base::MaskSecrets(base::TrimSpace(text), secrets);
  const std::string_view shown = base::CutBytesAtRune(masked, kShownBytes);
  return base::Quote(shown) + (shown.size() < masked.size() ? "..." : "");
}

Error UnreadableReply(std::string_view why, std::string_view text, const std::vector<std::string>& secrets) {
  return Error(fmt::format("unreadable reply: {}: {}", why, QuotedStart(text, secrets)), ErrorKind::kInvalid);
}

}  // namespace kelvanto::mcp
