// The chat store's rebuild from the bot, session, message and code-task files.
#include <chrono>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "chat/message_store.h"
#include "chat/store_mirror.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPhase = "reindex";
// Sessions per transaction: large enough that syncs stop mattering, small enough that the
// turns' own mirror writes do not wait long for the store.
constexpr size_t kBatchSessions = 200;

bool FileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The entries of a folder that are folders, by name; none when it cannot be read.
std::vector<fs::path> SubFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::vector<store::ChatIndexedMessage>> ChatStoreMirror::readIndexed(
    const fs::path& file, const std::function<bool()>& abandoned) const {
  if (!FileExists(file)) return std::nullopt;
  std::optional<std::vector<store::ChatIndexedMessage>> out;
  if (messages_) {
    // Only the index rows are kept, a step's records at a time: neither the page nor a save
    // of this conversation waits for the read, and a quit ends it between two steps.
    std::vector<store::ChatIndexedMessage> rows;
    auto stop = [&] {
      if (readStepHook_) readStepHook_(file);
      return abandoned();
    };
    auto read = messages_->Scan(file, stop, [&](size_t at, std::vector<ChatMessageRecord>&& records) {
      rows.resize(std::min(at, rows.size()));
      for (store::ChatIndexedMessage& row : ToIndexed(records)) rows.push_back(std::move(row));
    });
    if (read) out = std::move(rows);
    return out;
  }
  if (auto text = base::ReadStateFile(file, kMessagesMaxBytes, /*follow_links=*/true)) {
    if (auto messages = DecodeMessagesText(*text)) out = ToIndexed(*messages);
  }
  return out;
}

Status ChatStoreMirror::reindexHeld(std::string_view user, const std::shared_ptr<store::ChatStore>& held) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // A user switch or shutdown replaced the store: the rest of the walk would be lost.
  auto abandoned = [&] { return !stillHeld(held); };

  if (auto s = held->SetMigrationMeta(store::kChatReindexMetaID, kPhase, "running", "started"); !s) {
    log::Warn().Err(s.error()).Msg("chat store migration meta write failed");
  }
  auto dirs = ListBotDirsForUser(user);
  if (!dirs) {
    base::IgnoreError(held->SetMigrationMeta(store::kChatReindexMetaID, kPhase, "error", dirs.error().text()),
                      "chat store migration meta write failed");
    return std::unexpected(dirs.error());
  }

  std::set<std::string, std::less<>> bots_seen;
  std::set<std::string, std::less<>> sessions_seen;
  // The rows go to the store in batches, one transaction (one sync) for many sessions.
  store::ChatReindexBatch batch;
  auto flush = [&] {
    if (batch.bots.empty() && batch.sessions.empty()) return;
    auto failures = held->WriteReindexBatch(batch);
    batch = {};
    if (!failures) {
      log::Warn().Err(failures.error()).Msg("chat reindex batch write failed");
      return;
    }
    for (const store::ChatReindexFailure& f : *failures) {
      log::Warn()
          .Err(f.error)
          .Str(f.what == "upsert bot" ? "botID" : "sessionID", f.id)
          .Msg("chat reindex " + f.what + " failed");
    }
  };
  for (const fs::path& dir : *dirs) {
    if (abandoned()) return Ok();
    auto text = ReadBotFile(dir);
    if (!text) continue;
    auto bot = DecodeBotConfig(*text);
    // Identifiers become folder names wherever the rows are used: only plain ones are kept.
    if (!bot || !IsValidIdentifier(bot->id)) continue;
    bot->agentType = NormalizeAgentType(bot->agentType, bot->type);
    if (auto repo = NormalizeRepoPath(bot->repoPath)) bot->repoPath = *repo;
    bots_seen.insert(bot->id);
    batch.bots.push_back(ToStoreRow(*bot));

    for (const fs::path& session_dir : SubFolders(dir / "sessions")) {
      if (abandoned()) return Ok();
      auto session_text = ReadSessionFile(session_dir);
      if (!session_text) continue;
      auto session = DecodeSessionConfig(*session_text);
      if (!session || !IsValidIdentifier(session->id)) continue;
      if (session->bot_id.empty()) session->bot_id = bot->id;
      sessions_seen.insert(session->id);
      store::ChatReindexSession row;
      row.session = ToStoreRow(*session);
      row.messages = readIndexed(session_dir / "messages.json", abandoned);

      if (auto state_text = base::ReadDataFile(session_dir / "code-agent" / "state.json")) {
        auto parsed = base::ParseJson(*state_text);
        store::ChatCodeState state;
        if (parsed && DecodeJson(*parsed, state, "")) row.code = std::move(state);
      }
      batch.sessions.push_back(std::move(row));
      if (batch.sessions.size() >= kBatchSessions) flush();
    }
  }
  if (abandoned()) return Ok();
  flush();

  // Rows whose files are gone (deleted while the mode was "file", or by another program) are
  // marked deleted, so a store read never lists them. A row whose file appeared after the
  // walk (created meanwhile) stays.
  if (abandoned()) return Ok();
  if (auto active = held->ListActiveBots()) {
    for (const auto& row : *active) {
      if (bots_seen.contains(row.id) || FileExists(BotDirForUser(user, row.id) / kBotConfigFile)) continue;
      if (auto s = held->MarkBotDeleted(row.id); !s) {
        log::Warn().Err(s.error()).Str("botID", row.id).Msg("chat reindex soft-delete bot failed");
      }
    }
  }
  for (const auto& bot_id : bots_seen) {
    auto sessions = held->ListActiveSessionsByBot(bot_id);
    if (!sessions) continue;
    for (const auto& row : *sessions) {
      if (sessions_seen.contains(row.id) ||
          FileExists(BotSessionDirForUser(user, bot_id, row.id) / kSessionConfigFile)) {
        continue;
      }
      if (auto s = held->MarkSessionDeleted(row.id); !s) {
        log::Warn().Err(s.error()).Str("sessionID", row.id).Msg("chat reindex soft-delete session failed");
      }
    }
  }

  const auto elapsed = Clock::now() - started;
  base::IgnoreError(held->SetMigrationMeta(store::kChatReindexMetaID, kPhase, "ok",
                                           "duration=" + base::FormatDuration(elapsed)),
                    "chat store migration meta write failed");
  {
    std::lock_guard lock(mu_);
    if (held_.store == held) held_.reindexPending = false;
  }
  log::Info()
      .Dur("duration", std::chrono::duration<double, std::milli>(elapsed).count())
      .Msg("chat store reindex complete");
  return Ok();
}

}  // namespace kelvanto::chat
