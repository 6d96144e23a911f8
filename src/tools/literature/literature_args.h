#pragma once
// Reading the model's arguments for the literature tools leniently: models send numbers as
// text, ids as numbers and limits as fractions, and a wrong type falls back to the default
// rather than failing the call.
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace kelvanto::tools::literature {

// A value in its default printed form: text as it is, integers in decimal, other numbers as
// the shortest %g form, flags "true"/"false", null "<nil>", arrays "[a b]" and objects
// "map[k:v ...]" with sorted keys.
std::string literatureValueText(const base::Json& value);
// Text argument: a string trimmed; missing or null ""; any other value printed and trimmed.
std::string literatureStringParam(const base::Json& args, std::string_view key);
// Limit argument: a positive integer as it is, a positive number cut toward zero (0.5 gives
// 0), anything else `fallback`; a value above `maximum` (the schema's, which the model is
// told) is held there.
int literatureLimitParam(const base::Json& args, std::string_view key, int fallback, int maximum);
// Flag argument: only a JSON boolean counts, anything else is `fallback`.
bool literatureBoolParam(const base::Json& args, std::string_view key, bool fallback);
// Text-list argument: each element of an array read as a text argument, blanks dropped;
// anything but an array gives no list.
std::vector<std::string> literatureStringSliceParam(const base::Json& args, std::string_view key);

}  // namespace kelvanto::tools::literature
