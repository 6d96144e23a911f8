// Deleting a large folder of the user's (a bot) around a quit and a start: the quit ends the
// removal at its next entry and leaves the moved-aside rest, the next start serves before
// removing it, and with no stop the folder is gone whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <malloc.h>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "chat/chat.h"
#include "chat/folder_delete.h"
#include "chat/layout.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Holds a background removal at its entries: counts them, and from the `hold_at`-th on
// waits until the test opens the gate or the removal is asked to stop. A wait that ran
// into the hang guard is recorded: the test then fails instead of hanging.
class RemovalHold {
 public:
  explicit RemovalHold(size_t hold_at) : hold_at_(hold_at) {}

  chat::RemoveEntryHook Hook() {
    return [this](const fs::path&, std::stop_token stop) {
      std::unique_lock lock(mu_);
      if (++entries_ < hold_at_) return;
      held_ = true;
      cv_.notify_all();
      if (!cv_.wait_for(lock, stop, kHangGuard, [&] { return open_; }) && !stop.stop_requested()) gave_up_ = true;
      if (stop.stop_requested()) saw_stop_ = true;
    };
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool GaveUp() {
    std::lock_guard lock(mu_);
    return gave_up_;
  }
  bool SawStop() {
    std::lock_guard lock(mu_);
    return saw_stop_;
  }

 private:
  const size_t hold_at_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t entries_ = 0;
  bool held_ = false, open_ = false, gave_up_ = false, saw_stop_ = false;
};

size_t FilesUnder(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    n += it->is_regular_file();
  }
  return n;
}

// The moved-aside folders beside the bots.
std::vector<fs::path> Aside(const std::string& user) { return chat::MovedAsideFolders(user); }

class DeleteLifecycleTest : public ::testing::Test {
 protected:
  DeleteLifecycleTest() { log::Reset(); }
  ~DeleteLifecycleTest() override { log::Reset(); }

  std::unique_ptr<App> Start(chat::RemoveEntryHook hook) {
    AppHooks hooks = InstantHooks(creds_);
    hooks.folder_remove_hook = std::move(hook);
    auto app = std::make_unique<App>(kAppName, kAppVersion, std::move(hooks));
    app->OnStartup(&shell_);
    return app;
  }
  // A bot with a session and 2,000 files of its own.
  std::string LargeBot(App& app) {
    chat::CreateBotParams p;
    p.name = "Large";
    auto bot = app.ChatSessions().Chat().bots().CreateBot(p);
    EXPECT_TRUE(bot) << bot.error().text();
    if (!bot) return "";
    EXPECT_TRUE(app.ChatSessions().Chat().sessions().CreateChatSession({.bot_id = bot->id, .title = "", .desc = ""}));
    const fs::path dir = chat::BotDirForUser(User(), bot->id);
    for (int i = 0; i < 40; ++i) {
      const fs::path sub = dir / "files" / ("d-" + std::to_string(i));
      fs::create_directories(sub);
      for (int j = 0; j < 50; ++j) std::ofstream(sub / ("f-" + std::to_string(j))) << i << j;
    }
    return bot->id;
  }
  bool Listed(App& app, const std::string& id) {
    const auto bots = app.ChatSessions().Chat().bots().ListBots();
    return std::any_of(bots.begin(), bots.end(), [&](const auto& b) { return b.id == id; });
  }
  std::string User() { return config::DefaultUserUUID().value_or(""); }

  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  FakeShell shell_;
};

TEST_F(DeleteLifecycleTest, ADeleteWithNoStopLeavesNothingOfTheBot) {
  auto app = Start({});
  const std::string id = LargeBot(*app);
  const fs::path dir = chat::BotDirForUser(User(), id);
  ASSERT_TRUE(app->ChatSessions().Chat().bots().DeleteBot(id));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(Listed(*app, id));
  ASSERT_TRUE(app->ChatSessions().Chat().core().remover().WaitIdle(kHangGuard));
  EXPECT_THAT(Aside(User()), ::testing::IsEmpty());
  EXPECT_EQ(app->ChatSessions().Chat().bots().DeleteBot(id).error().text(), "bot not found: " + id);
  app->OnShutdown();
}

// A quit while a large bot folder is being removed: the delete already answered, the
// shutdown stops the removal at its next entry instead of waiting for it, and the rest,
// moved aside, is neither a bot nor lost: the next start removes it once it serves.
TEST_F(DeleteLifecycleTest, AQuitDuringALargeDeleteLeavesTheRestToTheNextStart) {
  RemovalHold hold(100);
  std::string id;
  {
    auto app = Start(hold.Hook());
    id = LargeBot(*app);
    ASSERT_TRUE(app->ChatSessions().Chat().bots().DeleteBot(id));
    ASSERT_TRUE(hold.WaitHeld()) << "the removal never started";
    app->OnShutdown();
    EXPECT_TRUE(app->ShutdownComplete());
    EXPECT_TRUE(hold.SawStop()) << "the shutdown did not stop the removal";
    EXPECT_FALSE(hold.GaveUp()) << "the shutdown waited for the removal";
  }
  ASSERT_THAT(Aside(User()), ::testing::SizeIs(1));
  EXPECT_GT(FilesUnder(Aside(User()).front()), 0u) << "the removal ran to its end";
  EXPECT_FALSE(fs::exists(chat::BotDirForUser(User(), id)));

  auto next = Start({});
  EXPECT_FALSE(Listed(*next, id));
  ASSERT_TRUE(next->ChatSessions().Chat().core().remover().WaitIdle(kHangGuard));
  EXPECT_THAT(Aside(User()), ::testing::IsEmpty());
  next->OnShutdown();
}

// Heap bytes in use, or 0 where a sanitizer keeps the heap.
size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A quit while a folder of many files is being removed: the removal looks at the stop before
// it has read the whole folder. What it holds when it reaches the folder's first entry shows
// how much of the folder it read first: a whole listing of 60,000 paths is megabytes.
TEST_F(DeleteLifecycleTest, AQuitDuringTheRemovalOfAFolderOfManyFilesIsSeenBeforeItsListingEnds) {
  constexpr int kFiles = 60'000;
  std::mutex mu;
  std::condition_variable_any cv;
  size_t before_listing = 0, at_first_entry = 0;
  bool reached = false, saw_stop = false;
  auto hook = [&](const fs::path& path, std::stop_token stop) {
    std::unique_lock lock(mu);
    if (path.filename() == "many") before_listing = HeapInUse();
    if (reached || path.parent_path().filename() != "many") return;
    at_first_entry = HeapInUse();
    reached = true;
    cv.notify_all();
    cv.wait_for(lock, stop, kHangGuard, [] { return false; });
    saw_stop = stop.stop_requested();
  };
  auto app = Start(hook);
  const std::string id = LargeBot(*app);
  const fs::path many = chat::BotDirForUser(User(), id) / "many";
  fs::create_directories(many);
  for (int i = 0; i < kFiles; ++i) std::ofstream(many / ("file-with-a-longer-name-" + std::to_string(i)));
  ASSERT_TRUE(app->ChatSessions().Chat().bots().DeleteBot(id));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return reached; })) << "the removal never reached the folder";
  }
  app->OnShutdown();
  EXPECT_TRUE(app->ShutdownComplete());
  std::lock_guard lock(mu);
  EXPECT_TRUE(saw_stop) << "the shutdown did not stop the removal";
  EXPECT_LT(at_first_entry, before_listing + (1u << 20)) << "the whole folder was listed before the stop was looked at";
  ASSERT_THAT(Aside(User()), ::testing::SizeIs(1));
  EXPECT_GT(FilesUnder(Aside(User()).front()), static_cast<size_t>(kFiles) - 10) << "the removal ran on after the stop";
}

// The start after a kill during such a removal: it serves (its start returns, the bots are
// listed) while the leftover is still being removed, and removes it in the background.
TEST_F(DeleteLifecycleTest, TheStartAfterAKillServesBeforeTheLeftoverIsRemoved) {
  std::string id;
  {
    auto app = Start({});
    id = LargeBot(*app);
    app->OnShutdown();
  }
  // What a kill -9 after the move leaves.
  const fs::path dir = chat::BotDirForUser(User(), id);
  ASSERT_TRUE(chat::MoveAside(dir, "bot.json"));
  ASSERT_THAT(Aside(User()), ::testing::SizeIs(1));

  RemovalHold hold(1);
  auto app = Start(hold.Hook());  // returns while the removal is held: it does not wait for it
  ASSERT_TRUE(hold.WaitHeld());
  EXPECT_FALSE(Listed(*app, id));
  auto made = app->ChatSessions().Chat().bots().CreateBot({.name = "Fresh"});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(Listed(*app, made->id));
  EXPECT_THAT(Aside(User()), ::testing::SizeIs(1));
  hold.Open();
  ASSERT_TRUE(app->ChatSessions().Chat().core().remover().WaitIdle(kHangGuard));
  EXPECT_FALSE(hold.GaveUp());
  EXPECT_THAT(Aside(User()), ::testing::IsEmpty());
  app->OnShutdown();
}

}  // namespace
}  // namespace kelvanto::app
