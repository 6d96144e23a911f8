// For the parent-death test: starts `sleep 300` from a thread that then ends, with or without
// a parent-death signal (argument "kill" or "none"), or under a reaper with a grandchild in a
// session of its own (argument "reaper"), reports whether the sleep (the grandchild) outlived
// that thread and its pid, then waits to be killed. Also ("keeper-goes") a start once the
// reaper's program is gone.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// "keeper-goes remove|unrunnable": runs a command under a reaper, then removes the reaper's
// program beside us (or makes it unrunnable) and runs another; prints how each start went.
int KeeperGoes(const std::string& how) {
  using namespace kelvanto;
  auto start = [] {
    executil::Cmd cmd = executil::Command("true");
    cmd.SetReaper(std::chrono::milliseconds(100));
    kelvanto::Status st = cmd.Run();
    return st ? std::string("ok") : st.error().text();
  };
  const std::string first = start();
  const std::filesystem::path reaper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvanto-reaper";
  if (how == "remove") {
    std::filesystem::remove(reaper);
  } else {
    std::filesystem::permissions(reaper, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::printf("%s\n%s\n", first.c_str(), start().c_str());
  return 0;
}

int main(int argc, char** argv) {
  using namespace kelvanto;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "keeper-goes") return KeeperGoes(argc > 2 ? argv[2] : "");
  pid_t child = 0;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    if (mode == "reaper") {
      executil::Cmd cmd = executil::Command("sh", {"-c", "setsid sleep 300 </dev/null & echo $!; exec sleep 300"});
      cmd.SetReaper(std::chrono::milliseconds(100)).SetStdout(executil::Stream::Pipe());
      if (!cmd.Start()) return;
      std::string line;
      char c;
      while (::read(cmd.StdoutPipe(), &c, 1) == 1 && c != '\n') line.push_back(c);
      child = std::atoi(line.c_str());
      cmd.Release();
      return;
    }
    executil::Cmd cmd = executil::Command("sleep", {"300"});
    if (mode == "kill") cmd.SetParentDeathSignal(SIGKILL);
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
