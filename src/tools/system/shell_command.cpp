#include "tools/system/shell_command.h"

#include <signal.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "shellenv/shellenv.h"

namespace kelvanto::tools::system {

namespace {

// The values every tool command gets, in this order. The MSYS names matter only to Windows
// shells but cost nothing and keep the environment the same everywhere.
constexpr std::string_view kCommandEnv[] = {
    "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1",          "LANG=C.UTF-8",      "LC_ALL=C.UTF-8",
    "CHERE_INVOKING=1",       "MSYS2_ARG_CONV_EXCL=*", "MSYS_NO_PATHCONV=1",
};

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Ends a command's process tree when its context ends while it runs. The kill is done on
// this watcher's thread, which Finish joins, so nothing outlives the call.
class TreeCancelWatch {
 public:
  TreeCancelWatch(const Context& ctx, executil::Cmd& cmd) : ctx_(ctx), cmd_(cmd), thread_([this] { Run(); }) {}
  ~TreeCancelWatch() { Finish(); }
  TreeCancelWatch(const TreeCancelWatch&) = delete;
  TreeCancelWatch& operator=(const TreeCancelWatch&) = delete;

  // The command was reaped: stop watching. Waits for a kill under way. True when the
  // context ended the command: it ended while the program still ran. A program that had
  // ended in time is not cut off by the end of its leftovers taking longer.
  bool Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  void Run() {
    // Declared before the lock so that it is destroyed after the lock is released: its
    // destructor waits for a running callback, which takes the lock.
    std::stop_callback on_cancel(ctx_.StopToken(), [this] {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto woken = [this] { return finished_ || cancelled_; };
    if (auto deadline = ctx_.Deadline()) {
      cv_.wait_until(lock, *deadline, woken);
    } else {
      cv_.wait(lock, woken);
    }
    if (finished_) return;
    fired_ = !cmd_.ProgramExited();
    lock.unlock();
    // The command's reaper passes both signals on to its whole tree.
    (void)cmd_.Stop(kTreeKillDelay);
  }

  Context ctx_;
  executil::Cmd& cmd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool cancelled_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: starts once the fields above are set
};

}  // namespace

std::string findPOSIXShell() {
  if (auto bash = executil::LookPath("bash"); bash && !base::IsBlank(*bash)) return *bash;
  return "/bin/sh";
}

executil::Cmd buildShellCommandContext(std::string_view command) {
  std::string shell = findPOSIXShell();
  if (shellBackendNameForPath(shell) == kPOSIXBashBackend) {
    return executil::Command(shell, {"--noprofile", "--norc", "-lc", std::string(command)});
  }
  return executil::Command(shell, {"-c", std::string(command)});
}

void configureSystemCommandCancel(executil::Cmd& cmd) { cmd.SetWaitDelay(kOutputWaitDelay); }

Status runSystemCommand(const Context& ctx, executil::Cmd& cmd) {
  KV_TRY(ctx.Err());
  // What the shell leaves running, however far it escaped, ends with it, and only that: its
  // reaper knows its own tree. Wait returns once that tree has ended.
  cmd.SetReaper(kTreeKillDelay);
  KV_TRY(cmd.Start());
  TreeCancelWatch watch(ctx, cmd);
  Status run = cmd.Wait();
  if (watch.Finish()) {
    Status why = ctx.Err();
    if (!why) return why;
  }
  return run;
}

std::vector<std::string> systemCommandEnviron() { return systemCommandEnviron(shellenv::Environ()); }

std::vector<std::string> systemCommandEnviron(std::vector<std::string> base_env) {
  // A duplicate name would not win: getenv returns the first entry of a name.
  std::erase_if(base_env, [](const std::string& entry) {
    return std::any_of(std::begin(kCommandEnv), std::end(kCommandEnv),
                       [&](std::string_view add) { return EnvName(add) == EnvName(entry); });
  });
  for (std::string_view add : kCommandEnv) base_env.emplace_back(add);
  return base_env;
}

std::string shellBackendNameForPath(std::string_view program_path) {
  if (program_path.empty()) return "";
  std::string name = base::ToLower(std::filesystem::path(program_path).filename().string());
  if (name.find("bash") != std::string::npos) return std::string(kPOSIXBashBackend);
  return name;
}

std::string shellBackendName(const executil::Cmd& cmd) { return shellBackendNameForPath(cmd.Path()); }

void addShellBackendResult(base::Json& result, const executil::Cmd& cmd) {
  std::string backend = shellBackendName(cmd);
  if (!backend.empty()) result["shellBackend"] = backend;
}

}  // namespace kelvanto::tools::system
