/*
 * Checks how LookPath turns a program name into a path, using real files in a temporary folder.
 * The fixture builds two folders that tests put on PATH, and each test sets PATH for its own scope
 * before calling LookPath. Bare names go through the PATH search, while a name holding a slash
 * bypasses it and reports its own reason for failing.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "executil/executil.h"
#include "tests/support/temp_home.h"

namespace kelvanto::executil {
namespace {

namespace fs = std::filesystem;
using testing::ScopedSnapshotEnv;
using testing::TempDir;

void MakeFile(const fs::path& p, fs::perms perms) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  // Replaces the whole mode, so the umask has no say; the temporary stream above has already
  // closed the file.
  fs::permissions(p, perms);
}

class LookPathTest : public ::testing::Test {
 protected:
  // Both folders hold a "prog", so the returned path shows which entry won.
  void SetUp() override {
    MakeFile(root() / "a" / "prog", fs::perms::owner_all);
    MakeFile(root() / "b" / "prog", fs::perms::owner_all);
    MakeFile(root() / "a" / "plain", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root() / "a" / "folder");
  }
  fs::path root() const { return tmp_.path(); }
  TempDir tmp_;
};

TEST_F(LookPathTest, SearchesPathInOrderForExecutableFilesOnly) {
  const std::string a = (root() / "a").string(), b = (root() / "b").string();
  struct Case {
    std::string path_value, name, want;  // want empty: not found
  } cases[] = {
      {a + ":" + b, "prog", a + "/prog"},
      {b + ":" + a, "prog", b + "/prog"},
      {"/nonexistent:" + b + "/", "prog", b + "/prog"},  // trailing slash, missing folder skipped
      {a, "plain", ""},                                  // no execute permission
      {a, "folder", ""},                                 // a folder is not a program
      {"", "prog", ""},
      {a, "", ""},
  };
  // A candidate that fails the check is skipped, not reported: "plain" ends as not found here,
  // though its own reason is permission denied.
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path_value + " name=" + c.name);
    ScopedSnapshotEnv path("PATH", c.path_value);
    Result<std::string> got = LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "exec: \"" + c.name + "\": executable file not found in $PATH");
      EXPECT_TRUE(is(got.error(), ErrorKind::kNotExist));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(LookPathTest, RefusesMatchesThroughRelativeEntries) {
  fs::path old = fs::current_path();
  // Makes "prog" reachable as ./prog; without that the search would end in not found instead of
  // the refusal.
  fs::current_path(root() / "a");
  // An empty entry counts as ".": with "/nonexistent:" the first folder has no match, then
  // "./prog" normalizes to "prog", which lacks a leading slash.
  for (std::string path_value : {":/nonexistent", ".", "/nonexistent:"}) {
    SCOPED_TRACE(path_value);
    ScopedSnapshotEnv path("PATH", path_value);
    Result<std::string> got = LookPath("prog");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "exec: \"prog\": cannot run executable found relative to current directory");
  }
  fs::current_path(old);
}

TEST_F(LookPathTest, NamesWithSlashAreCheckedAsGiven) {
  // PATH leads to the other "prog", so a search made by mistake would return b/prog.
  ScopedSnapshotEnv path("PATH", (root() / "b").string());
  const std::string prog = (root() / "a" / "prog").string();
  ASSERT_TRUE(LookPath(prog));
  EXPECT_EQ(*LookPath(prog), prog);

  const std::string missing = (root() / "a" / "nope").string();
  EXPECT_EQ(LookPath(missing).error().text(),
            "exec: \"" + missing + "\": stat " + missing + ": no such file or directory");
  const std::string plain = (root() / "a" / "plain").string();
  EXPECT_EQ(LookPath(plain).error().text(), "exec: \"" + plain + "\": permission denied");
}

}  // namespace
}  // namespace kelvanto::executil
