/*
 * Builds small archives with PyZip in a fresh temporary folder, extracts them, and compares the
 * resulting tree, file contents and error text with literal expectations. The first two tests call
 * the name-cleaning and root-detection helpers directly; the others go through ExtractZipFile. The
 * destination is created before the extraction, since the extractor requires it to exist. Where a
 * test lists the destination, the archive lies outside it, so the listing shows just what
 * extraction wrote.
 */
#include "archive/zip_extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "archive/entry_path.h"
#include "tests/support/py_zip.h"

namespace kelvanto::archive {
namespace {

namespace fs = std::filesystem;
using testing::PyZip;

// Owns one uniquely named folder for the length of a test; its destructor also runs when a failed
// ASSERT leaves the test early.
class Tmp {
 public:
  Tmp() {
    // mkdtemp fills in the X's in place, so it needs this writable string. The pointer it returns
    // points into the string, and root_ copies the text before the string goes.
    std::string t = (fs::temp_directory_path() / "kv-archive-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
  }
  ~Tmp() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Lists a folder as relative paths, marking folders with "/" and links with "@", so one comparison
// checks both names and kinds. A missing folder gives the same empty set as an empty one. The set
// also hides the iterator's unspecified order.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Tested before is_directory, which follows links: a link to a folder would otherwise be
    // listed as a real folder.
    if (e.is_symlink()) rel += "@";
    else if (e.is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// A file that cannot be opened reads as "", like an empty one, so compare against non-empty text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nullopt means refused. "a/../b" passes because the path never rises above its start, while
// "a/../../x" does. Names that reduce to nothing, such as "a/..", are refused as well.
TEST(SafeEntryPath, CleansOrRefuses) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"a\\b", "a/b"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"/abs", std::nullopt},
      {"\\abs", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"..a/b", "..a/b"},  // a name that merely starts with dots stays inside
  };
  for (const Case& c : cases) EXPECT_EQ(SafeEntryPath(c.name), c.want) << c.name;
}

// The root comes back with its trailing slash. A second top folder, a file at the top, an absolute
// name or an empty list gives "".
TEST(DetectZipRootDir, OneTopFolderOnly) {
  EXPECT_EQ(DetectZipRootDir({"pkg/", "pkg/a", "pkg/b/c"}), "pkg/");
  EXPECT_EQ(DetectZipRootDir({"pkg/a", "other/b"}), "");
  EXPECT_EQ(DetectZipRootDir({"a", "pkg/b"}), "");
  EXPECT_EQ(DetectZipRootDir({"/pkg/a"}), "");
  EXPECT_EQ(DetectZipRootDir({}), "");
}

TEST(ExtractZipFile, StripsTheCommonTopFolderAndKeepsTwo) {
  Tmp tmp;
  PyZip().Dir("repo-main/").File("repo-main/SKILL.md", "hi").File("repo-main/d/x.txt", "x").Write(tmp.root() / "one.zip");
  fs::create_directory(tmp.root() / "one");
  ASSERT_TRUE(ExtractZipFile(tmp.root() / "one.zip", tmp.root() / "one", {.strip_common_root = true}));
  EXPECT_EQ(Tree(tmp.root() / "one"), (std::set<std::string>{"SKILL.md", "d/", "d/x.txt"}));
  EXPECT_EQ(Slurp(tmp.root() / "one/SKILL.md"), "hi");

  // Stripping is requested here too, but a/ and b/ share no top folder, so the names stay whole.
  PyZip().File("a/x", "1").File("b/y", "2").Write(tmp.root() / "two.zip");
  fs::create_directory(tmp.root() / "two");
  ASSERT_TRUE(ExtractZipFile(tmp.root() / "two.zip", tmp.root() / "two", {.strip_common_root = true}));
  EXPECT_EQ(Tree(tmp.root() / "two"), (std::set<std::string>{"a/", "a/x", "b/", "b/y"}));
}

TEST(ExtractZipFile, HostileNamesAndLinksWriteNothingOutside) {
  Tmp tmp;
  // Two levels down, so even "../../escape2.txt" would land inside the temporary folder and be
  // removed with it.
  const fs::path dest = tmp.root() / "box/dest";
  fs::create_directories(dest);
  PyZip()
      .File("../escape.txt", "no")
      .File("../../escape2.txt", "no")
      .File("/tmp/kv-archive-abs-escape.txt", "no")
      .File("C:/drive.txt", "no")
      .Symlink("link", "/etc")
      .File("link/passwd-copy", "no")  // would write through the link if one were made
      .File("ok/kept.txt", "yes")
      .Dir("./")
      .Write(tmp.root() / "evil.zip");
  std::vector<DroppedEntry> dropped;
  ASSERT_TRUE(ExtractZipFile(tmp.root() / "evil.zip", dest, {.dropped = &dropped}));
  // Every entry left out is told, the harmless "./" excepted.
  EXPECT_EQ(dropped, (std::vector<DroppedEntry>{{"../escape.txt", false},
                                                {"../../escape2.txt", false},
                                                {"/tmp/kv-archive-abs-escape.txt", false},
                                                {"C:/drive.txt", false},
                                                {"link", true}}));
  // "link/" is a real folder made for link/passwd-copy, because the link entry itself created
  // nothing.
  EXPECT_EQ(Tree(tmp.root() / "box"), (std::set<std::string>{"dest/", "dest/ok/", "dest/ok/kept.txt", "dest/link/",
                                                              "dest/link/passwd-copy"}));
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  EXPECT_FALSE(fs::exists("/tmp/kv-archive-abs-escape.txt"));
  EXPECT_FALSE(fs::exists(tmp.root() / "escape.txt"));
}

TEST(ExtractZipFile, FilesTakeMode0666UnderTheUmask) {
  Tmp tmp;
  PyZip().File("run.sh", "#!/bin/sh\n", 0755).Write(tmp.root() / "m.zip");
  fs::create_directory(tmp.root() / "m");
  // The umask belongs to the whole process. It is fixed here so the result doesn't depend on the
  // environment, and restored before the assertion, which may return early.
  const mode_t old = ::umask(022);
  Status st = ExtractZipFile(tmp.root() / "m.zip", tmp.root() / "m");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  // 0666 without the bits of 022 is 0644; the 0755 stored in the archive has no effect.
  EXPECT_EQ(fs::status(tmp.root() / "m/run.sh").permissions(), fs::perms(0644));
}

TEST(ExtractZipFile, LimitsCountWrittenBytesAndEntriesAndLeaveNothing) {
  Tmp tmp;
  // a.txt comes first and fits the cap of 1,048,576 bytes; the 3,145,728 zeros then exceed it. An
  // empty tree afterwards shows that files already written are removed too.
  PyZip().File("a.txt", "small").Zeros("b/zeros.bin", 3 << 20).Write(tmp.root() / "big.zip");
  fs::create_directory(tmp.root() / "big");
  Status st = ExtractZipFile(tmp.root() / "big.zip", tmp.root() / "big", {.max_bytes = 1 << 20});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "zip too large: more than 1048576 bytes uncompressed");
  EXPECT_TRUE(is(st.error(), ErrorKind::kTooLarge));
  EXPECT_TRUE(Tree(tmp.root() / "big").empty());

  PyZip many;
  // One entry over kMaxEntries. The files are empty, so the byte cap cannot be what stops the
  // call.
  for (int i = 0; i < 10'001; ++i) many.File("f" + std::to_string(i), "");
  many.Write(tmp.root() / "many.zip");
  fs::create_directory(tmp.root() / "many");
  st = ExtractZipFile(tmp.root() / "many.zip", tmp.root() / "many");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "zip too large: more than 10000 entries");
  EXPECT_TRUE(Tree(tmp.root() / "many").empty());
}

TEST(ExtractZipFile, NotAZip) {
  Tmp tmp;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // extractor opens the file.
  std::ofstream(tmp.root() / "x.zip") << "not a zip";
  Status st = ExtractZipFile(tmp.root() / "x.zip", tmp.root());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("open zip: ")) << st.error().text();
}

}  // namespace
}  // namespace kelvanto::archive
