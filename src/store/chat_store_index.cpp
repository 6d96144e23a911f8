// The chat store's message index, session statistics and code checkpoints.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "store/chat_store.h"

namespace kelvanto::store {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Sums of counts read from files a user may edit stay in range.
int64_t AddSat(int64_t a, int64_t b) {
  // Two operands overflow only when they share a sign, so the sign of b alone tells which end to
  // stop at: INT64_MAX plus 1 gives INT64_MAX, and INT64_MIN plus -1 gives INT64_MIN.
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Shared by the full rewrite and the append, so both write the same columns. There is no conflict
// clause on purpose: a second row for the same session and seq breaks the table's uniqueness rule
// and fails the transaction instead of hiding a wrong position.
constexpr const char* kInsertIndexRow =
    "INSERT INTO chat_message_index (message_id, session_id, seq, role, ts, model,"
    " tokens_used, input_tokens, output_tokens, code_turn_id, deleted)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', 0)";

// A session's statistics row: what a full rewrite sums and what an append adds to.
struct SessionTotals {
  // Starting from zero is also the answer for an empty list, and it keeps last_ts from ever going
  // below 0.
  int64_t count = 0, tokens = 0, input = 0, output = 0, last_ts = 0;
  std::map<std::string, int64_t> tally;  // sorted keys, as the statistics row keeps them

  // The caller passes in the token count because it stores the same number in the index row; both
  // tables then agree on what the message used.
  void Add(const ChatIndexedMessage& m, int64_t used) {
    ++count;
    tokens = AddSat(tokens, used);
    input = AddSat(input, m.inputTokens);
    output = AddSat(output, m.outputTokens);
    last_ts = std::max(last_ts, m.timestamp);
    // The keys come without repeats, so a model is counted once per message: two calls of "p/m" in
    // one message add 1 to its tally, not 2.
    for (const auto& key : ModelCallKeys(m)) ++tally[key];
  }
};

Status WriteSessionStats(Database& conn, std::string_view bot_id, std::string_view session_id,
                         const SessionTotals& t, const std::string& now) {
  // The column must hold a JSON object even when no model was called, because AppendSessionMessage
  // parses it back and refuses anything else.
  const std::string calls_json = t.tally.empty() ? "{}" : base::DumpJson(base::Json(t.tally));
  return conn.Run(
      "INSERT INTO chat_session_stats (session_id, bot_id, message_count, token_total,"
      " input_token_total, output_token_total, model_calls_json, last_message_ts, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(session_id) DO UPDATE SET"
      " bot_id = excluded.bot_id, message_count = excluded.message_count,"
      " token_total = excluded.token_total, input_token_total = excluded.input_token_total,"
      " output_token_total = excluded.output_token_total,"
      " model_calls_json = excluded.model_calls_json,"
      " last_message_ts = excluded.last_message_ts, updated_at = excluded.updated_at",
      session_id, bot_id, t.count, t.tokens, t.input, t.output, calls_json, t.last_ts, now);
}

}  // namespace

Status ChatStore::ReplaceSessionMessages(std::string_view bot_id, std::string_view session_id,
                                         const std::vector<ChatIndexedMessage>& messages) {
  // The id is checked before the lock is taken, but is_open() has to be asked under it, since
  // another thread may close the store in between.
  if (Blank(session_id)) return Ok();
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return Ok();
  // An early return through KV_TRY leaves tx uncommitted, which undoes the delete and the inserts
  // made so far.
  Transaction tx = KV_TRY(Transaction::Begin(conn));
  KV_TRY(replaceSessionMessages(conn, bot_id, session_id, messages));
  return tx.Commit();
}

Status ChatStore::replaceSessionMessages(Database& conn, std::string_view bot_id, std::string_view session_id,
                                         const std::vector<ChatIndexedMessage>& messages) {
  const std::string now = NowText();
  // The old rows must go first: the new ones are numbered from 0 again and would collide with them
  // on session and seq.
  KV_TRY(conn.Run("DELETE FROM chat_message_index WHERE session_id = ?1", session_id));
  Statement insert = KV_TRY(conn.Prepare(kInsertIndexRow));

  SessionTotals totals;
  for (size_t seq = 0; seq < messages.size(); ++seq) {
    const ChatIndexedMessage& m = messages[seq];
    if (Blank(m.id)) continue;  // its position still counts
    const int64_t used = MessageTokens(m);
    // SQLite does not accept new bindings on a statement that has run and was not reset, so the
    // reset comes before the bind on every round.
    KV_TRY(insert.Reset());
    KV_TRY(insert.BindAll(m.id, session_id, static_cast<int64_t>(seq), m.role, m.timestamp,
                          m.model, used, m.inputTokens, m.outputTokens));
    KV_TRY(insert.Run());
    totals.Add(m, used);
  }
  // Written for an empty list too, so a cleared session ends with zeros and "{}" rather than its
  // former totals.
  return WriteSessionStats(conn, bot_id, session_id, totals, now);
}

Result<bool> ChatStore::AppendSessionMessage(std::string_view bot_id, std::string_view session_id, int64_t seq,
                                             int64_t before, const ChatIndexedMessage& m) {
  // The append gives no result here, so the caller falls back to the rewrite, which ignores a
  // blank session and steps over a blank message.
  if (Blank(session_id) || Blank(m.id)) return false;
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return true;  // as every write to a closed store: nothing to do
  Transaction tx = KV_TRY(Transaction::Begin(conn));

  {
    // Rows marked deleted are counted as well, because they still occupy a seq. The -1 for an
    // empty index lets message number 0 pass the check below.
    Statement rows = KV_TRY(conn.Prepare(
        "SELECT COUNT(*), COALESCE(MAX(seq), -1) FROM chat_message_index WHERE session_id = ?1"));
    KV_TRY(rows.Bind(1, session_id));
    // Count and highest seq are both needed because skipped messages leave gaps. With ids m1,
    // blank, m3 the index holds seq 0 and 2, so appending number 3 takes before = 2 and a highest
    // seq of 2.
    if (!KV_TRY(rows.Step()) || rows.ColumnInt64(0) != before || rows.ColumnInt64(1) >= seq) return false;
  }

  SessionTotals totals;
  Statement stats = KV_TRY(conn.Prepare(
      "SELECT message_count, token_total, input_token_total, output_token_total, model_calls_json,"
      " last_message_ts FROM chat_session_stats WHERE session_id = ?1"));
  KV_TRY(stats.Bind(1, session_id));
  // Without a statistics row the totals stay zero, which the count check below accepts only when
  // nothing was indexed before either.
  if (KV_TRY(stats.Step())) {
    totals.count = stats.ColumnInt64(0);
    totals.tokens = stats.ColumnInt64(1);
    totals.input = stats.ColumnInt64(2);
    totals.output = stats.ColumnInt64(3);
    auto calls = base::ParseJson(stats.ColumnText(4));
    // A tally that cannot be read cannot be added to. Answering false makes the caller rewrite the
    // index, and that builds the tally anew from the messages.
    if (!calls || !calls->is_object()) return false;
    for (const auto& [key, n] : calls->items()) {
      if (!n.is_number_integer()) return false;
      totals.tally[key] = n.get<int64_t>();
    }
    totals.last_ts = stats.ColumnInt64(5);
  }
  // The values are already copied out; the reset ends the read before the same row is written
  // again.
  KV_TRY(stats.Reset());
  // The statistics must describe the same messages as the index. If they differ, adding one more
  // message would carry the difference on into the new totals.
  if (totals.count != before) return false;

  const int64_t used = MessageTokens(m);
  KV_TRY(conn.Run(kInsertIndexRow, m.id, session_id, seq, m.role, m.timestamp, m.model, used, m.inputTokens,
                  m.outputTokens));
  totals.Add(m, used);
  KV_TRY(WriteSessionStats(conn, bot_id, session_id, totals, NowText()));
  KV_TRY(tx.Commit());
  return true;
}

Result<ChatIndexSummary> ChatStore::MessageIndexSummary(std::string_view session_id) {
  ChatIndexSummary out;
  if (Blank(session_id)) return out;
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return out;
  // An aggregate without GROUP BY yields a row even when nothing matches, so a session without
  // messages reads as count 0 and time 0.
  Statement st = KV_TRY(conn.Prepare(
      "SELECT COUNT(*), COALESCE(MAX(ts), 0) FROM chat_message_index"
      " WHERE session_id = ?1 AND deleted = 0"));
  KV_TRY(st.Bind(1, session_id));
  if (KV_TRY(st.Step())) {
    out.count = st.ColumnInt64(0);
    out.maxTS = st.ColumnInt64(1);
  }
  return out;
}

Status ChatStore::SyncCheckpoints(std::string_view bot_id, std::string_view session_id,
                                  const ChatCodeState& state) {
  if (Blank(session_id)) return Ok();
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return Ok();
  Transaction tx = KV_TRY(Transaction::Begin(conn));
  KV_TRY(syncCheckpoints(conn, bot_id, session_id, state));
  return tx.Commit();
}

Status ChatStore::syncCheckpoints(Database& conn, std::string_view bot_id, std::string_view session_id,
                                  const ChatCodeState& state) {
  // Taken once, so the checkpoints of one sync share their updated_at. Unlike the text stamps of
  // the statistics, this column holds milliseconds.
  const int64_t now = NowMillis();
  // A known checkpoint takes all its values from the state, created_at included. message_id comes
  // from the state's currentTurnID, so it is the same for the whole sync.
  Statement upsert = KV_TRY(conn.Prepare(
      "INSERT INTO chat_checkpoints (checkpoint_id, bot_id, session_id, message_id, kind,"
      " reason, status, repo_path, files_count, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'ready', ?7, ?8, ?9, ?10)"
      " ON CONFLICT(checkpoint_id) DO UPDATE SET bot_id = excluded.bot_id,"
      " session_id = excluded.session_id, message_id = excluded.message_id,"
      " kind = excluded.kind, reason = excluded.reason, status = excluded.status,"
      " repo_path = excluded.repo_path, files_count = excluded.files_count,"
      " created_at = excluded.created_at, updated_at = excluded.updated_at"));
  Statement insert_file = KV_TRY(conn.Prepare(
      "INSERT INTO chat_checkpoint_files (checkpoint_id, path, snapshot_rel, missing, mode,"
      " size, snapshot_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  std::set<std::string, std::less<>> kept;
  for (const auto& cp : state.checkpoints) {
    kept.insert(cp.id);
    KV_TRY(upsert.Reset());
    KV_TRY(upsert.BindAll(cp.id, bot_id, session_id, state.currentTurnID, cp.type, cp.reason,
                          cp.repoPath, static_cast<int64_t>(cp.files.size()), cp.createdAt, now));
    KV_TRY(upsert.Run());
    // The file list is replaced, not merged, so files that left the checkpoint disappear. It also
    // clears the way for the inserts, as a path may appear once per checkpoint.
    KV_TRY(conn.Run("DELETE FROM chat_checkpoint_files WHERE checkpoint_id = ?1", cp.id));
    for (const auto& f : cp.files) {
      KV_TRY(insert_file.Reset());
      KV_TRY(insert_file.BindAll(cp.id, f.path, f.snapshotRel, f.missing, f.mode, f.size,
                                 f.snapshotTime));
      KV_TRY(insert_file.Run());
    }
  }

  // The ids are collected first and deleted once the query is finished, so the table is not
  // changed while it is being read.
  std::vector<std::string> stale;
  {
    Statement st = KV_TRY(conn.Prepare(
        "SELECT checkpoint_id FROM chat_checkpoints WHERE bot_id = ?1 AND session_id = ?2"));
    KV_TRY(st.BindAll(bot_id, session_id));
    while (KV_TRY(st.Step())) {
      std::string id = st.ColumnText(0);
      if (!kept.contains(id)) stale.push_back(std::move(id));
    }
  }
  for (const auto& id : stale) {
    KV_TRY(conn.Run("DELETE FROM chat_checkpoint_files WHERE checkpoint_id = ?1", id));
    KV_TRY(conn.Run("DELETE FROM chat_checkpoints WHERE checkpoint_id = ?1", id));
  }
  return Ok();
}

namespace {

// Runs fn under a savepoint: its failure undoes its own writes only.
Status InSavepoint(Database& conn, const std::function<Status()>& fn) {
  // One fixed name is enough, because the savepoints follow one another and are released before
  // the next begins.
  KV_TRY(conn.Exec("SAVEPOINT reindex_row"));
  Status done = fn();
  // RELEASE keeps the writes as part of the outer transaction. After a failure, ROLLBACK TO undoes
  // them but leaves the savepoint open, so it needs a RELEASE as well.
  if (done) return conn.Exec("RELEASE reindex_row");
  (void)conn.Exec("ROLLBACK TO reindex_row");
  (void)conn.Exec("RELEASE reindex_row");
  // The results of the two cleanup commands are dropped so that the caller sees the cause of the
  // failure.
  return done;
}

}  // namespace

Result<std::vector<ChatReindexFailure>> ChatStore::WriteReindexBatch(const ChatReindexBatch& batch) {
  std::vector<ChatReindexFailure> failures;
  auto lock = db_.Lock();
  Database& conn = db_.Conn();
  if (!conn.is_open()) return failures;
  Transaction tx = KV_TRY(Transaction::Begin(conn));
  // Records a failure and lets the loop go on. A session's row, index and checkpoints are separate
  // steps, so one of them may fail while the others are kept.
  auto row = [&](std::string_view what, const std::string& id, const std::function<Status()>& fn) {
    if (Blank(id)) return;
    if (Status s = InSavepoint(conn, fn); !s) failures.push_back({std::string(what), id, s.error()});
  };
  for (const ChatBotRow& bot : batch.bots) {
    row("upsert bot", bot.id, [&] { return upsertBot(conn, bot); });
  }
  for (const ChatReindexSession& item : batch.sessions) {
    const ChatSessionRow& s = item.session;
    row("upsert session", s.id, [&] { return upsertSession(conn, s); });
    // An absent list leaves the index alone, whereas a present but empty one clears it.
    if (item.messages) {
      row("replace message index", s.id, [&] { return replaceSessionMessages(conn, s.bot_id, s.id, *item.messages); });
    }
    if (item.code) row("sync checkpoints", s.id, [&] { return syncCheckpoints(conn, s.bot_id, s.id, *item.code); });
  }
  // If the commit fails, nothing of the batch is kept and the collected failures are dropped in
  // favour of that error.
  KV_TRY(tx.Commit());
  return failures;
}

}  // namespace kelvanto::store
