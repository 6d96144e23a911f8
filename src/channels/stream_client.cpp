#include "channels/stream_client.h"

#include <algorithm>

#include "base/env.h"
#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "httpclient/client.h"
#include "net/ws_client.h"

#ifndef KV_DINGTALK_API_URL
#define KV_DINGTALK_API_URL "https://api.dingtalk.com"
#endif

namespace kelvanto::channels {

namespace {

constexpr std::chrono::milliseconds kHandshakeTimeout{15'000};
constexpr std::chrono::milliseconds kCloseWait{2'000};
constexpr std::string_view kUserAgent = "kelvanto-stream/1.0";
// The lane of the busy answers; no sender identifier is empty-prefixed like this.
constexpr std::string_view kBusyLane = "\x01busy";

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string DingTalkAPIURL() {
  if (auto v = base::ProcessEnv()->Get(kDingTalkAPIURLEnv); v && !base::IsBlank(*v)) {
    return TrimSlash(std::string(base::TrimSpace(*v)));
  }
  return TrimSlash(KV_DINGTALK_API_URL);
}

StreamClient::StreamClient(StreamClientOptions options) : options_(std::move(options)) {}

StreamClient::~StreamClient() { Close(); }

Result<std::unique_ptr<net::WsClient>> StreamClient::open(const Context& ctx) {
  httpclient::ClientOptions http_opts;
  http_opts.timeout = kHandshakeTimeout;
  auto http = httpclient::NewNoKeepAliveTransport(http_opts);
  auto req = httpclient::NewRequest("POST", options_.api_url + std::string(kOpenConnectionPath),
                                    OpenConnectionBody(options_.client_id, options_.client_secret, kUserAgent));
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Accept", "application/json");
  auto res = KV_TRY(http.Do(ctx, req));
  if (!res.ok()) {
    // The platform may echo the credentials it refused.
    const std::string body = base::SecretSet().Value(options_.client_secret).Mask(base::TrimSpace(res.body));
    return Err("open stream connection: status {}: {}", res.status, base::TruncateRunes(body, 300));
  }
  auto reply = KV_TRY(DecodeOpenConnectionReply(res.body));
  net::WsClientOptions ws_opts;
  ws_opts.handshake_timeout = kHandshakeTimeout;
  const std::string url = StreamURL(reply);
  ws_opts.proxy = net::ProxyFromEnv(*base::CurrentEnv(), url);
  return net::WsClient::Connect(ctx, url, ws_opts);
}

Status StreamClient::Connect(const Context& ctx, const Context& lifetime) {
  auto ws = KV_TRY(open(ctx));
  std::tie(lifetime_, cancel_) = lifetime.WithCancel();
  {
    std::lock_guard lock(wsMu_);
    ws_ = std::move(ws);
  }
  reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
  return Ok();
}

void StreamClient::readLoop(std::stop_token stop) {
  std::chrono::milliseconds pause = options_.first_retry;
  while (!stop.stop_requested() && !lifetime_.Done()) {
    std::shared_ptr<net::WsClient> ws;
    {
      std::lock_guard lock(wsMu_);
      ws = ws_;
    }
    if (ws) {
      for (;;) {
        auto m = ws->Read(lifetime_);
        if (!m) {
          if (!lifetime_.Done()) log::Warn().Err(m.error()).Msg("dingtalk stream connection lost");
          break;
        }
        if (!m->text) continue;
        if (!onFrame(*ws, m->data)) {
          (void)ws->Close(lifetime_.WithTimeout(kCloseWait), 1000);
          break;
        }
      }
      std::lock_guard lock(wsMu_);
      ws_.reset();
    }
    if (lifetime_.Done() || !autoReconnect_.load()) return;
    if (!lifetime_.SleepFor(pause)) return;
    auto next = open(lifetime_);
    if (!next) {
      log::Warn().Err(next.error()).Int("retryMs", pause.count()).Msg("dingtalk stream reconnect failed");
      pause = std::min(pause * 2, options_.max_retry);
      continue;
    }
    log::Info().Msg("dingtalk stream reconnected");
    pause = options_.first_retry;
    std::lock_guard lock(wsMu_);
    ws_ = std::move(*next);
  }
}

bool StreamClient::onFrame(net::WsClient& ws, const std::string& text) {
  auto frame = DecodeStreamFrame(text);
  if (!frame) {
    log::Warn().Err(frame.error()).Msg("dingtalk stream frame ignored");
    return true;
  }
  // A bot message is kept before the platform hears that it arrived.
  bool kept = true;
  if (frame->type == "CALLBACK" && frame->topic == kBotMessageTopic) {
    auto message = DecodeBotMessage(frame->data);
    if (message) {
      kept = dispatch(std::move(*message));
    } else {
      log::Warn().Err(message.error()).Msg("dingtalk bot message ignored");
    }
  }
  if (!kept) return true;
  if (auto st = ws.Send(lifetime_, BuildAck(*frame)); !st) {
    log::Warn().Err(st.error()).Msg("dingtalk stream acknowledgement failed");
  }
  if (frame->type == "SYSTEM") return frame->topic != "disconnect";
  return true;
}

bool StreamClient::dispatch(BotMessage message) {
  if (!options_.on_bot_message) return true;
  if (options_.accept && !options_.accept(message)) return true;
  std::string note;
  if (options_.keep) {
    auto k = options_.keep(message);
    if (!k) {
      log::Error().Err(k.error()).Str("sender", message.Sender())
          .Msg("dingtalk message not stored; left unacknowledged for the platform");
      return false;
    }
    note = std::move(*k);
  }
  std::lock_guard lock(workersMu_);
  if (stopping_) return true;  // what was kept is answered at the next start
  const std::string sender = message.Sender();
  auto it = lanes_.find(sender);
  // The sender's messages not finished yet: waiting, or taken by a worker.
  const size_t held = it == lanes_.end() ? 0 : it->second.held;
  Job job{std::move(message), false, std::move(note)};
  std::string lane = sender;
  if (held > options_.max_waiting_per_sender || waiting_ >= options_.max_waiting) {
    // The busy answers share one lane: they go out one at a time, whoever sent the flood.
    lane = std::string(kBusyLane);
    job.busy = true;
    auto busy = lanes_.find(lane);
    if (!options_.on_busy || (busy != lanes_.end() && busy->second.jobs.size() >= options_.max_busy_waiting)) {
      log::Warn().Str("sender", sender).Msg("dingtalk message dropped: too many waiting");
      if (options_.forget) options_.forget(job.note);
      return true;
    }
  } else {
    ++waiting_;
  }
  Lane& l = lanes_[lane];
  ++l.held;
  l.jobs.push_back(std::move(job));
  if (l.queued) return true;  // its worker takes it after the ones before it
  l.queued = true;
  ready_.push_back(lane);
  if (idle_ == 0 && workers_.size() < std::max<size_t>(options_.max_running, 1)) {
    workers_.emplace_back([this] { work(); });
  } else {
    workCv_.notify_one();
  }
  return true;
}

void StreamClient::work() {
  std::unique_lock lock(workersMu_);
  for (;;) {
    ++idle_;
    workCv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    const std::string lane = std::move(ready_.front());
    ready_.pop_front();
    Lane& l = lanes_[lane];
    Job job = std::move(l.jobs.front());
    l.jobs.pop_front();
    lock.unlock();
    if (job.busy) {
      options_.on_busy(lifetime_, std::move(job.message), std::move(job.note));
    } else {
      options_.on_bot_message(lifetime_, std::move(job.message), std::move(job.note));
    }
    lock.lock();
    if (!job.busy) --waiting_;
    Lane& after = lanes_[lane];
    --after.held;
    if (after.jobs.empty()) {
      lanes_.erase(lane);
    } else {
      ready_.push_back(lane);  // the lane's next message, after the lanes already waiting
    }
  }
}

void StreamClient::Close() {
  if (closed_) return;
  closed_ = true;
  autoReconnect_.store(false);
  if (cancel_) cancel_();
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(workersMu_);
    stopping_ = true;  // messages still waiting are dropped; their notes stay for the next start
    workers.swap(workers_);
  }
  workCv_.notify_all();
  workers.clear();  // joins; their context is cancelled
  std::lock_guard lock(wsMu_);
  ws_.reset();
}

}  // namespace kelvanto::channels
