/*
 * Handles byte strings as UTF-8 text, with decoding, repair, cutting, trimming, case work,
 * splitting, percent decoding and quoting, and converts durations to and from text. The loops that
 * walk runes step by the width DecodeRune reports, so malformed input still moves forward one byte
 * at a time. Code that must tell a broken byte from a real U+FFFD passes that rune and width to
 * IsBadByte, and changed runes are written back through AppendRune. The duration half builds its
 * output backwards in a small buffer and parses by consuming a view from the front. No mutable
 * state is shared between calls.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>

namespace kelvanto::base {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Picks the sequence length from the first byte, checks the following bytes, then joins their
// payload bits. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with width 2. At or past the end the width
// is 0, so a loop that advances by width must test i < s.size() itself. A null width pointer is
// allowed.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  size_t w = 0;
  char32_t r = kRuneError;
  if (i >= s.size()) {
    if (width) *width = 0;
    return kRuneError;
  }
  auto at = [&](size_t k) -> unsigned char { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  unsigned char c0 = at(0);
  if (c0 < 0x80) {
    w = 1;
    r = c0;
  } else if (c0 >= 0xC2 && c0 <= 0xDF) {
    // The length test must come first, because at() does no bounds check of its own.
    if (left >= 2 && IsCont(at(1))) {
      w = 2;
      r = (char32_t(c0 & 0x1F) << 6) | (at(1) & 0x3F);
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && at(1) >= lo && at(1) <= hi && IsCont(at(2))) {
      w = 3;
      r = (char32_t(c0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // Excludes overlong forms (F0) and values above U+10FFFF (F4).
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && at(1) >= lo && at(1) <= hi && IsCont(at(2)) && IsCont(at(3))) {
      w = 4;
      r = (char32_t(c0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) | (char32_t(at(2) & 0x3F) << 6) |
          (at(3) & 0x3F);
    }
  }
  // Still zero when the first byte cannot start a sequence (80 to C1, F5 to FF) or the bytes after
  // it don't fit. Consuming one byte lets decoding pick up again at the very next byte, so a
  // sequence cut short yields one error per byte.
  if (w == 0) {
    w = 1;
    r = kRuneError;
  }
  if (width) *width = w;
  return r;
}

// Chooses the shortest encoding that holds r. U+20AC falls in the three-byte branch: 0xE0 | 2,
// 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form, so they are replaced before a
  // length is chosen.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// True when the rune at s[i] decoded as U+FFFD only because the byte there is invalid.
bool IsBadByte(char32_t r, size_t width) { return r == kRuneError && width == 1; }

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsBadByte(r, w)) return false;
    i += w;
  }
  return true;
}

// Replacements are not merged: each bad byte gets its own U+FFFD. As that takes three bytes, the
// result can outgrow the reserved size; 61 FF 62 becomes five bytes.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsBadByte(r, w)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// An invalid byte counts as one rune, in step with how TruncateRunes counts.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
  }
  return n;
}

// Keeps the first n runes as they are, invalid bytes included; if s has fewer, all of it is
// returned.
std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
  }
  return std::string(s.substr(0, i));
}

// Returns a view into s, so it is valid only as long as the caller's bytes are. With 61 E2 82 AC
// and a limit of 3, the scan passes 82, stops at E2 at offset 1, finds 1 + 3 > 3 and cuts at 1,
// leaving just 61.
std::string_view CutBytesAtRune(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Only a valid rune that starts at most three bytes back can straddle the cut; a lead byte
  // is always a rune boundary, so decoding from there is enough.
  size_t cut = max_bytes;
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    size_t p = max_bytes - back;
    if (!IsCont(static_cast<unsigned char>(s[p]))) {
      size_t w;
      DecodeRune(s, p, &w);
      // A malformed sequence decodes with width 1 and so ends within the limit; the cut then stays
      // at max_bytes.
      if (p + w > max_bytes) cut = p;
      break;
    }
  }
  return s.substr(0, cut);
}

// The limit applies to the raw input. Cutting before the repair keeps the work small for long
// input, but the result can exceed max_bytes through the replacement runes and the added note.
std::string QuotedStartOf(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return ToValidUTF8(s);
  return fmt::format("{} … (cut at {} bytes)", ToValidUTF8(CutBytesAtRune(s, max_bytes)), max_bytes);
}

// Takes decoded runes, not bytes: 0x85 and 0xA0 here are code points that take two bytes in UTF-8.
// The default branch covers the run U+2000 to U+200A.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// One forward pass records where the first non-space rune starts and where the latest one ends, so
// inner spaces survive. For two spaces, "a b" and a space, begin is 2 and end is 5. The result is
// a view into s.
std::string_view TrimSpace(std::string_view s) {
  // The value s.size() marks that no text has been found yet; no rune can start there.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsBadByte(r, w) || !IsSpaceRune(r)) {
      if (begin == s.size()) begin = i;
      end = i + w;
    }
    i += w;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

// Empty input counts as blank.
bool IsBlank(std::string_view s) {
  // Stops at the first rune that is no space: a 20 MiB reply is not read through.
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t r = DecodeRune(s, i, &w);
    if (IsBadByte(r, w) || !IsSpaceRune(r)) return false;
    i += w;
  }
  return true;
}

namespace {

// Maps each rune; an invalid byte becomes U+FFFD, as Go's strings.Map does.
template <class F>
std::string MapRunes(std::string_view s, F fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsBadByte(r, w)) {
      AppendRune(out, kRuneError);
    } else {
      AppendRune(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(r))));
    }
    i += w;
  }
  return out;
}

// Whether two runes share a simple case-folding orbit. Dotted capital I and dotless small i
// have only language-specific foldings, so they fold to nothing but themselves.
bool RunesFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  auto ia = static_cast<utf8proc_int32_t>(a);
  auto ib = static_cast<utf8proc_int32_t>(b);
  if (utf8proc_tolower(ia) == utf8proc_tolower(ib)) return true;
  if (utf8proc_toupper(ia) == utf8proc_toupper(ib)) return true;
  // Orbits of three like (k, K, Kelvin sign) or (s, S, long s) meet through the other case.
  return utf8proc_tolower(utf8proc_toupper(ia)) == utf8proc_tolower(utf8proc_toupper(ib));
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, utf8proc_tolower); }

std::string ToUpper(std::string_view s) {
  // utf8proc maps ß to capital sharp s, which the Unicode data does not list as its simple
  // upper case; keep ß as it is.
  return MapRunes(s, [](utf8proc_int32_t r) { return r == 0xDF ? r : utf8proc_toupper(r); });
}

// Each string has its own offset because matching runes can differ in width, so comparing byte
// lengths up front would be wrong.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ra = DecodeRune(a, i, &wa);
    char32_t rb = DecodeRune(b, j, &wb);
    if (!RunesFoldEqual(ra, rb)) return false;
    i += wa;
    j += wb;
  }
  // Both must be used up; otherwise one string is only a prefix of the other.
  return i == a.size() && j == b.size();
}

// A non-empty separator gives one part more than it has matches, so "a,,b" yields "a", "" and "b",
// and empty input yields one empty part. With an empty separator, empty input yields no parts.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    // Explodes into runes; an invalid byte is a part of its own.
    for (size_t i = 0; i < s.size();) {
      size_t w;
      DecodeRune(s, i, &w);
      parts.emplace_back(s.substr(i, w));
      i += w;
    }
    return parts;
  }
  size_t start = 0;
  while (true) {
    // The empty separator has to be dealt with before this loop: it would match at start each time
    // and never advance.
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

// Puts sep only between parts, so joining the result of Split with the same separator restores the
// input.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Decodes s; a malformed escape is kept as written when lenient, else the result is nullopt.
std::optional<std::string> DecodePercent(std::string_view s, bool plus_is_space, bool lenient) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape cut off by the end of the input gets -1 here and counts as malformed.
      const int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step moves past the percent sign.
        i += 2;
        continue;
      }
      if (!lenient) return std::nullopt;
      // Only the percent sign is copied, and the bytes after it are read afresh. "%4%41" therefore
      // gives "%4A", with the second escape still decoded.
      out.push_back(c);
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  return DecodePercent(s, plus_is_space, false);
}

std::string PercentDecodeLenient(std::string_view s, bool plus_is_space) {
  // The dereference relies on lenient mode having no path that returns nullopt.
  return *DecodePercent(s, plus_is_space, true);
}

// Returns the offending escape, at most three bytes and shorter at the end of input: "100%" gives
// "%". An empty result means that none is malformed, since a reported one at least holds its
// percent sign.
std::string FirstBadPercentEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::string_view esc = s.substr(i, 3);
    if (esc.size() < 3 || HexDigitValue(esc[1]) < 0 || HexDigitValue(esc[2]) < 0) return std::string(esc);
    i += 2;
  }
  return "";
}

// Replaces from left to right without overlap and does not search inserted text again: "aaa" with
// "aa" replaced by "b" gives "ba". With an empty pattern and "-", "ab" becomes "-a-b-".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every rune and at the end.
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t w;
      DecodeRune(s, i, &w);
      out.append(s.substr(i, w));
      out.append(to);
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes a fixed number of digits, highest first, padding with zeros: 10 with two digits gives
// "0a". Higher digits that don't fit are dropped, so callers choose a width that holds v.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsBadByte(r, w)) {
      out += "\\x";
      // Takes the byte from s, because r is already U+FFFD and no longer holds its value.
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += w;
      continue;
    }
    i += w;
    // Both are printable, so this test has to come before IsPrintRune or they would go out
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped) right to left into
// buf ending at w; returns the new start and v without the fraction.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a non-zero digit is seen, printing stays on, so only zeros at the right end are lost.
    // With v = 1500 and prec = 3 this writes ".5" and leaves v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs those digits.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills the buffer from the end, smallest unit first. Below one second a single unit is used, so
// 1500 ns gives "1.5µs"; from there on it is hours, minutes and seconds, with leading zero units
// left out: 90 s gives "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, for the minimum value, is "-2562047h47m16.854775808s" with 25 bytes.
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  const bool neg = n < 0;
  // Negating through unsigned arithmetic keeps the minimum value exact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // micro sign U+00B5, written backwards
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Takes the nine nanosecond digits off u, which holds whole seconds afterwards.
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

constexpr uint64_t kMaxNeg = uint64_t{1} << 63;  // magnitude of the most negative duration

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Moves s past its leading digits. With no digits it succeeds with 0, so the caller has to compare
// lengths to notice. On overflow neither s nor x is changed.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so that v * 10 plus a digit cannot wrap around in 64 bits.
    if (v > kMaxNeg / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxNeg) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Digits after the point; digits beyond what fits are ignored, as they are below a nanosecond.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Goes on instead of stopping so that the surplus digits are still removed from s; otherwise
    // they would be read as part of the unit.
    if (overflow) continue;
    if (v > (kMaxNeg - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxNeg) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

bool UnitValue(std::string_view u, uint64_t* out) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [name, value] : kUnits) {
    if (u == name) {
      *out = value;
      return true;
    }
  }
  return false;
}

}  // namespace

// Reads an optional sign, then number and unit pairs until s is empty, adding up nanoseconds.
// Units may come in any order and may repeat. For "-1.5h", v is 3,600,000,000,000 and the fraction
// adds 5 * (3,600,000,000,000 / 10), giving 5,400,000,000,000 before the sign is applied. On
// failure out is left untouched.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return false;
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return false;
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t len = s.size();
      LeadingFraction(s, &f, &scale);
      post = len != s.size();
    }
    // Digits may be missing on one side of the point, as in "1.s" or ".5s", but not on both.
    if (!pre && !post) return false;
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return false;  // missing unit
    uint64_t unit = 0;
    // The unit is all text up to the next digit or point, which is how "1h30m" splits; a space
    // there makes the lookup fail.
    if (!UnitValue(s.substr(0, i), &unit)) return false;
    s.remove_prefix(i);
    // Dividing the limit checks the product without computing it, so the multiplication cannot
    // wrap.
    if (v > kMaxNeg / unit) return false;
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxNeg) return false;
    }
    total += v;
    if (total > kMaxNeg) return false;
  }
  if (neg) {
    *out = std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
    return true;
  }
  // The positive range ends one below the negative one, so a magnitude of 2^63 is accepted only
  // with a minus sign.
  if (total > kMaxNeg - 1) return false;
  *out = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return true;
}

}  // namespace kelvanto::base
