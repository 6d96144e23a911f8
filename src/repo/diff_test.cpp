// The working-tree diff on real repositories.
#include "repo/diff.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "repo/git.h"
#include "repo/test_util.h"
#include "repo/tools_git.h"
#include "tests/support/temp_home.h"

namespace kelvanto::repo {
namespace {

namespace fs = std::filesystem;
using testutil::GitOutput;
using testutil::InitRepo;
using testutil::PlainGit;
using testutil::WriteText;

// The top of the work tree holding `folder`, as the repository check finds it.
std::string Top(const fs::path& folder) {
  auto check = CheckRepository(Context::Background(), folder.string());
  return check && check->repository ? check->top : folder.string();
}

DiffGitRunner GitIn(const fs::path& root) {
  return [root](const std::vector<std::vector<std::string>>& commands) {
    return runGits(Context::Background(), root.string(), commands);
  };
}

// The file list, with git's counts of the untracked files.
UntrackedCounter Listing(const fs::path& root) {
  return [root](const std::vector<std::string>& names) {
    return untrackedNumstat(Context::Background(), root.string(), names);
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

  auto d = collectRepoDiff(GitIn(r), Top(r), ".", 524288, HunkStyle::kUnified);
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
  auto one = collectRepoDiff(GitIn(r), Top(r), "a.txt", 0, HunkStyle::kPlainCount);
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
  auto d = collectRepoDiff(GitIn(r), Top(r), ".", 0, HunkStyle::kUnified);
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
  auto one = collectRepoDiff(GitIn(r), Top(r), zh, 0, HunkStyle::kUnified);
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
  auto clean = collectRepoDiff(GitIn(dir.path()), Top(dir.path()), ".", 131072, HunkStyle::kPlainCount);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->text, "");
  EXPECT_FALSE(clean->truncated);
  EXPECT_FALSE(parseCodeDiffFiles(clean->text).has_value());

  kelvanto::testing::TempDir plain;
  auto fail = collectRepoDiff(GitIn(plain.path()), Top(plain.path()), ".", 131072, HunkStyle::kPlainCount);
  ASSERT_FALSE(fail);
  EXPECT_TRUE(fail.error().text().starts_with("git diff --no-relative --find-renames --: exit status ")) << fail.error().text();
  EXPECT_EQ(fail.error().text().find("core.fsmonitor"), std::string::npos);
}

// Past the cap the text is cut, marked, and reading stops without changing the result.
TEST(CollectRepoDiff, CutsAtTheCap) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  InitRepo(r, {});
  for (int i = 0; i < 12; ++i) WriteText(r / fmt::format("f{:02}.txt", i), std::string(60000, 'a' + i) + "\n");
  auto d = collectRepoDiff(GitIn(r), Top(r), ".", 524288, HunkStyle::kUnified);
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

// The panel's list: "<path> <status> +<added> -<deleted>" for each entry.
std::vector<std::string> Listed(const std::vector<CodeDiffFile>& files) {
  std::vector<std::string> out;
  for (const CodeDiffFile& f : files) {
    out.push_back(fmt::format("{} {} +{} -{}{}", f.path, f.status, f.additions, f.deletions,
                              f.oldPath.empty() ? "" : " from " + f.oldPath));
  }
  return out;
}

// Lines of SQL, Lua or Markdown that begin "-- " or "++ " are changed lines, never file
// headers; a rename is one entry. The list comes from git's records and the text's own pieces
// read the same.
TEST(CodeDiffList, LinesThatLookLikeHeadersAreChanges) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  InitRepo(r, {{"drop.sql", "create table t;\n-- end\n"},
               {"notes.lua", "x = 1\n-- old note\ny = 2\n"},
               {"README.md", "readme\n"},
               {"old.txt", "kept\n"}});
  PlainGit(r, {"rm", "-q", "drop.sql"});
  PlainGit(r, {"mv", "old.txt", "moved.txt"});
  WriteText(r / "notes.lua", "x = 1\ny = 2\n");
  WriteText(r / "new.md", "++ b/README.md\n-- c\n");
  // Plain git: the deleted "-- end" reads "--- end" inside the hunk; the counts git gives.
  EXPECT_NE(GitOutput(r, {"diff", "--cached"}).find("\n-create table t;\n--- end\n"), std::string::npos);
  EXPECT_EQ(GitOutput(r, {"diff", "--numstat"}), "0\t1\tnotes.lua\n");
  EXPECT_EQ(GitOutput(r, {"diff", "--cached", "--numstat"}), "0\t2\tdrop.sql\n0\t0\told.txt => moved.txt\n");

  auto d = collectRepoDiff(GitIn(r), Top(r), ".", 0, HunkStyle::kUnified, Listing(r));
  ASSERT_TRUE(d) << d.error().text();
  const std::vector<std::string> want = {"notes.lua modified +0 -1", "drop.sql deleted +0 -2",
                                         "moved.txt renamed +0 -0 from old.txt", "new.md added +2 -0"};
  EXPECT_EQ(Listed(d->files), want) << d->text;
  auto pieces = parseCodeDiffFiles(d->text);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(Listed(*pieces), want);
  ASSERT_EQ(d->files.size(), 4u);
  EXPECT_TRUE(d->files[1].diff.starts_with("diff --git a/drop.sql b/drop.sql\n")) << d->files[1].diff;
  EXPECT_TRUE(d->files[1].diff.ends_with("\n--- end")) << d->files[1].diff;
  EXPECT_TRUE(d->files[3].diff.ends_with("\n+++ b/README.md\n+-- c")) << d->files[3].diff;

  // An untracked name holding a line break cannot forge a header in the text.
  WriteText(r / "x\ndiff --git a/forged b/forged", "n\n");
  auto forged = collectRepoDiff(GitIn(r), Top(r), ".", 0, HunkStyle::kUnified, Listing(r));
  ASSERT_TRUE(forged) << forged.error().text();
  auto forged_pieces = parseCodeDiffFiles(forged->text);
  ASSERT_TRUE(forged_pieces);
  EXPECT_EQ(Listed(*forged_pieces), Listed(forged->files));
  EXPECT_EQ(forged->files.back().path, "x\ndiff --git a/forged b/forged");
}

// Counts are git's own: a tab in a name (numstat leaves it unquoted) keeps that file's counts
// and those after it; an untracked file counts whole, however much of it the text shows, and a
// binary one, by its content or its attributes, counts no lines, as git shows "-".
TEST(CodeDiffList, CountsAreGitsOwn) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  InitRepo(r, {{"a\tb.txt", "1\n"}, {"z.txt", "1\n"}, {"m.txt", "1\n"}, {".gitattributes", "*.svg binary\n"}});
  WriteText(r / "a\tb.txt", "1\n2\n3\n");
  WriteText(r / "z.txt", "2\n");
  WriteText(r / "s\tt.txt", "s\n");
  PlainGit(r, {"add", "s\tt.txt"});
  WriteText(r / "m.txt", "1\n2\n");
  PlainGit(r, {"add", "m.txt"});
  std::string big;
  for (int i = 0; i < 60000; ++i) big += std::to_string(i) + "\n";
  WriteText(r / "big.txt", big);
  WriteText(r / "bin.dat", std::string("a\0b\n", 4));
  WriteText(r / "pic.svg", "<svg>\n</svg>\n");
  WriteText(r / "n\tm.txt", "x\ny");
  EXPECT_EQ(GitOutput(r, {"diff", "--numstat"}), "2\t0\t\"a\\tb.txt\"\n1\t1\tz.txt\n");

  auto d = collectRepoDiff(GitIn(r), Top(r), ".", 524288, HunkStyle::kUnified, Listing(r));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->truncated);
  EXPECT_EQ(Listed(d->files), (std::vector<std::string>{"a\tb.txt modified +2 -0", "z.txt modified +1 -1",
                                                        "m.txt modified +1 -0", "s\tt.txt added +1 -0",
                                                        "big.txt added +60000 -0", "bin.dat added +0 -0",
                                                        "n\tm.txt added +2 -0", "pic.svg added +0 -0"}))
      << d->text;
  // The text shows the untracked file cut; the list still counts what git counts.
  ASSERT_EQ(d->files.size(), 8u);
  EXPECT_NE(d->files[4].diff.find("...[truncated]"), std::string::npos);
  // The repository's own index never holds them.
  EXPECT_EQ(GitOutput(r, {"ls-files"}), ".gitattributes\n\"a\\tb.txt\"\nm.txt\n\"s\\tt.txt\"\nz.txt\n");
}

// A file in merge conflict is listed as one; a submodule whose HEAD moved is a change of its
// recorded commit, read without running anything in the submodule.
TEST(CodeDiffList, ConflictsAndSubmodulePointers) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path() / "r";
  fs::create_directories(r);
  InitRepo(r, {{"f.txt", "a\n"}, {"k.txt", "k\n"}});
  PlainGit(r, {"switch", "-q", "-c", "other"});
  WriteText(r / "f.txt", "b\n");
  PlainGit(r, {"commit", "-q", "-am", "other"});
  PlainGit(r, {"switch", "-q", "main"});
  WriteText(r / "f.txt", "c\n");
  PlainGit(r, {"commit", "-q", "-am", "main"});
  PlainGit(r, {"config", "user.name", "t"});
  PlainGit(r, {"config", "user.email", "t@example.com"});
  EXPECT_EQ(GitOutput(r, {"merge", "-q", "other"}), "<failed>");
  WriteText(r / "k.txt", "k\nk2\n");
  EXPECT_EQ(GitOutput(r, {"status", "--porcelain"}), "UU f.txt\n M k.txt\n");

  auto d = collectRepoDiff(GitIn(r), Top(r), ".", 0, HunkStyle::kUnified, Listing(r));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(Listed(d->files), (std::vector<std::string>{"f.txt conflicted +4 -0", "k.txt modified +1 -0"})) << d->text;
  EXPECT_TRUE(d->files[0].diff.starts_with("diff --cc f.txt\n")) << d->files[0].diff;
  EXPECT_NE(d->files[0].diff.find("* Unmerged path f.txt"), std::string::npos) << d->files[0].diff;
  auto st = repoStatus(Context::Background(), r.string());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ((*st)["changes"], base::Json::array({"M k.txt", "UU f.txt"}));

  // A superproject whose submodule has moved on; the submodule's own configuration names a
  // program that would leave a mark if anything ran git inside it.
  const fs::path lib = dir.path() / "lib", super = dir.path() / "super", mark = dir.path() / "ran";
  fs::create_directories(lib);
  fs::create_directories(super);
  InitRepo(lib, {{"l.txt", "l\n"}});
  InitRepo(super, {{"s.txt", "s\n"}});
  PlainGit(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  PlainGit(super, {"commit", "-q", "-m", "lib"});
  const std::string before = GitOutput(super / "lib", {"rev-parse", "HEAD"});
  PlainGit(super / "lib", {"commit", "-q", "--allow-empty", "-m", "next"});
  const std::string after = GitOutput(super / "lib", {"rev-parse", "HEAD"});
  PlainGit(super / "lib", {"config", "core.fsmonitor", "touch " + mark.string() + "; false"});
  EXPECT_EQ(GitOutput(super, {"status", "--porcelain", "--ignore-submodules=dirty"}), " M lib\n");
  fs::remove(mark);

  auto sub = collectRepoDiff(GitIn(super), Top(super), ".", 0, HunkStyle::kUnified, Listing(super));
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(Listed(sub->files), std::vector<std::string>{"lib modified +1 -1"});
  EXPECT_NE(sub->text.find("-Subproject commit " + before.substr(0, 40) + "\n+Subproject commit " + after.substr(0, 40)),
            std::string::npos)
      << sub->text;
  auto sub_status = repoStatus(Context::Background(), super.string());
  ASSERT_TRUE(sub_status) << sub_status.error().text();
  EXPECT_EQ((*sub_status)["changes"], base::Json::array({"M lib"}));
  EXPECT_EQ((*sub_status)["dirty"], true);
  EXPECT_FALSE(fs::exists(mark)) << "a program of the submodule ran";
}

// The user's display settings do not reshape what is read, and a folder below the top names
// every entry, tracked or not, from the top of the work tree.
TEST(CodeDiffList, DisplaySettingsAndAFolderBelowTheTop) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  InitRepo(r, {{"top.txt", "t\n"}, {"sub/a.txt", "a\n"}});
  WriteText(r / "top.txt", "t2\n");
  WriteText(r / "sub/a.txt", "a2\n");
  WriteText(r / "new.txt", "n\n");
  WriteText(r / "sub/new.txt", "n\n");
  const std::vector<std::string> want = {"sub/a.txt modified +1 -1", "top.txt modified +1 -1", "new.txt added +1 -0",
                                         "sub/new.txt added +1 -0"};
  const base::Json changes = base::Json::array({"M sub/a.txt", "M top.txt"});
  const base::Json untracked = base::Json::array({"new.txt", "sub/new.txt"});
  // The ordinary case: from the top, no settings.
  auto plain = collectRepoDiff(GitIn(r), Top(r), ".", 0, HunkStyle::kUnified, Listing(r));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(Listed(plain->files), want);

  for (const auto& [key, value] : {std::pair{"status.showUntrackedFiles", "no"}, std::pair{"diff.relative", "true"},
                                   std::pair{"column.ui", "always"}, std::pair{"diff.renames", "false"}}) {
    PlainGit(r, {"config", key, value});
  }
  EXPECT_EQ(GitOutput(r, {"status", "--porcelain"}), " M sub/a.txt\n M top.txt\n") << "plain git hides new files";
  EXPECT_EQ(GitOutput(r / "sub", {"diff", "--name-only"}), "a.txt\n") << "plain git drops top.txt";

  for (const fs::path& folder : {r, r / "sub"}) {
    SCOPED_TRACE(folder.string());
    auto d = collectRepoDiff(GitIn(folder), Top(folder), ".", 0, HunkStyle::kUnified, Listing(folder));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(Listed(d->files), want);
    EXPECT_NE(d->text.find("+++ b/sub/new.txt\n"), std::string::npos) << d->text;
    auto st = repoStatus(Context::Background(), folder.string());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ((*st)["changes"], changes);
    EXPECT_EQ((*st)["untracked"], untracked);
  }
}

// A status git refuses to give (a value a newer git takes) is an error, never a clean tree.
TEST(CodeDiffList, GitsFailureIsAnError) {
  kelvanto::testing::TempDir dir;
  const fs::path r = dir.path();
  InitRepo(r, {{"a.txt", "a\n"}});
  WriteText(r / "a.txt", "b\n");
  auto ok = repoStatus(Context::Background(), r.string());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["dirty"], true);

  PlainGit(r, {"config", "status.showUntrackedFiles", "false"});
  EXPECT_EQ(GitOutput(r, {"status", "--porcelain"}), "<failed>");
  auto failed = repoStatus(Context::Background(), r.string());
  ASSERT_FALSE(failed) << *failed;
  EXPECT_NE(failed.error().text().find("exit status 128"), std::string::npos) << failed.error().text();
  EXPECT_NE(failed.error().text().find("status.showuntrackedfiles"), std::string::npos) << failed.error().text();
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
