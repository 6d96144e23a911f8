// Making, waiting for and ending commands.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>

#include "executil/cmd_state.h"

namespace kelvanto::executil {

// --- Streams.

Stream Stream::Null() { return Stream(); }
Stream Stream::Inherit() {
  Stream s;
  s.kind_ = Kind::kInherit;
  return s;
}
Stream Stream::Pipe() {
  Stream s;
  s.kind_ = Kind::kPipe;
  return s;
}
Stream Stream::Capture() {
  Stream s;
  s.kind_ = Kind::kCapture;
  return s;
}
Stream Stream::Writer(WriterFn fn) {
  Stream s;
  s.kind_ = Kind::kWriter;
  s.writer_ = std::move(fn);
  return s;
}
Stream Stream::Text(std::string data) {
  Stream s;
  s.kind_ = Kind::kText;
  s.text_ = std::move(data);
  return s;
}
Stream Stream::File(std::filesystem::path path, bool append) {
  Stream s;
  s.kind_ = Kind::kFile;
  s.path_ = std::move(path);
  s.append_ = append;
  return s;
}
Stream Stream::Fd(int fd) {
  Stream s;
  s.kind_ = Kind::kFd;
  s.fd_ = fd;
  return s;
}
Stream Stream::ToStdout() {
  Stream s;
  s.kind_ = Kind::kStdout;
  return s;
}

// --- Making a command.

Cmd::Cmd(std::unique_ptr<State> s) : s_(std::move(s)) {}
Cmd::Cmd(Cmd&&) noexcept = default;
Cmd& Cmd::operator=(Cmd&& o) noexcept {
  if (this != &o) {
    Cmd old(std::move(*this));  // ends our own child, if any, like the destructor
    s_ = std::move(o.s_);
  }
  return *this;
}

Cmd Command(std::string_view program, std::vector<std::string> args) {
  auto s = std::make_unique<Cmd::State>();
  std::string name(program);
  if (name.find('/') != std::string::npos) {
    s->path = name;
  } else if (auto found = LookPath(name)) {
    s->path = *found;
  } else {
    s->path = name;
    s->lookup_error = found.error();
  }
  s->args.reserve(args.size() + 1);
  s->args.push_back(std::move(name));
  for (std::string& a : args) s->args.push_back(std::move(a));
  return Cmd(std::move(s));
}

Cmd CommandContext(const Context& ctx, std::string_view program, std::vector<std::string> args) {
  Cmd cmd = Command(program, std::move(args));
  cmd.s_->ctx = ctx;
  return cmd;
}

Cmd& Cmd::SetDir(std::filesystem::path dir) {
  s_->dir = std::move(dir);
  return *this;
}
Cmd& Cmd::SetEnv(std::vector<std::string> env) {
  s_->env = std::move(env);
  return *this;
}
Cmd& Cmd::SetStdin(Stream s) {
  s_->in = std::move(s);
  return *this;
}
Cmd& Cmd::SetStdout(Stream s) {
  s_->out = std::move(s);
  return *this;
}
Cmd& Cmd::SetStderr(Stream s) {
  s_->err = std::move(s);
  return *this;
}
Cmd& Cmd::SetCancelGrace(std::chrono::milliseconds grace) {
  s_->cancel_grace = grace;
  return *this;
}
Cmd& Cmd::SetReaper(std::chrono::milliseconds grace, TreeAfterExit after) {
  s_->reaper = true;
  s_->reaper_grace = grace;
  s_->reaper_keeps_tree = after == TreeAfterExit::kKeep;
  return *this;
}

Cmd& Cmd::SetParentDeathSignal(int sig) {
  s_->death_signal = sig;
  return *this;
}
Cmd& Cmd::SetWaitDelay(std::chrono::milliseconds delay) {
  s_->wait_delay = delay;
  return *this;
}

const std::string& Cmd::Path() const { return s_->path; }
const std::vector<std::string>& Cmd::Args() const { return s_->args; }
int Cmd::StdinPipe() const { return s_->stdin_pipe.get(); }
int Cmd::StdoutPipe() const { return s_->stdout_pipe.get(); }
int Cmd::StderrPipe() const { return s_->stderr_pipe.get(); }
void Cmd::CloseStdin() { s_->stdin_pipe.reset(); }
const std::string& Cmd::CapturedStdout() const { return s_->captured_out; }
const std::string& Cmd::CapturedStderr() const { return s_->captured_err; }
pid_t Cmd::Pid() const { return s_->program_pid; }

int Cmd::ExitCode() const {
  if (!s_->has_status || !WIFEXITED(s_->wait_status)) return -1;
  return WEXITSTATUS(s_->wait_status);
}

bool Cmd::ProgramExited() {
  State& s = *s_;
  if (!s.started) return false;
  if (s.program_gone) return true;
  const int fd = s.reaper ? s.program_pidfd.get() : s.pidfd.get();
  if (fd < 0) {
    std::lock_guard lock(s.mu);
    return s.reaped;
  }
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// --- Signals and exits.

void Cmd::State::Signal(int sig, bool end) {
  std::lock_guard lock(mu);
  if (end) ending = true;
  if (reaped || pid <= 0) return;
  // The reaper passes it on to the whole tree; SIGKILL would end the reaper alone. A stopped
  // reaper could pass nothing on: it is continued too.
  if (reaper) {
    ::kill(pid, sig == SIGKILL ? ReaperKillSignal() : sig);
    if (EndsProcess(sig)) ::kill(pid, SIGCONT);
    return;
  }
  // The child leads its own session, so its id is the group's id.
  ::kill(-pid, sig);
  if (sig != SIGKILL && EndsProcess(sig)) ::kill(-pid, SIGCONT);
}

bool Cmd::State::WaitExitFor(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(mu);
      if (reaped) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return false;
    }
    // Without a pidfd, look now and then (older kernels only).
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
}

void Cmd::State::Reap() {
  // Wait without reaping first, so that Signal never races with the id being freed.
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (inner_pidfd) {
    // Normally gone already. Left by a keeper that was killed, it is ending the tree (its
    // parent-death signal): that is part of the command's end. Continued should it be stopped.
    (void)::syscall(SYS_pidfd_send_signal, inner_pidfd.get(), SIGCONT, nullptr, 0);
    pollfd p{inner_pidfd.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(mu);
  // Members that outlived a leader we ended (one that caught SIGTERM in the instant between
  // fork and exec, one that ignores it) go too. The leader is still a zombie here, so the
  // group id cannot name anything else yet. A reaper ends only once its whole tree has.
  if (ending && !reaper) ::kill(-pid, SIGKILL);
  if (reaper) UntrackReaper(pid);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // r < 0 (ECHILD) means someone else reaped it, e.g. with SIGCHLD ignored; no status then.
  if (r == pid) {
    has_status = true;
    wait_status = status;
  }
  reaped = true;
  // pidfd stays open: Stop may be polling it on another thread.
}

// --- The context watcher.

void Cmd::State::StartWatcher() {
  ctx_callback.emplace(ctx->StopToken(), std::function<void()>([this] {
                         std::lock_guard lock(watch_mu);
                         ctx_ended = true;
                         watch_cv.notify_all();
                       }));
  watcher = std::thread([this] {
    std::unique_lock lock(watch_mu);
    auto woken = [this] { return watch_done || ctx_ended; };
    if (auto deadline = ctx->Deadline()) {
      watch_cv.wait_until(lock, *deadline, woken);
    } else {
      watch_cv.wait(lock, woken);
    }
    if (watch_done) return;
    Status st = ctx->Err();
    ctx_error = st ? Error("context deadline exceeded", ErrorKind::kDeadline) : st.error();
    ctx_signalled = true;
    if (cancel_grace.count() > 0) {
      lock.unlock();
      Signal(SIGTERM, /*end=*/true);
      lock.lock();
      if (watch_cv.wait_for(lock, cancel_grace, [this] { return watch_done; })) return;
    }
    lock.unlock();
    Signal(SIGKILL, /*end=*/true);
  });
}

void Cmd::State::StopWatcher() {
  ctx_callback.reset();  // waits for a callback running on another thread
  {
    std::lock_guard lock(watch_mu);
    watch_done = true;
  }
  watch_cv.notify_all();
  if (watcher.joinable()) watcher.join();
}

// --- Waiting.

namespace {

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string name = d ? d : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Status Cmd::Wait() {
  State& s = *s_;
  if (!s.started) return Err("exec: not started");
  if (s.waited) return Err("exec: Wait was already called");
  s.waited = true;
  if (s.io.joinable()) s.io.join();
  s.Reap();
  s.StopWatcher();

  bool by_ctx = s.ctx_signalled.load();
  ErrorKind kind = by_ctx ? s.ctx_error.kind() : ErrorKind::kGeneric;
  if (!s.has_status) return ErrKind(kind, "wait: no child processes");
  int st = s.wait_status;
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) != 0) return ErrKind(kind, "exit status {}", WEXITSTATUS(st));
    if (by_ctx) return std::unexpected(s.ctx_error);
    if (s.io_cut) return Err("exec: WaitDelay expired before I/O complete");
    return Ok();
  }
  if (WIFSIGNALED(st)) {
    return ErrKind(kind, "signal: {}{}", SignalName(WTERMSIG(st)), WCOREDUMP(st) ? " (core dumped)" : "");
  }
  return ErrKind(kind, "exec: unexpected wait status {}", st);
}

Status Cmd::Run() {
  KV_TRY(Start());
  return Wait();
}

Result<std::string> Cmd::Output() {
  SetStdout(Stream::Capture());
  KV_TRY(Run());
  return std::move(s_->captured_out);
}

Result<std::string> Cmd::CombinedOutput() {
  SetStdout(Stream::Capture());
  SetStderr(Stream::ToStdout());
  KV_TRY(Run());
  return std::move(s_->captured_out);
}

// --- Ending.

Status Cmd::Stop(std::chrono::milliseconds grace) {
  if (!s_->started) return Err("exec: not started");
  s_->Signal(SIGTERM, /*end=*/true);
  s_->WaitExitFor(grace);
  // Also sweeps group members that outlived the leader.
  s_->Signal(SIGKILL, /*end=*/true);
  return Ok();
}

Status Cmd::Kill() {
  if (!s_->started) return Err("exec: not started");
  s_->Signal(SIGKILL, /*end=*/true);
  return Ok();
}

Status Cmd::Signal(int sig) {
  if (!s_->started) return Err("exec: not started");
  s_->Signal(sig, /*end=*/false);
  return Ok();
}

void Cmd::Release() {
  if (!s_->started || s_->waited) return;
  s_->StopWatcher();
  s_->released = true;
  // Nobody waits for it now: a later Start reaps it once it has ended.
  KeepAfterExit(s_->pid);
  if (s_->reaper) UntrackReaper(s_->pid);
}

Cmd::~Cmd() {
  if (!s_) return;
  State& s = *s_;
  if (s.started && !s.waited) {
    if (!s.released) s.Signal(SIGKILL, /*end=*/true);
    s.StopWatcher();
    s.StopReader();
    if (!s.released) s.Reap();
  }
}

}  // namespace kelvanto::executil
