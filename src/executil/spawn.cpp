// Start: turns the configured streams into spawn actions and starts the child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/files.h"
#include "executil/cmd_state.h"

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

  SpawnSetup setup;
  std::vector<UniqueFd> child_ends;  // closed in the parent once the child has its copies
  std::vector<IoChannel> channels;
  UniqueFd pipes[3];  // our ends of Pipe streams, handed over once the child runs
  if (!s.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, s.dir.c_str());

  for (int i = 0; i < 3; ++i) {
    Stream& st = *streams[i];
    switch (st.kind_) {
      case Kind::kNull:
        posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Kind::kInherit:
        break;
      case Kind::kStdout:
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
        break;
      case Kind::kFile: {
        int flags = i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (st.append_ ? O_APPEND : O_TRUNC);
        int fd = ::open(st.path_.c_str(), flags | O_CLOEXEC, base::kFileMode);
        if (fd < 0) return std::unexpected(base::ErrnoError("open", st.path_, errno));
        UniqueFd high = KV_TRY(High(fd));
        posix_spawn_file_actions_adddup2(&setup.actions, high.get(), i);
        child_ends.push_back(std::move(high));
        break;
      }
      case Kind::kFd: {
        int fd = ::fcntl(st.fd_, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return Err("exec: {} descriptor {}: {}", StreamName(i), st.fd_, std::strerror(errno));
        posix_spawn_file_actions_adddup2(&setup.actions, fd, i);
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
        posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), i);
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
  // Only 0-2 reach the child, even from libraries that forget O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // A session of its own: a process group to signal as a whole, and no controlling
  // terminal to read from or be stopped by. Signal mask and ignored signals are not
  // inherited: a child of a process that ignores SIGPIPE must still die of it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> argv;
  for (std::string& a : s.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Never `environ`: the current snapshot is what the process environment means now.
  std::vector<std::string> current_env;
  if (!s.env) current_env = base::CurrentEnv()->Entries();
  std::vector<char*> envp;
  for (std::string& e : s.env ? *s.env : current_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ReapOrphans();
  pid_t pid = 0;
  int rc;
  {
    auto lock = LockChildren();
    rc = ::posix_spawn(&pid, s.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc == 0) OwnChildLocked(pid);
  }
  child_ends.clear();
  if (rc != 0) return std::unexpected(base::ErrnoError("fork/exec", s.path, rc));

  s.started = true;
  s.pid = pid;
  s.stdin_pipe = std::move(pipes[0]);
  s.stdout_pipe = std::move(pipes[1]);
  s.stderr_pipe = std::move(pipes[2]);
  // The child is ours and unreaped, so this id cannot have been reused yet.
  s.pidfd.reset(PidfdOpen(pid));
  if (!channels.empty()) s.StartReader(std::move(channels));
  if (s.ctx && (s.ctx->StopToken().stop_possible() || s.ctx->Deadline())) s.StartWatcher();
  return Ok();
}

}  // namespace kelvanto::executil
