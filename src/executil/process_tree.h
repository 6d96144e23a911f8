#pragma once
// Processes as /proc shows them, and ending a process together with everything it started.
//
// A process group is not enough to end "a command": a descendant that calls setsid (a daemon,
// `setsid sleep`) leaves the group, and once its parent dies it hangs off init and no parent
// link leads to it any more. So a tree is collected from /proc while the links still hold,
// and every member is held through a pidfd: a signal sent later reaches that process or
// nothing, never another process that reused a freed pid.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kelvanto::executil {

// The fields of /proc/<pid>/stat that tree collection needs.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', 'Z', ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start_time = 0;  // clock ticks after boot; tells a reused pid from the old process
};

// Parses the text of /proc/<pid>/stat (the command name may hold blanks and parentheses).
std::optional<ProcStat> ParseProcStat(std::string_view text);
// /proc/<pid>/stat of one process; nullopt when it is gone or unreadable.
std::optional<ProcStat> ReadProcStat(pid_t pid);
// Every process /proc lists, in pid order.
std::vector<ProcStat> ListProcesses();

// Whether a process with this pid exists and has not ended (a zombie has ended).
bool ProcessAlive(pid_t pid);

// Our own process and each of its ancestors up to (not including) pid 1.
std::vector<pid_t> SelfAndAncestors();
// True for pids a tool must never signal: 1 and below, our own process (also when the pid
// names one of our threads) and our ancestors.
bool ProtectedPID(pid_t pid);

// A set of processes collected at one moment, each held through a pidfd.
class ProcessTree {
 public:
  ProcessTree() = default;
  ProcessTree(ProcessTree&&) noexcept = default;
  ProcessTree& operator=(ProcessTree&&) noexcept = default;

  // `root` and every process whose parent chain leads to it. With `own_sessions`, also every
  // member of a session led by one of them, found through its session id even after its
  // parent died (for commands we started in a session of their own). `root_pidfd`, when not
  // -1, is a pidfd of root held since before it could have been reaped: a root that already
  // exited then contributes no descendants and is never confused with a reused pid. Our own
  // process, its ancestors and pid 1 are never members.
  static ProcessTree Collect(pid_t root, int root_pidfd, bool own_sessions);

  // Sends sig to every member that has not ended.
  void Signal(int sig) const;
  // Waits up to `timeout` until every member has ended; true when they have.
  bool WaitExited(std::chrono::milliseconds timeout) const;
  std::vector<pid_t> Pids() const;
  bool empty() const { return members_.empty(); }
  // The trees below the members that have not ended, collected now: children they started
  // after this tree was collected.
  std::vector<ProcessTree> Subtrees(bool own_sessions) const;

 private:
  struct Member {
    pid_t pid = 0;
    base::UniqueFd pidfd;
  };
  std::vector<Member> members_;
};

// Processes started at or after `since_ticks` (a ProcStat start time) whose environment
// holds exactly this "NAME=value" entry; processes of other users are not readable and so
// never match.
std::vector<pid_t> ProcessesWithEnvEntry(std::string_view entry, uint64_t since_ticks);

// A pidfd for pid, or -1.
int OpenPidfd(pid_t pid);

// The polite stop of a process tree (taskkill /T): SIGTERM to the tree collected now, which
// is returned so that a later forced kill still reaches members orphaned in between.
ProcessTree terminateSystemProcessTree(pid_t pid, int root_pidfd, bool own_sessions);
// The forced stop (taskkill /T /F): SIGKILL to the members of `earlier`, to what they started
// since, and to the tree collected now.
void killSystemProcessTree(pid_t pid, int root_pidfd, bool own_sessions, const ProcessTree& earlier);

}  // namespace kelvanto::executil
