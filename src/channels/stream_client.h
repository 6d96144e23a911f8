#pragma once
// The client side of the stream platform: opens a connection (POST of the credentials to the
// open-API address, which answers with a WebSocket endpoint and a ticket), reads the frames,
// acknowledges each, hands bot messages over and reconnects after a "disconnect" frame or a
// lost connection with a growing pause. A bot message is kept (`keep`) before its frame is
// acknowledged: the platform sends a message it was told about no more, so what is still
// waiting when the client closes is answered from what was kept. The frames read together
// are kept as one group, then acknowledged one by one; a message whose acknowledgement fails
// is handed back (`withdraw`) and not handled, since the platform sends it again. A message
// twice in one group is acknowledged twice only once its first copy was kept and acknowledged.
//
//   StreamClient client({.api_url = DingTalkAPIURL(), .client_id = id, .client_secret = secret,
//                        .on_bot_message = [](const Context& ctx, BotMessage m) {...}});
//   KV_TRY(client.Connect(ctx));  // the first connection; its failure is the caller's
//   ...
//   client.Close();                // no more reconnects; handler calls are cancelled and joined
//
// Threads: Connect, StopReading and Close from one owner thread; SetAutoReconnect from any. One reader
// thread per client. Bot messages run on a bounded set of worker threads under a context that
// Close cancels: the messages of one sender one at a time, in the order they arrived, and at
// most `max_running` at once. A message beyond the bounds of the waiting queues gets
// `on_busy` instead of `on_bot_message`; one beyond the busy answers' bound too is left
// unacknowledged, for the platform to send again. Messages still waiting at Close are dropped
// here; what `keep` made of them stays.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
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

// A bot message as it arrived: `id` is its frame's message id (empty when it has none).
struct Arrival {
  std::string id;
  BotMessage message;
};

struct StreamClientOptions {
  std::string api_url;
  std::string client_id;
  std::string client_secret;
  // `note`: what `keep` returned for the message.
  std::function<void(const Context& ctx, BotMessage message, std::string note)> on_bot_message;
  // Runs on the reader thread before a message is queued; false drops the message.
  // Cheap checks only: the next frame waits for it.
  std::function<bool(const BotMessage& message)> accept;
  // Runs on the reader thread for the accepted messages of the frames read together, before
  // any of them is acknowledged: makes them durable at once and names what it made for each,
  // in order. A failure leaves those frames unacknowledged and the messages unhandled.
  // Absent: nothing is kept.
  std::function<Result<std::vector<std::string>>(const std::vector<Arrival>& arrivals)> keep;
  // A kept message whose frame could not be acknowledged: it is not handled here.
  std::function<void(const std::string& note)> withdraw;
  // Whether a message of this id was kept already (the platform sent it again): its frame is
  // acknowledged and it is not handled a second time.
  std::function<bool(const std::string& id)> known;
  // A message refused because too many are waiting (a short "busy" answer); runs on a worker,
  // one at a time.
  std::function<void(const Context& ctx, BotMessage message, std::string note)> on_busy;
  size_t max_running = 4;              // messages handled at once (worker threads)
  size_t max_waiting_per_sender = 8;   // queued behind a sender's running message
  size_t max_waiting = 256;            // waiting or running over all senders
  size_t max_busy_waiting = 1024;      // busy answers not sent yet; more are left unacknowledged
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
  // Ends the connection for good and takes no more frames; the messages taken already are
  // still handled. Returns once no frame is being read or acknowledged.
  void StopReading();
  void Close();

 private:
  Result<std::unique_ptr<net::WsClient>> open(const Context& ctx);
  void readLoop(std::stop_token stop);
  // Handles the frames read together; false when the server asked us to go.
  bool onFrames(net::WsClient& ws, std::vector<std::string> texts);
  struct Job;
  // Queues a kept and acknowledged message.
  void enqueue(Job job, const std::string& lane);

  StreamClientOptions options_;
  std::atomic<bool> autoReconnect_{true};
  Context lifetime_ = Context::Background();
  std::function<void()> cancel_;
  // The reader's: ends with lifetime_, or alone (StopReading).
  Context reading_ = Context::Background();
  std::function<void()> stopReading_;
  std::mutex wsMu_;  // guards ws_ being replaced while Close reads it
  std::shared_ptr<net::WsClient> ws_;
  std::jthread reader_;

  // The messages waiting, by lane: one lane per sender, and one for the busy answers.
  struct Job {
    BotMessage message;
    bool busy = false;
    std::string note;
  };
  struct Lane {
    std::deque<Job> jobs;
    size_t held = 0;      // jobs waiting or running
    bool queued = false;  // in ready_ or being run by a worker
  };
  void work();

  std::mutex workersMu_;
  std::condition_variable workCv_;
  std::map<std::string, Lane> lanes_;
  std::deque<std::string> ready_;  // lanes with jobs and no worker, in the order they got one
  size_t waiting_ = 0;             // sender jobs waiting or running (busy answers not counted)
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
  bool closed_ = false;
};

}  // namespace kelvanto::channels
