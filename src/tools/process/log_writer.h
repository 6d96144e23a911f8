#pragma once
// Where the output of a background process goes: a capped log file in a folder of the
// working folder, kept out of the user's git repository.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kelvanto::tools::process {

// Written once after the last byte kept.
inline constexpr std::string_view kProcessLogMarker = "\n...[process log truncated]\n";
inline constexpr int64_t kDefaultMaxLogBytes = 1048576;

// Keeps at most `limit` bytes of output in the file, then the marker once; the process runs
// on and its further output is dropped. Writes from several threads are whole and in order.
class LimitedFileWriter {
 public:
  LimitedFileWriter(base::UniqueFd file, int64_t limit) : file_(std::move(file)), limit_(limit) {}
  // The write failure of the file, when a write that keeps bytes fails; Ok otherwise (also
  // for dropped output and after Close).
  Status Write(std::string_view chunk);
  // Closes the file once; later writes are dropped.
  void Close();
  bool Truncated() const;

 private:
  Status WriteAll(std::string_view data);

  mutable std::mutex mu_;
  base::UniqueFd file_;
  int64_t limit_;
  int64_t written_ = 0;
  bool truncated_ = false;
  bool closed_ = false;
};

// "<workdir>/.kelvanto/process-logs" when there is a working folder, else
// "kelvanto-process-logs" in the system's temporary folder.
std::filesystem::path processLogDir(const std::string& workdir);

// When `workdir` lies inside a git work tree, makes sure that repository's info/exclude
// lists ".kelvanto/", so the process logs never show up as untracked files (nor get committed
// by a later "add everything"). Tracked files are never touched. Failures are logged only.
void excludeLogDirFromGit(const std::string& workdir);

}  // namespace kelvanto::tools::process
