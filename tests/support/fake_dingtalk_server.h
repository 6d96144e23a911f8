#pragma once
// A loopback stand-in of the messaging platform's stream mode, on net::LoopbackServer:
//   POST /v1.0/gateway/connections/open  checks the credentials and hands out a WebSocket
//                                        endpoint on this server with a one-time ticket;
//   GET  /connect?ticket=...             the stream: frames go out through Send*, every text
//                                        the client sends back is logged as an acknowledgement;
//   POST /webhook/<name>                 a session webhook; each body is logged.
//
//   FakeDingTalkServer platform("cid", "csecret");
//   env: KELVANTO_DINGTALK_API_URL = platform.APIURL()
//   ASSERT_TRUE(platform.WaitConnections(1));
//   std::string id = platform.SendBotMessage(BotMessageData("hi", "u1", "Nick", platform.WebhookURL("c1")));
//   auto ack = platform.WaitAck(id);
//   auto posts = platform.WaitWebhookPosts(1);
//
// The Wait* calls block until the condition holds or a generous limit passes (a failure, not a
// measurement). Every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvanto::net {
class LoopbackServer;
class WsChannel;
}  // namespace kelvanto::net

namespace kelvanto::testing {

inline constexpr std::chrono::seconds kPlatformWait{30};

struct WebhookPost {
  std::string path;
  nlohmann::ordered_json body;
};

// The "data" of a bot-message callback.
nlohmann::ordered_json BotMessageData(std::string_view text, std::string_view sender_staff_id, std::string_view nick,
                                      std::string_view webhook, std::string_view conversation_type = "1");

class FakeDingTalkServer {
 public:
  FakeDingTalkServer(std::string client_id, std::string client_secret);
  ~FakeDingTalkServer();

  std::string APIURL() const;  // "http://127.0.0.1:<port>"
  std::string WebhookURL(std::string_view name) const;

  // The bodies of the open-connection requests, in order (refused ones included).
  std::vector<nlohmann::ordered_json> OpenRequests() const;
  // WebSocket connections admitted so far.
  size_t Connections() const;
  bool WaitConnections(size_t n);
  // Connections that have ended (closed by the client or dropped).
  size_t Disconnects() const;
  bool WaitDisconnects(size_t n);
  // From now on frames go to the oldest connection still open instead of the newest one
  // (the platform picks any connection of the client id).
  void RouteToOldestOpen();

  // Frames to the newest connection; each returns the frame's messageId.
  std::string SendBotMessage(const nlohmann::ordered_json& data);
  // The same message delivered again under its id, as the platform does with one it holds no
  // acknowledgement for.
  std::string SendBotMessage(const nlohmann::ordered_json& data, std::string message_id);
  std::string SendPing(std::string_view data);
  std::string SendDisconnect();
  // Sends one raw text to the newest connection.
  void SendRaw(std::string text);

  std::vector<nlohmann::ordered_json> Acks() const;
  // When each acknowledgement came, in the order of Acks (for benchmarks).
  std::vector<std::chrono::steady_clock::time_point> AckTimes() const;
  // The acknowledgement of that message, once it came.
  std::optional<nlohmann::ordered_json> WaitAck(std::string_view message_id);
  // While held, a webhook post is logged at once and answered only after ReleaseWebhooks
  // (or when the server stops).
  void HoldWebhooks();
  void ReleaseWebhooks();
  // The status the webhook of that name answers from now on (200 by default); the post is
  // logged whatever it answers.
  void SetWebhookStatus(std::string_view name, int status);
  std::vector<WebhookPost> WebhookPosts() const;
  std::vector<WebhookPost> WaitWebhookPosts(size_t n);

 private:
  struct Conn;
  std::string sendFrame(std::string type, std::string topic, std::string data, std::string id = {});
  template <class Pred>
  bool waitFor(Pred pred);

  std::string clientId_;
  std::string clientSecret_;
  std::unique_ptr<net::LoopbackServer> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> opens_;
  std::set<std::string> tickets_;
  std::vector<std::weak_ptr<net::WsChannel>> channels_;
  std::vector<bool> closed_;  // by connection, as channels_
  bool oldestOpen_ = false;
  std::vector<nlohmann::ordered_json> acks_;
  std::vector<std::chrono::steady_clock::time_point> ackTimes_;
  std::vector<WebhookPost> posts_;
  std::map<std::string, int, std::less<>> webhookStatus_;
  size_t nextId_ = 0;
  bool holdWebhooks_ = false, stopping_ = false;
};

}  // namespace kelvanto::testing
