/*
 * Supplies the two time zones behind the TimeZone interface, one asking the C library and one
 * doing plain arithmetic with a fixed offset, and derives a local calendar date from either.
 * OffsetAt leads from an instant to local time and At leads back.
 */
#include "agent/agent_time.h"

#include <chrono>
#include <ctime>

namespace kelvanto::agent {
namespace {

class SystemLocalZone final : public TimeZone {
 public:
  Offset OffsetAt(base::SysTime t) const override {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // Fills the caller's own buffer, so concurrent calls do not share a result. A failed
    // conversion yields offset 0 and an empty abbreviation.
    if (localtime_r(&secs, &tm) == nullptr) return {};
    return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? std::string(tm.tm_zone) : std::string()};
  }
  std::string Name() const override { return "Local"; }
  base::SysTime At(int year, unsigned month, unsigned day, int hour) const override {
    std::tm tm{};
    // The C structure counts years from 1900 and months from 0: March 2026 becomes 126 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = hour;
    tm.tm_isdst = -1;  // let the zone rules decide whether daylight-saving time applies
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
};

class FixedZone final : public TimeZone {
 public:
  FixedZone(std::string abbreviation, int offset) : abbreviation_(std::move(abbreviation)), offset_(offset) {}
  Offset OffsetAt(base::SysTime) const override { return {offset_, abbreviation_}; }
  std::string Name() const override { return abbreviation_; }
  base::SysTime At(int year, unsigned month, unsigned day, int hour) const override {
    using namespace std::chrono;
    sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    // Local time is UTC plus the offset, so going back subtracts it: 04:00 at +28800 seconds is
    // 20:00 UTC on the day before.
    return time_point_cast<base::SysTime::duration>(date + hours{hour} - seconds{offset_});
  }

 private:
  std::string abbreviation_;
  int offset_;
};

}  // namespace

std::shared_ptr<const TimeZone> LocalTimeZone() {
  static const auto zone = std::make_shared<const SystemLocalZone>();
  return zone;
}

std::shared_ptr<const TimeZone> FixedTimeZone(std::string abbreviation, int offset_seconds) {
  return std::make_shared<const FixedZone>(std::move(abbreviation), offset_seconds);
}

LocalDay LocalDayIn(const TimeZone& zone, base::SysTime t) {
  using namespace std::chrono;
  auto local = t + seconds{zone.OffsetAt(t).seconds};
  // Rounds down rather than towards zero, so instants before 1970 also land on the right day.
  // 20:00 UTC on 14 March, shifted by 8 hours, gives 15 March.
  year_month_day ymd{floor<days>(local)};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

}  // namespace kelvanto::agent
