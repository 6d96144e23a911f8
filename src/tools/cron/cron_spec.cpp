/*
 * Turns a cron spec into a Schedule and computes when it next fires. Each of the six fields
 * becomes a bit mask in which bit v stands for the value v, with kStar added when the field was
 * written as a star. SpecSchedule::Next converts the instant to local civil time, lets NextCivil
 * search the masks with plain calendar arithmetic, and converts the match back through mktime. The
 * "@every" form skips all that and adds a fixed delay.
 */
#include "tools/cron/cron_spec.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "base/text.h"

namespace kelvanto::tools::cron {

namespace {

using base::SysTime;

// --- Civil time arithmetic on days since 1970-01-01 (proleptic Gregorian calendar).

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399: year -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since March 1: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, which
  // therefore comes out as 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10,
// so January 1; the added year for January and February gives 1970.
void CivilFromDays(int64_t z, CivilTime& t) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
}

// Treats every day as 86400 seconds, with no time zone or clock change, so the search steps
// evenly. Only Next deals with local time.
int64_t ToSeconds(const CivilTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilTime FromSeconds(int64_t s) {
  // Rounds down, so the rest is never negative: -1 gives day -1 and rest 86399, which is 23:59:59
  // on 1969-12-31.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rest = s - days * 86400;
  CivilTime t;
  CivilFromDays(days, t);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

CivilTime AddSeconds(const CivilTime& t, int64_t s) { return FromSeconds(ToSeconds(t) + s); }

// One month later on the same day number (overflowing days roll into the next month).
CivilTime AddMonth(const CivilTime& t) {
  CivilTime n = t;
  if (++n.month > 12) {
    n.month = 1;
    ++n.year;
  }
  // Day 31 moved into a 30-day month becomes day 1 of the month after. NextCivil calls this only
  // with day 1, where nothing overflows.
  CivilTime day = FromSeconds(DaysFromCivil(n.year, n.month, n.day) * 86400);
  n.year = day.year;
  n.month = day.month;
  n.day = day.day;
  return n;
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

// --- Fields.

struct Bounds {
  int min, max;
  std::vector<std::string_view> names;  // names[i] stands for the value min + i
};

const Bounds kSeconds{0, 59, {}};
const Bounds kMinutes{0, 59, {}};
const Bounds kHours{0, 23, {}};
const Bounds kDom{1, 31, {}};
const Bounds kMonths{1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}};
const Bounds kDow{0, 6, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}};

// Sets min, min + step and so on up to max: 10, 40, 10 sets bits 10, 20, 30 and 40. The step must
// be positive or the loop does not end; ParseRange checks that.
uint64_t Bits(int min, int max, int step) {
  uint64_t bits = 0;
  for (int i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

uint64_t All(const Bounds& b) { return Bits(b.min, b.max, 1) | SpecSchedule::kStar; }

Result<int> ParseInt(std::string_view expr) {
  int v = 0;
  auto [p, ec] = std::from_chars(expr.data(), expr.data() + expr.size(), v);
  // The whole text has to be a number: "5x" stops early and is refused, and a value too large for
  // int gets the same error.
  if (ec != std::errc() || p != expr.data() + expr.size() || expr.empty()) {
    return Err("failed to parse int from {}: invalid syntax", expr);
  }
  if (v < 0) return Err("negative number ({}) not allowed: {}", v, expr);
  return v;
}

Result<int> ParseIntOrName(std::string_view expr, const Bounds& b) {
  std::string lower = base::ToLower(expr);
  for (size_t i = 0; i < b.names.size(); ++i) {
    // Names count from the field's minimum, so "jan" is 1 and "sun" is 0, in upper or lower case.
    if (lower == b.names[i]) return b.min + static_cast<int>(i);
  }
  return ParseInt(expr);
}

// One element of a list: "*", "?", "5", "1-5", "*/15", "10-40/10", "5/10".
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& b) {
  std::vector<std::string> range_and_step = base::Split(expr, "/");
  std::vector<std::string> low_and_high = base::Split(range_and_step[0], "-");
  const bool single = low_and_high.size() == 1;
  int start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = b.min;
    end = b.max;
    extra = SpecSchedule::kStar;
  } else {
    start = KV_TRY(ParseIntOrName(low_and_high[0], b));
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      end = KV_TRY(ParseIntOrName(low_and_high[1], b));
    } else {
      return Err("too many hyphens: {}", expr);
    }
  }
  if (range_and_step.size() == 2) {
    step = KV_TRY(ParseInt(range_and_step[1]));
    // For minutes, "5/10" runs from 5 to 59 and picks 5, 15, 25, 35, 45 and 55, while "10-40/10"
    // keeps its own end.
    if (single) end = b.max;  // "5/10": from 5 to the end
    if (step > 1) extra = 0;  // "*/2" is not "every"
  } else if (range_and_step.size() > 2) {
    return Err("too many slashes: {}", expr);
  }
  if (start < b.min) return Err("beginning of range ({}) below minimum ({}): {}", start, b.min, expr);
  if (end > b.max) return Err("end of range ({}) above maximum ({}): {}", end, b.max, expr);
  // Ranges do not wrap around: "fri-mon" is 5 to 1 and is refused.
  if (start > end) return Err("beginning of range ({}) beyond end of range ({}): {}", start, end, expr);
  if (step == 0) return Err("step of range should be a positive number: {}", expr);
  // A step past the field's last value picks only the start; a larger one would also
  // overflow the walk over the field's values.
  if (step > b.max) return Err("step of range ({}) above maximum ({}): {}", step, b.max, expr);
  return Bits(start, end, step) | extra;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  // Elements are joined by OR, so repeated or overlapping values do no harm, and one star element
  // marks the whole field.
  for (const std::string& expr : base::Split(field, ",")) bits |= KV_TRY(ParseRange(expr, b));
  return bits;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::shared_ptr<SpecSchedule> Calendar(uint64_t second, uint64_t minute, uint64_t hour, uint64_t dom,
                                       uint64_t month, uint64_t dow) {
  auto s = std::make_shared<SpecSchedule>();
  s->second = second;
  s->minute = minute;
  s->hour = hour;
  s->dom = dom;
  s->month = month;
  s->dow = dow;
  return s;
}

Result<std::shared_ptr<const Schedule>> ParseDescriptor(std::string_view spec) {
  const uint64_t zero = 1;  // the value 0 (or 1 for day and month: bit 1)
  if (spec == "@yearly" || spec == "@annually") {
    return Calendar(zero, zero, zero, uint64_t{1} << 1, uint64_t{1} << 1, All(kDow));
  }
  if (spec == "@monthly") return Calendar(zero, zero, zero, uint64_t{1} << 1, All(kMonths), All(kDow));
  // The starred day of month makes DayMatches require both fields, which leaves Sundays, bit 0.
  if (spec == "@weekly") return Calendar(zero, zero, zero, All(kDom), All(kMonths), uint64_t{1} << 0);
  if (spec == "@daily" || spec == "@midnight") return Calendar(zero, zero, zero, All(kDom), All(kMonths), All(kDow));
  if (spec == "@hourly") return Calendar(zero, zero, All(kHours), All(kDom), All(kMonths), All(kDow));
  constexpr std::string_view kEvery = "@every ";
  if (spec.starts_with(kEvery)) {
    std::chrono::nanoseconds d{};
    if (!base::ParseDuration(spec.substr(kEvery.size()), &d)) return Err("failed to parse duration {}", spec);
    // Fractions of a second are cut off, so 2.7 seconds becomes 2. Anything below one second, zero
    // and negative included, is raised to 1, so the next run is always later.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    if (d < std::chrono::seconds(1)) whole = std::chrono::seconds(1);
    return std::make_shared<ConstantDelaySchedule>(whole);
  }
  return Err("unrecognized descriptor: {}", spec);
}

}  // namespace

int Weekday(const CivilTime& t) {
  int64_t days = DaysFromCivil(t.year, t.month, t.day);
  // Sunday is 0. Adding 7 keeps days before 1970 in range: day -1 gives (-1 + 7 + 4) % 7 = 3, a
  // Wednesday.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
}

bool SpecSchedule::DayMatches(const CivilTime& t) const {
  const bool dom_match = Has(dom, t.day);
  const bool dow_match = Has(dow, Weekday(t));
  // A starred field leaves the decision to the other one. With both restricted, either is enough:
  // "0 0 0 13 * fri" fires on every 13th and on every Friday.
  if ((dom & kStar) || (dow & kStar)) return dom_match && dow_match;
  return dom_match || dow_match;
}

// Finds the first matching civil time strictly after the given one. For "0 30 9 * * *" after
// 10:15:20, hour 10 fails, so the time drops to 10:00:00 and steps by hours to midnight; the
// search restarts there, reaches hour 9, then minute 30, and gives 09:30:00 the next day.
std::optional<CivilTime> SpecSchedule::NextCivil(const CivilTime& after) const {
  CivilTime t = AddSeconds(after, 1);
  bool added = false;
  // Ends the search for dates that do not exist, such as February 30, which would otherwise loop
  // forever.
  const int year_limit = t.year + 5;
  // Each field is advanced until it matches; rolling over into the next larger unit starts
  // the search again from the month.
wrap:
  if (t.year > year_limit) return std::nullopt;
  while (!Has(month, t.month)) {
    // The smaller units are reset once, at the first advance. After that they already stand at
    // their lowest values, and another reset is not needed.
    if (!added) {
      added = true;
      t = CivilTime{t.year, t.month, 1, 0, 0, 0};
    }
    t = AddMonth(t);
    if (t.month == 1) goto wrap;
  }
  while (!DayMatches(t)) {
    if (!added) {
      added = true;
      t = CivilTime{t.year, t.month, t.day, 0, 0, 0};
    }
    t = AddSeconds(t, 86400);
    // Day 1 means a new month began, so the month mask has to be checked again; the hour, minute
    // and second loops restart for the same reason.
    if (t.day == 1) goto wrap;
  }
  while (!Has(hour, t.hour)) {
    if (!added) {
      added = true;
      t = CivilTime{t.year, t.month, t.day, t.hour, 0, 0};
    }
    t = AddSeconds(t, 3600);
    if (t.hour == 0) goto wrap;
  }
  while (!Has(minute, t.minute)) {
    if (!added) {
      added = true;
      t.second = 0;
    }
    t = AddSeconds(t, 60);
    if (t.minute == 0) goto wrap;
  }
  while (!Has(second, t.second)) {
    added = true;
    t = AddSeconds(t, 1);
    if (t.second == 0) goto wrap;
  }
  return t;
}

std::optional<SysTime> SpecSchedule::Next(SysTime t) const {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  if (!::localtime_r(&now, &local)) return std::nullopt;
  CivilTime c{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
  // A civil time that repeats when clocks go back may map to an instant not after t: go on.
  for (int tries = 0; tries < 4; ++tries) {
    auto next = NextCivil(c);
    if (!next) return std::nullopt;
    std::tm want{};
    want.tm_year = next->year - 1900;
    want.tm_mon = next->month - 1;
    want.tm_mday = next->day;
    want.tm_hour = next->hour;
    want.tm_min = next->minute;
    want.tm_sec = next->second;
    // Lets mktime decide whether daylight saving time applies at that local time.
    want.tm_isdst = -1;
    std::time_t at = std::mktime(&want);
    if (at == -1) return std::nullopt;
    SysTime result = std::chrono::system_clock::from_time_t(at);
    if (result > t) return result;
    // Continues from the civil time just tried, so each further try looks at a later match.
    c = *next;
  }
  return std::nullopt;
}

std::optional<SysTime> ConstantDelaySchedule::Next(SysTime t) const {
  // Counts from the start of the current second, so runs fall on whole seconds: 10.7 with a delay
  // of 2 gives 12.
  return std::chrono::floor<std::chrono::seconds>(t) + delay;
}

Result<std::shared_ptr<const Schedule>> ParseCronSpec(std::string_view spec) {
  if (spec.empty()) return Err("empty spec string");
  if (spec.starts_with('@')) return ParseDescriptor(spec);
  std::vector<std::string> fields = Fields(spec);
  // The first field is the second, so a five-field crontab line is refused rather than read
  // shifted by one. A spec of blanks gets past the empty check and fails here with 0 fields.
  if (fields.size() != 6) {
    return Err("expected exactly 6 fields, found {}: [{}]", fields.size(), base::Join(fields, " "));
  }
  auto s = std::make_shared<SpecSchedule>();
  s->second = KV_TRY(ParseField(fields[0], kSeconds));
  s->minute = KV_TRY(ParseField(fields[1], kMinutes));
  s->hour = KV_TRY(ParseField(fields[2], kHours));
  s->dom = KV_TRY(ParseField(fields[3], kDom));
  s->month = KV_TRY(ParseField(fields[4], kMonths));
  s->dow = KV_TRY(ParseField(fields[5], kDow));
  return std::shared_ptr<const Schedule>(std::move(s));
}

}  // namespace kelvanto::tools::cron
