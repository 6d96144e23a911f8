/*
 * Checks the readers and escapers with tables of inputs and expected results. JSON inputs are
 * written as text and parsed, so each value reaches a reader with the type the parser chose for
 * it. A null pointer is tested apart from the tables, because JSON text can express null but not
 * an absent value.
 */
#include "cloud/values.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::cloud {
namespace {

using base::Json;

// The spelling decides the type: 42 becomes an unsigned integer, -1 a signed one, and 4.0 or 1e300
// a floating-point number.
Json P(const char* text) { return Json::parse(text); }

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
// would show up as a result ending in 2.
TEST(CloudValuesTest, IntFromAny) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"(" 42 ")", 42},   {"3.9", 3},     {"-3.9", -3},   {"true", 0},      {"null", 0},
      {R"("4x")", 0},      {R"("")", 0},   {R"("+7")", 7}, {R"("-12")", -12}, {"[1]", 0},
      {"9007199254740993", 9007199254740993},  // above 2^53: exact
      {"18446744073709551615", INT64_MAX},      // saturates instead of wrapping
      {"1e300", INT64_MAX},                     {"-1e300", INT64_MIN},
      {R"("99999999999999999999")", 0},         // out of range text is no number
  };
  for (const Case& c : cases) {
    const Json v = P(c.json);
    EXPECT_EQ(intFromAny(&v), c.want) << c.json;
  }
  EXPECT_EQ(intFromAny(nullptr), 0);
}

// 12345678901234567890 lies above the signed 64-bit maximum but fits unsigned, so it covers the
// unsigned path. 4.0 covers whole floating-point values.
TEST(CloudValuesTest, StringFromAny) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("  u-1 ")", "u-1"}, {"null", ""},         {"42", "42"},
      {"12345678901234567890", "12345678901234567890"},
      {"4.0", "4"},           {"2.5", "2.5"},       {"true", "true"},
      {R"([1,"a"])", R"([1,"a"])"},
  };
  for (const Case& c : cases) {
    const Json v = P(c.json);
    EXPECT_EQ(stringFromAny(v), c.want) << c.json;
  }
  EXPECT_EQ(stringFromAny(nullptr), "");
}

// The mixed list shows that empty and null elements leave no gap, and that numbers turn into text.
TEST(CloudValuesTest, StringSliceFromAny) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["github","wechat"])", {"github", "wechat"}},
      {R"(["a", "", null, 3, " b "])", {"a", "3", "b"}},
      {R"("github")", {"github"}},  // one text gives a one-element list
      {R"("  ")", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    const Json v = P(c.json);
    EXPECT_EQ(stringSliceFromAny(&v), c.want) << c.json;
  }
  EXPECT_TRUE(stringSliceFromAny(nullptr).empty());
}

TEST(CloudValuesTest, UrlQueryEscape) {
  EXPECT_EQ(urlQueryEscape("a b+c/d"), "a%20b%2Bc%2Fd");
  EXPECT_EQ(urlQueryEscape("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(urlQueryEscape("?&=#%"), "%3F%26%3D%23%25");
  // Escaping works on bytes, so this one letter, two bytes in UTF-8, gives two escapes.
  EXPECT_EQ(urlQueryEscape("é"), "%C3%A9");
}

// Three dots pass, since only one or two form a dot segment. An already escaped "%2e%2e" has its
// percent signs escaped again, so decoding once yields the original text and not "..".
TEST(CloudValuesTest, PathSegmentEscapesOneSegmentAndRefusesDotSegments) {
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"s1", "s1"},
      {"a/b?c;d,e f", "a%2Fb%3Fc%3Bd%2Ce%20f"},
      {"x$&+:=@~", "x$&+:=@~"},
      {"...", "..."},
      {"%2e%2e", "%252e%252e"},
      {"./", ".%2F"},
  };
  for (const auto& [id, want] : kept) {
    auto seg = PathSegment("schedule id", id);
    ASSERT_TRUE(seg) << id;
    EXPECT_EQ(*seg, want);
  }
  for (std::string_view id : {".", "..", ""}) {
    // Both forms keep the dot, so each has to refuse these identifiers.
    for (SegmentEscape escape : {SegmentEscape::kPath, SegmentEscape::kQuery}) {
      auto seg = PathSegment("schedule id", id, escape);
      ASSERT_FALSE(seg) << id;
      EXPECT_EQ(seg.error().text(), "invalid schedule id " + base::Quote(id));
    }
  }
  // The query form escapes what the path form keeps, the same way urlQueryEscape does.
  EXPECT_EQ(PathSegment("paper id", "a b/c+d$", SegmentEscape::kQuery).value(), urlQueryEscape("a b/c+d$"));
}

}  // namespace
}  // namespace kelvanto::cloud
