/*
 * Copies chat records into the store held for the current user and turns its rows back into
 * records for the bot and session lists. Mirror writes get their store from writeTarget(), where
 * null means there is nothing to do; list reads ask ReadsFromStore() first and answer nullopt to
 * send the caller to the files. The store, its user and its pending flag sit together in held_
 * under mu_, and the store itself is opened, used and closed outside that lock through a shared
 * pointer. runMu_ covers a whole rebuild and is taken before mu_, so code holding mu_ must not
 * wait for runMu_.
 */
#include "chat/store_mirror.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "chat/layout.h"
#include "config/paths.h"

namespace kelvanto::chat {

namespace {

store::ChatChannelBinding ToStore(const secrets::ChannelBinding& b) {
  store::ChatChannelBinding out;
  out.channel = b.channel;
  out.credentials = b.credentials;  // the store keeps the field names only
  out.credentialRefs = b.credentialRefs;
  out.enabled = b.enabled;
  return out;
}

// Credentials come back as the store kept them, as field names, so a bot built from this is no
// source of secret values.
secrets::ChannelBinding FromStore(const store::ChatChannelBinding& b) {
  secrets::ChannelBinding out;
  out.channel = b.channel;
  out.credentials = b.credentials;
  out.credentialRefs = b.credentialRefs;
  out.enabled = b.enabled;
  return out;
}

}  // namespace

// Fields are copied by hand: a new one has to be added here and in ListBots, or it is lost when
// the list is read from the store. The avatar goes in as it is and is converted only on the way
// back.
store::ChatBotRow ToStoreRow(const BotConfig& b) {
  store::ChatBotRow r;
  r.id = b.id;
  r.name = b.name;
  r.desc = b.desc;
  r.type = b.type;
  r.icon = b.icon;
  r.avatar = b.avatar;
  r.model = b.model;
  r.agentType = b.agentType;
  r.repoPath = b.repoPath;
  r.securityLevel = b.securityLevel;
  r.sessionSortBy = b.sessionSortBy;
  r.mcpServers = b.mcpServers;
  for (const auto& binding : b.channelBindings) r.channelBindings.push_back(ToStore(binding));
  r.created_at = b.created_at;
  r.last_active_at = b.last_active_at;
  return r;
}

// ListSessions is the inverse and has to be kept in step with this field by field.
store::ChatSessionRow ToStoreRow(const ChatSessionConfig& s) {
  store::ChatSessionRow r;
  r.id = s.id;
  r.bot_id = s.bot_id;
  r.title = s.title;
  r.desc = s.desc;
  r.name_locked = s.name_locked;
  r.token_total = s.token_total;
  r.response_total = s.response_total;
  r.model = s.model;
  r.outputPath = s.outputPath;
  r.codeMode = s.codeMode;
  r.mcpServers = s.mcpServers;
  r.scrollPos = s.scrollPos;
  r.created_at = s.created_at;
  r.updated_at = s.updated_at;
  return r;
}

// Takes only what the index needs; the message's content and parts are left behind.
store::ChatIndexedMessage ToIndexed(const ChatMessageRecord& m) {
  store::ChatIndexedMessage x;
  x.id = m.id;
  x.role = m.role;
  x.timestamp = m.timestamp;
  x.model = m.model;
  x.modelCalls.reserve(m.modelCalls.size());
  // Filled by position, so this relies on the member order of the store's model call type.
  for (const auto& c : m.modelCalls) x.modelCalls.push_back({c.Provider, c.Model, c.Ref});
  x.tokensUsed = m.tokensUsed;
  x.inputTokens = m.inputTokens;
  x.outputTokens = m.outputTokens;
  return x;
}

// Keeps one entry per message, blank ids included, so an entry's place here is its place in the
// history.
std::vector<store::ChatIndexedMessage> ToIndexed(const std::vector<ChatMessageRecord>& messages) {
  std::vector<store::ChatIndexedMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToIndexed(m));
  return out;
}

ChatStoreMirror::ChatStoreMirror(ConfigFn config, const base::Clock* clock, MessageStore* messages)
    : config_(std::move(config)), clock_(clock), messages_(messages) {}

// ---- the held store ----

void ChatStoreMirror::Open(std::string_view user) {
  // Returns before the swap, so a blank user leaves the store held so far in place.
  if (base::IsBlank(user)) return;
  const bool reindex = config_ && config_() ? config_()->storage.chat.reindex_on_start : false;
  // Opened before mu_ is taken, so other threads are not kept waiting on the database file.
  auto opened = store::ChatStore::OpenFile(config::DBPath(user), clock_);
  std::shared_ptr<store::ChatStore> previous;
  {
    std::lock_guard lock(mu_);
    // Moved out first so that the store can be closed after the lock is released. If opening
    // failed, held_ stays empty and mirror writes stop.
    previous = std::move(held_.store);
    held_ = {};
    if (opened) held_ = {std::shared_ptr<store::ChatStore>(std::move(*opened)), std::string(user), reindex};
  }
  if (!opened) log::Warn().Err(opened.error()).Msg("chat store init failed");
  // The previous user's store is closed so nothing of this user reaches it; a rebuild still
  // walking it finds it closed and stops writing.
  if (previous) {
    if (auto s = previous->Close(); !s) log::Warn().Err(s.error()).Msg("close chat store failed");
  }
}

void ChatStoreMirror::Close() {
  std::shared_ptr<store::ChatStore> previous;
  {
    // Has to come before the wait on runMu_: with its store still held, a rebuild would run to its
    // end. mu_ is released again before that wait because Reindex takes mu_ while it holds runMu_,
    // and holding both here in the other order could deadlock.
    std::lock_guard lock(mu_);
    previous = std::move(held_.store);
    held_ = {};
  }
  // A running rebuild sees its store gone and ends; wait for it before closing.
  { std::lock_guard run(runMu_); }
  if (previous) {
    if (auto s = previous->Close(); !s) log::Warn().Err(s.error()).Msg("close chat store failed");
  }
}

std::shared_ptr<store::ChatStore> ChatStoreMirror::Held() const {
  std::lock_guard lock(mu_);
  return held_.store;
}

// Compares the store object, not the user: opening the same user again makes a new object, so work
// on the old one sees false.
bool ChatStoreMirror::stillHeld(const std::shared_ptr<store::ChatStore>& s) const {
  std::lock_guard lock(mu_);
  return held_.store == s;
}

// ---- settings ----

store::ChatStorageMode ChatStoreMirror::Mode() const {
  // Read afresh at each call, so a changed mode counts from the next write without reopening the
  // store. Without a configuration the files are the only place used.
  auto cfg = config_ ? config_() : nullptr;
  return cfg ? store::ParseChatStorageMode(cfg->storage.chat.mode) : store::ChatStorageMode::kFile;
}

bool ChatStoreMirror::PreferredRead() const {
  // One snapshot serves both settings; calling Mode() here could pair the mode of one
  // configuration with the preference of another.
  auto cfg = config_ ? config_() : nullptr;
  if (!cfg) return false;
  return store::IsChatStorePreferredRead(store::ParseChatStorageMode(cfg->storage.chat.mode),
                                         store::ParseChatReadPreference(cfg->storage.chat.read_preference));
}

bool ChatStoreMirror::ReadsFromStore() const {
  // Asked before locking, so the configuration callback does not run under mu_.
  if (!PreferredRead()) return false;
  std::lock_guard lock(mu_);
  // Both are read under one lock, so the flag belongs to the store it is checked with.
  return held_.store && !held_.reindexPending;
}

std::shared_ptr<store::ChatStore> ChatStoreMirror::writeTarget() const {
  if (!store::MirrorsWrites(Mode())) return nullptr;
  return Held();
}

// ---- mirror writes ----

void ChatStoreMirror::SyncBot(const BotConfig& bot) {
  // The local pointer keeps the store object alive for this call even if Open or Close drops it
  // meanwhile; the other mirror writes rely on the same.
  auto s = writeTarget();
  if (!s) return;
  if (auto r = s->UpsertBot(ToStoreRow(bot)); !r) {
    log::Warn().Err(r.error()).Str("botID", bot.id).Msg("chat store upsert bot failed");
  }
}

// A bot deleted while the mode does not mirror writes stays active in the store until a rebuild
// finds its files gone.
void ChatStoreMirror::MarkBotDeleted(std::string_view bot_id) {
  auto s = writeTarget();
  if (!s) return;
  if (auto r = s->MarkBotDeleted(bot_id); !r) {
    log::Warn().Err(r.error()).Str("botID", bot_id).Msg("chat store soft-delete bot failed");
  }
}

void ChatStoreMirror::SyncSession(const ChatSessionConfig& session) {
  auto s = writeTarget();
  if (!s) return;
  if (auto r = s->UpsertSession(ToStoreRow(session)); !r) {
    log::Warn().Err(r.error()).Str("sessionID", session.id).Msg("chat store upsert session failed");
  }
}

void ChatStoreMirror::MarkSessionDeleted(std::string_view session_id) {
  auto s = writeTarget();
  if (!s) return;
  if (auto r = s->MarkSessionDeleted(session_id); !r) {
    log::Warn().Err(r.error()).Str("sessionID", session_id).Msg("chat store soft-delete session failed");
  }
}

void ChatStoreMirror::SyncMessages(std::string_view bot_id, std::string_view session_id,
                                   const std::vector<ChatMessageRecord>& messages) {
  auto s = writeTarget();
  if (!s) return;
  if (auto r = s->ReplaceSessionMessages(bot_id, session_id, ToIndexed(messages)); !r) {
    log::Warn().Err(r.error()).Str("sessionID", session_id).Msg("chat store replace message index failed");
    // After a failed rewrite the comparison below would only report the same trouble again.
    return;
  }
  auto summary = s->MessageIndexSummary(session_id);
  // The comparison is a diagnostic only, so a summary that cannot be read is passed over.
  if (!summary) return;
  // Takes the largest timestamp, not the last one, as the history need not be in time order: 100,
  // 900, 200 gives 900. An empty history gives 0.
  int64_t max_ts = 0;
  for (const auto& m : messages) max_ts = std::max(max_ts, m.timestamp);
  const auto count = static_cast<int64_t>(messages.size());
  if (count == summary->count && max_ts == summary->maxTS) return;
  // The mismatch is only logged; nothing is repaired here.
  log::Warn()
      .Str("sessionID", session_id)
      .Int("fileCount", count)
      .Int("sqliteCount", summary->count)
      .Int("fileMaxTS", max_ts)
      .Int("sqliteMaxTS", summary->maxTS)
      .Msg("chat storage consistency mismatch");
}

void ChatStoreMirror::SyncAppendedMessage(std::string_view bot_id, std::string_view session_id,
                                          const std::vector<ChatMessageRecord>& messages) {
  // Without this, back() would be undefined and size() - 1 would wrap around.
  if (messages.empty()) return;
  auto s = writeTarget();
  if (!s) return;
  int64_t before = 0;  // indexed messages before the new one (blank ids are not indexed)
  // Stops before the last message, which is the new one. With ids "m1", "" and "m3" the new
  // message has position 2, but only 1 indexed row is expected before it.
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    if (!base::IsBlank(messages[i].id)) ++before;
  }
  const ChatMessageRecord& last = messages.back();
  auto appended = s->AppendSessionMessage(bot_id, session_id, static_cast<int64_t>(messages.size() - 1), before,
                                          ToIndexed(last));
  // False means the rows before the new message were not as expected; an error is logged and then
  // handled the same way, by a full rewrite.
  if (appended && *appended) return;
  if (!appended) log::Warn().Err(appended.error()).Str("sessionID", session_id).Msg("chat store append message failed");
  SyncMessages(bot_id, session_id, messages);  // the index was not in step: rewrite it
}

void ChatStoreMirror::SyncCodeState(std::string_view bot_id, std::string_view session_id,
                                    const store::ChatCodeState& state) {
  auto s = writeTarget();
  if (!s) return;
  if (auto r = s->SyncCheckpoints(bot_id, session_id, state); !r) {
    log::Warn().Err(r.error()).Str("sessionID", session_id).Msg("chat store sync checkpoints failed");
  }
}

// ---- reads ----

std::optional<std::vector<BotConfig>> ChatStoreMirror::ListBots() {
  if (!ReadsFromStore()) return std::nullopt;
  auto s = Held();
  // The store may have been dropped since ReadsFromStore() released the lock, so the pointer is
  // checked again.
  if (!s) return std::nullopt;
  auto rows = s->ListActiveBots();
  // Tested before the special assistants are filtered out: a store holding only their rows gives
  // an empty list, not nullopt.
  if (!rows || rows->empty()) return std::nullopt;
  std::vector<BotConfig> out;
  for (auto& r : *rows) {
    if (IsSpecialID(r.id)) continue;
    BotConfig b;
    b.id = std::move(r.id);
    b.name = std::move(r.name);
    b.desc = std::move(r.desc);
    b.type = std::move(r.type);
    b.icon = std::move(r.icon);
    b.avatar = AvatarFileToDataURL(r.avatar);
    b.model = std::move(r.model);
    // Uses b.type, which must be set by now; r.type has already been moved from.
    b.agentType = NormalizeAgentType(r.agentType, b.type);
    b.repoPath = std::move(r.repoPath);
    b.mcpServers = std::move(r.mcpServers);
    for (const auto& binding : r.channelBindings) b.channelBindings.push_back(FromStore(binding));
    b.securityLevel = std::move(r.securityLevel);
    b.sessionSortBy = std::move(r.sessionSortBy);
    b.created_at = std::move(r.created_at);
    b.last_active_at = std::move(r.last_active_at);
    out.push_back(std::move(b));
  }
  return out;
}

std::optional<std::vector<ChatSessionConfig>> ChatStoreMirror::ListSessions(std::string_view bot_id) {
  if (!ReadsFromStore()) return std::nullopt;
  auto s = Held();
  if (!s) return std::nullopt;
  auto rows = s->ListActiveSessionsByBot(bot_id);
  // A bot without active sessions also ends here, so its list is then read from the files.
  if (!rows || rows->empty()) return std::nullopt;
  std::vector<ChatSessionConfig> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    ChatSessionConfig c;
    c.id = std::move(r.id);
    c.bot_id = std::move(r.bot_id);
    c.title = std::move(r.title);
    c.desc = std::move(r.desc);
    c.name_locked = r.name_locked;
    c.token_total = r.token_total;
    c.response_total = r.response_total;
    c.model = std::move(r.model);
    c.outputPath = std::move(r.outputPath);
    c.codeMode = r.codeMode;
    c.mcpServers = std::move(r.mcpServers);
    c.scrollPos = r.scrollPos;
    c.created_at = std::move(r.created_at);
    c.updated_at = std::move(r.updated_at);
    out.push_back(std::move(c));
  }
  return out;
}

// ---- rebuild ----

Status ChatStoreMirror::Reindex(std::string_view user) {
  // Taken before the user is checked, so a call that waited for another rebuild sees the store
  // held now, not the one held when it was made.
  std::lock_guard run(runMu_);
  std::shared_ptr<store::ChatStore> held;
  {
    std::lock_guard lock(mu_);
    // Another user's folders must never be written into this store.
    if (held_.user == user) held = held_.store;
  }
  if (!held) return Ok();
  // Runs without mu_, so lists and mirror writes go on during the rebuild; the local pointer keeps
  // the store object alive.
  return reindexHeld(user, held);
}

}  // namespace kelvanto::chat
