/*
 * Reads JSON values of uncertain type as text, lists or 64-bit integers, and percent-escapes text
 * for URLs. The readers accept a null pointer for an absent value, so the result of Member can be
 * passed straight to them, as FirstText does. A value that cannot be read as an integer becomes 0,
 * and only PathSegment reports an error. Both escaping forms share one routine and differ in the
 * characters they keep.
 */
#include "cloud/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::cloud {

using base::Json;

namespace {

std::string NumberText(const Json& v) {
  if (v.is_number_integer()) return v.dump();  // signed and unsigned, exact
  const double d = v.get<double>();
  // Whole values below 1e21 are written in plain digits: 1e20 gives 1 and twenty zeros, not an
  // exponent form.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  return fmt::format("{}", d);  // shortest form that reads back the same
}

}  // namespace

std::string stringFromAny(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
  if (v->is_number()) return NumberText(*v);
  return std::string(base::TrimSpace(base::DumpJson(*v)));
}

std::string stringFromAny(const Json& v) { return stringFromAny(&v); }

std::vector<std::string> stringSliceFromAny(const Json* v) {
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (v->is_array()) {
    for (const Json& e : *v) {
      std::string s = stringFromAny(e);
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  if (std::string s = stringFromAny(v); !s.empty()) out.push_back(std::move(s));
  return out;
}

int64_t intFromAny(const Json* v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (!v) return 0;
  if (v->is_string()) {
    std::string_view s = base::TrimSpace(v->get_ref<const std::string&>());
    // from_chars accepts a leading minus but not a plus, so "+7" needs its sign removed.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed: "4x" stops at the x and gives 0. Text beyond the 64-bit
    // range also gives 0, while a JSON number that large saturates.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
    return n;
  }
  // Comes before the integer test, which is true for unsigned values too and would wrap those
  // above the signed maximum.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // NaN fails both range comparisons below, so it has to be caught before the cast, which is
    // undefined for it.
    if (std::isnan(d)) return 0;
    // 2^63 is exact as a double; anything at or beyond it saturates instead of overflowing.
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
  }
  return 0;
}

namespace {

// Letters, digits and `kept` stay; every other byte becomes %XX (upper-case hex).
std::string PercentEscape(std::string_view s, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the table index in 0 to 15; a signed 0xC3 would shift to a negative one.
  // Here it gives "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

constexpr std::string_view kQueryKept = "-_.~";

}  // namespace

std::string urlQueryEscape(std::string_view s) { return PercentEscape(s, kQueryKept); }

Result<std::string> PathSegment(std::string_view what, std::string_view id, SegmentEscape escape) {
  std::string out = PercentEscape(id, escape == SegmentEscape::kPath ? "-_.~$&+:=@" : kQueryKept);
  // Checked after escaping, which keeps dots, so "." and ".." arrive here unchanged, while "./"
  // has become ".%2F" and passes.
  if (out.empty() || out == "." || out == "..") return Err("invalid {} {}", what, base::Quote(id));
  return out;
}

// The pointer refers into obj and is valid only as long as that object lives and keeps the member.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string FirstText(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    // A null or blank member falls through to the next key, but a number 0 reads as "0" and is
    // taken.
    if (std::string s = stringFromAny(Member(obj, k)); !s.empty()) return s;
  }
  return "";
}

}  // namespace kelvanto::cloud
