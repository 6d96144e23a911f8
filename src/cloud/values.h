#pragma once
// Readers of loosely typed JSON values from the cloud service (identifiers sent as numbers
// or texts, lists sent as one text) and the query escaping of identifiers in cloud paths.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::cloud {

// Null or absent (nullptr): "". A text: trimmed. A number: its decimal form (integers exact,
// other numbers in the shortest form that reads back the same). Anything else: its compact
// JSON, trimmed.
std::string stringFromAny(const base::Json* v);
std::string stringFromAny(const base::Json& v);
// A list: the non-empty stringFromAny of each element, in order. Any other value: a
// one-element list of its text when that is not empty. Null or absent: empty.
std::vector<std::string> stringSliceFromAny(const base::Json* v);
// A text: its decimal value after trimming (0 when it is not an integer). An integer:
// itself (saturated to the 64-bit range). A floating-point number: truncated toward zero
// (saturated; NaN gives 0). Anything else: 0.
int64_t intFromAny(const base::Json* v);
// Query-component escaping: letters, digits and "-_.~" kept, every other byte as %XX
// (upper-case hex); a blank is "%20".
std::string urlQueryEscape(std::string_view s);
// How an identifier is escaped in a path: kPath keeps the unreserved set and "$&+:=@" (every
// other byte, "/", "?", ";", "," and blanks included, as %XX); kQuery is urlQueryEscape.
enum class SegmentEscape { kPath, kQuery };
// One identifier as one segment of a cloud path. Refused ("invalid <what> ...") when the
// escaped segment is empty, "." or "..": the client resolves those as dot segments and the
// request would reach the parent resource (a DELETE of /x/.. deletes /x).
Result<std::string> PathSegment(std::string_view what, std::string_view id,
                                SegmentEscape escape = SegmentEscape::kPath);

// The member `key` of an object, nullptr when `obj` is no object or lacks it.
const base::Json* Member(const base::Json& obj, std::string_view key);
// The first non-empty stringFromAny among the keys.
std::string FirstText(const base::Json& obj, std::initializer_list<std::string_view> keys);

}  // namespace kelvanto::cloud
