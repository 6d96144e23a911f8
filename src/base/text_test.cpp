/*
 * Pins down the text helpers where Go's behaviour and malformed UTF-8 matter: decoding, cutting,
 * trimming, case mapping, splitting, quoting, durations and percent escapes. Most tests walk a
 * table of inputs with expected results and print the failing input, so a new edge case is usually
 * one more row. Related helpers run over the same rows, which also fixes how they agree, for
 * example that repaired text passes the validity check. The tests share no state and can run in
 * any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvanto::base {
namespace {

using std::chrono::nanoseconds;

// An invalid sequence costs one byte however long it looks, so a caller that steps by width
// resumes at the very next byte. The rune alone cannot reveal an error: a real U+FFFD also decodes
// to 0xFFFD, but with width 3 instead of 1.
TEST(DecodeRune, ValidFormsAndEveryKindOfBadByte) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real replacement character is valid
      {"\xC0\x80", 0xFFFD, 1},      // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1},      // overlong
      {"\xE0\x80\x80", 0xFFFD, 1},  // overlong 3-byte
      {"\xF0\x80\x80\x80", 0xFFFD, 1},
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate half
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 1},  // truncated
      {"\xE2\x82z", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},  // stray continuation byte
      {"\xFF", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    // No row expects 99, so the width check fails if DecodeRune leaves the output unwritten.
    size_t width = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, &width), c.rune) << Quote(c.in);
    EXPECT_EQ(width, c.width) << Quote(c.in);
  }
  size_t width = 99;
  // Index 2 is the end of "ab". Width 0 tells the end of the text apart from a bad byte, which has
  // width 1.
  DecodeRune("ab", 2, &width);
  EXPECT_EQ(width, 0u);
}

TEST(AppendRune, EncodesAndReplacesImpossibleValues) {
  std::string out;
  // The last two values, a surrogate and one past U+10FFFF, have no UTF-8 form; each must append
  // the three bytes EF BF BD.
  for (char32_t r : {U'a', char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600), char32_t(0xD800),
                     char32_t(0x110000)}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, ValidityReplacementAndCounting) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view fixed;
    size_t runes;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\x82b" would be read as one escape. The row "a", E2, 82, "b" has four runes, and its repaired
  // form has 1 + 3 + 3 + 1 = 8 bytes.
  const Case cases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"é€😀", true, "é€😀", 3},
      {"a\xE2\x82" "b", false, "a\uFFFD\uFFFD" "b", 4},  // each bad byte is its own rune
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD", 3},
      {"\xFF\xFE", false, "\uFFFD\uFFFD", 2},
      {"x\xC3", false, "x\uFFFD", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in))) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
  }
}

TEST(Utf8, TruncateRunesKeepsWholeCharacters) {
  EXPECT_EQ(TruncateRunes("héllo", 2), "hé");
  EXPECT_EQ(TruncateRunes("日本語", 5), "日本語");
  EXPECT_EQ(TruncateRunes("日本語", 0), "");
  EXPECT_EQ(TruncateRunes("😀😀", 1), "😀");
  // The bad byte uses up one of the two runes and is copied as it stands; truncation does not
  // repair text.
  EXPECT_EQ(TruncateRunes("\xFF" "ab", 2), "\xFF" "a");
}

TEST(Utf8, CutBytesAtRuneNeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  // In "a€b" the euro sign fills bytes 1 to 3. Limits 1, 2 and 3 therefore all give "a", 4 is the
  // first that admits "a€", and 5 takes the whole text. When even the first rune is too long, as
  // with a 3-byte limit on a 4-byte emoji, the result is empty.
  const Case cases[] = {
      {"a€b", 10, "a€b"}, {"a€b", 5, "a€b"}, {"a€b", 4, "a€"}, {"a€b", 3, "a"},
      {"a€b", 2, "a"},    {"a€b", 1, "a"},   {"a€b", 0, ""},   {"😀", 3, ""},
      {"😀x", 4, "😀"},
      // Bad bytes are one-byte runes and may be cut after.
      {"\xE2\x82\xE2\x82", 3, "\xE2\x82\xE2"},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutBytesAtRune(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
}

TEST(Space, UnicodeWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t(0x85), char32_t(0xA0), char32_t(0x1680),
                     char32_t(0x2000), char32_t(0x200A), char32_t(0x2028), char32_t(0x2029), char32_t(0x202F),
                     char32_t(0x205F), char32_t(0x3000)}) {
    EXPECT_TRUE(IsSpaceRune(r)) << std::hex << uint32_t(r);
  }
  // U+200B, U+FEFF and U+180E are invisible but lack the White_Space property, so trimming must
  // leave them alone.
  for (char32_t r : {U'a', U'\0', char32_t(0x200B), char32_t(0xFEFF), char32_t(0x180E)}) {
    EXPECT_FALSE(IsSpaceRune(r)) << std::hex << uint32_t(r);
  }
  EXPECT_EQ(TrimSpace(" \t\u00A0x y\u3000\n"), "x y");
  EXPECT_EQ(TrimSpace("\u2000\u200A"), "");
  EXPECT_EQ(TrimSpace("\u200B x"), "\u200B x");  // zero-width space is not white space
  // A bad byte counts as text, so trimming stops at it and keeps it unrepaired.
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \r\n\u3000"));
  EXPECT_FALSE(IsBlank(" a "));
  EXPECT_FALSE(IsBlank("\u200B"));
}

TEST(Case, LowerAndUpperPerRune) {
  EXPECT_EQ(ToLower("ÀB Σ Ǆ"), "àb σ ǆ");
  // Both small sigmas share one capital, so upper-casing and then lower-casing does not always
  // restore the text.
  EXPECT_EQ(ToUpper("àb σ ς"), "ÀB Σ Σ");
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // one rune in, one rune out
  // Case mapping repairs bad bytes to U+FFFD, unlike TruncateRunes and TrimSpace, which keep them.
  EXPECT_EQ(ToLower("ABC\xFF"), "abc\uFFFD");
  EXPECT_EQ(ToLower("日本"), "日本");
}

TEST(Case, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Comparing lower-cased text would not be enough: "Σ" lowers to "σ", which still differs from
  // the final "ς", yet all three must match. Equal texts may also differ in byte length, as "S"
  // and the two-byte long s do, so a length check cannot be used as a shortcut.
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"kelvin", "\u212Aelvin", true},  // Kelvin sign
      {"\u017F", "S", true},            // long s
      {"ς", "Σ", true},
      {"σ", "ς", true},
      {"ß", "\u1E9E", true},  // capital sharp s
      {"µ", "μ", true},       // micro sign and Greek mu
      {"ǅ", "Ǆ", true},
      {"ǅ", "ǆ", true},
      {"ß", "ss", false},     // full folding is not used
      {"İ", "i", false},      // Turkish dotted I folds only to itself
      {"ı", "I", false},
      {"a", "ab", false},
      {"ab", "a", false},
      {"é", "É", true},
      {"e", "é", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapping the arguments proves that the relation is symmetric and that a shorter text is
    // refused on either side.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Strings, SplitLikeGo) {
  using V = std::vector<std::string>;
  // Empty parts are kept, so n separators always give n + 1 parts; even an empty text gives one
  // empty part.
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("abc", "x"), (V{"abc"}));
  // An empty separator splits by rune, with a bad byte as a part of its own. An empty text then
  // has no parts at all, unlike the case with a real separator.
  EXPECT_EQ(Split("a€\xFF", ""), (V{"a", "€", "\xFF"}));
  EXPECT_EQ(Split("", ""), V{});
}

TEST(Strings, JoinAndReplaceAll) {
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"x"}, ","), "x");
  EXPECT_EQ(Join({"", ""}, ","), ",");

  EXPECT_EQ(ReplaceAll("aaa", "a", "b"), "bbb");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "aa");  // no re-scan of the replacement
  EXPECT_EQ(ReplaceAll("x", "y", "z"), "x");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", ""), "abc");
  // An empty pattern matches before each rune and once at the end, so three runes take four
  // insertions. The two-byte "é" below takes only two, which shows that runes and not bytes are
  // counted.
  EXPECT_EQ(ReplaceAll("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(ReplaceAll("é", "", "|"), "|é|");
  EXPECT_EQ(ReplaceAll("", "", "-"), "-");
}

TEST(Quote, GoEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"hello", R"("hello")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"日本 😀", R"("日本 😀")"},
      {"\u00A0", R"("\u00a0")"},  // non-ASCII spaces are not printable
      {"\u200B", R"("\u200b")"},  // format character
      {"\u2028", R"("\u2028")"},
      {"\uE000", R"("\ue000")"},  // private use
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000E0001", R"("\U000e0001")"},
      {"\uFFFD", "\"\uFFFD\""},  // a real replacement character is printable
      {"a\xFF" "b\xE2\x82", R"("a\xffb\xe2\x82")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Duration, FormatLikeGo) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // Below one second a single unit is used, so 999999999ns stays in milliseconds. From one second
  // up, the smaller units are written even when zero, as in "1h0m0s". The last row has a magnitude
  // of 9223372036854775808, one more than int64_t can hold, so it cannot be formed by negating the
  // count.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {2us, "2µs"},
      {150ms, "150ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParseLikeGo) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Only zero may stand without a unit. The two micro rows look alike but use different code
  // points, U+00B5 and U+03BC. A sign applies to the whole text, and the most negative count must
  // parse although its magnitude does not fit in int64_t.
  const Case good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"-1.5s", -1500ms},
      {"+5s", 5s},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"1us", 1us},
      {"1µs", 1us},
      {"1μs", 1us},  // Greek mu
      {"3ns", 3ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.1234567891s", 123456789ns},  // below a nanosecond is dropped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const Case& c : good) {
    // The starting value -42 is no row's answer, so a successful return without a written result
    // is caught.
    nanoseconds got(-42);
    ASSERT_TRUE(ParseDuration(c.in, &got)) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
  // Overflow counts as malformed: 3000000h is about 1.08e19 ns, above the limit of about 9.22e18.
  // The value 9223372036854775808ns is refused here because it only fits with a minus sign.
  for (std::string_view bad : {"", "-", "1", "s", "1x", ".s", "1.5.5s", "1e3s", "1 s", " 1s", "1s ", "1S",
                               "9223372036854775808ns", "3000000h", "1hh"}) {
    nanoseconds got(-42);
    EXPECT_FALSE(ParseDuration(bad, &got)) << bad;
  }
  // Formatting then parsing gives the same duration back.
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 1500ms, 1h + 2min + 3500ms, -90s, 2562047h}) {
    nanoseconds got;
    // The assertion ends the test on failure, so got is not read before it has been written. The
    // -90s case travels as "-1m30s", where the one sign must cover both units.
    ASSERT_TRUE(ParseDuration(FormatDuration(d), &got)) << FormatDuration(d);
    EXPECT_EQ(got, d);
  }
}


TEST(Percent, DecodingStrictLenientAndQueryForm) {
  struct Case {
    const char* in;
    bool plus_is_space;
    std::optional<std::string> strict;
    std::string lenient;
    std::string bad;
  };
  // The row "x%zz%41" shows that lenient decoding goes on after a bad escape and still turns %41
  // into "A". With plus_is_space, "%2B" must stay a plus: blanks may only come from a "+" in the
  // input, never from a decoded byte.
  const Case cases[] = {
      {"a%20b", false, "a b", "a b", ""},
      {"%e4%B8%ad", false, "\xe4\xb8\xad", "\xe4\xb8\xad", ""},
      {"a+b", false, "a+b", "a+b", ""},
      {"a+b", true, "a b", "a b", ""},
      {"%2B", true, "+", "+", ""},
      {"100%", false, std::nullopt, "100%", "%"},
      {"%4", false, std::nullopt, "%4", "%4"},
      {"x%zz%41", false, std::nullopt, "x%zzA", "%zz"},
      {"%00", false, std::string(1, '\0'), std::string(1, '\0'), ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.strict);
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus_is_space), c.lenient);
    // An empty result here goes with a strict result that has a value; a strict nullopt goes with
    // the text of the first bad escape.
    EXPECT_EQ(FirstBadPercentEscape(c.in), c.bad);
  }
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('G'), -1);
}

}  // namespace
}  // namespace kelvanto::base
