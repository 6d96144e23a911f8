// The process registry against real processes.
#include "tools/process/registry.h"

#include <sys/syscall.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "executil/executil.h"
#include "tests/support/escaped_process.h"
#include "tests/support/temp_home.h"
#include "executil/process_tree.h"
#include "tools/system/system_run.h"
#include "tools/system/test_util.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system::testutil::WaitFor;

// The folder travels on the context, so a start that leaves WorkDir empty takes it from there, as
// in a bot's turn.
Context InFolder(const fs::path& dir) {
  return workspace::WithCtxValue(Context::Background(), workspace::kWorkspaceDirKey, dir.string());
}

// A failed start is noted without ending the test, because a function that returns a value cannot
// use ASSERT. The caller then gets an empty record (PID 0, Status ""), so its own checks fail
// instead of reading an absent result.
ProcessInfo MustStart(ProcessRegistry& reg, const Context& ctx, ProcessStartOptions opts) {
  auto info = reg.Start(ctx, opts);
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().text());
  return info ? *info : ProcessInfo{};
}

TEST(ProcessRegistry, FastFailureComesBackExited) {
  testing::TempDir dir;
  ProcessRegistry reg;
  // A long start-up wait makes the end certain to be seen; it returns as soon as it comes.
  ProcessInfo failed = MustStart(reg, InFolder(dir.path()), {.Command = "echo bad >&2; exit 2", .StartupTimeout = 30s});
  // A command that fails is still a successful Start: MustStart has already required a value, and
  // the failure shows in the record.
  EXPECT_EQ(failed.Status, "exited");
  EXPECT_EQ(failed.ExitCode, 2);
  EXPECT_EQ(failed.Error, "exit status 2");
  EXPECT_GT(failed.EndedAt, 0);
  EXPECT_EQ(failed.CWD, dir.path().string());
  EXPECT_EQ(fs::path(failed.LogPath).parent_path(), dir.path() / ".kelvanto" / "process-logs");
  // The command writes to stderr alone, so this text proves that stderr reaches the log as well as
  // stdout.
  EXPECT_EQ(*base::ReadFile(failed.LogPath), "bad\n");
  EXPECT_TRUE(failed.ProcessID.starts_with("proc-"));

  ProcessInfo ok = MustStart(reg, InFolder(dir.path()), {.Command = "true", .StartupTimeout = 30s});
  EXPECT_EQ(ok.Status, "exited");
  // ExitCode starts at -1, so 0 here means that the end was really recorded.
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_NE(ok.ProcessID, failed.ProcessID);
  // Both have ended, yet both stay listed.
  EXPECT_EQ(reg.List().size(), 2u);
}

TEST(ProcessRegistry, RunningProcessAndItsLogLimit) {
  testing::TempDir dir;
  ProcessRegistry reg;
  // With no StartupTimeout the default of 500 ms applies; the sleep outlasts it, so Start returns
  // with the process running. The blanks around the name and owner are there to be trimmed.
  ProcessInfo server = MustStart(reg, InFolder(dir.path()), {.Command = "sleep 100", .Name = " web ", .OwnerKey = " b:s "});
  EXPECT_EQ(server.Status, "running");
  EXPECT_EQ(server.ExitCode, -1);
  EXPECT_EQ(server.Name, "web");
  EXPECT_EQ(server.OwnerKey, "b:s");
  EXPECT_EQ(server.ShellBackend, "linux-posix-bash");
  EXPECT_TRUE(executil::ProcessAlive(server.PID));
  EXPECT_EQ(reg.InfoByPID(server.PID)->ProcessID, server.ProcessID);
  // Lookup by identifier trims its argument, so the padded text finds the same record.
  EXPECT_EQ(reg.InfoByID("  " + server.ProcessID + " ")->PID, server.PID);

  // 25 bytes of output and more after them: 10 bytes and the marker once.
  ProcessInfo chatty = MustStart(
      reg, InFolder(dir.path()),
      {.Command = "printf '%025d' 0; echo more; echo more >&2", .StartupTimeout = 30s, .MaxLogBytes = 10});
  EXPECT_EQ(chatty.Status, "exited");
  // The later "more" lines come from stdout and stderr in turn; once the limit has been passed,
  // neither adds text or a second marker.
  EXPECT_EQ(*base::ReadFile(chatty.LogPath), "0000000000\n...[process log truncated]\n");

  // A forced stop waits for the end to be recorded, so the checks after it need no polling.
  auto stopped = reg.StopByID(server.ProcessID, true);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->Status, "exited");
  EXPECT_FALSE(executil::ProcessAlive(server.PID));
  // Stopping again leaves the record as it is.
  EXPECT_EQ(reg.StopByID(server.ProcessID, true)->EndedAt, stopped->EndedAt);
  EXPECT_EQ(reg.StopByID("proc-x", true).error().text(), R"(process "proc-x" not found)");
}

// The two owners share the session part "s1" and differ in the bot part, so a match on the session
// alone would also stop the third process.
TEST(ProcessRegistry, StopByOwnerStopsOnlyThatOwnersRunningProcesses) {
  ProcessRegistry reg;
  ProcessInfo a1 = MustStart(reg, Context::Background(), {.Command = "sleep 100", .OwnerKey = "bot-a:s1"});
  ProcessInfo a2 = MustStart(reg, Context::Background(), {.Command = "sleep 100", .OwnerKey = "bot-a:s1"});
  ProcessInfo b = MustStart(reg, Context::Background(), {.Command = "sleep 100", .OwnerKey = "bot-b:s1"});

  // Were a blank owner to match anything, the next stop would find fewer than two processes left
  // to end.
  EXPECT_TRUE(reg.StopByOwner("  ", true).empty());
  std::vector<ProcessInfo> stopped = reg.StopByOwner("bot-a:s1", true);
  ASSERT_EQ(stopped.size(), 2u);
  for (const ProcessInfo& p : stopped) EXPECT_EQ(p.Status, "exited");
  EXPECT_FALSE(executil::ProcessAlive(a1.PID));
  EXPECT_FALSE(executil::ProcessAlive(a2.PID));
  EXPECT_TRUE(executil::ProcessAlive(b.PID));
  EXPECT_EQ(reg.InfoByID(b.ProcessID)->Status, "running");
  EXPECT_TRUE(reg.StopByOwner("bot-a:s1", true).empty()) << "all of its processes have ended";

  // StopAll reports the processes it had to stop, not the whole list: a1 and a2 have already
  // ended, which leaves one.
  std::vector<ProcessInfo> rest = reg.StopAll(true);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].ProcessID, b.ProcessID);
  EXPECT_FALSE(executil::ProcessAlive(b.PID));
}

// Each job sits in a session of its own, where a signal to the leader's process group does not
// arrive. The second also ignores SIGTERM, and an ignored signal stays ignored across exec, so it
// takes the SIGKILL step to end it.
TEST(ProcessRegistry, ForcedStopReapsDescendantsInTheirOwnSessions) {
  ProcessRegistry reg;
  testing::TempDir dir;
  fs::path pids = dir.path() / "pids";
  // The jobs append their pids to one file, given by its full path because this context names no
  // folder. The final wait keeps the shell alive as their parent until the stop.
  ProcessInfo p = MustStart(
      reg, Context::Background(),
      {.Command = "setsid sleep 100 & echo $! >> " + pids.string() +
                  "; setsid sh -c 'trap \"\" TERM; exec sleep 100' & echo $! >> " + pids.string() + "; wait"});
  // The file may not exist yet or may hold just the first pid, so the stop has to wait for two
  // lines; otherwise it could run before the second job exists.
  ASSERT_TRUE(WaitFor([&] {
    auto text = base::ReadFile(pids);
    return text && base::Split(base::TrimSpace(*text), "\n").size() == 2;
  }));
  std::vector<pid_t> jobs = system::testutil::PidsIn(*base::ReadFile(pids));
  ASSERT_TRUE(reg.StopByID(p.ProcessID, true).has_value());
  for (pid_t job : jobs) EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(job); })) << job;
}

TEST(ProcessRegistry, LogFolderPlacement) {
  ProcessRegistry reg;
  // A working folder that does not exist: the temporary folder, and the application's folder.
  ProcessInfo nowhere = MustStart(reg, Context::Background(), {.Command = "true", .WorkDir = "/nonexistent/kv"});
  // The missing folder is not an error: the command runs in the application's folder, which the
  // record shows as an empty CWD.
  EXPECT_EQ(nowhere.CWD, "");
  EXPECT_EQ(fs::path(nowhere.LogPath).parent_path(), fs::temp_directory_path() / "kelvanto-process-logs");

  // A code turn: the repository's folder.
  testing::TempDir repo, bot;
  // The context carries both a bot folder and a repository; code mode is what makes the repository
  // win.
  Context code = workspace::WithCtxValue(InFolder(bot.path()), workspace::kCodeModeKey, true);
  code = workspace::WithCtxValue(code, workspace::kRepoPathKey, repo.path().string());
  ProcessInfo in_repo = MustStart(reg, code, {.Command = "true"});
  EXPECT_EQ(fs::path(in_repo.LogPath).parent_path(), repo.path() / ".kelvanto" / "process-logs");
  // A command of blanks counts as empty and is refused before a process is made.
  EXPECT_EQ(reg.Start(Context::Background(), {.Command = "  "}).error().text(), "command is required");
}

// Returns what git printed on stdout and stderr together. A failure also gives "", the same as a
// clean status, so the expectation inside is what tells the two apart.
std::string Git(const fs::path& dir, std::vector<std::string> args) {
  // The folder option has to stand before the subcommand, hence the insertion at the front.
  args.insert(args.begin(), {"-C", dir.string()});
  auto out = executil::Command("git", std::move(args)).CombinedOutput();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out ? *out : "";
}

TEST(ProcessRegistry, LogFolderStaysOutOfTheUsersRepository) {
  testing::TempDir repo;
  Git(repo.path(), {"init", "-q"});
  fs::create_directories(repo.path() / "web");
  // The file deliberately lacks a final newline. The added pattern must begin on a line of its
  // own, or "*.swp" would turn into "*.swp.kelvanto/" and both patterns would be lost.
  Status wrote = base::WriteFile(repo.path() / ".git" / "info" / "exclude", "# patterns\n*.swp");
  ASSERT_TRUE(wrote);
  ProcessRegistry reg;
  // The first start is in a subfolder and the second at the root, yet a single line is added: a
  // pattern whose one slash is at the end matches at any depth, so it covers web/.kelvanto too.
  MustStart(reg, InFolder(repo.path() / "web"), {.Command = "echo served"});
  MustStart(reg, InFolder(repo.path()), {.Command = "echo again"});
  EXPECT_EQ(*base::ReadFile(repo.path() / ".git" / "info" / "exclude"), "# patterns\n*.swp\n.kelvanto/\n");
  // Listing untracked files one by one would show a log file in either folder, so empty output
  // means that both are excluded.
  EXPECT_EQ(Git(repo.path(), {"status", "--porcelain", "--untracked-files=all"}), "");
  // The logs do exist inside the repository; the clean status above is not due to their being
  // written elsewhere.
  EXPECT_TRUE(fs::exists(repo.path() / "web" / ".kelvanto" / "process-logs"));

  // Outside a repository nothing git-related appears.
  testing::TempDir plain;
  MustStart(reg, InFolder(plain.path()), {.Command = "true"});
  EXPECT_FALSE(fs::exists(plain.path() / ".git"));
}

// Ending what a finished system_run left behind must not reach process_start's processes,
// which are meant to keep running, nor the jobs they started.
TEST(ProcessRegistry, BackgroundProcessesSurviveOtherCommands) {
  testing::TempDir dir;
  ProcessRegistry reg;
  // The final exec turns the shell into the sleep without changing its pid, so server.PID stays
  // the parent of the setsid job.
  ProcessInfo server = MustStart(
      reg, InFolder(dir.path()),
      {.Command = "setsid sleep 100 & " + kelvanto::testing::EscapedSleep(dir.path() / "escaped") + "; exec sleep 101"});
  ASSERT_EQ(server.Status, "running");
  system::SystemRunTool run("open", nullptr);
  // The command leaves a sleep behind, which gives the clean-up after system_run something to end
  // while the server runs in the same folder.
  auto r = run.Execute(InFolder(dir.path()), Json{{"command", "sleep 50 & echo started"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["stdout"], "started");
  EXPECT_TRUE(executil::ProcessAlive(server.PID));
  EXPECT_EQ(reg.InfoByID(server.ProcessID)->Status, "running");
  // Its reaper, which holds what the process orphans.
  const pid_t reaper = executil::ReadProcStat(server.PID)->ppid;
  std::vector<pid_t> jobs;
  for (const executil::ProcStat& st : executil::ListProcesses()) {
    // The server is itself a child of the reaper, so it has to be left out of its own list of
    // jobs.
    if ((st.ppid == server.PID || st.ppid == reaper) && st.pid != server.PID) jobs.push_back(st.pid);
  }
  // Its own background job in a session of its own, and the escaped one its reaper holds.
  EXPECT_EQ(jobs.size(), 2u);
  for (pid_t job : jobs) EXPECT_TRUE(executil::ProcessAlive(job));
  (void)reg.StopAll(true);
  // The jobs are killed directly as well, so that a stop that missed one does not leave sleeps
  // behind after the test.
  for (pid_t job : jobs) ::kill(job, SIGKILL);
  if (pid_t escaped = kelvanto::testing::EscapedPid(dir.path() / "escaped"); escaped > 0) ::kill(escaped, SIGKILL);
}

// What the process started that left its session, environment and descriptors behind lives
// on after the leader has ended, and a stop takes it.
TEST(ProcessRegistry, StopEndsEscapedDescendantsWhichOutliveTheLeader) {
  testing::TempDir dir;
  ProcessRegistry reg;
  // One pid file for each escaped process, since both commands run in the same folder.
  const fs::path stopped = dir.path() / "stopped", ended = dir.path() / "ended";
  ProcessInfo server = MustStart(reg, InFolder(dir.path()),
                                 {.Command = kelvanto::testing::EscapedSleep(stopped) + "; exec sleep 101"});
  ASSERT_EQ(server.Status, "running");
  // Nothing follows the escaped sleep in this command, so the shell ends by itself while the sleep
  // goes on.
  ProcessInfo brief = MustStart(reg, InFolder(dir.path()), {.Command = kelvanto::testing::EscapedSleep(ended)});
  const pid_t left = kelvanto::testing::EscapedPid(ended);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(brief.PID); })) << "the leader did not end";
  EXPECT_TRUE(executil::ProcessAlive(left)) << "the leader's end took what it started";
  // The record follows what the process started, not just its leader: it stays "running" although
  // brief.PID is gone, and can therefore still be stopped.
  EXPECT_EQ(reg.InfoByID(brief.ProcessID)->Status, "running");

  // The two pairs cover a stop with the leader already gone (brief) and one with the leader still
  // there (server).
  for (const auto& [p, pid] : {std::pair(brief, left), std::pair(server, kelvanto::testing::EscapedPid(stopped))}) {
    ASSERT_GT(pid, 0);
    auto stop = reg.StopByID(p.ProcessID, /*force=*/true);
    ASSERT_TRUE(stop) << stop.error().text();
    EXPECT_EQ(stop->Status, "exited");
    EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(pid); })) << "process_stop left it";
    // Clean-up for a failed expectation; after a working stop there is nothing left to kill.
    if (executil::ProcessAlive(pid)) ::kill(pid, SIGKILL);
  }
}

// A leader that starts its server and returns: the server lives until process_stop, its
// owner's stop or the quit, and is then ended.
TEST(ProcessRegistry, ServerOfALeaderThatReturnedLivesUntilItIsStopped) {
  // The ways a server may be ended: a stop by identifier, a stop by owner, and the destruction of
  // the registry.
  enum class End { kStop, kOwner, kQuit };
  // The commands detach in different ways: a new session, a plain background job of an inner
  // shell, and nohup with its streams redirected. Each server leaves its pid in server.pid, where
  // the test finds it.
  struct Case {
    std::string command;
    End end;
  } cases[] = {
      {"setsid -f sh -c 'echo $$ > server.pid; exec sleep 300'", End::kStop},
      {"sh -c 'sleep 300 & echo $! > server.pid'", End::kOwner},
      {"nohup python3 app.py </dev/null >/dev/null 2>&1 &", End::kQuit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::TempDir dir;
    ASSERT_TRUE(base::WriteFile(dir.path() / "app.py",
                                "import os, time\nopen('server.pid', 'w').write(str(os.getpid()))\ntime.sleep(300)\n"));
    // Held by pointer so that the quit case can destroy the registry while the folder and the
    // checks after it live on.
    auto reg = std::make_unique<ProcessRegistry>();
    ProcessInfo p = MustStart(*reg, InFolder(dir.path()), {.Command = c.command, .OwnerKey = "bot:s"});
    EXPECT_EQ(p.Status, "running");
    pid_t server = 0;
    // The predicate also stores the pid it finds. The file can exist before its content does, so
    // the wait is for a positive number, not for the file.
    ASSERT_TRUE(WaitFor([&] { return (server = kelvanto::testing::EscapedPid(dir.path() / "server.pid")) > 0; }));
    EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(p.PID); })) << "the leader did not return";
    EXPECT_TRUE(executil::ProcessAlive(server)) << "the server ended with its leader";
    EXPECT_EQ(reg->InfoByID(p.ProcessID)->Status, "running");
    switch (c.end) {
      case End::kStop:
        // No force is needed, because sleep keeps the default action for SIGTERM and ends on it.
        ASSERT_TRUE(reg->StopByID(p.ProcessID, /*force=*/false));
        break;
      case End::kOwner:
        EXPECT_EQ(reg->StopByOwner("bot:s", /*force=*/true).size(), 1u);
        break;
      case End::kQuit:
        // The destructor stands for the application's quit: it kills what still runs and waits for
        // the waiters.
        reg.reset();
        break;
    }
    EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(server); })) << "the server outlived its end";
    if (executil::ProcessAlive(server)) ::kill(server, SIGKILL);
  }
}

// The keeper a process runs under, killed by the process itself (`kill -9 $PPID`), changes
// nothing: what the process started lives on, and ends at the quit.
TEST(ProcessRegistry, KilledKeeperLeavesNothingAfterTheQuit) {
  testing::TempDir dir;
  auto reg = std::make_unique<ProcessRegistry>();
  // One job stays in the shell's session and one gets its own. The shell keeps the PPID value it
  // started with, so the loop watches the killed keeper's pid and writes keeper-gone after that
  // pid has disappeared.
  ProcessInfo p = MustStart(*reg, InFolder(dir.path()),
                            {.Command = "sleep 300 & echo $! > job; setsid sleep 301 & echo $! >> job; "
                                        "kill -9 $PPID; while kill -0 $PPID 2>/dev/null; do :; done; "
                                        "echo > keeper-gone; wait"});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir.path() / "keeper-gone"); }));
  // Both pids were written before the keeper was killed, so once keeper-gone exists the file is
  // complete and one read is enough.
  std::vector<pid_t> jobs = system::testutil::PidsIn(*base::ReadFile(dir.path() / "job"));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(executil::ProcessAlive(p.PID));
  EXPECT_EQ(reg->InfoByID(p.ProcessID)->Status, "running");
  // The quit must find both jobs without the keeper's help.
  reg.reset();
  for (pid_t job : jobs) {
    EXPECT_TRUE(WaitFor([&] { return !executil::ProcessAlive(job); })) << "job " << job << " outlived the quit";
    if (executil::ProcessAlive(job)) ::kill(job, SIGKILL);
  }
}

// Whether the process waits for a signal with no time limit (rt_sigtimedwait without a
// time-out, as /proc shows the call it is blocked in): nothing is due to happen by itself.
bool WaitsForSignalsOnly(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  // A process that has gone or cannot be read counts as not waiting, so a polling caller tries
  // again.
  if (!text) return false;
  std::istringstream in(*text);
  // A process that is not blocked shows a word in place of the call number. The number then fails
  // to parse, the texts stay empty, and the answer is false.
  long nr = -1;
  std::string set, info, timeout;
  in >> nr >> set >> info >> timeout;
  // The third argument is the pointer to the time limit; a null pointer, printed as 0x0, means to
  // wait for ever.
  return nr == SYS_rt_sigtimedwait && timeout == "0x0";
}

// A stop without force only asks: a server that ignores SIGTERM stays, "running", after its
// leader ended, until a forced stop. One that honours it ends at the polite stop.
TEST(ProcessRegistry, APoliteStopOnlyAsks) {
  for (bool ignores : {true, false}) {
    SCOPED_TRACE(ignores ? "ignores SIGTERM" : "honours SIGTERM");
    testing::TempDir dir;
    // Not named like another test's server: `pkill -f server.py` there must not reach it.
    ASSERT_TRUE(base::WriteFile(dir.path() / "polite_stop.py",
                                "import os, signal, sys\n"
                                "def term(*_):\n"
                                "    open('term', 'a').write('x')\n"
                                "    if sys.argv[1] == 'honours': sys.exit(0)\n"
                                "signal.signal(signal.SIGTERM, term)\n"
                                "open('server.pid', 'w').write(str(os.getpid()))\n"
                                "while True: signal.pause()\n"));
    ProcessRegistry reg;
    // The server is forked into its own session and the shell returns at once; the argument picks
    // how the handler treats SIGTERM. In both modes it first writes to the term file, the proof
    // that the signal arrived.
    ProcessInfo p = MustStart(reg, InFolder(dir.path()),
                              {.Command = std::string("setsid -f python3 polite_stop.py ") + (ignores ? "ignores" : "honours")});
    pid_t server = 0;
    ASSERT_TRUE(WaitFor([&] { return (server = kelvanto::testing::EscapedPid(dir.path() / "server.pid")) > 0; }));
    // With the leader gone, the server is what remains for the stop to reach.
    ASSERT_TRUE(WaitFor([&] { return !executil::ProcessAlive(p.PID); })) << "the leader did not return";
    auto stopped = reg.StopByID(p.ProcessID, /*force=*/false);
    ASSERT_TRUE(stopped);
    // The server has the request; its keeper has passed it on and decides what comes next.
    ASSERT_TRUE(WaitFor([&] { return !base::ReadFile(dir.path() / "term").value_or("").empty(); }));
    if (!ignores) {
      // A polite stop may return before the end is recorded, so the status is polled here, unlike
      // after a forced stop.
      EXPECT_TRUE(WaitFor([&] { return reg.InfoByID(p.ProcessID)->Status == "exited"; }));
      EXPECT_FALSE(executil::ProcessAlive(server));
      continue;
    }
    // The server's first parent has ended, so its parent now is the process that adopted it. A pid
    // above 1 shows that this is the keeper and not init.
    const pid_t keeper = executil::ReadProcStat(server).value_or(executil::ProcStat{}).ppid;
    ASSERT_GT(keeper, 1);
    // A keeper waiting with a time limit might still kill the server when the limit passes.
    // Checking that the server lives proves something only after the keeper waits without one.
    EXPECT_TRUE(WaitFor([&] { return WaitsForSignalsOnly(keeper); })) << "the keeper is about to end the server";
    EXPECT_TRUE(executil::ProcessAlive(server)) << "the polite stop ended the server";
    EXPECT_EQ(reg.InfoByID(p.ProcessID)->Status, "running");
    // The handler survives SIGTERM again, so this stop has to go on to SIGKILL.
    auto forced = reg.StopByID(p.ProcessID, /*force=*/true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->Status, "exited");
    EXPECT_FALSE(executil::ProcessAlive(server));
    if (executil::ProcessAlive(server)) ::kill(server, SIGKILL);
  }
}

}  // namespace
}  // namespace kelvanto::tools::process
