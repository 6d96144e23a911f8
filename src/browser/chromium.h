#pragma once
// A Chromium-family browser process started for automation, and the local facts a start
// needs: the executable, whether a profile folder is in use, and a browser already listening
// on a debug port.
//
//   browser::LaunchOptions o;
//   o.executable = browser::ResolveChromeExecPath();
//   o.flags = browser::BaseLaunchFlags();
//   auto proc = KV_TRY(browser::ChromiumProcess::Launch(ctx, o));
//   auto cdp = KV_TRY(browser::CdpClient::Connect(ctx, proc->ws_url()));
//   …
//   proc->Terminate();  // also done by the destructor
//
// The process runs in a process group of its own; Terminate ends that group and every
// process descended from the browser (renderers, GPU and zygote helpers), waits for them and
// then removes the temporary profile, so neither a process nor a profile outlives it.
//
// Threads: ws_url, pid and temp_profile may be read from any thread; Terminate may be called
// from any thread, once or more.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::browser {

// Ordered flags without their leading "--"; an empty value is a bare switch. Setting a flag
// again replaces its value in place.
class LaunchFlags {
 public:
  void Set(std::string name, std::string value = {});
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  const std::string* Get(std::string_view name) const;
  std::vector<std::string> Args() const;  // "--name" or "--name=value"

 private:
  std::vector<std::pair<std::string, std::string>> flags_;
};

// The unattended-browser base set. Site isolation stays on: "site-per-process" is not
// switched off, since one renderer then holds every site's data.
LaunchFlags BaseLaunchFlags();

struct LaunchOptions {
  std::string executable;  // empty: "chromium" from PATH
  LaunchFlags flags;
  // Persistent profile folder; empty: a fresh temporary one under temp_root (removed when
  // the browser ends).
  std::string user_data_dir;
  std::string temp_root;   // empty: $TMPDIR or /tmp
  // How long the browser may take to announce its DevTools address.
  std::chrono::milliseconds announce_limit{30'000};
  // How long a polite end (SIGTERM) may take before the group is killed.
  std::chrono::milliseconds stop_grace{3'000};
};

class ChromiumProcess {
 public:
  // Starts the browser with "--remote-debugging-port=0" and waits for its announcement.
  // Errors: "chrome failed to start: …" when the program cannot run or ends before it
  // announced an address; "devtools address not announced within <limit>" (a time-out);
  // the context's error. Every failure ends the process tree and removes a temporary profile.
  static Result<std::unique_ptr<ChromiumProcess>> Launch(const Context& ctx, const LaunchOptions& options);
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  const std::string& ws_url() const;
  pid_t pid() const;
  const std::string& temp_profile() const;  // "" with a persistent profile
  // True once the browser process has ended.
  bool Exited() const;

  void Terminate();

  struct Impl;

 private:
  explicit ChromiumProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first browser executable found: /usr/bin/chromium, chromium-browser,
// google-chrome-stable, google-chrome, microsoft-edge, brave-browser in /usr/bin, then the
// same names on PATH. "" when none.
std::string ResolveChromeExecPath();

// Whether another browser holds the profile. Chromium's "SingletonLock" is a symbolic link
// to "<host>-<pid>"; removing it succeeds even while that browser runs, so the link is read:
// this host and a living process mean in use; any other lock is stale and removed.
bool ProfileInUse(const std::string& profile_dir);

// GET http://127.0.0.1:<port>/json/version within `limit`; its "webSocketDebuggerUrl", or
// "" on any failure. A port of 0 or less means 9222.
std::string ProbeDebugWSURL(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(800));

// The process ids of `root` and all its descendants, read from /proc.
std::vector<pid_t> ProcessTree(pid_t root);
// Resident memory (PSS, kB) of the processes, from /proc/<pid>/smaps_rollup; 0 for the gone.
long ProcessesPssKb(const std::vector<pid_t>& pids);

}  // namespace kelvanto::browser
