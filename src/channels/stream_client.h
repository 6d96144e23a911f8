#pragma once
// The client side of the stream platform: opens a connection (POST of the credentials to the
// open-API address, which answers with a WebSocket endpoint and a ticket), reads the frames,
// acknowledges each, hands bot messages over and reconnects after a "disconnect" frame or a
// lost connection with a growing pause.
//
//   StreamClient client({.api_url = DingTalkAPIURL(), .client_id = id, .client_secret = secret,
//                        .on_bot_message = [](const Context& ctx, BotMessage m) {...}});
//   KV_TRY(client.Connect(ctx));  // the first connection; its failure is the caller's
//   ...
//   client.Close();                // no more reconnects; handler calls are cancelled and joined
//
// Threads: Connect and Close from one owner thread; SetAutoReconnect from any. One reader
// thread per client; every bot message runs on a thread of its own under a context that Close
// cancels.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "channels/stream_frame.h"

namespace kelvanto::net {
class WsClient;
}  // namespace kelvanto::net

namespace kelvanto::channels {

inline constexpr std::string_view kDingTalkAPIURLEnv = "KELVANTO_DINGTALK_API_URL";
// The platform's open-API root: KELVANTO_DINGTALK_API_URL of the process environment when set
// and not blank, else the address the build was configured with. No trailing "/".
std::string DingTalkAPIURL();

struct StreamClientOptions {
  std::string api_url;
  std::string client_id;
  std::string client_secret;
  std::function<void(const Context& ctx, BotMessage message)> on_bot_message;
  // Runs on the reader thread before a message gets its thread; false drops the message.
  // Cheap checks only: the next frame waits for it.
  std::function<bool(const BotMessage& message)> accept;
  // The pause before the first reconnection attempt; doubled after each failed attempt up to
  // max_retry, and back to the first after a connection succeeded.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60'000};
};

class StreamClient {
 public:
  explicit StreamClient(StreamClientOptions options);
  ~StreamClient();  // Close
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Opens the first connection and starts reading. The context bounds the handshake; the
  // connection lives until Close.
  Status Connect(const Context& ctx, const Context& lifetime);
  void SetAutoReconnect(bool on) { autoReconnect_.store(on); }
  void Close();

 private:
  Result<std::unique_ptr<net::WsClient>> open(const Context& ctx);
  void readLoop(std::stop_token stop);
  // Handles one frame; false when the server asked us to go.
  bool onFrame(net::WsClient& ws, const std::string& text);
  void dispatch(BotMessage message);

  StreamClientOptions options_;
  std::atomic<bool> autoReconnect_{true};
  Context lifetime_ = Context::Background();
  std::function<void()> cancel_;
  std::mutex wsMu_;  // guards ws_ being replaced while Close reads it
  std::shared_ptr<net::WsClient> ws_;
  std::jthread reader_;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workersMu_;
  std::vector<Worker> workers_;
  bool closed_ = false;
};

}  // namespace kelvanto::channels
