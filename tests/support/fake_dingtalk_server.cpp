/*
 * Plays the chat platform on a loopback port: a client posts its credentials, gets a ticket and a
 * WebSocket address, connects with the ticket, then receives the frames a test sends and posts its
 * answers to webhook URLs. What the client does is logged, and the test reads the log or waits on
 * it. Server callbacks and the test share the logs and switches under one mutex, and the waits
 * sleep on one condition variable. A connection keeps its slot after closing, so the counts only
 * grow.
 */
#include "tests/support/fake_dingtalk_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "net/loopback_server.h"

namespace kelvanto::testing {

using Json = nlohmann::ordered_json;

namespace {

net::HttpReply JsonReply(int status, const Json& body) {
  net::HttpReply r;
  r.status = status;
  r.Set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

// Returns the first value as it stands, without percent-decoding, or an empty string. For
// "/connect?a=1&ticket=ticket-2" and "ticket" it skips "a=1" and returns "ticket-2"; the test for
// '=' right after the name keeps "tickets=3" from matching.
std::string QueryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

}  // namespace

Json BotMessageData(std::string_view text, std::string_view sender_staff_id, std::string_view nick,
                    std::string_view webhook, std::string_view conversation_type) {
  return Json{{"conversationId", "cid-1"},
              {"conversationType", std::string(conversation_type)},
              {"msgId", "m-1"},
              {"senderNick", std::string(nick)},
              {"senderStaffId", std::string(sender_staff_id)},
              {"senderId", "$:LWCP_v1:$other"},
              {"sessionWebhook", std::string(webhook)},
              {"msgtype", "text"},
              {"text", {{"content", std::string(text)}}}};
}

// One stream connection: what the client sends is logged as an acknowledgement.
struct FakeDingTalkServer::Conn : net::WsHandler {
  // The index is this connection's slot in channels_ and closed_, which stays valid because
  // nothing is removed from them.
  Conn(FakeDingTalkServer* s, size_t i) : server(s), index(i) {}
  void OnMessage(std::string data, bool) override {
    Json j = Json::parse(data, nullptr, false);
    {
      std::lock_guard lock(server->mu_);
      // Text that is not JSON is logged as a JSON string, so no message is lost. The time is added
      // under the same lock, so acks_ and ackTimes_ match by position.
      server->acks_.push_back(j.is_discarded() ? Json(data) : j);
      server->ackTimes_.push_back(std::chrono::steady_clock::now());
    }
    server->cv_.notify_all();
  }
  void OnClose() override {
    {
      std::lock_guard lock(server->mu_);
      server->closed_[index] = true;
    }
    server->cv_.notify_all();
  }
  FakeDingTalkServer* server;
  size_t index;
};

FakeDingTalkServer::FakeDingTalkServer(std::string client_id, std::string client_secret)
    : clientId_(std::move(client_id)), clientSecret_(std::move(client_secret)) {
  auto listened = net::LoopbackServer::Listen({.threads = 2});
  if (!listened) throw std::runtime_error("fake platform: " + listened.error().text());
  // Set before Serve is called, because the handlers read the port from server_ to build the
  // endpoint.
  server_ = std::move(*listened);
  net::Routes routes;
  routes.http = [this](const net::HttpRequest& req) -> net::HttpReply {
    const std::string_view target = req.target;
    if (req.method == "POST" && target == "/v1.0/gateway/connections/open") {
      Json body = Json::parse(req.body, nullptr, false);
      std::lock_guard lock(mu_);
      // Logged before the credentials are checked, so refused opens count in the ticket number:
      // after one refusal the first good open gets ticket-2.
      opens_.push_back(body);
      if (body.is_discarded() || body.value("clientId", "") != clientId_ ||
          body.value("clientSecret", "") != clientSecret_) {
        return JsonReply(401, Json{{"code", "InvalidAuthentication"}, {"message", "bad credentials"}});
      }
      std::string ticket = fmt::format("ticket-{}", opens_.size());
      tickets_.insert(ticket);
      return JsonReply(200, Json{{"endpoint", fmt::format("ws://127.0.0.1:{}/connect", server_->port())},
                                 {"ticket", ticket}});
    }
    if (req.method == "POST" && target.starts_with("/webhook/")) {
      Json body = Json::parse(req.body, nullptr, false);
      int status = 200;
      {
        std::unique_lock lock(mu_);
        // Logged and announced before the hold, so a test can wait for a post whose answer is
        // still held back. The status is looked up after the hold, so one set meanwhile applies to
        // this post.
        posts_.push_back({std::string(target), body});
        cv_.notify_all();
        // Held: the post has arrived, its answer waits.
        cv_.wait(lock, [&] { return !holdWebhooks_ || stopping_; });
        if (auto it = webhookStatus_.find(target.substr(std::string_view("/webhook/").size()));
            it != webhookStatus_.end()) {
          status = it->second;
        }
      }
      if (status != 200) return JsonReply(status, Json{{"message", "refused"}});
      return JsonReply(200, Json{{"errcode", 0}, {"errmsg", "ok"}});
    }
    return JsonReply(404, Json{{"message", "not found"}});
  };
  routes.ws_path = "/connect";
  routes.ws = [this](const net::HttpRequest& req,
                     std::shared_ptr<net::WsChannel> ch) -> std::shared_ptr<net::WsHandler> {
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      // A ticket opens one connection.
      if (tickets_.erase(QueryParam(req.target, "ticket")) == 0) return nullptr;
      index = channels_.size();
      channels_.push_back(ch);
      closed_.push_back(false);
    }
    cv_.notify_all();
    return std::make_shared<Conn>(this, index);
  };
  server_->Serve(std::move(routes));
}

// stopping_ ends the wait of held webhook handlers, which has no time limit; without it they would
// still be asleep when the server is stopped.
FakeDingTalkServer::~FakeDingTalkServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->Stop(std::chrono::milliseconds(500));
}

void FakeDingTalkServer::HoldWebhooks() {
  std::lock_guard lock(mu_);
  holdWebhooks_ = true;
}

void FakeDingTalkServer::ReleaseWebhooks() {
  {
    std::lock_guard lock(mu_);
    holdWebhooks_ = false;
  }
  cv_.notify_all();
}

void FakeDingTalkServer::SetWebhookStatus(std::string_view name, int status) {
  std::lock_guard lock(mu_);
  webhookStatus_[std::string(name)] = status;
}

std::string FakeDingTalkServer::APIURL() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

std::string FakeDingTalkServer::WebhookURL(std::string_view name) const {
  return fmt::format("http://127.0.0.1:{}/webhook/{}", server_->port(), name);
}

// Checks the predicate with mu_ held, so it may read the logs but must not call a method that
// locks mu_. Returns false if it still fails after kPlatformWait.
template <class Pred>
bool FakeDingTalkServer::waitFor(Pred pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPlatformWait, pred);
}

std::vector<Json> FakeDingTalkServer::OpenRequests() const {
  std::lock_guard lock(mu_);
  return opens_;
}

size_t FakeDingTalkServer::Connections() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

bool FakeDingTalkServer::WaitConnections(size_t n) {
  return waitFor([&] { return channels_.size() >= n; });
}

size_t FakeDingTalkServer::Disconnects() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(closed_.begin(), closed_.end(), true));
}

bool FakeDingTalkServer::WaitDisconnects(size_t n) {
  return waitFor([&] { return static_cast<size_t>(std::count(closed_.begin(), closed_.end(), true)) >= n; });
}

void FakeDingTalkServer::RouteToOldestOpen() {
  std::lock_guard lock(mu_);
  oldestOpen_ = true;
}

// Sends to the newest connection, or after RouteToOldestOpen to the first not yet closed: with
// slots 0, 1 and 2 and slot 0 closed, that is 1 instead of 2. With no live channel the text is
// dropped. Send runs without mu_, so callbacks are not kept waiting.
void FakeDingTalkServer::SendRaw(std::string text) {
  std::shared_ptr<net::WsChannel> ch;
  {
    std::lock_guard lock(mu_);
    if (oldestOpen_) {
      for (size_t i = 0; i < channels_.size() && !ch; ++i) {
        if (!closed_[i]) ch = channels_[i].lock();
      }
    } else if (!channels_.empty()) {
      ch = channels_.back().lock();
    }
  }
  if (ch) ch->Send(std::move(text));
}

std::string FakeDingTalkServer::sendFrame(std::string type, std::string topic, std::string data, std::string id) {
  // Only a missing id uses the counter. The lock ends with this block because SendRaw takes mu_
  // itself.
  if (id.empty()) {
    std::lock_guard lock(mu_);
    id = fmt::format("msg-{}", ++nextId_);
  }
  // The data goes in as a string, so a bot message is JSON text inside the JSON frame and a client
  // has to parse twice.
  Json frame = {{"specVersion", "1.0"},
                {"type", type},
                {"headers",
                 {{"appId", "app-1"},
                  {"contentType", "application/json"},
                  {"messageId", id},
                  {"time", "1700000000000"},
                  {"topic", topic}}},
                {"data", data}};
  SendRaw(frame.dump());
  return id;
}

std::string FakeDingTalkServer::SendBotMessage(const Json& data) {
  return sendFrame("CALLBACK", "/v1.0/im/bot/messages/get", data.dump());
}

std::string FakeDingTalkServer::SendBotMessage(const Json& data, std::string message_id) {
  return sendFrame("CALLBACK", "/v1.0/im/bot/messages/get", data.dump(), std::move(message_id));
}

std::string FakeDingTalkServer::SendPing(std::string_view data) {
  return sendFrame("SYSTEM", "ping", std::string(data));
}

std::string FakeDingTalkServer::SendDisconnect() {
  return sendFrame("SYSTEM", "disconnect", R"({"reason":"server restart"})");
}

std::vector<Json> FakeDingTalkServer::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

std::vector<std::chrono::steady_clock::time_point> FakeDingTalkServer::AckTimes() const {
  std::lock_guard lock(mu_);
  return ackTimes_;
}

// Searches the whole log, so an acknowledgement that came before the call is found at once; on a
// timeout the result stays empty. The shape tests come first because acks_ can hold plain strings.
std::optional<Json> FakeDingTalkServer::WaitAck(std::string_view message_id) {
  std::optional<Json> found;
  waitFor([&] {
    for (const Json& a : acks_) {
      if (a.is_object() && a.contains("headers") && a["headers"].value("messageId", "") == message_id) {
        found = a;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<WebhookPost> FakeDingTalkServer::WebhookPosts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

// The wait's result is not used: after a timeout this returns fewer than n posts, so a caller must
// check the size, and it can also return more than n.
std::vector<WebhookPost> FakeDingTalkServer::WaitWebhookPosts(size_t n) {
  waitFor([&] { return posts_.size() >= n; });
  return WebhookPosts();
}

}  // namespace kelvanto::testing
