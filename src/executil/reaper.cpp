// The application as child subreaper, and reaping the orphans it adopts.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "executil/cmd_state.h"
#include "executil/process_tree.h"

namespace kelvanto::executil {

namespace {

std::atomic<bool> g_subreaper{false};

// Children a Cmd will reap itself. Held across posix_spawn and the insert, so the sweep
// never sees a child of ours before it is known to be one.
struct Owned {
  std::mutex mu;
  std::multiset<pid_t> pids;
};
Owned& Children() {
  static Owned* owned = new Owned;  // never destroyed: commands may end during exit
  return *owned;
}

// Released children, launched to outlive us. Each is held through a pidfd, which keeps its
// pid from being handed to another process, and so its session id from naming another session.
struct Kept {
  std::mutex mu;
  std::vector<std::pair<pid_t, UniqueFd>> launches;
};
Kept& KeptLaunches() {
  static Kept* kept = new Kept;  // never destroyed, like Children()
  return *kept;
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Our children, from every thread's list (a child belongs to the thread that started it).
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(ReadSmall(std::string("/proc/self/task/") + e->d_name + "/children"));
    pid_t pid;
    while (in >> pid) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// State and session of a process from /proc/<pid>/stat (a zombie keeps both).
bool ZombieSession(pid_t pid, pid_t* session) {
  std::string text = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
  in >> state >> ppid >> pgrp >> *session;
  return in && state == 'Z';
}

}  // namespace

std::unique_lock<std::mutex> LockChildren() { return std::unique_lock(Children().mu); }

void OwnChildLocked(pid_t pid) { Children().pids.insert(pid); }

void DisownChild(pid_t pid) {
  std::lock_guard lock(Children().mu);
  auto& pids = Children().pids;
  if (auto it = pids.find(pid); it != pids.end()) pids.erase(it);
}

void KeepAfterExit(pid_t pid) {
  UniqueFd fd(PidfdOpen(pid));
  if (!fd) return;
  // A launch that ended and left no one in its session is done with; its pid may go.
  std::set<pid_t> sessions;
  for (const ProcStat& st : ListProcesses()) sessions.insert(st.session);
  std::lock_guard lock(KeptLaunches().mu);
  auto& launches = KeptLaunches().launches;
  std::erase_if(launches, [&](const auto& l) { return !ProcessAlive(l.first) && !sessions.contains(l.first); });
  launches.emplace_back(pid, std::move(fd));
}

bool LaunchedToOutlive(pid_t pid, pid_t session) {
  std::lock_guard lock(KeptLaunches().mu);
  for (const auto& [kept, fd] : KeptLaunches().launches) {
    if (pid == kept || session == kept) return true;
  }
  return false;
}

Status EnableChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Err("prctl(PR_SET_CHILD_SUBREAPER): {}", std::strerror(errno));
  g_subreaper = true;
  return Ok();
}

bool ChildSubreaper() { return g_subreaper; }

std::vector<pid_t> AdoptedOrphans(uint64_t since_ticks) {
  std::vector<pid_t> out;
  if (!g_subreaper) return out;
  const pid_t own_session = ::getsid(0);
  std::lock_guard lock(Children().mu);
  for (pid_t pid : OwnChildren()) {
    if (Children().pids.contains(pid)) continue;
    auto st = ReadProcStat(pid);
    if (!st || st->state == 'Z' || st->state == 'X' || st->start_time < since_ticks) continue;
    if (st->session == own_session) continue;  // a library's child (see ReapOrphans)
    out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> out;
  const pid_t own_session = ::getsid(0);
  for (pid_t pid : OwnChildren()) {
    auto st = ReadProcStat(pid);
    if (!st || st->state == 'Z' || st->state == 'X' || st->session == own_session) continue;
    out.push_back(pid);
  }
  return out;
}

size_t ReapOrphans() {
  if (!g_subreaper) return 0;
  std::lock_guard lock(Children().mu);
  // The common case costs one call: no child of ours has ended.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return 0;
  const pid_t own_session = ::getsid(0);
  size_t reaped = 0;
  for (pid_t pid : OwnChildren()) {
    if (Children().pids.contains(pid)) continue;
    pid_t session = 0;
    // Children that share our session were started by a library (GLib, WebKit), which
    // waits for them itself; every command runs in a session of its own, and so does
    // everything it leaves behind.
    if (!ZombieSession(pid, &session) || session == own_session) continue;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

}  // namespace kelvanto::executil
