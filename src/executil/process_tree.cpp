#include "executil/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>


namespace kelvanto::executil {

namespace {

using base::UniqueFd;
using Clock = std::chrono::steady_clock;

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<pid_t> ParsePid(std::string_view s) {
  pid_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The thread group (process) a pid belongs to: a thread id names its process's threads too,
// and kill() on it signals the whole process.
pid_t ThreadGroupOf(pid_t pid) {
  std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nTgid:");
  if (at == std::string::npos) return pid;
  std::istringstream in(status.substr(at + 6));
  pid_t tgid = 0;
  in >> tgid;
  return tgid > 0 ? tgid : pid;
}

bool PidfdExited(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int SendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  auto pid = ParsePid(text.substr(0, open == 0 ? 0 : open - 1));
  if (!pid) return std::nullopt;
  st.pid = *pid;
  std::istringstream in(std::string(text.substr(close + 1)));
  long long skip = 0;
  in >> st.state >> st.ppid >> st.pgrp >> st.session;
  // tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
  // num_threads itrealvalue, then starttime.
  for (int i = 0; i < 15 && in; ++i) in >> skip;
  in >> st.start_time;
  if (!in) return std::nullopt;
  return st;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return std::nullopt;
  return ParseProcStat(text);
}

std::vector<ProcStat> ListProcesses() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = ParsePid(e->d_name);
    if (!pid) continue;
    if (auto st = ReadProcStat(*pid)) out.push_back(*st);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcStat& a, const ProcStat& b) { return a.pid < b.pid; });
  return out;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto st = ReadProcStat(pid);
  // kill() succeeded but /proc has no entry: a process in another pid namespace; trust kill.
  return !st || (st->state != 'Z' && st->state != 'X');
}

std::vector<pid_t> SelfAndAncestors() {
  std::vector<pid_t> out;
  pid_t pid = ::getpid();
  while (pid > 1 && out.size() < 4096) {
    out.push_back(pid);
    auto st = ReadProcStat(pid);
    if (!st) break;
    pid = st->ppid;
  }
  return out;
}

bool ProtectedPID(pid_t pid) {
  if (pid <= 1) return true;
  pid_t tgid = ThreadGroupOf(pid);
  if (tgid <= 1) return true;
  auto chain = SelfAndAncestors();
  return std::find(chain.begin(), chain.end(), tgid) != chain.end();
}

int OpenPidfd(pid_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ProcessTree ProcessTree::Collect(pid_t root, int root_pidfd, bool own_sessions) {
  ProcessTree tree;
  if (root <= 1) return tree;
  std::set<pid_t> excluded;
  for (pid_t p : SelfAndAncestors()) excluded.insert(p);
  if (excluded.contains(root)) return tree;

  std::vector<ProcStat> all = ListProcesses();
  std::map<pid_t, const ProcStat*> by_pid;
  std::multimap<pid_t, pid_t> children, session_members;
  for (const ProcStat& st : all) {
    by_pid[st.pid] = &st;
    children.emplace(st.ppid, st.pid);
    session_members.emplace(st.session, st.pid);
  }

  const bool root_exited = root_pidfd >= 0 && PidfdExited(root_pidfd);
  std::vector<pid_t> order;
  std::set<pid_t> seen;
  auto add = [&](pid_t pid) {
    if (pid <= 1 || excluded.contains(pid) || !seen.insert(pid).second) return;
    order.push_back(pid);
  };
  auto add_session = [&](pid_t sid) {
    auto [b, e] = session_members.equal_range(sid);
    for (auto it = b; it != e; ++it) add(it->second);
  };
  if (!root_exited && by_pid.contains(root)) add(root);
  // The session we gave the command outlives its leader while members remain, and its id
  // cannot be handed to a new process while it is in use.
  if (own_sessions && root_pidfd >= 0) add_session(root);
  for (size_t i = 0; i < order.size(); ++i) {
    pid_t pid = order[i];
    if (pid == root && root_exited) continue;
    auto [b, e] = children.equal_range(pid);
    for (auto it = b; it != e; ++it) add(it->second);
    auto st = by_pid.find(pid);
    if (own_sessions && st != by_pid.end() && st->second->session == pid) add_session(pid);
  }

  for (pid_t pid : order) {
    Member m;
    m.pid = pid;
    if (pid == root && root_pidfd >= 0) {
      m.pidfd.reset(::fcntl(root_pidfd, F_DUPFD_CLOEXEC, 3));
    } else {
      m.pidfd.reset(OpenPidfd(pid));
      // The pidfd names whatever holds the pid now; keep it only when that is still the
      // process /proc showed (a reused pid has a later start time).
      auto again = ReadProcStat(pid);
      if (!m.pidfd || !again || again->start_time != by_pid[pid]->start_time) continue;
    }
    if (m.pidfd) tree.members_.push_back(std::move(m));
  }
  return tree;
}

void ProcessTree::Signal(int sig) const {
  for (const Member& m : members_) {
    if (!PidfdExited(m.pidfd.get())) (void)SendSignal(m.pidfd.get(), sig);
  }
}

bool ProcessTree::WaitExited(std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  while (true) {
    std::vector<pollfd> live;
    for (const Member& m : members_) {
      if (!PidfdExited(m.pidfd.get())) live.push_back({m.pidfd.get(), POLLIN, 0});
    }
    if (live.empty()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    // Wakes when any one ends; the loop then looks at the rest.
    int n = ::poll(live.data(), live.size(), static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) return false;
  }
}

std::vector<pid_t> ProcessTree::Pids() const {
  std::vector<pid_t> out;
  for (const Member& m : members_) out.push_back(m.pid);
  return out;
}

std::vector<ProcessTree> ProcessTree::Subtrees(bool own_sessions) const {
  std::vector<ProcessTree> out;
  for (const Member& m : members_) {
    if (!PidfdExited(m.pidfd.get())) out.push_back(Collect(m.pid, m.pidfd.get(), own_sessions));
  }
  return out;
}

std::vector<pid_t> ProcessesWithEnvEntry(std::string_view entry, uint64_t since_ticks) {
  std::vector<pid_t> out;
  if (entry.empty()) return out;
  std::string needle;
  needle.reserve(entry.size() + 2);
  needle.push_back('\0');
  needle.append(entry);
  needle.push_back('\0');
  for (const ProcStat& st : ListProcesses()) {
    if (st.start_time < since_ticks || st.state == 'Z') continue;
    // Entries are NUL-terminated; a leading NUL makes the first one match like the rest.
    std::string env = '\0' + ReadSmallFile("/proc/" + std::to_string(st.pid) + "/environ");
    if (env.find(needle) != std::string::npos) out.push_back(st.pid);
  }
  return out;
}

ProcessTree terminateSystemProcessTree(pid_t pid, int root_pidfd, bool own_sessions) {
  ProcessTree tree = ProcessTree::Collect(pid, root_pidfd, own_sessions);
  tree.Signal(SIGTERM);
  // A stopped member ends now, running its own clean-up, rather than at the forced stop.
  tree.Signal(SIGCONT);
  return tree;
}

void killSystemProcessTree(pid_t pid, int root_pidfd, bool own_sessions, const ProcessTree& earlier) {
  // Everything is collected before anything dies, so no parent link is lost on the way.
  std::vector<ProcessTree> trees = earlier.Subtrees(own_sessions);
  trees.push_back(ProcessTree::Collect(pid, root_pidfd, own_sessions));
  earlier.Signal(SIGKILL);
  for (const ProcessTree& t : trees) t.Signal(SIGKILL);
}

}  // namespace kelvanto::executil
