/*
 * Checks the dotenv parser through its two public functions. Two tables pair inputs with the exact
 * assignments or the exact error text, and a last test goes through real files in a temporary
 * folder.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/temp_home.h"

namespace kelvanto::config {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotEnvTest, Syntax) {
  struct Case {
    const char* name;
    std::string in;
    Pairs want;
  };
  // Pairs are compared in order, so the "later assignment wins" row also checks that A keeps its
  // first place. In the raw strings a backslash and the letter after it reach the parser as two
  // characters. The byte order mark is a separate literal because the 'A' after it would otherwise
  // be read as part of the last hex escape.
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"comments, blank lines, CRLF", "# note\r\n\r\n  A = x \r\n", {{"A", "x"}}},
      {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"name starting with export", "exported=1", {{"exported", "1"}}},
      {"inline comment needs a blank before #", "A=x #c\nB=x#y", {{"A", "x"}, {"B", "x#y"}}},
      {"empty value", "A=\nB=''", {{"A", ""}, {"B", ""}}},
      {"double quotes with escapes", R"(A="a\nb \"q\" \\ \$ \x")", {{"A", "a\nb \"q\" \\ $ \\x"}}},
      {"single quotes are literal", R"(A='a\n "b" # c' # note)", {{"A", R"(a\n "b" # c)"}}},
      {"quoted value spans lines", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"later assignment wins", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"value keeps = signs", "URL=https://x.test/?a=1&b=2", {{"URL", "https://x.test/?a=1&b=2"}}},
      {"byte order mark", "\xEF\xBB\xBF" "A=1", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotEnv(c.in);
    // Stops the test before *got is used without a value; error() is evaluated only when the
    // assertion fails.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseDotEnvTest, MalformedLines) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"A=1\njust text\n", "line 2: expected '=' after just"},
      {"=1", "line 1: expected a variable name"},
      {"1A=x", "line 1: expected a variable name"},
      {"A=\"open\nB=1\n", "line 1: unterminated quoted value"},
      {"A='x' y", "line 1: unexpected text after closing quote"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotEnv(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ReadDotEnvTest, GivesTheAssignmentsOrAnErrorNamingTheFile) {
  testing::TempDir dir;
  auto path = dir.path() / ".env";
  ASSERT_TRUE(base::WriteFile(path, "KV_A=1\nexport KV_B='two'\n"));
  auto read = ReadDotEnv(path);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*read, (Pairs{{"KV_A", "1"}, {"KV_B", "two"}}));

  // The first line is valid, so this shows that one bad line makes the whole read fail.
  ASSERT_TRUE(base::WriteFile(path, "KV_A=1\nnot an assignment\n"));
  auto malformed = ReadDotEnv(path);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().text(), path.string() + ": line 2: expected '=' after not");
  EXPECT_FALSE(ReadDotEnv(dir.path() / "missing.env").has_value());
}

}  // namespace
}  // namespace kelvanto::config
