// The keeper a command runs under (Cmd::SetReaper), as the command and the user see it: what
// its list of processes shows, and what happens when the keeper is killed or stopped by
// someone else, or its program file is gone.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "executil/cmd_state.h"
#include "executil/process_tree.h"
#include "tests/support/temp_home.h"

// Helpers in a namespace of their own: the unity build joins this file with executil_test.cpp.
namespace kelvanto::executil::keeper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string Line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Bounded polling: the bound only turns a hang into a failure.
bool Soon(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Whether the process behind a pidfd has ended (waits at most 10 s for a kill to land).
bool Gone(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

char State(pid_t pid) {
  auto st = ReadProcStat(pid);
  return st ? st->state : 0;
}

std::string CommandLine(pid_t pid) {
  return base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

// The processes between the program and us: its keeper, innermost first.
std::vector<pid_t> KeepersOf(pid_t program) {
  std::vector<pid_t> keepers;
  for (auto st = ReadProcStat(program); st && st->ppid > 1 && st->ppid != ::getpid(); st = ReadProcStat(st->ppid)) {
    keepers.push_back(st->ppid);
  }
  return keepers;
}

TEST(Keeper, NothingOfTheCommandShowsInItsArguments) {
  Cmd cmd = Command("/bin/sh", {"-c", "read x; echo unmistakable-7499"});
  cmd.SetStdin(Stream::Pipe()).SetReaper(1s);
  ASSERT_TRUE(cmd.Start());
  const std::vector<pid_t> keepers = KeepersOf(cmd.Pid());
  ASSERT_FALSE(keepers.empty());
  for (pid_t k : keepers) EXPECT_EQ(CommandLine(k), std::string("kelvanto-reaper\0", 16)) << k;
  cmd.CloseStdin();
  EXPECT_TRUE(cmd.Wait());
}

// Whichever of its keeper's processes is killed or stopped (by the command: `kill -9 $PPID`,
// or by a task manager), the command's tree ends with the command or at its time-out, never
// later, and a killed inner keeper changes nothing for the command at all.
TEST(Keeper, AKilledOrStoppedKeeperLeavesNothingAfterTheCall) {
  struct Case {
    const char* name;
    int sig;
    bool outer;          // the keeper's process we started, rather than the program's parent
    bool finish;         // let the program end by itself
    const char* error;
  } cases[] = {
      {"kill inner", SIGKILL, false, true, "exit status 3"},
      {"kill outer", SIGKILL, true, false, "signal: killed"},
      {"stop inner", SIGSTOP, false, true, "exit status 3"},
      // Nothing reaps the program's end until the time-out continues the keeper.
      {"stop outer", SIGSTOP, true, true, "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = CommandContext(Context::Background().WithTimeout(3s), "/bin/sh",
                             {"-c", "sleep 300 >/dev/null & echo $!; setsid sleep 301 >/dev/null & echo $!; "
                                    "read x; exit 3"});
    cmd.SetStdin(Stream::Pipe()).SetStdout(Stream::Pipe()).SetReaper(1s);
    ASSERT_TRUE(cmd.Start());
    base::UniqueFd jobs[2] = {base::UniqueFd(PidfdOpen(std::stoi(Line(cmd.StdoutPipe())))),
                              base::UniqueFd(PidfdOpen(std::stoi(Line(cmd.StdoutPipe()))))};
    ASSERT_TRUE(jobs[0] && jobs[1]);
    const std::vector<pid_t> keepers = KeepersOf(cmd.Pid());
    ASSERT_FALSE(keepers.empty());
    const pid_t keeper = c.outer ? keepers.back() : keepers.front();
    ASSERT_EQ(::kill(keeper, c.sig), 0);
    if (c.sig == SIGKILL && !c.outer) {
      ASSERT_TRUE(Soon([&] { return ReadProcStat(cmd.Pid()).value_or(ProcStat{}).ppid != keeper; }));
      EXPECT_TRUE(ProcessAlive(cmd.Pid())) << "the keeper's death ended the command";
    }
    if (c.finish) cmd.CloseStdin();
    auto waited = std::async(std::launch::async, [&] { return cmd.Wait(); });
    const bool ended = waited.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the call never ended";
    if (!ended) {
      for (pid_t k : keepers) ::kill(k, SIGCONT);
    }
    Status st = waited.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    for (const base::UniqueFd& job : jobs) EXPECT_TRUE(Gone(job.get())) << "a job outlived the call";
  }
}

// A stop, and the end of what a program left, continue a stopped process after SIGTERM, so
// that it ends then, running its own clean-up, rather than at the SIGKILL much later.
TEST(Keeper, StoppedProcessesAreContinuedAfterTheTerminationSignal) {
  const std::string stopped_self = "trap 'echo cleaned; exit 5' TERM; kill -STOP $$; sleep 300";
  struct Case {
    const char* name;
    std::string script;
    bool reaper;
    bool stop;  // Stop the program; otherwise it exits and leaves a stopped job
    const char* error;
  } cases[] = {
      {"plain stop", stopped_self, false, true, "exit status 5"},
      {"stop under a keeper", stopped_self, true, true, "exit status 5"},
      {"a stopped job left",
       "sh -c 'trap \"echo cleaned; exit 5\" TERM; kill -STOP $$; sleep 300' & "
       "until [ \"$(cut -d' ' -f3 /proc/$!/stat)\" = T ]; do :; done",
       true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Grace periods far longer than the clean-up takes: a SIGKILL would come too late.
    Cmd cmd = Command("/bin/sh", {"-c", c.script});
    cmd.SetStdout(Stream::Capture());
    if (c.reaper) cmd.SetReaper(30s);
    ASSERT_TRUE(cmd.Start());
    if (c.stop) {
      ASSERT_TRUE(Soon([&] { return State(cmd.Pid()) == 'T'; }));
      ASSERT_TRUE(cmd.Stop(30s));
    }
    Status st = cmd.Wait();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error);
    EXPECT_EQ(cmd.CapturedStdout(), "cleaned\n");
  }
}

// The keeper's program file removed or made unrunnable under a running application (an
// upgrade): the error names the keeper, not the command's program.
TEST(Keeper, AKeeperThatCannotRunIsNamed) {
  struct Case {
    const char* how;
    const char* reason;
  } cases[] = {{"remove", "no such file or directory"}, {"unrunnable", "permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    fs::copy_file(KV_DEATH_HELPER, dir.path() / "helper");
    fs::copy_file(KV_REAPER, dir.path() / "kelvanto-reaper");
    Cmd helper = Command((dir.path() / "helper").string(), {"keeper-goes", c.how});
    auto out = helper.Output();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "ok\nfork/exec " + (dir.path() / "kelvanto-reaper").string() + ": " + c.reason + "\n");
  }
}

}  // namespace
}  // namespace kelvanto::executil::keeper
