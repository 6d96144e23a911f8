// The reader thread: feeds Text stdin and drains Capture/Writer outputs in one poll loop,
// so a child writing much to both stdout and stderr while reading stdin never blocks on us.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "executil/cmd_state.h"

namespace kelvanto::executil {
namespace {

constexpr size_t kChunk = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

// Handles one ready channel; false once it is finished.
bool Serve(IoChannel& ch, char* buf) {
  if (ch.is_input) {
    size_t left = ch.text.size() - ch.offset;
    ssize_t n = ::write(ch.fd.get(), ch.text.data() + ch.offset, std::min(left, kChunk));
    if (n < 0) return errno == EAGAIN || errno == EINTR;  // EPIPE: the child stopped reading
    ch.offset += static_cast<size_t>(n);
    return ch.offset < ch.text.size();
  }
  ssize_t n = ::read(ch.fd.get(), buf, kChunk);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  try {
    ch.sink(std::string_view(buf, static_cast<size_t>(n)));
  } catch (...) {
    // A throwing writer must not take the process down; its output is dropped.
  }
  return true;
}

bool ChildExited(Cmd::State* s) {
  siginfo_t info{};
  return ::waitid(P_PID, s->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

}  // namespace

void RunReader(Cmd::State* s, std::vector<IoChannel> channels) {
  // Writing to a child that closed its stdin must give EPIPE here, not kill the process.
  // SIGPIPE from write() goes to this thread; a pending one dies with the thread.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  for (IoChannel& ch : channels) {
    ::fcntl(ch.fd.get(), F_SETFL, ::fcntl(ch.fd.get(), F_GETFL) | O_NONBLOCK);
    if (ch.is_input && ch.text.empty()) ch.fd.reset();
  }
  const bool bounded = s->wait_delay.count() > 0;
  std::optional<SteadyClock::time_point> exited_at;
  std::vector<char> buf(kChunk);
  std::vector<pollfd> pfds;

  auto open_count = [&] {
    return std::count_if(channels.begin(), channels.end(), [](const IoChannel& c) { return bool(c.fd); });
  };
  while (open_count() > 0) {
    pfds.clear();
    for (const IoChannel& ch : channels) {
      if (ch.fd) pfds.push_back({ch.fd.get(), static_cast<short>(ch.is_input ? POLLOUT : POLLIN), 0});
    }
    pfds.push_back({s->io_wake.get(), POLLIN, 0});
    const bool watch_pid = bounded && !exited_at && s->pidfd;
    if (watch_pid) pfds.push_back({s->pidfd.get(), POLLIN, 0});

    int timeout = -1;
    if (exited_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*exited_at + s->wait_delay - SteadyClock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT_MAX));
    } else if (bounded && !s->pidfd) {
      timeout = 20;  // no pidfd: look at the child now and then
    }
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) break;

    size_t i = 0;
    for (IoChannel& ch : channels) {
      if (!ch.fd) continue;
      if (n > 0 && pfds[i].revents != 0 && !Serve(ch, buf.data())) ch.fd.reset();
      ++i;
    }
    const bool wake = n > 0 && pfds[i].revents != 0;
    if (watch_pid && n > 0 && pfds[i + 1].revents != 0) exited_at = SteadyClock::now();
    if (bounded && !exited_at && !s->pidfd && ChildExited(s)) exited_at = SteadyClock::now();
    const bool delay_over = exited_at && SteadyClock::now() >= *exited_at + s->wait_delay;
    if (wake || delay_over) break;
  }
  s->io_cut = open_count() > 0;
  channels.clear();
}

void Cmd::State::StartReader(std::vector<IoChannel> channels) {
  io_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  io = std::thread(RunReader, this, std::move(channels));
}

void Cmd::State::StopReader() {
  if (!io.joinable()) return;
  if (io_wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(io_wake.get(), &one, sizeof(one));
  }
  io.join();
}

}  // namespace kelvanto::executil
