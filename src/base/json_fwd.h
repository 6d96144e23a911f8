#pragma once
// The JSON type without the full nlohmann header: for headers that only pass Json along.
// Files that build, read or write JSON include "base/json.h".
#include <nlohmann/json_fwd.hpp>

namespace kelvanto::base {
using Json = nlohmann::ordered_json;
}  // namespace kelvanto::base
