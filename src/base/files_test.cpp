/*
 * Checks the file helpers by their effects on a temporary folder: contents, exact permission bits,
 * leftover names and the full text of errors. Small helpers inspect the disk directly, so a write
 * is not judged only by the reader under test. Tests that depend on permission bits fix the umask
 * first, because the mode given to open or mkdir is filtered through it. Pipes, devices, links and
 * a sparse file stand in for inputs that must be refused without reading them.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "tests/support/temp_home.h"

namespace kelvanto::base {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::TempDir;

// Keeps the permission bits together with set-id and sticky bits, and drops the file type. If stat
// fails, the test is marked failed and the zeroed struct yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads through a stream instead of ReadFile, so the write tests don't depend on it. A file that
// can't be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process umask for one test.
class ScopedUmask {
 public:
  // umask() returns the previous mask while setting the new one, and the destructor puts it back
  // even when an ASSERT leaves the test early. The mask belongs to the whole process, so threads
  // creating files meanwhile would see it too.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ErrnoError, GoStyleTextAndKind) {
  struct Case {
    int err;
    std::string_view text;
    ErrorKind kind;
  };
  // Covers each errno that KindOf maps to a specific kind, plus two that fall through to kGeneric.
  // The texts also pin the lowered first letter of the system message.
  const Case cases[] = {
      {ENOENT, "open /p/x: no such file or directory", ErrorKind::kNotExist},
      {EEXIST, "open /p/x: file exists", ErrorKind::kExist},
      {ENOTEMPTY, "open /p/x: directory not empty", ErrorKind::kExist},
      {EACCES, "open /p/x: permission denied", ErrorKind::kPermission},
      {EPERM, "open /p/x: operation not permitted", ErrorKind::kPermission},
      {ENOTDIR, "open /p/x: not a directory", ErrorKind::kGeneric},
      {EROFS, "open /p/x: read-only file system", ErrorKind::kGeneric},
  };
  for (const Case& c : cases) {
    Error e = ErrnoError("open", "/p/x", c.err);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
  }
}

TEST(ReadFile, RoundTripsBinaryAndLargeContent) {
  TempDir dir;
  // The 204807 bytes take at least four reads of the 65536-byte buffer: three full ones and 8199
  // bytes more.
  std::string data(200 * 1024 + 7, '\0');  // more than one read buffer
  // The pattern repeats only every 251 bytes, which doesn't divide the buffer size, so a lost or
  // repeated buffer would show. It also puts zero bytes in the data, which must not end the
  // string.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(WriteFile(dir.path() / "f.bin", data).has_value());
  auto got = ReadFile(dir.path() / "f.bin");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, data);

  // A size of 0 skips the reserve, and the first read already reports the end.
  ASSERT_TRUE(WriteFile(dir.path() / "empty", "").has_value());
  got = ReadFile(dir.path() / "empty");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST(ReadFile, ReportsOpenAndReadFailures) {
  TempDir dir;
  auto missing = ReadFile(dir.path() / "nope.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + (dir.path() / "nope.json").string() + ": no such file or directory");
  EXPECT_TRUE(is(missing.error(), ErrorKind::kNotExist));

  // Opening a folder read-only succeeds; it is the read that fails, hence "read" and not "open" in
  // the message.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + dir.path().string() + ": is a directory");
}

// A state file is read only when it is a regular file, and never waited for: a named pipe
// in its place (with or without a process holding it open) is refused at once.
TEST(ReadStateFile, ReadsOnlyRegularFilesAndNeverWaits) {
  TempDir dir;
  const fs::path file = dir.path() / "host-port", pipe = dir.path() / "pipe", link = dir.path() / "link";
  ASSERT_TRUE(WriteFile(file, "8080\n"));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(file, link);

  auto read = ReadStateFile(file, 64);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "8080\n");
  EXPECT_EQ(*ReadStateFile(link, 64, /*follow_links=*/true), "8080\n") << "a link is followed when asked";

  // With a writer holding the empty pipe, a blocking read would wait for data instead of seeing
  // the end, so this is the case that could hang. Opening with O_RDWR keeps the test itself from
  // waiting for a peer.
  const int holder = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);  // as a running program holds it
  ASSERT_GE(holder, 0);
  struct Case {
    fs::path path;
    size_t max;
    std::string error;
  } cases[] = {
      {pipe, 64, "read " + pipe.string() + ": not a regular file"},
      {dir.path(), 64, "read " + dir.path().string() + ": not a regular file"},
      {"/dev/null", 64, "read /dev/null: not a regular file"},
      {link, 64, "open " + link.string() + ": too many levels of symbolic links"},
      {file, 4, "read " + file.string() + ": larger than 4 bytes"},
      {dir.path() / "missing", 64, "open " + (dir.path() / "missing").string() + ": no such file or directory"},
  };
  // The link fails at open because follow_links defaults to false. The file holds five bytes, so a
  // bound of 4 refuses it on its reported size.
  for (const Case& c : cases) {
    auto got = ReadStateFile(c.path, c.max);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.error);
  }
  ::close(holder);
}

// A data-folder file: a link the user made to a file elsewhere is read like the file, and
// whatever is not a regular file within the bound is refused at once, through a link or not.
TEST(ReadDataFile, FollowsLinksToFilesAndRefusesEverythingElseAtOnce) {
  TempDir dir;
  const fs::path file = dir.path() / "kelvanto.json", linked = dir.path() / "linked.json";
  ASSERT_TRUE(WriteFile(file, "{\"a\":1}"));
  fs::create_symlink(file, linked);
  for (const fs::path& p : {file, linked}) {
    auto read = ReadDataFile(p);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, "{\"a\":1}");
  }

  const fs::path pipe = dir.path() / "pipe", to_pipe = dir.path() / "to-pipe", to_zero = dir.path() / "to-zero",
                 huge = dir.path() / "huge.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, to_pipe);
  // Reading this device never reaches an end, so the refusal has to come from the file type; its
  // reported size would not stop it.
  fs::create_symlink("/dev/zero", to_zero);
  {
    // Sparse: a gigabyte on paper, nothing on the disk.
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  // The sparse file reports 1073741824 bytes against a bound of 67108864, so the size check
  // refuses it before any buffer is reserved.
  const std::pair<fs::path, std::string> refused[] = {
      {pipe, "read " + pipe.string() + ": not a regular file"},
      {to_pipe, "read " + to_pipe.string() + ": not a regular file"},
      {to_zero, "read " + to_zero.string() + ": not a regular file"},
      {huge, "read " + huge.string() + ": larger than " + std::to_string(kStateFileMaxBytes) + " bytes"},
  };
  for (const auto& [p, error] : refused) {
    auto got = ReadDataFile(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().text(), error);
  }
}

TEST(WriteFile, CreatesWithModeAndTruncates) {
  TempDir dir;
  // A mask of 022 takes nothing from 0600 or 0755, so the modes checked below are exactly those
  // requested.
  ScopedUmask umask(022);
  fs::path p = dir.path() / "a.txt";
  ASSERT_TRUE(WriteFile(p, "a long first version").has_value());
  EXPECT_EQ(ModeOf(p), kFileMode);
  ASSERT_TRUE(WriteFile(p, "short").has_value());
  // Without truncation the tail of the older text would remain, giving "shortg first version".
  EXPECT_EQ(Slurp(p), "short");

  fs::path pub = dir.path() / "b.sh";
  ASSERT_TRUE(WriteFile(pub, "#!/bin/sh\n", kExecFileMode).has_value());
  EXPECT_EQ(ModeOf(pub), kExecFileMode);

  auto st = WriteFile(dir.path() / "missing" / "x", "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "open " + (dir.path() / "missing" / "x").string() + ": no such file or directory");
  EXPECT_TRUE(is(st.error(), ErrorKind::kNotExist));
}

TEST(WriteFileAtomic, ReplacesContentWithExactModeAndLeavesNoTemp) {
  TempDir dir;
  ScopedUmask umask(077);  // would narrow 0644 if the mode were left to open()
  fs::path p = dir.path() / "kelvanto.json";
  ASSERT_TRUE(WriteFile(p, "old content that is longer").has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "{}", kPublicFileMode).has_value());
  EXPECT_EQ(Slurp(p), "{}");
  EXPECT_EQ(ModeOf(p), kPublicFileMode);
  ASSERT_TRUE(WriteFileAtomic(p, "{\"a\":1}").has_value());
  // The mode comes from the argument, not from the file being replaced, which was 0644 until now.
  EXPECT_EQ(ModeOf(p), kFileMode);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"kelvanto.json"});
}

TEST(WriteFileAtomic, FailuresNameTheTargetAndRemoveTheTemp) {
  TempDir dir;
  fs::path missing = dir.path() / "missing" / "x.json";
  auto st = WriteFileAtomic(missing, "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "open " + missing.string() + ": no such file or directory");
  EXPECT_TRUE(is(st.error(), ErrorKind::kNotExist));

  // The rename fails when a non-empty folder stands at the target.
  fs::create_directories(dir.path() / "busy" / "inner");
  // The temporary file is created beside "busy", so the listing below would reveal it if the
  // failed rename left it behind.
  st = WriteFileAtomic(dir.path() / "busy", "data");
  ASSERT_FALSE(st.has_value());
  // Only the start is compared because the message contains the temporary name with its random
  // suffix.
  EXPECT_TRUE(st.error().text().starts_with("rename ")) << st.error().text();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"busy"});
}

TEST(MkdirAll, CreatesParentsWithExactModeAndLeavesExistingAlone) {
  TempDir dir;
  fs::path existing = dir.path() / "pre";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms(0755));
  ScopedUmask umask(0277);  // mkdir alone would give 0500
  // Each level gets its exact mode before the next is made inside it; left at 0500, "a" would
  // refuse an ordinary user the creation of "b".
  fs::path deep = existing / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep).has_value());
  EXPECT_EQ(ModeOf(existing / "a"), kDirMode);
  EXPECT_EQ(ModeOf(existing / "a" / "b"), kDirMode);
  EXPECT_EQ(ModeOf(deep), kDirMode);
  EXPECT_EQ(ModeOf(existing), 0755u);  // folders already there keep their mode

  EXPECT_TRUE(MkdirAll(deep).has_value());  // existing folder is fine
  // The parent of "slash/" is "slash", which the recursion creates. The outer mkdir then gets
  // EEXIST and accepts the folder it finds.
  EXPECT_TRUE(MkdirAll(dir.path() / "slash" / "").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "slash"));
}

TEST(MkdirAll, FileInTheWayIsNotADirectory) {
  TempDir dir;
  fs::path file = dir.path() / "f";
  ASSERT_TRUE(WriteFile(file, "x").has_value());
  auto st = MkdirAll(file);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "mkdir " + file.string() + ": not a directory");

  // Lookups below a plain file fail, so the recursion climbs until stat succeeds on the file
  // itself. The error therefore names that file and not the path asked for.
  st = MkdirAll(file / "sub" / "deeper");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "mkdir " + file.string() + ": not a directory");
}

TEST(FileExists, FilesFoldersAndMissingPaths) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() / "f", "x").has_value());
  auto r = FileExists(dir.path() / "f");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  r = FileExists(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  r = FileExists(dir.path() / "nope");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // Here stat fails with ENOTDIR instead of ENOENT, and both count as missing.
  r = FileExists(dir.path() / "f" / "under-a-file");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace kelvanto::base
