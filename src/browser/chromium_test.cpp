/*
 * Exercises launching, profile locks, base flags and the debug-port probe without a real browser.
 * Shell scripts play the browser and write to stderr what a launch waits for, symbolic links play
 * the profile lock, and a local HTTP server answers the probe. Each test gets its own temporary
 * folder, which is deleted afterwards.
 */
#include "browser/chromium.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fake_http_server.h"

namespace kelvanto::browser {
namespace {

namespace fs = std::filesystem;

class BrowserToolChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/kv-chromium-test-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(BrowserToolChromium, ProfileLockIsReadNotJustRemoved) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct Case {
    std::string name;
    std::string link;  // "" for no lock; "file" for a plain file
    bool in_use;
    bool lock_left;
  };
  // No Linux process can have the id 999999999, as the kernel caps ids at 4194304, so that lock is
  // certain to be stale. The other host's lock carries this test's own living pid, which shows
  // that the host is compared as well.
  const Case cases[] = {
      {"no lock", "", false, false},
      {"this host, living process", std::string(host) + "-" + std::to_string(::getpid()), true, true},
      {"this host, process gone", std::string(host) + "-999999999", false, false},
      {"another host", "elsewhere.example-" + std::to_string(::getpid()), false, false},
      {"plain file", "file", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = dir_ + "/SingletonLock";
    fs::remove(lock);
    if (c.link == "file")
      std::ofstream(lock) << "x";
    else if (!c.link.empty())
      fs::create_symlink(c.link, lock);
    EXPECT_EQ(ProfileInUse(dir_), c.in_use);
    // exists follows links, and these point at nothing, so on its own it would report a remaining
    // lock as missing.
    EXPECT_EQ(fs::is_symlink(lock) || fs::exists(lock), c.lock_left);
  }
}

TEST_F(BrowserToolChromium, BaseFlagsKeepSiteIsolation) {
  LaunchFlags f = BaseLaunchFlags();
  ASSERT_NE(f.Get("disable-features"), nullptr);
  EXPECT_EQ(*f.Get("disable-features"), "Translate,BlinkGenPropertyTrees");
  EXPECT_FALSE(f.Has("no-sandbox"));
  // headless is already in the base set, so only its value changes; window-size is new and goes to
  // the end, where args.back() finds it.
  f.Set("headless", "new");
  f.Set("window-size", "800,600");
  const auto args = f.Args();
  EXPECT_EQ(args.front(), "--no-first-run");
  EXPECT_NE(std::find(args.begin(), args.end(), "--headless=new"), args.end());
  EXPECT_EQ(args.back(), "--window-size=800,600");
}

TEST_F(BrowserToolChromium, FailedLaunchesLeaveNoProfile) {
  const std::string exe = dir_ + "/fake";
  const std::string root = dir_ + "/tmp";
  fs::create_directories(root);
  LaunchOptions o;
  o.executable = exe;
  o.temp_root = root;
  // Kept short because the silent script below uses up the whole limit.
  o.announce_limit = std::chrono::milliseconds(200);

  std::ofstream(exe) << "#!/bin/sh\necho 'bad flag' >&2\nexit 3\n";
  ::chmod(exe.c_str(), 0755);
  auto exited = ChromiumProcess::Launch(Context::Background(), o);
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error().text(), "chrome failed to start: bad flag");
  EXPECT_TRUE(fs::is_empty(root));

  // exec lets sleep take over the shell's pid, so the launched process itself stays alive and
  // silent until it is ended.
  std::ofstream(exe) << "#!/bin/sh\nexec sleep 60\n";
  auto silent = ChromiumProcess::Launch(Context::Background(), o);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().text(), "devtools address not announced within 200ms (timeout)");
  EXPECT_TRUE(fs::is_empty(root));

  // The announcement is read from the browser's error stream.
  std::ofstream(exe) << "#!/bin/sh\necho 'DevTools listening on ws://127.0.0.1:1/devtools/browser/abc' >&2\nexec sleep 60\n";
  auto announced = ChromiumProcess::Launch(Context::Background(), o);
  ASSERT_TRUE(announced.has_value()) << announced.error().text();
  EXPECT_EQ((*announced)->ws_url(), "ws://127.0.0.1:1/devtools/browser/abc");
  EXPECT_FALSE(fs::is_empty(root));
  const pid_t pid = (*announced)->pid();
  (*announced)->Terminate();
  EXPECT_TRUE((*announced)->Exited());
  // Signal 0 still succeeds on a zombie, so a failure here shows that the process has ended and
  // was also waited for.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(BrowserToolChromium, ProbeReadsOnlyAGoodVersionAnswer) {
  struct Case {
    int status;
    std::string body;
    bool hold_open;  // the answer is complete but the connection stays, as the browser does
    std::string want;
  };
  const std::string good = R"({"Browser":"x","webSocketDebuggerUrl":"ws://127.0.0.1:5/devtools/browser/q"})";
  const Case cases[] = {
      {200, good, false, "ws://127.0.0.1:5/devtools/browser/q"},
      {200, good, true, "ws://127.0.0.1:5/devtools/browser/q"},
      {404, R"({"webSocketDebuggerUrl":"ws://x"})", false, ""},
      {200, "not json", false, ""},
      {200, R"({"webSocketDebuggerUrl":7})", false, ""},
  };
  for (const Case& c : cases) {
    kelvanto::testing::FakeHttpServer server([&](const kelvanto::testing::RecordedRequest& req,
                                                 kelvanto::testing::ResponseWriter& w) {
      EXPECT_EQ(req.path, "/json/version");
      w.Respond(c.status, c.body, {{"Content-Type", "application/json"}});
      if (c.hold_open) w.WaitClientClose();
    });
    // A limit far above a loopback answer's time: only a probe that waits for the end of the
    // connection reaches it.
    EXPECT_EQ(ProbeDebugWSURL(server.port(), std::chrono::seconds(30)), c.want) << c.body << c.hold_open;
  }
  // Nothing listening.
  int port;
  {
    // The server is destroyed at the end of the block, which leaves a port number that was just in
    // use and now has no listener.
    kelvanto::testing::FakeHttpServer gone;
    port = gone.port();
  }
  EXPECT_EQ(ProbeDebugWSURL(port), "");
}

}  // namespace
}  // namespace kelvanto::browser
