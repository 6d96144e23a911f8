#include "mcp/stdio_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/process_group.h"

namespace kelvanto::mcp {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kStderrLogBytes = 4096;
constexpr size_t kStderrMaxLine = 1 << 20;

// Reads lines of at most `max` bytes from fd until end of file, a read error or `wake`.
// A longer line is handed over cut to `max` bytes with `cut` set, and the rest of it skipped.
// Returns the error that ended reading ("EOF" at the end).
class LineReader {
 public:
  LineReader(int fd, int wake, size_t max) : fd_(fd), wake_(wake), max_(max) {}

  template <class F>
  Error Run(F&& on_line) {
    std::string buf;
    size_t scanned = 0;
    bool skipping = false;  // inside the rest of an over-long line
    std::vector<char> chunk(kReadChunk);
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Told to stop: what is already in the pipe is still read.
      if (p[1].revents && !(p[0].revents & (POLLIN | POLLHUP))) return Error("read |0: file already closed");
      ssize_t got = ::read(fd_, chunk.data(), chunk.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return Error(fmt::format("read |0: {}", std::strerror(errno)));
      if (got == 0) {
        if (!skipping && !buf.empty()) on_line(std::string_view(buf), false);
        return Error("EOF");
      }
      buf.append(chunk.data(), static_cast<size_t>(got));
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
    }
  }

 private:
  int fd_;
  int wake_;
  size_t max_;
};

// One write of the whole line; EPIPE instead of SIGPIPE when the server has gone.
Status WriteAll(int fd, std::string_view data) {
  if (fd < 0) return Err("write |1: file already closed");
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool was_pending = sigismember(&pending_before, SIGPIPE);
  Status st = Ok();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      if (e == EPIPE && !was_pending) {
        timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
      }
      st = Err("write |1: {}", std::strerror(e));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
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
  if (Status st = cmd.Start(); !st) return Wrap(st.error(), "start process");
  return std::unique_ptr<Client>(new Client(std::move(server_name), options, std::move(cmd)));
}

Client::Client(std::string server_name, StdioOptions options, executil::Cmd cmd)
    : server_name_(std::move(server_name)), options_(options), cmd_(std::move(cmd)) {
  pid_ = cmd_.Pid();
  stdin_fd_ = cmd_.StdinPipe();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  waiter_ = std::thread([this] { WaitExit(); });
  reader_ = std::thread([this] { ReadStdout(); });
  stderr_ = std::thread([this] { DrainStderr(); });
}

Client::~Client() {
  bool ended;
  {
    std::lock_guard lock(dead_mu_);
    ended = dead_;
  }
  if (!ended) (void)cmd_.Kill();
  if (waiter_.joinable()) waiter_.join();
  // The server and its group are gone; a descendant that left the group may still hold the
  // pipes open, so the readers are told to stop rather than waited out.
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  if (stderr_.joinable()) stderr_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

pid_t Client::Pid() const { return pid_; }

bool Client::Alive() const { return alive_.load(); }

void Client::WaitExit() {
  siginfo_t info{};
  // Without reaping: the group id stays ours (the leader is a zombie) while the rest of the
  // group is ended below.
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  alive_.store(false);
  pending_.Shut(Error("mcp server process died"));
  {
    std::lock_guard lock(dead_mu_);
    dead_ = true;
  }
  dead_cv_.notify_all();

  if (!GroupMembers(pid_, pid_).empty()) {
    (void)cmd_.Signal(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + options_.group_grace;
    while (!GroupMembers(pid_, pid_).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // SIGKILL to what is left; Wait then reaps the leader (and kills the group once more).
  (void)cmd_.Kill();
  (void)cmd_.Wait();
  {
    std::lock_guard lock(dead_mu_);
    swept_ = true;
  }
  dead_cv_.notify_all();
}

void Client::ReadStdout() {
  LineReader reader(cmd_.StdoutPipe(), wake_fd_, options_.max_line_bytes);
  Error end = reader.Run([this](std::string_view line, bool cut) {
    if (cut) {
      pending_.FailAll(Error("mcp stdout protocol pollution: expected JSON-RPC, got " + base::Quote(TruncateLine(line))));
      return;
    }
    HandleLine(line);
  });
  pending_.FailAll(wrap(end, "read"));
}

void Client::HandleLine(std::string_view line) {
  if (base::IsBlank(line)) return;
  auto msg = jsonrpc::DecodeMessage(line);
  if (!msg) {
    pending_.FailAll(Error("mcp stdout protocol pollution: expected JSON-RPC, got " + base::Quote(TruncateLine(line))));
    return;
  }
  if (msg->jsonrpc.value_or("") != "2.0") {
    pending_.FailAll(Error("mcp stdout protocol pollution: missing JSON-RPC marker in " + base::Quote(TruncateLine(line))));
    return;
  }
  if (!msg->id) return;
  const int64_t id = *msg->id;
  if (!pending_.Deliver(std::move(*msg))) log::Warn().Int("got", id).Msg("mcp: unexpected response ID");
}

void Client::DrainStderr() {
  LineReader reader(cmd_.StderrPipe(), wake_fd_, kStderrMaxLine);
  (void)reader.Run([this](std::string_view line, bool cut) {
    if (!log::Enabled(log::Level::kDebug)) return;
    const bool truncated = cut || line.size() > kStderrLogBytes;
    std::string text(line.substr(0, std::min(line.size(), kStderrLogBytes)));
    if (truncated) text += "...[truncated]";
    log::Debug().Str("mcp_server", server_name_).Bool("truncated", truncated).Str("stderr", text).Msg("mcp stderr");
  });
}

Status Client::WriteLine(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mu_);
  return WriteAll(stdin_fd_, line);
}

Result<Json> Client::SendRequest(const Context& ctx, std::string_view method, const Json* params) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ids_.Next();
  }
  auto call = pending_.Add(id);
  KV_TRY(WriteLine(jsonrpc::EncodeRequest(id, method, params)));
  jsonrpc::Message reply = KV_TRY(call->Wait(ctx));
  return jsonrpc::ReplyResult(reply);
}

Status Client::Initialize(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunInitialize(
      ctx, request,
      [this](const Context&) { return WriteLine(jsonrpc::EncodeRequest(std::nullopt, "notifications/initialized", nullptr)); },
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
  std::lock_guard lock(mu_);
  cmd_.CloseStdin();
  stdin_fd_ = -1;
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
