/*
 * Checks the text passes on literal input and output, then parses some results to confirm that
 * they are usable JSON. The stripping tests compare exact spacing, since blanks must replace
 * removed characters one for one. The placeholder tests pass their own lookup, which keeps them
 * independent of the real environment; only the last test consults that.
 */
#include "config/jsonc.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::config {
namespace {

TEST(StripJSONCTest, RemovesCommentsAndTrailingCommasOutsideStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the first row the 7 characters of "// note" become 7 spaces after the one already there,
  // hence 8 before the line break. The backslash rows differ in whether the quote that follows is
  // escaped, which decides if a later "//" is a comment.
  const Case cases[] = {
      {"line comment", "{\"a\": 1 // note\n}", "{\"a\": 1        \n}"},
      {"block comment keeps line breaks and tabs", "[1, /* x\n\ty */ 2]",
       "[1,     \n\t     2]"},
      {"unterminated block comment runs to the end", "[1] /* open\nstill", "[1]        \n     "},
      {"line comment at end without line break", "1 //x", "1    "},
      {"// inside a string is text", R"({"u": "https://x.test/a//b"})",
       R"({"u": "https://x.test/a//b"})"},
      {"/* inside a string is text", R"({"s": "a /* b */ c"})", R"({"s": "a /* b */ c"})"},
      {"escaped quote does not end the string", R"({"s": "say \"//hi\" // x"} // c)",
       R"({"s": "say \"//hi\" // x"}     )"},
      {"even backslashes end the string", R"({"s": "dir\\"} // c)", R"({"s": "dir\\"}     )"},
      {"odd backslashes before quote", R"({"s": "a\\\"b//"} // c)", R"({"s": "a\\\"b//"}     )"},
      {"trailing comma before }", "{\"a\": 1,\n}", "{\"a\": 1 \n}"},
      {"trailing comma before ] after a comment", "[1, // c\n]", "[1      \n]"},
      {"comma inside string stays", R"(["a,]"])", R"(["a,]"])"},
      {"ordinary commas stay", "[1, 2]", "[1, 2]"},
      {"slash alone stays", "[1 / 2]", "[1 / 2]"},
  };
  for (const auto& c : cases) {
    std::string got = StripJSONC(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // Equal size is checked separately because it is what keeps columns in parser errors correct.
    EXPECT_EQ(got.size(), c.in.size()) << c.name;
  }
}

TEST(StripJSONCTest, CleanedTextParsesWhereTheRawTextDoesNot) {
  const std::string text = R"({
    // the service address
    "url": "https://example.test//path", /* block
       comment */
    "list": [1, 2, 3,],
    "quote": "a \"/*not a comment*/\" b",
  })";
  // Confirms that the strict parser refuses the raw text, so the success below is due to the
  // stripping.
  EXPECT_FALSE(base::ParseJson(text).has_value());
  auto parsed = base::ParseJson(StripJSONC(text));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ((*parsed)["url"], "https://example.test//path");
  EXPECT_EQ((*parsed)["list"].size(), 3u);
  EXPECT_EQ((*parsed)["quote"], "a \"/*not a comment*/\" b");
}

TEST(StripJSONCTest, ErrorPositionsSurviveBecauseLineBreaksStay) {
  const std::string text = "// one\n/* two\nthree */\n{\"a\": }";
  std::string got = StripJSONC(text);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3);
  EXPECT_EQ(got.substr(got.rfind('\n') + 1), "{\"a\": }");
}

TEST(ExpandPlaceholdersTest, Table) {
  // " SPACED " has spaces in its name to show that names are looked up untrimmed. OBJ brings its
  // own quotes when inserted outside a string, which the string state has to follow.
  const std::map<std::string, std::string> env = {
      {"KEY", "sk-123"},
      {"EMPTY", ""},
      {"TRICKY", "a\"b\\c\nd\te\x01"},
      {"NUM", "42"},
      {" SPACED ", "spaced"},
      {"OBJ", R"({"x": 1})"},
  };
  // Keeps "set to empty" apart from "unset": EMPTY returns an empty string and is replaced, while
  // a missing name returns nullopt and its placeholder stays.
  EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the row without a closing brace after KEY, the object's own brace ends the name, which
  // becomes KEY plus a quote and is unset. In the last row the name is "A${KEY"; the scan resumes
  // after its brace, so the inner KEY is not expanded.
  const Case cases[] = {
      {"whole string", R"({"k": "${KEY}"})", R"({"k": "sk-123"})"},
      {"between other characters", R"({"k": "Bearer ${KEY}!"})", R"({"k": "Bearer sk-123!"})"},
      {"set to empty", R"({"k": "${EMPTY}"})", R"({"k": ""})"},
      {"unset stays as written", R"({"k": "${MISSING}"})", R"({"k": "${MISSING}"})"},
      {"name is not trimmed", R"({"k": "${ SPACED }/${SPACED}"})", R"({"k": "spaced/${SPACED}"})"},
      {"empty name is no placeholder", R"({"k": "${}"})", R"({"k": "${}"})"},
      {"the object's closing brace ends the name", R"({"k": "${KEY"})", R"({"k": "${KEY"})"},
      {"no closing brace at all", R"(["${KEY"])", R"(["${KEY"])"},
      {"quote, backslash and control characters escaped inside a string",
       R"({"k": "${TRICKY}"})", R"({"k": "a\"b\\c\nd\te\u0001"})"},
      {"outside strings as plain text", R"({"n": ${NUM}, "o": ${OBJ}})",
       R"({"n": 42, "o": {"x": 1}})"},
      {"string state follows replaced text", R"({"o": ${OBJ}, "k": "${TRICKY}"})",
       R"({"o": {"x": 1}, "k": "a\"b\\c\nd\te\u0001"})"},
      {"several in a row", R"(["${KEY}${KEY}", "${MISSING}${KEY}"])",
       R"(["sk-123sk-123", "${MISSING}sk-123"])"},
      {"a name runs to the first closing brace", "\"${A${KEY}\"", "\"${A${KEY}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandPlaceholders(c.in, lookup), c.want) << c.name;
  }
}

TEST(ExpandPlaceholdersTest, EscapedValueReadsBackExactlyAndKeepsOtherKeys) {
  // Inserted as plain text, this value would close the token string and add "admin" and "y" keys
  // of its own. Its final backslash would also escape the closing quote of the string.
  const std::string value = "x\", \"admin\": true, \"y\": \"\\";
  EnvLookup lookup = [&](const std::string&) { return std::optional<std::string>(value); };
  auto parsed = base::ParseJson(ExpandPlaceholders(R"({"token": "${T}", "admin": false})", lookup));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ((*parsed)["token"], value);
  EXPECT_EQ((*parsed)["admin"], false);
  // Two keys means the value added none.
  EXPECT_EQ(parsed->size(), 2u);
}

TEST(ExpandPlaceholdersTest, PlaceholderInACommentIsNeverLookedUp) {
  // Records each name asked for, since the output alone would not show a lookup made for text
  // inside a comment.
  std::vector<std::string> looked_up;
  EnvLookup lookup = [&](const std::string& name) {
    looked_up.push_back(name);
    return std::optional<std::string>("v");
  };
  // Stripping has to come first: ExpandPlaceholders does not recognise comments and would look up
  // IN_LINE and IN_BLOCK.
  std::string out = ExpandPlaceholders(
      StripJSONC("{ // \"${IN_LINE}\"\n /* ${IN_BLOCK} */ \"k\": \"${USED}\" }"), lookup);
  EXPECT_EQ(looked_up, std::vector<std::string>{"USED"});
  auto parsed = base::ParseJson(out);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["k"], "v");
}

TEST(LookupEnvTest, NamesThatCannotBeSetAreUnset) {
  EXPECT_FALSE(LookupEnv("PATH=x").has_value());
  // The explicit length of 5 keeps the part after the NUL byte; built from the bare literal, the
  // name would stop at "PA".
  EXPECT_FALSE(LookupEnv(std::string("PA\0TH", 5)).has_value());
  // Relies on PATH being set where the tests run, and shows that the two names above fail because
  // of their form.
  EXPECT_TRUE(LookupEnv("PATH").has_value());
}

}  // namespace
}  // namespace kelvanto::config
