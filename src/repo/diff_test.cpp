// The working-tree diff on real repositories.
#include "repo/diff.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "repo/test_util.h"
#include "repo/tools_git.h"
#include "tests/support/temp_home.h"

namespace kelvanto::repo {
namespace {

namespace fs = std::filesystem;
using testutil::InitRepo;
using testutil::PlainGit;
using testutil::WriteText;

DiffGitRunner GitIn(const fs::path& root) {
  return [root](const std::vector<std::vector<std::string>>& commands) {
    return runGits(Context::Background(), root.string(), commands);
  };
}

TEST(SyntheticDiff, HunkHeadersOfBothStyles) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  WriteText(r / "twelve.txt", std::string("l\n").append(std::string("x\n")).append("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n"));
  WriteText(r / "one.txt", "only\n");
  WriteText(r / "empty.txt", "");
  struct Case {
    const char* file;
    HunkStyle style;
    const char* hunk;
  } cases[] = {
      {"twelve.txt", HunkStyle::kUnified, "@@ -0,0 +1,12 @@\n"}, {"one.txt", HunkStyle::kUnified, "@@ -0,0 +1 @@\n"},
      {"empty.txt", HunkStyle::kUnified, "@@ -0,0 +0,0 @@\n"},   {"twelve.txt", HunkStyle::kPlainCount, "@@ -0,0 +12 @@\n"},
      {"one.txt", HunkStyle::kPlainCount, "@@ -0,0 +1 @@\n"},    {"empty.txt", HunkStyle::kPlainCount, "@@ -0,0 +0 @@\n"},
  };
  for (const Case& c : cases) {
    std::string d = syntheticAddedFileDiff(r.string(), c.file, c.style);
    EXPECT_NE(d.find(std::string("+++ b/") + c.file + "\n" + c.hunk), std::string::npos) << c.file << "\n" << d;
  }
  EXPECT_TRUE(syntheticAddedFileDiff(r.string(), "empty.txt", HunkStyle::kUnified).ends_with("@@ -0,0 +0,0 @@\n"));
  EXPECT_EQ(syntheticAddedFileDiff(r.string(), "missing", HunkStyle::kUnified), "");
  fs::create_directory(r / "sub");
  EXPECT_EQ(syntheticAddedFileDiff(r.string(), "sub", HunkStyle::kUnified), "");
  // A large file is cut at 128 KiB with the marker inside the diff.
  WriteText(r / "big.txt", std::string(200000, 'a'));
  std::string big = syntheticAddedFileDiff(r.string(), "big.txt", HunkStyle::kUnified);
  EXPECT_NE(big.find("@@ -0,0 +1,2 @@\n+" + std::string(131072, 'a') + "\n+...[truncated]\n"), std::string::npos);
}

// Staged, unstaged, deleted, untracked text without final newline, binary, a link out of the
// repository and a FIFO; then the whole diff through the shared routine.
TEST(CollectRepoDiff, EveryKindOfChange) {
  kelvanto::testing::TempDir outside;
  WriteText(outside.path() / "id_rsa", "PRIVATE KEY");
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  InitRepo(r, {{"keep.txt", "a\nb\n"}, {"staged.txt", "s\n"}, {"gone.txt", "g\n"}, {"both.txt", "1\n"}});
  WriteText(r / "keep.txt", "a\nB\n");
  WriteText(r / "staged.txt", "s\nt\n");
  PlainGit(r, {"add", "staged.txt"});
  PlainGit(r, {"rm", "-q", "gone.txt"});
  WriteText(r / "both.txt", "2\n");
  PlainGit(r, {"add", "both.txt"});
  WriteText(r / "both.txt", "3\n");
  WriteText(r / "a.txt", "one\ntwo");
  WriteText(r / "bin.dat", std::string("x\0y", 3) + std::string(10, 'z'));
  fs::create_symlink(outside.path() / "id_rsa", r / "leak");
  ASSERT_EQ(::mkfifo((r / "pipe.go").c_str(), 0600), 0);
  ::chmod((r / "a.txt").c_str(), 0755);

  auto d = collectRepoDiff(GitIn(r), r.string(), ".", 524288, HunkStyle::kUnified);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->truncated);
  const std::string& t = d->text;
  EXPECT_EQ(t.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(t.find("diff --git a/a.txt b/a.txt\nnew file mode 100755\nindex 0000000..0000000\n--- /dev/null\n"
                   "+++ b/a.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n\\ No newline at end of file"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("+++ b/bin.dat\n@@ -0,0 +1 @@\n+Binary file not shown (13 bytes)"), std::string::npos);
  EXPECT_NE(t.find("diff --git a/leak b/leak\nnew file mode 120000\nindex 0000000..0000000\n--- /dev/null\n"
                   "+++ b/leak\n@@ -0,0 +1 @@\n+" +
                   (outside.path() / "id_rsa").string() + "\n\\ No newline at end of file"),
            std::string::npos);
  EXPECT_EQ(t.find("pipe.go"), std::string::npos);
  EXPECT_FALSE(t.ends_with("\n"));

  auto files = parseCodeDiffFiles(t);
  ASSERT_TRUE(files);
  std::vector<std::string> seen;
  for (const CodeDiffFile& f : *files) seen.push_back(f.path + ":" + f.status);
  // Unstaged first, then staged, then untracked in git's order; both.txt once from each diff.
  EXPECT_EQ(seen, (std::vector<std::string>{"both.txt:modified", "keep.txt:modified", "both.txt:modified",
                                            "gone.txt:deleted", "staged.txt:modified", "a.txt:added",
                                            "bin.dat:added", "leak:added"}));

  // One path only.
  auto one = collectRepoDiff(GitIn(r), r.string(), "a.txt", 0, HunkStyle::kPlainCount);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->text.starts_with("diff --git a/a.txt b/a.txt\n"));
  EXPECT_NE(one->text.find("@@ -0,0 +2 @@"), std::string::npos);
}

// Names git quotes or splits badly (blanks, other than ASCII, a backslash) are in both diffs
// and the view names them whole.
TEST(CollectRepoDiff, NamesGitWouldQuote) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  const std::string zh = "\xe4\xb8\xad.txt";
  InitRepo(r, {{"my file.txt", "a\n"}, {zh, "a\n"}, {"back\\slash.txt", "a\n"}});
  for (const std::string& name : {std::string("my file.txt"), zh, std::string("back\\slash.txt")}) {
    WriteText(r / name, "b\n");
  }
  WriteText(r / ("new " + zh), "n\n");
  WriteText(r / "new\\q.txt", "n\n");
  auto d = collectRepoDiff(GitIn(r), r.string(), ".", 0, HunkStyle::kUnified);
  ASSERT_TRUE(d) << d.error().text();
  auto files = parseCodeDiffFiles(d->text);
  ASSERT_TRUE(files);
  std::vector<std::string> seen;
  for (const CodeDiffFile& f : *files) seen.push_back(f.path + ":" + f.status);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"back\\slash.txt:modified", "my file.txt:modified", "new " + zh + ":added",
                                            "new\\q.txt:added", zh + ":modified"}))
      << d->text;
  EXPECT_NE(d->text.find("+++ b/new " + zh + "\n@@ -0,0 +1 @@\n+n"), std::string::npos) << d->text;

  // One file by its name.
  auto one = collectRepoDiff(GitIn(r), r.string(), zh, 0, HunkStyle::kUnified);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_NE(one->text.find("+b"), std::string::npos) << one->text;

  // And the status lists them unquoted.
  Porcelain p = parsePorcelainZ(*runGit(Context::Background(), r.string(), {"status", "--porcelain", "-z"}));
  EXPECT_EQ(p.changes, (std::vector<std::string>{"M back\\slash.txt", "M my file.txt", "M " + zh}));
  EXPECT_EQ(p.untracked, (std::vector<std::string>{"new " + zh, "new\\q.txt"}));
}

TEST(CollectRepoDiff, CleanTreeAndFailures) {
  kelvanto::testing::TempDir dir;
  InitRepo(dir.path(), {{"a.txt", "a\n"}});
  auto clean = collectRepoDiff(GitIn(dir.path()), dir.path().string(), ".", 131072, HunkStyle::kPlainCount);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->text, "");
  EXPECT_FALSE(clean->truncated);
  EXPECT_FALSE(parseCodeDiffFiles(clean->text).has_value());

  kelvanto::testing::TempDir plain;
  auto fail = collectRepoDiff(GitIn(plain.path()), plain.path().string(), ".", 131072, HunkStyle::kPlainCount);
  ASSERT_FALSE(fail);
  EXPECT_TRUE(fail.error().text().starts_with("git diff --: exit status ")) << fail.error().text();
  EXPECT_EQ(fail.error().text().find("core.fsmonitor"), std::string::npos);
}

// Past the cap the text is cut, marked, and reading stops without changing the result.
TEST(CollectRepoDiff, CutsAtTheCap) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  InitRepo(r, {});
  for (int i = 0; i < 12; ++i) WriteText(r / fmt::format("f{:02}.txt", i), std::string(60000, 'a' + i) + "\n");
  auto d = collectRepoDiff(GitIn(r), r.string(), ".", 524288, HunkStyle::kUnified);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(d->text.size(), 524288u + kTruncatedMarker.size());
  EXPECT_TRUE(d->text.ends_with("\n...[truncated]"));
  auto files = parseCodeDiffFiles(d->text);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->back().diff.ends_with("\n...[truncated]"));
  // The same text as joining every file whole and cutting afterwards.
  std::string whole;
  for (int i = 0; i < 12; ++i) {
    std::string piece = syntheticAddedFileDiff(r.string(), fmt::format("f{:02}.txt", i), HunkStyle::kUnified);
    while (piece.ends_with('\n')) piece.pop_back();
    if (i) whole += '\n';
    whole += piece;
  }
  EXPECT_EQ(d->text, whole.substr(0, 524288) + "\n...[truncated]");
}

// The patch goes in on stdin; a check changes nothing, a refused patch reports git's reason.
TEST(RunGitApply, ChecksAndApplies) {
  kelvanto::testing::TempDir dir;
  InitRepo(dir.path(), {{"a.txt", "one\n"}});
  const std::string patch = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";
  ApplyResult check = runGitApply(Context::Background(), dir.path().string(), patch, true);
  ASSERT_TRUE(check.status) << check.err;
  std::ifstream unchanged(dir.path() / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unchanged), {}), "one\n");
  ApplyResult applied = runGitApply(Context::Background(), dir.path().string(), patch, false);
  ASSERT_TRUE(applied.status) << applied.err;
  std::ifstream changed(dir.path() / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(changed), {}), "two\n");
  ApplyResult refused = runGitApply(Context::Background(), dir.path().string(), patch, true);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().text(), "exit status 1");
  EXPECT_NE(refused.err.find("patch does not apply"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace kelvanto::repo
