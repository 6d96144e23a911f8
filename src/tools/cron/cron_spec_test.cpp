/*
 * Checks cron parsing and next-run arithmetic through `ParseCronSpec`, the entry point that each
 * parse here goes through. Most tests walk a table of spec texts, so a new case is usually one
 * more row. Refusals are compared by their full error text, while accepted specs are asked for
 * their next activation. Calendar specs are mostly tested on `CivilTime`, which keeps the expected
 * values free of the machine's time zone; only the tests that call `Next` work on clock times.
 */
#include "tools/cron/cron_spec.h"

#include <gtest/gtest.h>

namespace kelvanto::tools::cron {
namespace {

using namespace std::chrono_literals;

// The texts are compared in full, so rewording an error message means changing its row. The
// seven-field row has two blanks in its spec but one in the expected message, because the message
// shows the fields joined again rather than the raw input.
TEST(ParseCronSpec, RefusesWithReasons) {
  const struct {
    const char* spec;
    const char* error;
  } cases[] = {
      {"", "empty spec string"},
      {"* * * * *", "expected exactly 6 fields, found 5: [* * * * *]"},
      {"0  0 * * * * *", "expected exactly 6 fields, found 7: [0 0 * * * * *]"},
      {"0 60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"5-1 * * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*/2/2 * * * * *", "too many slashes: */2/2"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      // Steps beyond the field and numbers beyond int never reach the walk over the values.
      {"59/2147483647 * * * * *", "step of range (2147483647) above maximum (59): 59/2147483647"},
      {"* * */24 * * *", "step of range (24) above maximum (23): */24"},
      {"* * * * * 0-6/7", "step of range (7) above maximum (6): 0-6/7"},
      {"0/99999999999 * * * * *", "failed to parse int from 99999999999: invalid syntax"},
      {"4294967296 * * * * *", "failed to parse int from 4294967296: invalid syntax"},
      {"0-2147483647 * * * * *", "end of range (2147483647) above maximum (59): 0-2147483647"},
      {"a * * * * *", "failed to parse int from a: invalid syntax"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"* * * * FOO *", "failed to parse int from FOO: invalid syntax"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every soon", "failed to parse duration @every soon"},
  };
  for (const auto& c : cases) {
    auto s = ParseCronSpec(c.spec);
    // An assertion rather than an expectation: `error()` may only be read when there is no value,
    // so a spec that parses by mistake has to end the test here.
    ASSERT_FALSE(s.has_value()) << c.spec;
    EXPECT_EQ(s.error().text(), c.error) << c.spec;
  }
}

// Leaving out the time gives midnight, so `At(2026, 5, 2)` is the first second of that day.
CivilTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return CivilTime{y, mo, d, h, mi, s}; }

// The rows lean on "strictly after": `0 0 0 13 * FRI` asked at midnight on Friday 1 May skips that
// very moment and gives 8 May, before the 13th. `5/20` stands for seconds 5, 25 and 45, so from
// second 30 the answer is 45.
TEST(SpecSchedule, NextCivilTime) {
  // 2026-05-01 is a Friday.
  const struct {
    const char* spec;
    CivilTime after;
    // Nullopt expects the search to give up, as for 30 February; 29 February still has to be
    // found, two years ahead in 2028.
    std::optional<CivilTime> next;
  } cases[] = {
      {"* * * * * *", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 1, 10, 20, 31)},
      {"0 * * * * *", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 1, 10, 21, 0)},
      {"*/15 * * * * *", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 1, 10, 20, 45)},
      {"5/20 * * * * *", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 1, 10, 20, 45)},
      {"? * * * * ?", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 1, 10, 20, 31)},
      {"0 30 9 * * MON-FRI", At(2026, 5, 1, 10, 0, 0), At(2026, 5, 4, 9, 30, 0)},
      {"0 0 12 1,15 * *", At(2026, 1, 15, 12, 0, 0), At(2026, 2, 1, 12, 0, 0)},
      {"0 0 0 1 jan,JUL *", At(2026, 5, 1), At(2026, 7, 1)},
      {"59 59 23 31 12 *", At(2026, 12, 31, 23, 59, 59), At(2027, 12, 31, 23, 59, 59)},
      {"0 0 0 1 1 *", At(2026, 12, 31, 23, 59, 59), At(2027, 1, 1)},
      {"0 0 0 29 2 *", At(2026, 3, 1), At(2028, 2, 29)},
      {"0 0 0 30 2 *", At(2026, 3, 1), std::nullopt},
      // Day of month and day of week both restricted: either matches.
      {"0 0 0 13 * FRI", At(2026, 5, 1), At(2026, 5, 8)},
      // One of them "*": both must match.
      {"0 0 0 13 * *", At(2026, 5, 1), At(2026, 5, 13)},
      {"0 0 0 * * fri", At(2026, 5, 1), At(2026, 5, 8)},
      {"@hourly", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 1, 11, 0, 0)},
      {"@daily", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 2)},
      {"@midnight", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 2)},
      {"@weekly", At(2026, 5, 1, 10, 20, 30), At(2026, 5, 3)},
      {"@monthly", At(2026, 5, 1, 10, 20, 30), At(2026, 6, 1)},
      {"@yearly", At(2026, 5, 1, 10, 20, 30), At(2027, 1, 1)},
      {"@annually", At(2026, 5, 1, 10, 20, 30), At(2027, 1, 1)},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCronSpec(c.spec);
    ASSERT_TRUE(parsed.has_value()) << c.spec << ": " << parsed.error().text();
    // `NextCivil` is not part of `Schedule`, so the concrete type is needed. The null check that
    // follows also proves that descriptors such as `@daily` become calendar schedules.
    auto spec = std::dynamic_pointer_cast<const SpecSchedule>(*parsed);
    ASSERT_NE(spec, nullptr) << c.spec;
    auto next = spec->NextCivil(c.after);
    // Once both sides agree on having a value, the `if` below covers `*c.next` as well as `*next`.
    ASSERT_EQ(next.has_value(), c.next.has_value()) << c.spec;
    if (next) {
      EXPECT_EQ(*next, *c.next) << c.spec << " got " << next->year << "-" << next->month << "-" << next->day << " "
                                << next->hour << ":" << next->minute << ":" << next->second;
    }
  }
}

// The dates include the epoch day, the day before it, where a day count from 1970 turns negative,
// and the leap day of 2000, a century year that keeps its 29 February.
TEST(SpecSchedule, WeekdaysAndLocalTime) {
  EXPECT_EQ(Weekday(At(1970, 1, 1)), 4);
  EXPECT_EQ(Weekday(At(2026, 5, 1)), 5);
  EXPECT_EQ(Weekday(At(2000, 2, 29)), 2);
  EXPECT_EQ(Weekday(At(1969, 12, 31)), 3);
  // Every second in the machine's zone: the next whole second.
  auto every = *ParseCronSpec("* * * * * *");
  const base::SysTime t = base::FromUnixMilli(1777630830250);  // a spring afternoon, not near a clock change
  EXPECT_EQ(every->Next(t), base::FromUnixMilli(1777630831000));
}

// The quarter second in `t` is dropped before the delay is added, so `@every 500ms`, raised to one
// second, is due only 750 ms after `t`.
TEST(ConstantDelaySchedule, EveryDurationOnWholeSeconds) {
  const base::SysTime t = base::FromUnixMilli(1777630830250);
  const struct {
    const char* spec;
    int64_t next_ms;
  } cases[] = {
      {"@every 1h30m", 1777630830000 + 5400000},
      {"@every 90s", 1777630830000 + 90000},
      {"@every 1.5s", 1777630830000 + 1000},  // whole seconds only
      {"@every 500ms", 1777630830000 + 1000},  // at least one second
  };
  for (const auto& c : cases) {
    auto s = ParseCronSpec(c.spec);
    ASSERT_TRUE(s.has_value()) << c.spec;
    EXPECT_EQ((*s)->Next(t), base::FromUnixMilli(c.next_ms)) << c.spec;
  }
}

}  // namespace
}  // namespace kelvanto::tools::cron
