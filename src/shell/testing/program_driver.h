#pragma once
// Drives a running copy of the desktop program from outside, for the window test and the
// start-up benchmark: starts it with extra environment, reads the facts it reports
// (KELVANTO_TEST_REPORT, through a FIFO), runs window actions over its D-Bus interface and
// measures the memory of its process tree.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelvanto::shell {

// Starts `program` with the environment of this process changed by `env` ("NAME=value"
// sets, "NAME=" removes); its output goes to `output`. -1 on failure.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& env,
                   const std::filesystem::path& output);

// Waits for a child; nullopt when it still runs after `limit` (or is not a child that can
// be waited for). The exit code, or 128 plus the signal that ended it.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit);

// Runs a window action ("quit", "hide-to-tray", ...) of the program that holds the
// single-instance lock of `app_id` on the session bus.
bool ActivateAction(const std::string& app_id, const std::string& action);

// The proportional set size (kB) of the process and all its descendants, from
// /proc/<pid>/smaps_rollup; each entry is (pid, command name, kB).
struct ProcessPss {
  pid_t pid;
  std::string name;
  long kb;
};
std::vector<ProcessPss> ProcessTreePss(pid_t root);

// Facts reported by one launch.
class ReportReader {
 public:
  // Makes the FIFO at `path` and opens its reading end (before the program opens it).
  explicit ReportReader(std::filesystem::path path);
  ~ReportReader();
  ReportReader(const ReportReader&) = delete;
  ReportReader& operator=(const ReportReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The next fact satisfying `want`, reading up to `limit`; nullopt when the time ran out
  // or `pid` ended first (pass -1 not to watch a process).
  std::optional<base::Json> Next(const std::function<bool(const base::Json&)>& want, pid_t pid,
                                 std::chrono::milliseconds limit);
  // Every fact read so far.
  const std::vector<base::Json>& facts() const { return facts_; }
  // Set when Next saw `pid` end (and reaped it): its wait status.
  std::optional<int> ended_status() const { return ended_status_; }
  // Before another launch writes to the same FIFO, once the last one ended: what it wrote
  // and was not read yet, and its end, are dropped, so the next facts are the new launch's.
  void Restart();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  std::vector<base::Json> facts_;
  std::optional<int> ended_status_;
};

}  // namespace kelvanto::shell
