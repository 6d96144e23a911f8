#include "app/app_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"

namespace kelvanto::app {

namespace {

using Clock = std::chrono::steady_clock;

// The guard's and the lock's files hold a line each.
constexpr size_t kStateFileMax = 64 * 1024;

std::string Reason(int err) { return base::ToLower(std::strerror(err)); }

Error TimeoutError(std::string_view op) { return Error(fmt::format("{}: i/o timeout", op), ErrorKind::kDeadline); }

// Milliseconds left until the deadline, at least 0, for poll.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) return 0;
  return static_cast<int>(left);
}

// Waits until fd has the events, the deadline passes, or wake_fd (when >= 0) is readable.
Status WaitFd(int fd, short events, Clock::time_point deadline, int wake_fd, std::string_view op) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("{}: {}", op, Reason(errno));
    }
    if (n == 0) return std::unexpected(TimeoutError(op));
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Err("{}: use of closed network connection", op);
    return Ok();
  }
}

// Reads up to the first line feed and returns what came before it. The connection ending
// before a line feed, the deadline, or a line longer than kInstanceMaxLine are errors.
Result<std::string> ReadLine(int fd, Clock::time_point deadline, int wake_fd) {
  std::string line;
  char buf[512];
  for (;;) {
    KV_TRY(WaitFd(fd, POLLIN, deadline, wake_fd, "read"));
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err("read: {}", Reason(errno));
    }
    if (n == 0) return Err("EOF");
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    line.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) return line;
    if (line.size() > kInstanceMaxLine) return Err("read: line too long");
  }
}

Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    KV_TRY(WaitFd(fd, POLLOUT, deadline, -1, "write"));
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err("write: {}", Reason(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Connects to a numeric "host:port" ("[v6]:port" too) within the time limit.
Result<int> Dial(const std::string& addr, std::chrono::milliseconds limit) {
  const std::string op = "dial tcp " + addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Err("{}: missing port in address", op);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: a name lookup could outlast the whole time limit.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Err("{}: {}", op, base::ToLower(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err("{}: socket: {}", op, Reason(errno));
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(Error(fmt::format("{}: connect: {}", op, Reason(errno))));
    if (auto waited = WaitFd(fd, POLLOUT, Clock::now() + limit, -1, op); !waited) return fail(waited.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(Error(fmt::format("{}: connect: {}", op, Reason(err))));
  }
  return fd;
}

// An endpoint as the kernel's socket tables show it: an IPv4 address as its IPv6 mapped form.
struct Endpoint {
  std::array<uint32_t, 4> addr{};  // the four 32-bit words as the kernel stores them
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> EndpointOf(const sockaddr_storage& sa) {
  Endpoint e;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    e.addr = {0, 0, htonl(0xffff), in.sin_addr.s_addr};
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(e.addr.data(), &in6.sin6_addr, sizeof e.addr);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// "HHHHHHHH:PPPP" (tcp) or 32 hex digits and a port (tcp6), as proc(5) gives them: each
// 32-bit word of the address printed as the number it is in memory, the port in host order.
std::optional<Endpoint> ParseTableEndpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  auto hex = [](std::string_view s, auto& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && end == s.data() + s.size();
  };
  Endpoint e;
  if (colon == 8) {
    e.addr[2] = htonl(0xffff);
    if (!hex(text.substr(0, 8), e.addr[3])) return std::nullopt;
  } else {
    for (size_t i = 0; i < 4; ++i) {
      if (!hex(text.substr(i * 8, 8), e.addr[i])) return std::nullopt;
    }
  }
  if (!hex(text.substr(colon + 1), e.port)) return std::nullopt;
  return e;
}

// The user that owns the other end of a loopback connection: the kernel's socket tables
// list the answering side's socket with its local and remote ends the other way round. The
// answerer may not have accepted the connection yet, so the tables are read again until a
// process holds that end or `deadline` passes; the guard keeps its end open until it has
// answered, so an end nobody holds is never the guard's.
Result<uid_t> PeerOwner(int fd, Clock::time_point deadline) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return Err("getsockname: {}", Reason(errno));
  }
  if (!EndpointOf(mine) || !EndpointOf(theirs)) return Err("not an internet socket");
  for (;;) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto text = base::ReadStateFile(table, 64 << 20, true);
      if (!text) continue;
      if (auto uid = AnsweringSocketOwner(*text, mine, theirs)) return *uid;
    }
    if (Clock::now() >= deadline) return Err("no process holds the answering socket");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// proc(5): "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
// inode ...".
std::optional<uid_t> AnsweringSocketOwner(std::string_view table, const sockaddr_storage& local,
                                          const sockaddr_storage& remote) {
  const auto mine = EndpointOf(local), theirs = EndpointOf(remote);
  if (!mine || !theirs) return std::nullopt;
  std::string_view rest = table;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> f;
    for (size_t at = line.find_first_not_of(' '); at != std::string_view::npos && f.size() < 10;
         at = line.find_first_not_of(' ', at)) {
      const size_t stop = std::min(line.find(' ', at), line.size());
      f.push_back(line.substr(at, stop - at));
      at = stop;
    }
    if (f.size() < 10) continue;
    const auto l = ParseTableEndpoint(f[1]), r = ParseTableEndpoint(f[2]);
    if (!l || !r || *l != *theirs || *r != *mine) continue;
    uint64_t inode = 0;
    auto [inode_end, inode_ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (inode_ec != std::errc() || inode_end != f[9].data() + f[9].size() || inode == 0) continue;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

std::filesystem::path instanceGuardPath() { return config::InstancePath(); }

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Why the lock file could not be opened, in the words a user can act on: who owns it and
// with which mode, or what stands in its place.
std::string LockFileTrouble(const std::filesystem::path& path, int err) {
  std::string why = base::ErrnoError("open", path, err).text();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return why;
  if (S_ISDIR(st.st_mode)) return why + " (a folder stands in its place)";
  if (S_ISLNK(st.st_mode)) return why + " (a symbolic link stands in its place)";
  if (err == EACCES || err == EPERM) {
    std::string owner = fmt::format("uid {}", st.st_uid);
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) {
      owner = fmt::format("{} (uid {})", found->pw_name, st.st_uid);
    }
    return fmt::format("{} (owned by {}, mode {:04o}; this process runs as uid {})", why, owner,
                       st.st_mode & 07777, ::geteuid());
  }
  return why;
}

// A lock that cannot be taken is a refusal: a program that ran anyway could not tell a second
// one on the folder, and each would take the other's running work for a crash's leftovers.
Error Untakeable(const std::filesystem::path& dir, const std::string& why) {
  return Error(fmt::format("data folder {} cannot be locked: {}; only one Kelvanto may run on a data "
                           "folder, so none starts without its lock",
                           dir.string(), why),
               ErrorKind::kPermission);
}

}  // namespace

std::optional<DataFolderHolder> ReadDataFolderHolder() {
  // The holder writes its name right after taking the lock; an empty file is a holder that
  // has not written it yet.
  // Never waits: a named pipe in its place is no holder's name.
  const std::string text = base::ReadStateFile(config::BaseDir() / kDataFolderLockName, kStateFileMax).value_or("");
  const std::string_view line = base::TrimSpace(text);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  DataFolderHolder holder;
  const std::string_view pid = line.substr(0, space);
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
  if (ec != std::errc() || end != pid.data() + pid.size() || holder.pid <= 0) return std::nullopt;
  holder.program = std::string(base::TrimSpace(line.substr(space + 1)));
  return holder;
}

Result<DataFolderLock> LockDataFolder(std::string_view program) {
  const std::filesystem::path dir = config::BaseDir();
  if (auto made = base::MkdirAll(dir, base::kDirMode); !made) return std::unexpected(Untakeable(dir, made.error().text()));
  const std::filesystem::path path = dir / kDataFolderLockName;
  // Close-on-exec: a command the program starts, or a process it leaves running, must never
  // keep the folder locked after the program ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Untakeable(dir, LockFileTrouble(path, errno)));
  DataFolderLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(Untakeable(dir, base::ErrnoError("flock", path, errno).text()));
    std::string who = "another process";
    if (auto holder = ReadDataFolderHolder()) who = fmt::format("{} (pid {})", holder->program, holder->pid);
    return Err("data folder {} is in use by {}; only one Kelvanto runs on a data folder", dir.string(), who);
  }
  const std::string name = fmt::format("{} {}\n", ::getpid(), program);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, name.data(), name.size(), 0) != static_cast<ssize_t>(name.size())) {
    log::Warn().Err(base::ErrnoError("write", path, errno)).Msg("data folder lock holder not named");
  }
  return lock;
}

bool TrySignalExistingInstance() {
  auto text = base::ReadStateFile(instanceGuardPath(), kStateFileMax);
  if (!text) return false;
  auto state = base::ParseJson(*text);
  if (!state || !state->is_object()) return false;
  std::string addr;
  if (const base::Json* member = base::FindMember(*state, "addr")) {
    if (!base::DecodeJson(*member, addr, "addr")) return false;
  }
  addr = std::string(base::TrimSpace(addr));
  if (addr.empty()) return false;

  auto fd = Dial(addr, kInstanceConnectTimeout);
  if (!fd) {
    log::Info().Err(fd.error()).Str("addr", addr).Msg("existing instance guard is stale");
    return false;
  }
  // After a crash another user may listen on the old port and answer like the guard: only
  // this user's own instance is asked, and the launch then starts normally.
  auto deadline = Clock::now() + kInstanceExchangeTimeout;
  if (auto owner = PeerOwner(*fd, deadline); !owner || *owner != ::geteuid()) {
    constexpr std::string_view kNotOurs = "instance guard port is not held by this user's instance; starting normally";
    if (owner) {
      log::Warn().Str("addr", addr).Int("uid", static_cast<int64_t>(*owner)).Msg(kNotOurs);
    } else {
      log::Warn().Str("addr", addr).Err(owner.error()).Msg(kNotOurs);
    }
    ::close(*fd);
    return false;
  }
  bool ok = false;
  if (auto wrote = WriteAll(*fd, std::string(kInstanceShowCommand) + "\n", deadline); !wrote) {
    log::Warn().Err(wrote.error()).Msg("failed to signal existing instance");
  } else if (auto line = ReadLine(*fd, deadline, -1); !line) {
    log::Warn().Err(line.error()).Msg("existing instance did not acknowledge signal");
  } else {
    ok = base::TrimSpace(*line) == kInstanceAck;
    if (ok) log::Info().Str("addr", addr).Msg("signalled existing app instance");
  }
  ::close(*fd);
  return ok;
}

Result<std::optional<DataFolderLock>> WaitForStartingInstance(std::string_view program,
                                                             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The state file as last asked: a guard that did not answer is asked again once it has
  // written its file anew, so a stale file is not asked (and logged) over and over.
  std::optional<std::pair<ino_t, int64_t>> asked;
  for (;;) {
    auto lock = LockDataFolder(program);
    if (lock) return std::optional<DataFolderLock>(std::move(*lock));
    if (lock.error().kind() == ErrorKind::kPermission) return std::unexpected(lock.error());
    // A holder not named yet has only just taken the lock: a start under way too.
    if (auto holder = ReadDataFolderHolder(); holder && holder->program != program) {
      return std::unexpected(lock.error());
    }
    struct stat st {};
    if (::stat(instanceGuardPath().c_str(), &st) == 0) {
      const std::pair<ino_t, int64_t> now{st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
      if (asked != now) {
        asked = now;
        if (TrySignalExistingInstance()) return std::optional<DataFolderLock>();
      }
    }
    if (Clock::now() >= deadline) return std::unexpected(lock.error());
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
  }
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err("listen tcp 127.0.0.1:0: socket: {}", Reason(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Err("listen tcp 127.0.0.1:0: {}", Reason(err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Err("listen tcp 127.0.0.1:0: eventfd: {}", Reason(err));
  }
  std::string addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  return std::unique_ptr<InstanceListener>(new InstanceListener(fd, wake, std::move(addr)));
}

InstanceListener::InstanceListener(int listen_fd, int wake_fd, std::string addr)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), addr_(std::move(addr)) {}

InstanceListener::~InstanceListener() { Close(); }

void InstanceListener::Serve(std::function<void()> on_show) {
  std::lock_guard lock(mu_);
  if (closed_ || accept_thread_.joinable()) return;
  on_show_ = std::move(on_show);
  accept_thread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

void InstanceListener::Close() {
  std::jthread accept;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    accept = std::move(accept_thread_);
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (accept.joinable()) accept.join();
  connections_.StopAndJoin();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void InstanceListener::AcceptLoop(std::stop_token) {
  Error stopped;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      stopped = Error(fmt::format("accept tcp {}: {}", addr_, Reason(errno)));
      break;
    }
    if (fds[1].revents & POLLIN) {
      stopped = Error(fmt::format("accept tcp {}: use of closed network connection", addr_));
      break;
    }
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // Transient: the client gave up, or the wake-up was spurious.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      stopped = Error(fmt::format("accept tcp {}: {}", addr_, Reason(errno)));
      break;
    }
    connections_.Spawn([this, conn](std::stop_token) { HandleConnection(conn); });
  }
  log::Info().Err(stopped).Msg("instance guard stopped");
}

void InstanceListener::HandleConnection(int fd) {
  auto deadline = Clock::now() + kInstanceServeTimeout;
  auto line = ReadLine(fd, deadline, wake_fd_);
  if (!line) {
    log::Warn().Err(line.error()).Msg("failed to read instance guard command");
  } else if (base::TrimSpace(*line) == kInstanceShowCommand) {
    log::Info().Msg("instance guard show request received");
    if (on_show_) on_show_();
    base::IgnoreError(WriteAll(fd, std::string(kInstanceAck) + "\n", deadline),
                      "failed to acknowledge instance guard command; the window is shown anyway");
  } else {
    log::Warn().Msg("ignored unknown instance guard command");
  }
  ::close(fd);
}

}  // namespace kelvanto::app
