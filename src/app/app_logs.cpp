/*
 * Connects the logger to a daily file in the current user's folder and answers requests to list,
 * read and clear such files. SetupLogging builds a manager for the user of that moment, while the
 * other functions look the folder up again at each call and work on the files directly. Reading
 * and listing turn a missing user or folder into an empty result, whereas ClearLogs reports it as
 * an error. ClearLogs also needs the manager from SetupLogging if logging is to go on in a new
 * file.
 */
#include "app/app_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"

namespace kelvanto::app {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultLogLimit = 500;
// Limits the bytes of one line without its line feed, and with them the memory that ForEachLine
// gathers for a line.
constexpr size_t kMaxLogLine = 256 * 1024;

const base::Clock& ClockOr(const base::Clock* clock) {
  return clock ? *clock : base::SystemClock();
}

// The current user's logs folder, read again at every call.
Result<fs::path> CurrentLogsDir() {
  std::string user = KV_TRY(config::DefaultUserUUID());
  return config::LogsPath(user);
}

// Names of the entries of `dir` that are not folders.
Result<std::vector<std::string>> ListFiles(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(base::ErrnoError("open", dir, ec.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(base::ErrnoError("readdir", dir, ec.value()));
    std::error_code st_ec;
    // Looks at the entry itself and does not follow links, so a link to a folder is listed like a
    // file.
    if (it->symlink_status(st_ec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Calls `on_line` for each line of the file (without its line feed or a trailing carriage
// return). Reading stops at the first line longer than kMaxLogLine. False when the file
// cannot be opened.
template <class F>
bool ForEachLine(const fs::path& path, F&& on_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto emit = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line(std::move(line));
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // gathered in it.
    line.clear();
  };
  std::string line;
  std::vector<char> buf(64 * 1024);
  bool too_long = false;
  while (!too_long) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error other than an interruption ends the loop like the end of the file: lines
    // already passed on stay valid and the result is still true.
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view segment = chunk.substr(0, nl);
      // Checked before appending, and `line` may already hold a part from earlier reads. Exactly
      // 262144 bytes pass; one more ends the reading, and the part gathered so far is dropped.
      if (line.size() + segment.size() > kMaxLogLine) {
        too_long = true;
        break;
      }
      line += segment;
      if (nl == std::string_view::npos) break;
      emit(line);
      chunk.remove_prefix(nl + 1);
    }
  }
  // Passes on a last line that has no line feed: "a\nb" gives "a" and "b", while "a\n" gives just
  // "a".
  if (!too_long && !line.empty()) emit(line);
  ::close(fd);
  return true;
}

}  // namespace

std::shared_ptr<log::LogManager> SetupLogging(const config::Config& cfg,
                                              const base::Clock* clock) {
  Result<std::string> user = config::DefaultUserUUID();
  if (!user) {
    log::Warn().Err(user.error()).Msg("cannot determine user UUID for log file; logging to stderr only");
    return nullptr;
  }
  fs::path dir = config::LogsPath(*user);
  if (!base::MkdirAll(dir, base::kDirMode)) {
    log::Warn().Msg("cannot create logs directory; logging to stderr only");
    return nullptr;
  }
  auto mgr = std::make_shared<log::LogManager>(dir, clock, log::LogManager::kMaxDays);
  // The file is opened before the manager is installed, so a failure up to here leaves the logger
  // as it was.
  if (!mgr->rotate()) {
    log::Warn().Msg("cannot open log file; logging to stderr only");
    return nullptr;
  }
  mgr->cleanup();
  log::Install(mgr);
  // Set before the record below, which is at info and is therefore left out when the configured
  // level is "warn" or "error".
  log::SetMinLevel(log::ParseLevel(cfg.logging.level));
  log::Info().Str("dir", dir.string()).Str("level", cfg.logging.level)
      .Msg("logging initialized with file output");
  return mgr;
}

std::vector<std::string> LogDates() {
  Result<fs::path> dir = CurrentLogsDir();
  if (!dir) return {};
  Result<std::vector<std::string>> names = ListFiles(*dir);
  if (!names) return {};
  std::vector<std::string> dates;
  for (const std::string& name : *names) {
    std::optional<std::string_view> date = log::LogFileDate(name);
    // The name pattern alone also accepts "app-notadate.log", so the date part must parse as well.
    if (date && base::ParseDate(*date)) dates.emplace_back(*date);
  }
  // With year, month and day at fixed widths, text order is the order of the calendar.
  std::sort(dates.begin(), dates.end());
  return dates;
}

Result<std::string> GetLogs(std::string_view date, int64_t limit, std::string_view level,
                            const base::Clock* clock) {
  std::string day;
  if (date.empty()) {
    day = base::LocalDate(ClockOr(clock).Now());
  } else if (base::ParseDate(date)) {
    day = date;
  } else {
    // The date becomes part of a file name: never let "../x" or "/etc/passwd" through.
    return ErrKind(ErrorKind::kInvalid, "invalid log date {}: want YYYY-MM-DD", base::Quote(date));
  }
  Result<fs::path> dir = CurrentLogsDir();
  if (!dir) return std::string();

  if (limit <= 0) limit = kDefaultLogLimit;
  std::string upper = base::ToUpper(level);
  std::deque<std::string> kept;
  bool opened = ForEachLine(*dir / log::LogFileName(day), [&](std::string line) {
    // Filtering comes before counting, so the limit applies to matching lines and not to lines
    // read.
    if (!upper.empty() && !matchLogLevel(line, upper)) return;
    kept.push_back(std::move(line));
    if (static_cast<int64_t>(kept.size()) > limit) kept.pop_front();
  });
  if (!opened) return std::string();

  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

Status ClearLogs(log::LogManager* mgr) {
  fs::path dir = KV_TRY(CurrentLogsDir());
  std::vector<std::string> names = KV_TRY(ListFiles(dir));
  for (const std::string& name : names) {
    // Goes by the name pattern without parsing the date, so "app-notadate.log" is deleted although
    // LogDates does not list it.
    if (!log::LogFileDate(name)) continue;
    std::error_code ec;
    fs::remove(dir / name, ec);  // a file that cannot be deleted is left alone
  }
  // Today's file was among those deleted, so the manager has to open a new one for later records
  // to be found in the folder.
  if (mgr) return mgr->rotate();
  return Ok();
}

std::string GetLogPath() {
  Result<fs::path> dir = CurrentLogsDir();
  return dir ? dir->string() : std::string();
}

bool matchLogLevel(std::string_view line, std::string_view upper_level) {
  // A plain search that relies on compact JSON: a space after the colon prevents a match.
  auto has = [&](std::string_view needle) { return line.find(needle) != std::string_view::npos; };
  if (upper_level == "INFO") return has(R"("level":"info")");
  if (upper_level == "WARN" || upper_level == "WARNING") {
    return has(R"("level":"warn")") || has(R"("level":"warning")");
  }
  if (upper_level == "DEBUG") return has(R"("level":"debug")");
  if (upper_level == "ERROR") return has(R"("level":"error")");
  return true;
}

}  // namespace kelvanto::app
