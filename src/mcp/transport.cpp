/*
 * Holds the part of an MCP exchange that does not depend on the carrier. Outgoing, the Run
 * functions build parameters, call the carrier's RequestFn and decode the raw result. Incoming,
 * Dispatch decodes a text and Route passes its messages to the PendingCalls or, for the server's
 * own requests, to the Answerer, whose queue is guarded by one mutex and drained by one thread;
 * FindReply instead picks one call's reply out of a text. A peer's text in an unreadable-reply
 * error is masked first and cut second.
 */
#include "mcp/transport.h"

#include <algorithm>

#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "jsonrpc/message.h"

namespace kelvanto::mcp {

// Counts the quoted text alone: with the 14 bytes of "...[truncated]" a cut line can reach 4110
// bytes.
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

// A null pointer is an error, but a JSON null is an empty list. One tool of the wrong shape fails
// the whole list, so a caller never gets part of it.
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
    // A null element becomes a tool with empty fields rather than being skipped, so the result
    // keeps the length and order of the server's list.
    if (t.is_null()) {
      tools.push_back(std::move(s));
      continue;
    }
    if (!t.is_object()) return Bad(fmt::format("json: cannot unmarshal {} into a tool", base::JsonTypeName(t)));
    KV_TRY(TextMember(t, "name", s.name, "tools"));
    KV_TRY(TextMember(t, "description", s.description, "tools"));
    // The schema is taken as it comes, whatever its JSON type; null counts as absent and leaves
    // the optional empty.
    if (const Json* schema = base::ExactMember(t, "inputSchema"); schema && !schema->is_null()) s.inputSchema = *schema;
    tools.push_back(std::move(s));
  }
  return tools;
}

namespace {

// A text member that a typed decoding takes: absent, null or text.
bool TextOrAbsent(const Json& obj, std::string_view key) {
  const Json* v = base::ExactMember(obj, key);
  return !v || v->is_null() || v->is_string();
}

// Whether the result has the typed form {"content": [{"type", "text"}...], "isError"}; its
// error flag when it has.
std::optional<bool> TypedToolResult(const Json& r) {
  // Three outcomes: nullopt means the result is not of the typed form, false a success, true a
  // failure. A null result counts as typed and successful.
  if (r.is_null()) return false;
  if (!r.is_object()) return std::nullopt;
  if (const Json* c = base::ExactMember(r, "content"); c && !c->is_null()) {
    if (!c->is_array()) return std::nullopt;
    for (const Json& el : *c) {
      if (el.is_null()) continue;
      if (!el.is_object() || !TextOrAbsent(el, "type") || !TextOrAbsent(el, "text")) return std::nullopt;
    }
  }
  bool is_error = false;
  if (const Json* e = base::ExactMember(r, "isError"); e && !e->is_null()) {
    if (!e->is_boolean()) return std::nullopt;
    is_error = e->get<bool>();
  }
  return is_error;
}

// A content part's text member, moved out; empty when absent.
std::string TakeText(Json& el, std::string_view key) {
  // The move empties the string inside the element, so each text can be taken only once.
  if (!el.is_object()) return {};
  auto it = el.find(key);
  if (it == el.end() || !it->is_string()) return {};
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

Result<Json> DecodeToolResult(Json* result) {
  // No result at all: nothing to decode, and the call still succeeds.
  if (!result) return Json();
  const std::optional<bool> is_error = TypedToolResult(*result);
  // A result outside the typed form is no failure: {"content": 5} goes back whole as the call's
  // value.
  if (!is_error) return std::move(*result);
  Json* content = nullptr;
  if (result->is_object()) {
    if (auto it = result->find("content"); it != result->end()) content = &*it;
  }
  const bool has_parts = content && content->is_array() && !content->empty();
  if (*is_error) {
    if (!has_parts) return Err("tool returned error");
    // Only the first part is quoted, whatever its type; the text is empty when that part is null
    // or has none.
    return Err("tool error: {}", TakeText(content->front(), "text"));
  }
  if (has_parts) {
    std::string joined;
    bool any = false;
    // This pass only looks, because the next one moves texts out of the result. With no text to
    // show, as in one empty text part beside an image, the result must still be intact for the
    // return at the end.
    for (const Json& el : *content) {
      if (!el.is_object()) continue;
      const Json* type = base::ExactMember(el, "type");
      if (!type || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
      const Json* text = base::ExactMember(el, "text");
      any = any || (text && text->is_string() && !text->get_ref<const std::string&>().empty());
    }
    if (any) {
      // One text part, the usual case, is moved whole; several are joined.
      for (Json& el : *content) {
        if (!el.is_object()) continue;
        const Json* type = base::ExactMember(el, "type");
        if (!type || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
        // Parts are joined without a separator and other types are left out: text "a", an image,
        // text "b" give "ab". Leading empty texts keep `joined` empty, so the first real text is
        // still moved.
        if (joined.empty()) {
          joined = TakeText(el, "text");
        } else {
          joined += TakeText(el, "text");
        }
      }
      return Json(std::move(joined));
    }
  }
  return std::move(*result);
}

Status RunInitialize(const Context& ctx, const RequestFn& request,
                     const std::function<Status(const Context&)>& notify_initialized,
                     const std::function<void(const Json&)>& on_result) {
  Json params = InitializeParams();
  auto r = request(ctx, "initialize", &params);
  if (!r) return Wrap(r.error(), "initialize");
  // Runs before the notification, so whatever the callback stores is in place when
  // notify_initialized sends. A failed request reaches neither.
  if (on_result) on_result(*r);
  return notify_initialized(ctx);
}

Result<std::vector<ToolSchema>> RunListTools(const Context& ctx, const RequestFn& request,
                                             std::string_view parse_prefix) {
  auto r = request(ctx, "tools/list", nullptr);
  if (!r) return Wrap(r.error(), "tools/list");
  // The pointer is never null here, so a server that answers null yields an empty list, not an
  // error.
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
  // Only a failed request gets the "tools/call" prefix; an error the tool reports passes on in
  // DecodeToolResult's words. `r` is local, so its texts may be moved out.
  return DecodeToolResult(&*r);
}

std::string AnswerServerRequest(const jsonrpc::Message& request) {
  if (request.method == "ping") return jsonrpc::EncodeResult(request, Json::object());
  return jsonrpc::EncodeError(request, jsonrpc::kMethodNotFound, "Method not found");
}

std::optional<std::string> CancelNotice(std::string_view method, int64_t id, const Error& why) {
  if (method == "initialize" || (why.kind() != ErrorKind::kCanceled && why.kind() != ErrorKind::kDeadline)) {
    return std::nullopt;
  }
  const Json params = {{"requestId", id}, {"reason", why.text()}};
  // No id is passed, which makes this a notification: the server sends no reply, and no call has
  // to wait for one.
  return jsonrpc::EncodeRequest(std::nullopt, "notifications/cancelled", &params);
}

Answerer::Answerer(SendFn send, size_t max_queued, size_t max_queued_bytes, std::chrono::milliseconds stall)
    : send_(std::move(send)),
      max_queued_(max_queued),
      max_queued_bytes_(max_queued_bytes),
      stall_(stall),
      ctx_(Context::Background()) {
  // One cancellable context serves every send, so Stop can end whichever send is in flight. The
  // thread itself starts only with the first Post.
  auto [ctx, cancel] = Context::Background().WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
}

Answerer::~Answerer() { Stop(); }

void Answerer::Post(std::string text) {
  std::unique_lock lock(mu_);
  // Written as a subtraction, which cannot wrap below zero because queued_bytes_ never exceeds the
  // limit. With a limit of 100 and 90 queued, a text of 20 is refused since 20 > 10.
  auto full = [&] { return queue_.size() >= max_queued_ || text.size() > max_queued_bytes_ - queued_bytes_; };
  // Room comes as the server takes what waits; only a server that takes nothing is dropped.
  while (!stopped_ && full() && !stalled_ && text.size() <= max_queued_bytes_) {
    // Each send that ends starts the wait afresh: with a stall of 5 s, a send ending after 4 s
    // while the queue is still full gives the server another 5 s.
    const uint64_t seen = sends_ended_;
    if (!cv_.wait_for(lock, stall_, [&] { return stopped_ || !full() || sends_ended_ != seen; })) stalled_ = true;
  }
  if (stopped_) return;
  if (full()) {
    if (!warned_) {
      warned_ = true;
      log::Warn().Int("queued", static_cast<int64_t>(queue_.size())).Msg("mcp: the server asks more than it reads; answers dropped");
    }
    return;
  }
  queued_bytes_ += text.size();
  queue_.push_back(std::move(text));
  // Reached only while stopped_ is false and with the lock held, so no second thread starts and
  // none starts after Stop.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  // Waiting posters and Run share this condition variable; waking just one waiter could wake a
  // poster and leave Run asleep.
  cv_.notify_all();
}

// The thread is moved out under the lock but joined without it, since Run needs the lock to see
// stopped_ and return. A second call finds no thread to join. It must not be called from within
// send_, as the thread cannot join itself.
void Answerer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    t = std::move(thread_);
    cv_.notify_all();
  }
  // Comes before the join, which would otherwise last as long as a send that the server does not
  // take.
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
    queued_bytes_ -= text.size();
    // Sending without the lock lets Post queue more meanwhile. The text has already left the
    // queue, so a failed send is not tried again.
    lock.unlock();
    // An answer that cannot go out leaves the server to its own limits; the calls of this
    // connection fail or succeed by their own replies.
    if (Status st = send_(ctx_, text); !st) log::Debug().Err(st.error()).Msg("mcp: answer to a server request not sent");
    lock.lock();
    // A failed send counts as well: any end shows that the connection is not stuck, so posters may
    // wait for room again.
    ++sends_ended_;
    stalled_ = false;
    cv_.notify_all();
  }
}

bool Route(jsonrpc::Message message, jsonrpc::PendingCalls& pending, Answerer& answers) {
  if (message.method) {
    if (jsonrpc::IsRequest(message)) answers.Post(AnswerServerRequest(message));
    return true;
  }
  // A reply without an id can be matched to no call; true keeps Dispatch from warning about it.
  if (!message.id) return true;
  return pending.Deliver(std::move(message));
}

Dispatched Dispatch(std::string_view text, jsonrpc::PendingCalls& pending, Answerer& answers,
                    const base::SecretMask& secrets, bool need_marker, bool warn_stray) {
  bool no_marker = false;
  Status st = jsonrpc::DecodeBatch(text, [&](Result<jsonrpc::Message> m, std::optional<int64_t> id) {
    if (!m) {
      // Undecodable: it fails the call it names, if one waits; else it answers nobody.
      if (id) (void)pending.Fail(*id, UnreadableReply(m.error().text(), text, secrets));
      return;
    }
    // Only this message is passed over; other members of the batch are still routed, though the
    // whole text is then reported as kNoMarker.
    if (need_marker && m->jsonrpc.value_or("") != "2.0") {
      no_marker = true;
      return;
    }
    // Route stands first in the condition because it must run for every message; warn_stray
    // decides only about the log line.
    if (!Route(std::move(*m), pending, answers) && warn_stray) log::Warn().Int("got", *id).Msg("mcp: unexpected response ID");
  });
  if (!st) {
    // The text as a whole did not decode, but may still show whom it was for. If PeekId finds 7
    // and call 7 waits, that call fails now and the text counts as handled; otherwise it is
    // kNotJson.
    if (auto id = jsonrpc::PeekId(text); id && pending.Fail(*id, UnreadableReply(st.error().text(), text, secrets))) {
      return Dispatched::kHandled;
    }
    return Dispatched::kNotJson;
  }
  return no_marker ? Dispatched::kNoMarker : Dispatched::kHandled;
}

std::optional<Result<jsonrpc::Message>> FindReply(std::string_view text, int64_t id,
                                                  const std::function<void(const jsonrpc::Message&)>& on_request,
                                                  bool unparsed_fails) {
  std::optional<Result<jsonrpc::Message>> out;
  Status st = jsonrpc::DecodeBatch(text, [&](Result<jsonrpc::Message> m, std::optional<int64_t> reply_id) {
    // Tested before the id, since the server numbers its requests itself: its ping with id 3 must
    // not be taken for the reply to our call 3.
    if (m && jsonrpc::IsRequest(*m)) {
      if (on_request) on_request(*m);
      return;
    }
    // The first reply with this id wins, even one that failed to decode; later ones are ignored. A
    // missing reply_id never equals `id`.
    if (out || reply_id != id) return;
    out = std::move(m);
  });
  // Without `unparsed_fails`, broken text counts as this call's failure only if it names this id;
  // otherwise the caller gets nullopt and can go on to the next text.
  if (!st && (unparsed_fails || jsonrpc::PeekId(text) == id)) return std::unexpected(st.error());
  return out;
}

Error OverlongReply(size_t bound) {
  return Error(fmt::format("reply exceeds {} bytes", bound), ErrorKind::kTooLarge);
}

std::string TruncateLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.size() <= kQuotedLineBytes) return std::string(t);
  return std::string(t.substr(0, kQuotedLineBytes)) + "...[truncated]";
}

namespace {

// The first `read` bytes of the text, white space trimmed at both ends, and whether anything
// but white space follows them; the rest of the text is read only as far as that takes.
std::pair<std::string_view, bool> TrimmedStart(std::string_view text, size_t read) {
  // `read` must be above zero, or the recursion below would not end; both callers add a positive
  // constant.
  const std::string_view t = base::TrimSpace(text.substr(0, read));
  if (t.empty()) {
    // Only white space so far: what follows starts it.
    if (text.size() <= read || base::IsBlank(text)) return {{}, false};
    // The rest now begins with something other than white space, so this recurses only once. With
    // `read` 4, six spaces and "abcdef" give "abcd" and true.
    return TrimmedStart(text.substr(text.find_first_not_of(" \t\n\r\f\v", read)), read);
  }
  // `t` is a view into `text`, so the pointer difference is its offset. Looking on from its
  // trimmed end keeps trailing white space from counting as more: with `read` 3, "ab  " gives
  // false and "ab c" gives true.
  const size_t end = static_cast<size_t>(t.data() - text.data()) + t.size();
  return {t, end < text.size() && !base::IsBlank(text.substr(end))};
}

}  // namespace

std::string MaskedLine(std::string_view line, const base::SecretMask& secrets) {
  // Only what is shown is masked, with room for a secret that begins before the cut.
  const auto [t, more] = TrimmedStart(line, kQuotedLineBytes + secrets.Reach());
  const std::string masked = base::MaskSecrets(t, secrets);
  // Both tests are needed: masking can shorten the start below the limit while more text follows,
  // and that still has to be marked as cut.
  if (masked.size() <= kQuotedLineBytes && !more) return masked;
  return std::string(base::CutBytesAtRune(masked, kQuotedLineBytes)) + "...[truncated]";
}

std::vector<std::string> SecretsOf(const std::vector<std::string_view>& urls,
                                   const std::map<std::string, std::string>& headers,
                                   const std::map<std::string, std::string>& env,
                                   std::string_view command, const std::vector<std::string>& args) {
  // Names go in along with the values, because for headers and environment variables the name
  // tells whether the value is a credential.
  base::SecretSet out;
  for (std::string_view url : urls) out.URLCredentials(url);
  for (const auto& [name, value] : headers) out.NamedHeader(name, value);
  for (const auto& [name, value] : env) out.NamedValue(name, value);
  out.CommandLine(command, args);
  return out.values();
}

namespace {

// The start of a peer's text as error texts show it, masked, and whether more followed.
std::pair<std::string, bool> MaskedStart(std::string_view text, const base::SecretMask& secrets) {
  constexpr size_t kShownBytes = 200;
  // Only what is shown is masked, with room for a secret that begins before the cut and
  // ends after it, escaped: a 20 MiB page costs what its first bytes do.
  const auto [t, more] = TrimmedStart(text, kShownBytes + secrets.Reach());
  const std::string masked = base::MaskSecrets(t, secrets);
  const std::string_view shown = base::CutBytesAtRune(masked, kShownBytes);
  // More follows either past the part that was read or within the masked text beyond the cut: 201
  // plain bytes are all read, yet only 200 are shown, so this is true.
  return {std::string(shown), more || shown.size() < masked.size()};
}

}  // namespace

std::string ShownStart(std::string_view text, const base::SecretMask& secrets) {
  auto [shown, more] = MaskedStart(text, secrets);
  return more ? shown + "..." : shown;
}

std::string QuotedStart(std::string_view text, const base::SecretMask& secrets) {
  auto [shown, more] = MaskedStart(text, secrets);
  // The dots stand outside the quotes, which tells them apart from dots that the peer itself sent.
  return base::Quote(shown) + (more ? "..." : "");
}

std::string ParserSaid(std::string_view why, const base::SecretMask& secrets) { return ShownStart(why, secrets); }

Error UnreadableReply(std::string_view why, std::string_view text, const base::SecretMask& secrets) {
  // The two parts are cut separately, so a long parser message cannot crowd out the start of the
  // text.
  return Error(fmt::format("unreadable reply: {}: {}", ParserSaid(why, secrets), QuotedStart(text, secrets)),
               ErrorKind::kInvalid);
}

}  // namespace kelvanto::mcp
