#include "channels/stream_client.h"

#include <algorithm>
#include <map>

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
// The most frames handled as one group (the WebSocket reads ahead a few at most).
constexpr size_t kGroupFrames = 256;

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
  std::tie(reading_, stopReading_) = lifetime_.WithCancel();
  {
    std::lock_guard lock(wsMu_);
    ws_ = std::move(ws);
  }
  reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
  return Ok();
}

void StreamClient::readLoop(std::stop_token stop) {
  std::chrono::milliseconds pause = options_.first_retry;
  // Reads under it take only what has arrived already.
  auto [now, end_now] = Context::Background().WithCancel();
  end_now();
  while (!stop.stop_requested() && !reading_.Done()) {
    std::shared_ptr<net::WsClient> ws;
    {
      std::lock_guard lock(wsMu_);
      ws = ws_;
    }
    if (ws) {
      for (;;) {
        // A read returns what has arrived even once its context ended: a stop is seen here.
        if (reading_.Done()) {
          // Reading stopped while the client lives on: the platform is told the connection
          // ends, so it sends this client's frames to another one.
          if (!lifetime_.Done()) (void)ws->Close(Context::Background().WithTimeout(kCloseWait), 1000);
          break;
        }
        auto m = ws->Read(reading_);
        if (!m) {
          if (reading_.Done()) continue;  // ended above
          log::Warn().Err(m.error()).Msg("dingtalk stream connection lost");
          break;
        }
        // The frames already here go with it: their messages are kept with one sync.
        std::vector<std::string> texts;
        if (m->text) texts.push_back(std::move(m->data));
        while (texts.size() < kGroupFrames) {
          auto more = ws->Read(now);
          if (!more) break;
          if (more->text) texts.push_back(std::move(more->data));
        }
        if (texts.empty()) continue;
        if (!onFrames(*ws, std::move(texts))) {
          (void)ws->Close(reading_.WithTimeout(kCloseWait), 1000);
          break;
        }
      }
      std::lock_guard lock(wsMu_);
      ws_.reset();
    }
    if (reading_.Done() || !autoReconnect_.load()) return;
    if (!reading_.SleepFor(pause)) return;
    auto next = open(reading_);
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

bool StreamClient::onFrames(net::WsClient& ws, std::vector<std::string> texts) {
  struct Item {
    StreamFrame frame;
    bool ack = true;
    bool job = false;
    Job work;
    std::string lane;
    // A second copy of a message in this group: acknowledged only once the first copy was
    // (kept, or known, and its acknowledgement sent). Index + 1 of that copy; 0: none.
    size_t copyOf = 0;
    bool acked = false;
  };
  std::vector<Item> items;
  items.reserve(texts.size());
  for (const std::string& text : texts) {
    auto frame = DecodeStreamFrame(text);
    if (!frame) {
      log::Warn().Err(frame.error()).Msg("dingtalk stream frame ignored");
      continue;
    }
    items.push_back(Item{std::move(*frame)});
  }
  // Which messages are handled: what the bounds hold goes to its sender's lane, then to the
  // busy answers; past both a message is left unacknowledged and the platform sends it again.
  // Workers only ever free room, so what is counted here is still there when it is queued.
  std::vector<Arrival> arrivals;
  std::vector<size_t> kept;
  {
    std::map<std::string, size_t> ids;  // one message twice in one group: its first copy
    std::map<std::string, size_t> planned;
    size_t planned_waiting = 0, planned_busy = 0;
    std::lock_guard lock(workersMu_);
    for (size_t i = 0; i < items.size(); ++i) {
      Item& it = items[i];
      if (it.frame.type != "CALLBACK" || it.frame.topic != kBotMessageTopic) continue;
      auto message = DecodeBotMessage(it.frame.data);
      if (!message) {
        log::Warn().Err(message.error()).Msg("dingtalk bot message ignored");
        continue;
      }
      if (!options_.on_bot_message) continue;
      if (options_.accept && !options_.accept(*message)) continue;
      const std::string& id = it.frame.messageId;
      if (!id.empty()) {
        if (auto first = ids.find(id); first != ids.end()) {
          // Its fate is the first copy's: a copy whose note could not be kept is no reason to
          // tell the platform the message was taken.
          it.copyOf = first->second + 1;
          continue;
        }
        ids.emplace(id, i);
        if (options_.known && options_.known(id)) {
          log::Info().Str("messageId", id).Msg("dingtalk message sent again; already taken");
          continue;
        }
      }
      const std::string sender = message->Sender();
      auto lane = lanes_.find(sender);
      // The sender's messages not finished yet: waiting, or taken by a worker.
      const size_t held = (lane == lanes_.end() ? 0 : lane->second.held) + planned[sender];
      if (held > options_.max_waiting_per_sender || waiting_ + planned_waiting >= options_.max_waiting) {
        // The busy answers share one lane: they go out one at a time, whoever sent the flood.
        auto busy = lanes_.find(std::string(kBusyLane));
        const size_t queued = (busy == lanes_.end() ? 0 : busy->second.jobs.size()) + planned_busy;
        if (!options_.on_busy || queued >= options_.max_busy_waiting) {
          log::Warn().Str("sender", sender).Msg("dingtalk message not taken: too many waiting; the platform sends it again");
          it.ack = false;
          continue;
        }
        ++planned_busy;
        it.lane = std::string(kBusyLane);
        it.work.busy = true;
      } else {
        ++planned[sender];
        ++planned_waiting;
        it.lane = sender;
      }
      it.job = true;
      arrivals.push_back(Arrival{id, *message});
      it.work.message = std::move(*message);
      kept.push_back(i);
    }
  }
  if (options_.keep && !arrivals.empty()) {
    auto notes = options_.keep(arrivals);
    if (!notes || notes->size() != arrivals.size()) {
      log::Error().Err(notes ? Error("keep: wrong count") : notes.error())
          .Int("messages", static_cast<int64_t>(arrivals.size()))
          .Msg("dingtalk messages not stored; left unacknowledged for the platform");
      for (size_t i : kept) {
        items[i].ack = false;
        items[i].job = false;
      }
    } else {
      for (size_t k = 0; k < kept.size(); ++k) items[kept[k]].work.note = std::move((*notes)[k]);
    }
  }
  // The acknowledgements go out even when Close has begun: a Send cut off by it may have
  // reached the platform all the same, and the message would then be neither sent again nor
  // answered. Each is bounded on its own.
  bool stay = true;
  for (Item& it : items) {
    if (!it.ack || (it.copyOf > 0 && !items[it.copyOf - 1].acked)) continue;
    if (it.frame.type == "SYSTEM" && it.frame.topic == "disconnect") stay = false;
    if (auto st = ws.Send(Context::Background().WithTimeout(kCloseWait), BuildAck(it.frame)); !st) {
      log::Warn().Err(st.error()).Msg("dingtalk stream acknowledgement failed");
      // Not acknowledged: the platform sends it again, and that delivery is the one answered.
      if (it.job && options_.withdraw) options_.withdraw(it.work.note);
      continue;
    }
    it.acked = true;
    if (it.job) enqueue(std::move(it.work), it.lane);
  }
  return stay;
}

void StreamClient::enqueue(Job job, const std::string& lane) {
  std::lock_guard lock(workersMu_);
  if (stopping_) return;  // what was kept is answered at the next start
  if (!job.busy) ++waiting_;
  Lane& l = lanes_[lane];
  ++l.held;
  l.jobs.push_back(std::move(job));
  if (l.queued) return;  // its worker takes it after the ones before it
  l.queued = true;
  ready_.push_back(lane);
  if (idle_ == 0 && workers_.size() < std::max<size_t>(options_.max_running, 1)) {
    workers_.emplace_back([this] { work(); });
  } else {
    workCv_.notify_one();
  }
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

void StreamClient::StopReading() {
  autoReconnect_.store(false);
  if (stopReading_) stopReading_();
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  std::lock_guard lock(wsMu_);
  ws_.reset();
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
