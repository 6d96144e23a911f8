#include "channels/bot_channels.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "channels/pending_replies.h"
#include "chat/bot_config.h"
#include "chat/layout.h"
#include "chat/sessions.h"
#include "config/literature.h"
#include "config/paths.h"
#include "secrets/refs.h"

namespace kelvanto::channels {

namespace {

constexpr std::string_view kDingTalk = "dingtalk";
// Notes that could not be written are tried again after this pause, doubled each time up to
// the last: a disk full for days costs a try a while, and one freed soon answers soon.
constexpr std::chrono::milliseconds kOwedNotesFirstRetry{1000};
constexpr std::chrono::milliseconds kOwedNotesLastRetry{30'000};

// The profile of the bot in its folder; errors name the bot, not the folder.
Result<chat::BotConfig> ReadBot(const std::filesystem::path& dir, std::string_view bot_id) {
  auto text = KV_TRY(chat::ReadBotProfile(dir, bot_id));
  auto cfg = chat::DecodeBotConfig(text);
  if (!cfg) return Wrap(cfg.error(), "unmarshal bot config");
  return cfg;
}

}  // namespace

void to_json(base::Json& j, const ChannelStatus& s) { j = base::Json{{"channel", s.channel}, {"status", s.status}}; }

BotChannels::BotChannels(BotChannelsDeps deps) : deps_(std::move(deps)) {}

BotChannels::~BotChannels() { StopAll(); }

std::mutex& BotChannels::keyMutex(const std::string& key) {
  std::lock_guard lock(keysMu_);
  auto& m = keyMutexes_[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string BotChannels::credential(std::string_view bot_id, const secrets::ChannelBinding& b,
                                    std::string_view field) const {
  std::string plain;
  if (auto it = b.credentials.find(std::string(field)); it != b.credentials.end()) plain = it->second;
  std::string ref;
  if (auto it = b.credentialRefs.find(std::string(field)); it != b.credentialRefs.end()) ref = it->second;
  auto store = deps_.secrets ? deps_.secrets() : nullptr;
  if (!store) return std::string(base::TrimSpace(plain));
  (void)bot_id;
  return secrets::resolveSecret(*store, ref, plain);
}

Result<BotChannels::Resolved> BotChannels::resolveBotChannel(std::string_view bot_id, std::string_view channel) const {
  auto user = deps_.current_user();
  if (!user) return Wrap(user.error(), "get user uuid");
  // The identifier names a folder: one that would reach outside the workspace is no bot.
  if (auto ok = chat::CheckSessionIDs(bot_id, ""); !ok || base::IsBlank(bot_id)) {
    return Err("bot not found: {}", ok ? std::string("bot id is empty") : ok.error().text());
  }
  Resolved r;
  r.user = *user;
  r.bot_dir = chat::BotDirForUser(*user, bot_id);
  auto bot = KV_TRY(ReadBot(r.bot_dir, bot_id));
  const secrets::ChannelBinding* found = nullptr;
  for (const auto& b : bot.channelBindings) {
    if (b.channel == channel) {
      found = &b;
      break;
    }
  }
  if (!found) return Err("channel {} not bound to bot {}", base::Quote(channel), bot_id);
  bool known = false;
  for (const auto& p : config::BuiltinChannelPlugins()) known = known || p.name == channel;
  if (!known) return Err("unknown channel plugin: {}", channel);
  r.binding = *found;
  return r;
}

Status BotChannels::StartBotChannel(std::string_view bot_id, std::string_view channel) {
  auto r = KV_TRY(resolveBotChannel(bot_id, channel));
  if (channel != kDingTalk) return Err("channel {} does not have a built-in connector yet", base::Quote(channel));
  const std::string key = std::string(bot_id) + "-" + std::string(channel);
  return startDingTalkBuiltin(key, bot_id, r);
}

Status BotChannels::startDingTalkBuiltin(const std::string& key, std::string_view bot_id, const Resolved& r) {
  DingTalkConnectorOptions opts;
  opts.clientID = credential(bot_id, r.binding, "CLIENT_ID");
  opts.clientSecret = credential(bot_id, r.binding, "CLIENT_SECRET");
  if (opts.clientID.empty() || opts.clientSecret.empty()) return Err("dingtalk requires CLIENT_ID and CLIENT_SECRET");
  opts.allowedUsers = ParseAllowedUsers(credential(bot_id, r.binding, "ALLOWED_USERS"));
  opts.botID = std::string(bot_id);
  opts.firstRetry = deps_.first_retry;
  opts.pendingDir = r.bot_dir / kPendingRepliesDir;
  opts.settledElsewhere = SettledIdsOfAppDir(r.user, opts.clientID);
  if (deps_.make_handler) opts.handler = deps_.make_handler(opts.botID, r.bot_dir);
  opts.secrets = [config = deps_.config, store = deps_.secrets] {
    const auto cfg = config ? config() : nullptr;
    const auto st = store ? store() : nullptr;
    return cfg ? secrets::configSecrets(st.get(), *cfg) : base::SecretSet();
  };

  // One start of a key at a time: the old connector is out and stopped, and the new one
  // registered, before another start of the key begins.
  std::lock_guard key_lock(keyMutex(key));
  std::shared_ptr<DingTalkConnector> old = takeConnector(key);
  if (old) old->Stop();
  auto connector = std::make_shared<DingTalkConnector>(std::move(opts));
  if (auto st = connector->Start(deps_.lifetime); !st) return Wrap(st.error(), "start dingtalk connector");
  {
    std::unique_lock lock(mu_);
    connectors_[key] = connector;
  }
  log::Info().Str("botID", bot_id).Str("key", key).Msg("dingtalk built-in connector started");
  return Ok();
}

std::shared_ptr<DingTalkConnector> BotChannels::takeConnector(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = connectors_.find(key);
  if (it == connectors_.end()) return nullptr;
  std::shared_ptr<DingTalkConnector> out = std::move(it->second);
  connectors_.erase(it);
  return out;
}

Status BotChannels::StopBotChannel(std::string_view bot_id, std::string_view channel) {
  const std::string key = std::string(bot_id) + "-" + std::string(channel);
  Status st = Ok();
  {
    // A start of the key waits until this connection has stopped: it answers what this one
    // leaves, and must not take a message this one is still answering.
    std::lock_guard key_lock(keyMutex(key));
    std::shared_ptr<DingTalkConnector> connector = takeConnector(key);
    if (connector) {
      connector->Stop();
    } else if (ConnectorManager* mgr = deps_.connectors ? deps_.connectors() : nullptr) {
      st = mgr->StopConnector(key);
    }
  }
  // What the connection acknowledged and left unanswered is answered now: the channel may stay
  // off for longer than the platform takes the answers.
  if (channel == kDingTalk) {
    if (auto user = deps_.current_user(); user && !user->empty()) answerLeftNotes(*user);
  }
  return st;
}

Status BotChannels::StartAllBotChannels(std::string_view bot_id) {
  auto user = deps_.current_user();
  if (!user) return Wrap(user.error(), "get user uuid");
  if (auto ok = chat::CheckSessionIDs(bot_id, ""); !ok || base::IsBlank(bot_id)) {
    return Err("bot not found: {}", ok ? std::string("bot id is empty") : ok.error().text());
  }
  auto bot = KV_TRY(ReadBot(chat::BotDirForUser(*user, bot_id), bot_id));
  for (const auto& b : bot.channelBindings) {
    if (!b.enabled) continue;
    if (auto st = StartBotChannel(bot_id, b.channel); !st) {
      log::Error().Err(st.error()).Str("botID", bot_id).Str("channel", b.channel).Msg("failed to start bot channel");
    }
  }
  return Ok();
}

std::vector<ChannelStatus> BotChannels::GetBotChannelStatus(std::string_view bot_id) const {
  const std::string prefix = std::string(bot_id) + "-";
  std::vector<ChannelStatus> out;
  std::shared_lock lock(mu_);
  for (const auto& [key, c] : connectors_) {
    if (key.size() <= prefix.size() || !key.starts_with(prefix)) continue;
    out.push_back({key.substr(prefix.size()), c->IsRunning() ? "running" : "stopped"});
  }
  return out;
}

std::map<std::string, std::vector<ChannelStatus>> BotChannels::GetAllBotChannelStatus() const {
  std::map<std::string, std::vector<ChannelStatus>> out;
  std::shared_lock lock(mu_);
  for (const auto& [key, c] : connectors_) {
    const size_t dash = key.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == key.size()) continue;
    out[key.substr(0, dash)].push_back({key.substr(dash + 1), c->IsRunning() ? "running" : "stopped"});
  }
  return out;
}

std::vector<config::ChannelPlugin> BotChannels::GetChannelPlugins() const {
  auto cfg = deps_.config ? deps_.config() : nullptr;
  std::vector<config::ChannelPlugin> plugins;
  if (cfg && !cfg->channelPlugins.empty()) {
    plugins = cfg->channelPlugins;
  } else {
    plugins = config::BuiltinChannelPlugins();
  }
  if (cfg && !cfg->channelConnectors.empty()) {
    for (auto& p : plugins) {
      if (auto it = cfg->channelConnectors.find(p.name); it != cfg->channelConnectors.end()) {
        p.installed = true;
        p.enabled = it->second.enabled;
      }
    }
  }
  return plugins;
}

void BotChannels::AnswerLeftNotes() {
  if (auto user = deps_.current_user(); user && !user->empty()) answerLeftNotes(*user);
}

void BotChannels::AutoStart(std::string_view user) {
  // Messages deleted bots or stopped channels acknowledged and left unanswered.
  answerLeftNotes(std::string(user));
  auto dirs = chat::ListBotDirsForUser(user);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    auto bot = ReadBot(dir, dir.filename().string());
    if (!bot || bot->type != "third-party") continue;
    const std::string id = bot->id.empty() ? dir.filename().string() : bot->id;
    for (const auto& b : bot->channelBindings) {
      if (!b.enabled) continue;
      if (auto st = StartBotChannel(id, b.channel); !st) {
        log::Error().Err(st.error()).Str("botID", id).Str("channel", b.channel)
            .Msg("failed to auto-start bot channel");
      }
    }
  }
}

void BotChannels::BotDeleted(std::string_view bot_id) {
  const std::string prefix = std::string(bot_id) + "-";
  std::vector<std::shared_ptr<DingTalkConnector>> connectors;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, c] : connectors_) {
      if (key.starts_with(prefix) && c->BotID() == bot_id) connectors.push_back(c);
    }
  }
  // The notes go to a place of their own, outside the folder the delete removes.
  std::filesystem::path notes_to;
  std::filesystem::path bot_dir;
  std::string user;
  if (auto u = deps_.current_user(); u && chat::CheckSessionIDs(bot_id, "") && !base::IsBlank(bot_id)) {
    user = *u;
    bot_dir = chat::BotDirForUser(user, bot_id);
    const std::filesystem::path root = NotesOfDeletedBotsDir(user);
    if (auto made = base::MkdirAll(root); made) {
      notes_to = root / fmt::format("{}-{}", bot_id, base::RandomHex(6));
    } else {
      log::Warn().Err(made.error()).Str("botID", bot_id).Msg("no place for the channel notes of a deleted bot");
    }
  }
  // The app the bot's messages came from: its connection's, else its binding's.
  std::string client_id;
  for (const auto& c : connectors) {
    if (client_id.empty()) client_id = c->ClientID();
  }
  if (client_id.empty() && !bot_dir.empty()) {
    if (auto r = resolveBotChannel(bot_id, kDingTalk)) client_id = credential(bot_id, r->binding, "CLIENT_ID");
  }
  bool handed = false;
  for (const auto& c : connectors) handed = c->BotDeleted(notes_to) || handed;
  if (notes_to.empty()) {
    carrySettledIds(user, client_id, bot_dir / kPendingRepliesDir);
    return;
  }
  if (handed) {
    carrySettledIds(user, client_id, notes_to);
    // Its connection answers them; a later start answers what it leaves.
    std::lock_guard lock(notesMu_);
    handedHere_.insert(notes_to);
    return;
  }
  {
    // No connection runs: what an earlier one left waits in the folder. Taken as the
    // background hand-over takes it, one at a time.
    std::lock_guard key_lock(keyMutex(std::string(bot_id) + "-" + std::string(kDingTalk)));
    const std::filesystem::path notes = bot_dir / kPendingRepliesDir;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(notes, ec))) return;
    PendingReplies moved(notes);
    if (auto st = moved.HandOver(notes_to); !st) {
      log::Warn().Err(st.error()).Str("botID", bot_id).Msg("channel notes of a deleted bot not handed over");
      carrySettledIds(user, client_id, notes);
      return;
    }
  }
  carrySettledIds(user, client_id, notes_to);
  answerLeftNotes(user);
}

void BotChannels::carrySettledIds(const std::string& user, const std::string& client_id,
                                  const std::filesystem::path& notes) {
  if (user.empty() || client_id.empty()) return;
  const std::filesystem::path to = SettledIdsOfAppDir(user, client_id);
  {
    // One carry of an app at a time: each adds to what the file holds.
    std::lock_guard lock(keyMutex(to.string()));
    if (auto st = PendingReplies::CarrySettled(notes, to); !st) {
      log::Warn().Err(st.error()).Msg("ids of a deleted bot's channel messages not kept for its credentials");
      return;
    }
  }
  // Another bot's connection on the same app runs already: it knows them from now on.
  std::vector<std::shared_ptr<DingTalkConnector>> same;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, c] : connectors_) {
      if (c->ClientID() == client_id) same.push_back(c);
    }
  }
  for (const auto& c : same) c->KnowSettled(to);
}

std::filesystem::path SettledIdsOfAppDir(std::string_view user, std::string_view client_id) {
  // Named by a digest: the folder's name shows nothing of the credentials.
  return config::UserDir(user) / "channel-settled-by-app" / base::Sha256Hex(client_id);
}

std::filesystem::path NotesOfDeletedBotsDir(std::string_view user) {
  return config::UserDir(user) / "channel-pending-deleted-bots";
}

bool BotChannels::handOverLeftNotes(const Context& ctx, const std::string& user, bool again) {
  auto dirs = chat::ListBotDirsForUser(user);
  if (!dirs) return false;
  bool owed = false;
  for (const auto& bot_dir : *dirs) {
    if (ctx.Done()) return owed;
    const std::filesystem::path notes = bot_dir / kPendingRepliesDir;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(notes, ec))) continue;
    const std::string bot_id = bot_dir.filename().string();
    const std::string key = bot_id + "-" + std::string(kDingTalk);
    // Under the key: a start of the channel either runs first and answers them itself, or
    // finds them gone.
    std::lock_guard key_lock(keyMutex(key));
    {
      std::shared_lock lock(mu_);
      if (connectors_.contains(key)) continue;
    }
    const std::filesystem::path root = NotesOfDeletedBotsDir(user);
    if (auto made = base::MkdirAll(root); !made) {
      if (!again) log::Warn().Err(made.error()).Msg("no place for the channel notes of stopped channels");
      return true;
    }
    auto moved = PendingReplies::HandOverLeft(notes, root / fmt::format("{}-{}", bot_id, base::RandomHex(6)));
    if (!moved) {
      // Tried again while the application runs: the disk may take writes again.
      if (!again) {
        log::Warn().Err(moved.error()).Str("botID", bot_id).Msg("channel notes of a stopped channel not handed over");
      }
      owed = true;
    } else if (again && *moved) {
      log::Info().Str("botID", bot_id).Msg("channel notes of a stopped channel handed over on a later try");
    }
  }
  return owed;
}

void BotChannels::answerLeftNotes(const std::string& user) {
  std::lock_guard lock(notesMu_);
  notesUsers_.insert(user);
  if (notesPosting_) {
    notesCv_.notify_all();  // a poster waiting to try again takes the user now
    return;  // the poster takes the user before it ends
  }
  if (notesPoster_.joinable()) notesPoster_.join();
  auto [ctx, cancel] = deps_.lifetime.WithCancel();
  // A post under way when the poster is stopped gets the grace a connection's posts get.
  auto [posts, cancel_posts] = Context::Background().WithCancel();
  notesPosting_ = true;
  cancelNotes_ = cancel;
  cancelNotePosts_ = cancel_posts;
  notesPoster_ = std::jthread([this, ctx, posts] {
    // Users some of whose notes could not be written (a full disk): what a stop owes is paid
    // once the disk takes writes again, tried after pauses that grow, not at the next start.
    std::set<std::string> owed, again;
    std::chrono::milliseconds pause = kOwedNotesFirstRetry;
    for (;;) {
      std::string user;
      {
        std::unique_lock held(notesMu_);
        if (notesUsers_.empty() && !owed.empty() && !ctx.Done()) {
          notesCv_.wait_for(held, ctx.StopToken(), pause, [&] { return !notesUsers_.empty(); });
          notesUsers_.insert(owed.begin(), owed.end());
          again = std::move(owed);
          owed.clear();
          pause = std::min(pause * 2, kOwedNotesLastRetry);
        }
        if (notesUsers_.empty() || ctx.Done()) {
          notesPosting_ = false;
          return;
        }
        user = *notesUsers_.begin();
        notesUsers_.erase(notesUsers_.begin());
      }
      // The notes of bots whose channel does not run have no one else to answer them.
      const bool owes = handOverLeftNotes(ctx, user, again.erase(user) > 0);
      std::vector<std::filesystem::path> dirs;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(NotesOfDeletedBotsDir(user), ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
        std::lock_guard held(notesMu_);
        if (!handedHere_.contains(it->path())) dirs.push_back(it->path());
      }
      for (const auto& dir : dirs) {
        if (ctx.Done()) break;
        DingTalkConnector::AnswerHandedOverNotes(ctx, dir, posts);
      }
      if (owes) owed.insert(user);
    }
  });
}

void BotChannels::stopAnsweringNotes() {
  std::function<void()> cancel, cancel_posts;
  std::jthread poster;
  {
    std::lock_guard lock(notesMu_);
    cancel = std::move(cancelNotes_);
    cancelNotes_ = nullptr;
    cancel_posts = std::move(cancelNotePosts_);
    cancelNotePosts_ = nullptr;
    poster = std::move(notesPoster_);
  }
  if (cancel) cancel();
  // No post starts from here on; the one under way has a moment to finish.
  std::jthread grace = EndPostsAfterGrace(std::move(cancel_posts));
  if (poster.joinable()) poster.join();
}

void BotChannels::StopAll() {
  stopAnsweringNotes();
  std::map<std::string, std::shared_ptr<DingTalkConnector>> all;
  {
    std::unique_lock lock(mu_);
    all.swap(connectors_);
  }
  for (auto& [key, c] : all) {
    std::lock_guard key_lock(keyMutex(key));  // as in StopBotChannel
    c->Stop();
  }
}

}  // namespace kelvanto::channels
