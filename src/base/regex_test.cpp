/*
 * Checks that Regex follows the rules of Go's regexp: which patterns it refuses, which match it
 * picks, how repeated searches step through a text and what replacements do with the matches.
 * Results are compared as exact strings or as [begin, end) byte offsets. The FindAll and Replace
 * methods share one search loop, so the table of empty matches also explains what the replacement
 * tests expect.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

namespace kelvanto::base {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;
using Strings = std::vector<std::string>;

TEST(Regex, CompileErrors) {
  // In order: an unclosed group, a lookahead, a reversed range, a doubled repetition, an unknown
  // escape and a repeated group name. RE2 itself accepts the last one; Compile refuses it with a
  // check of its own.
  for (std::string_view bad : {"(", "a(?=b)", "[z-a]", "a**", "\\8", "(?P<n>a)(?P<n>b)"}) {
    auto re = Regex::Compile(bad);
    ASSERT_FALSE(re.has_value()) << bad;
    EXPECT_TRUE(re.error().text().starts_with("error parsing regexp: ")) << re.error().text();
    // Something must follow the prefix, so that the message gives a reason.
    EXPECT_GT(re.error().text().size(), std::string_view("error parsing regexp: ").size());
  }
  auto ok = Regex::Compile("(a)(?P<name>b)?");
  ASSERT_TRUE(ok.has_value());
  // The whole match is not counted, and the optional group is.
  EXPECT_EQ(ok->NumGroups(), 2);
  EXPECT_EQ(ok->Pattern(), "(a)(?P<name>b)?");
}

TEST(RegexDeathTest, MustCompileAbortsOnBadPattern) {
  // The abort happens in a child process, whose stderr is searched for the text.
  EXPECT_DEATH(Regex::MustCompile("("), "error parsing regexp");
}

TEST(Regex, GoMatchingRules) {
  // Leftmost-first, not leftmost-longest: the first alternative wins.
  auto m = Regex::MustCompile("a|ab").FindSubmatch("ab");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0], "a");
  EXPECT_TRUE(Regex::MustCompile("(?i)hello").Match("say HeLLo"));
  EXPECT_FALSE(Regex::MustCompile("^ab").Match("xab"));
  EXPECT_FALSE(Regex::MustCompile("a.b").Match("a\nb"));  // '.' stops at a line feed
  EXPECT_TRUE(Regex::MustCompile("(?s)a.b").Match("a\nb"));
  EXPECT_TRUE(Regex::MustCompile("(?m)^b$").Match("a\nb\nc"));
  // Without (?m) the anchors hold only at the ends of the whole text, not around the line feeds.
  EXPECT_FALSE(Regex::MustCompile("^b$").Match("a\nb\nc"));
  EXPECT_TRUE(Regex::MustCompile("^.$").Match("é"));  // one rune, not one byte
  EXPECT_FALSE(Regex::MustCompile("\\d").Match("٣"));  // \d is ASCII only
  EXPECT_TRUE(Regex::MustCompile("\\p{Han}+").Match("漢字"));
}

TEST(Regex, FindSubmatchGroups) {
  Regex re = Regex::MustCompile("(a)|(b)");
  auto m = re.FindSubmatch("xb");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Strings{"b", "", "b"}));  // the group that took no part is empty
  EXPECT_FALSE(re.FindSubmatch("xyz").has_value());
  auto empty = Regex::MustCompile("x*").FindSubmatch("abc");
  ASSERT_TRUE(empty.has_value());  // an empty match is still a match
  EXPECT_EQ(*empty, Strings{""});
}

TEST(Regex, EmptyMatchesAdvanceLikeGo) {
  struct Case {
    std::string_view pattern, text;
    Spans spans;
  };
  // For "a*" on "baaac" the search at 0 is empty and steps to 1, finds 1 to 4, skips the empty
  // match at 4 and reports the one at 5. In "abb" the skipped one lies at the end of the text, so
  // {3, 3} is missing.
  const Case cases[] = {
      // After "aaa" the empty match at 4 touches the previous match and is skipped.
      {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
      {"a*", "", {{0, 0}}},
      {"x*", "é", {{0, 0}, {2, 2}}},  // steps over the whole two-byte rune
      {"x*", "\xff" "a", {{0, 0}, {1, 1}, {2, 2}}},  // an invalid byte is one step
      {"a", "aaa", {{0, 1}, {1, 2}, {2, 3}}},
      {"", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"b*", "abb", {{0, 0}, {1, 3}}},
      {"z", "abc", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex::MustCompile(c.pattern).FindAllIndex(c.text), c.spans) << c.pattern << " on " << c.text;
  }
  EXPECT_EQ(Regex::MustCompile("a*").FindAll("baaac"), (Strings{"", "aaa", ""}));
}

TEST(Regex, LaterSearchesStillSeeTheTextBefore) {
  // ^ and \b look at the text before where the next search starts.
  EXPECT_EQ(Regex::MustCompile("^a").FindAllIndex("aaa"), (Spans{{0, 1}}));
  // The "foo" at 1 follows an 'a', so there is no word boundary; a search on text cut off at 1
  // would wrongly accept it.
  EXPECT_EQ(Regex::MustCompile("\\bfoo").FindAllIndex("afoo foo"), (Spans{{5, 8}}));
  EXPECT_EQ(Regex::MustCompile("(?m)^\\w").FindAll("ab\ncd"), (Strings{"a", "c"}));
}

TEST(Regex, FindAllSubmatch) {
  auto all = Regex::MustCompile("(\\w)=(\\d)?").FindAllSubmatch("a=1 b= c");
  // The optional digit is absent after "b=", yet its group keeps its place as an empty string.
  EXPECT_EQ(all, (std::vector<Strings>{{"a=1", "a", "1"}, {"b=", "b", ""}}));
  EXPECT_TRUE(Regex::MustCompile("q").FindAllSubmatch("abc").empty());
}

TEST(Regex, ReplaceAll) {
  Regex star = Regex::MustCompile("a*");
  // The matches are {0, 0}, {1, 4} and {5, 5}, so 'b' and 'c' are copied between three marks.
  EXPECT_EQ(star.ReplaceAllLiteral("baaac", "X"), "XbXcX");
  EXPECT_EQ(Regex::MustCompile("(a)").ReplaceAllLiteral("banana", "$1"), "b$1n$1n$1");  // no expansion
  EXPECT_EQ(Regex::MustCompile("q").ReplaceAllLiteral("abc", "X"), "abc");
  EXPECT_EQ(Regex::MustCompile("").ReplaceAllLiteral("é", "-"), "-é-");

  Regex mail = Regex::MustCompile("(\\w+)@(\\w+)");
  std::string swapped =
      mail.ReplaceAllFunc("x a@b y c@d", [](const Strings& g) { return g[2] + "@" + g[1]; });
  EXPECT_EQ(swapped, "x b@a y d@c");
  int calls = 0;
  EXPECT_EQ(star.ReplaceAllFunc("baaac",
                                [&](const Strings& g) {
                                  ++calls;
                                  return "<" + g[0] + ">";
                                }),
            "<>b<aaa>c<>");
  // The function runs once for each reported match; the skipped empty match at 4 does not call it.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kelvanto::base
