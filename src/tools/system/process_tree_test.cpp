// Process trees read from /proc, against real processes.
#include "executil/process_tree.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "executil/executil.h"
#include "tools/system/test_util.h"

namespace kelvanto::tools::system {
namespace {

using testutil::PidsIn;
using testutil::WaitFor;

TEST(ProcStat, ParsesNamesWithBlanksAndParentheses) {
  auto st = executil::ParseProcStat("4242 (a (b) c) S 17 4242 4242 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 987654 1 2");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pid, 4242);
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 17);
  EXPECT_EQ(st->pgrp, 4242);
  EXPECT_EQ(st->session, 4242);
  EXPECT_EQ(st->start_time, 987654u);
  EXPECT_FALSE(executil::ParseProcStat("garbage").has_value());
  EXPECT_FALSE(executil::ParseProcStat("12 (x) S 1").has_value());

  auto self = executil::ReadProcStat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ppid, ::getppid());
}

TEST(ProtectedPID, OwnProcessThreadsAncestorsAndInit) {
  EXPECT_TRUE(executil::ProtectedPID(::getpid()));
  EXPECT_TRUE(executil::ProtectedPID(::getppid()));
  EXPECT_TRUE(executil::ProtectedPID(1));
  EXPECT_TRUE(executil::ProtectedPID(0));
  EXPECT_TRUE(executil::ProtectedPID(-7));
  // A thread id of ours: kill() on it would end this whole process.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> release{false};
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(WaitFor([&] { return tid.load() != 0; }));
  EXPECT_TRUE(executil::ProtectedPID(tid));
  release = true;
  t.join();

  auto child = executil::Command("sleep", {"100"});
  ASSERT_TRUE(child.Start());
  EXPECT_FALSE(executil::ProtectedPID(child.Pid()));
  EXPECT_TRUE(executil::ProcessAlive(child.Pid()));
  ASSERT_TRUE(child.Kill());
  (void)child.Wait();
  EXPECT_FALSE(executil::ProcessAlive(child.Pid()));
}

// A shell whose jobs print their pids: one in its group, one in a session of its own.
struct ShellWithJobs {
  executil::Cmd cmd = executil::Command("bash", {"-c", "sleep 100 & echo $!; setsid sleep 100 & echo $!; wait"});
  std::vector<pid_t> jobs;

  ShellWithJobs() {
    cmd.SetStdout(executil::Stream::Pipe());
    EXPECT_TRUE(cmd.Start());
    std::string text;
    char c;
    int lines = 0;
    while (lines < 2 && ::read(cmd.StdoutPipe(), &c, 1) == 1) {
      text.push_back(c);
      lines += c == '\n';
    }
    jobs = PidsIn(text);
  }
};

TEST(ProcessTree, CollectsDescendantsThatLeftTheSession) {
  ShellWithJobs sh;
  ASSERT_EQ(sh.jobs.size(), 2u);
  // The second job has its own session once setsid ran.
  ASSERT_TRUE(WaitFor([&] {
    auto st = executil::ReadProcStat(sh.jobs[1]);
    return st && st->session == sh.jobs[1];
  }));
  base::UniqueFd leader(executil::OpenPidfd(sh.cmd.Pid()));
  executil::ProcessTree tree = executil::ProcessTree::Collect(sh.cmd.Pid(), leader.get(), /*own_sessions=*/true);
  std::vector<pid_t> pids = tree.Pids();
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> want{sh.cmd.Pid(), sh.jobs[0], sh.jobs[1]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pids, want);

  tree.Signal(SIGKILL);
  EXPECT_TRUE(tree.WaitExited(std::chrono::seconds(15)));
  (void)sh.cmd.Wait();
  for (pid_t pid : sh.jobs) EXPECT_FALSE(executil::ProcessAlive(pid));
}

TEST(ProcessTree, ForcedKillReachesJobsOrphanedByThePoliteStop) {
  // The shell dies of SIGTERM at once; its job ignores SIGTERM and, with the shell gone,
  // hangs off init where no parent link leads to it.
  executil::Cmd cmd = executil::Command(
      "bash", {"-c", "setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 100' & wait"});
  cmd.SetStdout(executil::Stream::Pipe());
  ASSERT_TRUE(cmd.Start());
  std::string text;
  char c;
  while (::read(cmd.StdoutPipe(), &c, 1) == 1 && c != '\n') text.push_back(c);
  std::vector<pid_t> job = PidsIn(text);
  ASSERT_EQ(job.size(), 1u);
  base::UniqueFd leader(executil::OpenPidfd(cmd.Pid()));

  executil::ProcessTree polite = executil::terminateSystemProcessTree(cmd.Pid(), leader.get(), true);
  (void)cmd.Wait();  // the shell is gone and reaped
  EXPECT_FALSE(polite.WaitExited(std::chrono::milliseconds(300)));
  EXPECT_TRUE(executil::ProcessAlive(job[0])) << "the job ignores SIGTERM";
  executil::killSystemProcessTree(cmd.Pid(), leader.get(), true, polite);
  EXPECT_TRUE(polite.WaitExited(std::chrono::seconds(15)));
  EXPECT_FALSE(executil::ProcessAlive(job[0]));
}

// The polite stop continues a stopped process after SIGTERM: it ends then, running its own
// clean-up, and needs no forced stop.
TEST(ProcessTree, PoliteStopContinuesAStoppedProcess) {
  executil::Cmd cmd = executil::Command("sh", {"-c", "trap 'echo cleaned; exit 5' TERM; kill -STOP $$; sleep 100"});
  cmd.SetStdout(executil::Stream::Capture());
  ASSERT_TRUE(cmd.Start());
  ASSERT_TRUE(WaitFor([&] {
    auto st = executil::ReadProcStat(cmd.Pid());
    return st && st->state == 'T';
  }));
  base::UniqueFd leader(executil::OpenPidfd(cmd.Pid()));
  executil::ProcessTree polite = executil::terminateSystemProcessTree(cmd.Pid(), leader.get(), true);
  const bool ended = polite.WaitExited(std::chrono::seconds(15));
  EXPECT_TRUE(ended) << "it stayed stopped";
  if (!ended) ::kill(cmd.Pid(), SIGKILL);
  Status st = cmd.Wait();
  EXPECT_EQ(st ? std::string() : st.error().text(), "exit status 5");
  EXPECT_EQ(cmd.CapturedStdout(), "cleaned\n");
}

TEST(ProcessTree, NeverHoldsOurselvesOrAncestors) {
  EXPECT_TRUE(executil::ProcessTree::Collect(::getpid(), -1, true).empty());
  EXPECT_TRUE(executil::ProcessTree::Collect(::getppid(), -1, true).empty());
  EXPECT_TRUE(executil::ProcessTree::Collect(1, -1, true).empty());
  // A tree rooted at a live child holds that child only.
  auto child = executil::Command("sleep", {"100"});
  ASSERT_TRUE(child.Start());
  EXPECT_EQ(executil::ProcessTree::Collect(child.Pid(), -1, false).Pids(), std::vector<pid_t>{child.Pid()});
  ASSERT_TRUE(child.Kill());
  (void)child.Wait();
}

}  // namespace
}  // namespace kelvanto::tools::system
