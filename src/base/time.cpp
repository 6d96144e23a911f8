/*
 * Converts instants to and from text and integer counts, and supplies the real and the manual
 * clock. The formatters share one route: SplitSeconds cuts an instant into seconds and
 * nanoseconds, the C library turns the seconds into calendar fields, and these are laid out as
 * text. The parsers go the other way: Digits reads fixed-width fields, and DateToTime checks the
 * calendar and the range before it builds a time point. The local formatters depend on the
 * process's time zone; the parsers do not.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace kelvanto::base {

namespace {

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Splits t into whole seconds (rounded down) and the nanoseconds past them. Integer division
// rather than floor<seconds>: the second that starts before the earliest instants SysTime
// holds lies outside its range, and subtracting it would overflow.
void SplitSeconds(SysTime t, time_t* secs, int64_t* nanos) {
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t whole = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a correction. For -1 ns it gives 0
  // and -1, which become second -1 and 999999999 ns, that is 23:59:59 on 1969-12-31.
  if (rest < 0) {
    rest += 1'000'000'000;
    --whole;
  }
  *secs = static_cast<time_t>(whole);
  *nanos = rest;
}

// Also fills tm_gmtoff, from which FormatTm writes the zone suffix. The reentrant call writes to
// this caller's own struct, not to a static one shared between threads.
struct tm LocalTm(time_t secs) {
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

std::string FormatTm(const struct tm& tm, int64_t nanos, bool with_fraction) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A positive value has a nonzero digit among its nine, so the loop below stops before the string
  // is empty. For 500000000 it leaves "5", and for 1000 it leaves "000001", whose leading zeros
  // carry the place value.
  if (with_fraction && nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken before the offset is made positive, so the division and remainder below
    // work on a magnitude: -18000 gives "-05:00" and 19800 gives "+05:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

// Reads exactly n ASCII digits and refuses signs and blanks. The length check lets callers ask
// past the end of the text, and *out is left unwritten on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Midnight UTC of a calendar date plus an offset in seconds and nanoseconds; nullopt when
// the date does not exist or the instant lies outside what SysTime holds (its nanoseconds
// in 64 bits reach from 1677-09-21 to 2262-04-11): converting such a date overflows.
std::optional<SysTime> DateToTime(int y, int m, int d, int64_t plus_seconds = 0, int64_t plus_nanos = 0) {
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Must come before the conversion to days, which would turn a date such as February 30 into some
  // other day.
  if (!ymd.ok()) return std::nullopt;
  // Four-digit years keep these seconds far inside 64 bits; only the nanoseconds can overflow.
  const int64_t secs = seconds(std::chrono::sys_days(ymd).time_since_epoch()).count() + plus_seconds;
  // The product is formed in 128 bits so the range can be tested afterwards. Year 9999 comes to
  // about 2.5e20 ns, while 64 bits hold about 9.2e18.
  const __int128 nanos = static_cast<__int128>(secs) * 1'000'000'000 + plus_nanos;
  if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return SysTime(duration_cast<SysTime::duration>(nanoseconds(static_cast<int64_t>(nanos))));
}

}  // namespace

const Clock& SystemClock() {
  // Built on the first call, with initialisation that C++ makes thread-safe; later calls return
  // the same object.
  static const RealClock clock;
  return clock;
}

SysTime ManualClock::Now() const { return SysTime(SysTime::duration(now_.load())); }

void ManualClock::Set(SysTime t) { now_.store(t.time_since_epoch().count()); }

void ManualClock::Advance(std::chrono::nanoseconds d) {
  // One atomic step, so concurrent advances add up instead of overwriting each other. A negative
  // duration moves the clock back.
  now_.fetch_add(duration_cast<SysTime::duration>(d).count());
}

int64_t UnixMilli(SysTime t) {
  // floor rounds toward the past, so -1 ns is millisecond -1; duration_cast would give 0.
  return floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysTime FromUnixMilli(int64_t ms) {
  return SysTime(duration_cast<SysTime::duration>(std::chrono::milliseconds(ms)));
}

int64_t UnixNano(SysTime t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

std::string FormatRFC3339Local(SysTime t) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(t, &secs, &nanos);
  return FormatTm(LocalTm(secs), nanos, false);
}

std::string FormatRFC3339UTC(SysTime t) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(t, &secs, &nanos);
  struct tm tm {};
  // The offset from gmtime_r is zero, which makes FormatTm end the text in "Z".
  gmtime_r(&secs, &tm);
  return FormatTm(tm, nanos, false);
}

std::string FormatRFC3339NanoLocal(SysTime t) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(t, &secs, &nanos);
  return FormatTm(LocalTm(secs), nanos, true);
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least one for the zone. This also keeps the fixed
  // indexes below within the text.
  if (s.size() < 20) return std::nullopt;
  if (!Digits(s, 0, 4, &year) || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  // Month and day are left to DateToTime, which knows the calendar. A leap second written as :60
  // is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the next digit: ".5" adds 5 * 100000000. After nine digits it reaches 0, so
    // further digits are read but add nothing.
    int64_t scale = 100'000'000;
    // Digits past the ninth are below a nanosecond and are dropped.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The colon is only looked at once the length is known to reach it, hence the order of these
    // tests.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:20:30+08:00 is 37230 - 28800 = 8430 s, or 02:20:30.
  // The sum may be negative or exceed a day, which moves the instant to a neighbouring date.
  return DateToTime(year, month, day, int64_t{hour} * 3600 + minute * 60 + second - offset_seconds, nanos);
}

std::string LocalDate(SysTime t) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(t, &secs, &nanos);
  struct tm tm = LocalTm(secs);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LocalClock(SysTime t) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(t, &secs, &nanos);
  struct tm tm = LocalTm(secs);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysTime> ParseDate(std::string_view s) {
  int year, month, day;
  // The exact length is tested first, so the indexes stay in bounds and trailing text is refused.
  if (s.size() != 10 || !Digits(s, 0, 4, &year) || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day)) {
    return std::nullopt;
  }
  // Midnight itself must be in range. 1677-09-21 is refused here, although ParseRFC3339 accepts
  // late enough times on that day.
  return DateToTime(year, month, day);
}

}  // namespace kelvanto::base
