#pragma once
// The HTTP rules for serving a file: dates, entity tags, conditional requests and byte
// ranges (RFC 9110 sections 5.6.7, 8.8, 13 and 14).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kelvanto::preview {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(base::SysTime t);
// The IMF-fixdate, the obsolete RFC 850 form and asctime's form; nullopt otherwise.
std::optional<base::SysTime> ParseHTTPDate(std::string_view text);

// A strong tag from the file's identity, size and modification time.
std::string MakeETag(uint64_t inode, uint64_t size, int64_t mtime_ns);

// The validators of the file being answered and the request's conditional headers (empty
// when absent).
struct Conditions {
  std::string_view method;  // "GET", "HEAD"
  std::string_view if_match;
  std::string_view if_none_match;
  std::string_view if_modified_since;
  std::string_view if_unmodified_since;
  std::string_view if_range;
};
enum class Precondition { kProceed, kNotModified, kFailed };
// RFC 9110 section 13.2.2, in its order: If-Match (else If-Unmodified-Since), If-None-Match
// (else If-Modified-Since). 304 only for GET and HEAD.
Precondition EvaluatePreconditions(const Conditions& c, std::string_view etag, base::SysTime mtime);
// Whether a Range header still applies under If-Range (none given: yes).
bool RangeStillValid(const Conditions& c, std::string_view etag, base::SysTime mtime);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
enum class RangeOutcome {
  kWhole,          // no usable range: the whole file with 200
  kPartial,        // one range: 206
  kUnsatisfiable,  // 416
};
struct RangeResult {
  RangeOutcome outcome = RangeOutcome::kWhole;
  ByteRange range;
};
// A "bytes=" Range header against a file of `size` bytes. A malformed header or ranges that
// all start past the end are unsatisfiable; several ranges, or ranges that together exceed
// the file, are answered with the whole file (a server may ignore a Range header).
RangeResult EvaluateRange(std::string_view header, uint64_t size);

}  // namespace kelvanto::preview
