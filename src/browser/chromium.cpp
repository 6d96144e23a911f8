/*
 * Starts a browser, learns its DevTools address and later ends it with its helpers and temporary
 * profile. Launch settles the profile folder, starts the command on a long-lived thread and sleeps
 * on a condition variable that three sources wake: the stderr reader once the address is complete,
 * the waiter thread once the process ends, and the context's stop request. All three share the
 * Impl and its mutex. The remaining functions stand alone and look at the machine: installed
 * browsers, profile locks, /proc and the local debug port.
 */
#include "browser/chromium.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "executil/executil.h"
#include "executil/process_tree.h"

namespace fs = std::filesystem;

namespace kelvanto::browser {

using base::Json;

void LaunchFlags::Set(std::string name, std::string value) {
  for (auto& f : flags_)
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  flags_.emplace_back(std::move(name), std::move(value));
}

void LaunchFlags::Remove(std::string_view name) {
  std::erase_if(flags_, [&](const auto& f) { return f.first == name; });
}

bool LaunchFlags::Has(std::string_view name) const { return Get(name) != nullptr; }

// The pointer refers into flags_, so a later Set or Remove can leave it dangling.
const std::string* LaunchFlags::Get(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.first == name) return &f.second;
  return nullptr;
}

std::vector<std::string> LaunchFlags::Args() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : flags_) out.push_back(v.empty() ? "--" + n : "--" + n + "=" + v);
  return out;
}

LaunchFlags BaseLaunchFlags() {
  LaunchFlags f;
  for (const char* name : {"no-first-run", "no-default-browser-check", "headless", "hide-scrollbars", "mute-audio",
                           "disable-background-networking"})
    f.Set(name);
  f.Set("enable-features", "NetworkService,NetworkServiceInProcess");
  for (const char* name : {"disable-background-timer-throttling", "disable-backgrounding-occluded-windows",
                           "disable-breakpad", "disable-client-side-phishing-detection", "disable-default-apps",
                           "disable-dev-shm-usage", "disable-extensions"})
    f.Set(name);
  f.Set("disable-features", "Translate,BlinkGenPropertyTrees");
  for (const char* name : {"disable-hang-monitor", "disable-ipc-flooding-protection", "disable-popup-blocking",
                           "disable-prompt-on-repost", "disable-renderer-backgrounding", "disable-sync"})
    f.Set(name);
  f.Set("force-color-profile", "srgb");
  f.Set("metrics-recording-only");
  f.Set("safebrowsing-disable-auto-update");
  f.Set("enable-automation");
  f.Set("password-store", "basic");
  f.Set("use-mock-keychain");
  return f;
}

// --- process tree ---------------------------------------------------------------------

std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const executil::ProcStat& st : executil::ListProcesses()) all.emplace_back(st.pid, st.ppid);
  // out is both result and queue. With root 10 and pairs (11, 10) and (12, 11), i = 0 adds 11, i =
  // 1 adds 12 and i = 2 finds no child. The duplicate check keeps the walk finite should the
  // parent links form a loop.
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : all)
      if (parent == out[i] && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  return out;
}

long ProcessesPssKb(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key) {
      // The whole token must match, so the separate Pss_Anon and Pss_File lines are not counted as
      // well.
      if (key == "Pss:") {
        in >> value >> unit;
        total += value;
        break;
      }
      std::string rest;
      std::getline(in, rest);
    }
  }
  return total;
}

// --- launch ------------------------------------------------------------------------------

namespace {

// Starts the browsers on one thread that lasts as long as the process: the kernel sends the
// parent-death signal when the starting *thread* ends, so a browser started by a short-lived
// worker would be killed with it, and one started without the signal would outlive a crash
// of the application.
class Starter {
 public:
  static Starter& Get() {
    static Starter* s = new Starter();  // never destroyed: its thread runs until the end
    return *s;
  }
  // Blocks until the starter thread has run the job; that wait is what lets the job capture cmd
  // and done by reference, as both must outlive it.
  Status Start(executil::Cmd& cmd) {
    std::promise<Status> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] { done.set_value(cmd.Start()); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Starter() {
    std::thread([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

// Shared by the launching thread, the stderr reader, the waiter and whoever terminates. ws_url,
// stderr_head and exited change under mu. ws_url is set at most once, and Launch returns a browser
// only after that, so its accessor needs no lock.
struct ChromiumProcess::Impl {
  executil::Cmd cmd = executil::Command("true");
  std::string ws_url;
  std::string temp_profile;
  pid_t pid = 0;
  std::chrono::milliseconds stop_grace{3000};

  std::mutex mu;
  std::condition_variable cv;
  std::string stderr_head;  // until the announcement; capped
  bool exited = false;
  std::thread waiter;
  std::once_flag terminated;

  void OnStderr(std::string_view chunk) {
    std::lock_guard lock(mu);
    if (!ws_url.empty()) return;
    if (stderr_head.size() < 64 * 1024) stderr_head.append(chunk);
    constexpr std::string_view kMark = "DevTools listening on ";
    auto at = stderr_head.find(kMark);
    if (at == std::string::npos) return;
    auto end = stderr_head.find('\n', at);
    if (end == std::string::npos) return;
    ws_url = std::string(base::TrimSpace(stderr_head.substr(at + kMark.size(), end - at - kMark.size())));
    cv.notify_all();
  }

  // call_once makes a concurrent caller wait for the first, so the steps are done when either
  // returns. The profile goes last, after the processes that could still write into it have been
  // stopped or sent the kill.
  void End() {
    std::call_once(terminated, [this] {
      if (pid > 0) {
        // Descendants first collected, since a helper whose parent died is re-parented and
        // no longer found by walking down from the browser. They are held through pidfds: a
        // pid freed during the stop's grace and reused never receives the kill.
        const executil::ProcessTree tree = executil::ProcessTree::Collect(pid, -1, false);
        if (auto st = cmd.Stop(stop_grace); !st) log::Debug().Err(st.error()).Msg("browser: stop failed");
        tree.Signal(SIGKILL);
        // The waiter sets exited before it returns, so Exited is true once this join is over.
        if (waiter.joinable()) waiter.join();
      }
      if (!temp_profile.empty()) {
        std::error_code ec;
        fs::remove_all(temp_profile, ec);
        if (ec) log::Warn().Str("dir", temp_profile).Str("error", ec.message()).Msg("browser: cannot remove temporary profile");
      }
    });
  }
};

ChromiumProcess::ChromiumProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Ending here also joins the waiter before impl_ is freed; a std::thread destroyed while joinable
// would terminate the whole application.
ChromiumProcess::~ChromiumProcess() { Terminate(); }
void ChromiumProcess::Terminate() { impl_->End(); }
const std::string& ChromiumProcess::ws_url() const { return impl_->ws_url; }
pid_t ChromiumProcess::pid() const { return impl_->pid; }
const std::string& ChromiumProcess::temp_profile() const { return impl_->temp_profile; }
bool ChromiumProcess::Exited() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exited;
}

Result<std::unique_ptr<ChromiumProcess>> ChromiumProcess::Launch(const Context& ctx, const LaunchOptions& options) {
  KV_TRY(ctx.Err());
  auto impl = std::make_unique<Impl>();
  impl->stop_grace = options.stop_grace;
  LaunchFlags flags = options.flags;
  std::string profile = options.user_data_dir;
  if (profile.empty()) {
    std::string root = options.temp_root;
    if (root.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      root = tmp && *tmp ? tmp : "/tmp";
    }
    std::string templ = (fs::path(root) / "kelvanto-browser-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return Err("chrome failed to start: temporary profile: {}", std::strerror(errno));
    // Recording the folder in the Impl is what makes End delete it; a caller's own folder is never
    // recorded and so survives.
    impl->temp_profile = profile = templ;
  }
  // Set after the caller's flags, so these two values win. Port 0 lets the system pick a free
  // port, which is why the address has to be read from stderr.
  flags.Set("user-data-dir", profile);
  flags.Set("remote-debugging-port", "0");
  std::vector<std::string> args = flags.Args();
  args.push_back("about:blank");

  const std::string exe = options.executable.empty() ? "chromium" : options.executable;
  impl->cmd = executil::Command(exe, args);
  Impl* raw = impl.get();
  impl->cmd.SetStderr(executil::Stream::Writer([raw](std::string_view c) { raw->OnStderr(c); }));
  impl->cmd.SetParentDeathSignal(SIGKILL);
  if (auto st = Starter::Get().Start(impl->cmd); !st) {
    // Wrapped only to share the clean-up: pid is still 0, so Terminate skips the process part and
    // removes the temporary profile.
    auto proc = std::unique_ptr<ChromiumProcess>(new ChromiumProcess(std::move(impl)));
    proc->Terminate();
    return Err("chrome failed to start: {}", st.error().text());
  }
  impl->pid = impl->cmd.Pid();
  impl->waiter = std::thread([raw] {
    Status st = raw->cmd.Wait();
    (void)st;
    std::lock_guard lock(raw->mu);
    raw->exited = true;
    raw->cv.notify_all();
  });
  // proc owns the browser from here, so an early return cannot leave it running. raw stays valid,
  // since moving the unique_ptr does not move the Impl.
  auto proc = std::unique_ptr<ChromiumProcess>(new ChromiumProcess(std::move(impl)));

  // Wait for the announcement, the end of the process, the limit or the context.
  const auto limit_at = std::chrono::steady_clock::now() + options.announce_limit;
  // Registered before mu is taken: if a stop was already requested, the callback runs right here
  // in the constructor and would deadlock on a held mutex. On return the lock is released before
  // wake is destroyed, as that destructor may wait for a running callback that needs mu.
  std::stop_callback wake(ctx.StopToken(), [raw] {
    std::lock_guard l(raw->mu);
    raw->cv.notify_all();
  });
  std::unique_lock lock(raw->mu);
  while (raw->ws_url.empty() && !raw->exited && !ctx.Done()) {
    auto until = limit_at;
    // Sleeps until the nearer of the two: with a 30 s limit and a context that ends in 5 s, at
    // most 5 s. The loop tests its conditions again after each wake-up, so a spurious one does no
    // harm.
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    if (std::chrono::steady_clock::now() >= limit_at) break;
    raw->cv.wait_until(lock, until);
  }
  if (!raw->ws_url.empty()) return proc;
  const bool exited = raw->exited;
  std::string head = raw->stderr_head;
  // Terminate joins the waiter, and the waiter needs mu to set exited; keeping the lock here would
  // deadlock.
  lock.unlock();
  proc->Terminate();
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (exited) {
    std::string tail = std::string(base::TrimSpace(head));
    // Only the last 400 bytes are reported. The cut may fall inside a multi-byte character, which
    // is why the text passes through ToValidUTF8.
    if (tail.size() > 400) tail = tail.substr(tail.size() - 400);
    return Err("chrome failed to start: {}", tail.empty() ? std::string("the browser exited") : base::ToValidUTF8(tail));
  }
  return Err("devtools address not announced within {} (timeout)", base::FormatDuration(options.announce_limit));
}

// --- local facts -------------------------------------------------------------------------

std::string ResolveChromeExecPath() {
  static constexpr const char* kNames[] = {"chromium", "chromium-browser", "google-chrome-stable",
                                           "google-chrome", "microsoft-edge", "brave-browser"};
  for (const char* n : kNames) {
    std::error_code ec;
    fs::path p = fs::path("/usr/bin") / n;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p.string();
  }
  for (const char* n : kNames)
    if (auto p = executil::LookPath(n)) return *p;
  return {};
}

bool ProfileInUse(const std::string& profile_dir) {
  const std::string lock = (fs::path(profile_dir) / "SingletonLock").string();
  char buf[512];
  const ssize_t n = ::readlink(lock.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    if (errno == ENOENT) return false;
    // EINVAL means the lock exists but is no symbolic link; it falls through to the removal below.
    if (errno != EINVAL) return true;  // unreadable: assume another browser keeps it
  } else {
    const std::string target(buf, static_cast<size_t>(n));
    // Split at the last dash because host names may contain dashes: "my-pc-4211" gives "my-pc" and
    // 4211.
    const auto dash = target.rfind('-');
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (dash != std::string::npos && target.substr(0, dash) == host) {
      const pid_t pid = std::atoi(target.c_str() + dash + 1);
      // Signal 0 only tests for existence; EPERM means the process lives but belongs to another
      // user.
      if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) return true;
    }
  }
  // A stale lock (another host's, or of a process that is gone), or a plain file.
  return ::unlink(lock.c_str()) != 0 && errno != ENOENT;
}

std::string ProbeDebugWSURL(int port, std::chrono::milliseconds limit) {
  if (port <= 0) port = 9222;
  // One deadline covers connecting, sending and receiving, so a slow step shortens what the next
  // may take.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped to 0, since poll takes a negative time-out as waiting without end.
    return static_cast<int>(std::max<int64_t>(0, d.count()));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) != 1) return {};
    // A failed connection also makes the socket writable, so SO_ERROR has to tell the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  const std::string req = fmt::format("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  size_t sent = 0;
  while (sent < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) != 1) return {};
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // would end the application.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<size_t>(n);
  }
  // The browser keeps the connection open after its answer: the body ends where its
  // Content-Length says, or at the end of the connection when there is none.
  std::string resp;
  std::optional<size_t> body_at, body_len;
  while (resp.size() < (1u << 20)) {
    if (body_at && body_len && resp.size() >= *body_at + *body_len) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) != 1) return {};
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return {};
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
    if (!body_at) {
      auto end = resp.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      const std::string head = base::ToLower(resp.substr(0, end));
      // Header names ignore case, hence the lower-cased copy. The offset 17 is the length of
      // "\r\ncontent-length:", and strtoul skips the blank after it, so "Content-Length: 312"
      // gives 312.
      if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
        body_len = static_cast<size_t>(std::strtoul(head.c_str() + cl + 17, nullptr, 10));
    }
  }
  if (!resp.starts_with("HTTP/1.1 200") && !resp.starts_with("HTTP/1.0 200")) return {};
  if (!body_at) return {};
  std::string_view body = std::string_view(resp).substr(*body_at);
  if (body_len) body = body.substr(0, *body_len);
  auto doc = base::ParseJson(body);
  if (!doc || !doc->is_object()) return {};
  const Json* ws = base::ExactMember(*doc, "webSocketDebuggerUrl");
  return ws && ws->is_string() ? ws->get<std::string>() : std::string();
}

}  // namespace kelvanto::browser
