#include "channels/dingtalk_connector.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "channels/stream_client.h"
#include "httpclient/client.h"

namespace kelvanto::channels {

namespace {
constexpr std::chrono::milliseconds kReplyTimeout{30'000};
// How long a stop lets the posts under way finish: one cut off may or may not have reached
// the sender, and is not sent again.
constexpr std::chrono::milliseconds kPostGrace{1000};
}  // namespace

std::jthread EndPostsAfterGrace(std::function<void()> cancel_posts) {
  return std::jthread([cancel_posts = std::move(cancel_posts)](std::stop_token ended) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, ended, kPostGrace, [] { return false; });
    if (cancel_posts) cancel_posts();
  });
}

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

namespace {

// A note as the stream client carries it: "<journal>#<seq>", or the note file of the earlier form.
std::string NoteText(const PendingReplies::Note& note) {
  if (note.empty()) return {};
  return note.seq == 0 ? note.file.string() : fmt::format("{}#{}", note.file.string(), note.seq);
}

PendingReplies::Note NoteOf(const std::string& text) {
  const size_t hash = text.rfind('#');
  if (text.empty()) return {};
  if (hash != std::string::npos) {
    const std::string_view digits = std::string_view(text).substr(hash + 1);
    uint64_t seq = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    if (ec == std::errc() && end == digits.data() + digits.size() && seq > 0) {
      return {text.substr(0, hash), seq};
    }
  }
  return {text, 0};
}

// How long a delete of the bot waits for its channel turns to end.
constexpr std::chrono::milliseconds kTurnsEndWait{2000};

}  // namespace

Status DingTalkConnector::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (running_.load()) return Err("dingtalk connector already running");
  log::Info()
      .Str("botID", options_.botID)
      .Str("clientID", options_.clientID)
      .Int("secretLen", static_cast<int64_t>(options_.clientSecret.size()))
      .Msg("starting DingTalk connector (Stream mode)");
  // No worker of an earlier connection runs now: its notes are left over from here on. They
  // are read before the first frame, so a message the platform sends again is known.
  pending_ = std::make_shared<PendingReplies>(options_.handler ? options_.pendingDir : std::filesystem::path());
  std::vector<PendingReplies::Left> left = pending_->LeftOver();
  if (!options_.settledElsewhere.empty()) pending_->KnowSettled(options_.settledElsewhere);
  StreamClientOptions so;
  so.api_url = options_.apiURL;
  so.client_id = options_.clientID;
  so.client_secret = options_.clientSecret;
  so.first_retry = options_.firstRetry;
  so.on_bot_message = [this](const Context& c, BotMessage m, std::string note) { onMessage(c, m, NoteOf(note)); };
  so.accept = [this](const BotMessage& m) { return accept(m); };
  so.on_busy = [this](const Context& c, BotMessage m, std::string note) { onBusy(c, m, NoteOf(note)); };
  if (pending_->enabled()) {
    so.keep = [pending = pending_](const std::vector<Arrival>& arrivals) -> Result<std::vector<std::string>> {
      std::vector<PendingReplies::Arrival> group;
      group.reserve(arrivals.size());
      for (const Arrival& a : arrivals) group.push_back({a.id, a.message.sessionWebhook});
      std::vector<std::string> out;
      for (const auto& note : KV_TRY(pending->AddGroup(group))) out.push_back(NoteText(note));
      return out;
    };
    so.withdraw = [pending = pending_](const std::string& note) { pending->Withdraw(NoteOf(note)); };
    so.known = [pending = pending_](const std::string& id) { return pending->Known(id); };
  }
  client_ = std::make_unique<StreamClient>(std::move(so));
  std::tie(posts_, cancelPosts_) = Context::Background().WithCancel();
  running_.store(true);
  if (auto st = client_->Connect(ctx, ctx); !st) {
    running_.store(false);
    client_.reset();
    return Wrap(st.error(), "dingtalk stream connect failed");
  }
  log::Info().Str("botID", options_.botID).Msg("dingtalk stream connected successfully");
  if (!left.empty()) {
    // Posted in the background: a platform slow to take them holds neither this start nor a stop.
    auto [posting, cancel] = ctx.WithCancel();
    cancelLeftOver_ = cancel;
    leftOver_ = std::jthread([this, posting, pending = pending_, left = std::move(left)]() mutable {
      answerLeftOver(posting, pending, std::move(left));
    });
  }
  return Ok();
}

void DingTalkConnector::answerLeftOver(const Context& ctx, const std::shared_ptr<PendingReplies>& pending,
                                       std::vector<PendingReplies::Left> left) {
  answerLeft(ctx, posts_, *pending, std::move(left), options_.botID);
}

void DingTalkConnector::answerLeft(const Context& ctx, const Context& post, PendingReplies& pending,
                                   std::vector<PendingReplies::Left> left, const std::string& bot_id) {
  // Messages an earlier connection took but never answered: their senders are still waiting.
  for (const PendingReplies::Left& l : left) {
    if (ctx.Done()) return;  // the rest stay for the next start
    log::Warn().Str("botID", bot_id).Msg("answering a channel message a stop or a crash left unanswered");
    const std::string answer = l.answer.empty() ? std::string(kHandlerErrorReply) : l.answer;
    const Note posting = pending.MarkPosting(l.note);
    const Post sent = postText(ctx, post, l.webhook, answer, bot_id);
    if (sent == Post::kNotSent || sent == Post::kRefused) {
      // Not delivered: a peer's error is no answer, so the note waits for the next start.
      pending.Unmark(posting);
      if (ctx.Done()) return;
      continue;
    }
    if (sent == Post::kGone) {
      log::Warn().Str("botID", bot_id).Msg("reply address no longer taken; a channel message left unanswered");
    }
    // Posted, maybe posted, or nowhere to post any more: done.
    pending.Remove(posting);
  }
}

void DingTalkConnector::AnswerHandedOverNotes(const Context& ctx, const std::filesystem::path& dir) {
  AnswerHandedOverNotes(ctx, dir, ctx);
}

void DingTalkConnector::AnswerHandedOverNotes(const Context& ctx, const std::filesystem::path& dir,
                                              const Context& post) {
  {
    PendingReplies pending(dir, PendingReplies::SettledIds::kNotKept);
    answerLeft(ctx, post, pending, pending.LeftOver(), dir.filename().string());
  }
  // Settled journals are gone by now; the folders go when nothing else is in them. The ids
  // kept here serve no connection.
  std::error_code ec;
  std::filesystem::remove(dir / kSettledIdsFile, ec);
  std::filesystem::remove(dir / kPendingJournalDir, ec);
  std::filesystem::remove(dir, ec);
}

void DingTalkConnector::Stop() {
  std::unique_ptr<StreamClient> client;
  std::jthread left;
  std::function<void()> cancel_left;
  std::shared_ptr<PendingReplies> pending;
  std::function<void()> cancel_posts;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
    left = std::move(leftOver_);
    cancel_left = std::move(cancelLeftOver_);
    cancelLeftOver_ = nullptr;
    cancel_posts = std::move(cancelPosts_);
    cancelPosts_ = nullptr;
    pending = pending_;
    running_.store(false);
    if (client) client->SetAutoReconnect(false);
  }
  // No post starts from here on; those under way have a moment to finish.
  std::jthread grace = EndPostsAfterGrace(cancel_posts);
  if (cancel_left) cancel_left();
  if (left.joinable()) left.join();
  if (!client) return;
  client->Close();
  if (pending) pending->Close();
  log::Info().Str("botID", options_.botID).Msg("dingtalk connector stopped");
}

bool DingTalkConnector::BotDeleted(const std::filesystem::path& notes_to) {
  {
    std::lock_guard lock(turnsMu_);
    deleted_.store(true);
  }
  turnsStop_.request_stop();
  {
    // No message is taken for a bot that is gone, and the platform sends its client's
    // frames to a connection that answers them (a new bot on the same credentials). What
    // was taken is still answered. Under the lock, so a Stop cannot take the client away.
    std::lock_guard lock(mu_);
    if (client_) client_->StopReading();
  }
  {
    // Their turns write into the bot's folder: it goes only once they have ended.
    std::unique_lock lock(turnsMu_);
    if (!turnsCv_.wait_for(lock, kTurnsEndWait, [&] { return turnsRunning_ == 0; })) {
      log::Warn().Str("botID", options_.botID).Msg("channel turns of a deleted bot still running");
    }
  }
  std::shared_ptr<PendingReplies> pending;
  {
    std::lock_guard lock(mu_);
    pending = pending_;
  }
  if (notes_to.empty() || !pending || !pending->enabled()) return false;
  // The messages acknowledged and not yet answered must outlive the folder: the answers go
  // out from here on, and what a quit or a crash cuts off is answered by a later start.
  if (auto st = pending->HandOver(notes_to); !st) {
    log::Warn().Err(st.error()).Str("botID", options_.botID).Msg("channel notes of a deleted bot not handed over");
    return false;
  }
  return true;
}

void DingTalkConnector::KnowSettled(const std::filesystem::path& dir) {
  std::shared_ptr<PendingReplies> pending;
  {
    std::lock_guard lock(mu_);
    pending = pending_;
  }
  if (pending) pending->KnowSettled(dir);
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

void DingTalkConnector::onMessage(const Context& ctx, const BotMessage& m, const Note& note) {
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
  bool turn_runs = false;
  if (options_.handler) {
    // Counted under the lock the delete sets its flag under: a turn either runs before the
    // delete waits for it, or never.
    std::lock_guard lock(turnsMu_);
    turn_runs = !deleted_.load();
    if (turn_runs) ++turnsRunning_;
  }
  if (options_.handler && !turn_runs) {
    reply = std::string(kHandlerErrorReply);  // the bot is gone: no turn, no folder made again
  } else if (options_.handler) {
    Result<std::string> r;
    {
      auto [turn, cancel] = ctx.WithCancel();
      std::stop_callback cut(turnsStop_.get_token(), cancel);
      r = options_.handler(turn, sender, m.senderNick, m.text, m.conversationId, group);
      {
        std::lock_guard lock(turnsMu_);
        --turnsRunning_;
      }
      turnsCv_.notify_all();
    }
    if (r) {
      reply = std::move(*r);
    } else if (deleted_.load() && !ctx.Done()) {
      reply = std::string(kHandlerErrorReply);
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

void DingTalkConnector::onBusy(const Context& ctx, const BotMessage& m, const Note& note) {
  log::Warn().Str("botID", options_.botID).Str("sender", m.Sender()).Msg("dingtalk message refused: busy");
  deliver(ctx, note, m.sessionWebhook, std::string(kBusyReply));
}

void DingTalkConnector::deliver(const Context& ctx, const Note& note, const std::string& webhook,
                                const std::string& reply) {
  PendingReplies& pending = *pending_;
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
  const Note posting = pending.MarkPosting(note);
  switch (postReply(ctx, webhook, reply)) {
    case Post::kPosted:
      pending.Remove(posting);
      return;
    case Post::kNotSent:
    case Post::kRefused:
      pending.KeepAnswer(posting, webhook, reply);  // not delivered: the next start tries again
      return;
    case Post::kGone:
      log::Warn().Str("botID", options_.botID).Msg("reply address no longer taken; a channel message left unanswered");
      pending.Remove(posting);
      return;
    case Post::kMaybeSent:
      // The platform may have the answer already: not sent again. Settled now rather than
      // left marked for the next start to drop, so the journal can start anew meanwhile.
      log::Warn().Str("botID", options_.botID).Msg("channel answer cut off on its way; not sent again");
      pending.Remove(posting);
      return;
  }
}

DingTalkConnector::Post DingTalkConnector::postReply(const Context& ctx, const std::string& webhook,
                                                     const std::string& reply) {
  // Once started, the post runs on until the stop's grace has passed.
  return postText(ctx, posts_, webhook, reply, options_.botID);
}

DingTalkConnector::Post DingTalkConnector::postText(const Context& ctx, const Context& post, const std::string& webhook,
                                                    const std::string& reply, const std::string& bot_id) {
  if (reply.empty() || webhook.empty()) return Post::kNotSent;
  if (ctx.Done()) return Post::kNotSent;
  httpclient::ClientOptions opts;
  opts.timeout = kReplyTimeout;
  auto req = httpclient::NewRequest("POST", webhook, TextReplyBody(reply));
  req.SetHeader("Content-Type", "application/json");
  auto res = httpclient::NewNoKeepAliveTransport(opts).Do(post, req);
  if (!res) {
    log::Error().Err(res.error()).Str("botID", bot_id).Msg("failed to reply via session webhook");
    // Only a connection never made is sure not to have carried the answer.
    return res.error().kind() == ErrorKind::kUnavailable ? Post::kNotSent : Post::kMaybeSent;
  }
  if (!res->ok()) {
    log::Error().Int("status", res->status).Str("botID", bot_id).Msg("failed to reply via session webhook");
    // Only an address the platform says is gone ends the note; any other failure may pass.
    return res->status == 404 || res->status == 410 ? Post::kGone : Post::kRefused;
  }
  return Post::kPosted;
}

}  // namespace kelvanto::channels
