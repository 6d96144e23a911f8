// kelvanto-reaper: the reaper a command runs under (executil::Cmd::SetReaper). It is the
// subreaper for that one command: what the command's descendants orphan comes to it, never to
// the application, so it knows the command's whole tree without looking at any other process.
//
//   kelvanto-reaper PARENT GRACE_MS DEATH_SIGNAL KILL_SIGNAL PARENT_GONE_SIGNAL PATH ARGV0 [ARG...]
//
// Started by the application (PARENT) with the command's streams as 0-2, its folder and its
// environment, and descriptor 3, a close-on-exec pipe on which it reports the program's id
// and, should the program not start, the errno of the failed step (the application reads the
// same records from its own fork). A small program of its own rather than a fork of the
// application: it holds none of the application's memory, however long the command runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern char** environ;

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
  // The program's core, if any, is the program's; one of the reaper would only mislead.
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

struct Spec {
  long grace_ms = 0;      // SIGTERM to what is left, then SIGKILL this much later
  int death_signal = 0;   // what the tree gets when the application ends
  int kill_signal = 0;    // "SIGKILL to the whole tree now"
  int parent_gone_signal = 0;
};

// Waits for the program, passes the signals we get on to its whole tree, ends that tree once
// the program ended (or at once on the kill signal, or when the application ends), then exits
// as the program did. Every signal is blocked.
[[noreturn]] void RunReaper(pid_t program, const Spec& spec) {
  const pid_t self = ::getpid();
  // Our copies of the command's streams would hold its pipes open after its whole tree ended.
  int null = Open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);

  sigset_t all;
  sigfillset(&all);
  bool program_done = false, swept = false, killing = false;
  int program_status = 0;
  long deadline = -1;  // when the polite stop turns into SIGKILL
  while (true) {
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
    const bool children = done == 0;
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

// The records of the report pipe (spawn.cpp reads them).
constexpr int32_t kFailed = 1, kProgram = 2;
constexpr int kReport = 3;

void Tell(int32_t kind, int32_t value) {
  const int32_t record[2] = {kind, value};
  while (::write(kReport, record, sizeof record) < 0 && errno == EINTR) {
  }
}

long Number(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) return 127;
  const pid_t parent = static_cast<pid_t>(Number(argv[1]));
  Spec spec;
  spec.grace_ms = Number(argv[2]);
  spec.death_signal = static_cast<int>(Number(argv[3]));
  spec.kill_signal = static_cast<int>(Number(argv[4]));
  spec.parent_gone_signal = static_cast<int>(Number(argv[5]));
  const char* path = argv[6];
  char** program_argv = argv + 7;

  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, spec.parent_gone_signal) != 0) {
    Tell(kFailed, errno);
    return 127;
  }
  // The application may have ended before the signal was set; then none would ever come.
  if (::getppid() != parent) return 127;
  ::fcntl(kReport, F_SETFD, FD_CLOEXEC);

  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program == 0) {
    // A session of its own, as without a reaper; and should the reaper itself be killed
    // outright, the program is told as it would be by the application.
    if (::setsid() < 0 || (spec.death_signal != 0 && ::prctl(PR_SET_PDEATHSIG, spec.death_signal) != 0)) {
      Tell(kFailed, errno);
      ::_exit(127);
    }
    if (::getppid() != self) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, program_argv, environ);
    Tell(kFailed, errno);
    ::_exit(127);
  }
  if (program < 0) {
    Tell(kFailed, errno);
    return 127;
  }
  Tell(kProgram, program);
  ::close(kReport);
  RunReaper(program, spec);
}
