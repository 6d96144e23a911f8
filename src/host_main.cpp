// kelvanto-host: the application without a window. It serves the user interface and the
// bound methods on 127.0.0.1 for a browser or an end-to-end test, prints the address with
// its token once it serves, and shuts down on SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/env.h"
#include "base/memory.h"
#include "executil/executil.h"
#include "rpc/bindings.h"
#include "rpc/events.h"
#include "bridge/host_app.h"
#include "bridge/host_server.h"

namespace {

constexpr std::string_view kUsage = "usage: kelvanto-host [--port N]\n";
// How long what is left at the end has to stop after SIGTERM before it is killed.
constexpr std::chrono::milliseconds kLeftoverGrace{1000};

bool ParsePort(std::string_view text, uint16_t* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Takes SIGINT and SIGTERM on a thread of its own from the first line of main. Until the
// application has started, a signal ends the start at once the way the signal ends any
// program: nothing was promised to anyone yet, and every file the start writes is replaced
// whole, so what a kill leaves is what this leaves. From then on a signal asks for the
// ordinary shutdown.
class StopSignals {
 public:
  // Blocks the signals in this thread, which every thread started later inherits.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { Run(); });
    thread_.detach();  // it lives as long as the process
  }
  // From now on a signal is a request to shut down.
  void Started() {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  // Waits for SIGINT or SIGTERM (the application's own quit sends SIGTERM to this process).
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_ != 0; });
  }

 private:
  void Run() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      std::lock_guard lock(mu_);
      if (!started_) EndStart(sig);
      got_ = sig;
      cv_.notify_all();
    }
  }
  // The signal's own end, as without a handler: the shell sees the process ended by it.
  [[noreturn]] static void EndStart(int sig) {
    std::fputs("kelvanto-host: stopped during start-up\n", stderr);
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }

  sigset_t set_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  int got_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvanto;
  // The one read of the process environment, before any thread starts (base/env.h).
  base::InitEnv();
  // The allocator as the desktop program has it (base/memory.h): large blocks (a tool's
  // result, a session file) go back to the system when freed, and freed memory is released
  // once work is quiet; without it a few large MCP results leave hundreds of MB behind.
  base::TuneAllocator();
  // SIGINT and SIGTERM, blocked before any other thread starts (the memory relief's would be
  // the first), so no other thread gets them and ends the process without its shutdown; taken
  // by a thread of their own, so a slow start still ends on Ctrl+C. Never destroyed: its
  // thread may take a signal until the very end.
  static StopSignals* const stop_signals = new StopSignals;
  base::MemoryRelief relief;
  relief.Install();
  uint16_t port = 0;
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
    if (!ParsePort(value, &port)) {
      fmt::print(stderr, "kelvanto-host: invalid port {}\n{}", value, kUsage);
      return 2;
    }
    port_given = true;
  }

  // Before anything reads or sweeps the data folder: a second program on it would take the
  // running one's work for a crash's leftovers.
  if (auto folder = bridge::LockHostDataFolder(); !folder) {
    fmt::print(stderr, "Error: {}\n", folder.error().text());
    return 1;
  }

  rpc::Bindings bindings;
  rpc::EventHub hub;
  auto host = bridge::RegisterHostBindings(bindings, hub);
  if (!host) {
    fmt::print(stderr, "Error: {}\n", host.error().text());
    return 1;
  }
  // Its shutdown can run from here on; a signal before the server serves ends it right after.
  stop_signals->Started();
  // The page keeps drafts and messages not sent in the browser's storage of its address, so
  // without --port the host serves on its home port: the one of the first start, or the last
  // one given with --port. When that port is taken it serves on a free one (refusing to start
  // would keep the user from everything) but keeps the home port: the next start whose home
  // port is free serves there again, where the page's drafts are.
  const uint16_t home = bridge::LastHostPort();
  auto server = bridge::HostServer::Start(bindings, hub, port_given ? port : home);
  std::string why_moved;
  if (!server && !port_given && home != 0) {
    why_moved = server.error().text();
    server = bridge::HostServer::Start(bindings, hub, 0);
  }
  if (!server) {
    fmt::print(stderr, "Error: {}\n", server.error().text());
    (*host)->Shutdown();
    return 1;
  }
  const uint16_t serving = (*server)->port();
  (*host)->ServingOn(serving);
  if (home != 0 && serving != home) {
    // Said at every start away from home, not only the first: writes the page made there and
    // the application never confirmed stay under the old address until the host serves there
    // again.
    const std::string where = fmt::format("http://127.0.0.1:{}/", home);
    if (port_given) {
      fmt::print(stderr,
                 "kelvanto-host: serving on {} as asked, no longer on {}. Drafts and messages not "
                 "sent that the application confirmed are shown here too; any the page at {} had "
                 "not yet handed over come back once the host serves on that port (--port {}).\n",
                 serving, home, where, home);
    } else {
      fmt::print(stderr,
                 "kelvanto-host: serving on {} instead of {}, which is not free ({}). Drafts and "
                 "messages not sent that the application confirmed are shown here too; any the "
                 "page at {} had not yet handed over come back once the host serves on that port: "
                 "a start without --port does so whenever it is free (or --port {}).\n",
                 serving, home, why_moved, where, home);
    }
  }
  // The home port changes only when there was none or the user chose one.
  if (port_given || home == 0) bridge::RememberHostPort(serving);
  fmt::print("kelvanto-host listening on {}\n", (*server)->url());
  std::fflush(stdout);

  stop_signals->Wait();
  // The application first: it ends its own work, so calls still running return before the
  // server waits for them.
  (*host)->Shutdown();
  (*server)->Stop();
  // Commands still running under their reapers, with their whole trees; nothing else, so
  // what the user opened and an update's relaunch live on.
  executil::endAllLeftovers(kLeftoverGrace);
  return 0;
}
