#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "chat/chat_test_fixture.h"
#include "chat/layout.h"
#include "chat/store_mirror.h"
#include "store/sqlite.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

class StoreMirrorTest : public ChatTest {
 protected:
  void SetMode(std::string mode, std::string preference = "file", bool reindex = true) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<config::Config>(*cfg_);
    next->storage.chat.mode = std::move(mode);
    next->storage.chat.read_preference = std::move(preference);
    next->storage.chat.reindex_on_start = reindex;
    cfg_ = next;
  }
  ChatStoreMirror& Mirror() { return chat_->core().mirror(); }

  // Rows of a query on the user's database, through a connection of the test's own.
  std::vector<std::string> Rows(std::string_view sql) {
    std::vector<std::string> out;
    auto db = store::Database::OpenFile(config::DBPath(user_).string());
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return out;
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    while (st) {
      auto row = st->Step();
      EXPECT_TRUE(row) << row.error().text();
      if (!row || !*row) break;
      std::string line;
      for (int c = 0; c < st->ColumnCount(); ++c) line += (c ? "|" : "") + st->ColumnText(c);
      out.push_back(line);
    }
    return out;
  }

  // A session folder written by hand, as another program or an older version leaves it.
  void WriteSession(const std::string& bot_id, const std::string& folder, const Json& session,
                    std::optional<std::string> messages = std::nullopt) {
    fs::path dir = BotSessionDirForUser(user_, bot_id, folder);
    WriteText(dir / "session.json", base::DumpJson(session, 2));
    if (messages) WriteText(dir / "messages.json", *messages);
  }

  // A conversation of `n` messages, each with a photo of `photo_bytes` (0: text only).
  void Fill(const std::string& bot_id, const std::string& session_id, int n, size_t photo_bytes) {
    for (int i = 0; i < n; ++i) {
      ChatMessageRecord r;
      r.id = session_id + "-" + std::to_string(i);
      r.role = i % 2 ? "assistant" : "user";
      r.content = "message " + std::to_string(i);
      r.timestamp = 1000 + i;
      if (photo_bytes > 0) {
        r.parts.resize(1);
        r.parts[0].Type = "image_base64";
        r.parts[0].Base64 = std::string(photo_bytes, 'Q');
      }
      ASSERT_TRUE(chat_->messages().SaveChatMessage(bot_id, session_id, r));
    }
  }

  std::vector<std::string> ListedBotNames() {
    std::vector<std::string> names;
    for (const auto& b : chat_->bots().ListBots()) names.push_back(b.name);
    return names;
  }
};

TEST_F(StoreMirrorTest, RebuildFillsTheStoreFromTheFilesAndRecordsItsProgress) {
  SetMode("file");  // the rebuild writes the store in every mode
  CreateBotParams p;
  p.name = "Channels";
  p.type = "third-party";
  p.channelBindings = {{.channel = "dingtalk",
                        .credentials = {{"clientSecret", "plain-secret-value"}},
                        .credentialRefs = {},
                        .enabled = true}};
  creds_->FailWith(Error("keyring locked"));  // the secret store refuses: the value stays in bot.json
  BotConfig bot = chat_->bots().CreateBot(p).value();
  creds_->FailWith(std::nullopt);
  ASSERT_NE(ReadText(Workspace() / bot.id / "bot.json").find("plain-secret-value"), std::string::npos);

  WriteSession(bot.id, "s-1", Json{{"id", "s-1"}, {"title", "no bot id"}, {"updated_at", "2026-05-01T09:00:00Z"}},
               R"([{"id":"m1","role":"user","content":"hi","timestamp":100,"inputTokens":3,"outputTokens":4},
                   {"id":"","role":"assistant","content":"x","timestamp":900},
                   {"id":"m3","role":"assistant","content":"ok","timestamp":200,"model":"openai/gpt-a",
                    "modelCalls":[{"provider":"openai","model":"gpt-a","ref":"openai/gpt-a"}],"tokensUsed":9}])");
  WriteSession(bot.id, "folder-name", Json{{"id", "s-2"}, {"bot_id", bot.id}, {"title", "other id"}});
  WriteText(BotSessionDirForUser(user_, bot.id, "folder-name") / "code-agent" / "state.json",
            R"({"currentTurnID":"t","checkpoints":[{"id":"cp-1","type":"auto","repoPath":"/r","createdAt":5,
                "files":[{"path":"a.txt","snapshotRel":"a.txt","missing":false,"snapshotTime":6}]}]})");
  WriteSession(bot.id, "broken", Json::array());  // not a session record: skipped
  WriteText(BotSessionDirForUser(user_, bot.id, "s-3") / "messages.json", "[]");  // no session.json

  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  Mirror().Open(user_);
  ASSERT_TRUE(Mirror().Reindex(user_));

  EXPECT_EQ(Rows("SELECT id, name, type FROM chat_bots WHERE id = '" + bot.id + "'"),
            std::vector<std::string>{bot.id + "|Channels|third-party"});
  // The four special assistants are walked too.
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_bots"), std::vector<std::string>{"5"});
  EXPECT_EQ(Rows("SELECT id, bot_id, title FROM chat_sessions ORDER BY id"),
            (std::vector<std::string>{"s-1|" + bot.id + "|no bot id", "s-2|" + bot.id + "|other id"}));
  EXPECT_EQ(Rows("SELECT message_id, seq, tokens_used FROM chat_message_index ORDER BY seq"),
            (std::vector<std::string>{"m1|0|7", "m3|2|9"}));
  EXPECT_EQ(Rows("SELECT message_count, token_total, model_calls_json, last_message_ts FROM chat_session_stats"),
            std::vector<std::string>{"2|16|{\"openai/gpt-a\":1}|200"});
  EXPECT_EQ(Rows("SELECT checkpoint_id, session_id, message_id FROM chat_checkpoints"),
            std::vector<std::string>{"cp-1|s-2|t"});
  // The secret that stayed in the file is not copied into the database.
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_bots WHERE channel_bindings_json LIKE '%plain-secret%'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT credentials_json FROM chat_bot_channel_bindings"),
            std::vector<std::string>{"{\"clientSecret\":\"\"}"});

  auto meta = Rows("SELECT id, phase, status, substr(details, 1, 9) FROM chat_migration_meta");
  EXPECT_EQ(meta, std::vector<std::string>{"chat-storage-reindex|reindex|ok|duration="});
}

// A history whose last save was cut short is read by the rebuild as every reader reads it,
// under the file's lock: it is repaired and its complete records indexed, not skipped. And a row the store refuses
// (two bindings of one channel) costs only that row, not the batch it is written in.
TEST_F(StoreMirrorTest, RebuildIndexesARepairedHistoryAndSkipsOnlyARefusedRow) {
  SetMode("file");
  BotConfig bot = MakeBot("Torn");
  const std::string whole = R"([
  {
    "id": "m1",
    "role": "user",
    "content": "hi",
    "timestamp": 100
  }
])";
  WriteSession(bot.id, "s-1", Json{{"id", "s-1"}, {"bot_id", bot.id}},
               whole.substr(0, whole.size() - 2) + ",\n  {\"id\": \"m2\", \"role\": \"assis");
  BotConfig refused = MakeBot("Refused");
  auto cfg = base::ParseJson(ReadText(Workspace() / refused.id / "bot.json"));
  (*cfg)["channelBindings"] = Json::array({Json{{"channel", "dingtalk"}}, Json{{"channel", "dingtalk"}}});
  WriteText(Workspace() / refused.id / "bot.json", base::DumpJson(*cfg, 2));
  WriteSession(refused.id, "s-2", Json{{"id", "s-2"}, {"bot_id", refused.id}}, "[]");

  Mirror().Open(user_);
  ASSERT_TRUE(Mirror().Reindex(user_));
  EXPECT_EQ(Rows("SELECT message_id FROM chat_message_index WHERE session_id = 's-1'"),
            std::vector<std::string>{"m1"});
  EXPECT_TRUE(base::ParseJson(ReadText(BotSessionDirForUser(user_, bot.id, "s-1") / "messages.json")))
      << "the torn file was repaired";
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_bots WHERE id = '" + refused.id + "'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_bots WHERE id = '" + bot.id + "'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Rows("SELECT id FROM chat_sessions ORDER BY id"), (std::vector<std::string>{"s-1", "s-2"}));
}

TEST_F(StoreMirrorTest, SecondRebuildDropsRowsWhoseFilesAreGone) {
  SetMode("file");
  BotConfig kept = MakeBot("Kept");
  BotConfig gone = MakeBot("Gone");
  ChatSessionConfig s1 = MakeSession(kept.id, "stays");
  ChatSessionConfig s2 = MakeSession(kept.id, "removed");
  Mirror().Open(user_);
  ASSERT_TRUE(Mirror().Reindex(user_));
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_bots WHERE status = 'active' AND id IN ('" + kept.id + "','" +
                 gone.id + "')"),
            std::vector<std::string>{"2"});

  // Deleted while the mode was "file": nothing reached the store.
  ASSERT_TRUE(chat_->bots().DeleteBot(gone.id));
  ASSERT_TRUE(chat_->sessions().DeleteChatSession(kept.id, s2.id));
  ASSERT_TRUE(Mirror().Reindex(user_));

  EXPECT_EQ(Rows("SELECT status FROM chat_bots WHERE id = '" + gone.id + "'"), std::vector<std::string>{"deleted"});
  EXPECT_EQ(Rows("SELECT status FROM chat_bots WHERE id = '" + kept.id + "'"), std::vector<std::string>{"active"});
  EXPECT_EQ(Rows("SELECT id, status FROM chat_sessions ORDER BY title DESC"),
            (std::vector<std::string>{s1.id + "|active", s2.id + "|deleted"}));

  SetMode("sqlite");
  EXPECT_EQ(ListedBotNames(), std::vector<std::string>{"Kept"});
}

// The start-up rebuild reading a long conversation holds nothing the user waits for: while
// its read is held between two steps, that conversation's newest page is answered and a
// message is saved, as are those of a short conversation beside it. The rebuild then indexes
// the conversation as it is, the new message included.
TEST_F(StoreMirrorTest, ThePageAndASaveAreAnsweredWhileTheRebuildReadsTheirConversation) {
  SetMode("file");
  BotConfig bot = MakeBot("Photos");
  ChatSessionConfig long_one = MakeSession(bot.id, "long");
  ChatSessionConfig short_one = MakeSession(bot.id, "short");
  Fill(bot.id, long_one.id, 16, 1u << 20);
  Fill(bot.id, short_one.id, 3, 0);
  const fs::path long_file = BotSessionDirForUser(user_, bot.id, long_one.id) / "messages.json";
  chat_ = std::make_unique<Chat>(Deps());  // a start: nothing kept in memory

  std::mutex mu;
  std::condition_variable cv;
  bool paused = false, released = false;
  Mirror().SetReadStepHook([&](const fs::path& file) {
    if (file != long_file) return;
    std::unique_lock lock(mu);
    if (paused) return;
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  Mirror().Open(user_);
  auto rebuild = std::async(std::launch::async, [&] { return Mirror().Reindex(user_); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return paused; });
  }

  auto user_calls = std::async(std::launch::async, [&] {
    auto page = chat_->messages().LoadRecentChatMessages(bot.id, long_one.id, 2);
    EXPECT_TRUE(page) << page.error().text();
    if (page) {
      ASSERT_EQ(page->size(), 2u);
      EXPECT_EQ(page->back().id, long_one.id + "-15");
    }
    ChatMessageRecord r;
    r.id = "during-rebuild";
    r.role = "user";
    r.content = "still there?";
    auto saved = chat_->messages().SaveChatMessage(bot.id, long_one.id, r);
    EXPECT_TRUE(saved) << saved.error().text();
    auto beside = chat_->messages().LoadRecentChatMessages(bot.id, short_one.id, 50);
    EXPECT_TRUE(beside) << beside.error().text();
    if (beside) {
      EXPECT_EQ(beside->size(), 3u);
    }
    EXPECT_TRUE(chat_->messages().SaveChatMessage(bot.id, short_one.id, r));
  });
  // A guard against a hang, not a measure: the calls need no more than a few reads.
  const bool answered = user_calls.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the page and the save waited for the rebuild's read";
  release();
  user_calls.get();
  ASSERT_TRUE(rebuild.get());
  EXPECT_EQ(Rows("SELECT message_count FROM chat_session_stats WHERE session_id = '" + long_one.id + "'"),
            std::vector<std::string>{"17"});
  EXPECT_EQ(Rows("SELECT message_id FROM chat_message_index WHERE session_id = '" + long_one.id +
                 "' ORDER BY seq DESC LIMIT 1"),
            std::vector<std::string>{"during-rebuild"});
}

// A quit during the rebuild's read of a long conversation is seen between two steps of that
// read: the read ends there, long before the file's end, and the quit (the store's close)
// returns.
TEST_F(StoreMirrorTest, AQuitDuringTheRebuildsReadOfALongHistoryEndsTheRead) {
  SetMode("file");
  BotConfig bot = MakeBot("Photos");
  ChatSessionConfig long_one = MakeSession(bot.id, "long");
  Fill(bot.id, long_one.id, 24, 1u << 20);
  const fs::path long_file = BotSessionDirForUser(user_, bot.id, long_one.id) / "messages.json";
  const uint64_t size = fs::file_size(long_file);
  chat_ = std::make_unique<Chat>(Deps());

  std::thread quit;
  Mirror().SetReadStepHook([&](const fs::path& file) {
    if (file != long_file || quit.joinable()) return;
    quit = std::thread([&] { Mirror().Close(); });
    while (Mirror().Held()) std::this_thread::yield();  // the quit has begun
  });
  Mirror().Open(user_);
  ASSERT_TRUE(Mirror().Reindex(user_));
  ASSERT_TRUE(quit.joinable()) << "the rebuild never read the long conversation";
  quit.join();
  EXPECT_LT(chat_->core().messageStore().BytesRead(), size / 2)
      << "the rebuild read on after the quit";
}

TEST_F(StoreMirrorTest, ListsReadTheStoreInSqliteModeAndFallBackToTheFiles) {
  SetMode("sqlite");
  Mirror().Open(user_);
  BotConfig bot = MakeBot("FromFiles");  // mirrored by the create
  ChatSessionConfig session = MakeSession(bot.id, "first");
  // Until the pending rebuild finished, the lists come from the files.
  ASSERT_FALSE(Mirror().ReadsFromStore());

  ASSERT_TRUE(Mirror().Reindex(user_));
  ASSERT_TRUE(Mirror().ReadsFromStore());
  // Make the store tell a different story than the files, to see which one is read.
  Rows("UPDATE chat_bots SET name = 'FromStore' WHERE id = '" + bot.id + "'");
  Rows("UPDATE chat_sessions SET title = 'stored title' WHERE id = '" + session.id + "'");
  EXPECT_EQ(ListedBotNames(), std::vector<std::string>{"FromStore"});
  auto sessions = chat_->sessions().ListChatSessions(bot.id);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].title, "stored title");

  // Mode "dual_write" reads the store only with read preference "sqlite".
  SetMode("dual_write", "file");
  EXPECT_EQ(ListedBotNames(), std::vector<std::string>{"FromFiles"});
  SetMode("dual_write", " SQLite ");
  EXPECT_EQ(ListedBotNames(), std::vector<std::string>{"FromStore"});

  // An empty store falls back to the files.
  Rows("DELETE FROM chat_bots");
  Rows("DELETE FROM chat_sessions");
  EXPECT_EQ(ListedBotNames(), std::vector<std::string>{"FromFiles"});
  sessions = chat_->sessions().ListChatSessions(bot.id);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].title, "first");

  // No store held: the files.
  Mirror().Close();
  EXPECT_EQ(ListedBotNames(), std::vector<std::string>{"FromFiles"});
}

TEST_F(StoreMirrorTest, WritesAreMirroredOnlyInTheMirroringModes) {
  SetMode("file", "file", false);
  Mirror().Open(user_);
  BotConfig quiet = MakeBot("Quiet");
  MakeSession(quiet.id);
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_bots"), std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_sessions"), std::vector<std::string>{"0"});

  SetMode("dual_write", "file", false);
  BotConfig bot = MakeBot("Mirrored");
  EXPECT_EQ(Rows("SELECT name, status FROM chat_bots"), std::vector<std::string>{"Mirrored|active"});
  ChatSessionConfig session = MakeSession(bot.id, "talk");
  EXPECT_EQ(Rows("SELECT title FROM chat_sessions"), std::vector<std::string>{"talk"});

  ChatMessageRecord msg;
  msg.role = "user";
  msg.content = "hello";
  msg.inputTokens = 2;
  ASSERT_TRUE(chat_->messages().SaveChatMessage(bot.id, session.id, msg));
  ASSERT_TRUE(chat_->messages().SaveChatMessage(bot.id, session.id, msg));
  EXPECT_EQ(Rows("SELECT seq, role, input_tokens FROM chat_message_index ORDER BY seq"),
            (std::vector<std::string>{"0|user|2", "1|user|2"}));
  EXPECT_EQ(Rows("SELECT message_count FROM chat_session_stats"), std::vector<std::string>{"2"});

  ASSERT_TRUE(chat_->sessions().DeleteChatSession(bot.id, session.id));
  EXPECT_EQ(Rows("SELECT status FROM chat_sessions"), std::vector<std::string>{"deleted"});
  ASSERT_TRUE(chat_->bots().DeleteBot(bot.id));
  EXPECT_EQ(Rows("SELECT status FROM chat_bots"), std::vector<std::string>{"deleted"});
}

// Saving a message indexes that message only: the rows of the earlier ones stay as they were,
// and the index and statistics equal a rewrite of the whole history. An index that is not in
// step with the file (a row lost) is rewritten whole at the next save.
TEST_F(StoreMirrorTest, ASaveIndexesOnlyTheNewMessageWhileTheIndexIsInStep) {
  SetMode("dual_write", "file", false);
  Mirror().Open(user_);
  BotConfig bot = MakeBot("Mirrored");
  ChatSessionConfig session = MakeSession(bot.id, "talk");
  auto save = [&](std::string role, int64_t tokens, std::string model) {
    ChatMessageRecord msg;
    msg.role = std::move(role);
    msg.content = "text";
    msg.inputTokens = tokens;
    msg.outputTokens = 1;
    msg.tokensUsed = tokens + 1;
    if (!model.empty()) {
      msg.model = model;
      msg.modelCalls.push_back(models::ModelCall{.Provider = "p", .Model = model, .Ref = "p/" + model});
    }
    ASSERT_TRUE(chat_->messages().SaveChatMessage(bot.id, session.id, msg));
  };
  const std::string index = "SELECT id, message_id, seq, role, ts, model, tokens_used, input_tokens, output_tokens "
                            "FROM chat_message_index ORDER BY seq";
  const std::string stats = "SELECT message_count, token_total, input_token_total, output_token_total, "
                            "model_calls_json, last_message_ts FROM chat_session_stats";
  save("user", 3, "");
  save("assistant", 10, "m1");
  const std::vector<std::string> first = Rows(index);
  ASSERT_EQ(first.size(), 2u);
  save("user", 4, "");
  save("assistant", 20, "m2");
  save("assistant", 7, "m1");
  const std::vector<std::string> appended = Rows(index);
  ASSERT_EQ(appended.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(appended.begin(), appended.begin() + 2), first)
      << "the earlier messages' rows were not rewritten";
  const std::vector<std::string> appended_stats = Rows(stats);

  auto all = chat_->messages().LoadChatMessages(bot.id, session.id);
  ASSERT_TRUE(all);
  Mirror().SyncMessages(bot.id, session.id, *all);
  auto without_row_ids = [](std::vector<std::string> rows) {
    for (std::string& r : rows) r = r.substr(r.find('|'));
    return rows;
  };
  EXPECT_EQ(without_row_ids(Rows(index)), without_row_ids(appended)) << "the same rows as a whole rewrite";
  EXPECT_EQ(Rows(stats), appended_stats);

  // A row lost behind the mirror's back: the next save puts the whole index right.
  EXPECT_TRUE(Rows("DELETE FROM chat_message_index WHERE seq = 1 RETURNING seq").size() == 1);
  save("user", 5, "");
  EXPECT_EQ(Rows("SELECT seq FROM chat_message_index ORDER BY seq"),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  const std::vector<std::string> repaired = Rows(index);
  const std::vector<std::string> repaired_stats = Rows(stats);
  all = chat_->messages().LoadChatMessages(bot.id, session.id);
  ASSERT_TRUE(all);
  Mirror().SyncMessages(bot.id, session.id, *all);
  EXPECT_EQ(without_row_ids(Rows(index)), without_row_ids(repaired));
  EXPECT_EQ(Rows(stats), repaired_stats);
  EXPECT_EQ(Rows("SELECT message_count FROM chat_session_stats"), std::vector<std::string>{"6"});
}

TEST_F(StoreMirrorTest, OpeningAnotherUsersStoreClosesThePreviousOne) {
  SetMode("sqlite", "file", false);
  Mirror().Open(user_);
  auto first = Mirror().Held();
  ASSERT_TRUE(first);

  const std::string other = "second-user";
  ASSERT_TRUE(config::EnsureSetupForUser(other));
  Mirror().Open(other);
  auto second = Mirror().Held();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->path(), config::DBPath(other).string());
  // The previous store is closed: a late write through it reaches nothing.
  store::ChatBotRow row;
  row.id = "late";
  row.name = "late";
  EXPECT_TRUE(first->UpsertBot(row));
  EXPECT_EQ(Rows("SELECT count(*) FROM chat_bots WHERE id = 'late'"), std::vector<std::string>{"0"});

  // A store that cannot be opened leaves none held (no write reaches the previous user's).
  WriteText(config::UserDir("third") / "kelvanto.db", "not a database");
  Mirror().Open("third");
  EXPECT_FALSE(Mirror().Held());
}

}  // namespace
}  // namespace kelvanto::chat
