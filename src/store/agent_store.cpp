// The agent store's operations on migration 001's tables. "now" is SQLite's
// datetime('now') in UTC; age limits are built as datetime('now', '-N minutes').
#include <fmt/format.h>

#include "store/db.h"

namespace kelvanto::store {
namespace {

// The order is a contract with ReadMessage, which reads by position: a column inserted in the
// middle shifts every index after it.
constexpr std::string_view kMessageColumns =
    "id, session_id, role, body, tool_calls, tool_result, tokens, created_at";
// strftime('%s') yields text, so the CAST turns it into integer Unix seconds for FromUnixSeconds.
// ReadPairing depends on this order.
constexpr std::string_view kPairingColumns =
    "id, channel, peer, code, status, device_jwt, CAST(strftime('%s', created_at) AS INTEGER)";
// Positions 0 to 8 as ReadSession reads them; both times come as Unix seconds.
constexpr std::string_view kSessionColumns =
    "id, agent_id, channel, peer, model, status, token_count,"
    " CAST(strftime('%s', created_at) AS INTEGER), CAST(strftime('%s', updated_at) AS INTEGER)";

base::SysTime FromUnixSeconds(int64_t s) {
  return base::SysTime(std::chrono::seconds(s));
}

// CreatedAt stays the database's text here, while pairings and sessions convert their times to
// SysTime.
MessageRow ReadMessage(const Statement& st) {
  return MessageRow{
      .ID = st.ColumnInt64(0),
      .SessionID = st.ColumnText(1),
      .Role = st.ColumnText(2),
      .Body = st.ColumnText(3),
      .ToolCalls = st.ColumnText(4),
      .ToolResult = st.ColumnText(5),
      .Tokens = st.ColumnInt64(6),
      .CreatedAt = st.ColumnText(7),
  };
}

// ResolvedAt is nullopt even for a resolved pairing, because kPairingColumns does not select
// resolved_at.
PairingRow ReadPairing(const Statement& st) {
  return PairingRow{
      .ID = st.ColumnInt64(0),
      .Channel = st.ColumnText(1),
      .Peer = st.ColumnText(2),
      .Code = st.ColumnText(3),
      .Status = st.ColumnText(4),
      .DeviceJWT = st.ColumnText(5),
      .CreatedAt = FromUnixSeconds(st.ColumnInt64(6)),
      .ResolvedAt = std::nullopt,
  };
}

SessionRow ReadSession(const Statement& st) {
  return SessionRow{
      .ID = st.ColumnText(0),
      .AgentID = st.ColumnText(1),
      .Channel = st.ColumnText(2),
      .Peer = st.ColumnText(3),
      .Model = st.ColumnText(4),
      .Status = st.ColumnText(5),
      .TokenCount = st.ColumnInt64(6),
      .CreatedAt = FromUnixSeconds(st.ColumnInt64(7)),
      .UpdatedAt = FromUnixSeconds(st.ColumnInt64(8)),
  };
}

// Runs a query and reads every row, checking the context between rows.
template <class Row, class Reader, class... Args>
Result<std::vector<Row>> QueryRows(const Context& ctx, Database& db, std::string_view sql,
                                   Reader read, const Args&... args) {
  Statement st = KV_TRY(db.Prepare(sql));
  KV_TRY(st.BindAll(args...));
  std::vector<Row> rows;
  while (KV_TRY(st.Step())) {
    // A cancelled context ends the query with its error, and the rows read so far are dropped
    // rather than returned as a partial list.
    KV_TRY(ctx.Err());
    rows.push_back(read(st));
  }
  return rows;
}

// Reads the first row at most. No row is a success holding an empty optional, which keeps "not
// found" apart from a database error.
template <class Row, class Reader, class... Args>
Result<std::optional<Row>> QueryOne(Database& db, std::string_view sql, Reader read,
                                    const Args&... args) {
  Statement st = KV_TRY(db.Prepare(sql));
  KV_TRY(st.BindAll(args...));
  if (!KV_TRY(st.Step())) return std::optional<Row>();
  return std::optional<Row>(read(st));
}

// Builds a SQLite date modifier: Ago(30, "minutes") gives "-30 minutes". The minus sign is part of
// the format, so n must not be negative.
std::string Ago(int64_t n, std::string_view unit) { return fmt::format("-{} {}", n, unit); }

}  // namespace

// ---- messages ----

Status DB::AppendMessage(const Context& ctx, const MessageRow& msg) {
  // The context is checked before the lock is requested, so a call that is already cancelled does
  // not wait for it.
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // The ID and CreatedAt of msg are not written; the table supplies them.
  return conn_.Run(
      "INSERT INTO messages (session_id, role, body, tool_calls, tool_result, tokens)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      msg.SessionID, msg.Role, msg.Body, msg.ToolCalls, msg.ToolResult, msg.Tokens);
}

Result<std::vector<MessageRow>> DB::GetMessages(const Context& ctx, std::string_view session_id,
                                                int64_t limit) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // Gives the oldest messages first, so a limit cuts off the newest ones; GetRecentMessages does
  // the opposite. The id settles the order of messages with the same created_at.
  const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE session_id = ?1 ORDER BY created_at ASC, id ASC LIMIT ?2",
      kMessageColumns);
  return QueryRows<MessageRow>(ctx, conn_, sql, ReadMessage, session_id, limit);
}

Result<std::vector<MessageRow>> DB::GetRecentMessages(const Context& ctx,
                                                      std::string_view session_id,
                                                      int64_t limit) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // The inner query picks the newest rows and the outer one puts them back in reading order. With
  // messages 1 to 5 and limit 2, the inner gives 5, 4 and the result is 4, 5.
  const std::string sql = fmt::format(
      "SELECT {0} FROM (SELECT {0} FROM messages WHERE session_id = ?1"
      " ORDER BY created_at DESC, id DESC LIMIT ?2) ORDER BY created_at ASC, id ASC",
      kMessageColumns);
  return QueryRows<MessageRow>(ctx, conn_, sql, ReadMessage, session_id, limit);
}

Status DB::DeleteMessagesBefore(const Context& ctx, std::string_view session_id,
                                int64_t message_id) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // The bound is exclusive and compares ids, not times: with message_id 10, message 9 goes and
  // message 10 stays.
  return conn_.Run("DELETE FROM messages WHERE session_id = ?1 AND id < ?2", session_id,
                   message_id);
}

Result<int64_t> DB::CountTokens(const Context& ctx, std::string_view session_id) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // SUM over no rows is NULL, so COALESCE makes the total of an empty or unknown session 0.
  auto total = KV_TRY(QueryOne<int64_t>(
      conn_, "SELECT COALESCE(SUM(tokens), 0) FROM messages WHERE session_id = ?1",
      [](const Statement& st) { return st.ColumnInt64(0); }, session_id));
  return total.value_or(0);
}

// ---- pairings ----

Status DB::CreatePairing(const Context& ctx, std::string_view channel, std::string_view peer,
                         std::string_view code) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  return conn_.Run(
      "INSERT INTO pairings (channel, peer, code, status) VALUES (?1, ?2, ?3, 'pending')",
      channel, peer, code);
}

Result<std::optional<PairingRow>> DB::GetPendingPairing(const Context& ctx,
                                                        std::string_view channel,
                                                        std::string_view code) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // If the same code is pending more than once on a channel, the newest row wins. Approved and
  // rejected rows no longer match, so a resolved code is not found again.
  const std::string sql = fmt::format(
      "SELECT {} FROM pairings WHERE channel = ?1 AND code = ?2 AND status = 'pending'"
      " ORDER BY created_at DESC, id DESC LIMIT 1",
      kPairingColumns);
  return QueryOne<PairingRow>(conn_, sql, ReadPairing, channel, code);
}

Status DB::ApprovePairing(const Context& ctx, int64_t pairing_id, std::string_view device_jwt) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // Status, token and resolution time change in one statement, so no reader sees an approved row
  // that still lacks its new token.
  return conn_.Run(
      "UPDATE pairings SET status = 'approved', device_jwt = ?1, resolved_at = datetime('now')"
      " WHERE id = ?2",
      device_jwt, pairing_id);
}

Status DB::RejectPairing(const Context& ctx, int64_t pairing_id) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  return conn_.Run(
      "UPDATE pairings SET status = 'rejected', resolved_at = datetime('now') WHERE id = ?1",
      pairing_id);
}

Result<bool> DB::IsPeerApproved(const Context& ctx, std::string_view channel,
                                std::string_view peer) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // One approved row is enough: a newer pending or rejected row for the same peer does not take
  // the approval away.
  auto found = KV_TRY(QueryOne<int64_t>(
      conn_,
      "SELECT 1 FROM pairings WHERE channel = ?1 AND peer = ?2 AND status = 'approved' LIMIT 1",
      [](const Statement& st) { return st.ColumnInt64(0); }, channel, peer));
  return found.has_value();
}

Result<std::vector<PairingRow>> DB::ListPairings(const Context& ctx, std::string_view channel,
                                                 int64_t limit) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // Lists pairings of every status, newest first.
  const std::string sql = fmt::format(
      "SELECT {} FROM pairings WHERE channel = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2",
      kPairingColumns);
  return QueryRows<PairingRow>(ctx, conn_, sql, ReadPairing, channel, limit);
}

// ---- sessions ----

Status DB::CreateSession(const Context& ctx, const SessionRow& session) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // A new session starts as 'active' whatever session.Status says; its token count and times are
  // not taken from the argument either.
  return conn_.Run(
      "INSERT INTO sessions (id, agent_id, channel, peer, model, status)"
      " VALUES (?1, ?2, ?3, ?4, ?5, 'active')",
      session.ID, session.AgentID, session.Channel, session.Peer, session.Model);
}

Result<std::optional<SessionRow>> DB::GetSession(const Context& ctx,
                                                 std::string_view session_id) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // There is no status filter, so an archived session is still found by its id, unlike in
  // FindSession and ListSessions.
  const std::string sql = fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns);
  return QueryOne<SessionRow>(conn_, sql, ReadSession, session_id);
}

Result<std::optional<SessionRow>> DB::FindSession(const Context& ctx, std::string_view agent_id,
                                                  std::string_view channel,
                                                  std::string_view peer) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // Several active sessions may match; the most recently updated one is taken. datetime('now') has
  // whole seconds, so ties are real, and rowid then prefers the later insert.
  const std::string sql = fmt::format(
      "SELECT {} FROM sessions WHERE agent_id = ?1 AND channel = ?2 AND peer = ?3"
      " AND status = 'active' ORDER BY updated_at DESC, rowid DESC LIMIT 1",
      kSessionColumns);
  return QueryOne<SessionRow>(conn_, sql, ReadSession, agent_id, channel, peer);
}

Result<std::vector<SessionRow>> DB::ListSessions(const Context& ctx, std::string_view agent_id,
                                                 int64_t limit) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  const std::string sql = fmt::format(
      "SELECT {} FROM sessions WHERE agent_id = ?1 AND status = 'active'"
      " ORDER BY updated_at DESC, rowid DESC LIMIT ?2",
      kSessionColumns);
  return QueryRows<SessionRow>(ctx, conn_, sql, ReadSession, agent_id, limit);
}

Status DB::UpdateSessionTokens(const Context& ctx, std::string_view session_id,
                               int64_t tokens) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // tokens is an amount to add, not a new total: 100 and then 50 leaves the count 150 higher.
  // Refreshing updated_at also moves the session to the front in FindSession and restarts its idle
  // time for CleanupStaleSessions.
  return conn_.Run(
      "UPDATE sessions SET token_count = token_count + ?1, updated_at = datetime('now')"
      " WHERE id = ?2",
      tokens, session_id);
}

Status DB::ArchiveSession(const Context& ctx, std::string_view session_id) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // archived_at starts the waiting time that PurgeArchivedSessions measures. The row stays until
  // then.
  return conn_.Run(
      "UPDATE sessions SET status = 'archived', archived_at = datetime('now') WHERE id = ?1",
      session_id);
}

Result<int64_t> DB::CleanupStaleSessions(const Context& ctx, int64_t idle_minutes) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // The comparison is strict: with 30 idle minutes at 12:00:00, a session updated at 11:29:59 is
  // archived and one updated at 11:30:00 stays active.
  KV_TRY(conn_.Run(
      "UPDATE sessions SET status = 'archived', archived_at = datetime('now')"
      " WHERE status = 'active' AND updated_at < datetime('now', ?1)",
      Ago(idle_minutes, "minutes")));
  // The count belongs to the connection's latest statement, so it must be read before the lock is
  // released.
  return conn_.Changes();
}

Status DB::PurgeArchivedSessions(const Context& ctx, int64_t days) {
  KV_TRY(ctx.Err());
  auto lock = Lock();
  // Age counts from archiving, not from last use: with 7 days, a session idle for months but
  // archived yesterday is kept.
  return conn_.Run(
      "DELETE FROM sessions WHERE status = 'archived' AND archived_at < datetime('now', ?1)",
      Ago(days, "days"));
}

}  // namespace kelvanto::store
