/*
 * Turns loosely typed JSON arguments into the text, limits, flags and lists that the literature
 * tools work with. Each reader looks up its key and yields a usable value instead of an error when
 * the key is missing or has the wrong type. Text arguments and list elements share one path,
 * `TextOf`, which falls back on the general printer `literatureValueText` for values that are not
 * strings.
 */
#include "tools/literature/literature_args.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::tools::literature {

using base::Json;

namespace {

// Shortest round-trip digits; the exponent form outside 1e-4 <= |v| < 1e6, as %g chooses.
std::string FloatText(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const size_t e = text.find('e');
  // `atoi` takes the sign too: 0.00001 prints as `1e-05`, gives -5 and stays in exponent form,
  // while 250000 gives 5 and is printed in full. Infinity and NaN have no `e` and count as 0.
  const int exp = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string literatureValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Kept apart from signed integers so that values above the `int64_t` range keep their digits.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return FloatText(value.get<double>());
    case Json::value_t::array: {
      std::vector<std::string> items;
      for (const Json& item : value) items.push_back(literatureValueText(item));
      return "[" + base::Join(items, " ") + "]";
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (auto it = value.begin(); it != value.end(); ++it) {
        entries.emplace_back(it.key(), literatureValueText(it.value()));
      }
      // Keys are unique within an object, so this orders by key alone.
      std::sort(entries.begin(), entries.end());
      std::vector<std::string> items;
      for (const auto& [k, v] : entries) items.push_back(k + ":" + v);
      return "map[" + base::Join(items, " ") + "]";
    }
    default:
      return "";
  }
}

namespace {

std::string TextOf(const Json* v) {
  // Null is caught before the printer, which would give `<nil>`. Only the outer value is treated
  // so: an array holding null still prints as `[<nil>]`.
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
  return std::string(base::TrimSpace(literatureValueText(*v)));
}

}  // namespace

std::string literatureStringParam(const Json& args, std::string_view key) { return TextOf(base::ExactMember(args, key)); }

namespace {

int LimitValue(const Json* v, int fallback) {
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    // Clamped before narrowing: 5000000000 becomes `INT_MAX` instead of wrapping.
    return n == 0 ? fallback : static_cast<int>(std::min<uint64_t>(n, INT_MAX));
  }
  if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    return n <= 0 ? fallback : static_cast<int>(std::min<int64_t>(n, INT_MAX));
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Written as a negation so that NaN, which fails every comparison, also takes the fallback.
    if (!(d > 0)) return fallback;
    // The range is tested first because converting a double that does not fit in `int` is
    // undefined.
    return d >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(std::trunc(d));
  }
  return fallback;
}

}  // namespace

int literatureLimitParam(const Json& args, std::string_view key, int fallback, int maximum) {
  // With a maximum of 20, 25.9 is cut to 25 and then held at 20. The fallback passes through the
  // same cap.
  return std::min(LimitValue(base::ExactMember(args, key), fallback), maximum);
}

bool literatureBoolParam(const Json& args, std::string_view key, bool fallback) {
  const Json* v = base::ExactMember(args, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::vector<std::string> literatureStringSliceParam(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = base::ExactMember(args, key);
  if (!v || !v->is_array()) return out;
  for (const Json& item : *v) {
    std::string text = TextOf(&item);
    // `[" a ", null, 7]` gives `a` and `7`; order and duplicates are kept.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace kelvanto::tools::literature
