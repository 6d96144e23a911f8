// A switch to another user and the warm-up after it; the chat store at start-up.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "chat/message_record.h"
#include "store/sqlite.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Writes a file, making its folders first.
void Put(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(p.parent_path()));
  WriteText(p, text);
}

class EventRecorder : public rpc::EventSink {
 public:
  void Emit(std::string_view event, const Json& payload) override {
    if (event != kSessionWarmupEvent) return;
    {
      std::lock_guard lock(mu_);
      events_.push_back(payload.value("status", "") + ":" + payload.value("userID", ""));
    }
    cv_.notify_all();
  }
  // Waits until the event was seen n times; false when it never comes.
  bool WaitFor(const std::string& event, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return std::count(events_.begin(), events_.end(), event) >= long(n); });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Holds the tasks named in `hold` until Open; counts how often each task began.
class TaskGate {
 public:
  void Before(std::string_view task, std::string_view user) {
    std::unique_lock lock(mu_);
    began_.push_back(std::string(task) + ":" + std::string(user));
    cv_.notify_all();
    if (hold_.contains(std::string(task))) cv_.wait(lock, [&] { return open_; });
  }
  void Hold(std::string task) {
    std::lock_guard lock(mu_);
    hold_.insert(std::move(task));
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool WaitBegan(const std::string& entry) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return std::count(began_.begin(), began_.end(), entry) > 0; });
  }
  std::vector<std::string> Began() {
    std::lock_guard lock(mu_);
    return began_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> hold_;
  bool open_ = false;
  std::vector<std::string> began_;
};

class UserSessionTest : public ::testing::Test {
 protected:
  UserSessionTest() {
    log::Reset();
    (void)ConfigFile();  // the first user and its folders
  }
  ~UserSessionTest() override {
    gate_.Open();
    if (app_) app_->UserSession().WaitBackground();
    app_.reset();
    log::Reset();
  }

  App& Start() {
    AppHooks hooks = InstantHooks(creds_);
    hooks.instance_guard = false;
    hooks.user_session.before_task = [this](std::string_view task, std::string_view user) { gate_.Before(task, user); };
    app_ = std::make_unique<App>(kAppName, kAppVersion, std::move(hooks));
    app_->Events().Attach(events_);
    app_->OnStartup(shell_);
    return *app_;
  }

  std::vector<std::string> Rows(const std::string& user, std::string_view sql) {
    std::vector<std::string> out;
    auto db = store::Database::OpenFile(config::DBPath(user).string());
    if (!db) return out;
    auto st = db->Prepare(sql);
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      std::string line;
      for (int c = 0; c < st->ColumnCount(); ++c) line += (c ? "|" : "") + st->ColumnText(c);
      out.push_back(line);
    }
    return out;
  }

  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  TaskGate gate_;
  FakeShell shell_;
  std::unique_ptr<App> app_;
};

TEST_F(UserSessionTest, EmptyUserFailsAndLeavesTheCurrentUser) {
  App& app = Start();
  const std::string before = config::DefaultUserUUID().value();
  rpc::Bindings b;
  app.RegisterBindings(b);
  auto r = b.Call("InitUserSession", Json::array({"", "token"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "userID must not be empty");
  EXPECT_EQ(config::DefaultUserUUID().value(), before);
  EXPECT_TRUE(events_->Events().empty());
}

TEST_F(UserSessionTest, SwitchMakesTheUserCurrentAndWarmsUpInTheBackground) {
  App& app = Start();
  const std::string old_user = config::DefaultUserUUID().value();
  const fs::path old_log_dir = config::LogsPath(old_user);
  Put(config::ConfigPath("u2"), R"({"logging": {"level": "debug"},
    "providers": {"list": [{"name": "p", "baseURL": "https://p.example/v1", "models": ["m"], "apiKey": "sk-plain"}]}})");

  ASSERT_TRUE(app.UserSession().InitUserSession("u2", ""));
  ASSERT_TRUE(events_->WaitFor("done:u2", 1));
  EXPECT_EQ(events_->Events(), (std::vector<std::string>{"start:u2", "done:u2"}));

  EXPECT_EQ(config::DefaultUserUUID().value(), "u2");
  EXPECT_EQ(app.LiveConfig()->logging.level, "debug");
  ASSERT_EQ(app.LiveConfig()->providers.list.size(), 1u);
  EXPECT_EQ(app.LiveConfig()->providers.list[0].apiKey, "") << "the plain key moved into the secret store";
  EXPECT_EQ(ReadText(config::ConfigPath("u2")).find("sk-plain"), std::string::npos);
  // The chat store is the new user's; the old one is closed.
  auto held = app.ChatSessions().Chat().core().mirror().Held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->path(), config::DBPath("u2").string());
  EXPECT_EQ(Rows("u2", "SELECT status FROM chat_migration_meta"), std::vector<std::string>{"ok"});

  // Records after the switch go to the new user's folder, none to the old one.
  log::Info().Msg("after the switch");
  EXPECT_TRUE(FindRecord("user runtime layout repaired"));
  EXPECT_TRUE(FindRecord("user session fast path initialised"));
  EXPECT_TRUE(FindRecord("user session warmup complete"));
  EXPECT_TRUE(FindRecord("after the switch"));
  for (const auto& entry : fs::directory_iterator(old_log_dir)) {
    EXPECT_EQ(ReadText(entry.path()).find("after the switch"), std::string::npos);
    EXPECT_EQ(ReadText(entry.path()).find("fast path"), std::string::npos);
  }
}

TEST_F(UserSessionTest, TwoConcurrentSwitchesOfOneUserRunOneWarmup) {
  App& app = Start();
  gate_.Hold("chat-store-reindex");
  std::vector<std::jthread> callers;
  std::atomic<int> failures = 0;
  for (const char* id : {" u3 ", "u3"}) {
    callers.emplace_back([&, id] {
      if (!app.UserSession().InitUserSession(id, "")) ++failures;
    });
  }
  callers.clear();
  EXPECT_EQ(failures.load(), 0);
  // Both switches returned while the first warm-up is held: the second started none.
  ASSERT_TRUE(events_->WaitFor("start:u3", 1));
  gate_.Open();
  ASSERT_TRUE(events_->WaitFor("done:u3", 1));
  app.UserSession().WaitBackground();
  EXPECT_EQ(events_->Events(), (std::vector<std::string>{"start:u3", "done:u3"}));

  // After it ended, a new sign-in of the same user warms up again.
  ASSERT_TRUE(app.UserSession().InitUserSession("u3", ""));
  ASSERT_TRUE(events_->WaitFor("done:u3", 2));
}

TEST_F(UserSessionTest, WarmupTasksFollowTheirSettings) {
  App& app = Start();
  config::Config cfg = config::DefaultConfig();
  EXPECT_EQ(app.UserSession().WarmupTaskNames(cfg),
            (std::vector<std::string>{"special-assistants", "chat-store-reindex", "mcp-tools", "channel-auto-start",
                                      "schedule-reminder",
                                      "stream-reconcile", "literature-service"}));
  cfg.specialAssistants.autoRepairOnStart = false;
  cfg.storage.chat.reindex_on_start = false;
  EXPECT_EQ(app.UserSession().WarmupTaskNames(cfg),
            (std::vector<std::string>{"mcp-tools", "channel-auto-start", "schedule-reminder", "stream-reconcile",
                                      "literature-service"}));

  // Blank identifiers start nothing and send nothing.
  app.UserSession().startUserSessionWarmup("   ");
  app.UserSession().WaitBackground();
  EXPECT_TRUE(events_->Events().empty());

  // With both off the warm-up still announces its start and end, and runs only the rest.
  Put(config::ConfigPath("u4"),
            R"({"specialAssistants": {"autoRepairOnStart": false}, "storage": {"chat": {"reindex_on_start": false}}})");
  ASSERT_TRUE(app.UserSession().InitUserSession("u4", ""));
  ASSERT_TRUE(events_->WaitFor("done:u4", 1));
  std::vector<std::string> u4;
  for (const auto& began : gate_.Began()) {
    if (began.ends_with(":u4")) u4.push_back(began);
  }
  std::sort(u4.begin(), u4.end());
  EXPECT_EQ(u4, (std::vector<std::string>{"channel-auto-start:u4", "literature-service:u4", "mcp-tools:u4",
                                          "schedule-reminder:u4",
                                          "stream-reconcile:u4"}));
}

// A user with `sessions` sessions of `messages` messages each, under one bot. Plain writes:
// the files only need to be there.
void WriteHistory(const std::string& user, int sessions, int messages) {
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  const fs::path bot = config::WorkspacePath(user) / "bulk-bot";
  put(bot / "bot.json", R"({"id": "bulk-bot", "name": "Bulk", "desc": "", "type": "bot", "icon": "",
    "created_at": "2026-01-01T00:00:00Z"})");
  std::string history = "[";
  for (int m = 0; m < messages; ++m) {
    history += fmt::format(R"({}{{"id": "m{}", "role": "{}", "content": "message {}", "timestamp": {}}})",
                           m ? "," : "", m, m % 2 ? "assistant" : "user", m, 1000 + m);
  }
  history += "]";
  for (int s = 0; s < sessions; ++s) {
    const std::string id = fmt::format("session-{:04}", s);
    const fs::path dir = bot / "sessions" / id;
    put(dir / "session.json", fmt::format(R"({{"id": "{}", "bot_id": "bulk-bot", "title": "t{}"}})", id, s));
    put(dir / "messages.json", history);
  }
}

// A conversation of `messages` messages in the layout the application writes, each with a
// photo of `photo_bytes`, under the bot WriteHistory makes; its file.
fs::path WriteConversation(const std::string& user, const std::string& id, int messages, size_t photo_bytes) {
  const fs::path dir = config::WorkspacePath(user) / "bulk-bot" / "sessions" / id;
  fs::create_directories(dir);
  std::ofstream(dir / "session.json") << fmt::format(R"({{"id": "{}", "bot_id": "bulk-bot", "title": "{}"}})", id, id);
  std::vector<chat::ChatMessageRecord> records;
  for (int m = 0; m < messages; ++m) {
    chat::ChatMessageRecord r;
    r.id = fmt::format("{}-{}", id, m);
    r.role = m % 2 ? "assistant" : "user";
    r.content = fmt::format("message {}", m);
    r.timestamp = 1000 + m;
    if (photo_bytes > 0) {
      r.parts.resize(1);
      r.parts[0].Type = "image_base64";
      r.parts[0].Base64 = std::string(photo_bytes, 'Q');
    }
    records.push_back(std::move(r));
  }
  std::ofstream(dir / "messages.json") << chat::EncodeMessagesFile(records);
  return dir / "messages.json";
}

// Through the application as it starts: while the start-up rebuild is held inside its read
// of a long conversation, that conversation's newest page is answered and a message is
// saved, as for a 3-message conversation beside it; a quit then ends the read at its next
// step: not a byte more is read.
TEST_F(UserSessionTest, TheRebuildOfALongConversationHoldsNeitherItsPageNorAQuit) {
  const std::string user = config::DefaultUserUUID().value();
  WriteHistory(user, 0, 0);  // the bot
  const fs::path long_file = WriteConversation(user, "long", 24, 1u << 20);
  WriteConversation(user, "short", 3, 0);

  gate_.Hold("chat-store-reindex");
  App& app = Start();
  ASSERT_TRUE(gate_.WaitBegan("chat-store-reindex:" + user));
  chat::Chat& chat = app.ChatSessions().Chat();
  auto& mirror = chat.core().mirror();
  std::mutex mu;
  std::condition_variable cv;
  int steps = 0;
  bool released = false;
  mirror.SetReadStepHook([&](const fs::path& file) {
    if (file != long_file) return;
    std::unique_lock lock(mu);
    ++steps;
    cv.notify_all();
    if (steps == 1) {
      cv.wait(lock, [&] { return released; });  // held inside the read
    } else if (steps == 2) {
      lock.unlock();
      while (mirror.Held()) std::this_thread::yield();  // until the quit has begun
    }
  });
  gate_.Open();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return steps == 1; });
  }

  auto user_calls = std::async(std::launch::async, [&] {
    auto page = app.ChatSessions().LoadRecentChatMessages("bulk-bot", "long", 2);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ(page->back().id, "long-23");
    chat::ChatMessageRecord r;
    r.role = "user";
    r.content = "still there?";
    auto saved = chat.messages().SaveChatMessage("bulk-bot", "long", r);
    EXPECT_TRUE(saved) << saved.error().text();
    auto beside = app.ChatSessions().LoadRecentChatMessages("bulk-bot", "short", 50);
    ASSERT_TRUE(beside) << beside.error().text();
    EXPECT_EQ(beside->size(), 3u);
  });
  // A guard against a hang, not a measure.
  EXPECT_EQ(user_calls.wait_for(std::chrono::minutes(2)), std::future_status::ready)
      << "the page and the save waited for the rebuild's read";
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  user_calls.get();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return steps == 2; })) << "the read ended in one step";
  }
  const uint64_t read_before_quit = chat.core().messageStore().BytesRead();
  app.OnShutdown();
  app.UserSession().WaitBackground();
  EXPECT_TRUE(FindRecord("shutdown: closing chat store"));
  EXPECT_FALSE(mirror.Held());
  EXPECT_EQ(chat.core().messageStore().BytesRead(), read_before_quit) << "the read went on after the quit";
}

TEST_F(UserSessionTest, StartupDoesNotWaitForTheRebuildOfALargeHistory) {
  const std::string user = config::DefaultUserUUID().value();
  Put(config::ConfigPath(user), R"({"storage": {"chat": {"mode": "sqlite"}}})");
  WriteHistory(user, 2000, 20);

  // The rebuild is held until start-up has returned: start-up cannot be waiting for it.
  gate_.Hold("chat-store-reindex");
  const auto t0 = std::chrono::steady_clock::now();
  App& app = Start();
  const auto startup = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(FindRecord("app started"));
  ASSERT_TRUE(gate_.WaitBegan("chat-store-reindex:" + user));
  auto& mirror = app.ChatSessions().Chat().core().mirror();
  EXPECT_TRUE(mirror.Held());
  EXPECT_FALSE(mirror.ReadsFromStore()) << "the lists come from the files until the rebuild finished";
  auto bots = app.ChatSessions().Chat().bots().ListBots();
  ASSERT_EQ(bots.size(), 1u);
  EXPECT_EQ(bots[0].name, "Bulk");

  // Shutdown closes the store; the rebuild let go then finds it gone and ends.
  app.OnShutdown();
  gate_.Open();
  app.UserSession().WaitBackground();
  EXPECT_TRUE(FindRecord("shutdown: closing chat store"));
  EXPECT_FALSE(mirror.Held());
  EXPECT_EQ(Rows(user, "SELECT count(*) FROM chat_sessions"), std::vector<std::string>{"0"});

  // A figure for the record, not checked.
  std::cout << "[ figures  ] start-up with 2000 sessions on disk: "
            << std::chrono::duration<double, std::milli>(startup).count() << " ms\n";
}

}  // namespace
}  // namespace kelvanto::app
