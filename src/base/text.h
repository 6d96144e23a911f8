#pragma once
// UTF-8 text helpers. Runes are Unicode code points; invalid bytes count as one rune each
// and are replaced by U+FFFD where text is made valid.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::base {

bool ValidUTF8(std::string_view s);
// Replaces each invalid byte with one U+FFFD (a run of three bad bytes gives three), the way
// Go's JSON encoder does; DumpJson writes strings the same way.
std::string ToValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
// The first n runes (whole runes only; never cuts a multi-byte character).
std::string TruncateRunes(std::string_view s, size_t n);
// Longest prefix of at most max_bytes bytes that ends on a rune boundary.
std::string_view CutBytesAtRune(std::string_view s, size_t max_bytes);
// A peer's text quoted in an error: valid UTF-8, whole when it fits in max_bytes, else its
// first max_bytes (at a rune) followed by " … (cut at N bytes)".
std::string QuotedStartOf(std::string_view s, size_t max_bytes);
// Decodes the rune at s[i]; returns U+FFFD with width 1 for an invalid byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);

bool IsSpaceRune(char32_t r);  // Unicode White_Space, as Go's unicode.IsSpace
std::string_view TrimSpace(std::string_view s);
inline std::string TrimmedString(std::string_view s) { return std::string(TrimSpace(s)); }
bool IsBlank(std::string_view s);
std::string ToLower(std::string_view s);  // Unicode lower case
std::string ToUpper(std::string_view s);  // Unicode upper case
// Case folding for case-insensitive comparison (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// The value of one hexadecimal digit; -1 for any other byte.
int HexDigitValue(char c);
// Percent-decoding: "%XX" is one byte; with plus_is_space (the query form) "+" is a blank.
// nullopt on a malformed escape ("%zz", a cut "%4").
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
// The forgiving form: a malformed escape stays as written.
std::string PercentDecodeLenient(std::string_view s, bool plus_is_space = false);
// The first malformed escape of s ("%zz", "%4", "%"), for error texts; "" when there is none.
std::string FirstBadPercentEscape(std::string_view s);

// Go's %q: a double-quoted string with Go escapes (\n, \t, \", \\, \x.., \u....).
std::string Quote(std::string_view s);
// Go's Duration.String(): "1h2m3.5s", "150ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: "300ms", "1.5h", "2h45m"; false when malformed.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

}  // namespace kelvanto::base
