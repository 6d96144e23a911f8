/*
 * Implements HTTP dates, entity tags, conditional headers and byte ranges as functions over string
 * views, keeping no state between calls. The date parsers move one index through the text with
 * small readers that report a mismatch, and FromTm turns the collected fields into an instant. The
 * tag scanner feeds a list walker, whose three-valued result lets EvaluatePreconditions tell an
 * absent header from a failed one. File times are cut to whole seconds before they are compared or
 * printed, because HTTP dates carry no fractions.
 */
#include "preview/http_rules.h"

#include <time.h>

#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace kelvanto::preview {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `width` digits (or 1..width when width_max) at s[*i].
bool Digits(std::string_view s, size_t* i, size_t width, int* out) {
  // On failure neither the index nor the output changes, so a caller can try another form at the
  // same place.
  if (*i + width > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < width; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += width;
  *out = v;
  return true;
}

// Advances only on a match, which lets callers test alternatives in turn. The index never passes
// the end of s, so substr cannot throw.
bool Lit(std::string_view s, size_t* i, std::string_view lit) {
  if (s.substr(*i).starts_with(lit)) {
    *i += lit.size();
    return true;
  }
  return false;
}

// The result is zero-based, as tm_mon expects; names match by exact case.
int MonthIndex(std::string_view s, size_t* i) {
  for (size_t m = 0; m < kMonths.size(); ++m) {
    if (Lit(s, i, kMonths[m])) return static_cast<int>(m);
  }
  return -1;
}

bool Clock(std::string_view s, size_t* i, struct tm* tm) {
  return Digits(s, i, 2, &tm->tm_hour) && Lit(s, i, ":") && Digits(s, i, 2, &tm->tm_min) && Lit(s, i, ":") &&
         Digits(s, i, 2, &tm->tm_sec);
}

std::optional<base::SysTime> FromTm(struct tm tm) {
  // Digits yields no negative numbers, so upper bounds are enough for the clock. Second 60 is let
  // through for leap seconds, and timegm carries it into the next minute.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  time_t t = timegm(&tm);
  // Only instants the time type holds (1677 to 2262); beyond, the conversion would overflow.
  constexpr time_t kLimit = 9'223'372'035;
  if (t < -kLimit || t > kLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<base::SysTime> ParseIMF(std::string_view s) {
  size_t i = 0;
  struct tm tm {};
  bool day = false;
  // Once day is true the short circuit stops further reads, so one name at most is consumed.
  for (auto d : kDays) day = day || Lit(s, &i, d);
  if (!day || !Lit(s, &i, ", ") || !Digits(s, &i, 2, &tm.tm_mday) || !Lit(s, &i, " ")) return std::nullopt;
  if ((tm.tm_mon = MonthIndex(s, &i)) < 0 || !Lit(s, &i, " ") || !Digits(s, &i, 4, &tm.tm_year)) return std::nullopt;
  // tm_year counts from 1900, so 1994 is stored as 94.
  tm.tm_year -= 1900;
  if (!Lit(s, &i, " ") || !Clock(s, &i, &tm) || !Lit(s, &i, " GMT") || i != s.size()) return std::nullopt;
  return FromTm(tm);
}

std::optional<base::SysTime> ParseRFC850(std::string_view s) {
  size_t i = 0;
  struct tm tm {};
  bool day = false;
  for (auto d : kLongDays) day = day || Lit(s, &i, d);
  if (!day || !Lit(s, &i, ", ") || !Digits(s, &i, 2, &tm.tm_mday) || !Lit(s, &i, "-")) return std::nullopt;
  if ((tm.tm_mon = MonthIndex(s, &i)) < 0 || !Lit(s, &i, "-") || !Digits(s, &i, 2, &tm.tm_year)) return std::nullopt;
  // Two-digit years: 70 and later are 19xx, earlier 20xx.
  if (tm.tm_year < 70) tm.tm_year += 100;
  if (!Lit(s, &i, " ") || !Clock(s, &i, &tm) || !Lit(s, &i, " GMT") || i != s.size()) return std::nullopt;
  return FromTm(tm);
}

std::optional<base::SysTime> ParseAsctime(std::string_view s) {
  size_t i = 0;
  struct tm tm {};
  bool day = false;
  for (auto d : kDays) day = day || Lit(s, &i, d);
  if (!day || !Lit(s, &i, " ") || (tm.tm_mon = MonthIndex(s, &i)) < 0 || !Lit(s, &i, " ")) return std::nullopt;
  // asctime pads a one-digit day with a blank: in "Nov  6" the first blank is the separator, and
  // this second one announces a single digit.
  if (Lit(s, &i, " ")) {
    if (!Digits(s, &i, 1, &tm.tm_mday)) return std::nullopt;
  } else if (!Digits(s, &i, 2, &tm.tm_mday)) {
    return std::nullopt;
  }
  if (!Lit(s, &i, " ") || !Clock(s, &i, &tm) || !Lit(s, &i, " ") || !Digits(s, &i, 4, &tm.tm_year) ||
      i != s.size())
    return std::nullopt;
  tm.tm_year -= 1900;
  return FromTm(tm);
}

// floor rounds towards the past for times before 1970 as well, where a plain cast would round
// towards zero.
base::SysTime Seconds(base::SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the start of s: the tag and what follows; empty tag when malformed.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimLeft(s);
  // The weak prefix is skipped for the scan but stays in the returned tag, so StrongMatch can
  // still see it.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A comma is legal inside a tag, which is why lists are scanned tag by tag and not split at
    // commas.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    return {};
  }
  return {};
}

// Requiring a leading quote refuses weak tags even when both sides are identical.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// kNone means the header is absent or has no bearing, so the next rule decides; kFalse means it
// was evaluated and failed.
enum class Check { kNone, kTrue, kFalse };

// Walks a list of tags; "*" and a tag that `match` accepts count as a match.
template <class Match>
Check ListMatches(std::string_view list, Match match) {
  std::string_view buf = list;
  while (true) {
    buf = TrimLeft(buf);
    if (buf.empty()) break;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return Check::kTrue;
    auto [tag, rest] = ScanETag(buf);
    // A malformed tag ends the walk, since there is no reliable place to resume. Tags before it
    // have already been compared.
    if (tag.empty()) break;
    if (match(tag)) return Check::kTrue;
    buf = rest;
  }
  return Check::kFalse;
}

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD"; }

Check IfMatch(const Conditions& c, std::string_view etag) {
  if (c.if_match.empty()) return Check::kNone;
  return ListMatches(c.if_match, [&](std::string_view t) { return StrongMatch(t, etag); });
}

Check IfUnmodifiedSince(const Conditions& c, base::SysTime mtime) {
  if (c.if_unmodified_since.empty()) return Check::kNone;
  auto t = ParseHTTPDate(c.if_unmodified_since);
  // An unreadable date is treated like an absent header.
  if (!t) return Check::kNone;
  // Without the cut, a file changed at 1000.5 s would look newer than its own date, which prints
  // as second 1000.
  return Seconds(mtime) <= *t ? Check::kTrue : Check::kFalse;
}

// kFalse: one of the tags matches (the condition "none match" fails).
Check IfNoneMatch(const Conditions& c, std::string_view etag) {
  if (c.if_none_match.empty()) return Check::kNone;
  Check m = ListMatches(c.if_none_match, [&](std::string_view t) { return WeakMatch(t, etag); });
  return m == Check::kTrue ? Check::kFalse : Check::kTrue;
}

Check IfModifiedSince(const Conditions& c, base::SysTime mtime) {
  if (!SafeMethod(c.method) || c.if_modified_since.empty()) return Check::kNone;
  auto t = ParseHTTPDate(c.if_modified_since);
  if (!t) return Check::kNone;
  return Seconds(mtime) <= *t ? Check::kFalse : Check::kTrue;
}

bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // A number too large for 64 bits sets ec, so it is rejected instead of wrapping.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string FormatHTTPDate(base::SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(Seconds(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  // The names come from fixed English tables, so the process locale cannot alter the header.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Each parser starts afresh and must consume the whole text. "Sunday, ..." fails the first one,
// which expects ", " straight after "Sun".
std::optional<base::SysTime> ParseHTTPDate(std::string_view text) {
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

std::string MakeETag(uint64_t inode, uint64_t size, int64_t mtime_ns) {
  // Inode 7, size 1000 and time 1000000000500 give "7-3e8-e8d4a511f4" in quotes. The cast makes a
  // time before 1970 print without a minus sign.
  return fmt::format("\"{:x}-{:x}-{:x}\"", inode, size, static_cast<uint64_t>(mtime_ns));
}

Precondition EvaluatePreconditions(const Conditions& c, std::string_view etag, base::SysTime mtime) {
  Check ch = IfMatch(c, etag);
  // The date is consulted only when If-Match is absent; a failure at this stage ends the
  // evaluation before If-None-Match is read.
  if (ch == Check::kNone) ch = IfUnmodifiedSince(c, mtime);
  if (ch == Check::kFalse) return Precondition::kFailed;
  switch (IfNoneMatch(c, etag)) {
    case Check::kFalse:
      return SafeMethod(c.method) ? Precondition::kNotModified : Precondition::kFailed;
    case Check::kNone:
      // No method test is needed here, because IfModifiedSince gives kNone for anything but GET
      // and HEAD.
      if (IfModifiedSince(c, mtime) == Check::kFalse) return Precondition::kNotModified;
      break;
    case Check::kTrue:
      break;
  }
  return Precondition::kProceed;
}

bool RangeStillValid(const Conditions& c, std::string_view etag, base::SysTime mtime) {
  if (!SafeMethod(c.method) || c.if_range.empty()) return true;
  // A tag opens with a quote or "W/", which no date does, not even one starting with "Wed", so an
  // empty tag means trying the date.
  auto [tag, rest] = ScanETag(c.if_range);
  if (!tag.empty()) return StrongMatch(tag, etag);
  auto t = ParseHTTPDate(c.if_range);
  // Equality is required, unlike the other date checks: a later date in the header does not
  // validate the range either.
  return t && Seconds(mtime) == *t;
}

RangeResult EvaluateRange(std::string_view header, uint64_t size) {
  const RangeResult whole{RangeOutcome::kWhole, {}};
  const RangeResult unsatisfiable{RangeOutcome::kUnsatisfiable, {}};
  if (header.empty()) return whole;
  if (!header.starts_with("bytes=")) return unsatisfiable;
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  std::string_view rest = header.substr(6);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = Trim(rest.substr(0, comma));
    // Empty list elements are skipped, so "bytes=" alone ends with no ranges and yields the whole
    // file.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return unsatisfiable;
      std::string_view first = Trim(ra.substr(0, dash));
      std::string_view last = Trim(ra.substr(dash + 1));
      uint64_t a = 0;
      uint64_t b = 0;
      if (first.empty()) {
        // The last b bytes.
        if (!ParseUint(last, &b)) return unsatisfiable;
        // Zero trailing bytes, or an empty file, select nothing; this is remembered while other
        // ranges may still apply.
        if (b == 0 || size == 0) {
          no_overlap = true;
        } else {
          if (b > size) b = size;
          ranges.push_back({size - b, b});
        }
      } else {
        if (!ParseUint(first, &a)) return unsatisfiable;
        if (!last.empty()) {
          if (!ParseUint(last, &b) || a > b) return unsatisfiable;
        }
        // Tested before the subtractions below, so size - a and size - 1 cannot wrap, even for an
        // empty file.
        if (a >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({a, size - a});
        } else {
          // The last position is inclusive: 990-5000 on 1000 bytes becomes 990 to 999, a length of
          // 10.
          if (b >= size) b = size - 1;
          ranges.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Ranges past the end were dropped above, so "2000-3000,0-9" on 1000 bytes leaves one range and
  // is answered as partial.
  if (ranges.empty()) return no_overlap ? unsatisfiable : whole;
  if (ranges.size() > 1) return whole;
  return {RangeOutcome::kPartial, ranges[0]};
}

}  // namespace kelvanto::preview
