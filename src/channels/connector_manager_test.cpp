/*
 * Drives ConnectorManager with real child processes, mostly short shell scripts, and checks what
 * reaches the log and the reported status. The fixture observes a connector through two channels:
 * a log sink that keeps each record as text, and the manager's exit callback, which appends to a
 * list. A test starts a connector, blocks on one of these until the process has got far enough,
 * and only then reads status or output. Both are filled from other threads, so each has its own
 * mutex and condition variable.
 */
#include "channels/connector_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "executil/executil.h"
#include "executil/process_tree.h"
#include "tests/support/escaped_process.h"
#include "tests/support/temp_home.h"

namespace kelvanto::channels {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = std::chrono::seconds(30);

class LogLines : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    cv.notify_all();
    return Ok();
  }
  // Scans the lines kept so far before it first sleeps, so a record that arrived before the call
  // counts too. The search runs over the raw record, not just its message; false means kWait
  // passed without a match.
  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] {
      for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  // Looks only in the "message" field, so a connector name or error text holding the needle does
  // not match; lines that are not JSON are skipped.
  std::vector<base::Json> WithMessage(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<base::Json> out;
    for (const auto& l : lines) {
      auto j = base::ParseJson(l);
      if (j && j->value("message", "").find(needle) != std::string::npos) out.push_back(*j);
    }
    return out;
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

class ConnectorManagerTest : public ::testing::Test {
 protected:
  ConnectorManagerTest() {
    log::Install(sink_);
    log::SetMinLevel(log::Level::kDebug);
  }
  ~ConnectorManagerTest() override {
    // Must come before the sink is removed: destroying the manager stops what still runs and joins
    // the watchers, whose last output and exit callbacks still use the sink, mu_, cv_ and exits_.
    mgr_.reset();
    log::Reset();
  }

  // The script is one argument to "sh -c", so variables in it are expanded by the child from the
  // environment the manager passes, not by the test.
  static config::ChannelConnectorConfig Shell(std::string script) {
    config::ChannelConnectorConfig c;
    c.command = "sh";
    c.args = {"-c", std::move(script)};
    return c;
  }
  // Waits until the watcher reported `n` reaped processes in all.
  bool WaitExits(size_t n) {
    // exits_ is never cleared, so n counts from the start of the test: after a restart, the second
    // exit is awaited with 2. The callback runs last in the watcher, so by then the output is
    // flushed and the exit recorded.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return exits_.size() >= n; });
  }
  // An unknown name gives an empty ConnectorStatus, with pid 0 and no status text. Inside the
  // class this method hides the kelvanto::Status type, which is why the callback below spells it
  // in full.
  ConnectorStatus Status(std::string_view name) {
    for (auto& s : mgr_->AllStatus())
      if (s.name == name) return s;
    return {};
  }

  kelvanto::testing::TempHome home_;
  std::shared_ptr<LogLines> sink_ = std::make_shared<LogLines>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> exits_;
  // Declared last because its callback uses the members above. The short grace keeps a stop that
  // has to kill from taking the default five seconds.
  std::unique_ptr<ConnectorManager> mgr_ = std::make_unique<ConnectorManager>(ConnectorManagerOptions{
      .stop_grace = std::chrono::milliseconds(200), .on_exit = [this](const std::string& name, const kelvanto::Status&) {
        {
          std::lock_guard lock(mu_);
          exits_.push_back(name);
        }
        cv_.notify_all();
      }});
};

TEST_F(ConnectorManagerTest, OutputIsLoggedPerConnectorWithResolvedSecretsMasked) {
  auto cfg = Shell("echo \"token=$TOKEN pin=$PIN plain=$PLAIN\"; echo oops >&2");
  cfg.env = {{"TOKEN", "s3cret-value-42"}, {"PIN", "123"}, {"PLAIN", "visible-value"}};
  // Masking needs the keys here and a non-blank reference; the secret itself is read from env.
  // PLAIN has no entry, so its value is logged as it is.
  cfg.envRefs = {{"TOKEN", "connector/wx/env/TOKEN"}, {"PIN", "connector/wx/env/PIN"}};
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "wx", cfg));
  ASSERT_TRUE(WaitExits(1));

  auto out = sink_->WithMessage("token=");
  ASSERT_EQ(out.size(), 1u) << sink_->All();
  EXPECT_EQ(out[0]["message"], "token=xxxxx pin=123 plain=visible-value\n");  // short values stay readable
  EXPECT_EQ(out[0]["connector"], "wx");
  EXPECT_EQ(out[0]["level"], "info");
  auto err = sink_->WithMessage("oops");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["level"], "error");
  EXPECT_THAT(sink_->All(), Not(HasSubstr("s3cret-value-42")));
  EXPECT_EQ(Status("wx").status, "stopped");
  EXPECT_EQ(Status("wx").pid, 0);
}

// Reads end wherever the pipe does: a secret that crosses a read boundary, or that ends an
// unfinished last line, is still masked whole and never logged in halves.
TEST_F(ConnectorManagerTest, ASecretAcrossReadBoundariesIsMaskedWhole) {
  // The first 64 KiB end 3 bytes into the secret, and the rest follows a moment later, so the
  // read of the first part ends inside it. The long line also passes the logged-line limit;
  // the last line has no newline.
  auto cfg = Shell("python3 -c \"import os, time; t = os.environb[b'TOKEN']; os.write(1, b'a' * 65533 + t[:3]); "
                   "time.sleep(0.3); os.write(1, t[3:] + b'\\\\n')\"; "
                   "printf 'x%.0s' $(seq 1 40000); printf '%s-end\\n' \"$TOKEN\"; printf 'tail %s' \"$TOKEN\"");
  cfg.env = {{"TOKEN", "s3cret-value-42"}};
  cfg.envRefs = {{"TOKEN", "connector/wx/env/TOKEN"}};
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "wx", cfg));
  ASSERT_TRUE(WaitExits(1));

  std::string logged;
  // Taken directly because the loop walks the lines itself; calling All() or WithMessage() while
  // holding it would lock the same mutex twice.
  std::lock_guard lock(sink_->mu);
  // Joins the pieces of over-long lines, so the result does not depend on where they were cut. The
  // manager's own start and stop records share the connector name and level, hence the prefix
  // check.
  for (const auto& line : sink_->lines) {
    auto j = base::ParseJson(line);
    if (j && j->value("connector", "") == "wx" && j->value("level", "") == "info" &&
        !j->value("message", "").starts_with("channel connector"))
      logged += j->value("message", "");
    EXPECT_EQ(line.find("s3cret-value-42"), std::string::npos) << "a record holds the whole secret";
  }
  const std::string want = std::string(65533, 'a') + "xxxxx\n" + std::string(40000, 'x') + "xxxxx-end\ntail xxxxx";
  // Compared as a bool so that a failure prints the tail rather than two strings of over 100,000
  // characters.
  EXPECT_TRUE(logged == want) << "the logged text differs from the masked output; its last 40 bytes: "
                              << logged.substr(logged.size() - std::min<size_t>(40, logged.size()));
}

TEST_F(ConnectorManagerTest, ExitCodeDecidesStoppedOrError) {
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "ok", Shell("exit 0")));
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "bad", Shell("exit 1")));
  ASSERT_TRUE(WaitExits(2));
  EXPECT_EQ(Status("ok").status, "stopped");
  EXPECT_EQ(Status("ok").error, "");
  EXPECT_EQ(Status("bad").status, "error");
  EXPECT_EQ(Status("bad").error, "exit status 1");
  EXPECT_EQ(sink_->WithMessage("channel connector exited with error").size(), 1u);
}

TEST_F(ConnectorManagerTest, StopKillsAConnectorIgnoringTermTogetherWithItsBackgroundChild) {
  const auto pidfile = home_.root() / "bg.pid";
  // The shell and its background job both ignore SIGTERM; the job keeps the output pipe open.
  auto cfg = Shell("trap '' TERM; sleep 300 & echo $! > '" + pidfile.string() + "'; echo bg-ready; wait");
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "stubborn", cfg));
  // The pid file is written before "bg-ready" is printed.
  ASSERT_TRUE(sink_->WaitFor("bg-ready"));
  int bg = 0;
  std::ifstream(pidfile) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_EQ(Status("stubborn").status, "running");

  // An ignored SIGTERM is inherited by the background sleep, so the stop waits out the 200 ms
  // grace and then has to kill the group.
  ASSERT_TRUE(mgr_->StopConnector("stubborn"));
  EXPECT_EQ(Status("stubborn").status, "stopped");
  EXPECT_EQ(Status("stubborn").pid, 0);
  // The watcher is told once the output pipe closed, i.e. once every holder of it is gone.
  ASSERT_TRUE(WaitExits(1));
  // The third field of this file is the state. If it cannot be read the process is gone; "Z" is
  // one that has ended but is not yet reaped, which also passes.
  std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
  std::string pid, comm, state;
  if (stat >> pid >> comm >> state) {
    EXPECT_EQ(state, "Z") << "background child still alive";
  }
  EXPECT_EQ(Status("stubborn").status, "stopped");  // the killed exit does not turn it into "error"

  // A second stop succeeds and changes nothing.
  EXPECT_TRUE(mgr_->StopConnector("stubborn"));
  EXPECT_EQ(Status("stubborn").status, "stopped");
}

// A stop ends what the connector started outside its group too, however far it escaped.
TEST_F(ConnectorManagerTest, StopEndsADescendantThatLeftEveryTraceOfTheConnector) {
  const auto pidfile = home_.root() / "escaped.pid";
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "escaping",
                                   Shell(kelvanto::testing::EscapedSleep(pidfile) + "; echo escaped; exec sleep 301")));
  ASSERT_TRUE(sink_->WaitFor("escaped"));
  const pid_t escaped = kelvanto::testing::EscapedPid(pidfile);
  ASSERT_GT(escaped, 0);
  // Without this, the check after the stop would also pass for a process that never ran.
  EXPECT_TRUE(executil::ProcessAlive(escaped));
  ASSERT_TRUE(mgr_->StopConnector("escaping"));
  ASSERT_TRUE(WaitExits(1));
  EXPECT_FALSE(executil::ProcessAlive(escaped)) << "the connector's stop left its descendant";
  // Keeps a failed run from leaving the sleeper behind.
  if (executil::ProcessAlive(escaped)) ::kill(escaped, SIGKILL);
}

TEST_F(ConnectorManagerTest, RestartUsesTheLastStartsSettings) {
  auto cfg = Shell("echo \"run with $MODE\"");
  cfg.env = {{"MODE", "first-settings"}};
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "r", cfg));
  ASSERT_TRUE(WaitExits(1));
  // The first process has already ended, but its record stays with the settings, which is what the
  // restart reads.
  ASSERT_TRUE(mgr_->RestartConnector(Context::Background(), "r"));
  ASSERT_TRUE(WaitExits(2));
  auto runs = sink_->WithMessage("run with first-settings");
  EXPECT_EQ(runs.size(), 2u) << sink_->All();
}

TEST_F(ConnectorManagerTest, StartingARunningNameReplacesItsProcess) {
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "n", Shell("exec sleep 300")));
  const int first = Status("n").pid;
  ASSERT_TRUE(mgr_->StartConnector(Context::Background(), "n", Shell("exec sleep 300")));
  ASSERT_TRUE(WaitExits(1));  // the first process, stopped by the second start
  const auto now = Status("n");
  EXPECT_EQ(now.status, "running");
  EXPECT_NE(now.pid, first);
  // Needed beside the previous check, since a pid of 0 would also differ from the first.
  EXPECT_NE(now.pid, 0);
}

TEST_F(ConnectorManagerTest, ErrorsOfUnknownNamesEmptyCommandsAndMissingPrograms) {
  EXPECT_EQ(mgr_->StopConnector("nope").error().text(), "connector \"nope\" not found");
  EXPECT_EQ(mgr_->RestartConnector(Context::Background(), "nope").error().text(), "connector \"nope\" not found");
  // Refused before a record is made, unlike the missing program below, whose record is stored
  // before the launch and so can show "error".
  EXPECT_EQ(mgr_->StartConnector(Context::Background(), "e", {}).error().text(),
            "connector \"e\" has no command configured");
  config::ChannelConnectorConfig missing;
  missing.command = "/nonexistent/connector-binary";
  auto st = mgr_->StartConnector(Context::Background(), "m", missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("start connector \"m\": "));
  EXPECT_EQ(Status("m").status, "error");
  EXPECT_FALSE(Status("m").error.empty());
}

TEST(ConnectorStatusTest, JsonLeavesOutEmptyFields) {
  base::Json j = ConnectorStatus{"a", "stopped", "", 0, ""};
  EXPECT_EQ(j, base::Json::parse(R"({"name":"a","status":"stopped"})"));
  j = ConnectorStatus{"a", "running", "", 12, "node"};
  EXPECT_EQ(j, base::Json::parse(R"({"name":"a","status":"running","pid":12,"command":"node"})"));
}

}  // namespace
}  // namespace kelvanto::channels
