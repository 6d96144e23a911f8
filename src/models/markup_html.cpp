#include "models/markup_html.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kelvanto::models {

namespace {

using html_detail::kNamedReferenceCount;
using html_detail::kNamedReferences;
using html_detail::NamedReference;

// Legacy names without ";" are at most this long ("middot", "brvbar").
constexpr size_t kLongestLegacyName = 6;

// What numeric references 0x80-0x9F stand for: Windows-1252, as HTML reads them.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const char* LookupName(std::string_view name) {
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  const NamedReference* it = std::lower_bound(
      kNamedReferences, end, name, [](const NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes the reference starting at s[0] == '&'. Returns the bytes consumed (0: not a
// reference) and appends the decoded text to out.
size_t DecodeReference(std::string_view s, std::string& out) {
  if (s.size() < 2) return 0;
  if (s[1] == '#') {
    size_t i = 2;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const size_t digits_start = i;
    char32_t code = 0;
    for (; i < s.size(); ++i) {
      int d = hex ? base::HexDigitValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      // Saturate: anything past the last code point reads as U+FFFD anyway.
      code = std::min<char32_t>(code * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
    }
    if (i == digits_start) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    if (code >= 0x80 && code <= 0x9F) {
      code = kWindows1252[code - 0x80];
    } else if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      code = 0xFFFD;
    }
    base::AppendRune(out, code);
    return i;
  }
  size_t i = 1;
  while (i < s.size() && IsAsciiAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  std::string_view name = s.substr(1, i - 1);
  if (name.empty()) return 0;
  if (const char* value = LookupName(name)) {
    out += value;
    return i;
  }
  // "&notit;" reads as "¬it;": the longest legacy name that starts the text.
  for (size_t j = std::min(name.size() - 1, kLongestLegacyName); j > 1; --j) {
    if (const char* value = LookupName(name.substr(0, j))) {
      out += value;
      return j + 1;
    }
  }
  return 0;
}

}  // namespace

std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    size_t used = DecodeReference(s.substr(amp), out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    pos = amp + used;
  }
  return out;
}

}  // namespace kelvanto::models
