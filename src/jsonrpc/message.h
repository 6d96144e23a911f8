#pragma once
// JSON-RPC messages as they go over the wire: outgoing requests and notifications, incoming
// replies and server-sent messages.
//
//   std::string line = jsonrpc::EncodeRequest(7, "tools/list", nullptr);
//   jsonrpc::Message m = KV_TRY(jsonrpc::DecodeMessage(line_from_peer));
//   if (m.id) pending.Deliver(std::move(m));
//
// Decoding is lenient about what it does not need (unknown keys are ignored, a missing
// "jsonrpc" marker is left for the caller to judge, since some protocols never send it) and
// strict about what routes a reply: an "id" that is not an integer, or an "error" that is not
// an object with an integer code, makes the whole message undecodable.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvanto::jsonrpc {

using base::Json;

// The "error" member of a reply.
struct RpcError {
  int64_t code = 0;
  std::string message;
  // "JSON-RPC error <code>: <message>"
  Error AsError() const;
};

// One incoming message: a reply (id and result or error), a notification (method without id)
// or a request from the peer (method and id). What tells a request from a reply is the
// method: a peer's request may carry the very id that one of our own calls waits for.
struct Message {
  std::optional<std::string> jsonrpc;  // the protocol marker, when present and text
  std::optional<int64_t> id;           // absent also when the peer sent null
  // A request's id when the peer sent a text, as JSON-RPC allows; our own calls carry
  // integers, so a reply with a text id routes nowhere and does not decode.
  std::optional<std::string> text_id;
  std::optional<std::string> method;
  std::optional<Json> params;
  std::optional<Json> result;          // absent when the key is missing (null is kept)
  std::optional<RpcError> error;       // absent also for "error": null
};

// A request from the peer (it names a method and carries an id): it wants an answer.
bool IsRequest(const Message& m);
// A reply to one of our calls: an id and no method.
bool IsReply(const Message& m);

// One request (with id) or notification (without) as compact JSON, keys in the order
// "jsonrpc", "id", "method", "params"; "params" is left out when null is passed.
std::string EncodeRequest(std::optional<int64_t> id, std::string_view method, const Json* params);
// The answer to a peer's request, echoing its id: a result, or an error object.
std::string EncodeResult(const Message& request, const Json& result);
std::string EncodeError(const Message& request, int64_t code, std::string_view message);

// JSON-RPC's code for a method the receiver does not offer.
inline constexpr int64_t kMethodNotFound = -32601;

// Decodes one message. The error (kInvalid) names what was wrong.
Result<Message> DecodeMessage(std::string_view text);
// The same for a document already parsed, for protocols that read members of their own
// beside the JSON-RPC ones (the DevTools protocol's "sessionId") and parse each message once.
Result<Message> DecodeParsedMessage(Json doc);

// Decodes a text that holds one message or a batch of them (a JSON array), parsing it once:
// `each` gets every member's decoding in order, with the integer id that a member which names
// no method carries (read also from a member that does not decode, so that the call it answers
// can be failed rather than left waiting). The error is the parser's, for a text that is no
// JSON, or JSON but neither object, array nor null.
using BatchFn = std::function<void(Result<Message> message, std::optional<int64_t> reply_id)>;
Status DecodeBatch(std::string_view text, const BatchFn& each);

// The integer "id" member at the top level of an object, found without decoding the other
// members, so that a reply that does not decode (nested past the decoder's limit, a malformed
// "error", cut at a size bound) can still be matched with the call it answers. nullopt when
// the text is no object, has no such member, or has a "method" member among those readable
// (a request or notification of the peer answers no call). A text that ends early still
// gives the id read before its end.
std::optional<int64_t> PeekId(std::string_view text);

// What the caller of a request gets from a reply: its error as an Error, else its result
// (null when the reply carried none). The result is moved out, not copied: it may be large.
Result<Json> ReplyResult(Message&& reply);

}  // namespace kelvanto::jsonrpc
