#pragma once
// Cron expressions with a required seconds field, and descriptors:
//   "*/5 * * * * *"       every five seconds
//   "0 30 9 * * MON-FRI"  09:30:00 on weekdays
//   "@hourly", "@daily", "@every 1h30m"
// Six fields, blank-separated: second, minute, hour, day of month, month, day of week; each a
// value, a range, a step ("*/15", "10-40/10", "5/10"), "*" or "?", or a comma-separated list of
// these. Months and weekdays may be written as names (JAN, sun; case-insensitive). A day
// matches when day of month and day of week both match, or, when neither of them is "*" or
// "?", when either does. Times are civil times of the local time zone.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kelvanto::tools::cron {

// A wall-clock time without a zone: the fields a cron expression talks about.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};
// 0 for Sunday to 6 for Saturday.
int Weekday(const CivilTime& t);

// When a job runs.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `t`, at a whole second; nullopt when there is none
  // within five years (such as February 30th).
  virtual std::optional<base::SysTime> Next(base::SysTime t) const = 0;
};

// A six-field expression (or a calendar descriptor such as "@daily").
class SpecSchedule final : public Schedule {
 public:
  static constexpr uint64_t kStar = uint64_t{1} << 63;  // the field was "*" or "?"
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;

  // The first matching civil time strictly after `after`; nullopt past five years.
  std::optional<CivilTime> NextCivil(const CivilTime& after) const;
  // In the local time zone.
  std::optional<base::SysTime> Next(base::SysTime t) const override;
  bool DayMatches(const CivilTime& t) const;
};

// "@every <duration>": the whole seconds of the duration (at least one), counted from the
// time asked about, on whole seconds.
class ConstantDelaySchedule final : public Schedule {
 public:
  explicit ConstantDelaySchedule(std::chrono::seconds delay) : delay(delay) {}
  std::chrono::seconds delay;
  std::optional<base::SysTime> Next(base::SysTime t) const override;
};

// Parses an expression or a descriptor. Errors: "empty spec string", "expected exactly 6
// fields, found 5: [* * * * *]", "unrecognized descriptor: @x", "failed to parse duration
// @every x", and a field's own error ("end of range (60) above maximum (59): 0-60").
Result<std::shared_ptr<const Schedule>> ParseCronSpec(std::string_view spec);

}  // namespace kelvanto::tools::cron
