/*
 * Appends log bytes to one file per local day and deletes files that are too old. The constructor
 * opens nothing: cur_date_ starts empty, so the first Write sees a changed date and opens the file
 * through rotateLocked, unless rotate was called before. Write, rotate and Close each take mu_,
 * which guards the descriptor, its path and its date. cleanup runs only when called and works
 * without the lock, as it uses only members that stay fixed after construction.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "base/files.h"

namespace kelvanto::log {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPrefix = "app-";
constexpr std::string_view kSuffix = ".log";

// The same wall-clock time `days` calendar days earlier, in local time.
base::SysTime DaysBefore(base::SysTime t, int days) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The day may drop to zero or below; mktime carries it into the month before. 3 March minus 7
  // gives day -4, which is 24 February in a non-leap year.
  tm.tm_mday -= days;
  // Lets mktime work out whether summer time applies on the earlier date; keeping today's flag
  // could shift the result by an hour.
  tm.tm_isdst = -1;
  std::time_t earlier = std::mktime(&tm);
  if (earlier == static_cast<std::time_t>(-1)) return t - std::chrono::days(days);
  return std::chrono::system_clock::from_time_t(earlier);
}
}  // namespace

std::string LogFileName(std::string_view date) {
  std::string name(kPrefix);
  name += date;
  name += kSuffix;
  return name;
}

std::optional<std::string_view> LogFileDate(std::string_view name) {
  // The length test keeps the subtraction below from wrapping around. "app-.log" passes and yields
  // an empty text.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
}

LogManager::LogManager(fs::path dir, const base::Clock* clock, int max_days)
    : dir_(std::move(dir)), max_days_(max_days), clock_(clock) {}

LogManager::~LogManager() { Close(); }

base::SysTime LogManager::Now() const { return (clock_ ? *clock_ : base::SystemClock()).Now(); }

std::string LogManager::curDate() const {
  std::lock_guard lock(mu_);
  return cur_date_;
}

Status LogManager::rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

// The caller must hold mu_. Write calls this and not rotate, which would lock the same mutex
// twice.
Status LogManager::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  cur_date_ = base::LocalDate(Now());
  path_ = dir_ / LogFileName(cur_date_);
  // O_APPEND puts each write at the end, so a restart on the same day continues the file.
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, base::kFileMode);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", path_, errno));
  fd_ = fd;
  return Ok();
}

Status LogManager::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (base::LocalDate(Now()) != cur_date_) {
    // A failed switch leaves no file open; the write below then reports it and the
    // next change of date tries again.
    (void)rotateLocked();
  }
  if (fd_ < 0) return Err("log file not open");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the failure stay in the file, so a record may be cut short.
      return std::unexpected(base::ErrnoError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void LogManager::cleanup() {
  base::SysTime limit = DaysBefore(Now(), max_days_);
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code st_ec;
    // symlink_status does not follow links, so a link to a folder is not skipped as a folder, and
    // the removal below deletes the link itself.
    if (it->symlink_status(st_ec).type() == fs::file_type::directory || st_ec) continue;
    // Kept in a local because the date is a view into this string.
    std::string name = it->path().filename().string();
    std::optional<std::string_view> date = LogFileDate(name);
    if (!date) continue;
    std::optional<base::SysTime> day = base::ParseDate(*date);
    // Names whose middle part does not parse as a date are left alone.
    if (day && *day < limit) {
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
}

void LogManager::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file as closed, so a second Close, or the destructor after it, cannot close a
    // number the system has since reused.
    fd_ = -1;
  }
}

}  // namespace kelvanto::log
