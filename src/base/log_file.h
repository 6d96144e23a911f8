#pragma once
// The daily log file: "app-YYYY-MM-DD.log" in one folder, opened for appending, switched to
// a new file at the first write after local midnight, old files removed at set-up.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace kelvanto::log {

// "app-" + date + ".log".
std::string LogFileName(std::string_view date);
// The text between "app-" and ".log", or nullopt when the name does not have that shape.
// The text is not checked to be a date.
std::optional<std::string_view> LogFileDate(std::string_view name);

class LogManager : public Sink {
 public:
  static constexpr int kMaxDays = 7;

  // `clock` gives the local date (nullptr = the system clock); it must outlive the manager.
  explicit LogManager(std::filesystem::path dir, const base::Clock* clock = nullptr,
                      int max_days = kMaxDays);
  ~LogManager() override;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Appends the bytes to today's file, first switching files when the date changed.
  // "log file not open" when no file is open (after Close, or a failed switch).
  Status Write(std::string_view data) override;
  // Closes the open file and opens today's (created 0600, appended to when it exists).
  Status rotate();
  // Deletes files "app-<date>.log" dated before now minus maxDays calendar days.
  void cleanup();
  // Closes the open file; later writes fail until the date changes.
  void Close();

  const std::filesystem::path& dir() const { return dir_; }
  std::string curDate() const;
  int maxDays() const { return max_days_; }

 private:
  Status rotateLocked();
  base::SysTime Now() const;

  mutable std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
  std::filesystem::path path_;  // guarded by mu_: the open file's path, for error texts
  const std::filesystem::path dir_;
  std::string cur_date_;  // guarded by mu_
  const int max_days_;
  const base::Clock* clock_;
};

}  // namespace kelvanto::log
