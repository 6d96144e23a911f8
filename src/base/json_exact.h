#pragma once
// Decoding for records whose keys are matched exactly, as a map look-up matches them (the
// library's and the reading aids' records), unlike ObjectDecoder's case-insensitive match.
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"

namespace kelvanto::base {

// Decodes the member `key` of the object `j` into `out`; an absent or null member leaves
// `out` as it was. Errors name the field as "<path>.<key>".
template <class T>
Status DecodeExactField(const Json& j, std::string_view key, T& out, std::string_view path) {
  const Json* v = ExactMember(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  return DecodeJson(*v, out, fmt::format("{}.{}", path, key));
}

}  // namespace kelvanto::base
