/*
 * Checks the clocks, the Unix conversions, and RFC 3339 formatting and parsing, mostly around one
 * fixed instant built by At. Tests of local text first choose a zone through ScopedTZ, because the
 * formatters read the process-wide time zone. The later tests move to the two ends of what 64-bit
 * nanoseconds can hold, where a value must be handled exactly or refused.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "tests/support/temp_home.h"

namespace kelvanto::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Points the local time zone at a POSIX TZ string for one test.
class ScopedTZ {
 public:
  // POSIX zone strings count hours west of UTC, so "CST-8" is UTC+8 and "EST5" is UTC-5.
  explicit ScopedTZ(const std::string& tz) {
    // The variable must be set before tzset, which reads it. The explicit call is needed because
    // localtime_r is not required to look at TZ again.
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedTZ() {
    // Ended by hand because members are destroyed only after the destructor's body: tzset would
    // otherwise still read this test's zone. That is why env_ is an optional.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<kelvanto::testing::ScopedEnv> env_;
};

// 2026-05-01T02:20:30Z plus the given nanoseconds.
SysTime At(int64_t extra_ns = 0) {
  return SysTime(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1)) + 2h + 20min + 30s + nanoseconds(extra_ns);
}

TEST(ManualClock, SetAndAdvance) {
  ManualClock clock(At());
  EXPECT_EQ(clock.Now(), At());
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), At(1'500'000'000));
  // Set replaces the reading and does not add to it. The new time is earlier than the current one,
  // so this also shows that the clock may go back.
  clock.Set(At(7));
  EXPECT_EQ(clock.Now(), At(7));
  const Clock& real = SystemClock();
  // A loose check that the real clock is later than ten 365-day years before the fixed instant.
  // The int64_t factor keeps the product, 315360000000 ms, from overflowing int.
  EXPECT_GT(UnixMilli(real.Now()), UnixMilli(At()) - int64_t{10} * 365 * 24 * 3600 * 1000);
}

TEST(UnixTime, MillisAndNanosRoundDown) {
  EXPECT_EQ(UnixMilli(SysTime{}), 0);
  // 999999 ns is one short of a millisecond and must not round up; the next line adds that one
  // nanosecond.
  EXPECT_EQ(UnixMilli(At(999'999)), 1777602030000);
  EXPECT_EQ(UnixMilli(At(1'000'000)), 1777602030001);
  EXPECT_EQ(UnixMilli(SysTime{} - 1ns), -1);  // before 1970 rounds toward the past
  EXPECT_EQ(FromUnixMilli(1777602030001), At(1'000'000));
  EXPECT_EQ(UnixMilli(FromUnixMilli(-5)), -5);
  EXPECT_EQ(UnixNano(At(123)), 1777602030000000123);
}

TEST(RFC3339, FormatsInLocalZoneAndUTC) {
  struct Case {
    const char* tz;
    int64_t extra_ns;
    std::string_view local, nano;
  };
  // Both texts come from the same instant. The local column cuts the fraction off without
  // rounding, while the nano column keeps it without trailing zeros. In "EST5", 02:20:30 less five
  // hours falls on the previous day.
  const Case cases[] = {
      {"UTC0", 0, "2026-05-01T02:20:30Z", "2026-05-01T02:20:30Z"},
      {"CST-8", 0, "2026-05-01T10:20:30+08:00", "2026-05-01T10:20:30+08:00"},
      {"CST-8", 123'456'789, "2026-05-01T10:20:30+08:00", "2026-05-01T10:20:30.123456789+08:00"},
      {"CST-8", 500'000'000, "2026-05-01T10:20:30+08:00", "2026-05-01T10:20:30.5+08:00"},
      {"CST-8", 1'000, "2026-05-01T10:20:30+08:00", "2026-05-01T10:20:30.000001+08:00"},
      {"EST5", 0, "2026-04-30T21:20:30-05:00", "2026-04-30T21:20:30-05:00"},
      {"IST-5:30", 0, "2026-05-01T07:50:30+05:30", "2026-05-01T07:50:30+05:30"},
  };
  for (const Case& c : cases) {
    // Scoped to the loop body, so each zone is undone before the next is set.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Local(At(c.extra_ns)), c.local) << c.tz;
    EXPECT_EQ(FormatRFC3339NanoLocal(At(c.extra_ns)), c.nano) << c.tz;
    EXPECT_EQ(FormatRFC3339UTC(At(c.extra_ns)), "2026-05-01T02:20:30Z") << c.tz;
  }
  // One nanosecond before 1970 belongs to the last second of 1969; truncating toward zero would
  // print 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRFC3339UTC(SysTime{} - 1ns), "1969-12-31T23:59:59Z");
}

TEST(RFC3339, LocalDateAndClockFollowTheZone) {
  SysTime evening = At() + 18h;  // 2026-05-01T20:20:30Z
  {
    // 20:20:30 plus eight hours is 28:20:30, so the local date must move to May 2 along with the
    // clock.
    ScopedTZ tz("CST-8");
    EXPECT_EQ(LocalDate(evening), "2026-05-02");
    EXPECT_EQ(LocalClock(evening), "04:20:30");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(LocalDate(evening), "2026-05-01");
    EXPECT_EQ(LocalClock(evening), "20:20:30");
  }
}

TEST(RFC3339, ParsesZonesAndFractions) {
  struct Case {
    std::string_view in;
    SysTime want;
  };
  // The first three rows name one instant in three zones, so they pass only if the offset is
  // subtracted. In the row with ten fraction digits the last is below a nanosecond and is dropped.
  const Case good[] = {
      {"2026-05-01T02:20:30Z", At()},
      {"2026-05-01T10:20:30+08:00", At()},
      {"2026-04-30T21:20:30-05:00", At()},
      {"2026-05-01T02:20:30.5Z", At(500'000'000)},
      {"2026-05-01T10:20:30.123456789+08:00", At(123'456'789)},
      {"2026-05-01T02:20:30.1234567891Z", At(123'456'789)},
      {"2024-02-29T00:00:00Z", SysTime(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29))},
  };
  for (const Case& c : good) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(*t, c.want) << c.in;
  }
  // Some of these have the right shape and fail on value alone: February 30, hour 24, second 60
  // and offset +24:00. Others break the shape, such as a zone without its colon or a point with no
  // digits after it.
  for (std::string_view bad : {"", "2026-05-01", "2026-05-01T02:20:30", "2026-05-01 02:20:30Z",
                               "2026-05-01T02:20:30+0800", "2026-05-01T02:20:30+08", "2026-05-01T02:20:30.Z",
                               "2026-05-01T02:20:30Zx", "2026-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
                               "2026-05-01T24:00:00Z", "2026-05-01T02:60:00Z", "2026-05-01T02:20:60Z",
                               "2026-5-01T02:20:30Z", "2026-05-01T02:20:30+24:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // What the formatter writes, the parser reads back.
  ScopedTZ tz("IST-5:30");
  // This zone has minutes in its offset, and 42 ns is written as ".000000042", so the round trip
  // covers both the half hour and leading zeros in the fraction.
  auto back = ParseRFC3339(FormatRFC3339NanoLocal(At(42)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, At(42));
}

TEST(ParseDate, StrictCalendarDates) {
  auto leap = ParseDate("2024-02-29");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(FormatRFC3339UTC(*leap), "2024-02-29T00:00:00Z");
  EXPECT_TRUE(ParseDate("2000-02-29").has_value());
  EXPECT_TRUE(ParseDate("2026-12-31").has_value());
  // Century years are leap years only when divisible by 400, so 1900-02-29 fails where 2000-02-29
  // passes above. "+026-01-01" has the right length, but a sign is not a digit.
  for (std::string_view bad : {"2023-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-01-00",
                               "2026-1-01", "2026-01-1", "2026-01-01 ", " 2026-01-01", "2026/01/01", "+026-01-01",
                               "20260101", "", "2026-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseDate(bad).has_value()) << bad;
  }
}

// SysTime counts nanoseconds in 64 bits; dates past either end must be refused, not wrap.
TEST(ParseDate, RefusesDatesOutsideTheTimeRange) {
  for (std::string_view in : {"1677-09-22", "2262-04-11", "1970-01-01"}) {
    EXPECT_TRUE(ParseDate(in).has_value()) << in;
  }
  // The range opens at 00:12:43 on 1677-09-21, so that day's midnight is already outside. Wrapped
  // 64-bit nanoseconds would put 2426-10-01 about 584 years early, at a believable date in 1842.
  for (std::string_view in : {"1677-09-21", "2262-04-12", "2426-10-01", "0001-01-01", "0000-01-01", "9999-12-31"}) {
    EXPECT_FALSE(ParseDate(in).has_value()) << in;
  }
}

TEST(RFC3339, RefusesInstantsOutsideTheTimeRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view in;
    std::optional<int64_t> unix_nano;
  };
  // Each end is tested at its last valid nanosecond and one step beyond. In the first offset row,
  // 01:00 at +02:00 is 23:00 UTC on April 11, or 9223369200 s. In the second, 23:00 at -01:00 is
  // midnight UTC on April 12, which is too late.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:42Z", std::nullopt},
      // The offset decides: the local date is past the end, the instant is not.
      {"2262-04-12T01:00:00+02:00", int64_t{9223369200} * 1'000'000'000},
      {"2262-04-11T23:00:00-01:00", std::nullopt},
      {"2426-10-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SysTime> t = ParseRFC3339(c.in);
    // Stops the test on a mismatch, so once t has a value the expected count can be read too.
    ASSERT_EQ(t.has_value(), c.unix_nano.has_value()) << c.in;
    if (t) {
      EXPECT_EQ(UnixNano(*t), *c.unix_nano) << c.in;
    }
  }
}

// The whole second around either end of the range must not be computed as a time point.
TEST(RFC3339, FormatsBothEndsOfTheTimeRange) {
  // Three of the calls below format in local time, so the zone is fixed to UTC to make their texts
  // predictable.
  ScopedTZ tz("UTC0");
  const SysTime first = SysTime::min();
  const SysTime last = SysTime::max();
  // The earliest count, -9223372036854775808 ns, splits into second -9223372037 and 145224192 ns.
  // That second begins before SysTime::min(), yet its text must still come out right.
  EXPECT_EQ(FormatRFC3339UTC(first), "1677-09-21T00:12:43Z");
  EXPECT_EQ(FormatRFC3339NanoLocal(first), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339UTC(last), "2262-04-11T23:47:16Z");
  EXPECT_EQ(FormatRFC3339NanoLocal(last), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(LocalDate(first), "1677-09-21");
  EXPECT_EQ(LocalClock(last), "23:47:16");
}

}  // namespace
}  // namespace kelvanto::base
