// The UTF-8 text helpers on arbitrary bytes: whatever they make valid stays valid, cuts fall
// on rune boundaries, and the Go-style formats read back.
#include <chrono>
#include <cstring>

#include "base/text.h"
#include "fuzz_check.h"

namespace kv_fuzz_text {

namespace base = kelvanto::base;

namespace {

bool IsPrefix(std::string_view prefix, std::string_view s) { return s.substr(0, prefix.size()) == prefix; }

void CheckDuration(std::chrono::nanoseconds d) {
  const std::string text = base::FormatDuration(d);
  std::chrono::nanoseconds back{};
  KV_FUZZ_CHECK(base::ParseDuration(text, &back));
  KV_FUZZ_CHECK(back == d);
}

}  // namespace

KV_FUZZ_TARGET(text) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const bool valid = base::ValidUTF8(s);

  const std::string fixed = base::ToValidUTF8(s);
  KV_FUZZ_CHECK(base::ValidUTF8(fixed));
  KV_FUZZ_CHECK(!valid || fixed == s);
  KV_FUZZ_CHECK(base::RuneCount(fixed) == base::RuneCount(s));  // one U+FFFD per bad byte

  size_t runes = 0;
  for (size_t i = 0, width = 0; i < s.size(); i += width, ++runes) {
    base::DecodeRune(s, i, &width);
    KV_FUZZ_CHECK(width >= 1 && i + width <= s.size());
  }
  KV_FUZZ_CHECK(runes == base::RuneCount(s));

  const size_t n = size == 0 ? 0 : data[0] % 16;
  const std::string head = base::TruncateRunes(s, n);
  KV_FUZZ_CHECK(IsPrefix(head, s));
  KV_FUZZ_CHECK(base::RuneCount(head) == std::min(n, runes));
  const std::string_view cut = base::CutBytesAtRune(s, n);
  KV_FUZZ_CHECK(cut.size() <= n && IsPrefix(cut, s));
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(cut));

  const std::string_view trimmed = base::TrimSpace(s);
  KV_FUZZ_CHECK(s.find(trimmed) != std::string_view::npos);
  KV_FUZZ_CHECK(base::TrimSpace(trimmed) == trimmed);
  KV_FUZZ_CHECK(base::IsBlank(s) == trimmed.empty());

  for (const std::string& changed : {base::ToLower(s), base::ToUpper(s)}) {
    KV_FUZZ_CHECK(!valid || base::ValidUTF8(changed));
  }
  KV_FUZZ_CHECK(base::EqualFold(s, s));
  const std::string lower = base::ToLower(fixed);
  KV_FUZZ_CHECK(base::EqualFold(fixed, lower) == base::EqualFold(lower, fixed));

  const std::string quoted = base::Quote(s);
  KV_FUZZ_CHECK(base::ValidUTF8(quoted));
  KV_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');

  // A separator from the first bytes, the rest split and joined again.
  if (size >= 2) {
    const std::string_view sep = s.substr(0, 1 + data[1] % 2 % size);
    const std::string_view rest = s.substr(sep.size());
    KV_FUZZ_CHECK(base::Join(base::Split(rest, sep), sep) == rest);
    KV_FUZZ_CHECK(base::ReplaceAll(rest, sep, sep) == rest);
  }
  // An empty separator splits into runes (a bad byte is a rune of its own).
  const std::vector<std::string> each = base::Split(s, "");
  KV_FUZZ_CHECK(each.size() == runes && base::Join(each, "") == s);
  for (const std::string& r : each) KV_FUZZ_CHECK(base::RuneCount(r) == 1);
  KV_FUZZ_CHECK(base::ReplaceAll(s, "", "|") == (s.empty() ? "|" : "|" + base::Join(each, "|") + "|"));

  std::chrono::nanoseconds d{};
  if (base::ParseDuration(s, &d)) CheckDuration(d);
  if (size >= 8) {
    int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    CheckDuration(std::chrono::nanoseconds(raw));
  }
  return 0;
}

}  // namespace kv_fuzz_text
