/*
 * Exercises locked appends on real files in a temporary folder. One test has threads compete for a
 * single file and then parses the result record by record; the other walks through creation mode,
 * symbolic links and a missing parent folder. Contents are read back only after the writers have
 * closed or been joined.
 */
#include "base/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "tests/support/temp_home.h"

namespace kelvanto::base {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::TempDir;

// Each writer appends its records in two writes; the lock must keep every pair together,
// also when writers name the file by different spellings of its path.
TEST(LockedAppendFile, RecordsWrittenInPiecesStayWholeAcrossThreads) {
  TempDir dir;
  // The folder must exist because the system resolves "sub/.." on disk, while the lock key drops
  // it by text alone.
  fs::create_directories(dir.path() / "sub");
  const fs::path file = dir.path() / "log.md";
  constexpr int kThreads = 8, kRecords = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd writers use the plain path and even ones the detour; both normalize to the same lock
      // key.
      const fs::path name = t % 2 ? file : dir.path() / "sub" / ".." / "log.md";
      for (int i = 0; i < kRecords; ++i) {
        auto f = LockedAppendFile::Open(name, kPublicFileMode);
        // A failed ASSERT inside the lambda ends only this thread's work, so the join below still
        // happens.
        ASSERT_TRUE(f) << f.error().text();
        std::string head = "<" + std::to_string(t) + ":";
        ASSERT_TRUE(f->Write(head));
        ASSERT_TRUE(f->Write(std::string(3000, static_cast<char>('a' + t)) + ">\n"));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto text = ReadFile(file);
  ASSERT_TRUE(text);
  std::vector<int> seen(kThreads, 0);
  size_t pos = 0, lines = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    ASSERT_GE(line.size(), 4u);
    // One character is enough for the writer number because kThreads is below 10.
    int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 10);
    EXPECT_EQ(line, "<" + std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t)) + ">")
        << "record of writer " << t << " was interleaved";
    ++seen[t];
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kRecords);
}

TEST(LockedAppendFile, CreatesWithModeAndRefusesALinkWhenAsked) {
  TempDir dir;
  const fs::path file = dir.path() / "a.md";
  {
    auto f = LockedAppendFile::Open(file, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("one"));
    ASSERT_TRUE(f->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only group and other bits are checked, since the umask may clear bits of the requested mode
  // but never adds any.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "created no wider than asked";

  fs::create_symlink(file, dir.path() / "link.md");
  auto refused = LockedAppendFile::Open(dir.path() / "link.md", kPublicFileMode, /*no_follow=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "open " + (dir.path() / "link.md").string() + ": too many levels of symbolic links");
  auto followed = LockedAppendFile::Open(dir.path() / "link.md", kPublicFileMode);
  ASSERT_TRUE(followed);
  ASSERT_TRUE(followed->Write("two"));
  ASSERT_TRUE(followed->Close());
  // "onetwo" shows both that the link led to the same file and that the second open appended
  // instead of truncating.
  EXPECT_EQ(*ReadFile(file), "onetwo");

  // O_CREAT makes only the last path element, so the absent folder "no" gives ENOENT.
  auto missing = LockedAppendFile::Open(dir.path() / "no" / "x.md", kPublicFileMode);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::kNotExist));
}

}  // namespace
}  // namespace kelvanto::base
