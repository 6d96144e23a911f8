#include "channels/dingtalk_connector.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "channels/pending_replies.h"
#include "channels/stream_client.h"
#include "httpclient/client.h"

namespace kelvanto::channels {

namespace {
constexpr std::chrono::milliseconds kReplyTimeout{30'000};
}  // namespace

std::vector<std::string> ParseAllowedUsers(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& part : base::Split(value, ",")) {
    std::string id(base::TrimSpace(part));
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

DingTalkConnector::DingTalkConnector(DingTalkConnectorOptions options) : options_(std::move(options)) {
  if (options_.apiURL.empty()) options_.apiURL = DingTalkAPIURL();
}

DingTalkConnector::~DingTalkConnector() { Stop(); }

Status DingTalkConnector::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (running_.load()) return Err("dingtalk connector already running");
  log::Info()
      .Str("botID", options_.botID)
      .Str("clientID", options_.clientID)
      .Int("secretLen", static_cast<int64_t>(options_.clientSecret.size()))
      .Msg("starting DingTalk connector (Stream mode)");
  StreamClientOptions so;
  so.api_url = options_.apiURL;
  so.client_id = options_.clientID;
  so.client_secret = options_.clientSecret;
  so.first_retry = options_.firstRetry;
  so.on_bot_message = [this](const Context& c, BotMessage m) { onMessage(c, m); };
  so.accept = [this](const BotMessage& m) { return accept(m); };
  so.on_busy = [this](const Context& c, BotMessage m) { onBusy(c, m); };
  client_ = std::make_unique<StreamClient>(std::move(so));
  running_.store(true);
  if (auto st = client_->Connect(ctx, ctx); !st) {
    running_.store(false);
    client_.reset();
    return Wrap(st.error(), "dingtalk stream connect failed");
  }
  log::Info().Str("botID", options_.botID).Msg("dingtalk stream connected successfully");
  // Messages an earlier run took but never answered: their senders are still waiting.
  for (const std::string& webhook : PendingReplies(options_.pendingDir).TakeLeftOver()) {
    log::Warn().Str("botID", options_.botID).Msg("answering a channel message a crash left unanswered");
    postReply(ctx, webhook, std::string(kHandlerErrorReply));
  }
  return Ok();
}

void DingTalkConnector::Stop() {
  std::unique_ptr<StreamClient> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
    running_.store(false);
    if (client) client->SetAutoReconnect(false);
  }
  if (!client) return;
  client->Close();
  log::Info().Str("botID", options_.botID).Msg("dingtalk connector stopped");
}

bool DingTalkConnector::accept(const BotMessage& m) const {
  if (m.text.empty()) return false;  // pictures and files: no log, no reply
  const auto& allowed = options_.allowedUsers;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), m.Sender()) == allowed.end()) {
    log::Warn().Str("botID", options_.botID).Str("sender", m.Sender()).Msg("channel sender not allowed");
    return false;
  }
  return true;
}

void DingTalkConnector::onMessage(const Context& ctx, const BotMessage& m) {
  if (!accept(m)) return;
  const bool group = m.Group();
  const std::string& sender = m.Sender();
  log::Debug()
      .Str("sender", m.senderNick)
      .Str("text", m.text)
      .Bool("group", group)
      .Str("botID", options_.botID)
      .Msg("dingtalk message received");
  const PendingReplies pending(options_.pendingDir);
  const std::filesystem::path note = options_.handler ? pending.Add(m.sessionWebhook) : std::filesystem::path();
  std::string reply;
  if (options_.handler) {
    auto r = options_.handler(ctx, sender, m.senderNick, m.text, m.conversationId, group);
    if (r) {
      reply = std::move(*r);
    } else if (ctx.Done()) {
      // The connection stops (a quit, the channel turned off) in the middle of the turn: the
      // sender is still owed an answer, which the note gives at the next start, as after a crash.
      log::Warn().Str("botID", options_.botID).Msg("channel turn cut off by a stop; answered at the next start");
      return;
    } else {
      base::SecretSet secrets = options_.secrets ? options_.secrets() : base::SecretSet();
      secrets.Value(options_.clientSecret);
      log::Error().Err(secrets.Mask(r.error())).Str("botID", options_.botID).Msg("handler error");
      reply = std::string(kHandlerErrorReply);
    }
  }
  if (reply.empty() || m.sessionWebhook.empty()) {
    pending.Remove(note);
    return;
  }
  // From here the sender may get the answer: a crash now must not send the failure answer too.
  const std::filesystem::path posting = pending.MarkPosting(note);
  if (postReply(ctx, m.sessionWebhook, reply)) {
    pending.Remove(posting);
  } else if (ctx.Done()) {
    // A stop cut the post off: the platform may have the answer already, so the note stays
    // marked and the next start drops it, as after a kill at this point.
    log::Warn().Str("botID", options_.botID).Msg("channel answer cut off by a stop; not answered again");
  } else {
    pending.Unmark(posting);  // not delivered: the next start answers it
  }
}

void DingTalkConnector::onBusy(const Context& ctx, const BotMessage& m) {
  log::Warn().Str("botID", options_.botID).Str("sender", m.Sender()).Msg("dingtalk message refused: busy");
  postReply(ctx, m.sessionWebhook, std::string(kBusyReply));
}

bool DingTalkConnector::postReply(const Context& ctx, const std::string& webhook, const std::string& reply) {
  if (reply.empty() || webhook.empty()) return false;
  httpclient::ClientOptions opts;
  opts.timeout = kReplyTimeout;
  auto req = httpclient::NewRequest("POST", webhook, TextReplyBody(reply));
  req.SetHeader("Content-Type", "application/json");
  auto res = httpclient::NewNoKeepAliveTransport(opts).Do(ctx, req);
  if (!res) {
    log::Error().Err(res.error()).Str("botID", options_.botID).Msg("failed to reply via session webhook");
    return false;
  }
  if (!res->ok()) {
    log::Error().Int("status", res->status).Str("botID", options_.botID).Msg("failed to reply via session webhook");
    return false;
  }
  return true;
}

}  // namespace kelvanto::channels
