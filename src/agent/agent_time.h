#pragma once
// The time zone the agent reads local dates in: the prompt's date and zone line and the hour
// of the daily session reset. Injectable so that tests get the same text on any machine.
#include <memory>
#include <string>

#include "base/time.h"

namespace kelvanto::agent {

class TimeZone {
 public:
  struct Offset {
    int seconds = 0;           // east of UTC
    std::string abbreviation;  // "CST", "UTC", "+08"; may be empty
  };
  virtual ~TimeZone() = default;
  // The UTC offset and abbreviation in force at the instant.
  virtual Offset OffsetAt(base::SysTime t) const = 0;
  // The zone's location name ("Local" for the computer's own zone).
  virtual std::string Name() const = 0;
  // The instant of the given local wall time (month 1-12). A time skipped by a daylight-saving
  // change resolves the way the platform resolves it.
  virtual base::SysTime At(int year, unsigned month, unsigned day, int hour) const = 0;
};

// The computer's local zone (the TZ variable or /etc/localtime).
std::shared_ptr<const TimeZone> LocalTimeZone();
// A zone with one fixed offset, e.g. FixedTimeZone("CST", 8 * 3600).
std::shared_ptr<const TimeZone> FixedTimeZone(std::string abbreviation, int offset_seconds);

// The local calendar date of the instant in the zone.
struct LocalDay {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};
LocalDay LocalDayIn(const TimeZone& zone, base::SysTime t);

}  // namespace kelvanto::agent
