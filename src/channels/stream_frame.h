#pragma once
// The stream platform's wire records: the open-connection request and reply, the frames that
// arrive over the WebSocket, the acknowledgement each frame gets, and the bot message a
// callback frame carries. Pure functions over text, so the parser is fuzzed and tested without
// a socket.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::channels {

inline constexpr std::string_view kBotMessageTopic = "/v1.0/im/bot/messages/get";
inline constexpr std::string_view kOpenConnectionPath = "/v1.0/gateway/connections/open";

// The body of POST {api}/v1.0/gateway/connections/open: the credentials, the bot-message
// callback and the two system topics (ping, disconnect).
std::string OpenConnectionBody(std::string_view client_id, std::string_view client_secret, std::string_view ua);

struct OpenConnectionReply {
  std::string endpoint;
  std::string ticket;
};
// Both fields must be non-empty texts.
Result<OpenConnectionReply> DecodeOpenConnectionReply(std::string_view body);
// endpoint + "?ticket=" + the ticket percent-encoded ("&" when the endpoint has a query).
std::string StreamURL(const OpenConnectionReply& reply);

struct StreamFrame {
  std::string specVersion;
  std::string type;  // "SYSTEM", "CALLBACK", "EVENT"
  std::string topic;
  std::string messageId;
  std::string contentType;
  std::string time;
  std::string data;  // JSON text as sent
};
// A frame must be an object with a text "type"; the other fields default to empty. A "data"
// that is not text is kept as its JSON text.
Result<StreamFrame> DecodeStreamFrame(std::string_view text);
// {"code":200,"headers":{"contentType":"application/json","messageId"},"message":"OK","data"}:
// a ping's data is echoed, every other frame is answered with an empty response object.
std::string BuildAck(const StreamFrame& frame);

struct BotMessage {
  std::string text;  // "text"."content"; empty for pictures and other kinds
  std::string conversationType;
  std::string senderStaffId;
  std::string senderId;
  std::string senderNick;
  std::string conversationId;
  std::string sessionWebhook;

  bool Group() const { return conversationType == "2"; }
  // "senderStaffId", else "senderId".
  const std::string& Sender() const { return senderStaffId.empty() ? senderId : senderStaffId; }
};
// Fields that are absent or not text read empty; the data itself must be a JSON object.
Result<BotMessage> DecodeBotMessage(std::string_view data);

// {"msgtype":"text","text":{"content": reply}}
std::string TextReplyBody(std::string_view reply);

}  // namespace kelvanto::channels
