// Dates and RFC 3339 times from outside (log-file names, the page's log date, stored
// records): what parses is an instant the time type holds, and it formats back to the text.
#include <cstdlib>
#include <ctime>

#include "base/time.h"
#include "fuzz_check.h"

namespace kv_fuzz_time {

namespace base = kelvanto::base;

KV_FUZZ_TARGET(time) {
  static const bool utc = [] {
    ::setenv("TZ", "UTC0", 1);  // the local-time formatters then write "Z"
    ::tzset();
    return true;
  }();
  (void)utc;
  const std::string_view s = kelvanto::fuzz::AsText(data, size);

  if (std::optional<base::SysTime> day = base::ParseDate(s)) {
    // Midnight of the very date that was read: a date the type cannot hold must not wrap.
    KV_FUZZ_CHECK(base::FormatRFC3339UTC(*day) == std::string(s) + "T00:00:00Z");
    KV_FUZZ_CHECK(base::LocalDate(*day) == s);
  }

  if (std::optional<base::SysTime> t = base::ParseRFC3339(s)) {
    const std::string nano = base::FormatRFC3339NanoLocal(*t);
    std::optional<base::SysTime> back = base::ParseRFC3339(nano);
    KV_FUZZ_CHECK(back.has_value());
    KV_FUZZ_CHECK(*back == *t);
    // The same instant to the second, whatever the zone it was written in. (Cut to the
    // second, the first instant the type holds falls before it and cannot be read back.)
    if (std::optional<base::SysTime> whole = base::ParseRFC3339(base::FormatRFC3339UTC(*t))) {
      KV_FUZZ_CHECK(*whole <= *t && *t - *whole < std::chrono::seconds(1));
    }
  }
  return 0;
}

}  // namespace kv_fuzz_time
