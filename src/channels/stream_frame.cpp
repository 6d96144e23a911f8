/*
 * Turns the stream platform's JSON texts into plain records and builds the texts sent back. A
 * connection starts with the request body; its reply is decoded and joined into the WebSocket
 * address. After that each frame text is decoded, its acknowledgement is built from the decoded
 * record, and the data of a bot callback is decoded once more as a JSON document of its own. A
 * decoder returns an error for text that is not a JSON object.
 */
#include "channels/stream_frame.h"

#include "base/json.h"

namespace kelvanto::channels {

namespace {

using base::Json;

// An absent member and one of another type both read as an empty string, so callers test for
// emptiness alone: {"endpoint":1} fails the reply check just as a missing endpoint does.
std::string TextMember(const Json& obj, std::string_view key) {
  const Json* v = base::ExactMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned: std::isalnum is undefined for negative values other than EOF, and
  // shifting a negative one could index before kHex. '+' is 0x2B, so its halves 2 and 11 give
  // "%2B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string OpenConnectionBody(std::string_view client_id, std::string_view client_secret, std::string_view ua) {
  Json body = {
      {"clientId", std::string(client_id)},
      {"clientSecret", std::string(client_secret)},
      {"subscriptions", Json::array({Json{{"type", "CALLBACK"}, {"topic", std::string(kBotMessageTopic)}},
                                     Json{{"type", "SYSTEM"}, {"topic", "ping"}},
                                     Json{{"type", "SYSTEM"}, {"topic", "disconnect"}}})},
      {"ua", std::string(ua)},
  };
  return base::DumpJson(body);
}

Result<OpenConnectionReply> DecodeOpenConnectionReply(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return Wrap(j.error(), "decode open connection reply");
  if (!j->is_object()) return Err("decode open connection reply: not an object");
  OpenConnectionReply r{TextMember(*j, "endpoint"), TextMember(*j, "ticket")};
  if (r.endpoint.empty() || r.ticket.empty()) return Err("open connection reply without endpoint or ticket");
  return r;
}

std::string StreamURL(const OpenConnectionReply& reply) {
  const char sep = reply.endpoint.find('?') == std::string::npos ? '?' : '&';
  // Only the ticket is encoded; the endpoint goes in as received. A raw "&" in the ticket would
  // end the parameter early.
  return reply.endpoint + sep + "ticket=" + PercentEncode(reply.ticket);
}

Result<StreamFrame> DecodeStreamFrame(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return Wrap(j.error(), "decode stream frame");
  if (!j->is_object()) return Err("decode stream frame: not an object");
  StreamFrame f;
  f.type = TextMember(*j, "type");
  if (f.type.empty()) return Err("decode stream frame: no type");
  f.specVersion = TextMember(*j, "specVersion");
  if (const Json* h = base::ExactMember(*j, "headers"); h && h->is_object()) {
    f.topic = TextMember(*h, "topic");
    f.messageId = TextMember(*h, "messageId");
    f.contentType = TextMember(*h, "contentType");
    f.time = TextMember(*h, "time");
  }
  if (const Json* d = base::ExactMember(*j, "data"); d && !d->is_null()) {
    // BuildAck and DecodeBotMessage take text, so an object is written back to JSON here; null
    // leaves the empty default.
    f.data = d->is_string() ? d->get<std::string>() : base::DumpJson(*d);
  }
  return f;
}

std::string BuildAck(const StreamFrame& frame) {
  const bool ping = frame.type == "SYSTEM" && frame.topic == "ping";
  // "data" is a string in both cases, so the empty response travels as JSON text inside the JSON,
  // not as a nested object.
  Json ack = {
      {"code", 200},
      {"headers", {{"contentType", "application/json"}, {"messageId", frame.messageId}}},
      {"message", "OK"},
      {"data", ping ? frame.data : std::string(R"({"response":null})")},
  };
  return base::DumpJson(ack);
}

Result<BotMessage> DecodeBotMessage(std::string_view data) {
  auto j = base::ParseJson(data);
  if (!j) return Wrap(j.error(), "decode bot message");
  if (!j->is_object()) return Err("decode bot message: not an object");
  BotMessage m;
  if (const Json* t = base::ExactMember(*j, "text"); t && t->is_object()) m.text = TextMember(*t, "content");
  m.conversationType = TextMember(*j, "conversationType");
  m.senderStaffId = TextMember(*j, "senderStaffId");
  m.senderId = TextMember(*j, "senderId");
  m.senderNick = TextMember(*j, "senderNick");
  m.conversationId = TextMember(*j, "conversationId");
  m.sessionWebhook = TextMember(*j, "sessionWebhook");
  return m;
}

std::string TextReplyBody(std::string_view reply) {
  return base::DumpJson(Json{{"msgtype", "text"}, {"text", {{"content", std::string(reply)}}}});
}

}  // namespace kelvanto::channels
