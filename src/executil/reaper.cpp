// Where the reaper program is, the reapers still running, and the released children we still
// have to reap. The reaper itself is reaper_main.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "executil/cmd_state.h"
#include "executil/process_tree.h"

namespace kelvanto::executil {

// --- Kept in the application.

namespace {

struct Registry {
  std::mutex mu;
  std::vector<pid_t> released;                        // ours to reap once they end
  std::vector<std::pair<pid_t, UniqueFd>> reapers;    // running, not yet reaped
};
Registry& Reg() {
  static Registry* reg = new Registry;  // never destroyed: commands may end during exit
  return *reg;
}

int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Waits until every descriptor is readable (its process ended) or `bound` passed.
void WaitEnded(const std::vector<int>& fds, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    std::vector<pollfd> live;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) live.push_back(p);
    }
    if (live.empty()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (::poll(live.data(), live.size(), static_cast<int>(std::min<int64_t>(left.count(), INT_MAX))) < 0 &&
        errno != EINTR)
      return;
  }
}

}  // namespace

const std::string& ReaperProgram() {
  static const std::string* path = new std::string([] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const std::filesystem::path next = self.parent_path() / "kelvanto-reaper";
      if (::access(next.c_str(), X_OK) == 0) return next.string();
    }
#ifdef KV_REAPER_BUILD_PATH
    if (::access(KV_REAPER_BUILD_PATH, X_OK) == 0) return std::string(KV_REAPER_BUILD_PATH);
#endif
    return std::string();
  }());
  return *path;
}

int ReaperKillSignal() { return SIGRTMAX; }
int ReaperParentGoneSignal() { return SIGRTMAX - 1; }

void KeepAfterExit(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  Reg().released.push_back(pid);
}

void ReapReleased() {
  std::lock_guard lock(Reg().mu);
  // Our own unreaped children: their ids cannot have been handed to anyone else.
  std::erase_if(Reg().released, [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

void TrackReaper(pid_t pid, int pidfd) {
  UniqueFd fd(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1);
  if (!fd) return;
  std::lock_guard lock(Reg().mu);
  Reg().reapers.emplace_back(pid, std::move(fd));
}

void UntrackReaper(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  std::erase_if(Reg().reapers, [pid](const auto& r) { return r.first == pid; });
}

void endAllLeftovers(std::chrono::milliseconds grace) {
  std::vector<UniqueFd> fds;
  {
    std::lock_guard lock(Reg().mu);
    for (const auto& [pid, fd] : Reg().reapers) fds.emplace_back(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  }
  std::vector<int> raw;
  for (const UniqueFd& fd : fds) {
    if (fd) raw.push_back(fd.get());
  }
  // A reaper passes SIGTERM on to its command's whole tree and ends once that tree has. One
  // that was stopped is continued, or it would pass nothing on.
  for (int fd : raw) {
    (void)PidfdSignal(fd, SIGTERM);
    (void)PidfdSignal(fd, SIGCONT);
  }
  WaitEnded(raw, grace);
  for (int fd : raw) {
    (void)PidfdSignal(fd, ReaperKillSignal());
    (void)PidfdSignal(fd, SIGCONT);
  }
  WaitEnded(raw, grace);
}

}  // namespace kelvanto::executil
