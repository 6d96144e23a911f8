// The parsers and small text rules of the repository tools.
#include <gtest/gtest.h>

#include "base/json.h"
#include "repo/diff.h"
#include "repo/files.h"
#include "repo/patch_paths.h"
#include "repo/search.h"
#include "repo/stats.h"
#include "repo/tools_git.h"

namespace kelvanto::repo {
namespace {

// Lines count from 1 and an end of 0 means the last line. Bounds outside the text are pulled in,
// so 0 to 99 on two lines settles as 1 to 2. A start past the end is kept as asked with empty
// text: 5 on three lines gives 5 to 3. A final line feed opens one more, empty line, which is why
// "a\nb\nc\n" ends at 4, and empty text gives 0 to 0.
TEST(SliceLines, SettlesRangesAsSpecified) {
  struct Case {
    const char* text;
    int64_t start, end;
    const char* want;
    int ws, we;
  } cases[] = {
      {"a\nb\nc", 2, 0, "b\nc", 2, 3}, {"a\nb\nc", 5, 0, "", 5, 3},    {"a\nb\nc", 3, 2, "", 3, 2},
      {"", 1, 2, "", 0, 0},            {"a\nb\nc\n", 3, 0, "c\n", 3, 4}, {"a\nb", 0, 99, "a\nb", 1, 2},
      {"a\r\nb", 1, 1, "a\r", 1, 1},
  };
  for (const Case& c : cases) {
    LineSlice s = sliceLines(c.text, c.start, c.end);
    EXPECT_EQ(s.text, c.want) << c.text << " " << c.start << "-" << c.end;
    EXPECT_EQ(s.start, c.ws);
    EXPECT_EQ(s.end, c.we);
  }
}

// "A" is too short to hold a code and a path, so it is dropped. " M z.go" loses its leading blank
// and then sorts before "MM a.go", because a blank is less than "M".
TEST(Porcelain, SplitsChangesAndUntrackedSorted) {
  Porcelain p = parsePorcelain("?? new.txt\nMM a.go\n M z.go\nR  a -> b\nA\n?? b dir/x\n");
  EXPECT_EQ(p.untracked, (std::vector<std::string>{"b dir/x", "new.txt"}));
  EXPECT_EQ(p.changes, (std::vector<std::string>{"M z.go", "MM a.go", "R a -> b"}));
  // A line past 64 KiB ends the reading.
  Porcelain cut = parsePorcelain(" M a\n?? " + std::string(70000, 'x') + "\n M b\n");
  // The long line stops the reading instead of being skipped: " M b" after it is lost, while the
  // entry before it stays.
  EXPECT_EQ(cut.changes, (std::vector<std::string>{"M a"}));
  EXPECT_TRUE(cut.untracked.empty());
}

// The "s" suffix keeps the zero bytes inside the literal; as a plain C string it would end at the
// first one. The rename and the copy each take two records, new name first, and come out with the
// old name first.
TEST(Porcelain, ZeroSeparatedRecordsKeepNamesWhole) {
  using namespace std::string_literals;
  Porcelain p = parsePorcelainZ("?? a b.txt\0RM new name\0old name\0 M \"q\".txt\0C  c2\0c1\0"s);
  EXPECT_EQ(p.untracked, std::vector<std::string>{"a b.txt"});
  EXPECT_EQ(p.changes, (std::vector<std::string>{"C c1 -> c2", "M \"q\".txt", "RM old name -> new name"}));
  EXPECT_TRUE(parsePorcelainZ("").changes.empty());
}

// "want" is a std::string so that the zero byte decoded from "\0" takes part in the comparison.
// Octal escapes stand for single bytes: \101 is 65, "A", and the three in the first case form one
// UTF-8 character. Text without a pair of quotes comes back unchanged.
TEST(PatchPaths, GitQuotingAndNumstatRecords) {
  using namespace std::string_literals;
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("a/\344\270\255.txt")", "a/\xe4\xb8\xad.txt"},
      {R"("tab\there \"q\" back\\")", "tab\there \"q\" back\\"},
      {R"("\101\0")", "A\0"s},
      {"plain name", "plain name"},
      {"\"", "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(unquoteGitPath(c.in), c.want) << c.in;
  // An empty name field means a rename, whose old and new names follow as two records; "-" counts
  // mark a binary file. The literal is split after the second record because "\0" followed
  // directly by "0" would be read as one octal escape and lose the digit.
  EXPECT_EQ(parseNumstatZ("1\t0\tmy file.txt\0-\t-\tbin\0" "0\t0\t\0old\0new\0"s),
            (std::vector<std::string>{"my file.txt", "bin", "old", "new"}));
}

TEST(PatchPaths, CollectsAndChecksEveryToken) {
  auto one = validateRepoPatchPaths("/r", "--- /dev/null\n+++ b/new.go\n@@ -0,0 +1 @@\n+x\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string>{"new.go"}));

  // src/x.go is named three times and comes out once, in a sorted list. The text after the tab is
  // dropped, and only one side prefix is removed, so "a/b/x.go" keeps its "b/".
  auto many = validateRepoPatchPaths(
      "/r", "diff --git a/src/x.go b/src/x.go\r\n--- a/src/x.go\t2024-01-01\n+++ \"b/with space.go\"\n--- a/b/x.go\n");
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(*many, (std::vector<std::string>{"b/x.go", "src/x.go", "with space.go"}));

  // A pure rename has no "---"/"+++" lines: the extended header names the created file, and
  // its name may hold blanks and carries no side prefix.
  auto renamed = validateRepoPatchPaths("/r",
                                        "diff --git a/notes.txt b/notes.txt\nsimilarity index 100%\n"
                                        "rename from notes.txt\nrename to b/renamed notes.txt\n"
                                        "diff --git a/x b/x\ncopy from x\ncopy to \"y z\"\n");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(*renamed, (std::vector<std::string>{"b/renamed notes.txt", "notes.txt", "x", "y z"}));

  // Text without any patch header is a success with no paths, so a caller must test for an empty
  // list itself.
  auto none = validateRepoPatchPaths("/r", "just text\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Bad {
    const char* patch;
    const char* error;
  } bad[] = {
      {"diff --git a/../../etc/x b/../../etc/x\n",
       "invalid patch path \"a/../../etc/x\": repo path escapes repository: ../../etc/x"},
      {"--- /dev/null\n+++ b/../out\n", "invalid patch path \"b/../out\": repo path escapes repository: ../out"},
      {"+++ b/.git/config\n", "invalid patch path \"b/.git/config\": access to .git is not allowed"},
      {"--- /etc/passwd\n", "invalid patch path \"/etc/passwd\": repo path must be relative: /etc/passwd"},
      {"rename from a.txt\nrename to ../a.txt\n", "invalid patch path \"../a.txt\": repo path escapes repository: ../a.txt"},
      {"copy from a.txt\ncopy to .git/hooks/pre-commit\n",
       "invalid patch path \".git/hooks/pre-commit\": access to .git is not allowed"},
      // Quoted by git, the name decodes to ".git", a line feed and a backslash.
      {"--- \".git\\n\\\"\n", "invalid patch path \"\\\".git\\\\n\\\\\\\"\": repo path ends in blanks: \".git\\n/\""},
  };
  // The whole message is compared: the token as the patch gives it, then the reason, which names
  // the path after its side prefix is removed.
  for (const Bad& b : bad) {
    auto r = validateRepoPatchPaths("/r", b.patch);
    ASSERT_FALSE(r) << b.patch;
    EXPECT_EQ(r.error().text(), b.error);
  }
  // An overlong line fails the whole patch although a good path came before it; a partial list
  // would leave later paths unchecked.
  auto long_line = validateRepoPatchPaths("/r", "+++ b/a\n" + std::string(300 * 1024, 'x') + "\n");
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().text(), "scan patch: token too long");
}

// The second member of the pair tells whether a path is left: /dev/null and a bare "a/" leave
// none. A quoted field runs to the last quote, so the inner one in the second case stays part of
// it.
TEST(PatchPaths, TokenRules) {
  EXPECT_EQ(firstPatchPathField(""), "");
  EXPECT_EQ(firstPatchPathField("\"a b\" c\""), "\"a b\" c\"");
  EXPECT_EQ(firstPatchPathField("a/x.go\t2020"), "a/x.go");
  EXPECT_EQ(normalizePatchPathToken("a/b/x.go"), (std::pair<std::string, bool>{"b/x.go", true}));
  EXPECT_EQ(normalizePatchPathToken("\"\"b/ y \"\""), (std::pair<std::string, bool>{"y", true}));
  EXPECT_FALSE(normalizePatchPathToken(" /dev/null ").second);
  EXPECT_FALSE(normalizePatchPathToken("a/").second);
}

// Colons after the third belong to the snippet, so "m[a:b]" stays whole. "noise" has no colons and
// is dropped, but "b.go:x:y:z" is kept with 0 for the numbers it cannot read. A limit of 0 lets
// all three matches through, and 1 stops after the first.
TEST(RgMatches, SplitsAtTheFirstThreeColons) {
  auto m = parseRgMatches("src\\a.go:12:5:x := m[a:b]\nnoise\nb.go:x:y:z\nc.go:1:2:\n", 0);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(ToJson(m[0]), base::Json::parse(R"({"path":"src/a.go","line":12,"column":5,"snippet":"x := m[a:b]"})"));
  EXPECT_EQ(m[1].line, 0);
  EXPECT_EQ(m[1].column, 0);
  EXPECT_EQ(m[2].snippet, "");
  EXPECT_EQ(parseRgMatches("a:1:1:x\nb:2:2:y\n", 1).size(), 1u);
  EXPECT_TRUE(parseRgMatches("", 5).empty());
}

// Four "diff --git" lines give three files, since the broken one names no paths, and the warning
// before the first belongs to none. Blank input gives no value at all, not an empty list.
TEST(CodeDiffFiles, SplitsPiecesWithStatusAndCounts) {
  EXPECT_FALSE(parseCodeDiffFiles("  \n").has_value());
  const std::string text =
      "warning: x\n"
      "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,2 @@\n+one\n+++two\n"
      "diff --git a/gone.go b/gone.go\ndeleted file mode 100644\n--- a/gone.go\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
      "diff --git a/m.go b/m.go\n--- a/m.go\n+++ b/m.go\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git broken\n";
  auto files = parseCodeDiffFiles(text);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "a.txt");
  EXPECT_EQ((*files)[0].status, "added");
  EXPECT_EQ((*files)[0].additions, 2);  // "+++two" in the hunk is the added line "++two"
  EXPECT_EQ((*files)[1].status, "deleted");
  EXPECT_EQ((*files)[1].deletions, 1);
  EXPECT_EQ((*files)[2].status, "modified");
  EXPECT_EQ((*files)[2].additions, 1);
  EXPECT_EQ((*files)[2].deletions, 1);
  // Each piece runs from its own header up to the next one, without the final line feed.
  EXPECT_TRUE((*files)[2].diff.starts_with("diff --git a/m.go"));
  EXPECT_TRUE((*files)[2].diff.ends_with("+b"));
}

// The cases cover folded case, a name with two dots, a dot that belongs to the folder, a name that
// is only an extension, and backslashes as separators.
TEST(Languages, ByExtensionTestAndSourceFiles) {
  struct Case {
    const char* path;
    const char* lang;
  } cases[] = {{"README.MD", "Markdown"}, {"Makefile", "Other"},     {"types.d.ts", "TypeScript"},
               {".gitignore", "Other"},   {"dir.v2/file", "Other"},  {"a\\b.vue", "Vue"},
               {"x.SCSS", "CSS"},         {"main.go", "Go"},         {"a.cjs", "JavaScript"}};
  for (const Case& c : cases) EXPECT_EQ(languageForPath(c.path), c.lang) << c.path;
  EXPECT_TRUE(repoTestFile("src/__tests__/a.js"));
  EXPECT_FALSE(repoTestFile("__tests__/a.js"));
  EXPECT_TRUE(repoTestFile("Widget.SPEC.ts"));
  EXPECT_TRUE(repoTestFile("pkg/a_test.go"));
  EXPECT_TRUE(repoTestFile("src\\__tests__\\a.js"));
  EXPECT_TRUE(repoSourceFile("A.TSX"));
  EXPECT_FALSE(repoSourceFile("a.md"));
}

}  // namespace
}  // namespace kelvanto::repo
