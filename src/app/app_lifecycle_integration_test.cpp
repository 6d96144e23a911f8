// Start-up, closing, quitting and shutdown of the App with a recording shell and tray.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_menu.h"
#include "app/app_test_fixture.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;
using std::chrono::milliseconds;

// A gate a test opens once; waits on it end early only when `stop` is requested.
class Gate {
 public:
  // Sets the flag under the mutex and then notifies, so a waiter that has just found the gate
  // closed cannot miss the signal. Nothing resets the flag, so a wait that begins after the
  // opening returns at once.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns the state of the gate, not the cause of waking: true once it is open, even if a stop
  // was requested too, and false when the stop came first. Used as a timer hook, true means that
  // the time ran out.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return open_; });
    return open_;
  }

 private:
  std::mutex mu_;
  // The wait that takes a stop token exists only on condition_variable_any, not on
  // condition_variable.
  std::condition_variable_any cv_;
  bool open_ = false;
};

// The log state is global to the process, so it is reset on both sides of each test. The
// destructor body runs before the members go, so logging is reset while the temporary home and the
// error capture still exist; home_ is declared first and therefore goes last.
class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() { log::Reset(); }
  ~LifecycleTest() override { log::Reset(); }

  // The factory ignores the actions it is given and hands out the fixture's own tray_, so a test
  // can read what the App did to it. Without a tray no factory is set at all.
  std::unique_ptr<App> MakeApp(AppHooks hooks, bool with_tray = true) {
    auto app = std::make_unique<App>(kAppName, kAppVersion, std::move(hooks));
    if (with_tray) app->SetTrayFactory([this](rpc::TrayActions) { return tray_; });
    return app;
  }
  // Tests take these hooks as a base and replace single ones, such as the timer or the exit
  // function, before passing them to MakeApp.
  AppHooks Hooks() { return InstantHooks(creds_); }

  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  FakeShell shell_;  // declared before every App of a test, so it outlives them
};

TEST_F(LifecycleTest, StartupThenShutdownInOrderWithTheLogClosedLast) {
  auto app = MakeApp(Hooks());
  app->OnStartup(shell_);
  app->OnStartup(shell_);  // runs once
  EXPECT_TRUE(app->ReadyForTrayHide());
  EXPECT_EQ(tray_->starts, 1);
  ASSERT_NE(app->LiveConfig(), nullptr);
  ASSERT_NE(app->Models(), nullptr);
  EXPECT_TRUE(fs::exists(instanceGuardPath()));
  auto started = FindRecord("app started");
  ASSERT_TRUE(started) << "logging was not set up before the start record";
  EXPECT_EQ((*started)["mode"], "local");

  app->OnShutdown();
  // Written after shutdown on purpose: the check of the last message below fails if this record
  // still reaches the file.
  log::Info().Msg("after shutdown");
  EXPECT_TRUE(app->ShutdownComplete());
  EXPECT_EQ(tray_->stop_waits, std::vector<milliseconds>{kTrayStopWait});
  EXPECT_FALSE(fs::exists(instanceGuardPath()));

  std::vector<std::string> messages = LogMessages();
  // Gives the position of a message, or the number of messages if it is absent. An absent message
  // on the left of a comparison thus fails it, and an absent final one is caught by the check of
  // the last message.
  auto at = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  ASSERT_LT(at("app shutdown started"), at("shutdown: stopping tray"));
  ASSERT_LT(at("shutdown: stopping tray"), at("shutdown: stopping instance guard"));
  ASSERT_LT(at("shutdown: stopping instance guard"), at("app shutdown complete"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "app shutdown complete") << "the file was written to after it was closed";
}

TEST_F(LifecycleTest, QuitWithACallInFlightCancelsItAndEndsWithoutForcedExit) {
  auto app = MakeApp(Hooks());  // a forced exit fails the test
  rpc::Bindings bindings;
  app->RegisterBindings(bindings);
  // Tells the test that the handler has started. Quitting before that would test a refused call
  // instead of a cancelled one.
  std::promise<void> running;
  bindings.Bind("SlowCall", [&](const Context& ctx, const Json&) -> Result<Json> {
    running.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so this ends on a stop request or after kHangGuard. If the
    // cancellation got lost, the call would return "not cancelled" and fail the test instead of
    // hanging it.
    cv.wait_for(lock, ctx.StopToken(), kHangGuard, [] { return false; });
    KV_TRY(ctx.Err());
    return Json("not cancelled");
  });
  app->OnStartup(shell_);
  auto page = bindings.OpenScope();
  auto call = std::async(std::launch::async, [&] { return bindings.Call(*page, "SlowCall", Json::array()); });
  running.get_future().wait();

  // Shutdown has to be finished by the time QuitApp returns, since the test checks it right
  // afterwards.
  shell_.on_quit = [&] { app->OnShutdown(); };  // the shell ends and runs the shutdown hook
  app->QuitApp();
  EXPECT_TRUE(app->ShutdownComplete());
  auto result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
  EXPECT_EQ(bindings.Running(), 0u);
  // A call made after shutdown is turned away with its own message, distinct from the "context
  // canceled" of a call that was already running.
  auto late = bindings.Call("GetAppVersion", Json::array());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "application is shutting down");
}

TEST_F(LifecycleTest, ShutdownWithoutTraySkipsItsStepSilently) {
  auto app = MakeApp(Hooks(), /*with_tray=*/false);
  app->OnStartup(shell_);
  app->OnShutdown();
  std::vector<std::string> messages = LogMessages();
  // Counting shows both sides: no message for the step that has nothing to stop, and exactly one
  // for the guard step that follows it.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown: stopping tray"), 0);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown: stopping instance guard"), 1);
  EXPECT_EQ(messages.back(), "app shutdown complete");
}

// OnBeforeClose returns true when the window was hidden and the close must not go on, and false
// when the window may close. The test walks through the conditions one at a time: signed in,
// started up, not quitting.
TEST_F(LifecycleTest, CloseRulesDecideBetweenHidingAndClosing) {
  auto app = MakeApp(Hooks());
  EXPECT_FALSE(app->OnBeforeClose()) << "nobody signed in";
  app->Account().SetCloudUser(Json{{"id", "u-1"}});
  EXPECT_FALSE(app->OnBeforeClose()) << "signed in during start-up, before the tray";
  EXPECT_TRUE(shell_.Calls().empty());

  app->OnStartup(shell_);
  EXPECT_TRUE(app->OnBeforeClose()) << "signed in after start-up: hide";
  EXPECT_EQ(shell_.Calls(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(app->MainWindowHiddenToTray());
  auto hiding = FindRecord("hiding main window to tray");
  ASSERT_TRUE(hiding);
  EXPECT_EQ((*hiding)["goos"], "linux");

  // A shell passed to the call takes the place of the one given at start-up, so the hide must show
  // up here.
  FakeShell hook_shell;
  EXPECT_TRUE(app->OnBeforeClose(&hook_shell));
  EXPECT_EQ(hook_shell.Calls(), std::vector<std::string>{"hide"}) << "the hook's own shell is used";

  app->Account().SetCloudUser(Json::object());
  EXPECT_FALSE(app->OnBeforeClose()) << "signed out again";
  // Signs in again before quitting, so the close that follows can be put down to the quit and not
  // to a missing user.
  app->Account().SetCloudUser(Json{{"id", "u-1"}});
  app->QuitApp();
  EXPECT_FALSE(app->OnBeforeClose()) << "a quit always closes";

  std::string text = err_.Text();
  // Each reason for letting the window close leaves its own message on the error stream, which was
  // captured from the start of the test.
  for (const char* m : {"window close allowed before login", "window close allowed before tray hide is ready",
                        "window close allowed because force quit is active"}) {
    EXPECT_NE(text.find(m), std::string::npos) << m;
  }
  app->OnShutdown();
}

TEST_F(LifecycleTest, QuittingTwiceArmsOneFallback) {
  std::atomic<int> waits{0};
  std::vector<milliseconds> delays;
  std::mutex mu;
  std::condition_variable cv;
  AppHooks hooks = Hooks();
  // Records the delay and then blocks until the App requests a stop. It returns false then, so
  // this timer never leads to a forced exit.
  hooks.force_exit_wait = [&](std::stop_token stop, milliseconds d) {
    {
      std::lock_guard lock(mu);
      delays.push_back(d);
      // Counted under the mutex although it is atomic: otherwise the waiting test could check the
      // old value and go to sleep just after the notification.
      ++waits;
    }
    cv.notify_all();
    Gate never;
    return never.Wait(stop);  // like a long wait: ends only when the App goes away
  };
  {
    auto app = MakeApp(hooks);
    app->OnStartup(shell_);
    app->QuitApp();
    {
      // The second quit must meet a timer that is already running, so the test waits for the first
      // one to enter the hook.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return waits.load() == 1; }));
    }
    app->QuitApp();
    EXPECT_TRUE(app->ForceQuit());
    EXPECT_EQ(shell_.Count("quit"), 2u) << "each quit asks the shell";
  }  // the App joins its threads here
  // Read after the App is gone: its threads have ended, so a second timer would have been counted
  // by now and no lock is needed for the delays.
  EXPECT_EQ(waits.load(), 1);
  EXPECT_EQ(delays, std::vector<milliseconds>{kForceExitDelay});
}

TEST_F(LifecycleTest, FallbackStandsDownWhenShutdownCompletedInTime) {
  Gate timer;
  std::atomic<int> exits{0};
  AppHooks hooks = Hooks();
  // Ignores the App's stop token, so the wait ends only through the gate. The gate must therefore
  // be opened before the App is destroyed, or joining the timer's thread would never end.
  hooks.force_exit_wait = [&](std::stop_token, milliseconds) {
    std::stop_source never;  // the timer "runs out" only when the test says so
    return timer.Wait(never.get_token());
  };
  hooks.exit_process = [&](int) { ++exits; };
  {
    auto app = MakeApp(hooks);
    app->OnStartup(shell_);
    app->QuitApp();
    // Shutdown completes before the timer runs out. The hook then returns true, and the fallback
    // has to notice the completed shutdown by itself.
    app->OnShutdown();
    timer.Open();
  }
  EXPECT_EQ(exits.load(), 0);
  EXPECT_EQ(err_.Text().find("force exiting after quit timeout"), std::string::npos);
}

TEST_F(LifecycleTest, FallbackEndsTheProcessWithCodeZeroWhenShutdownHangs) {
  // A promise can be set just once, so a second forced exit would throw. It is declared before the
  // App and so outlives the threads that set it.
  std::promise<int> exited;
  AppHooks hooks = Hooks();
  hooks.force_exit_wait = [](std::stop_token, milliseconds) { return true; };  // time is up at once
  hooks.exit_process = [&](int code) { exited.set_value(code); };
  auto app = MakeApp(hooks);
  app->OnStartup(shell_);
  app->QuitApp();  // the shell never runs the shutdown hook
  auto code = exited.get_future();
  ASSERT_EQ(code.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  // Checked once the exit hook has run: the message has to be written before it, since a real exit
  // would not come back to write it.
  EXPECT_NE(err_.Text().find("force exiting after quit timeout"), std::string::npos);
}

// The real forced exit, in a child process whose shutdown hangs in the tray step.
TEST(ForcedExitDeathTest, ProcessExitsWithCodeZeroAfterTheTimeout) {
#if defined(__SANITIZE_THREAD__)
  // The forced exit ends the process with its threads still running, which is its purpose;
  // the thread sanitizer reports each as a leak and changes the exit code.
  GTEST_SKIP() << "a forced exit leaves threads running by design";
#endif
  // In this style the child starts the test binary afresh instead of continuing from a fork, which
  // matters for code that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child. The exit code must be 0, and the child's error output must show
  // the tray step before the forced exit.
  EXPECT_EXIT(
      {
        log::Reset();
        kelvanto::testing::TempHome home;
        FakeShell shell;
        Gate shutdown_stuck;
        auto tray = std::make_shared<FakeTray>();
        tray->on_stop = [&] {
          // Opened before getting stuck, so the timer cannot run out until shutdown has reached
          // the tray step. This fixes the order of the two messages.
          shutdown_stuck.Open();
          for (;;) ::pause();  // a tray that never ends
        };
        AppHooks hooks;
        hooks.credentials = std::make_shared<platform::MemoryCredentialBackend>();
        hooks.show_retry_wait = [](std::stop_token, milliseconds) { return true; };
        // The timer runs out while shutdown is stuck; the real exit function ends the process.
        hooks.force_exit_wait = [&](std::stop_token stop, milliseconds) { return shutdown_stuck.Wait(stop); };
        App app(kAppName, kAppVersion, hooks);
        app.SetTrayFactory([&](rpc::TrayActions) { return tray; });
        shell.on_quit = [&] {
          // Shutdown runs on a thread of its own, so QuitApp can return while the tray step hangs.
          // As in a real close, OnBeforeClose is asked first and must let the window go because a
          // quit is active.
          std::thread([&] {
            if (!app.OnBeforeClose()) app.OnShutdown();
          }).detach();
        };
        app.OnStartup(shell);
        app.QuitApp();
        ::alarm(20);  // a fallback that never fires ends the child by a signal: the test fails
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(0), "shutdown: stopping tray(.|\n)*force exiting after quit timeout");
}

TEST_F(LifecycleTest, ShowMainWindowRetriesThenDropsAlwaysOnTop) {
  std::mutex mu;
  std::vector<milliseconds> waits;
  AppHooks hooks = Hooks();
  // Returns true at once, so the retries follow each other without real delays while the requested
  // waits are still recorded.
  hooks.show_retry_wait = [&](std::stop_token, milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return true;
  };
  auto app = MakeApp(hooks);
  app->OnStartup(shell_);
  app->HideMainWindowToTray();
  EXPECT_TRUE(app->MainWindowHiddenToTray());
  app->ShowMainWindow();
  EXPECT_FALSE(app->MainWindowHiddenToTray());
  // "top:off" is the last call of a sequence, so once it has been seen the list of calls can be
  // compared.
  ASSERT_TRUE(shell_.WaitFor("top:off", 1));
  std::vector<std::string> want = {"hide"};
  // One first attempt and three retries make four rounds of three calls. With the hide before and
  // "top:off" after them, 14 calls are expected.
  for (int i = 0; i < 4; ++i) {
    want.insert(want.end(), {"show", "unminimise", "top:on"});
  }
  want.push_back("top:off");
  EXPECT_EQ(shell_.Calls(), want);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(80), milliseconds(180), milliseconds(360)}));
  }
  std::vector<int64_t> attempts;
  for (const Json& r : LogRecords()) {
    if (r.value("message", "") == "show main window retry") attempts.push_back(r["attempt"].get<int64_t>());
  }
  // Only retries are logged, numbered from 1; the first attempt leaves no such record.
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3}));

  // Three requests at once: three sequences, and the window ends not on top.
  app->ShowMainWindow();
  app->ShowMainWindow();
  app->ShowMainWindow();
  // The count covers the whole test: one sequence from before and three new ones. Four shows in
  // each of the four sequences give the 16 below.
  ASSERT_TRUE(shell_.WaitFor("top:off", 4));
  EXPECT_EQ(shell_.Count("show"), 16u);
  EXPECT_EQ(shell_.Calls().back(), "top:off");
  app->OnShutdown();
}

TEST_F(LifecycleTest, AboutDialogAndWindowMenu) {
  auto app = MakeApp(Hooks());
  app->OnStartup(shell_);
  app->ShowAboutDialog();
  // The shell still records a dialog that fails, which is why the expected calls list it twice.
  shell_.dialog_error = Error("no display");
  app->ShowAboutDialog();
  auto failed = FindRecord("show about dialog failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "no display");

  for (const Menu& menu : AppMenu()) {
    for (const MenuEntry& entry : menu.entries) RunMenuAction(app.get(), entry.action);
  }
  // Without an App the action must do nothing: the expected calls hold a single "quit", the one
  // from the menu loop.
  RunMenuAction(nullptr, MenuAction::kQuit);
  EXPECT_EQ(shell_.Calls(), (std::vector<std::string>{"dialog:关于|Kelvanto 1.1.11|确定",
                                                       "dialog:关于|Kelvanto 1.1.11|确定", "hide", "quit"}));
  EXPECT_TRUE(app->ForceQuit());
  app->OnShutdown();
}

TEST_F(LifecycleTest, DamagedConfigIsKeptBesideBeforeTheFirstSave) {
  const std::string damaged = "{ \"logging\": { \"level\": \"debug\" ";  // cut off
  fs::path file = ConfigFile();
  WriteText(file, damaged);
  // A fixed time makes the name of the backup predictable, as it ends in the Unix time in
  // milliseconds.
  base::ManualClock clock(base::FromUnixMilli(1767225600123));
  AppHooks hooks = Hooks();
  hooks.clock = &clock;
  auto app = MakeApp(hooks);
  app->OnStartup(shell_);
  // The cut-off text asks for "debug", so "info" shows that nothing is salvaged from a file that
  // does not parse.
  EXPECT_EQ(app->LiveConfig()->logging.level, "info") << "defaults";
  EXPECT_EQ(ReadText(file), damaged) << "start-up alone changes nothing";

  rpc::Bindings b;
  app->RegisterBindings(b);
  ASSERT_TRUE(b.Call("SaveConfig", Json::array({Json{{"logging", {{"level", "warn"}}}}})));
  fs::path kept = file;
  // Appending with += adds no separator, so this names a file beside the config and not one inside
  // a folder.
  kept += ".broken-1767225600123";
  EXPECT_EQ(ReadText(kept), damaged);
  EXPECT_EQ(config::Load(file).value().logging.level, "warn");
  auto record = FindRecord("kept unreadable config file");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["path"], file.string());
  EXPECT_EQ((*record)["backupPath"], kept.string());

  // Only the first save keeps a copy: later ones write over a file of our own.
  clock.Advance(std::chrono::seconds(1));
  // The clock has moved on by a second, so another copy would end in 1767225601123 and be counted
  // below instead of replacing the first.
  ASSERT_TRUE(b.Call("SaveUILayout", Json::array({Json{{"drawerWidth", 300}}})));
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().find(".broken-") != std::string::npos) ++copies;
  }
  EXPECT_EQ(copies, 1u);
  app->OnShutdown();
}

TEST_F(LifecycleTest, EnvironmentCheckListsTheToolsInOrder) {
  auto app = MakeApp(Hooks());
  rpc::Bindings b;
  app->RegisterBindings(b);
  Json got = b.Call("CheckEnvironment", Json::array()).value();
  // Only the type is checked, since the result depends on the tools installed on the machine.
  ASSERT_TRUE(got["pass"].is_boolean());
  std::vector<std::string> names;
  for (const Json& item : got["items"]) {
    for (const char* key : {"name", "ok", "required", "version", "path", "hint"}) {
      EXPECT_TRUE(item.contains(key)) << key;
    }
    names.push_back(item["name"]);
  }
  // The names and their order are the same whether or not a tool is found.
  EXPECT_EQ(names, (std::vector<std::string>{"Node.js", "npm", "npx", "git"}));
}

}  // namespace
}  // namespace kelvanto::app
