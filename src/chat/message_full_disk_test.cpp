// Saving and reading messages on a file system that is full: a small tmpfs mounted in a
// private mount namespace of a child process, so nothing outside the test sees it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "chat/message_record.h"
#include "chat/message_store.h"
#include "tests/support/temp_home.h"

namespace kelvanto::chat {
namespace {

namespace fs = std::filesystem;

constexpr int kCannotMount = 77;

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of our own: directly as root, else inside a user namespace.
bool PrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    (void)WriteProcFile("/proc/self/setgroups", "deny");
    if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct Outcome {
  bool skipped = false;
  std::string text;  // the skip reason, or the failures (empty: passed)
};

// Runs `scenario` in a child with a tmpfs of `bytes` mounted at `dir`. The scenario returns
// its failures as text; the child exits without running this process's destructors.
Outcome RunOnSmallTmpfs(const fs::path& dir, size_t bytes, const std::function<std::string()>& scenario) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
  pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    int code = 0;
    if (!PrivateMounts()) {
      out = std::string("no private mount namespace: ") + std::strerror(errno);
      code = kCannotMount;
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
      out = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      code = kCannotMount;
    } else {
      out = scenario();
      code = out.empty() ? 0 : 1;
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) return {true, text};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {false, text.empty() ? "the scenario ended with status " + std::to_string(status) : text};
  }
  return {false, text};
}

// Fills the file system with one file until a write fails for want of space.
std::string FillUp(const fs::path& filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "open filler failed";
  std::string block(4096, 'f');
  int err = 0;
  for (;;) {
    if (::write(fd, block.data(), block.size()) < 0) {
      err = errno;
      break;
    }
  }
  // Whatever page a short write left half used is filled as well.
  while (::write(fd, "f", 1) == 1) {
  }
  ::close(fd);
  return err == ENOSPC ? "" : std::string("filling stopped on ") + std::strerror(err);
}

size_t BrokenCopies(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".broken-") != std::string::npos) ++n;
  }
  return n;
}

ChatMessageRecord Record(std::string id, size_t size = 40) {
  ChatMessageRecord r;
  r.id = std::move(id);
  r.role = "user";
  r.content = std::string(size, 'x');
  r.timestamp = 1700000000000;
  return r;
}

// The ids of the file as a strict decoder reads it, or a note why it cannot.
std::string IdsOnDisk(const fs::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return "<unreadable>";
  auto records = DecodeMessagesText(*text);
  if (!records) return "<invalid JSON>";
  std::string ids;
  for (const auto& r : *records) ids += r.id + ",";
  return ids;
}

TEST(MessageStoreFullDisk, AFailedSaveLeavesTheFileWholeAndNoCopiesPileUp) {
  kelvanto::testing::TempDir dir;
  Outcome got = RunOnSmallTmpfs(dir.path(), 256 * 1024, [&]() -> std::string {
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    const fs::path file = dir.path() / "messages.json";
    base::ManualClock clock(base::FromUnixMilli(1700000000000));
    {
      MessageStore store(8, &clock);
      for (const char* id : {"m1", "m2", "m3"}) check(bool(store.Append(file, Record(id))), "append before full");
    }
    // A second history whose last save was cut short by a crash, waiting to be repaired.
    const fs::path torn_dir = dir.path() / "torn";
    const fs::path torn = torn_dir / "messages.json";
    check(bool(base::MkdirAll(torn_dir)), "mkdir torn");
    std::string whole = EncodeMessagesFile({Record("t1"), Record("t2")});
    check(bool(base::WriteFile(torn, whole.substr(0, whole.size() - 2) + ",\n  {\"id\": \"t3\", \"con")),
          "write torn");
    std::string filled = FillUp(dir.path() / "filler");
    if (!filled.empty()) return filled;

    MessageStore store(8, &clock);
    Status big = store.Append(file, Record("m4", 64 * 1024));
    check(!big, "a save on a full disk reports its failure");
    if (!big) check(big.error().text().find("o space left on device") != std::string::npos, "cause: " + big.error().text());
    check(IdsOnDisk(file) == "m1,m2,m3,", "after the failed save the file holds " + IdsOnDisk(file));

    // Reads while the disk stays full: every one sees the history, none leaves a copy.
    for (int i = 0; i < 3; ++i) {
      clock.Advance(std::chrono::seconds(1));
      std::string seen;
      MessageStore fresh(8, &clock);
      check(bool(fresh.Read(file, [&](const auto& rs) {
              for (const auto& r : rs) seen += r.id + ",";
            })),
            "read on a full disk");
      check(seen == "m1,m2,m3,", "read " + seen);
      std::string torn_seen;
      check(bool(fresh.Read(torn, [&](const auto& rs) {
              for (const auto& r : rs) torn_seen += r.id + ",";
            })),
            "read of the torn file on a full disk");
      check(torn_seen == "t1,t2,", "torn read " + torn_seen);
    }
    check(IdsOnDisk(torn) == "t1,t2,", "the torn file was repaired once: " + IdsOnDisk(torn));
    check(BrokenCopies(dir.path()) == 0, "copies beside the history: " + std::to_string(BrokenCopies(dir.path())));
    check(BrokenCopies(torn_dir) == 0, "copies beside the torn file: " + std::to_string(BrokenCopies(torn_dir)));

    // With space again the next save goes through.
    std::error_code ec;
    fs::remove(dir.path() / "filler", ec);
    check(bool(store.Append(file, Record("m5"))), "append after space came back");
    check(IdsOnDisk(file) == "m1,m2,m3,m5,", "after space came back " + IdsOnDisk(file));
    return failures;
  });
  if (got.skipped) GTEST_SKIP() << got.text;
  EXPECT_EQ(got.text, "");
}


// A conversation an earlier version saved (no places beside it), its parts photos the page
// leaves out: "n-0" to "n-11".
std::vector<ChatMessageRecord> EarlierConversation() {
  std::vector<ChatMessageRecord> records;
  for (int i = 0; i < 12; ++i) {
    ChatMessageRecord r = Record("n-" + std::to_string(i), 100);
    r.timestamp += i;
    r.parts.push_back(models::MessagePart{.Type = "image_base64", .Base64 = std::string(6000, 'A' + i),
                                          .MediaType = "image/png", .Name = "p.png"});
    records.push_back(std::move(r));
  }
  return records;
}

// Places a walk made while the disk was full could not be written: whatever read them made
// (an older page, a photo, the whole history), the delete that follows, with space or
// without, cuts the file after what it keeps, and nothing later reads them. The same delete
// with space beside it.
TEST(MessageStoreFullDisk, PlacesThatCouldNotBeWrittenAreNeverUsed) {
  struct Case {
    const char* name;
    std::function<std::string(MessageStore&, const fs::path&)> while_full;  // null: no full disk
    bool space_before_delete;
  };
  const Case cases[] = {
      {"the same delete with space", nullptr, true},
      {"a delete while the disk is full", [](MessageStore&, const fs::path&) { return std::string(); }, false},
      {"an older page read while full",
       [](MessageStore& store, const fs::path& file) {
         size_t n = 0;
         Status read = store.ReadBefore(file, 0, "n-6", 3, [&](const auto& page, bool) { n = page.size(); }, nullptr, 1000);
         return read && n == 3 ? std::string() : "the older page did not read\n";
       },
       true},
      {"a left-out photo opened while full",
       [](MessageStore& store, const fs::path& file) {
         auto part = store.ReadPart(file, "n-4", 1700000000004, 0);
         return part && *part && (*part)->Base64 == std::string(6000, 'E') ? std::string() : "the photo did not read\n";
       },
       true},
      {"the whole history read while full, the delete still full",
       [](MessageStore& store, const fs::path& file) {
         size_t n = 0;
         Status read = store.Read(file, [&](const auto& all) { n = all.size(); });
         return read && n == 12 ? std::string() : "the history did not read\n";
       },
       false},
  };
  const auto records = EarlierConversation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvanto::testing::TempDir dir;
    Outcome got = RunOnSmallTmpfs(dir.path(), 512 * 1024, [&]() -> std::string {
      std::string failures;
      auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures += what + "\n";
      };
      const fs::path file = dir.path() / "messages.json";
      const fs::path side = dir.path() / "messages.json.offsets";
      if (!base::WriteFile(file, EncodeMessagesFile(records))) return std::string("write the conversation");
      MessageStore store;
      if (c.while_full) {
        if (std::string filled = FillUp(dir.path() / "filler"); !filled.empty()) return filled;
        failures += c.while_full(store, file);
        check(!fs::exists(side), "places were left beside the file while the disk was full");
        std::error_code ec;
        if (c.space_before_delete) fs::remove(dir.path() / "filler", ec);
      }
      auto cut = store.CutFrom(file, "n-10");
      check(cut && *cut, "the delete: " + (cut ? std::string("not found") : cut.error().text()));
      check(IdsOnDisk(file) == "n-0,n-1,n-2,n-3,n-4,n-5,n-6,n-7,n-8,n-9,", "after the delete " + IdsOnDisk(file));
      std::error_code ec;
      fs::remove(dir.path() / "filler", ec);
      // With space, saves, pages and deletes go on from the file as it is.
      check(bool(store.Append(file, records[11])), "a save after the delete");
      std::string seen;
      check(bool(store.ReadRecent(file, 3, [&](const auto& page) {
              for (const auto& r : page) seen += r.id + ",";
            }, nullptr, 1000)),
            "the newest page");
      check(seen == "n-8,n-9,n-11,", "the newest page holds " + seen);
      cut = store.CutFrom(file, "n-9");
      check(cut && *cut, "a second delete");
      check(IdsOnDisk(file) == "n-0,n-1,n-2,n-3,n-4,n-5,n-6,n-7,n-8,", "after the second delete " + IdsOnDisk(file));
      MessageStore next;
      seen.clear();
      check(bool(next.ReadBefore(file, 0, "n-8", 2, [&](const auto& page, bool) {
              for (const auto& r : page) seen += r.id + ",";
            }, nullptr, 1000)),
            "a page of the next start");
      check(seen == "n-6,n-7,", "the next start's page holds " + seen);
      return failures;
    });
    if (got.skipped) GTEST_SKIP() << got.text;
    EXPECT_EQ(got.text, "");
  }
}

}  // namespace
}  // namespace kelvanto::chat
