#pragma once
// What the headless host decides without touching a socket: who may connect (token, Host
// and Origin checks against DNS rebinding and foreign pages), the Content-Security-Policy
// of its pages, and the WebSocket bridge's handling of the page's frames, which are those of
// rpc/frames.h (a reply's id is null when the call's could not be read).
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/bindings.h"
#include "rpc/events.h"
#include "rpc/frames.h"
#include "base/json_fwd.h"
#include "net/access_policy.h"

namespace kelvanto::bridge {

// Who may connect (token, Host, Origin) and the token's place in a target: the loopback
// server's, shared by every server that acts for the user.
using net::AccessPolicy;
using net::ParseTarget;
using net::Target;

// The Content-Security-Policy of the host's HTML: only the host's own scripts, styles and
// images, connections back to its bridge, and the loopback preview server (framed previews
// and their ticket addresses; its port is chosen at each start).
std::string ContentSecurityPolicy(uint16_t port);

// Runs one call frame against the table and gives the reply frame. Malformed frames get an
// error reply ("invalid frame: ..."), with the id when it could be read.
// The call runs under the scope's context (one scope per connected client).
std::string HandleCallFrame(const rpc::Bindings& bindings, const rpc::CallScope& scope, std::string_view frame);
// The same under a scope of its own.
std::string HandleCallFrame(const rpc::Bindings& bindings, std::string_view frame);
// Runs a call frame already read (rpc::ParseCallFrame, with the id it found) the same way.
// A reply longer than `max_reply_bytes` (what the connection lets wait for the page; more
// would drop the page's connection) becomes an error reply to that call.
std::string HandleParsedCall(const rpc::Bindings& bindings, const rpc::CallScope& scope,
                             const Result<rpc::CallFrame>& call, int64_t id,
                             size_t max_reply_bytes = static_cast<size_t>(-1));
// The session whose history a call writes ("botId/sessionId"), for the calls that store
// messages in the order they are made (the streaming sends, saving and deleting messages);
// empty for every other call.
std::string HistoryWriteKey(const rpc::CallFrame& call);
// The reply to a frame that is not text.
std::string NonTextFrameReply();

}  // namespace kelvanto::bridge
