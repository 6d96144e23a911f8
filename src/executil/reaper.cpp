// The reaper a command can run under (Cmd::SetReaper), the reapers still running, and the
// released children we still have to reap.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "executil/cmd_state.h"
#include "executil/process_tree.h"

namespace kelvanto::executil {

// --- Inside the reaper.
//
// The reaper is forked from a process with many threads and never execs, so everything below
// uses only system calls: no allocation, no stdio, no locks.

namespace {

struct Node {
  pid_t pid;
  pid_t parent;  // the process it was listed under
};

// Deeper trees are reached in later rounds: what a killed parent leaves comes to the reaper.
constexpr int kMaxNodes = 4096;

char* Put(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

char* PutNumber(char* at, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

// "/proc/<pid>/<rest>", NUL-terminated, into `buf` (large enough for any such path).
void ProcPath(char* buf, pid_t pid, const char* rest) {
  char* at = Put(buf, "/proc/");
  at = PutNumber(at, pid);
  at = Put(at, "/");
  at = Put(at, rest);
  *at = '\0';
}

int Open(const char* path, int flags) {
  int fd;
  while ((fd = ::open(path, flags | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return fd;
}

// The parent of pid as /proc/<pid>/stat shows it now; 0 when it is gone.
pid_t ParentOf(pid_t pid) {
  char path[64];
  ProcPath(path, pid, "stat");
  int fd = Open(path, O_RDONLY);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  // The command name may hold anything, also ")": the fields start after the last one.
  ssize_t close_at = n - 1;
  while (close_at >= 0 && buf[close_at] != ')') --close_at;
  if (close_at < 0) return 0;
  ssize_t i = close_at + 1;
  while (i < n && buf[i] == ' ') ++i;
  while (i < n && buf[i] != ' ') ++i;  // the state
  while (i < n && buf[i] == ' ') ++i;
  long ppid = 0;
  while (i < n && buf[i] >= '0' && buf[i] <= '9') ppid = ppid * 10 + (buf[i++] - '0');
  return static_cast<pid_t>(ppid);
}

// Pushes the children of every thread of `pid` (a child belongs to the thread that started it).
void PushChildren(pid_t pid, Node* nodes, int* count) {
  char path[96];
  ProcPath(path, pid, "task");
  int dir = Open(path, O_RDONLY | O_DIRECTORY);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  long got;
  while ((got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
    for (long off = 0; off < got;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(entries + off);
      off += e->reclen;
      if (e->name[0] < '0' || e->name[0] > '9') continue;
      char* at = Put(path, "/proc/");
      at = PutNumber(at, pid);
      at = Put(at, "/task/");
      at = Put(at, e->name);
      at = Put(at, "/children");
      *at = '\0';
      int fd = Open(path, O_RDONLY);
      if (fd < 0) continue;
      char buf[512];
      long value = 0;
      bool in_number = false;
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            value = value * 10 + (buf[i] - '0');
            in_number = true;
          } else if (in_number) {
            if (*count < kMaxNodes) nodes[(*count)++] = {static_cast<pid_t>(value), pid};
            value = 0;
            in_number = false;
          }
        }
      }
      if (in_number && *count < kMaxNodes) nodes[(*count)++] = {static_cast<pid_t>(value), pid};
      ::close(fd);
    }
  }
  ::close(dir);
}

// Sends sig to every descendant of ours. Each is held through a pidfd taken before its parent
// is checked, so a pid freed and reused meanwhile is never signalled: the new holder is either
// not a child of the process it was listed under (nor ours), or it is one, and so in the tree.
void SignalTree(int sig, pid_t self) {
  Node nodes[kMaxNodes];
  int count = 0;
  PushChildren(self, nodes, &count);
  while (count > 0) {
    const Node node = nodes[--count];
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, node.pid, 0));
    if (fd < 0 && errno != ENOSYS) continue;  // gone
    const pid_t parent = ParentOf(node.pid);
    if (parent != node.parent && parent != self) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    // Listed while it still holds them: once it dies they come to us and the next round.
    PushChildren(node.pid, nodes, &count);
    if (fd >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
      ::close(fd);
    } else {
      (void)::kill(node.pid, sig);
    }
  }
}

long NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Ends the reaper the way the program ended, so that its parent reads the program's status.
[[noreturn]] void EndLikeProgram(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // A copy of the application's memory is no core to leave behind.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::kill(::getpid(), sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

}  // namespace

void RunReaper(pid_t program, const ReaperSpec& spec) {
  const pid_t self = ::getpid();
  // Our copies of the command's streams would hold its pipes open after its whole tree ended.
  int null = Open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  // Nor may it keep anything else of ours open (our sockets, other commands' pipes): with no
  // exec, close-on-exec does nothing here.
  ::close_range(3, ~0U, 0);

  sigset_t all;
  sigfillset(&all);
  bool program_done = false, swept = false, killing = false;
  int program_status = 0;
  long deadline = -1;  // when the polite stop turns into SIGKILL
  while (true) {
    bool children = false;
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(-1, &status, WNOHANG)) != 0) {
      if (done < 0) {
        if (errno == EINTR) continue;
        break;  // ECHILD: nothing of the command is left
      }
      if (done == program) {
        program_done = true;
        program_status = status;
      }
    }
    children = done == 0;
    if (program_done && !children) EndLikeProgram(program_status);
    if (program_done && !swept) {
      // What the program left running ends with it.
      swept = true;
      if (spec.grace_ms <= 0) {
        killing = true;
      } else {
        SignalTree(SIGTERM, self);
        if (deadline < 0) deadline = NowMs() + spec.grace_ms;
      }
    }
    if (deadline >= 0 && NowMs() >= deadline) killing = true;
    if (killing) SignalTree(SIGKILL, self);

    // While killing, look again now and then: a process forked between a listing and its
    // parent's end comes to us without a signal.
    long wait_ms = killing ? 50 : deadline >= 0 ? std::max(0L, deadline - NowMs()) : -1;
    timespec limit{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&all, &info, wait_ms < 0 ? nullptr : &limit);
    if (sig < 0 || sig == SIGCHLD) continue;
    if (sig == spec.kill_signal) {
      killing = true;
    } else if (sig == spec.parent_gone_signal) {
      if (spec.death_signal == SIGKILL) {
        killing = true;
      } else {
        SignalTree(spec.death_signal, self);
        const long until = NowMs() + std::max(spec.grace_ms, 0L);
        if (deadline < 0 || until < deadline) deadline = until;
      }
    } else {
      SignalTree(sig, self);  // a stop asked for, or any other signal meant for the command
    }
  }
}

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
  // A reaper passes SIGTERM on to its command's whole tree and ends once that tree has.
  for (int fd : raw) (void)PidfdSignal(fd, SIGTERM);
  WaitEnded(raw, grace);
  for (int fd : raw) (void)PidfdSignal(fd, ReaperKillSignal());
  WaitEnded(raw, grace);
}

}  // namespace kelvanto::executil
