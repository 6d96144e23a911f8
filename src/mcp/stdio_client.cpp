#include "mcp/stdio_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <stop_token>

#include "base/env.h"
#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "executil/process_tree.h"
#include "mcp/process_group.h"

namespace kelvanto::mcp {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kKeptCapacity = 1u << 20;
constexpr size_t kStderrLogBytes = 4096;
constexpr size_t kStderrMaxLine = 1 << 20;

// Reads lines of at most `max` bytes from fd until end of file, a read error or `wake`.
// A longer line is handed over cut to `max` bytes with `cut` set, and the rest of it skipped.
// Returns the error that ended reading ("EOF" at the end).
class LineReader {
 public:
  // `kept`, when given, is told the room the buffer keeps after each read.
  LineReader(int fd, int wake, size_t max, std::atomic<size_t>* kept = nullptr)
      : fd_(fd), wake_(wake), max_(max), kept_(kept) {}

  template <class F>
  Error Run(F&& on_line) {
    std::string buf;
    size_t scanned = 0;
    bool skipping = false;  // inside the rest of an over-long line
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Told to stop: what is already in the pipe is still read.
      if (p[1].revents && !(p[0].revents & (POLLIN | POLLHUP))) return Error("read |0: file already closed");
      // Read straight onto the end of the line being gathered: a 20 MiB line is copied once.
      ssize_t got = 0;
      int err = 0;
      const size_t had = buf.size();
      buf.resize_and_overwrite(had + kReadChunk, [&](char* data, size_t) {
        got = ::read(fd_, data + had, kReadChunk);
        err = errno;
        return had + (got > 0 ? static_cast<size_t>(got) : 0);
      });
      if (got < 0 && (err == EINTR || err == EAGAIN)) continue;
      if (got < 0) return Error(fmt::format("read |0: {}", std::strerror(err)));
      if (got == 0) {
        if (!skipping && !buf.empty()) on_line(std::string_view(buf), false);
        return Error("EOF");
      }
      size_t start = 0;
      while (true) {
        size_t nl = buf.find('\n', scanned);
        if (nl == std::string::npos) break;
        if (!skipping) on_line(std::string_view(buf).substr(start, nl - start), false);
        skipping = false;
        start = nl + 1;
        scanned = start;
      }
      buf.erase(0, start);
      scanned = buf.size();
      if (!skipping && buf.size() > max_) {
        on_line(std::string_view(buf).substr(0, max_), true);
        skipping = true;
      }
      if (skipping) {
        buf.clear();
        scanned = 0;
      }
      // A large line leaves room of its size behind: give it back rather than keep it for
      // the life of the connection.
      if (buf.capacity() > kKeptCapacity && buf.size() < buf.capacity() / 4) buf.shrink_to_fit();
      if (kept_) kept_->store(buf.capacity(), std::memory_order_relaxed);
    }
  }

 private:
  int fd_;
  int wake_;
  size_t max_;
  std::atomic<size_t>* kept_;
};

// Writes the whole line to the non-blocking fd; EPIPE instead of SIGPIPE when the server
// has gone. While the pipe is full it waits for room, a kick on `kick` (then `stop` says
// whether to give up) or `until`. `written` tells how much went out.
Status WriteAll(int fd, std::string_view data, int kick, Context::TimePoint until,
                const std::function<Status()>& stop, size_t& written) {
  written = 0;
  if (fd < 0) return Err("write |1: file already closed");
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool was_pending = sigismember(&pending_before, SIGPIPE);
  Status st = Ok();
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      if (e == EPIPE && !was_pending) {
        timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
      }
      st = Err("write |1: {}", std::strerror(e));
      break;
    }
    // The server is not reading: wait for room, but not past the request's bound.
    if (st = stop(); !st) break;
    const auto now = Context::Clock::now();
    if (now >= until) {
      st = ErrKind(ErrorKind::kDeadline, "timeout waiting for response");
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p[2] = {{fd, POLLOUT, 0}, {kick, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX))) > 0 && p[1].revents) {
      uint64_t drained;
      (void)!::read(kick, &drained, sizeof drained);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
}

void Kick(int fd) {
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Start(std::string server_name, const std::string& command,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env,
                                              StdioOptions options) {
  executil::Cmd cmd = executil::Command(command, args);
  base::EnvSnapshot snapshot = *base::CurrentEnv();
  for (const auto& [name, value] : env) snapshot = snapshot.With(name, value);
  cmd.SetEnv(snapshot.Entries());
  cmd.SetStdin(executil::Stream::Pipe());
  cmd.SetStdout(executil::Stream::Pipe());
  cmd.SetStderr(executil::Stream::Pipe());
  // Under a reaper of its own: whatever it starts, however far that escapes, ends with it
  // (and with us, also when we are killed).
  cmd.SetReaper(options.group_grace);
  if (Status st = cmd.Start(); !st) return Wrap(st.error(), "start process");
  return std::unique_ptr<Client>(
      new Client(std::move(server_name), SecretsOf({}, {}, env, command, args), options, std::move(cmd)));
}

Client::Client(std::string server_name, std::vector<std::string> secrets, StdioOptions options, executil::Cmd cmd)
    : server_name_(std::move(server_name)),
      secrets_(std::move(secrets)),
      options_(options),
      cmd_(std::move(cmd)),
      answers_([this](const Context& ctx, const std::string& text) {
        return WriteLine(ctx, text, Context::Clock::now() + options_.request_limit);
      }) {
  pid_ = cmd_.Pid();
  // Taken at once: a server that already ended gives none (then its reaper's end is waited
  // for), and ids are reused only once the whole range has wrapped.
  pidfd_ = executil::OpenPidfd(pid_);
  stdin_fd_ = cmd_.StdinPipe();
  if (stdin_fd_ >= 0) ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  write_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  waiter_ = std::thread([this] { WaitExit(); });
  reader_ = std::thread([this] { ReadStdout(); });
  stderr_ = std::thread([this] { DrainStderr(); });
}

Client::~Client() {
  answers_.Stop();
  bool ended;
  {
    std::lock_guard lock(dead_mu_);
    ended = dead_;
  }
  if (!ended) (void)cmd_.Kill();
  if (waiter_.joinable()) waiter_.join();
  // The server and its group are gone; a descendant that left the group may still hold the
  // pipes open, so the readers are told to stop rather than waited out.
  Kick(wake_fd_);
  if (reader_.joinable()) reader_.join();
  if (stderr_.joinable()) stderr_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (write_wake_fd_ >= 0) ::close(write_wake_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

pid_t Client::Pid() const { return pid_; }

bool Client::Alive() const { return alive_.load(); }

std::string Client::Failure() const {
  std::lock_guard lock(failure_mu_);
  return failure_;
}

void Client::Fail(const Error& err) {
  {
    std::lock_guard lock(failure_mu_);
    if (failure_.empty() && !closing_.load()) failure_ = err.text();
  }
  alive_.store(false);
  // Waiting requests and every later one fail at once.
  pending_.Shut(err);
}

void Client::WaitExit() {
  // The server is its reaper's child, not ours: its end shows on its pidfd.
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    (void)cmd_.Wait();
  }
  Fail(Error("mcp server process died"));
  {
    std::lock_guard lock(dead_mu_);
    dead_ = true;
  }
  dead_cv_.notify_all();

  // Its reaper ends what it left (SIGTERM, SIGKILL after group_grace), then exits.
  (void)cmd_.Wait();
  {
    std::lock_guard lock(dead_mu_);
    swept_ = true;
  }
  dead_cv_.notify_all();
}

void Client::ReadStdout() {
  LineReader reader(cmd_.StdoutPipe(), wake_fd_, options_.max_line_bytes, &line_room_);
  Error end = reader.Run([this](std::string_view line, bool cut) {
    if (cut) {
      // Too long to read, not to route: only the call it answers fails.
      if (auto id = jsonrpc::PeekId(line); id && pending_.Fail(*id, OverlongReply(options_.max_line_bytes))) return;
      pending_.FailAllOrFirst(Error("mcp stdout protocol pollution: expected JSON-RPC, got " + base::Quote(MaskedLine(line, secrets_))));
      return;
    }
    HandleLine(line);
  });
  // Without its output the connection is of no more use, whether or not the server lives.
  Fail(wrap(end, "read"));
}

void Client::HandleLine(std::string_view line) {
  if (base::IsBlank(line)) return;
  switch (Dispatch(line, pending_, answers_, secrets_, /*need_marker=*/true, /*warn_stray=*/true)) {
    case Dispatched::kHandled:
      break;
    case Dispatched::kNotJson:
      pending_.FailAllOrFirst(Error("mcp stdout protocol pollution: expected JSON-RPC, got " + base::Quote(MaskedLine(line, secrets_))));
      break;
    case Dispatched::kNoMarker:
      pending_.FailAllOrFirst(Error("mcp stdout protocol pollution: missing JSON-RPC marker in " + base::Quote(MaskedLine(line, secrets_))));
      break;
  }
}

void Client::DrainStderr() {
  LineReader reader(cmd_.StderrPipe(), wake_fd_, kStderrMaxLine);
  (void)reader.Run([this](std::string_view line, bool cut) {
    if (!log::Enabled(log::Level::kDebug)) return;
    const std::string masked = base::MaskSecrets(line, secrets_);
    const bool truncated = cut || masked.size() > kStderrLogBytes;
    std::string text(masked.substr(0, std::min(masked.size(), kStderrLogBytes)));
    if (truncated) text += "...[truncated]";
    log::Debug().Str("mcp_server", server_name_).Bool("truncated", truncated).Str("stderr", text).Msg("mcp stderr");
  });
}

Status Client::WriteLine(const Context& ctx, std::string line, Context::TimePoint until) {
  line.push_back('\n');
  // A cancelled caller or Close wakes a write that waits for room in the pipe.
  std::stop_callback wake(ctx.StopToken(), [fd = write_wake_fd_] { Kick(fd); });
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  auto stop = [&]() -> Status {
    if (closing_.load()) return Err("write |1: file already closed");
    return ctx.Err();
  };
  std::lock_guard lock(mu_);
  size_t written = 0;
  Status st = WriteAll(stdin_fd_, line, write_wake_fd_, until, stop, written);
  if (!st && written > 0 && written < line.size()) {
    // Whatever follows would continue the cut line: the server's input ends here.
    cmd_.CloseStdin();
    stdin_fd_ = -1;
  }
  return st;
}

Result<Json> Client::SendRequest(const Context& ctx, std::string_view method, const Json* params) {
  const int64_t id = ids_.Next();
  auto call = pending_.Add(id);
  // An ended connection fails at once, before anything is written.
  if (pending_.IsShut()) {
    return jsonrpc::ReplyResult(KV_TRY(call->Wait(ctx)));
  }
  const auto* configured = ctx.Value<std::chrono::milliseconds>(kRequestLimitKey);
  const auto until = Context::Clock::now() + (configured ? *configured : options_.request_limit);
  KV_TRY(WriteLine(ctx, jsonrpc::EncodeRequest(id, method, params), until));
  auto reply = call->Wait(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Context::Clock::now()),
                          "timeout waiting for response");
  if (!reply) {
    // The server has the request: tell it to stop working on it.
    if (auto notice = CancelNotice(method, id, reply.error())) answers_.Post(std::move(*notice));
    return std::unexpected(reply.error());
  }
  return jsonrpc::ReplyResult(std::move(*reply));
}

Status Client::Initialize(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunInitialize(
      ctx, request,
      [this](const Context& c) {
        return WriteLine(c, jsonrpc::EncodeRequest(std::nullopt, "notifications/initialized", nullptr),
                         Context::Clock::now() + options_.request_limit);
      },
      [](const Json& result) {
        if (log::Enabled(log::Level::kDebug)) log::Debug().Any("result", result).Msg("mcp initialize response");
      });
}

Result<std::vector<ToolSchema>> Client::ListTools(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  auto tools = KV_TRY(RunListTools(ctx, request, "parse tools/list result"));
  tools_ = tools;
  return tools;
}

Result<Json> Client::CallTool(const Context& ctx, std::string_view name, const Json& arguments) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunCallTool(ctx, request, name, arguments);
}

Status Client::Close() {
  // A write waiting for a server that reads nothing gives up first, so the lock is free at once.
  closing_.store(true);
  Kick(write_wake_fd_);
  answers_.Stop();
  {
    std::lock_guard lock(mu_);
    cmd_.CloseStdin();
    stdin_fd_ = -1;
  }
  std::unique_lock dead_lock(dead_mu_);
  if (dead_cv_.wait_for(dead_lock, options_.close_grace, [this] { return dead_; })) {
    // Ended in time; its leftovers get their own grace before Close returns.
    dead_cv_.wait(dead_lock, [this] { return swept_; });
    return Ok();
  }
  dead_lock.unlock();
  (void)cmd_.Kill();
  return Err("process did not exit gracefully, killed");
}

}  // namespace kelvanto::mcp
