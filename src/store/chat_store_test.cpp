/*
 * Runs the chat store against a real SQLite file in a temporary folder and checks what it leaves
 * in the tables. Writes go through the store, while a second connection reads the rows back as
 * plain text, so most expectations do not depend on the store's own readers. A manual clock makes
 * the time stamps exact and lets a test separate an earlier write from a later one. The last tests
 * need no database: they cover the parsing of the storage mode and read preference, and the
 * decoding of checkpoint state from JSON.
 */
#include "store/chat_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/chat_storage_mode.h"
#include "tests/support/temp_home.h"

namespace kelvanto::store {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Gives each test a new database file, a clock that stands still until it is advanced, and a
// second connection for looking at the tables.
class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "user" folder is not created here; opening the store has to do that.
    auto opened = ChatStore::OpenFile(dir_.path() / "user" / "kelvanto.db", &clock_);
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
    // Opened after the store, whose opening creates the tables. Reading through a separate
    // connection shows committed rows only, so a missing commit would be noticed.
    auto db = Database::OpenFile(store_->path());
    ASSERT_TRUE(db) << db.error().text();
    peek_ = std::move(*db);
  }

  // One row of a query as "a|b|c" texts; "" when the query has no row.
  std::vector<std::string> Rows(std::string_view sql) {
    std::vector<std::string> out;
    auto st = peek_.Prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    // If the query could not be prepared, the loop is not entered: the failure is already recorded
    // and the caller gets an empty list.
    while (st) {
      auto row = st->Step();
      EXPECT_TRUE(row) << row.error().text();
      // Ends the loop both on an error, recorded just above, and after the last row.
      if (!row || !*row) break;
      std::string line;
      for (int c = 0; c < st->ColumnCount(); ++c) {
        if (c > 0) line += "|";
        // NULL is spelled out so that an expected value can tell it from an empty text.
        line += st->ColumnIsNull(c) ? "NULL" : st->ColumnText(c);
      }
      out.push_back(line);
    }
    return out;
  }
  std::string One(std::string_view sql) {
    // Later rows are dropped silently, so this suits queries that yield a single row; use Rows
    // where the number of rows matters.
    auto rows = Rows(sql);
    return rows.empty() ? "" : rows.front();
  }
  // Formats the clock as the store does for its text stamps. After an Advance it gives the new
  // time, so a test that needs the earlier one must save it first.
  std::string Now() const { return base::FormatRFC3339Local(clock_.Now()); }

  // Members are destroyed in reverse order, and this order relies on it: both connections close
  // before the folder goes, and the clock outlives the store that points to it.
  TempDir dir_;
  base::ManualClock clock_{base::FromUnixMilli(1'767'000'000'000)};
  std::unique_ptr<ChatStore> store_;
  Database peek_;  // a second connection that reads what the store wrote
};

// The two maps are separate on purpose: the store blanks the values of the first but keeps those
// of the second.
ChatChannelBinding Binding(std::string channel, bool enabled,
                           std::map<std::string, std::string> credentials = {},
                           std::map<std::string, std::string> refs = {}) {
  ChatChannelBinding b;
  b.channel = std::move(channel);
  b.enabled = enabled;
  b.credentials = std::move(credentials);
  b.credentialRefs = std::move(refs);
  return b;
}

ChatSessionRow Session(std::string id, std::string bot_id, std::string updated_at = "") {
  ChatSessionRow s;
  s.id = std::move(id);
  s.bot_id = std::move(bot_id);
  s.updated_at = std::move(updated_at);
  return s;
}

// The defaults give a message with no tokens, no model and time 0, so a test sets only what it
// checks.
ChatIndexedMessage Msg(std::string id, std::string role = "user", int64_t ts = 0) {
  ChatIndexedMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.timestamp = ts;
  return m;
}

// Has no id, as it is meant for MessageTokens alone; the store would skip such a message.
ChatIndexedMessage Tokens(int64_t used, int64_t input, int64_t output) {
  ChatIndexedMessage m;
  m.tokensUsed = used;
  m.inputTokens = input;
  m.outputTokens = output;
  return m;
}

// A call names its model either by provider and model or by a ready "provider/model" reference in
// the third argument.
ChatModelCall Call(std::string provider, std::string model, std::string ref = "") {
  return ChatModelCall{std::move(provider), std::move(model), std::move(ref)};
}

ChatIndexedMessage WithCalls(std::string model, std::vector<ChatModelCall> calls) {
  ChatIndexedMessage m;
  m.model = std::move(model);
  m.modelCalls = std::move(calls);
  return m;
}

// Leaves both time stamps blank, which the store fills with the current time on the first upsert.
ChatBotRow Bot(std::string id) {
  ChatBotRow b;
  b.id = std::move(id);
  b.name = "Helper";
  b.type = "bot";
  b.agentType = "assistant";
  return b;
}

TEST_F(ChatStoreTest, MigrationCreatesTheChatTablesWithTheirColumnsAndIndexes) {
  // name, type, not null, default, primary key — per table, in column order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"chat_bots",
       {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "desc|TEXT|1|''|0", "type|TEXT|1|'bot'|0",
        "icon|TEXT|1|''|0", "avatar|TEXT|1|''|0", "model|TEXT|1|''|0",
        "agent_type|TEXT|1|'assistant'|0", "repo_path|TEXT|1|''|0",
        "security_level|TEXT|1|''|0", "session_sort_by|TEXT|1|''|0",
        "mcp_servers_json|TEXT|1|'[]'|0", "channel_bindings_json|TEXT|1|'[]'|0",
        "created_at|TEXT|1|''|0", "last_active_at|TEXT|1|''|0", "status|TEXT|1|'active'|0",
        "deleted_at|TEXT|1|''|0", "updated_at|TEXT|1|''|0"}},
      {"chat_bot_channel_bindings",
       {"id|INTEGER|0|NULL|1", "bot_id|TEXT|1|NULL|0", "channel|TEXT|1|NULL|0",
        "enabled|INTEGER|1|0|0", "credentials_json|TEXT|1|'{}'|0",
        "credential_refs_json|TEXT|1|'{}'|0", "updated_at|TEXT|1|''|0"}},
      {"chat_sessions",
       {"id|TEXT|0|NULL|1", "bot_id|TEXT|1|NULL|0", "title|TEXT|1|''|0", "desc|TEXT|1|''|0",
        "name_locked|INTEGER|1|0|0", "token_total|INTEGER|1|0|0",
        "response_total|INTEGER|1|0|0", "model|TEXT|1|''|0", "output_path|TEXT|1|''|0",
        "code_mode|INTEGER|1|0|0", "mcp_servers_json|TEXT|1|'[]'|0", "scroll_pos|REAL|1|0|0",
        "created_at|TEXT|1|''|0", "updated_at|TEXT|1|''|0", "status|TEXT|1|'active'|0",
        "deleted_at|TEXT|1|''|0"}},
      {"chat_message_index",
       {"id|INTEGER|0|NULL|1", "message_id|TEXT|1|NULL|0", "session_id|TEXT|1|NULL|0",
        "seq|INTEGER|1|NULL|0", "role|TEXT|1|NULL|0", "ts|INTEGER|1|0|0", "model|TEXT|1|''|0",
        "tokens_used|INTEGER|1|0|0", "input_tokens|INTEGER|1|0|0",
        "output_tokens|INTEGER|1|0|0", "code_turn_id|TEXT|1|''|0", "deleted|INTEGER|1|0|0",
        "created_at|TEXT|1|datetime('now')|0"}},
      {"chat_session_stats",
       {"session_id|TEXT|0|NULL|1", "bot_id|TEXT|1|NULL|0", "message_count|INTEGER|1|0|0",
        "token_total|INTEGER|1|0|0", "input_token_total|INTEGER|1|0|0",
        "output_token_total|INTEGER|1|0|0", "model_calls_json|TEXT|1|'{}'|0",
        "last_message_ts|INTEGER|1|0|0", "updated_at|TEXT|1|''|0"}},
      {"chat_checkpoints",
       {"checkpoint_id|TEXT|0|NULL|1", "bot_id|TEXT|1|NULL|0", "session_id|TEXT|1|NULL|0",
        "message_id|TEXT|1|''|0", "kind|TEXT|1|''|0", "reason|TEXT|1|''|0",
        "status|TEXT|1|'ready'|0", "repo_path|TEXT|1|''|0", "files_count|INTEGER|1|0|0",
        "created_at|INTEGER|1|0|0", "updated_at|INTEGER|1|0|0"}},
      {"chat_checkpoint_files",
       {"id|INTEGER|0|NULL|1", "checkpoint_id|TEXT|1|NULL|0", "path|TEXT|1|NULL|0",
        "snapshot_rel|TEXT|1|''|0", "missing|INTEGER|1|0|0", "mode|INTEGER|1|0|0",
        "size|INTEGER|1|0|0", "snapshot_time|INTEGER|1|0|0"}},
      {"chat_migration_meta",
       {"id|TEXT|0|NULL|1", "phase|TEXT|1|''|0", "status|TEXT|1|''|0", "details|TEXT|1|''|0",
        "updated_at|TEXT|1|''|0"}},
  };
  // "notnull" is quoted because it is a keyword in SQLite. Defaults appear as written in the
  // schema, so an empty text reads '' and a column without a default reads NULL. For example,
  // "enabled|INTEGER|1|0|0" is a required integer with default 0 outside the primary key.
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(Rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk"
                   " FROM pragma_table_info('" + table + "') ORDER BY cid"),
              columns)
        << table;
  }
  // Named indexes with their columns; the UNIQUE constraints as automatic indexes.
  EXPECT_EQ(Rows("SELECT m.name, group_concat(i.name, ',') FROM sqlite_master m,"
                 " pragma_index_info(m.name) i WHERE m.type = 'index' AND m.name LIKE 'idx_chat%'"
                 " GROUP BY m.name ORDER BY m.name"),
            (std::vector<std::string>{
                "idx_chat_bot_channel_bindings_bot|bot_id",
                "idx_chat_bots_status_active|status,last_active_at",
                "idx_chat_checkpoint_files_checkpoint|checkpoint_id",
                "idx_chat_checkpoints_session_created|session_id,created_at",
                "idx_chat_message_index_session_deleted|session_id,deleted,seq",
                "idx_chat_message_index_session_seq|session_id,seq",
                "idx_chat_session_stats_bot|bot_id,updated_at",
                "idx_chat_sessions_bot_status_updated|bot_id,status,updated_at"}));
  // Primary keys have automatic unique indexes too, and origin 'pk' filters them out. The three
  // rules left are ones the store works with: a repeated channel fails a bot's upsert, and old
  // index and file rows must be deleted before new ones are inserted.
  EXPECT_EQ(Rows("SELECT m.name, group_concat(i.name, ',') FROM sqlite_master m,"
                 " pragma_index_list(m.name) l, pragma_index_info(l.name) i"
                 " WHERE m.type = 'table' AND m.name LIKE 'chat%' AND l.\"unique\" = 1"
                 " AND l.origin <> 'pk' GROUP BY l.name ORDER BY m.name"),
            (std::vector<std::string>{"chat_bot_channel_bindings|bot_id,channel",
                                      "chat_checkpoint_files|checkpoint_id,path",
                                      "chat_message_index|session_id,seq"}));
}

TEST_F(ChatStoreTest, BotUpsertSoftDeleteAndReactivation) {
  ChatBotRow bot = Bot("b1");
  bot.desc = "d";
  // Names are trimmed and blank ones dropped, but repeats stay, so these four entries are stored
  // as ["exa","exa"].
  bot.mcpServers = {" exa ", "", "exa", "  "};
  bot.created_at = "2026-01-01T10:00:00+08:00";
  bot.channelBindings = {Binding("dingtalk", true,
                                 {{"clientSecret", "s3cret-value"}, {"clientId", ""}},
                                 {{"clientSecret", "bot/b1/channel/dingtalk/clientSecret"}})};
  ASSERT_TRUE(store_->UpsertBot(bot));

  // The given created_at is kept as it is, while the blank last_active_at becomes the time of the
  // upsert.
  EXPECT_EQ(One("SELECT name, \"desc\", mcp_servers_json, created_at, last_active_at, status,"
                " deleted_at, updated_at FROM chat_bots WHERE id = 'b1'"),
            "Helper|d|[\"exa\",\"exa\"]|2026-01-01T10:00:00+08:00|" + Now() + "|active||" + Now());
  // The mirror never holds a credential value, only the field names and the references.
  EXPECT_EQ(Rows("SELECT channel, enabled, credentials_json, credential_refs_json"
                 " FROM chat_bot_channel_bindings"),
            (std::vector<std::string>{
                "dingtalk|1|{\"clientId\":\"\",\"clientSecret\":\"\"}|"
                "{\"clientSecret\":\"bot/b1/channel/dingtalk/clientSecret\"}"}));
  // The bindings are also stored as JSON in the bot's own row, so that copy is searched for the
  // credential's value as well.
  EXPECT_EQ(One("SELECT count(*) FROM chat_bots WHERE channel_bindings_json LIKE '%s3cret%'"),
            "0");

  // Without this step the deletion would carry the same stamp as the upsert, and the check below
  // could not tell them apart.
  clock_.Advance(1h);
  const std::string deleted_at = Now();
  ASSERT_TRUE(store_->MarkBotDeleted("b1"));
  EXPECT_EQ(One("SELECT status, deleted_at, updated_at FROM chat_bots WHERE id = 'b1'"),
            "deleted|" + deleted_at + "|" + deleted_at);
  EXPECT_EQ(One("SELECT count(*) FROM chat_bot_channel_bindings"), "1");  // rows stay
  auto listed = store_->ListActiveBots();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->empty());

  // Upserting again: active, deleted_at cleared, the first created_at kept, and bindings
  // removed from the profile are removed from the store.
  clock_.Advance(1h);
  // A different creation time on a bot that already exists must be ignored; the query below still
  // expects the one from January.
  bot.created_at = "2030-01-01T00:00:00Z";
  bot.channelBindings.clear();
  ASSERT_TRUE(store_->UpsertBot(bot));
  // With no bindings left, the JSON column holds null rather than the schema's default of '[]'.
  EXPECT_EQ(One("SELECT status, deleted_at, created_at, channel_bindings_json FROM chat_bots"),
            "active||2026-01-01T10:00:00+08:00|null");
  EXPECT_EQ(One("SELECT count(*) FROM chat_bot_channel_bindings"), "0");
}

TEST_F(ChatStoreTest, DuplicateChannelFailsTheWholeBotUpsertAndKeepsTheOldRows) {
  ChatBotRow bot = Bot("b1");
  bot.channelBindings = {Binding("dingtalk", true)};
  ASSERT_TRUE(store_->UpsertBot(bot));

  ChatBotRow changed = bot;
  changed.name = "Renamed";
  // Both bindings name the same channel, so the second insert breaks the rule of one row per bot
  // and channel. By then the first one is already inserted.
  changed.channelBindings = {Binding("feishu", false), Binding("feishu", true)};
  auto s = store_->UpsertBot(changed);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrorKind::kExist)) << s.error().text();
  // The old name and the old binding together show that the whole transaction was undone, not just
  // the insert that failed.
  EXPECT_EQ(One("SELECT name FROM chat_bots"), "Helper");
  EXPECT_EQ(Rows("SELECT channel, enabled FROM chat_bot_channel_bindings"),
            std::vector<std::string>{"dingtalk|1"});
  // The failed transaction left the connection usable.
  ASSERT_TRUE(store_->UpsertBot(Bot("b2")));
}

TEST_F(ChatStoreTest, ListActiveBotsNewestFirstWithDecodedLists) {
  ChatBotRow a = Bot("a");
  a.last_active_at = "2026-03-01T00:00:00Z";
  a.mcpServers = {"exa"};
  a.channelBindings = {Binding("dingtalk", false, {{"token", "plain"}},
                               {{"token", "bot/a/channel/dingtalk/token"}})};
  ChatBotRow b = Bot("b");
  // The spaces around the type must be gone when the bot is read back.
  b.type = " third-party ";
  b.last_active_at = "2026-04-01T00:00:00Z";
  ChatBotRow c = Bot("c");
  c.created_at = "2026-03-15T00:00:00Z";  // no activity yet: ordered by creation
  c.last_active_at = "";
  for (const auto& bot : {a, b, c}) ASSERT_TRUE(store_->UpsertBot(bot));
  // Upsert fills a blank last_active_at with now; make c's blank again to test the ordering.
  ASSERT_TRUE(peek_.Exec("UPDATE chat_bots SET last_active_at = '' WHERE id = 'c'"));
  // A list that does not parse must read as empty and not fail the whole listing.
  ASSERT_TRUE(peek_.Exec("UPDATE chat_bots SET mcp_servers_json = 'not json' WHERE id = 'b'"));

  auto bots = store_->ListActiveBots();
  ASSERT_TRUE(bots) << bots.error().text();
  ASSERT_EQ(bots->size(), 3u);
  // The order is b (April 1), c (March 15, by its creation) and a (March 1).
  EXPECT_EQ((*bots)[0].id, "b");
  EXPECT_EQ((*bots)[0].type, "third-party");
  EXPECT_TRUE((*bots)[0].mcpServers.empty());
  EXPECT_EQ((*bots)[1].id, "c");
  EXPECT_EQ((*bots)[2].id, "a");
  EXPECT_EQ((*bots)[2].mcpServers, std::vector<std::string>{"exa"});
  ASSERT_EQ((*bots)[2].channelBindings.size(), 1u);
  // The credential's field name survives, but its value "plain" was not stored. The reference next
  // to it comes back whole.
  EXPECT_EQ((*bots)[2].channelBindings[0].credentials.at("token"), "");
  EXPECT_EQ((*bots)[2].channelBindings[0].credentialRefs.at("token"),
            "bot/a/channel/dingtalk/token");
}

TEST_F(ChatStoreTest, SessionsUpsertListAndSoftDelete) {
  ChatSessionRow s1 = Session("s1", "b1", "2026-01-02T00:00:00Z");
  s1.title = "one";
  s1.desc = "first";
  s1.name_locked = true;
  s1.token_total = 42;
  s1.response_total = 3;
  s1.model = "p/m";
  s1.outputPath = "/out";
  s1.codeMode = true;
  s1.mcpServers = {" exa "};
  s1.scrollPos = 12.5;
  s1.created_at = "2026-01-01T00:00:00Z";
  ChatSessionRow s2 = Session("s2", "b1", "2026-01-03T00:00:00Z");
  ChatSessionRow other = Session("s3", "b2");
  for (const auto& s : {s1, s2, other}) ASSERT_TRUE(store_->UpsertSession(s));
  // A blank created_at is filled with the current time, and an empty server list is stored as
  // "[]".
  EXPECT_EQ(One("SELECT created_at, mcp_servers_json FROM chat_sessions WHERE id = 's2'"),
            Now() + "|[]");

  auto listed = store_->ListActiveSessionsByBot("b1");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "s2");
  // Compares the whole record, so a column that is written or read wrongly shows up here. Only the
  // server name differs from the input, because it was trimmed.
  ChatSessionRow want = s1;
  want.mcpServers = {"exa"};
  EXPECT_EQ((*listed)[1], want);

  ASSERT_TRUE(store_->MarkSessionDeleted("s2"));
  listed = store_->ListActiveSessionsByBot("b1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "s1");

  // A session moved to another bot follows; re-upserting revives it with its created_at.
  s2.bot_id = "b2";
  // Has to be ignored as well: the row keeps the time of its first upsert, which still equals
  // Now() because the clock does not move in this test.
  s2.created_at = "2031-01-01T00:00:00Z";
  ASSERT_TRUE(store_->UpsertSession(s2));
  EXPECT_EQ(One("SELECT bot_id, status, deleted_at, created_at FROM chat_sessions"
                " WHERE id = 's2'"),
            "b2|active||" + Now());

  // Deleting a bot marks its sessions too.
  ASSERT_TRUE(store_->MarkBotDeleted("b1"));
  // s1 still belongs to b1 and follows it; s3 belongs to b2 and must stay active.
  EXPECT_EQ(One("SELECT status FROM chat_sessions WHERE id = 's1'"), "deleted");
  EXPECT_EQ(One("SELECT status FROM chat_sessions WHERE id = 's3'"), "active");

  auto blank = store_->ListActiveSessionsByBot("  ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST_F(ChatStoreTest, ReplaceSessionMessagesSeqTokensAndStatistics) {
  // The second message has a blank id and the latest time. It must take up seq 1 without a row,
  // and its 9000 must not become the session's newest time.
  std::vector<ChatIndexedMessage> messages = {Msg("m1", "user", 1000), Msg("  ", "assistant", 9000),
                                              Msg("m3", "assistant", 3000),
                                              Msg("m4", "assistant", 2000)};
  messages[0].inputTokens = 10;
  messages[0].outputTokens = 5;
  messages[1].tokensUsed = 100;  // skipped: blank id
  messages[2].model = "ignored";  // the calls name the model
  messages[2].modelCalls = {Call("", "", "p/m"), Call("", "", " p/m ")};
  messages[2].tokensUsed = 7;
  messages[2].inputTokens = 50;
  messages[2].outputTokens = 60;
  messages[3].model = " x ";
  ASSERT_TRUE(store_->ReplaceSessionMessages("b1", "s1", messages));
  // m1 has no count of its own, so its tokens are 10 + 5 = 15. m3 states 7, which wins over 50 +
  // 60. Seq jumps from 0 to 2 because of the skipped message.
  EXPECT_EQ(Rows("SELECT message_id, seq, role, ts, tokens_used, input_tokens, output_tokens,"
                 " code_turn_id, deleted FROM chat_message_index ORDER BY seq"),
            (std::vector<std::string>{"m1|0|user|1000|15|10|5||0",
                                      "m3|2|assistant|3000|7|50|60||0",
                                      "m4|3|assistant|2000|0|0|0||0"}));
  // The sums cover the three stored messages: 15 + 7 + 0 = 22 tokens, 10 + 50 = 60 in and 5 + 60 =
  // 65 out. "p/m" counts once although m3 calls it twice. The newest time is m3's 3000, not that
  // of the last message.
  EXPECT_EQ(One("SELECT bot_id, message_count, token_total, input_token_total,"
                " output_token_total, model_calls_json, last_message_ts, updated_at"
                " FROM chat_session_stats WHERE session_id = 's1'"),
            "b1|3|22|60|65|{\"p/m\":1,\"x\":1}|3000|" + Now());
  auto summary = store_->MessageIndexSummary("s1");
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, (ChatIndexSummary{3, 3000}));

  // A second save replaces the index; an empty history gives "{}" and zeros.
  ASSERT_TRUE(store_->ReplaceSessionMessages("b1", "s1", {}));
  EXPECT_EQ(One("SELECT count(*) FROM chat_message_index"), "0");
  EXPECT_EQ(One("SELECT message_count, model_calls_json, last_message_ts FROM chat_session_stats"),
            "0|{}|0");
  summary = store_->MessageIndexSummary("s1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (ChatIndexSummary{}));
}

TEST_F(ChatStoreTest, ReplaceSessionMessagesRollsBackOnFailure) {
  ASSERT_TRUE(store_->ReplaceSessionMessages("b1", "s1", {Msg("m1")}));
  // A row the insert cannot write (role NULL is impossible from the record), so make the
  // statistics upsert fail instead: the index must then keep its old rows.
  ASSERT_TRUE(peek_.Exec("CREATE TRIGGER block BEFORE INSERT ON chat_session_stats"
                         " BEGIN SELECT RAISE(ABORT, 'blocked'); END;"
                         "DELETE FROM chat_session_stats"));
  // The statistics are written last, so when the trigger stops them, m1 has already been deleted
  // and m9 inserted within the transaction.
  auto s = store_->ReplaceSessionMessages("b1", "s1", {Msg("m9")});
  ASSERT_FALSE(s);
  // The trigger's message must arrive without any added text, since the store returns database
  // errors as they are.
  EXPECT_EQ(s.error().text(), "blocked");
  EXPECT_EQ(Rows("SELECT message_id FROM chat_message_index"), std::vector<std::string>{"m1"});
}

TEST_F(ChatStoreTest, ModelCallKeysAndTokens) {
  struct Case {
    ChatIndexedMessage msg;
    std::vector<std::string> keys;
  };
  // In order: provider and model are trimmed and joined, and a reference is used as it is; calls
  // missing one half are dropped and the message's own model takes their place; with neither there
  // is no key; a reference wins over provider and model, and a repeated key appears once.
  const std::vector<Case> cases = {
      {WithCalls("m", {Call(" p ", " m "), Call("", "", "q/r")}), {"p/m", "q/r"}},
      {WithCalls(" fallback ", {Call("p", ""), Call("", "m")}), {"fallback"}},
      {WithCalls("  ", {}), {}},
      {WithCalls("", {Call("", "", "a"), Call("a", "b"), Call("x", "y", " a ")}), {"a", "a/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelCallKeys(c.msg), c.keys);

  // A positive count wins over the sum of input and output. Otherwise the sum is used, negative
  // counts give 0, and a sum that is too large stops at INT64_MAX.
  EXPECT_EQ(MessageTokens(Tokens(0, 10, 5)), 15);
  EXPECT_EQ(MessageTokens(Tokens(7, 10, 5)), 7);
  EXPECT_EQ(MessageTokens(Tokens(-3, -10, 5)), 0);
  EXPECT_EQ(MessageTokens(Tokens(0, INT64_MAX, INT64_MAX)), INT64_MAX);
}

ChatCheckpoint Checkpoint(std::string id, std::vector<std::string> paths) {
  // The mode is octal: 0644 is stored and read back as 420. Each file uses its path as the
  // snapshot path too, with size 3 and snapshot time 6.
  ChatCheckpoint cp{std::move(id), "auto", "repo_write", "/repo", 5, {}};
  for (auto& p : paths) cp.files.push_back(ChatCheckpointFile{p, p, false, 0644, 3, 6});
  return cp;
}

TEST_F(ChatStoreTest, SyncCheckpointsMirrorsAndDropsStaleRows) {
  ChatCodeState state{"turn-1", {Checkpoint("cp-1", {"a.go", "b.go"}), Checkpoint("cp-2", {"c.go"})}};
  state.checkpoints[1].files[0].missing = true;
  ASSERT_TRUE(store_->SyncCheckpoints("b1", "s1", state));
  // A checkpoint of another session, which must outlive the later syncs of s1.
  ASSERT_TRUE(store_->SyncCheckpoints("b1", "s2", ChatCodeState{"", {Checkpoint("cp-9", {"z"})}}));
  // All checkpoints of the state carry its current turn as message_id. created_at comes from the
  // checkpoint, while updated_at is the clock's time in milliseconds.
  EXPECT_EQ(Rows("SELECT checkpoint_id, bot_id, session_id, message_id, kind, reason, status,"
                 " repo_path, files_count, created_at, updated_at FROM chat_checkpoints"
                 " WHERE session_id = 's1' ORDER BY checkpoint_id"),
            (std::vector<std::string>{
                "cp-1|b1|s1|turn-1|auto|repo_write|ready|/repo|2|5|1767000000000",
                "cp-2|b1|s1|turn-1|auto|repo_write|ready|/repo|1|5|1767000000000"}));
  // The underscore in LIKE stands for any one character, so the pattern also matches cp-9 of the
  // other session, which is then excluded by name.
  EXPECT_EQ(Rows("SELECT checkpoint_id, path, snapshot_rel, missing, mode, size, snapshot_time"
                 " FROM chat_checkpoint_files WHERE checkpoint_id LIKE 'cp-_' AND"
                 " checkpoint_id <> 'cp-9' ORDER BY checkpoint_id, path"),
            (std::vector<std::string>{"cp-1|a.go|a.go|0|420|3|6", "cp-1|b.go|b.go|0|420|3|6",
                                      "cp-2|c.go|c.go|1|420|3|6"}));

  // cp-1 is gone from the state and cp-2 lost a file: both follow.
  state.checkpoints = {Checkpoint("cp-2", {"d.go"})};
  ASSERT_TRUE(store_->SyncCheckpoints("b1", "s1", state));
  // c.go is gone although cp-2 itself stayed, which shows that a checkpoint's files are replaced
  // and not added to.
  EXPECT_EQ(Rows("SELECT checkpoint_id, path FROM chat_checkpoint_files ORDER BY checkpoint_id"),
            (std::vector<std::string>{"cp-2|d.go", "cp-9|z"}));

  // No checkpoints left: every row of that bot and session goes, other sessions stay.
  ASSERT_TRUE(store_->SyncCheckpoints("b1", "s1", {}));
  EXPECT_EQ(Rows("SELECT checkpoint_id FROM chat_checkpoints"), std::vector<std::string>{"cp-9"});
  EXPECT_EQ(Rows("SELECT checkpoint_id FROM chat_checkpoint_files"),
            std::vector<std::string>{"cp-9"});
}

TEST_F(ChatStoreTest, MigrationMetaIsUpsertedAndClosedStoreDoesNothing) {
  ASSERT_TRUE(store_->SetMigrationMeta(kChatReindexMetaID, "reindex", "running", "started"));
  // Moves the clock so that the expected updated_at can only come from the second write.
  clock_.Advance(2s);
  ASSERT_TRUE(store_->SetMigrationMeta(kChatReindexMetaID, "reindex", "ok", "duration=2s"));
  EXPECT_EQ(Rows("SELECT id, phase, status, details, updated_at FROM chat_migration_meta"),
            std::vector<std::string>{"chat-storage-reindex|reindex|ok|duration=2s|" + Now()});

  ASSERT_TRUE(store_->Close());
  // Closing twice must be harmless.
  ASSERT_TRUE(store_->Close());
  // These calls have valid ids, so it is the closed connection alone that turns them into
  // successes without effect.
  EXPECT_TRUE(store_->UpsertBot(Bot("late")));
  EXPECT_TRUE(store_->UpsertSession(Session("late", "b")));
  EXPECT_TRUE(store_->ReplaceSessionMessages("b", "late", {Msg("m")}));
  EXPECT_TRUE(store_->SyncCheckpoints("b", "late", {}));
  auto bots = store_->ListActiveBots();
  ASSERT_TRUE(bots);
  EXPECT_TRUE(bots->empty());
  // The second connection is still open after the store has closed, so it can confirm that nothing
  // was written.
  EXPECT_EQ(One("SELECT count(*) FROM chat_bots"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM chat_sessions"), "0");
}

TEST_F(ChatStoreTest, BlankIdentifiersTouchNothing) {
  EXPECT_TRUE(store_->UpsertBot(Bot(" ")));
  // A tab counts as blank just like spaces, because ids are trimmed before the check.
  EXPECT_TRUE(store_->UpsertSession(Session("\t", "b")));
  // The index is keyed on the session, so a valid bot id does not make up for a blank session id.
  EXPECT_TRUE(store_->ReplaceSessionMessages("b", "", {Msg("m")}));
  EXPECT_TRUE(store_->SetMigrationMeta("", "p", "s", "d"));
  // Statistics are checked as well: a rewrite for a blank session must not leave even a row of
  // zeros behind.
  for (const char* table : {"chat_bots", "chat_sessions", "chat_message_index",
                            "chat_session_stats", "chat_migration_meta"}) {
    EXPECT_EQ(One(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
}

TEST(ChatStorageModeTest, ModesAndReadPreference) {
  struct Case {
    std::string_view mode, preference;
    ChatStorageMode want_mode;
    bool preferred;
  };
  // Both texts are trimmed and compared without regard to case. An unknown mode such as "database"
  // or "dual-write" means files. The sqlite mode reads from the store whatever the preference,
  // file mode does not, and dual write does so only when the preference is "sqlite".
  const Case cases[] = {
      {" SQLite ", "", ChatStorageMode::kSqlite, true},
      {"database", "sqlite", ChatStorageMode::kFile, false},
      {"", "", ChatStorageMode::kFile, false},
      {"file", "sqlite", ChatStorageMode::kFile, false},
      {"DUAL_WRITE", " Sqlite", ChatStorageMode::kDualWrite, true},
      {"dual_write", "file", ChatStorageMode::kDualWrite, false},
      {"dual_write", "mysql", ChatStorageMode::kDualWrite, false},
      {"dual-write", "sqlite", ChatStorageMode::kFile, false},
  };
  for (const auto& c : cases) {
    const ChatStorageMode mode = ParseChatStorageMode(c.mode);
    EXPECT_EQ(mode, c.want_mode) << c.mode;
    EXPECT_EQ(IsChatStorePreferredRead(mode, ParseChatReadPreference(c.preference)), c.preferred)
        << c.mode << " / " << c.preference;
  }
  // The mode alone decides whether writes reach the store; the read preference has no part in it.
  EXPECT_FALSE(MirrorsWrites(ChatStorageMode::kFile));
  EXPECT_TRUE(MirrorsWrites(ChatStorageMode::kDualWrite));
  EXPECT_TRUE(MirrorsWrites(ChatStorageMode::kSqlite));
}

TEST(ChatRecordsTest, CodeStateDecodesTheCheckpointPart) {
  // The second file leaves out snapshotRel, mode and size, which must not fail the decoding. Mode
  // 420 is 0644 in octal.
  auto j = base::ParseJson(R"({"botID":"b","status":"working","currentTurnID":"t1",
    "checkpoints":[{"id":"cp-1","type":"auto","reason":"repo_patch","repoPath":"/r",
    "createdAt":12,"files":[{"path":"a","snapshotRel":"a","missing":false,"mode":420,
    "size":3,"snapshotTime":13},{"path":"gone","missing":true,"snapshotTime":14}]}]})");
  ASSERT_TRUE(j) << j.error().text();
  ChatCodeState s;
  ASSERT_TRUE(DecodeJson(*j, s, ""));
  EXPECT_EQ(s.currentTurnID, "t1");
  ASSERT_EQ(s.checkpoints.size(), 1u);
  EXPECT_EQ(s.checkpoints[0].reason, "repo_patch");
  ASSERT_EQ(s.checkpoints[0].files.size(), 2u);
  EXPECT_EQ(s.checkpoints[0].files[0].mode, 420);
  EXPECT_TRUE(s.checkpoints[0].files[1].missing);

  // Valid JSON of the wrong shape, a text where a list belongs, must be reported as an error and
  // not read as an empty list.
  auto bad = base::ParseJson(R"({"checkpoints":"none"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(DecodeJson(*bad, s, ""));
}

}  // namespace
}  // namespace kelvanto::store
