// system_run against real shells and processes.
#include "tools/system/system_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "executil/executil.h"
#include "tests/support/escaped_process.h"
#include "tests/support/temp_home.h"
#include "executil/process_tree.h"
#include "tools/system/strict_level_cases.h"
#include "tools/system/test_util.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::system {
namespace {

namespace fs = std::filesystem;
using testutil::PidsIn;
using testutil::WaitFor;

Json RunTool(const Json& args, const Context& ctx = Context::Background(), std::string level = "open") {
  SystemRunTool tool(std::move(level), nullptr);
  auto result = tool.Execute(ctx, args);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
  return result ? *result : Json();
}

TEST(SystemRun, ExitCodeOutputAndBackend) {
  Json r = RunTool({{"command", "echo hi; echo oops >&2; exit 3"}});
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_EQ(r["stdout"], "hi");
  EXPECT_EQ(r["stderr"], "oops");
  EXPECT_EQ(r["timedOut"], false);
  EXPECT_EQ(r["shellBackend"], "linux-posix-bash");
  EXPECT_EQ(r["error"], "exit status 3");
  EXPECT_EQ(r["stdoutTruncated"], false);
  EXPECT_TRUE(r["durationMs"].is_number_integer());
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "stdout", "stderr", "exitCode", "timedOut", "durationMs",
                                            "stdoutTruncated", "stderrTruncated", "shellBackend", "error"}));

  Json ok = RunTool({{"command", "true"}});
  EXPECT_EQ(ok["exitCode"], 0);
  EXPECT_FALSE(ok.contains("error"));
}

TEST(SystemRun, StrictRefusesEveryBlockedCommandBeforeAnythingRuns) {
  testing::TempDir dir;
  Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, dir.path().string());
  const fs::path marker = dir.path() / "ran";
  const std::string touch = "touch '" + marker.string() + "'; ";
  for (const auto& c : testcases::kBlocked) {
    Json r = RunTool({{"command", touch + std::string(c.command)}}, ctx, "strict");
    EXPECT_EQ(r["blocked"], true) << c.command;
    EXPECT_EQ(r["reason"], c.reason) << c.command;
    EXPECT_EQ(r["category"], c.category) << c.command;
    EXPECT_EQ(r["exitCode"], -1) << c.command;
    EXPECT_EQ(r["stderr"], "Security: command blocked — " + std::string(c.reason)) << c.command;
    EXPECT_FALSE(fs::exists(marker)) << c.command << " ran";
  }
  for (std::string_view command : testcases::kAllowed) {
    Json r = RunTool({{"command", touch + std::string(command)}}, ctx, "strict");
    EXPECT_FALSE(r.contains("blocked")) << command << ": " << r.dump();
    EXPECT_TRUE(fs::exists(marker)) << command << " did not run";
    fs::remove(marker);
  }
  // Under "confirm" a command whose program is known only when it runs still runs.
  Json r = RunTool({{"command", "S=touch; $S '" + marker.string() + "'"}}, ctx, "confirm");
  EXPECT_FALSE(r.contains("blocked")) << r.dump();
  EXPECT_TRUE(fs::exists(marker));
}

TEST(SystemRun, CommandMustBeAString) {
  SystemRunTool tool("open", nullptr);
  for (const Json& args : {Json::object(), Json{{"command", 42}}, Json{{"command", nullptr}}}) {
    auto r = tool.Execute(Context::Background(), args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "command must be a string");
  }
}

TEST(SystemRun, TimeoutReapsTheWholeTreeIncludingNewSessions) {
  // One background job stays in the shell's group, one leaves it with a session of its own,
  // and one ignores SIGTERM: none may outlive the time-out.
  Json r = RunTool({{"command",
                 "sleep 100 & echo $!; setsid sleep 100 & echo $!; "
                 "setsid sh -c 'trap \"\" TERM; exec sleep 100' & echo $!; wait"},
                {"timeout", 1}});
  EXPECT_EQ(r["timedOut"], true);
  EXPECT_EQ(r["error"], "context deadline exceeded");
  std::vector<pid_t> pids = PidsIn(r["stdout"].get<std::string>());
  ASSERT_EQ(pids.size(), 3u) << r.dump();
  for (pid_t pid : pids) {
    EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(pid); })) << "descendant " << pid << " survived";
  }
}

TEST(SystemRun, TimeoutArgumentFallsBackTo30Seconds) {
  // Each of these would end the command at once if taken as written.
  for (const Json& timeout : {Json(0), Json(-5), Json(0.5), Json("1")}) {
    Json r = RunTool({{"command", "echo done"}, {"timeout", timeout}});
    EXPECT_EQ(r["timedOut"], false) << timeout;
    EXPECT_EQ(r["stdout"], "done");
  }
}

TEST(SystemRun, OutputCapAndMarker) {
  Json r = RunTool({{"command", "printf '%0100d' 0"}, {"maxOutputBytes", 10}});
  EXPECT_EQ(r["stdout"], "0000000000\n...[truncated]");
  EXPECT_EQ(r["stdoutTruncated"], true);
  EXPECT_EQ(r["exitCode"], 0);

  Json none = RunTool({{"command", "printf '%0100d' 0"}, {"maxOutputBytes", 0.5}});
  EXPECT_EQ(none["stdout"], "");
  EXPECT_EQ(none["stdoutTruncated"], false);

  // However much the model asks for, a command's output is held only up to the ceiling while
  // it is read: 100 MB printed, 1 MiB kept, the command still runs to its end.
  Json huge = RunTool({{"command", "head -c 100000000 /dev/zero | tr '\\0' a; echo; echo tail >&2"},
                       {"maxOutputBytes", 500000000}});
  EXPECT_EQ(huge["exitCode"], 0);
  EXPECT_EQ(huge["stdoutTruncated"], true);
  EXPECT_EQ(huge["stdout"].get<std::string>().size(), 1048576 + std::string("\n...[truncated]").size());
  EXPECT_EQ(huge["stderr"], "tail");
  // An ordinary cap above the output is no cut.
  Json ordinary = RunTool({{"command", "head -c 200000 /dev/zero | tr '\\0' b"}, {"maxOutputBytes", 300000}});
  EXPECT_EQ(ordinary["stdout"].get<std::string>().size(), 200000u);
  EXPECT_EQ(ordinary["stdoutTruncated"], false);
}

// A short-lived command leaves nothing running: neither a job in its own session, nor one in a
// session of its own whose parent is gone (also with its environment cleared and no
// descriptor of the command's), nor one that ignores hang-ups. Its reaper also reaps them, so
// not even a zombie is left.
TEST(SystemRun, FinishedCommandLeavesNothingBehind) {
  testing::TempDir dir;
  Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, dir.path().string());
  Json r = RunTool({{"command",
                     "setsid sleep 300 & echo $!; (setsid sleep 301 & echo $!); nohup sleep 302 & echo $!; "
                     "sh -c 'trap \"\" TERM; exec env -i sleep 303' & echo $!; (env -i setsid sleep 304 & echo $!); " +
                     kelvanto::testing::EscapedSleep(dir.path() / "escaped") + "; echo done"}},
                   ctx);
  std::vector<pid_t> pids = PidsIn(r["stdout"].get<std::string>());
  ASSERT_EQ(pids.size(), 5u) << r.dump();
  pids.push_back(kelvanto::testing::EscapedPid(dir.path() / "escaped"));
  ASSERT_GT(pids.back(), 0);
  EXPECT_EQ(r["exitCode"], 0);
  // (Whether the output was still cut by the wait delay depends on how long ending the job
  // that ignores SIGTERM took, so "error" is not looked at.)
  for (pid_t pid : pids) {
    EXPECT_FALSE(executil::ProcessAlive(pid)) << "job " << pid << " survived the command";
    EXPECT_EQ(::kill(pid, 0), -1) << "job " << pid << " was not reaped";
    if (executil::ProcessAlive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(SystemRun, EnvironmentAndWorkingFolder) {
  testing::TempDir bot, repo;
  Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, bot.path().string());
  Json r = RunTool({{"command", "pwd; echo $LANG $LC_ALL $PYTHONUTF8 $PYTHONIOENCODING"}}, ctx);
  EXPECT_EQ(r["stdout"], fs::canonical(bot.path()).string() + "\nC.UTF-8 C.UTF-8 1 utf-8");

  Context code = workspace::WithCtxValue(ctx, workspace::kCodeModeKey, true);
  code = workspace::WithCtxValue(code, workspace::kRepoPathKey, " " + repo.path().string() + " ");
  EXPECT_EQ(RunTool({{"command", "pwd"}}, code)["stdout"], fs::canonical(repo.path()).string());

  // A folder that does not exist leaves the application's own.
  Context gone = workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, "/nonexistent/kv");
  EXPECT_EQ(RunTool({{"command", "pwd"}}, gone)["stdout"], fs::current_path().string());
}

TEST(SystemRun, StrictLevelRefusesWithoutRunning) {
  testing::TempDir dir;
  fs::path marker = dir.path() / "ran";
  Context strict = workspace::WithCtxValue(Context::Background(), workspace::kSecurityLevelKey, "strict");
  Json r = RunTool({{"command", "touch " + marker.string() + "; sudo true"}}, strict);
  EXPECT_EQ(base::DumpJson(r),
            R"x({"error":"命令被安全策略拦截: run as another user (privilege)","blocked":true,"reason":"run as another user",)x"
            R"("category":"privilege","exitCode":-1,"stdout":"","stderr":"Security: command blocked — run as another user"})");
  EXPECT_FALSE(fs::exists(marker));

  Json rm = RunTool({{"command", "rm -rf ~/"}}, strict);
  EXPECT_EQ(rm["blocked"], true);
  EXPECT_EQ(rm["category"], "destructive");

  // Under "open" and "confirm" a dangerous command runs (here a harmless one that only looks so).
  for (const char* level : {"open", "confirm"}) {
    Json ran = RunTool({{"command", "echo $(su --version >/dev/null 2>&1; echo ran)"}}, Context::Background(), level);
    EXPECT_FALSE(ran.contains("blocked")) << level;
    EXPECT_EQ(ran["stdout"], "ran") << level;
  }
}

TEST(SystemRun, ShellFileWritesAreBlockedWithTheirTexts) {
  testing::TempDir dir;
  fs::path html = dir.path() / "index.html";
  fs::path md = dir.path() / "notes.md";
  const std::string heredoc = "cat <<'EOF' > " + html.string() + "\n<!doctype html><html></html>\nEOF";
  const std::string base64 = "echo IyBoaQo= | base64 -d > " + md.string();
  const std::string message =
      "Generated file writes through shell commands are blocked. Do not try heredoc, echo/printf chunks, base64 "
      "decode, or Python/Node one-liners for HTML/Markdown/text artifacts; use artifact_write so the app writes "
      "UTF-8 bytes directly.";
  for (const std::string& command : {heredoc, base64}) {
    Json r = RunTool({{"command", command}});
    EXPECT_EQ(r["blocked"], true);
    EXPECT_EQ(r["category"], "generated_artifact");
    EXPECT_EQ(r["error"], message);
    EXPECT_EQ(r["stderr"], message);
    EXPECT_EQ(r["exitCode"], -1);
    EXPECT_EQ(r["command"], command);
    EXPECT_EQ(r["recommendedTool"], "artifact_write or repo_write");
  }
  EXPECT_FALSE(fs::exists(html));
  EXPECT_FALSE(fs::exists(md));
}

// "</dev/null" redirects input: commands holding it run like the same commands without it.
TEST(SystemRun, InputFromDevNullIsNotAGeneratedFileWrite) {
  testing::TempDir dir;
  Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, dir.path().string());
  ASSERT_TRUE(base::WriteFile(dir.path() / "main.c", "int main(void) { return 0; }\n"));
  ASSERT_TRUE(base::WriteFile(dir.path() / "app.py", "open('served', 'w').write('yes')\n"));
  Json build = RunTool({{"command", "cc -o x main.c </dev/null >build.log"}}, ctx);
  EXPECT_FALSE(build.contains("blocked")) << build.dump();
  EXPECT_EQ(build["exitCode"], 0) << build.dump();
  EXPECT_TRUE(fs::exists(dir.path() / "x"));
  Json server = RunTool({{"command", "nohup python3 app.py </dev/null >/dev/null 2>&1 & wait $!"}}, ctx);
  EXPECT_FALSE(server.contains("blocked")) << server.dump();
  EXPECT_EQ(server["exitCode"], 0) << server.dump();
  EXPECT_EQ(base::ReadFile(dir.path() / "served").value_or(""), "yes");
}

TEST(SystemRun, CancelledTurnEndsTheCommand) {
  testing::TempDir dir;
  fs::path started = dir.path() / "started";
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    WaitFor([&] { return fs::exists(started); });
    cancel();
  });
  Json r = RunTool({{"command", "touch " + started.string() + "; sleep 100"}}, ctx);
  canceller.join();
  EXPECT_EQ(r["timedOut"], false);
  EXPECT_EQ(r["error"], "context canceled");
}

// A command whose shell ended in time is not timed out because the call ended after the
// deadline (here its output is held open past it; a leftover that ignores SIGTERM being ended
// does the same): the shell's own exit is the result. TimeoutReapsTheWholeTreeIncludingNewSessions
// is the command that times out.
TEST(SystemRun, ACommandThatEndedInTimeIsNotTimedOut) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const fs::path go = dir.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const Context ctx =
      workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, dir.path().string()).WithTimeout(1s);
  Json r;
  std::thread runner([&] { r = RunTool({{"command", "echo $$ > pid; read x < go"}}, ctx); });
  pid_t shell = 0;
  EXPECT_TRUE(WaitFor([&] { return (shell = kelvanto::testing::EscapedPid(dir.path() / "pid")) > 0; }));
  // From here the call cannot end before the output is let go.
  base::UniqueFd held(::open(("/proc/" + std::to_string(shell) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
  base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)));
  EXPECT_TRUE(held && exited);
  std::ofstream(go) << "\n";
  pollfd p{exited.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the shell did not end";
  const bool in_time = !ctx.Done();
  EXPECT_TRUE(WaitFor([&] { return ctx.Done(); }));
  held.reset();
  runner.join();
  if (!in_time) GTEST_SKIP() << "the shell did not end within the second it had";
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["timedOut"], false) << r.dump();
  EXPECT_FALSE(r.contains("error")) << r.dump();
}

}  // namespace
}  // namespace kelvanto::tools::system
