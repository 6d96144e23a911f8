#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "executil/cmd_state.h"
#include "executil/process_tree.h"
#include "tests/support/escaped_process.h"
#include "tests/support/temp_home.h"

namespace kelvanto::executil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedSnapshotEnv;
using testing::TempDir;

// Reads one line (without its "\n") from a blocking descriptor; empty at end of file.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// True once the process behind a pidfd has ended, or a pipe is readable or closed; waits at
// most 10 s for the kernel to finish delivering a kill (the bound only turns a hang into a
// failure).
bool Ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// A /proc file, or "" once its process is gone. A process may end while its file is read, and
// the read then fails with ESRCH, which a stream reports by throwing.
std::string ReadProcFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Processes of the group that have not ended (zombies have).
std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> live;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadProcFile(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
  }
  return live;
}

bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

Cmd Shell(std::string script) { return Command("sh", {"-c", std::move(script)}); }

// A leader that exits 7 on SIGTERM with a background job that ignores SIGTERM. Prints the
// job's pid and, from the job once it ignores SIGTERM, "ready".
constexpr const char* kStubbornJob =
    "trap 'exit 7' TERM; sh -c 'trap \"\" TERM; echo ready; exec sleep 300' & echo $!; wait";

// Reads the two lines kStubbornJob prints, in either order; a pidfd of the job.
int StubbornJobPidfd(int out) {
  std::string a = ReadLine(out), b = ReadLine(out);
  if (a == "ready") std::swap(a, b);
  EXPECT_EQ(b, "ready");
  return PidfdOpen(std::stoi(a));
}

// For tests that would hang on a deadlock: the bound turns the hang into a failure.
Cmd BoundedShell(std::string script) {
  return CommandContext(Context::Background().WithTimeout(60s), "sh", {"-c", std::move(script)});
}

// --- Ending with the context.

TEST(CommandContextTest, CancelKillsTheWholeGroupIncludingGrandchildren) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Cmd cmd = CommandContext(ctx, "bash", {"-c", "sleep 300 & echo $!; sleep 300 & echo $!; echo ready; wait"});
  cmd.SetStdout(Stream::Pipe());
  ASSERT_TRUE(cmd.Start());
  const pid_t leader = cmd.Pid();
  std::vector<int> pidfds;
  for (int i = 0; i < 2; ++i) {
    pid_t grandchild = std::stoi(ReadLine(cmd.StdoutPipe()));
    pidfds.push_back(PidfdOpen(grandchild));
    ASSERT_GE(pidfds.back(), 0) << "grandchild " << grandchild << " already gone";
  }
  ASSERT_EQ(ReadLine(cmd.StdoutPipe()), "ready");
  ASSERT_GE(LiveMembers(leader).size(), 3u);

  cancel();
  // The kill happens at cancel time, not in Wait: a reader of the pipe gets end of file
  // once the whole group is gone (a surviving grandchild would keep it open).
  ASSERT_TRUE(Ended(cmd.StdoutPipe())) << "pipe still open after cancel";
  EXPECT_EQ(ReadAll(cmd.StdoutPipe()), "");
  Status st = cmd.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: killed");
  EXPECT_TRUE(is(st.error(), ErrorKind::kCanceled));
  EXPECT_EQ(cmd.ExitCode(), -1);
  for (int fd : pidfds) {
    EXPECT_TRUE(Ended(fd));
    ::close(fd);
  }
  EXPECT_EQ(LiveMembers(leader), std::vector<pid_t>{});
  EXPECT_TRUE(Reaped(leader));
}

TEST(CommandContextTest, DeadlineKillsAndEndedContextStartsNothing) {
  Cmd cmd = CommandContext(Context::Background().WithTimeout(100ms), "sleep", {"300"});
  Status st = cmd.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: killed");
  EXPECT_TRUE(is(st.error(), ErrorKind::kDeadline));
  EXPECT_TRUE(Reaped(cmd.Pid()));

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  Cmd late = CommandContext(ctx, "sleep", {"300"});
  st = late.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(late.Pid(), 0);
}

TEST(CommandContextTest, CancelGraceSendsTermFirstAndLeavesNothingBehind) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Cmd cmd = CommandContext(ctx, "sh", {"-c", kStubbornJob});
  cmd.SetStdout(Stream::Pipe()).SetCancelGrace(30s);
  ASSERT_TRUE(cmd.Start());
  int job = StubbornJobPidfd(cmd.StdoutPipe());
  ASSERT_GE(job, 0);
  cancel();
  Status st = cmd.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 7");
  EXPECT_TRUE(is(st.error(), ErrorKind::kCanceled));
  EXPECT_TRUE(Ended(job));
  ::close(job);
}

// --- How the child is set up.

TEST(CmdTest, ChildLeadsANewSessionAndProcessGroup) {
  Cmd cmd = Command("cat");
  cmd.SetStdin(Stream::Pipe());
  ASSERT_TRUE(cmd.Start());
  const pid_t pid = cmd.Pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getpgid(0), pid);
  cmd.CloseStdin();
  EXPECT_TRUE(cmd.Wait());
  EXPECT_EQ(cmd.ExitCode(), 0);
  EXPECT_TRUE(Reaped(pid));
}

TEST(CmdTest, StdinIsDevNullAndOnlyStandardDescriptorsAreInherited) {
  // A descriptor without O_CLOEXEC, as a careless library would leave one.
  int leaked = ::dup(1);
  ASSERT_GE(leaked, 3);
  Cmd cmd = Shell(fmt::format(
      "readlink /proc/self/fd/0; cat; [ -e /proc/$$/fd/{} ] && echo leaked || echo closed", leaked));
  Result<std::string> out = cmd.Output();
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "/dev/null\nclosed\n");
}

TEST(CmdTest, DirectoryAndEnvironment) {
  TempDir dir;
  Cmd cmd = Shell("pwd; echo \"$KV_A\"; echo \"${HOME-unset}\"");
  cmd.SetDir(dir.path()).SetEnv({"KV_A=1"});
  Result<std::string> out = cmd.Output();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, dir.path().string() + "\n1\nunset\n");

  // Set in the environment snapshot only: a child given no environment gets the snapshot.
  ScopedSnapshotEnv inherited("KV_B", "2");
  EXPECT_EQ(Shell("echo \"$KV_B\"").Output().value_or("?"), "2\n");

  Cmd missing = Shell("true");
  missing.SetDir(dir.path() / "nope");
  Status st = missing.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "chdir " + (dir.path() / "nope").string() + ": no such file or directory");
}

// --- Output.

TEST(CmdTest, LargeStdoutAndStderrAreBothCapturedWithoutDeadlock) {
  // Reading one stream to its end before the other would block the child on the other pipe.
  Cmd cmd = BoundedShell(
      "head -c 2000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2; "
      "printf end");
  cmd.SetStdout(Stream::Capture()).SetStderr(Stream::Capture());
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(cmd.CapturedStdout().size(), 2000003u);
  EXPECT_EQ(cmd.CapturedStdout().find_first_not_of('o'), 2000000u);
  EXPECT_TRUE(cmd.CapturedStdout().ends_with("end"));
  EXPECT_EQ(cmd.CapturedStderr(), std::string(3000000, 'e'));
}

TEST(CmdTest, LargeStdinTextIsFedWhileOutputIsRead) {
  std::string text;
  for (int i = 0; text.size() < 3000000; ++i) text += fmt::format("line {}\n", i);
  Cmd cmd = BoundedShell("cat");
  cmd.SetStdin(Stream::Text(text));
  Result<std::string> out = cmd.Output();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, text);

  // A child that never reads its stdin must not make us fail or hang.
  Cmd ignores = Shell("echo hi");
  ignores.SetStdin(Stream::Text(text));
  EXPECT_EQ(ignores.Output().value_or("?"), "hi\n");
}

TEST(CmdTest, CombinedOutputKeepsTheOrderOfWrites) {
  Result<std::string> out = Shell("echo a; echo b >&2; echo c").CombinedOutput();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "a\nb\nc\n");
}

TEST(CmdTest, WriterGetsBothStreamsAndFilesTruncateOrAppend) {
  std::string seen;
  auto sink = [&seen](std::string_view chunk) { seen.append(chunk); };
  Cmd cmd = Shell("printf out; printf err >&2");
  cmd.SetStdout(Stream::Writer(sink)).SetStderr(Stream::Writer(sink));
  ASSERT_TRUE(cmd.Run());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "eorrtu");

  TempDir dir;
  const fs::path log = dir.path() / "log.txt";
  ASSERT_TRUE(base::WriteFile(log, "old contents\n"));
  Cmd first = Shell("echo one; echo two >&2");
  first.SetStdout(Stream::File(log)).SetStderr(Stream::ToStdout());
  ASSERT_TRUE(first.Run());
  Cmd second = Shell("echo three");
  second.SetStdout(Stream::File(log, /*append=*/true));
  ASSERT_TRUE(second.Run());
  EXPECT_EQ(base::ReadFile(log).value_or("?"), "one\ntwo\nthree\n");
}

TEST(CmdTest, WaitDelayStopsWaitingForOutputHeldByABackgroundJob) {
  Cmd cmd = Shell("sleep 300 & echo $!");
  cmd.SetStdout(Stream::Capture()).SetWaitDelay(100ms);
  Status st = cmd.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exec: WaitDelay expired before I/O complete");
  pid_t job = std::stoi(cmd.CapturedStdout());
  EXPECT_EQ(::kill(job, SIGKILL), 0);
}

// --- Start errors, exit status, Stop and Kill.

TEST(CmdTest, StartErrors) {
  TempDir dir;
  const fs::path plain = dir.path() / "plain";
  ASSERT_TRUE(base::WriteFile(plain, "#!/bin/sh\n"));
  struct Case {
    std::string program, want;
  } cases[] = {
      {"kv-no-such-program-7f3a", "exec: \"kv-no-such-program-7f3a\": executable file not found in $PATH"},
      {"/nonexistent/kv-prog", "fork/exec /nonexistent/kv-prog: no such file or directory"},
      {plain.string(), "fork/exec " + plain.string() + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Cmd cmd = Command(c.program, {"x"});  // making the command never fails
    EXPECT_EQ(cmd.Args(), (std::vector<std::string>{c.program, "x"}));
    Status st = cmd.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(cmd.Pid(), 0);
  }
  Cmd bad = Command("cat");
  bad.SetStdin(Stream::Capture());
  EXPECT_FALSE(bad.Start());
}

TEST(CmdTest, ExitStatusTexts) {
  struct Case {
    std::string script, error;  // error empty: success
    int code;
  } cases[] = {
      {"exit 0", "", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -KILL $$", "signal: killed", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Cmd cmd = Shell(c.script);
    Status st = cmd.Run();
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_EQ(cmd.ExitCode(), c.code);
    Status again = cmd.Wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "exec: Wait was already called");
    Status restart = cmd.Start();
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().text(), "exec: already started");
  }
}

TEST(CmdTest, StopAndKillWhileAnotherThreadWaits) {
  struct Case {
    std::string name, script;
    std::function<Status(Cmd&)> end;
    std::string want;
  } cases[] = {
      // The trap runs: SIGTERM came first and was waited for; the job ignoring it is killed.
      {"polite", kStubbornJob, [](Cmd& c) { return c.Stop(30s); }, "exit status 7"},
      // SIGTERM ignored (also by both sleeps): SIGKILL to the group after the grace period.
      {"escalates", "trap '' TERM; sleep 300 & echo $!; exec sleep 300", [](Cmd& c) { return c.Stop(50ms); },
       "signal: killed"},
      {"kill", "sleep 300 & echo $!; exec sleep 300", [](Cmd& c) { return c.Kill(); }, "signal: killed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = Shell(c.script);
    cmd.SetStdout(Stream::Pipe());
    ASSERT_TRUE(cmd.Start());
    int job = c.name == "polite" ? StubbornJobPidfd(cmd.StdoutPipe())
                                 : PidfdOpen(std::stoi(ReadLine(cmd.StdoutPipe())));
    ASSERT_GE(job, 0);
    Status waited;
    std::thread waiter([&] { waited = cmd.Wait(); });
    EXPECT_TRUE(c.end(cmd));
    waiter.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), c.want);
    EXPECT_TRUE(Ended(job)) << "background job of the group survived";
    ::close(job);
    EXPECT_TRUE(c.end(cmd)) << "ending a reaped command is a no-op";
  }
}

TEST(CmdTest, DestroyingAnUnwaitedCommandKillsAndReapsItsGroup) {
  pid_t leader = 0;
  int leader_fd = -1, job_fd = -1;
  {
    Cmd cmd = Shell("sleep 300 & echo $!; wait");
    cmd.SetStdout(Stream::Pipe());
    ASSERT_TRUE(cmd.Start());
    leader = cmd.Pid();
    job_fd = PidfdOpen(std::stoi(ReadLine(cmd.StdoutPipe())));
    leader_fd = PidfdOpen(leader);
    ASSERT_GE(job_fd, 0);
    ASSERT_GE(leader_fd, 0);
  }
  EXPECT_TRUE(Reaped(leader));
  EXPECT_TRUE(Ended(leader_fd));
  EXPECT_TRUE(Ended(job_fd));
  EXPECT_EQ(LiveMembers(leader), std::vector<pid_t>{});
  ::close(leader_fd);
  ::close(job_fd);
}

// State and parent of a process; state 0 once it is gone.
std::pair<char, pid_t> StateAndParent(pid_t pid) {
  std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

// Bounded polling: the bound only turns a hang into a failure.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// The command of a process: its name as /proc shows it.
std::string CommandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// --- Under a reaper of its own.

// The program leads its own session as without a reaper; its parent is the reaper, never us,
// and Wait reads the program's own end.
TEST(Reaper, WaitReadsTheProgramsEnd) {
  struct Case {
    const char* script;
    const char* error;  // empty: success
    int exit_code;
  } cases[] = {
      {"exit 0", "", 0},
      {"exit 7", "exit status 7", 7},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -SEGV $$", "signal: segmentation fault", -1},
  };
  for (const Case& c : cases) {
    Cmd cmd = Command("/bin/sh", {"-c", std::string("read x; ") + c.script});
    cmd.SetStdin(Stream::Pipe()).SetReaper(1s);
    ASSERT_TRUE(cmd.Start()) << c.script;
    const pid_t pid = cmd.Pid();
    EXPECT_EQ(::getpgid(pid), pid) << c.script;
    EXPECT_EQ(::getsid(pid), pid) << c.script;
    const pid_t parent = StateAndParent(pid).second;
    EXPECT_NE(parent, ::getpid()) << c.script;
    EXPECT_EQ(CommandName(parent), "kelvanto-reaper") << c.script;
    cmd.CloseStdin();
    Status st = cmd.Wait();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.script;
    EXPECT_EQ(cmd.ExitCode(), c.exit_code) << c.script;
    EXPECT_TRUE(Reaped(pid));
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a reaper left to us";
  EXPECT_EQ(errno, ECHILD);
}

// What the command's descendants orphan comes to its reaper, not to us, and ends once the
// command has, before Wait returns; a process orphaned meanwhile by something else (a URL
// opener's handler) is no part of it and lives on.
TEST(Reaper, EscapedDescendantsEndWithTheirCommandAndNothingElseDoes) {
  TempDir dir;
  const fs::path escaped_file = dir.path() / "escaped", opened_file = dir.path() / "opened";
  Cmd cmd = Command("/bin/sh", {"-c", "read x; " + kelvanto::testing::EscapedSleep(escaped_file) + "; read y; exit 3"});
  cmd.SetStdin(Stream::Pipe()).SetReaper(2s);
  ASSERT_TRUE(cmd.Start());

  ASSERT_TRUE(Command("/bin/sh", {"-c", "sleep 300 & echo $! > " + opened_file.string()}).Run());
  const pid_t opened = kelvanto::testing::EscapedPid(opened_file);
  ASSERT_GT(opened, 0);

  ASSERT_TRUE(::write(cmd.StdinPipe(), "go\n", 3) == 3);
  pid_t escaped = 0;
  ASSERT_TRUE(Eventually([&] { return (escaped = kelvanto::testing::EscapedPid(escaped_file)) > 0; }));
  const pid_t holder = StateAndParent(escaped).second;
  EXPECT_EQ(CommandName(holder), "kelvanto-reaper") << "held by " << holder;

  cmd.CloseStdin();
  Status st = cmd.Wait();
  EXPECT_EQ(st ? std::string() : st.error().text(), "exit status 3");
  EXPECT_FALSE(ProcessAlive(escaped)) << "the command's escaped descendant outlived it";
  EXPECT_TRUE(ProcessAlive(opened)) << "the command's end took a process that was not its own";
  for (pid_t pid : {opened, escaped}) {
    if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
  }
}

// Each way of ending a command reaches what escaped its session, and the pipes end with it.
TEST(Reaper, CancelStopAndKillEndTheWholeTree) {
  enum class How { kCancel, kStop, kKill };
  struct Case {
    How how;
    const char* error;
  } cases[] = {{How::kCancel, "signal: killed"}, {How::kStop, "signal: terminated"}, {How::kKill, "signal: killed"}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path escaped_file = dir.path() / "escaped";
    auto [ctx, cancel] = Context::Background().WithCancel();
    Cmd cmd = CommandContext(ctx, "/bin/sh",
                             {"-c", kelvanto::testing::EscapedSleep(escaped_file) + "; echo ready; exec sleep 300"});
    cmd.SetStdout(Stream::Pipe()).SetReaper(30s);
    ASSERT_TRUE(cmd.Start());
    ASSERT_EQ(ReadLine(cmd.StdoutPipe()), "ready");
    base::UniqueFd escaped(PidfdOpen(kelvanto::testing::EscapedPid(escaped_file)));
    ASSERT_TRUE(escaped);
    if (c.how == How::kCancel) {
      cancel();
    } else {
      ASSERT_TRUE(c.how == How::kStop ? cmd.Stop(30s) : cmd.Kill());
    }
    Status st = cmd.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(is(st.error(), ErrorKind::kCanceled), c.how == How::kCancel);
    EXPECT_TRUE(Ended(escaped.get()));
    EXPECT_TRUE(Ended(cmd.StdoutPipe()));
  }
}

// At the end of the application every command still under a reaper ends with its tree; a
// released program lives on.
TEST(Reaper, EndAllLeftoversEndsRunningCommandsNotReleasedOnes) {
  TempDir dir;
  const fs::path escaped_file = dir.path() / "escaped";
  Cmd cmd = Command("/bin/sh", {"-c", kelvanto::testing::EscapedSleep(escaped_file) + "; echo ready; exec sleep 300"});
  cmd.SetStdout(Stream::Pipe()).SetReaper(2s);
  ASSERT_TRUE(cmd.Start());
  ASSERT_EQ(ReadLine(cmd.StdoutPipe()), "ready");
  base::UniqueFd escaped(PidfdOpen(kelvanto::testing::EscapedPid(escaped_file)));
  ASSERT_TRUE(escaped);
  Cmd released = Command("sleep", {"300"});
  ASSERT_TRUE(released.Start());
  const pid_t kept = released.Pid();
  released.Release();

  endAllLeftovers(2s);
  EXPECT_TRUE(Ended(escaped.get()));
  EXPECT_EQ(cmd.Wait().error().text(), "signal: terminated");
  EXPECT_TRUE(ProcessAlive(kept));
  ::kill(kept, SIGKILL);
  // A later start reaps it.
  ASSERT_TRUE(Eventually([&] { return StateAndParent(kept).first == 'Z'; }));
  ASSERT_TRUE(Command("true").Run());
  EXPECT_TRUE(Reaped(kept));
}

// A child with a parent-death signal or a reaper is started by fork on another thread rather
// than by posix_spawn; what it gets must not differ.
TEST(ParentDeath, SameChildEitherWay) {
  TempDir dir;
  std::string outputs[3];
  for (int i = 0; i < 3; ++i) {
    Cmd cmd = Command("/bin/sh", {"-c", "pwd; echo \"$X\"; cat; ls /proc/self/fd | tr '\\n' ' '"});
    if (i == 1) cmd.SetParentDeathSignal(SIGKILL);
    if (i == 2) cmd.SetReaper(1s);
    cmd.SetDir(dir.path()).SetEnv({"X=1", "PATH=/usr/bin:/bin"}).SetStdin(Stream::Text("in\n"));
    auto out = cmd.Output();
    ASSERT_TRUE(out) << out.error().text();
    outputs[i] = *out;
  }
  EXPECT_EQ(outputs[0], fs::canonical(dir.path()).string() + "\n1\nin\n0 1 2 3 ");
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(outputs[2], outputs[0]);

  // Failures read the same, and leave no child behind.
  fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "data";
  for (int i = 0; i < 3; ++i) {
    Cmd cmd = Command(plain.string());
    if (i == 1) cmd.SetParentDeathSignal(SIGKILL);
    if (i == 2) cmd.SetReaper(1s);
    Status st = cmd.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "fork/exec " + plain.string() + ": permission denied");
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A tool's process ends with the application, also when the application is killed outright,
// but not when the thread that started it ends (a turn's thread ends long before a server the
// turn started should). Without the signal the child outlives the application. Under a
// reaper, so does what the child started in a session of its own, also while someone holds
// the reaper's processes stopped.
TEST(ParentDeath, ChildEndsWithTheApplicationNotWithTheStartingThread) {
  struct Case {
    const char* mode;
    bool ends;
    int stopped_keepers = 0;  // stopped before the kill: the one we started, then the inner one too
  } cases[] = {{"kill", true}, {"none", false}, {"reaper", true}, {"reaper", true, 1}, {"reaper", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stopped_keepers) + " keepers stopped");
    Cmd helper = Command(KV_DEATH_HELPER, {c.mode});
    helper.SetStdout(Stream::Pipe());
    ASSERT_TRUE(helper.Start());
    std::istringstream line(ReadLine(helper.StdoutPipe()));
    std::string state;
    pid_t child = 0;
    line >> state >> child;
    ASSERT_GT(child, 0) << c.mode;
    EXPECT_EQ(state, "alive") << c.mode;
    if (c.stopped_keepers > 0) {
      // The job's parent is the program; above it the inner keeper, then the outer one.
      std::vector<pid_t> chain;
      for (pid_t p = StateAndParent(child).second; p > 1 && p != helper.Pid(); p = StateAndParent(p).second) {
        chain.push_back(p);
      }
      ASSERT_EQ(chain.size(), 3u) << "not program, inner and outer keeper";
      for (int i = 0; i < c.stopped_keepers; ++i) {
        // The outer one first: a running outer keeper continues a stopped inner one at once.
        const pid_t keeper = chain[chain.size() - 1 - i];
        ASSERT_EQ(CommandName(keeper), "kelvanto-reaper");
        ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
        ASSERT_TRUE(Eventually([&] { return StateAndParent(keeper).first == 'T'; }));
      }
    }
    ASSERT_TRUE(helper.Kill());
    EXPECT_EQ(helper.Wait().error().text(), "signal: killed");
    auto ended = [&] {
      char st = StateAndParent(child).first;
      return st == 0 || st == 'Z';
    };
    if (c.ends) {
      EXPECT_TRUE(Eventually(ended)) << "the child outlived the application";
      if (!ended()) ::kill(child, SIGKILL);
    } else {
      EXPECT_FALSE(ended());
      ::kill(child, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace kelvanto::executil
