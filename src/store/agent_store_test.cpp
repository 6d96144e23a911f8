/*
 * Runs the agent store's messages, sessions and pairings against a real SQLite database in a
 * temporary directory, then checks the JSON form of the three row types. The fixture opens the
 * database for each test. Tests call the store's own methods and use SQL on the same connection to
 * change timestamps or read columns directly. Rows are pushed into the past rather than waited
 * for, so ordering and age limits can be checked without sleeping. A session must be created
 * before its messages, since a foreign key ties them together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "tests/support/temp_home.h"

namespace kelvanto::store {
namespace {

// The token count doubles as a label: tests give each message its own number and read the row
// order back through Tokens().
MessageRow Msg(std::string session_id, int64_t tokens) {
  MessageRow m;
  m.SessionID = std::move(session_id);
  m.Role = "user";
  m.Tokens = tokens;
  return m;
}

SessionRow Sess(std::string id, std::string agent_id) {
  SessionRow s;
  s.ID = std::move(id);
  s.AgentID = std::move(agent_id);
  return s;
}

// gtest builds a new fixture object for every test, so no rows carry over from one test to the
// next.
class AgentStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so db() is not reached with an empty
  // optional.
  void SetUp() override {
    auto opened = Open(tmp_.path() / "kelvanto.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_.emplace(std::move(*opened));
  }

  DB& db() { return *db_; }

  // Moves a timestamp column into the past, as if the row had been written earlier.
  void Age(std::string_view table, std::string_view column, std::string_view key,
           std::string_view modifier) {
    // Table and column are formatted into the text because SQL parameters cannot stand for
    // identifiers; the modifier, such as '-1 day', and the key are bound as values.
    const std::string sql =
        fmt::format("UPDATE {} SET {} = datetime('now', ?1) WHERE id = ?2", table, column);
    // A failed ASSERT returns from this helper only; the calling test records the failure but runs
    // on.
    ASSERT_TRUE(db().Conn().Run(sql, modifier, key));
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
  bool ArchivedAtSet(std::string_view session_id) {
    auto st = db().Conn().Prepare("SELECT archived_at IS NOT NULL FROM sessions WHERE id = ?1");
    EXPECT_TRUE(st && st->Bind(1, session_id));
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return st->ColumnInt64(0) == 1;
  }

  // The defaults give sessions the same agent, channel and peer, so that lookups by those three
  // have several candidates to choose between.
  void AddSession(const std::string& id, const std::string& agent = "agent",
                  const std::string& channel = "web", const std::string& peer = "p") {
    SessionRow s = Sess(id, agent);
    s.Channel = channel;
    s.Peer = peer;
    s.Model = "m";
    ASSERT_TRUE(db().CreateSession(ctx_, s));
  }

  // Reducing rows to one value each lets a single comparison check which rows came back and in
  // what order.
  std::vector<int64_t> Tokens(const std::vector<MessageRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.Tokens);
    return out;
  }
  std::vector<std::string> Ids(const std::vector<SessionRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }

  testing::TempDir tmp_;
  // Optional because the database is opened in SetUp, not in the constructor. Being declared after
  // tmp_, it is destroyed before it.
  std::optional<DB> db_;
  Context ctx_ = Context::Background();
};

TEST_F(AgentStoreTest, MessagesKeepInsertionOrderAndLimits) {
  AddSession("s1");
  AddSession("s2");
  // Five messages written within the same second: created_at ties, order must still hold.
  for (int64_t i = 1; i <= 5; ++i) {
    MessageRow m = Msg("s1", i);
    m.Body = "b";
    m.ToolCalls = "[]";
    m.ToolResult = "r";
    ASSERT_TRUE(db().AppendMessage(ctx_, m));
  }
  // A row in another session: if a query ignored the session id, 100 would turn up in the lists
  // below.
  ASSERT_TRUE(db().AppendMessage(ctx_, Msg("s2", 100)));

  // The limit counts from the oldest end here, so three of five gives 1, 2, 3.
  auto first = db().GetMessages(ctx_, "s1", 3);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Tokens(*first), (std::vector<int64_t>{1, 2, 3}));

  // The limit counts from the newest end, yet the result still runs oldest first: 4, 5 and not 5,
  // 4.
  auto recent = db().GetRecentMessages(ctx_, "s1", 2);
  ASSERT_TRUE(recent) << recent.error().text();
  EXPECT_EQ(Tokens(*recent), (std::vector<int64_t>{4, 5}));

  // A limit above the number of rows returns what there is.
  auto all = db().GetRecentMessages(ctx_, "s1", 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(Tokens(*all), (std::vector<int64_t>{1, 2, 3, 4, 5}));

  const MessageRow& m = (*first)[0];
  EXPECT_GT(m.ID, 0);
  EXPECT_EQ(m.SessionID, "s1");
  EXPECT_EQ(m.Role, "user");
  EXPECT_EQ(m.Body, "b");
  EXPECT_EQ(m.ToolCalls, "[]");
  EXPECT_EQ(m.ToolResult, "r");
  // The database's own text, "YYYY-MM-DD HH:MM:SS".
  ASSERT_EQ(m.CreatedAt.size(), 19u) << m.CreatedAt;
  // A space at index 10, where RFC 3339 text would normally have a 'T'.
  EXPECT_EQ(m.CreatedAt[10], ' ');
}

TEST_F(AgentStoreTest, OlderMessagesOrderBeforeNewerOnes) {
  AddSession("s1");
  ASSERT_TRUE(db().AppendMessage(ctx_, Msg("s1", 1)));
  ASSERT_TRUE(db().AppendMessage(ctx_, Msg("s1", 2)));
  // A message with a higher id but an earlier timestamp sorts by its time.
  const int64_t last = db().Conn().LastInsertId();
  ASSERT_TRUE(db().Conn().Run(
      "UPDATE messages SET created_at = datetime('now', '-1 hour') WHERE id = ?1", last));
  auto rows = db().GetMessages(ctx_, "s1", 10);
  ASSERT_TRUE(rows);
  // Message 2 is now an hour older than message 1, so time decides before id. For the same reason
  // the single most recent message below is 1, although 2 was inserted last.
  EXPECT_EQ(Tokens(*rows), (std::vector<int64_t>{2, 1}));
  auto recent = db().GetRecentMessages(ctx_, "s1", 1);
  ASSERT_TRUE(recent);
  EXPECT_EQ(Tokens(*recent), (std::vector<int64_t>{1}));
}

TEST_F(AgentStoreTest, DeleteAndCountStayWithinTheSession) {
  AddSession("s1");
  AddSession("s2");
  std::vector<int64_t> ids;
  for (int64_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(db().AppendMessage(ctx_, Msg("s1", 10 * i)));
    // Must directly follow the append, since the connection remembers only its latest insert.
    ids.push_back(db().Conn().LastInsertId());
  }
  ASSERT_TRUE(db().AppendMessage(ctx_, Msg("s2", 7)));

  // A session without rows counts as 0 and is not an error.
  auto empty = db().CountTokens(ctx_, "no-such-session");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, 0);
  auto total = db().CountTokens(ctx_, "s1");
  ASSERT_TRUE(total);
  // 10 + 20 + 30 + 40; the 7 belonging to s2 stays out.
  EXPECT_EQ(*total, 100);

  // Everything below the third message's id goes; s2's message (higher id) is not s1's.
  ASSERT_TRUE(db().DeleteMessagesBefore(ctx_, "s1", ids[2]));
  auto left = db().GetMessages(ctx_, "s1", 10);
  ASSERT_TRUE(left);
  EXPECT_EQ(Tokens(*left), (std::vector<int64_t>{30, 40}));
  // The bound is s1's first id, lower than the id of s2's message, so nothing qualifies. Deleting
  // no rows still succeeds.
  ASSERT_TRUE(db().DeleteMessagesBefore(ctx_, "s2", ids[0]));
  auto s2 = db().CountTokens(ctx_, "s2");
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, 7);
}

TEST_F(AgentStoreTest, MessageOfUnknownSessionIsRefusedByForeignKey) {
  auto s = db().AppendMessage(ctx_, Msg("ghost", 0));
  ASSERT_FALSE(s);
  // SQLite leaves foreign keys unenforced by default, so this text also shows that enforcement is
  // on for the opened connection.
  EXPECT_EQ(s.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(AgentStoreTest, PairingLifecycle) {
  ASSERT_TRUE(db().CreatePairing(ctx_, "tg", "alice", "1234"));
  ASSERT_TRUE(db().CreatePairing(ctx_, "tg", "bob", "5678"));
  // Repeats channel, peer and code together, so the test does not show which of them the
  // uniqueness covers.
  auto dup = db().CreatePairing(ctx_, "tg", "alice", "1234");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is(dup.error(), ErrorKind::kExist)) << dup.error().text();

  auto pending = db().GetPendingPairing(ctx_, "tg", "1234");
  ASSERT_TRUE(pending) << pending.error().text();
  // Two layers: the outer result tells whether the query worked, the inner optional whether a row
  // matched. No match is therefore a success holding an empty optional, as with the other channel
  // below.
  ASSERT_TRUE(pending->has_value());
  const PairingRow p = **pending;
  EXPECT_EQ(p.Peer, "alice");
  EXPECT_EQ(p.Status, "pending");
  EXPECT_EQ(p.DeviceJWT, "");
  EXPECT_FALSE(p.ResolvedAt);
  // Wide enough for a slow run, while a created_at read in a time zone several hours off would
  // fail.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - p.CreatedAt),
            std::chrono::hours(1));

  auto none = db().GetPendingPairing(ctx_, "other-channel", "1234");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto approved = db().IsPeerApproved(ctx_, "tg", "alice");
  ASSERT_TRUE(approved);
  EXPECT_FALSE(*approved);

  ASSERT_TRUE(db().ApprovePairing(ctx_, p.ID, "jwt-token"));
  approved = db().IsPeerApproved(ctx_, "tg", "alice");
  ASSERT_TRUE(approved);
  EXPECT_TRUE(*approved);
  // Approval takes the row out of the pending state, so the same code no longer finds it.
  auto after = db().GetPendingPairing(ctx_, "tg", "1234");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());

  auto bob = db().GetPendingPairing(ctx_, "tg", "5678");
  ASSERT_TRUE(bob && bob->has_value());
  ASSERT_TRUE(db().RejectPairing(ctx_, (*bob)->ID));
  approved = db().IsPeerApproved(ctx_, "tg", "bob");
  ASSERT_TRUE(approved);
  EXPECT_FALSE(*approved);

  auto resolved = db().Conn().Prepare(
      "SELECT status, device_jwt, resolved_at IS NOT NULL FROM pairings ORDER BY id");
  ASSERT_TRUE(resolved);
  std::vector<std::string> seen;
  while (auto row = resolved->Step()) {
    if (!*row) break;
    seen.push_back(fmt::format("{}|{}|{}", resolved->ColumnText(0), resolved->ColumnText(1),
                               resolved->ColumnInt64(2)));
  }
  // Both outcomes set resolved_at, but only the approved row carries a token; the middle field of
  // the rejected one is empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"approved|jwt-token|1", "rejected||1"}));
}

TEST_F(AgentStoreTest, ListPairingsNewestFirstPerChannel) {
  ASSERT_TRUE(db().CreatePairing(ctx_, "tg", "a", "1"));
  ASSERT_TRUE(db().CreatePairing(ctx_, "tg", "b", "2"));
  ASSERT_TRUE(db().CreatePairing(ctx_, "tg", "c", "3"));
  ASSERT_TRUE(db().CreatePairing(ctx_, "mail", "d", "4"));
  ASSERT_TRUE(db().Conn().Run(
      "UPDATE pairings SET created_at = datetime('now', '-1 day') WHERE peer = 'c'"));

  auto rows = db().ListPairings(ctx_, "tg", 2);
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> peers;
  for (const auto& r : *rows) peers.push_back(r.Peer);
  // Peer c has the highest id of the channel but is a day old, so the limit of 2 cuts it off. When
  // a and b share a second, the later insert comes first; d belongs to another channel.
  EXPECT_EQ(peers, (std::vector<std::string>{"b", "a"}));
}

TEST_F(AgentStoreTest, SessionsCreateFindAndList) {
  // The record's status is not stored: a new session is always active.
  SessionRow first = Sess("s1", "agent");
  first.Channel = "web";
  first.Peer = "p";
  first.Model = "m1";
  first.Status = "archived";
  ASSERT_TRUE(db().CreateSession(ctx_, first));
  AddSession("s2");
  AddSession("s3");
  AddSession("other", "agent2");
  Age("sessions", "updated_at", "s1", "-2 hours");
  Age("sessions", "updated_at", "s3", "-1 hours");
  ASSERT_TRUE(db().ArchiveSession(ctx_, "s2"));  // newest, but no longer active

  auto s1 = db().GetSession(ctx_, "s1");
  ASSERT_TRUE(s1 && s1->has_value());
  EXPECT_EQ((*s1)->Status, "active");
  EXPECT_EQ((*s1)->Model, "m1");
  EXPECT_EQ((*s1)->Channel, "web");
  // Only updated_at was moved back two hours, so it now lies before the untouched created_at.
  EXPECT_LT((*s1)->UpdatedAt, (*s1)->CreatedAt);

  auto missing = db().GetSession(ctx_, "nope");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  // s1, s2 and s3 all match these three values. s2 is archived, and s3 was updated an hour ago
  // against two hours for s1, so s3 wins.
  auto found = db().FindSession(ctx_, "agent", "web", "p");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->ID, "s3");
  auto no_peer = db().FindSession(ctx_, "agent", "web", "someone-else");
  ASSERT_TRUE(no_peer);
  EXPECT_FALSE(no_peer->has_value());

  auto list = db().ListSessions(ctx_, "agent", 10);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"s3", "s1"}));
  auto one = db().ListSessions(ctx_, "agent", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(Ids(*one), (std::vector<std::string>{"s3"}));

  // Sessions s1 to s3 already share this agent, so the refusal comes from the repeated id.
  auto dup = db().CreateSession(ctx_, Sess("s1", "agent"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is(dup.error(), ErrorKind::kExist));
}

TEST_F(AgentStoreTest, UpdateSessionTokensAddsAndTouches) {
  AddSession("s1");
  AddSession("s2");
  // Both start a day old, so a refreshed updated_at on s1 stands out against s2.
  Age("sessions", "updated_at", "s1", "-1 day");
  Age("sessions", "updated_at", "s2", "-1 day");
  ASSERT_TRUE(db().UpdateSessionTokens(ctx_, "s1", 120));
  ASSERT_TRUE(db().UpdateSessionTokens(ctx_, "s1", 30));
  auto s1 = db().GetSession(ctx_, "s1");
  auto s2 = db().GetSession(ctx_, "s2");
  ASSERT_TRUE(s1 && s1->has_value() && s2 && s2->has_value());
  EXPECT_EQ((*s1)->TokenCount, 150);
  EXPECT_EQ((*s2)->TokenCount, 0);
  // The expected gap is about 24 hours; 23 leaves an hour of slack.
  EXPECT_GT((*s1)->UpdatedAt, (*s2)->UpdatedAt + std::chrono::hours(23));
}

TEST_F(AgentStoreTest, CleanupArchivesOnlyActiveSessionsIdleLongerThanTheLimit) {
  AddSession("stale");
  AddSession("fresh");
  AddSession("old-archived");
  Age("sessions", "updated_at", "stale", "-31 minutes");
  Age("sessions", "updated_at", "fresh", "-10 minutes");
  ASSERT_TRUE(db().ArchiveSession(ctx_, "old-archived"));
  // Aged after archiving, so updated_at ends five hours back whatever archiving does to it.
  Age("sessions", "updated_at", "old-archived", "-5 hours");

  auto changed = db().CleanupStaleSessions(ctx_, 30);
  ASSERT_TRUE(changed) << changed.error().text();
  // Only "stale" counts: 31 minutes exceeds 30, 10 does not, and "old-archived" is past the limit
  // but no longer active.
  EXPECT_EQ(*changed, 1);
  auto stale = db().GetSession(ctx_, "stale");
  auto fresh = db().GetSession(ctx_, "fresh");
  ASSERT_TRUE(stale && stale->has_value() && fresh && fresh->has_value());
  EXPECT_EQ((*stale)->Status, "archived");
  EXPECT_EQ((*fresh)->Status, "active");
  EXPECT_TRUE(ArchivedAtSet("stale"));
  EXPECT_FALSE(ArchivedAtSet("fresh"));

  auto again = db().CleanupStaleSessions(ctx_, 30);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(AgentStoreTest, PurgeDeletesLongArchivedSessionsWithTheirMessages) {
  for (const char* id : {"old", "recent", "active-old"}) {
    AddSession(id);
    ASSERT_TRUE(db().AppendMessage(ctx_, Msg(id, 1)));
  }
  ASSERT_TRUE(db().ArchiveSession(ctx_, "old"));
  ASSERT_TRUE(db().ArchiveSession(ctx_, "recent"));
  Age("sessions", "archived_at", "old", "-8 days");
  Age("sessions", "archived_at", "recent", "-1 day");
  // Idle for 30 days but never archived: it must survive, because the purge goes by archived_at.
  Age("sessions", "updated_at", "active-old", "-30 days");

  ASSERT_TRUE(db().PurgeArchivedSessions(ctx_, 7));
  for (const auto& [id, kept] :
       {std::pair{"old", false}, std::pair{"recent", true}, std::pair{"active-old", true}}) {
    auto s = db().GetSession(ctx_, id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->has_value(), kept) << id;
    // Each session had one message of one token, so 0 shows that the messages went with the
    // session.
    auto tokens = db().CountTokens(ctx_, id);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, kept ? 1 : 0) << id;
  }
}

TEST_F(AgentStoreTest, CancelledContextStopsEveryOperationBeforeItRuns) {
  // The cancelled context is derived from ctx_, which stays usable for the check at the end.
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  // The calls run while this list is built. No session "s" exists, so an append reaching the
  // database would fail on the foreign key; kCanceled shows the context was checked first.
  const std::vector<std::pair<const char*, Status>> calls = {
      {"AppendMessage", db().AppendMessage(ctx, Msg("s", 0))},
      {"CreatePairing", db().CreatePairing(ctx, "tg", "p", "c")},
      {"CreateSession", db().CreateSession(ctx, Sess("s", "a"))},
      {"PurgeArchivedSessions", db().PurgeArchivedSessions(ctx, 0)},
  };
  for (const auto& [name, status] : calls) {
    ASSERT_FALSE(status) << name;
    EXPECT_TRUE(is(status.error(), ErrorKind::kCanceled)) << name;
  }
  EXPECT_FALSE(db().GetMessages(ctx, "s", 1));
  EXPECT_FALSE(db().CleanupStaleSessions(ctx, 1));
  // Reads with the live context: had the cancelled CreateSession run, "s" would be found here.
  auto live = db().GetSession(ctx_, "s");
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->has_value());
}

TEST(StoreRowsTest, JsonKeysAndOmittedFields) {
  const base::SysTime t = base::SysTime(std::chrono::seconds(1777630830));  // 2026-05-01
  PairingRow p;
  p.ID = 3;
  p.Channel = "tg";
  p.Peer = "a";
  p.Code = "1";
  p.Status = "pending";
  p.CreatedAt = t;
  // An empty DeviceJWT and an unset ResolvedAt leave their keys out; once both are set below, the
  // keys appear.
  EXPECT_EQ(base::DumpJson(base::Json(p)),
            R"({"id":3,"channel":"tg","peer":"a","code":"1","status":"pending",)"
            R"("createdAt":"2026-05-01T10:20:30Z"})");
  p.DeviceJWT = "jwt";
  p.ResolvedAt = t + std::chrono::minutes(1);
  EXPECT_EQ(base::DumpJson(base::Json(p)),
            R"({"id":3,"channel":"tg","peer":"a","code":"1","status":"pending",)"
            R"("deviceJwt":"jwt","createdAt":"2026-05-01T10:20:30Z",)"
            R"("resolvedAt":"2026-05-01T10:21:30Z"})");

  SessionRow s = Sess("s", "a");
  s.TokenCount = 5;
  s.CreatedAt = t;
  s.UpdatedAt = t;
  // Unlike the pairing's optional fields, empty strings of a session are written out.
  EXPECT_EQ(base::DumpJson(base::Json(s)),
            R"({"id":"s","agentId":"a","channel":"","peer":"","model":"","status":"",)"
            R"("tokenCount":5,"createdAt":"2026-05-01T10:20:30Z",)"
            R"("updatedAt":"2026-05-01T10:20:30Z"})");

  MessageRow m = Msg("s", 0);
  m.ID = 1;
  // A message keeps its time as text, so JSON shows the database's form unchanged, without 'T' or
  // 'Z'.
  m.CreatedAt = "2026-05-01 10:20:30";
  EXPECT_EQ(base::DumpJson(base::Json(m)),
            R"({"id":1,"sessionId":"s","role":"user","body":"","toolCalls":"",)"
            R"("toolResult":"","tokens":0,"createdAt":"2026-05-01 10:20:30"})");
}

}  // namespace
}  // namespace kelvanto::store
