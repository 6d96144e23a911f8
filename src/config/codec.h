#pragma once
// Declares the JSON pair of a configuration record: to_json writes the record's keys in
// the file's order (leaving out the fields that are omitted when empty), DecodeJson decodes
// a JSON value over the record's current values (see base/json.h for the merge rules).
// Both are found by argument-dependent lookup, so `Json j = record;` and the base decoders
// for lists, maps and optionals work with every record.
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

#define KV_CONFIG_CODEC(T)                                  \
  void to_json(::kelvanto::base::Json& j, const T& v);      \
  ::kelvanto::Status DecodeJson(const ::kelvanto::base::Json& j, T& v, std::string_view path)
