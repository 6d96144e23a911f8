// Start, attachment and failed starts, against real chromium processes and stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/text.h"
#include "browser/chromium.h"
#include "tools/browser/browser_test_support.h"

namespace kelvanto::tools {
namespace {

namespace fs = std::filesystem;
using testing::DirEmpty;
using testing::Act;
using testing::ActErr;

// A browser started by the test itself, as a user's browser would be.
std::unique_ptr<browser::ChromiumProcess> StartOtherBrowser(const std::string& temp_root, const std::string& profile) {
  // The stand-alone browser gets the tool's base flags but its own temp_root and profile, so no
  // path of its is shared with the tool under test.
  browser::LaunchOptions o;
  o.executable = browser::ResolveChromeExecPath();
  o.flags = browser::BaseLaunchFlags();
  o.flags.Set("headless", "new");
  // Chromium refuses to start as root with its sandbox on, as happens in many containers.
  if (::geteuid() == 0) o.flags.Set("no-sandbox");
  o.temp_root = temp_root;
  o.user_data_dir = profile;
  auto p = browser::ChromiumProcess::Launch(Context::Background(), o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  // A failed launch is recorded by the EXPECT above and returned as null; SetUp then stops each
  // test at its assertion instead of letting it dereference the pointer.
  return p ? std::move(*p) : nullptr;
}

int PortOf(const std::string& ws_url) {
  auto at = ws_url.find(':', 5);
  return std::stoi(ws_url.substr(at + 1));
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class BrowserToolLifecycle : public ::testing::Test {
 protected:
  // One browser of "the user's" for the suite, on a persistent profile of its own.
  static void SetUpTestSuite() {
    other_root_ = new std::string(testing::MakeTempRoot());
    other_profile_ = new std::string(*other_root_ + "/profile");
    fs::create_directories(*other_profile_);
    // The static raw pointer takes ownership here and gives it up in TearDownTestSuite.
    other_ = StartOtherBrowser(*other_root_, *other_profile_).release();
  }
  static void TearDownTestSuite() {
    // Null when the launch failed; there is then no browser to check.
    if (other_) {
      EXPECT_FALSE(other_->Exited()) << "the tool ended a browser it did not start";
      delete other_;
    }
    // The folder goes before the strings, since its path is read from one of them.
    fs::remove_all(*other_root_);
    delete other_profile_;
    delete other_root_;
  }
  void SetUp() override {
    ASSERT_NE(other_, nullptr);
    root_ = testing::MakeTempRoot();
    work_ = testing::MakeTempRoot();
  }
  void TearDown() override {
    EXPECT_TRUE(DirEmpty(root_)) << "the tool left a temporary profile";
    // Browsers launched by the tool are found by root_ in their command line, where the path of a
    // temporary profile appears.
    EXPECT_TRUE(testing::ProcessesMentioning(root_).empty()) << "the tool left a browser process";
    // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still counts as
    // existing, so this also demands that the tool has reaped its child.
    for (const std::string& pid : Lines(work_ + "/starts"))
      EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "stand-in " << pid << " was left running";
    for (const auto& d : {root_, work_}) fs::remove_all(d);
  }
  // A shell script that records its pid, then runs the body.
  std::string StandIn(const std::string& body) {
    const std::string path = work_ + "/fake-chromium";
    // Appending gives one line per start, so the length of the file is the number of attempts. The
    // stream is a temporary that closes at the end of this statement; a script still open for
    // writing could not be executed.
    std::ofstream(path) << "#!/bin/sh\necho $$ >> " << work_ << "/starts\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string root_, work_;
  static std::string* other_root_;
  static std::string* other_profile_;
  static browser::ChromiumProcess* other_;
};
std::string* BrowserToolLifecycle::other_root_;
std::string* BrowserToolLifecycle::other_profile_;
browser::ChromiumProcess* BrowserToolLifecycle::other_;

TEST_F(BrowserToolLifecycle, AttachesToAConfiguredAddressUntilTheAddressChanges) {
  testing::FixtureSite site(testing::PageMap{{"/p", "<html><head><title>Attached</title></head><body>p</body></html>"}});
  BrowserConfig cfg;
  // The address comes from the suite's browser, so the tool has something to attach to without
  // launching.
  cfg.remote_debug_url = other_->ws_url();
  BrowserTool tool(cfg, testing::TestOptions(root_));
  EXPECT_EQ(Act(tool, {{"action", "navigate"}, {"url", site.URL("/p")}})["title"], "Attached");
  EXPECT_TRUE(DirEmpty(root_)) << "the tool launched a browser of its own";
  EXPECT_EQ(Act(tool, {{"action", "diagnostics"}})["browser"]["mode"], "remote");

  // Neither of these two calls may drop the running attachment, though both change the
  // configuration it was made from.
  tool.SetUserDataDir("", 0);
  tool.ClearRemoteDebugURL();
  EXPECT_TRUE(tool.IsRunning()) << "only a new address closes the browser";
  tool.SetRemoteDebugURL("ws://127.0.0.1:9/devtools/browser/x");
  EXPECT_FALSE(tool.IsRunning());
  EXPECT_EQ(tool.Config().remote_debug_url, "ws://127.0.0.1:9/devtools/browser/x");
  // Nothing answers there: both attempts fail as an attachment.
  EXPECT_TRUE(ActErr(tool, {{"action", "evaluate"}, {"expression", "1"}})
                  .starts_with("failed to start browser: remote attach failed during clear viewport override: "));
  // Closing an attachment lets go of the connection and leaves the browser process alive.
  EXPECT_FALSE(other_->Exited());
}

TEST_F(BrowserToolLifecycle, ABrowserOnTheDebugPortIsUsedOnlyWhenAllowed) {
  const int port = PortOf(other_->ws_url());
  // The same port is tried with attaching forbidden and then allowed; the process behind it is the
  // same in both rounds.
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    BrowserConfig cfg;
    cfg.debug_port = port;
    cfg.attach_detected = allowed;
    BrowserTool tool(cfg, testing::TestOptions(root_));
    // Diagnostics comes before the first page action and reports the port in both rounds:
    // attach_detected decides about use, not about detection.
    Json d = Act(tool, {{"action", "diagnostics"}});
    EXPECT_EQ(d["browser"]["debugPortReachable"], true);
    EXPECT_EQ(d["browser"]["debugPortWebSocketURL"], other_->ws_url());
    Act(tool, {{"action", "evaluate"}, {"expression", "1"}});
    // Launching its own browser puts a temporary profile into the tool's folder.
    EXPECT_EQ(DirEmpty(root_), allowed);
    // In the first round this has to end the launched browser and delete its profile, or the
    // second round would start with a folder that is not empty.
    tool.Shutdown();
    EXPECT_TRUE(DirEmpty(root_));
  }
}

TEST_F(BrowserToolLifecycle, ALiveProfileLockLeadsToATemporaryProfile) {
  // Chromium keeps this symlink in a profile while it runs. Without it the test would prove
  // nothing, hence the fatal assertion.
  ASSERT_TRUE(fs::is_symlink(*other_profile_ + "/SingletonLock"));
  BrowserConfig cfg;
  cfg.user_data_dir = *other_profile_;
  BrowserTool tool(cfg, testing::TestOptions(root_));
  Act(tool, {{"action", "evaluate"}, {"expression", "1"}});
  EXPECT_FALSE(DirEmpty(root_)) << "the locked profile was used";
  // The lock belongs to the other browser and has to survive the tool's start.
  EXPECT_TRUE(fs::is_symlink(*other_profile_ + "/SingletonLock"));
  // The mode follows the configured profile, even though a temporary one is in use.
  EXPECT_EQ(Act(tool, {{"action", "diagnostics"}})["browser"]["mode"], "persistent_headless");
  tool.Shutdown();
}

TEST_F(BrowserToolLifecycle, ASilentBrowserFailsBothAttemptsWithTheStepName) {
  BrowserToolOptions opts = testing::TestOptions(root_);
  // exec makes sleep take over the shell's pid, the one already recorded, so ending that pid ends
  // the sleep as well.
  opts.executable = StandIn("exec sleep 60");
  opts.announce_limit = std::chrono::milliseconds(300);
  BrowserTool tool({}, opts);
  // The start fails before any page is loaded, so the address is never asked for.
  const std::string err = ActErr(tool, {{"action", "navigate"}, {"url", "http://127.0.0.1:9/"}});
  EXPECT_EQ(err, "failed to start browser: browser startup failed during set viewport: devtools address not "
                 "announced within 300ms (timeout)");
  // One line per launch: the first attempt and its single retry.
  EXPECT_EQ(Lines(work_ + "/starts").size(), 2u);
  EXPECT_FALSE(tool.IsRunning());
}

TEST_F(BrowserToolLifecycle, DeadlinesDuringTheStartAreTimeOuts) {
  // The watchdog's limit (injected small) ends a start that hangs; a second attempt follows.
  BrowserToolOptions opts = testing::TestOptions(root_);
  // No announce_limit is set here, so the 200 ms watchdog is the limit that strikes first.
  opts.executable = StandIn("exec sleep 60");
  opts.start_watchdog = std::chrono::milliseconds(200);
  BrowserTool watched({}, opts);
  EXPECT_EQ(ActErr(watched, {{"action", "snapshot"}}),
            "failed to start browser: browser startup timed out after 200ms during set viewport: context deadline "
            "exceeded: context deadline exceeded");
  EXPECT_EQ(Lines(work_ + "/starts").size(), 2u);

  // The caller's own deadline ends the start the same way, and no second attempt follows.
  fs::remove(work_ + "/starts");
  // The watchdog keeps its default here, which leaves the caller's 200 ms as the shorter limit.
  BrowserToolOptions slow = testing::TestOptions(root_);
  slow.executable = opts.executable;
  BrowserTool caller_bound({}, slow);
  auto r = caller_bound.Execute(Context::Background().WithTimeout(std::chrono::milliseconds(200)), {{"action", "snapshot"}});
  ASSERT_FALSE(r.has_value());
  // The message quotes the watchdog's 45s, not the 200 ms deadline that really ended the start.
  EXPECT_EQ(r.error().text(),
            "failed to start browser: browser startup timed out after 45s during set viewport: context deadline "
            "exceeded: context deadline exceeded");
  EXPECT_EQ(Lines(work_ + "/starts").size(), 1u);
}

TEST_F(BrowserToolLifecycle, AProgramThatExitsIsAFailedChromeStart) {
  BrowserToolOptions opts = testing::TestOptions(root_);
  // What the program wrote to stderr before it exited has to reappear at the end of the error
  // text.
  opts.executable = StandIn("echo 'cannot open display' >&2; exit 1");
  BrowserTool tool({}, opts);
  const std::string err = ActErr(tool, {{"action", "snapshot"}});
  EXPECT_EQ(err, "failed to start browser: Chrome failed to start during set viewport: chrome failed to start: "
                 "cannot open display");
}

TEST_F(BrowserToolLifecycle, ACancelledStartIsNotTriedAgain) {
  const std::string fifo = work_ + "/launched";
  // A named pipe makes the two sides meet: the script's open for writing blocks until the test
  // opens it for reading, and the other way round. No sleep is needed to hit the middle of a
  // start.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  BrowserToolOptions opts = testing::TestOptions(root_);
  // The script's first line has recorded the pid before it writes to the pipe, so the count below
  // is settled when the cancel comes.
  opts.executable = StandIn("echo up > " + fifo + "\nexec sleep 60");
  BrowserTool tool({}, opts);

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::string err;
  std::thread caller([&, ctx = ctx] {
    auto r = tool.Execute(ctx, {{"action", "navigate"}, {"url", "http://127.0.0.1:9/"}});
    // Written on the caller's thread and read by the test only after join, so no lock is needed.
    err = r ? "" : r.error().text();
  });
  // Opening the pipe for reading waits until the stand-in runs.
  std::ifstream(fifo) >> std::ws;
  cancel();
  caller.join();
  EXPECT_EQ(err, "failed to start browser: browser startup canceled during set viewport: context canceled");
  // Unlike a silent browser or a watchdog timeout, a cancel gets no second attempt.
  EXPECT_EQ(Lines(work_ + "/starts").size(), 1u);

  // Already cancelled: nothing is launched.
  auto r = tool.Execute(ctx, {{"action", "navigate"}, {"url", "http://127.0.0.1:9/"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to start browser: browser startup canceled before launch: context canceled");
  // Still the one line from the first call, which shows that the second launched nothing.
  EXPECT_EQ(Lines(work_ + "/starts").size(), 1u);
}

}  // namespace
}  // namespace kelvanto::tools
