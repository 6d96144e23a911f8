#pragma once
// Logging of the application: setting up the daily log file at start-up, and the methods
// through which the user interface lists, reads, clears and locates the log files.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log_file.h"
#include "base/time.h"
#include "config/config.h"

namespace kelvanto::app {

// Opens today's file in the current user's logs folder, removes old files and sends every
// record to the error stream and that file, at the configured level. On failure it logs a
// warning, leaves logging on the error stream only and returns nullptr.
// `clock` gives the date of the files (nullptr = the system clock).
std::shared_ptr<log::LogManager> SetupLogging(const config::Config& cfg,
                                              const base::Clock* clock = nullptr);

// The dates (YYYY-MM-DD, ascending) of the current user's log files; empty on any failure.
std::vector<std::string> LogDates();

// The last `limit` lines (<= 0: 500) of the log file of `date` (empty: today), optionally
// only those of one level. A missing user or file reads as empty text; a date that is not
// YYYY-MM-DD is refused, since it becomes part of a file name.
Result<std::string> GetLogs(std::string_view date, int64_t limit, std::string_view level,
                            const base::Clock* clock = nullptr);

// Deletes the current user's log files, then reopens today's file of `mgr` when there is one.
Status ClearLogs(log::LogManager* mgr);

// The current user's logs folder, or empty text when there is no current user.
std::string GetLogPath();

// Whether a JSON log line has the level named by `upper_level` ("INFO", "WARN"/"WARNING",
// "DEBUG", "ERROR"); any other level text matches every line.
bool matchLogLevel(std::string_view line, std::string_view upper_level);

}  // namespace kelvanto::app
