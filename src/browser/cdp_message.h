#pragma once
// One DevTools protocol message as it comes over the browser's WebSocket: a reply to a
// command (id with result or error), or an event (method with params). Messages of a target
// attached in flattened mode carry that target's "sessionId"; browser-level ones carry none.
//
//   browser::CdpMessage m = KV_TRY(browser::DecodeCdpMessage(frame));
//   if (m.rpc.id) pending.Deliver(std::move(m.rpc)); else route(m.session_id, *m.rpc.method);
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "jsonrpc/message.h"

namespace kelvanto::browser {

using base::Json;

struct CdpMessage {
  jsonrpc::Message rpc;
  std::string session_id;  // "" for the browser's own session
};

// Decodes one message. A "sessionId" that is not a string makes it undecodable, as does
// anything jsonrpc::DecodeMessage refuses.
Result<CdpMessage> DecodeCdpMessage(std::string_view text);

// One command as compact JSON: "id", "method", "params" (always an object), then "sessionId"
// when the session is not the browser's own.
std::string EncodeCdpCommand(int64_t id, std::string_view method, const Json& params,
                             std::string_view session_id);

// The text of a script exception from Runtime.evaluate's "exceptionDetails":
// exception "<text>" (<line>:<column>), then ": " and the exception's description when there
// is one. Missing members read as empty text and 0.
std::string ExceptionText(const Json& details);

}  // namespace kelvanto::browser
