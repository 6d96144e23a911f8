// For the parent-death test: starts `sleep 300` from a thread that then ends, with or without
// a parent-death signal (argument "kill" or "none"), reports whether the sleep outlived that
// thread and its pid, then waits to be killed.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "executil/executil.h"

namespace {

// Whether a SIGKILL is on its way to pid or it has already ended.
bool Dying(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("State:") && line.find_first_of("ZX", 6) != std::string::npos) return true;
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (SIGKILL - 1))) return true;
    }
  }
  return !in.eof();  // gone
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvanto;
  const bool with_signal = argc > 1 && std::string(argv[1]) == "kill";
  pid_t child = 0;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    executil::Cmd cmd = executil::Command("sleep", {"300"});
    if (with_signal) cmd.SetParentDeathSignal(SIGKILL);
    if (!cmd.Start()) return;
    child = cmd.Pid();
    cmd.Release();
  }).join();
  if (child == 0) return 1;
  // Gone from the task list only after the kernel sent the signals its end causes.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  while (std::filesystem::exists(task)) std::this_thread::yield();
  std::printf("%s %d\n", Dying(child) ? "dying" : "alive", child);
  std::fflush(stdout);
  ::pause();
  return 0;
}
