// The chat store's bots, sessions and bookkeeping rows.
#include "store/chat_store.h"

#include "base/ignore.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::store {
namespace {

using base::Json;

// Guards the ids below: one made only of whitespace is treated like an empty one.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The bindings as the store keeps them: credential values blanked.
std::vector<ChatChannelBinding> WithoutSecretValues(const std::vector<ChatChannelBinding>& list) {
  // Works on a copy, so the caller's bindings keep their values. The field names stay as keys: a
  // "token" entry is stored with an empty string.
  std::vector<ChatChannelBinding> out = list;
  for (auto& b : out) {
    for (auto& [field, value] : b.credentials) value.clear();
  }
  return out;
}

// A map as a JSON object; "null" when it has no entries.
std::string MapJson(const std::map<std::string, std::string>& m) {
  if (m.empty()) return "null";
  return base::DumpJson(Json(m));
}

// Normalises before storing, so a list can read back shorter than it was given: " a " and "" are
// kept as just "a".
std::string StringListJson(const std::vector<std::string>& list) {
  return base::DumpJson(Json(NormalizeStringSlice(list)));
}

// A JSON column decoded into `out`; anything unreadable leaves it empty.
template <class T>
void DecodeColumn(const std::string& text, T& out) {
  using base::DecodeJson;
  auto parsed = base::ParseJson(text);
  if (!parsed) return;
  // Decodes into a local value first, so a decode that fails halfway cannot leave `out` partly
  // filled.
  T value{};
  if (DecodeJson(*parsed, value, "")) out = std::move(value);
}

// Inserts a bot or overwrites the row with the same id; "excluded" is SQLite's name for the row
// that was about to be inserted. A created_at already stored wins over the new one unless it is
// empty. Status and deleted_at are reset in both branches, so writing a bot marked deleted makes
// it active again.
constexpr std::string_view kUpsertBot =
    "INSERT INTO chat_bots (id, name, \"desc\", type, icon, avatar, model, agent_type,"
    " repo_path, security_level, session_sort_by, mcp_servers_json, channel_bindings_json,"
    " created_at, last_active_at, status, deleted_at, updated_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'active', '', ?16)"
    " ON CONFLICT(id) DO UPDATE SET"
    " name = excluded.name, \"desc\" = excluded.\"desc\", type = excluded.type,"
    " icon = excluded.icon, avatar = excluded.avatar, model = excluded.model,"
    " agent_type = excluded.agent_type, repo_path = excluded.repo_path,"
    " security_level = excluded.security_level, session_sort_by = excluded.session_sort_by,"
    " mcp_servers_json = excluded.mcp_servers_json,"
    " channel_bindings_json = excluded.channel_bindings_json,"
    " created_at = CASE WHEN chat_bots.created_at = '' THEN excluded.created_at"
    " ELSE chat_bots.created_at END,"
    " last_active_at = excluded.last_active_at, status = 'active', deleted_at = '',"
    " updated_at = excluded.updated_at";

// Follows the bot statement in keeping a stored created_at and reviving a deleted row. bot_id is
// overwritten as well, so a session can move to another bot, and updated_at comes from the
// caller's row.
constexpr std::string_view kUpsertSession =
    "INSERT INTO chat_sessions (id, bot_id, title, \"desc\", name_locked, token_total,"
    " response_total, model, output_path, code_mode, mcp_servers_json, scroll_pos, created_at,"
    " updated_at, status, deleted_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'active', '')"
    " ON CONFLICT(id) DO UPDATE SET"
    " bot_id = excluded.bot_id, title = excluded.title, \"desc\" = excluded.\"desc\","
    " name_locked = excluded.name_locked, token_total = excluded.token_total,"
    " response_total = excluded.response_total, model = excluded.model,"
    " output_path = excluded.output_path, code_mode = excluded.code_mode,"
    " mcp_servers_json = excluded.mcp_servers_json, scroll_pos = excluded.scroll_pos,"
    " created_at = CASE WHEN chat_sessions.created_at = '' THEN excluded.created_at"
    " ELSE chat_sessions.created_at END,"
    " updated_at = excluded.updated_at, status = 'active', deleted_at = ''";

}  // namespace

// The returned store owns the opened database. The clock is only borrowed and has to outlive the
// store; null selects the system clock.
Result<std::unique_ptr<ChatStore>> ChatStore::OpenFile(const std::filesystem::path& path,
                                                       const base::Clock* clock) {
  DB db = KV_TRY(Open(path));
  return std::make_unique<ChatStore>(std::move(db), clock);
}

// The path is read from db_, not from the parameter, which has been moved from by then. This needs
// db_ to be declared before path_ in the class, since members are initialised in declaration
// order.
ChatStore::ChatStore(DB db, const base::Clock* clock)
    : db_(std::move(db)), path_(db_.path()), clock_(clock ? clock : &base::SystemClock()) {}

std::string ChatStore::NowText() const { return base::FormatRFC3339Local(clock_->Now()); }
int64_t ChatStore::NowMillis() const { return base::UnixMilli(clock_->Now()); }

// Can be called again: a closed connection gives Ok. Afterwards the other methods still work as
// no-ops, with writes returning Ok and lists coming back empty.
Status ChatStore::Close() {
  auto lock = db_.Lock();
  if (!db_.Conn().is_open()) return Ok();
  return db_.Conn().Close();
}

// ---- bots ----

Status ChatStore::UpsertBot(const ChatBotRow& bot) {
  // A blank id is skipped without an error, so Ok does not prove that a row was written.
  if (Blank(bot.id)) return Ok();
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return Ok();
  // The bot row and its channel rows change together. An error in upsertBot returns before Commit,
  // so a half-replaced set of channels is not committed.
  Transaction tx = KV_TRY(Transaction::Begin(conn));
  KV_TRY(upsertBot(conn, bot));
  return tx.Commit();
}

// Takes no lock and opens no transaction; the caller must hold the lock and have begun the
// transaction. Reading the clock once gives the bot row and its channel rows the same updated_at.
Status ChatStore::upsertBot(Database& conn, const ChatBotRow& bot) {
  const std::string now = NowText();
  const std::vector<ChatChannelBinding> bindings = WithoutSecretValues(bot.channelBindings);
  const std::string bindings_json = bindings.empty() ? "null" : base::DumpJson(Json(bindings));
  // A blank created_at becomes the current time, which matters only for a new row or one whose
  // stored value is empty. A blank last_active_at also becomes the current time, but that replaces
  // the stored value on every write.
  KV_TRY(conn.Run(kUpsertBot, bot.id, bot.name, bot.desc, bot.type, bot.icon, bot.avatar,
                  bot.model, bot.agentType, bot.repoPath, bot.securityLevel, bot.sessionSortBy,
                  StringListJson(bot.mcpServers), bindings_json,
                  Blank(bot.created_at) ? now : bot.created_at,
                  Blank(bot.last_active_at) ? now : bot.last_active_at, now));
  // Bindings are replaced as a whole: deleting first also removes channels the bot no longer has.
  // They are kept twice, as JSON in the bot row, which ListActiveBots reads, and as one row per
  // channel here.
  KV_TRY(conn.Run("DELETE FROM chat_bot_channel_bindings WHERE bot_id = ?1", bot.id));
  Statement insert = KV_TRY(conn.Prepare(
      "INSERT INTO chat_bot_channel_bindings (bot_id, channel, enabled, credentials_json,"
      " credential_refs_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  for (const auto& b : bindings) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before BindAll in each round.
    KV_TRY(insert.Reset());
    KV_TRY(insert.BindAll(bot.id, b.channel, b.enabled, MapJson(b.credentials),
                          MapJson(b.credentialRefs), now));
    KV_TRY(insert.Run());
  }
  return Ok();
}

// Marks the row and keeps its data. A later UpsertBot revives the bot but not its sessions; each
// of those needs its own UpsertSession. An unknown id matches no row and still gives Ok.
Status ChatStore::MarkBotDeleted(std::string_view bot_id) {
  if (Blank(bot_id)) return Ok();
  const std::string now = NowText();
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return Ok();
  // There is no transaction around the two updates, so the bot stays marked even when the one for
  // its sessions fails.
  KV_TRY(conn.Run(
      "UPDATE chat_bots SET status = 'deleted', deleted_at = ?2, updated_at = ?2 WHERE id = ?1",
      bot_id, now));
  // The bot's row is what the lists read; its sessions follow on a best-effort basis.
  base::IgnoreError(conn.Run("UPDATE chat_sessions SET status = 'deleted', deleted_at = ?2, updated_at = ?2"
                             " WHERE bot_id = ?1",
                             bot_id, now),
                    "chat store: sessions of a deleted bot not marked deleted");
  return Ok();
}

Result<std::vector<ChatBotRow>> ChatStore::ListActiveBots() {
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  std::vector<ChatBotRow> out;
  // A closed store looks the same to the caller as one without bots.
  if (!conn.is_open()) return out;
  // The column numbers read below follow this select list, from id at 0 to last_active_at at 14,
  // so a column added in the middle shifts those after it. A bot with an empty last_active_at is
  // sorted by its created_at.
  Statement st = KV_TRY(conn.Prepare(
      "SELECT id, name, \"desc\", type, icon, avatar, model, agent_type, repo_path,"
      " security_level, session_sort_by, mcp_servers_json, channel_bindings_json, created_at,"
      " last_active_at FROM chat_bots WHERE status = 'active'"
      " ORDER BY CASE WHEN last_active_at = '' THEN created_at ELSE last_active_at END DESC"));
  while (KV_TRY(st.Step())) {
    ChatBotRow b;
    b.id = st.ColumnText(0);
    b.name = st.ColumnText(1);
    b.desc = st.ColumnText(2);
    // Trimmed on reading only; upsertBot stores the type as given.
    b.type = std::string(base::TrimSpace(st.ColumnText(3)));
    b.icon = st.ColumnText(4);
    b.avatar = st.ColumnText(5);
    b.model = st.ColumnText(6);
    b.agentType = st.ColumnText(7);
    b.repoPath = st.ColumnText(8);
    b.securityLevel = st.ColumnText(9);
    b.sessionSortBy = st.ColumnText(10);
    // A column that cannot be decoded leaves this bot's list empty instead of failing the whole
    // listing.
    DecodeColumn(st.ColumnText(11), b.mcpServers);
    DecodeColumn(st.ColumnText(12), b.channelBindings);
    b.created_at = st.ColumnText(13);
    b.last_active_at = st.ColumnText(14);
    out.push_back(std::move(b));
  }
  return out;
}

// ---- sessions ----

Status ChatStore::UpsertSession(const ChatSessionRow& s) {
  if (Blank(s.id)) return Ok();
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return Ok();
  // A single statement is atomic by itself in SQLite, so no transaction is opened, unlike for a
  // bot.
  return upsertSession(conn, s);
}

// Expects the caller to hold the lock. Blank timestamps become the current time, so a session
// passed without updated_at moves towards the front of its bot's list.
Status ChatStore::upsertSession(Database& conn, const ChatSessionRow& s) {
  const std::string now = NowText();
  return conn.Run(kUpsertSession, s.id, s.bot_id, s.title, s.desc, s.name_locked, s.token_total,
                  s.response_total, s.model, s.outputPath, s.codeMode,
                  StringListJson(s.mcpServers), s.scrollPos,
                  Blank(s.created_at) ? now : s.created_at,
                  Blank(s.updated_at) ? now : s.updated_at);
}

// Keeps the row and its data; writing the session again through UpsertSession clears the mark.
Status ChatStore::MarkSessionDeleted(std::string_view session_id) {
  if (Blank(session_id)) return Ok();
  const std::string now = NowText();
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return Ok();
  return conn.Run(
      "UPDATE chat_sessions SET status = 'deleted', deleted_at = ?2, updated_at = ?2"
      " WHERE id = ?1",
      session_id, now);
}

Result<std::vector<ChatSessionRow>> ChatStore::ListActiveSessionsByBot(std::string_view bot_id) {
  std::vector<ChatSessionRow> out;
  // Decided before the lock is taken, so a blank id does not wait for other users of the database.
  if (Blank(bot_id)) return out;
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return out;
  // Filters on the session's own status, not the bot's, which is why MarkBotDeleted marks the
  // sessions too.
  Statement st = KV_TRY(conn.Prepare(
      "SELECT id, bot_id, title, \"desc\", name_locked, token_total, response_total, model,"
      " output_path, code_mode, mcp_servers_json, scroll_pos, created_at, updated_at"
      " FROM chat_sessions WHERE bot_id = ?1 AND status = 'active' ORDER BY updated_at DESC"));
  KV_TRY(st.Bind(1, bot_id));
  while (KV_TRY(st.Step())) {
    ChatSessionRow s;
    s.id = st.ColumnText(0);
    s.bot_id = st.ColumnText(1);
    s.title = st.ColumnText(2);
    s.desc = st.ColumnText(3);
    // SQLite has no boolean type; the flag is an integer, and a value other than 1 reads as false.
    s.name_locked = st.ColumnInt64(4) == 1;
    s.token_total = st.ColumnInt64(5);
    s.response_total = st.ColumnInt64(6);
    s.model = st.ColumnText(7);
    s.outputPath = st.ColumnText(8);
    s.codeMode = st.ColumnInt64(9) == 1;
    DecodeColumn(st.ColumnText(10), s.mcpServers);
    s.scrollPos = st.ColumnDouble(11);
    s.created_at = st.ColumnText(12);
    s.updated_at = st.ColumnText(13);
    out.push_back(std::move(s));
  }
  return out;
}

// ---- bookkeeping ----

Status ChatStore::SetMigrationMeta(std::string_view id, std::string_view phase,
                                   std::string_view status, std::string_view details) {
  // Each id has one row that holds only its latest state: a second call replaces phase, status and
  // details, and no earlier phases are kept.
  if (Blank(id)) return Ok();
  const std::string now = NowText();
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return Ok();
  return conn.Run(
      "INSERT INTO chat_migration_meta (id, phase, status, details, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET phase = excluded.phase,"
      " status = excluded.status, details = excluded.details, updated_at = excluded.updated_at",
      id, phase, status, details, now);
}

}  // namespace kelvanto::store
