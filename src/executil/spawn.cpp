// Start: turns the configured streams into spawn actions and starts the child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "executil/cmd_state.h"
#include "executil/process_tree.h"

namespace kelvanto::executil {
namespace {

using Kind = Stream::Kind;

// Moves a descriptor to 3 or above, so that placing the child's 0-2 in order never
// overwrites a source that is still needed (our own 0-2 may be closed, making pipe() return
// one of them).
Result<UniqueFd> High(int fd) {
  if (fd >= 3) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Err("dup: {}", std::strerror(err));
  return UniqueFd(moved);
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool Allowed(Kind kind, int target) {
  switch (kind) {
    case Kind::kCapture:
    case Kind::kWriter:
      return target != 0;
    case Kind::kText:
      return target == 0;
    case Kind::kStdout:
      return target == 2;
    default:
      return true;
  }
}

const char* StreamName(int target) {
  return target == 0 ? "Stdin" : target == 1 ? "Stdout" : "Stderr";
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err("pipe: {}", std::strerror(errno));
  auto r = High(fds[0]);
  auto w = High(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return std::pair(std::move(*r), std::move(*w));
}

// What the child does with its descriptors before it runs the program, in order.
struct FileAction {
  enum Op { kOpen, kDup2 } op;
  int fd;      // kDup2: source
  int target;  // 0, 1 or 2
  std::string path;  // kOpen
  int flags;         // kOpen
};

struct SpawnSpec {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: ours
  const std::vector<FileAction>* actions;
  int death_signal;  // 0: none
  int report = -1;   // >= 0: the keeper's report pipe, its descriptor 3
  int command = -1;  // >= 0: the command for the keeper, its descriptor 4 (and close from 5)
};

// A session of its own: a process group to signal as a whole, and no controlling terminal
// to read from or be stopped by. Signal mask and ignored signals are not inherited: a child
// of a process that ignores SIGPIPE must still die of it. Only 0-2 reach the child, even
// from libraries that forget O_CLOEXEC.
int PosixSpawn(const SpawnSpec& spec, pid_t* pid) {
  SpawnSetup setup;
  if (spec.dir) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.dir);
  for (const FileAction& a : *spec.actions) {
    if (a.op == FileAction::kOpen) {
      posix_spawn_file_actions_addopen(&setup.actions, a.target, a.path.c_str(), a.flags, 0);
    } else {
      posix_spawn_file_actions_adddup2(&setup.actions, a.fd, a.target);
    }
  }
  if (spec.report >= 0) posix_spawn_file_actions_adddup2(&setup.actions, spec.report, 3);
  if (spec.command >= 0) posix_spawn_file_actions_adddup2(&setup.actions, spec.command, 4);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, spec.command >= 0 ? 5 : spec.report >= 0 ? 4 : 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  return ::posix_spawn(pid, spec.path, &setup.actions, &setup.attr, spec.argv, spec.envp);
}

// What a child tells us through its close-on-exec report pipe: a failed step's errno, or,
// from a keeper, the ids of the program and of the inner keeper, or the errno of a step of
// its own that failed (reaper_main.cpp writes the same records). End of file: the program
// runs.
constexpr int32_t kFailed = 1, kProgram = 2, kInner = 3, kKeeperFailed = 4;

struct Report {
  int child_errno = 0;
  bool keeper_failed = false;  // the errno is of the keeper's own step, not of the program
  pid_t program = 0;
  pid_t inner = 0;
};

void Tell(int fd, int32_t kind, int32_t value) {
  const int32_t record[2] = {kind, value};
  while (::write(fd, record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Reads the report pipe to its end. A failed child is reaped.
Report ReadReport(int fd, pid_t child) {
  Report report;
  int32_t record[2];
  ssize_t n;
  while (true) {
    while ((n = ::read(fd, record, sizeof record)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record[0] == kProgram) report.program = record[1];
    if (record[0] == kInner) report.inner = record[1];
    if ((record[0] == kFailed || record[0] == kKeeperFailed) && report.child_errno == 0) {
      report.child_errno = record[1] != 0 ? record[1] : EIO;
      report.keeper_failed = record[0] == kKeeperFailed;
    }
  }
  if (report.child_errno != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return report;
}

// The same child as PosixSpawn, plus a parent-death signal, which posix_spawn cannot set:
// fork, then only async-signal-safe calls in the child. Returns 0 or the errno of the failed
// step (the child reports it through a close-on-exec pipe).
int ForkExec(const SpawnSpec& spec, pid_t* out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  UniqueFd err_r(pipe_fds[0]);
  auto high = High(pipe_fds[1]);
  if (!high) return EMFILE;
  UniqueFd err_w = std::move(*high);
  const int report = err_w.get();
  const pid_t parent = ::getpid();

  // No handler of ours may run in the child before dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &sa, nullptr);  // EINVAL for libc's own: fine
    }
    if (::setsid() < 0 || (spec.dir && ::chdir(spec.dir) != 0)) goto fail;
    for (const FileAction& a : *spec.actions) {
      if (a.op == FileAction::kOpen) {
        int fd = ::open(a.path.c_str(), a.flags);
        if (fd < 0) goto fail;
        if (fd != a.target) {
          if (::dup2(fd, a.target) < 0) goto fail;
          ::close(fd);
        }
      } else if (::dup2(a.fd, a.target) < 0) {
        goto fail;
      }
    }
    if (report > 3) ::close_range(3, report - 1, 0);
    ::close_range(report + 1, ~0U, 0);
    if (::prctl(PR_SET_PDEATHSIG, spec.death_signal) != 0) goto fail;
    // We may have ended between fork and prctl; then no signal would ever come.
    if (::getppid() != parent) ::_exit(127);
    {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    ::execve(spec.path, spec.argv, spec.envp);
  fail:
    Tell(report, kFailed, errno);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  err_w.reset();
  if (pid < 0) return fork_errno;
  if (int rc = ReadReport(err_r.get(), pid).child_errno; rc != 0) return rc;
  *out = pid;
  return 0;
}

// The command for the keeper: NUL-terminated fields in a memory file (reaper_main.cpp reads
// them), so that nothing of it shows in the keeper's arguments.
UniqueFd CommandFile(const SpawnSpec& spec, const Cmd::State& s) {
  std::string text;
  const auto field = [&text](std::string_view v) {
    text.append(v);
    text.push_back('\0');
  };
  field(std::to_string(::getpid()));
  field(std::to_string(s.reaper_grace.count()));
  field(std::to_string(s.death_signal != 0 ? s.death_signal : SIGTERM));
  field(std::to_string(ReaperKillSignal()));
  field(std::to_string(ReaperParentGoneSignal()));
  field(s.reaper_keeps_tree ? "1" : "0");
  field(spec.path);
  for (char* const* a = spec.argv; *a != nullptr; ++a) field(*a);
  UniqueFd fd(::memfd_create("kelvanto-command", MFD_CLOEXEC));
  if (!fd) return fd;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UniqueFd();
    done += static_cast<size_t>(n);
  }
  return fd;
}

// The program under its keeper (reaper_main.cpp), which gets the program's streams, folder
// and environment and starts it. Returns 0 or the errno of the failed step, and in `keeper`
// whether that step was the keeper's own; `program` and `inner` get the ids it reports.
int SpawnUnderReaper(const SpawnSpec& spec, const Cmd::State& s, pid_t* out, pid_t* program, pid_t* inner,
                     bool* keeper) {
  *keeper = true;
  UniqueFd command = CommandFile(spec, s);
  if (!command) return errno != 0 ? errno : EIO;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  UniqueFd err_r(pipe_fds[0]);
  // Above 4, so that placing them at 3 and 4 clears their close-on-exec flags.
  UniqueFd err_w(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 5));
  ::close(pipe_fds[1]);
  if (!err_w) return EMFILE;
  if (command.get() < 5) command.reset(::fcntl(command.get(), F_DUPFD_CLOEXEC, 5));
  if (!command) return EMFILE;
  // A fixed name: the command's own list of processes shows nothing of the command here.
  char name[] = "kelvanto-reaper";
  char* argv[] = {name, nullptr};
  SpawnSpec reaper = spec;
  reaper.path = ReaperProgram().c_str();
  reaper.argv = argv;
  reaper.report = err_w.get();
  reaper.command = command.get();
  pid_t pid = 0;
  if (int rc = PosixSpawn(reaper, &pid); rc != 0) return rc;
  err_w.reset();
  command.reset();
  Report report = ReadReport(err_r.get(), pid);
  if (report.child_errno != 0) {
    *keeper = report.keeper_failed;
    return report.child_errno;
  }
  *out = pid;
  *program = report.program != 0 ? report.program : pid;
  *inner = report.inner;
  return 0;
}

// Runs fn on one thread that lasts as long as the process, and returns its result.
int OnSpawnerThread(std::function<int()> fn) {
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::packaged_task<int()>> jobs;
  };
  // Never destroyed and never joined: the thread ends with the process, and so the
  // parent-death signal comes exactly when the application ends.
  static Queue* queue = [] {
    auto* q = new Queue;
    std::thread([q] {
      while (true) {
        std::unique_lock lock(q->mu);
        q->cv.wait(lock, [q] { return !q->jobs.empty(); });
        std::packaged_task<int()> job = std::move(q->jobs.front());
        q->jobs.pop_front();
        lock.unlock();
        job();
      }
    }).detach();
    return q;
  }();
  std::packaged_task<int()> task(std::move(fn));
  std::future<int> done = task.get_future();
  {
    std::lock_guard lock(queue->mu);
    queue->jobs.push_back(std::move(task));
  }
  queue->cv.notify_one();
  return done.get();
}

}  // namespace

Status Cmd::Start() {
  State& s = *s_;
  if (s.started) return Err("exec: already started");
  if (s.lookup_error) return std::unexpected(*s.lookup_error);
  if (s.ctx) KV_TRY(s.ctx->Err());

  Stream* streams[3] = {&s.in, &s.out, &s.err};
  for (int i = 0; i < 3; ++i) {
    if (!Allowed(streams[i]->kind_, i))
      return ErrKind(ErrorKind::kInvalid, "exec: {} cannot use this kind of stream", StreamName(i));
  }
  if (!s.dir.empty()) {
    struct stat st;
    if (::stat(s.dir.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("chdir", s.dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(base::ErrnoError("chdir", s.dir, ENOTDIR));
  }

  std::vector<FileAction> actions;
  std::vector<UniqueFd> child_ends;  // closed in the parent once the child has its copies
  std::vector<IoChannel> channels;
  UniqueFd pipes[3];  // our ends of Pipe streams, handed over once the child runs

  for (int i = 0; i < 3; ++i) {
    Stream& st = *streams[i];
    switch (st.kind_) {
      case Kind::kNull:
        actions.push_back({FileAction::kOpen, -1, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY});
        break;
      case Kind::kInherit:
        break;
      case Kind::kStdout:
        actions.push_back({FileAction::kDup2, 1, 2, {}, 0});
        break;
      case Kind::kFile: {
        int flags = i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (st.append_ ? O_APPEND : O_TRUNC);
        int fd = ::open(st.path_.c_str(), flags | O_CLOEXEC, base::kFileMode);
        if (fd < 0) return std::unexpected(base::ErrnoError("open", st.path_, errno));
        UniqueFd high = KV_TRY(High(fd));
        actions.push_back({FileAction::kDup2, high.get(), i, {}, 0});
        child_ends.push_back(std::move(high));
        break;
      }
      case Kind::kFd: {
        int fd = ::fcntl(st.fd_, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return Err("exec: {} descriptor {}: {}", StreamName(i), st.fd_, std::strerror(errno));
        actions.push_back({FileAction::kDup2, fd, i, {}, 0});
        child_ends.emplace_back(fd);
        break;
      }
      case Kind::kPipe:
      case Kind::kCapture:
      case Kind::kWriter:
      case Kind::kText: {
        auto [read_end, write_end] = KV_TRY(MakePipe());
        UniqueFd& ours = i == 0 ? write_end : read_end;
        UniqueFd& theirs = i == 0 ? read_end : write_end;
        actions.push_back({FileAction::kDup2, theirs.get(), i, {}, 0});
        child_ends.push_back(std::move(theirs));
        if (st.kind_ == Kind::kPipe) {
          pipes[i] = std::move(ours);
          break;
        }
        IoChannel ch;
        ch.fd = std::move(ours);
        ch.is_input = i == 0;
        if (st.kind_ == Kind::kText) {
          ch.text = st.text_;
        } else if (st.kind_ == Kind::kWriter) {
          ch.sink = st.writer_;
        } else {
          std::string* buf = i == 1 ? &s.captured_out : &s.captured_err;
          ch.sink = [buf](std::string_view chunk) { buf->append(chunk); };
        }
        channels.push_back(std::move(ch));
        break;
      }
    }
  }
  std::vector<char*> argv;
  for (std::string& a : s.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Never `environ`: the current snapshot is what the process environment means now.
  std::vector<std::string> current_env;
  if (!s.env) current_env = base::CurrentEnv()->Entries();
  std::vector<char*> envp;
  for (std::string& e : s.env ? *s.env : current_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ReapReleased();
  if (s.reaper && ReaperProgram().empty()) return Err("exec: the reaper program kelvanto-reaper was not found");
  SpawnSpec spec{s.path.c_str(), argv.data(), envp.data(), s.dir.empty() ? nullptr : s.dir.c_str(), &actions,
                 s.death_signal};
  pid_t pid = 0, program = 0, inner = 0;
  bool keeper_failed = false;
  int rc;
  if (s.death_signal == 0 && !s.reaper) {
    rc = PosixSpawn(spec, &pid);
    program = pid;
  } else {
    // The signal comes when the *thread* that started the child ends, so not from the
    // caller's: a turn's thread ends long before a server started in the turn should.
    rc = OnSpawnerThread([&] {
      return s.reaper ? SpawnUnderReaper(spec, s, &pid, &program, &inner, &keeper_failed) : ForkExec(spec, &pid);
    });
    if (!s.reaper) program = pid;
  }
  child_ends.clear();
  // The error names the program that failed: the keeper, when it was its own step.
  if (rc != 0) return std::unexpected(base::ErrnoError("fork/exec", keeper_failed ? ReaperProgram() : s.path, rc));

  s.started = true;
  s.pid = pid;
  s.program_pid = program;
  s.stdin_pipe = std::move(pipes[0]);
  s.stdout_pipe = std::move(pipes[1]);
  s.stderr_pipe = std::move(pipes[2]);
  // The child is ours and unreaped, so this id cannot have been reused yet.
  s.pidfd.reset(PidfdOpen(pid));
  if (s.reaper && inner > 0) {
    // Held only if it is still the keeper's child: the keeper is ours and unreaped, and the
    // inner keeper its only child, so no other process can pass this check.
    s.inner_pidfd.reset(PidfdOpen(inner));
    auto st = ReadProcStat(inner);
    if (!st || st->ppid != pid) s.inner_pidfd.reset();
    // The program is a keeper's child until reaped: one that is not has ended already (its
    // id may even be someone else's by now).
    const int program_fd = PidfdOpen(program);
    const bool unsupported = program_fd < 0 && errno == ENOSYS;
    s.program_pidfd.reset(program_fd);
    auto prog = ReadProcStat(program);
    if (!unsupported && (!s.program_pidfd || !prog || (prog->ppid != inner && prog->ppid != pid))) {
      s.program_pidfd.reset();
      s.program_gone = true;
    }
  }
  if (s.reaper) TrackReaper(pid, s.pidfd.get());
  if (!channels.empty()) s.StartReader(std::move(channels));
  if (s.ctx && (s.ctx->StopToken().stop_possible() || s.ctx->Deadline())) s.StartWatcher();
  return Ok();
}

}  // namespace kelvanto::executil
