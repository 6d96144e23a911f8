#pragma once
// Wall-clock time: an injectable clock, RFC 3339 text and Unix milliseconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::base {

using SysTime = std::chrono::system_clock::time_point;

// The source of "now" for everything that depends on the date or time of day.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};
// The real clock.
const Clock& SystemClock();
// A clock that tests set and advance by hand. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime t) : now_(t.time_since_epoch().count()) {}
  SysTime Now() const override;
  void Set(SysTime t);
  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> now_;
};

int64_t UnixMilli(SysTime t);
SysTime FromUnixMilli(int64_t ms);
int64_t UnixNano(SysTime t);

// "2026-05-01T10:20:30+08:00" in local time (to the second); "Z" for UTC offsets of 0.
std::string FormatRFC3339Local(SysTime t);
// Same in UTC ("2026-05-01T02:20:30Z").
std::string FormatRFC3339UTC(SysTime t);
// With fractional seconds, trailing zeros dropped (Go's RFC3339Nano), in local time.
std::string FormatRFC3339NanoLocal(SysTime t);
// Parses RFC 3339 with or without fractional seconds; nullopt when malformed or outside the
// range SysTime holds (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z).
std::optional<SysTime> ParseRFC3339(std::string_view s);
// Local calendar date "YYYY-MM-DD".
std::string LocalDate(SysTime t);
// Local time of day "HH:MM:SS".
std::string LocalClock(SysTime t);
// Strictly "YYYY-MM-DD" with a real calendar date; returns midnight UTC of that date.
// nullopt also for dates outside the range SysTime holds (1677-09-22 to 2262-04-11).
std::optional<SysTime> ParseDate(std::string_view s);

}  // namespace kelvanto::base
