// The process tools against real processes and a real HTTP server.
#include "tools/process/process_tools.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "executil/executil.h"
#include "tests/support/temp_home.h"
#include "tools/process/proc_lookup.h"
#include "executil/process_tree.h"
#include "tools/system/system_run.h"
#include "tools/system/test_util.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::process {
namespace {

using system::testutil::WaitFor;

// A port nothing listens on right now (the kernel's pick, released again).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The four tools share one registry, so what start_ starts is visible to the other three, and each
// test begins with an empty one. Members are destroyed in reverse order: the registry kills and
// joins whatever still runs before dir_, declared first, goes.
class ProcessToolsTest : public ::testing::Test {
 protected:
  // A refusal comes back as a value and passes here; only an error fails the test. The null
  // returned then lets later checks fail with a message instead of reading an empty result.
  Json Call(const Tool& tool, const Json& args, const Context& ctx = Context::Background()) {
    auto r = tool.Execute(ctx, args);
    EXPECT_TRUE(r.has_value()) << tool.Name() << ": " << (r ? "" : r.error().text());
    return r ? *r : Json();
  }
  std::string CallError(const Tool& tool, const Json& args) {
    auto r = tool.Execute(Context::Background(), args);
    EXPECT_FALSE(r.has_value()) << r->dump();
    return r ? "" : r.error().text();
  }

  testing::TempDir dir_;
  Context ctx_ = workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, dir_.path().string());
  std::shared_ptr<ProcessRegistry> registry_ = std::make_shared<ProcessRegistry>();
  // The strict cases put their level on the call's context, which takes the place of this "open".
  ProcessStartTool start_{registry_, "open", nullptr};
  ProcessStatusTool status_{registry_};
  ProcessStopTool stop_{registry_, "open", nullptr};
  ProcessLogsTool logs_{registry_};
};

TEST_F(ProcessToolsTest, HttpServerFoundByPortAndStoppedWithItsTree) {
  const int port = FreePort();
  Context owned = ContextWithProcessOwner(ctx_, "bot-1:s-1");
  Json started = Call(start_, {{"command", "python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1"},
                               {"name", "web"}},
                      owned);
  // Start waits out the startup timeout and reports "running" if the process has not ended by
  // then. That says nothing about the port being open yet, hence the polling below.
  ASSERT_EQ(started["status"], "running") << started.dump();
  EXPECT_EQ(started["ownerKey"], "bot-1:s-1");
  EXPECT_EQ(started["managed"], true);
  const std::string id = started["processId"];

  Json by_port;
  // "processes" is null, not an empty array, while nobody listens. by_port keeps the last answer
  // for the checks that follow.
  ASSERT_TRUE(WaitFor([&] {
    by_port = Call(status_, {{"port", port}});
    return by_port["processes"].is_array();
  })) << by_port.dump();
  ASSERT_EQ(by_port["processes"].size(), 1u) << by_port.dump();
  EXPECT_EQ(by_port["processes"][0]["processId"], id);
  EXPECT_EQ(by_port["processes"][0]["status"], "running");

  // Another port is not this one (8080 is not port 80).
  int other = port == 65535 ? port - 1 : port + 1;
  EXPECT_TRUE(Call(status_, {{"port", other}})["processes"].is_null());
  EXPECT_TRUE(Call(status_, {{"port", port / 10}})["processes"].is_null());

  // The record must say "exited" at once, which relies on StopEntry waiting for the whole tree; it
  // does so only when forced and otherwise returns right after SIGTERM.
  Json stopped = Call(stop_, {{"port", port}});
  ASSERT_EQ(stopped["stopped"].size(), 1u) << stopped.dump();
  EXPECT_EQ(stopped["stopped"][0]["processId"], id);
  EXPECT_EQ(stopped["stopped"][0]["status"], "exited");
  EXPECT_FALSE(executil::ProcessAlive(started["pid"].get<int>()));
  EXPECT_TRUE(WaitFor([&] { return Call(status_, {{"port", port}})["processes"].is_null(); }));

  Json logs = Call(logs_, {{"processId", id}, {"tailLines", "5"}});
  EXPECT_EQ(logs["processId"], id);
  EXPECT_EQ(logs["logPath"], started["logPath"]);
  EXPECT_TRUE(logs["content"].is_string());
}

TEST_F(ProcessToolsTest, StatusAndArgumentErrors) {
  EXPECT_EQ(Call(status_, Json::object()), Json::array());
  EXPECT_EQ(CallError(stop_, Json::object()), "processId, pid, or port is required");
  EXPECT_EQ(CallError(status_, {{"processId", " nope "}}), R"(process " nope " not found)");
  // A processId that is not a string is read as empty, hence the empty quotes.
  EXPECT_EQ(CallError(logs_, {{"processId", 5}}), R"(process "" not found)");
  EXPECT_EQ(CallError(start_, {{"command", "  "}}), "command is required");

  // The timeout is an upper limit: Start returns as soon as the waiter marks the entry done, so
  // the exit code is already in the record and the test does not wait 30 seconds.
  Json failed = Call(start_, {{"command", "exit 4"}, {"startupTimeout", 30000}}, ctx_);
  EXPECT_EQ(failed["status"], "exited");
  EXPECT_EQ(failed["exitCode"], 4);
  Json listed = Call(status_, Json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["processId"], failed["processId"]);
}

TEST_F(ProcessToolsTest, ProcessesOutsideTheRegistry) {
  auto outside = executil::Command("sleep", {"100"});
  ASSERT_TRUE(outside.Start());
  const int pid = outside.Pid();
  EXPECT_EQ(Call(status_, {{"pid", pid}}), (Json{{"pid", pid}, {"managed", false}, {"running", true}}));

  // Under "strict" only processes started by process_start may be stopped.
  Context strict = workspace::WithCtxValue(ctx_, workspace::kSecurityLevelKey, "strict");
  Json refused = Call(stop_, {{"pid", std::to_string(pid)}}, strict);
  EXPECT_EQ(refused["blocked"], true);
  EXPECT_EQ(refused["stopped"], false);
  EXPECT_TRUE(executil::ProcessAlive(pid));

  Json stopped = Call(stop_, {{"pid", pid}, {"force", false}});
  EXPECT_EQ(stopped, (Json{{"pid", pid}, {"managed", false}, {"stopped", true}}));
  (void)outside.Wait();
  // The sleep is the test's own child: until Wait has collected it, its pid stays in the process
  // table as a zombie.
  EXPECT_FALSE(executil::ProcessAlive(pid));
  EXPECT_EQ(Call(status_, {{"pid", pid}})["running"], false);
}

TEST_F(ProcessToolsTest, NeverStopsThisApplicationItsAncestorsOrInit) {
  for (int pid : {static_cast<int>(::getpid()), static_cast<int>(::getppid()), 1}) {
    Json r = Call(stop_, {{"pid", pid}});
    EXPECT_EQ(r["blocked"], true) << pid;
    EXPECT_EQ(r["stopped"], false) << pid;
    EXPECT_EQ(r["error"], ProtectedRefusal(pid));
  }
  EXPECT_TRUE(executil::ProcessAlive(::getppid()));
  // Our own listening socket: found by port, refused all the same.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Json by_port = Call(stop_, {{"port", ntohs(addr.sin_port)}});
  // "stopped" lists the process found at the port even when it was refused; "blocked" tells the
  // two outcomes apart.
  ASSERT_EQ(by_port["stopped"].size(), 1u) << by_port.dump();
  EXPECT_EQ(by_port["stopped"][0]["pid"], ::getpid());
  EXPECT_EQ(by_port["stopped"][0]["blocked"], true);
  ::close(fd);
}

TEST_F(ProcessToolsTest, StrictRefusesDangerousAndBlockedCommands) {
  Context strict = workspace::WithCtxValue(ctx_, workspace::kSecurityLevelKey, "strict");
  Json refused = Call(start_, {{"command", "sudo python3 -m http.server 80"}}, strict);
  EXPECT_EQ(refused, (Json{{"error", "命令被安全策略拦截: run as another user (privilege)"},
                           {"blocked", true},
                           {"reason", "run as another user"},
                           {"category", "privilege"},
                           {"status", "blocked"}}));
  // This call carries no strict level: a here-document written to a file is blocked under "open"
  // as well.
  Json blocked = Call(start_, {{"command", "cat <<EOF > site.html\n<html></html>\nEOF"}});
  EXPECT_EQ(blocked["category"], "generated_artifact");
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(Call(status_, Json::object()), Json::array()) << "nothing started";
}

// A command's keeper shows nothing of it: `pgrep -f` and `pkill -f` answer as from plain bash,
// and the restart `pkill -f server.py` reaches the server alone; its worker ends at the stop.
TEST_F(ProcessToolsTest, PgrepAndPkillSeeTheCommandsNotTheirKeepers) {
  system::SystemRunTool run("open", nullptr);
  // No such sleep runs, so a match could only come from a keeper carrying the command text on its
  // own command line. pgrep exits with 1 when nothing matches.
  Json none = Call(run, {{"command", "pgrep -f 'sleep 7499'"}}, ctx_);
  EXPECT_EQ(none["exitCode"], 1) << none.dump();
  EXPECT_EQ(none["stdout"], "");

  // A shell script despite its name: it starts a background sleep, records that pid from $! and
  // waits. Server and worker are two processes, and the worker's command line lacks "server.py",
  // so pkill passes it by.
  ASSERT_TRUE(base::WriteFile(dir_.path() / "server.py", "sleep 300 & echo $! > worker.pid\nwait\n"));
  for (const char* pkill : {"pkill -f server.py", "pkill -9 -f server.py"}) {
    SCOPED_TRACE(pkill);
    // Otherwise the second round could read the first round's pid.
    std::filesystem::remove(dir_.path() / "worker.pid");
    Json started = Call(start_, {{"command", "sh server.py"}}, ctx_);
    ASSERT_EQ(started["status"], "running") << started.dump();
    // The ASSERT below makes sure this is positive before it reaches kill, where 0 would signal
    // the test's own process group.
    pid_t worker = 0;
    ASSERT_TRUE(WaitFor([&] {
      auto text = base::ReadFile(dir_.path() / "worker.pid");
      // The file can exist before echo has filled it; atoi then gives 0 and the polling goes on.
      return text && (worker = std::atoi(text->c_str())) > 0;
    }));
    Json found = Call(run, {{"command", "pgrep -f server.py"}}, ctx_);
    EXPECT_EQ(found["exitCode"], 0) << found.dump();
    EXPECT_EQ(found["stdout"], std::to_string(started["pid"].get<int>())) << "only the server itself";

    Json killed = Call(run, {{"command", pkill}}, ctx_);
    EXPECT_EQ(killed["exitCode"], 0) << killed.dump();
    EXPECT_FALSE(killed.contains("error")) << killed.dump();
    EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(started["pid"].get<int>()); }));
    EXPECT_EQ(Call(run, {{"command", "pgrep -f server.py"}}, ctx_)["exitCode"], 1);

    // The server is gone, but its entry is not done while the worker lives, because Wait returns
    // only after the whole tree has ended. StopEntry therefore still signals the reaper, which
    // passes the signal on to the worker.
    Call(stop_, {{"processId", started["processId"]}});
    EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(worker); })) << "the worker outlived the stop";
    if (executil::ProcessAlive(worker)) ::kill(worker, SIGKILL);
  }
}

}  // namespace
}  // namespace kelvanto::tools::process
