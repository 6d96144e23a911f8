/*
 * Turns the text of one call frame into the text of its reply, and builds the page's security
 * policy. The text overloads parse the frame and pass the outcome on, failed or not, to
 * HandleParsedCall, where parse errors, results and oversized replies all become one reply string.
 * Nothing here keeps state between calls.
 */
#include "bridge/host_protocol.h"

#include <fmt/format.h>

#include "base/json.h"
#include "rpc/frames.h"

namespace kelvanto::bridge {

using base::Json;

namespace {

std::string ErrorReply(const Json& id, std::string_view text) {
  return rpc::ReplyFrame(id, std::unexpected(Error(std::string(text))));
}

}  // namespace

std::string ContentSecurityPolicy(uint16_t port) {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self' ws://127.0.0.1:{0} ws://localhost:{0} http://127.0.0.1:*; "
      "frame-src http://127.0.0.1:*; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      port);
}

std::string HandleCallFrame(const rpc::Bindings& bindings, std::string_view frame) {
  auto scope = bindings.OpenScope();
  return HandleCallFrame(bindings, *scope, frame);
}

std::string HandleCallFrame(const rpc::Bindings& bindings, const rpc::CallScope& scope, std::string_view frame) {
  int64_t id = 0;
  auto call = rpc::ParseCallFrame(frame, &id);
  return HandleParsedCall(bindings, scope, call, id);
}

std::string HandleParsedCall(const rpc::Bindings& bindings, const rpc::CallScope& scope,
                             const Result<rpc::CallFrame>& call, int64_t id, size_t max_reply_bytes) {
  // The id starts at 0 and call ids are positive, so 0 here means none was read and the reply
  // carries null.
  if (!call) return ErrorReply(id > 0 ? Json(id) : Json(nullptr), call.error().text());
  std::string reply = rpc::ReplyFrame(call->id, bindings.Call(scope, call->method, call->args));
  // The size is known only after the call has run, so its effects stand even when the reply is
  // replaced by an error.
  if (reply.size() <= max_reply_bytes) return reply;
  return ErrorReply(call->id, fmt::format("{}: the reply of {} bytes is larger than the connection allows ({} bytes)",
                                          call->method, reply.size(), max_reply_bytes));
}

std::string HistoryWriteKey(const rpc::CallFrame& call) {
  // Where each method takes the bot and the session.
  size_t bot = 0;
  if (call.method.starts_with("SendChatStream")) {
    bot = 2;  // message, model, botId, sessionId, ...
  } else if (call.method == "SaveChatMessage" || call.method == "DeleteChatMessagesFrom") {
    bot = 0;
  } else {
    return "";
  }
  // A missing or non-string argument counts as empty text, so a history call without arguments
  // still gets the non-empty key "/".
  auto text = [&](size_t i) -> std::string {
    if (!call.args.is_array() || i >= call.args.size() || !call.args[i].is_string()) return "";
    return call.args[i].get<std::string>();
  };
  // SendChatStream with ["hi", "", "b1", "s1"] and SaveChatMessage with ["b1", "s1"] both give
  // "b1/s1", so they share one queue.
  return text(bot) + "/" + text(bot + 1);
}

std::string NonTextFrameReply() {
  return ErrorReply(nullptr, "invalid frame: frames must be JSON text");
}

}  // namespace kelvanto::bridge
