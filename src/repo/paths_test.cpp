#include "repo/paths.h"

#include <gtest/gtest.h>

namespace kelvanto::repo {
namespace {

TEST(SafeRepoPath, AcceptsAndCleansRelativePaths) {
  struct Case {
    const char* in;
    const char* rel;
  } cases[] = {
      {"", "."},           {".", "."},          {"  src/../lib/a.go ", "lib/a.go"}, {"src\\pkg\\a.go", "src/pkg/a.go"},
      {".gitignore", ".gitignore"}, {".github/x.yml", ".github/x.yml"}, {"x.git/a", "x.git/a"}, {"a//b/./c", "a/b/c"},
  };
  for (const Case& c : cases) {
    auto p = safeRepoPath("/nonexistent/root", c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().text();
    EXPECT_EQ(p->rel, c.rel) << c.in;
    EXPECT_EQ(p->abs, std::string(c.rel) == "." ? "/nonexistent/root" : "/nonexistent/root/" + std::string(c.rel));
    // A name it hands back is checked again by later steps: it names the same file.
    auto again = safeRepoPath("/nonexistent/root", p->rel);
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(again->rel, p->rel);
  }
}

TEST(SafeRepoPath, RefusesHostilePathsWithTheirTexts) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"../x", "repo path escapes repository: ../x"},
      {"x/../../y", "repo path escapes repository: x/../../y"},
      {"..", "repo path escapes repository: .."},
      {"..\\..\\etc", "repo path escapes repository: ../../etc"},
      {"/etc/passwd", "repo path must be relative: /etc/passwd"},
      // A leading separator is absolute here; it never joins below the root.
      {"/src/a.go", "repo path must be relative: /src/a.go"},
      {"\\src\\a.go", "repo path must be relative: /src/a.go"},
      {".git/config", "access to .git is not allowed"},
      {"src/.git/HEAD", "access to .git is not allowed"},
      {"a/./.git", "access to .git is not allowed"},
      // Blanks that end the name only once it is cleaned: checked again, it would be trimmed
      // to another name.
      {".git\n/", "repo path ends in blanks: \".git\\n/\""},
      {"a\t/", "repo path ends in blanks: \"a\\t/\""},
      {"./ b", "repo path ends in blanks: \"./ b\""},
  };
  for (const Case& c : cases) {
    auto p = safeRepoPath("/nonexistent/root", c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().text(), c.error) << c.in;
  }
  auto nul = safeRepoPath("/r", std::string("..\0/x", 5));
  ASSERT_FALSE(nul);
}

TEST(RepoRelHasIgnoredDir, MatchesWholeElementsOnly) {
  EXPECT_FALSE(repoRelHasIgnoredDir(""));
  EXPECT_FALSE(repoRelHasIgnoredDir("."));
  EXPECT_TRUE(repoRelHasIgnoredDir("web/node_modules/x.js"));
  EXPECT_TRUE(repoRelHasIgnoredDir("dist"));
  EXPECT_TRUE(repoRelHasIgnoredDir("a\\build\\b"));
  EXPECT_FALSE(repoRelHasIgnoredDir("distribution/a"));
  EXPECT_FALSE(repoRelHasIgnoredDir("Build/a"));
}

TEST(Glob, PatternsFollowTheThreeRules) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.go", "a.go", true},
      {"*.go", "src/a.go", true},  // last element
      {"src/*.go", "src/a.go", true},
      {"src/*.go", "src/x/a.go", false},
      {"src/**/*.go", "src/x/a.go", true},
      {"src/**/*.go", "src/a.go", false},
      {"**/*.go", "a.go", true},
      {"**/*.go", "src/x/a.go", true},
      {"a?.txt", "ab.txt", true},
      {"a?.txt", "a/.txt", false},
      {"a?.txt", "aé.txt", true},  // one code point
      {"{a,b}.go", "a.go", false},
      {"{a,b}.go", "{a,b}.go", true},
      {"[ab].go", "a.go", false},
      {"[ab].go", "[ab].go", true},
      {"*.GO", "a.go", false},
      {"a+b(c).go", "a+b(c).go", true},
      {"", "a.go", false},
      {"*.go", "", false},
      {" src\\*.go ", "src\\a.go", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repoGlobMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
    EXPECT_EQ(GlobMatcher(c.pattern).Match(c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  EXPECT_EQ(globPatternToRegex("src/**/*.go"), "^src/.*/[^/]*\\.go$");
}

}  // namespace
}  // namespace kelvanto::repo
