#pragma once
// Background processes the agent starts (dev servers, watchers): each runs through the shell
// command builder in a session of its own, writes its output to a capped log file, and stays
// listed under an identifier with the bot and session that own it until the application ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "tools/turn_contributor.h"

namespace kelvanto::tools::process {

inline constexpr std::chrono::milliseconds kDefaultStartupTimeout{500};

// The turn's process owner ("<bot id>:<session id>"), trimmed, on the context.
Context ContextWithProcessOwner(const Context& ctx, std::string_view owner);
// The owner carried by the context, trimmed; empty when none.
std::string processOwnerFromContext(const Context& ctx);
// Puts each turn's owner on its context, so the processes a turn starts stop with its session.
std::shared_ptr<const TurnContextContributor> ProcessOwnerContributor();

struct ProcessStartOptions {
  std::string Command{};
  std::string Name{};
  std::string OwnerKey{};
  // Empty: the turn's folder (the repository in a code turn, else the bot folder).
  std::string WorkDir{};
  std::chrono::milliseconds StartupTimeout{0};  // 0 or less: kDefaultStartupTimeout
  int64_t MaxLogBytes = 0;                      // 0 or less: 1048576
};

// The record of one managed process as the tools report it.
struct ProcessInfo {
  std::string ProcessID;
  std::string Name;
  std::string OwnerKey;
  std::string Command;
  std::string CWD;  // empty when the process runs in the application's folder
  std::string LogPath;
  int PID = 0;
  std::string ShellBackend;
  // The Git Bash warning of a PowerShell fallback; always empty here, where a POSIX shell
  // runs every command.
  std::string ShellWarning;
  int64_t StartedAt = 0;  // Unix milliseconds
  int64_t EndedAt = 0;    // 0 while running
  std::string Status;     // "running" or "exited"
  int ExitCode = -1;      // -1 while running, or when a signal ended the process
  std::string Error;
};

// {"processId", "name", "ownerKey", "command", "cwd", "logPath", "pid", "shellBackend",
// "shellWarning", ..., "startedAt", "endedAt", "status", "exitCode", "error", "managed": true};
// "name", "ownerKey", "cwd", "shellBackend", "shellWarning", "endedAt", "exitCode" and
// "error" are left out when empty or 0 (so exit code 0 is not written, -1 is).
base::Json ToJson(const ProcessInfo& info);

class ProcessRegistry {
 public:
  ProcessRegistry();
  // Kills whatever is still running (whole trees) and waits for the waiters.
  ~ProcessRegistry();
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // Starts the command and waits up to the start-up time-out for it to fail at once: a
  // command that ends in that time comes back "exited" with its exit code, not as an error.
  // Errors: "command is required", "create process log dir: ...", "open process log: ...",
  // "start process: ...".
  Result<ProcessInfo> Start(const Context& ctx, const ProcessStartOptions& opts);

  // Every process started, running or exited, in the order they were started.
  std::vector<ProcessInfo> List() const;
  // By identifier (trimmed first).
  std::optional<ProcessInfo> InfoByID(std::string_view id) const;
  // By operating-system pid, running or exited.
  std::optional<ProcessInfo> InfoByPID(int pid) const;

  // The stop sequence: SIGTERM to the process tree; with force, after up to 900 ms SIGKILL
  // to whatever of the tree is left, then up to 1100 ms more for the end to be recorded.
  // The record afterwards; a process that already ended is left alone. Error:
  // `process "x" not found` with the identifier as received.
  Result<ProcessInfo> StopByID(std::string_view id, bool force);
  // Runs the stop sequence for each running process of the owner (compared as given; a blank
  // owner stops nothing), one after another; their records.
  std::vector<ProcessInfo> StopByOwner(std::string_view owner, bool force);
  // The same for every running process (application shutdown).
  std::vector<ProcessInfo> StopAll(bool force);

  struct Entry;

 private:
  void Wait(const std::shared_ptr<Entry>& e);
  void StopEntry(const std::shared_ptr<Entry>& e, bool force);
  std::vector<ProcessInfo> StopEntries(std::vector<std::shared_ptr<Entry>> entries, bool force);
  // Waits until the entry's end is recorded or the time passed; true when it ended.
  bool WaitDone(const std::shared_ptr<Entry>& e, std::chrono::milliseconds timeout);
  void JoinFinishedWaitersLocked();

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> by_id_;
};

}  // namespace kelvanto::tools::process
