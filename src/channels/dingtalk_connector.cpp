#include "channels/dingtalk_connector.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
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
  // No worker of an earlier connection runs now: its notes are left over from here on.
  pending_ = std::make_shared<const PendingReplies>(options_.handler ? options_.pendingDir : std::filesystem::path());
  StreamClientOptions so;
  so.api_url = options_.apiURL;
  so.client_id = options_.clientID;
  so.client_secret = options_.clientSecret;
  so.first_retry = options_.firstRetry;
  so.on_bot_message = [this](const Context& c, BotMessage m, std::string note) { onMessage(c, m, note); };
  so.accept = [this](const BotMessage& m) { return accept(m); };
  so.on_busy = [this](const Context& c, BotMessage m, std::string note) { onBusy(c, m, note); };
  if (pending_->enabled()) {
    so.keep = [pending = pending_](const BotMessage& m) -> Result<std::string> {
      return KV_TRY(pending->Add(m.sessionWebhook)).string();
    };
    so.forget = [pending = pending_](const std::string& note) { pending->Remove(note); };
  }
  client_ = std::make_unique<StreamClient>(std::move(so));
  running_.store(true);
  if (auto st = client_->Connect(ctx, ctx); !st) {
    running_.store(false);
    client_.reset();
    return Wrap(st.error(), "dingtalk stream connect failed");
  }
  log::Info().Str("botID", options_.botID).Msg("dingtalk stream connected successfully");
  answerLeftOver(ctx);
  return Ok();
}

void DingTalkConnector::answerLeftOver(const Context& ctx) {
  // Messages an earlier connection took but never answered: their senders are still waiting.
  for (const PendingReplies::Left& left : pending_->LeftOver()) {
    if (ctx.Done()) return;  // the rest stay for the next start
    log::Warn().Str("botID", options_.botID).Msg("answering a channel message a stop or a crash left unanswered");
    const std::string answer = left.answer.empty() ? std::string(kHandlerErrorReply) : left.answer;
    const std::filesystem::path posting = pending_->MarkPosting(left.note);
    if (postReply(ctx, left.webhook, answer) == Post::kNotSent) {
      pending_->Unmark(posting);
      if (ctx.Done()) return;
      continue;
    }
    // Posted, refused (a reply address the platform no longer takes) or maybe posted: done.
    pending_->Remove(posting);
  }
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

void DingTalkConnector::onMessage(const Context& ctx, const BotMessage& m, const std::filesystem::path& note) {
  if (!accept(m)) {
    pending_->Remove(note);
    return;
  }
  const bool group = m.Group();
  const std::string& sender = m.Sender();
  log::Debug()
      .Str("sender", m.senderNick)
      .Str("text", m.text)
      .Bool("group", group)
      .Str("botID", options_.botID)
      .Msg("dingtalk message received");
  if (ctx.Done()) return;  // stopped before its turn began: the note answers it at the next start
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
  deliver(ctx, note, m.sessionWebhook, reply);
}

void DingTalkConnector::onBusy(const Context& ctx, const BotMessage& m, const std::filesystem::path& note) {
  log::Warn().Str("botID", options_.botID).Str("sender", m.Sender()).Msg("dingtalk message refused: busy");
  deliver(ctx, note, m.sessionWebhook, std::string(kBusyReply));
}

void DingTalkConnector::deliver(const Context& ctx, const std::filesystem::path& note, const std::string& webhook,
                                const std::string& reply) {
  const PendingReplies& pending = *pending_;
  if (reply.empty() || webhook.empty()) {
    pending.Remove(note);
    return;
  }
  if (ctx.Done()) {
    // The turn ended as the connection stopped: nothing went out, so the answer is kept
    // for the next start.
    pending.KeepAnswer(note, webhook, reply);
    return;
  }
  // From here the sender may get the answer: a crash now must not send another one.
  const std::filesystem::path posting = pending.MarkPosting(note);
  switch (postReply(ctx, webhook, reply)) {
    case Post::kPosted:
      pending.Remove(posting);
      return;
    case Post::kNotSent:
    case Post::kRefused:
      pending.KeepAnswer(posting, webhook, reply);  // not delivered: the next start tries again
      return;
    case Post::kMaybeSent:
      // The platform may have the answer already: the note stays marked and the next start
      // drops it, as after a kill at this point.
      log::Warn().Str("botID", options_.botID).Msg("channel answer cut off on its way; not sent again");
      return;
  }
}

DingTalkConnector::Post DingTalkConnector::postReply(const Context& ctx, const std::string& webhook,
                                                     const std::string& reply) {
  if (reply.empty() || webhook.empty()) return Post::kNotSent;
  if (ctx.Done()) return Post::kNotSent;
  httpclient::ClientOptions opts;
  opts.timeout = kReplyTimeout;
  auto req = httpclient::NewRequest("POST", webhook, TextReplyBody(reply));
  req.SetHeader("Content-Type", "application/json");
  auto res = httpclient::NewNoKeepAliveTransport(opts).Do(ctx, req);
  if (!res) {
    log::Error().Err(res.error()).Str("botID", options_.botID).Msg("failed to reply via session webhook");
    // Only a connection never made is sure not to have carried the answer.
    return res.error().kind() == ErrorKind::kUnavailable ? Post::kNotSent : Post::kMaybeSent;
  }
  if (!res->ok()) {
    log::Error().Int("status", res->status).Str("botID", options_.botID).Msg("failed to reply via session webhook");
    return Post::kRefused;
  }
  return Post::kPosted;
}

}  // namespace kelvanto::channels
