#include "channels/stream_client.h"

#include <algorithm>

#include "base/env.h"
#include "base/log.h"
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
    return Err("open stream connection: status {}: {}", res.status,
               base::TruncateRunes(base::TrimSpace(res.body), 300));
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
  if (auto st = ws.Send(lifetime_, BuildAck(*frame)); !st) {
    log::Warn().Err(st.error()).Msg("dingtalk stream acknowledgement failed");
  }
  if (frame->type == "SYSTEM") return frame->topic != "disconnect";
  if (frame->type == "CALLBACK" && frame->topic == kBotMessageTopic) {
    auto message = DecodeBotMessage(frame->data);
    if (!message) {
      log::Warn().Err(message.error()).Msg("dingtalk bot message ignored");
      return true;
    }
    dispatch(std::move(*message));
  }
  return true;
}

void StreamClient::dispatch(BotMessage message) {
  if (!options_.on_bot_message) return;
  if (options_.accept && !options_.accept(message)) return;
  std::lock_guard lock(workersMu_);
  // Finished handlers are joined here, so the list holds only the ones still running.
  std::erase_if(workers_, [](Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::jthread([this, done, message = std::move(message)]() mutable {
                        options_.on_bot_message(lifetime_, std::move(message));
                        done->store(true);
                      }),
                      done});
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
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins; their context is cancelled
  std::lock_guard lock(wsMu_);
  ws_.reset();
}

}  // namespace kelvanto::channels
