// kelvanto-reaper: the keeper a command runs under (executil::Cmd::SetReaper). It holds the
// command's whole tree: what the command's descendants orphan comes to it, never to the
// application, so it knows that tree without looking at any other process.
//
//   kelvanto-reaper
//
// Nothing of the command is in its arguments, which every process of the user can read
// (`pgrep -f`, `pkill -f`): the application hands the command over on descriptor 4, a memory
// file holding NUL-terminated fields
//
//   PARENT GRACE_MS DEATH_SIGNAL KILL_SIGNAL PARENT_GONE_SIGNAL KEEP PATH ARGV0 [ARG...]
//
// and starts the keeper with the command's streams as 0-2, its folder and its environment.
// Descriptor 3 is a close-on-exec pipe on which the keeper reports the ids of the program
// and of the inner keeper and, should something not start, the errno of the failed step.
//
// Two processes, both subreapers: the outer one, the application's child, and the inner one,
// the program's parent. The inner one does the work (passes signals on, ends what the program
// left). Killed (`kill -9 $PPID` from the command), what it held comes to the outer one, which
// carries on in its place; a stopped one is continued at once. When the outer one is killed,
// the inner one ends the whole tree (its parent-death signal), as when the application ends.
// The application's end kills the outer one (SIGKILL, which a stopped process gets too), and
// a keeper's parent-death signal is SIGCONT, which continues it too: the tree ends even while
// someone holds both stopped.
// A small program of its own rather than a fork of the application: it holds none of the
// application's memory, however long the command runs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Signals that end a process when not handled: a stopped process gets SIGCONT after them, so
// that it ends now, running its own clean-up, rather than at the SIGKILL.
bool Ends(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT || sig == SIGKILL;
}

// Sends sig to every descendant of ours, and SIGCONT after one that ends a process. Each is
// held through a pidfd taken before its parent is checked, so a pid freed and reused meanwhile
// is never signalled: the new holder is either not a child of the process it was listed under
// (nor ours), or it is one, and so in the tree.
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
    const bool cont = sig != SIGKILL && Ends(sig);
    if (fd >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
      if (cont) (void)::syscall(SYS_pidfd_send_signal, fd, SIGCONT, nullptr, 0);
      ::close(fd);
    } else {
      (void)::kill(node.pid, sig);
      if (cont) (void)::kill(node.pid, SIGCONT);
    }
  }
}

long NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Ends the keeper the way the program ended, so that its parent reads the program's status.
[[noreturn]] void EndLikeProgram(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // The program's core, if any, is the program's; one of the keeper would only mislead.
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
  pid_t parent = 0;
  long grace_ms = 0;      // SIGTERM to what is left, then SIGKILL this much later
  int death_signal = 0;   // what the tree gets when the application ends
  int kill_signal = 0;    // "SIGKILL to the whole tree now"
  int parent_gone_signal = 0;
  bool keep = false;      // what the program left lives on until a signal ends it
  const char* path = nullptr;
  char** argv = nullptr;
};

// The records of the report pipe (spawn.cpp reads them) and of the link from the inner keeper
// to the outer one.
constexpr int32_t kFailed = 1, kProgram = 2, kInner = 3, kKeeperFailed = 4, kStatus = 5;
constexpr int kReport = 3, kSpec = 4;

void Tell(int fd, int32_t kind, int32_t value) {
  const int32_t record[2] = {kind, value};
  while (::write(fd, record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Where the program stands, as far as its keeper knows.
struct Program {
  pid_t pid = 0;
  bool done = false;
  int status = 0;
};

// Waits for the program, passes the signals we get on to its whole tree, ends that tree once
// the program ended (unless kept; or at once on the kill signal, or when the application
// ends), then ends as the program did, or tells `link` how it ended. Every signal is blocked.
// Our parent's death comes as SIGCONT (continuing us, should someone hold us stopped), and
// `parent` then no longer is our parent.
[[noreturn]] void RunKeeper(Program program, Spec spec, int link, pid_t parent) {
  const pid_t self = ::getpid();
  sigset_t all;
  sigfillset(&all);
  bool swept = false, killing = false;
  long deadline = -1;  // when the polite stop turns into SIGKILL
  while (true) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(-1, &status, WNOHANG)) != 0) {
      if (done < 0) {
        if (errno == EINTR) continue;
        break;  // ECHILD: nothing of the command is left
      }
      if (done == program.pid) {
        program.done = true;
        program.status = status;
      }
    }
    const bool children = done == 0;
    if (program.done && !children) {
      if (link < 0) EndLikeProgram(program.status);
      Tell(link, kStatus, program.status);
      ::_exit(0);
    }
    if (program.done && !swept && !spec.keep) {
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
    int sig = ::sigtimedwait(&all, &info, wait_ms < 0 ? nullptr : &limit);
    if (sig < 0 || sig == SIGCHLD) continue;
    if (sig == SIGCONT && ::getppid() != parent) sig = spec.parent_gone_signal;
    if (sig == spec.kill_signal) {
      killing = true;
    } else if (sig == spec.parent_gone_signal) {
      if (spec.death_signal == SIGKILL) {
        killing = true;
      } else {
        spec.keep = false;
        SignalTree(spec.death_signal, self);
        const long until = NowMs() + std::max(spec.grace_ms, 0L);
        if (deadline < 0 || until < deadline) deadline = until;
      }
    } else {
      // A stop asked for, or any other signal meant for the command. It only asks: what
      // ignores it lives on, also in a kept tree (the kill signal ends that).
      SignalTree(sig, self);
    }
  }
}

// Told `sig` when its parent ends; false (errno set) when that is not so.
bool TellParentDeath(int sig, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, sig) != 0) return false;
  // The parent may have ended before the signal was set; then none would ever come.
  if (::getppid() != parent) {
    errno = ESRCH;
    return false;
  }
  return true;
}

// A subreaper told `sig` when its parent ends; false (errno set) when that is not so.
bool Adopt(int sig, pid_t parent) {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 && TellParentDeath(sig, parent);
}

// The outer keeper: passes every signal on to the inner one and continues it should it be
// stopped. Once the inner one has ended, ends as the program did; if it was killed first,
// carries on in its place with what it held.
[[noreturn]] void RunOuter(pid_t inner, int link, Spec spec) {
  Program program;
  int32_t record[2];
  if (::read(link, record, sizeof record) == sizeof record && record[0] == kProgram) program.pid = record[1];
  sigset_t all;
  sigfillset(&all);
  bool inner_done = false;
  int inner_status = 0;
  while (true) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(-1, &status, WNOHANG | WUNTRACED)) != 0) {
      if (done < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (WIFSTOPPED(status)) {
        if (done == inner) ::kill(inner, SIGCONT);
      } else if (done == inner) {
        inner_done = true;
        inner_status = status;
      } else if (done == program.pid) {
        // The inner keeper was killed and the program came to us.
        program.done = true;
        program.status = status;
      }
    }
    if (inner_done) {
      if (::read(link, record, sizeof record) == sizeof record && record[0] == kStatus) {
        program.done = true;
        program.status = record[1];
      }
      ::close(link);
      if (!program.done) {
        // Not ours, so the inner keeper reaped it (or never started it) and was killed
        // before it could tell how it ended.
        siginfo_t info{};
        if (program.pid <= 0 || ::waitid(P_PID, program.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
          program.done = true;
          program.status = inner_status;
        }
      }
      // In the inner one's place, the application's end must reach us as it reached it. Should
      // the application be gone already, the signal is ours now (it is blocked, so it waits).
      if (!TellParentDeath(SIGCONT, spec.parent)) ::kill(::getpid(), spec.parent_gone_signal);
      RunKeeper(program, spec, -1, spec.parent);
    }
    siginfo_t info{};
    const int sig = ::sigtimedwait(&all, &info, nullptr);
    if (sig < 0 || sig == SIGCHLD) continue;
    ::kill(inner, sig);
    // Should the inner keeper die before it acted on it, we do in its place.
    if (sig == spec.kill_signal || sig == spec.parent_gone_signal) spec.keep = false;
  }
}

long Number(const char* text) { return std::strtol(text, nullptr, 10); }

// The command as the application wrote it on descriptor 4; false when it is not whole.
bool ReadSpec(Spec* spec) {
  struct stat st {};
  if (::fstat(kSpec, &st) != 0 || st.st_size <= 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) return false;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(kSpec, text + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  ::close(kSpec);
  text[size] = '\0';
  if (text[size - 1] != '\0') return false;
  size_t fields = 0;
  for (size_t i = 0; i < size; ++i) fields += text[i] == '\0';
  constexpr size_t kHead = 7;  // the fields before ARGV0
  if (fields < kHead + 1) return false;
  char** field = static_cast<char**>(std::malloc((fields + 1) * sizeof(char*)));
  if (field == nullptr) return false;
  for (size_t i = 0, at = 0; i < fields; ++i) {
    field[i] = text + at;
    while (text[at] != '\0') ++at;
    ++at;
  }
  field[fields] = nullptr;
  spec->parent = static_cast<pid_t>(Number(field[0]));
  spec->grace_ms = Number(field[1]);
  spec->death_signal = static_cast<int>(Number(field[2]));
  spec->kill_signal = static_cast<int>(Number(field[3]));
  spec->parent_gone_signal = static_cast<int>(Number(field[4]));
  spec->keep = Number(field[5]) != 0;
  spec->path = field[6];
  spec->argv = field + kHead;
  return true;
}

// Our copies of the command's streams would hold its pipes open after its whole tree ended.
void DropStreams() {
  const int null = Open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

struct InnerStart {
  const Spec* spec;
  int link;     // ours to write
  pid_t outer;  // our parent
};

// The inner keeper: starts the program and keeps it (RunKeeper), telling the outer keeper on
// `link` how it ended.
int Inner(void* arg) {
  const InnerStart& start = *static_cast<const InnerStart*>(arg);
  const Spec spec = *start.spec;
  if (!Adopt(SIGCONT, start.outer)) {
    Tell(kReport, kKeeperFailed, errno);
    ::_exit(127);
  }
  // Spawned, not forked, for the same reason. A session of its own, as without a keeper, and
  // none of our blocked signals.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  pid_t program = 0;
  if (const int rc = ::posix_spawn(&program, spec.path, nullptr, &attr, spec.argv, environ); rc != 0) {
    Tell(kReport, kFailed, rc);
    ::_exit(127);
  }
  DropStreams();
  Tell(kReport, kProgram, program);
  ::close(kReport);
  Tell(start.link, kProgram, program);
  Program p;
  p.pid = program;
  RunKeeper(p, spec, start.link, start.outer);
}

}  // namespace

int main() {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  Spec spec;
  if (!ReadSpec(&spec)) {
    Tell(kReport, kKeeperFailed, EINVAL);
    return 127;
  }
  // Killed outright when the application ends, stopped or not: the inner keeper then ends
  // the tree (its own parent-death signal). A signal we had to act on would wait for as long
  // as someone holds us stopped.
  if (!Adopt(SIGKILL, spec.parent)) {
    Tell(kReport, kKeeperFailed, errno);
    return 127;
  }
  ::fcntl(kReport, F_SETFD, FD_CLOEXEC);
  int link[2];
  if (::pipe2(link, O_CLOEXEC) != 0) {
    Tell(kReport, kKeeperFailed, errno);
    return 127;
  }
  // The inner keeper shares our memory rather than getting a copy of it: a fork's page copies
  // cost as much as starting the program. Both only read what is here and allocate nothing.
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    Tell(kReport, kKeeperFailed, errno);
    return 127;
  }
  InnerStart start{&spec, link[1], ::getpid()};
  const pid_t inner = ::clone(Inner, static_cast<char*>(stack) + kStack, CLONE_VM | SIGCHLD, &start);
  if (inner < 0) {
    Tell(kReport, kKeeperFailed, errno);
    return 127;
  }
  DropStreams();
  ::close(link[1]);
  Tell(kReport, kInner, inner);
  ::close(kReport);
  RunOuter(inner, link[0], spec);
}
