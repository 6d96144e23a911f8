#pragma once
// What the desktop-window benchmarks share: a throw-away home and data folder for the
// program, the display and session-bus check, and ending the program as the menu's Quit
// does. The programs run under
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" ./<bench> ...
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "shell/testing/program_driver.h"

namespace kelvanto::bench {

inline constexpr const char* kAppId = "com.kelvanto.kelvanto";

// False (with the reason on stderr) when there is no display or no session bus.
inline bool HaveDesktop(const char* program) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "%s: needs a display; run under xvfb-run (see the top of the source)\n", program);
    return false;
  }
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "%s: needs a session bus; run under dbus-run-session\n", program);
    return false;
  }
  return true;
}

// A fresh folder holding the program's home, data folder and working folder; this process's
// environment points there, so every launch inherits it.
inline std::filesystem::path MakeProgramHome(const char* prefix) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  const fs::path root = mkdtemp(tmpl.data());
  fs::create_directories(root / "home");
  fs::create_directories(root / "cwd");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  setenv("APPDATA", (root / "appdata").c_str(), 1);
  fs::current_path(root / "cwd");
  return root;
}

inline void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Quits the program through its window action and waits for it; true when it ended with 0.
inline bool QuitProgram(pid_t pid, std::chrono::milliseconds patience) {
  if (!shell::ActivateAction(kAppId, "quit")) {
    Kill(pid);
    return false;
  }
  auto code = shell::WaitExit(pid, patience);
  if (!code) {
    Kill(pid);
    return false;
  }
  return *code == 0;
}

// PSS of the program's process tree, in total and by command name (kB).
struct TreePss {
  long total_kb = 0;
  std::map<std::string, long> by_name;
};

inline TreePss MeasureTree(pid_t pid) {
  TreePss out;
  for (const auto& p : shell::ProcessTreePss(pid)) {
    out.total_kb += p.kb;
    out.by_name[p.name] += p.kb;
  }
  return out;
}

}  // namespace kelvanto::bench
