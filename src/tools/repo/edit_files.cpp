/*
 * Replaces or extends a repository file by building the complete new content in a temporary file
 * in the same directory and renaming that over the target. Until the rename succeeds the target is
 * untouched, and each failure after the temporary file is opened removes it again. The type check
 * works on the name itself without following links, and appending repeats it on the opened
 * descriptor.
 */
#include "tools/repo/edit_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/unique_fd.h"
#include "repo/files.h"

namespace kelvanto::tools::repo {

namespace {

// Returns 0 or the errno of the failed write. A write may take fewer bytes than asked: if 60 of
// 100 are taken, the next round starts at offset 60 with 40 left.
int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Status CheckEditable(const std::string& abs, std::string_view shown, std::string_view label) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Wrap(base::ErrnoError("stat", abs, errno), "{} {}", label, shown);
  }
  if (!S_ISREG(st.st_mode)) return Err("{} {}: {} is not a regular file", label, shown, abs);
  return Ok();
}

Status WriteRepoFile(const std::string& abs, std::string_view shown, std::string_view data, WriteMode mode,
                     std::string_view open_label) {
  KV_TRY(CheckEditable(abs, shown, open_label));
  struct stat old {};
  const bool exists = ::lstat(abs.c_str(), &old) == 0;
  // A new file beside the old one, renamed over it: a file hard-linked from elsewhere (a
  // package store) keeps its content, and a link put in the file's place meanwhile is
  // replaced rather than written through.
  static std::atomic<uint64_t> seq{0};
  const std::filesystem::path target(abs);
  const std::filesystem::path tmp =
      target.parent_path() / fmt::format(".{}.edit-{}-{}", target.filename().string(), ::getpid(), ++seq);
  // O_EXCL makes the open fail if the temporary name is already taken, so nothing existing is
  // overwritten.
  base::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return Wrap(base::ErrnoError("open", abs, errno), "{} {}", open_label, shown);
  auto fail = [&](std::unexpected<Error> e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  // The mode given to open is cut by the umask, so the old bits are set explicitly. The mask drops
  // the file type: 0100755 becomes 0755.
  if (exists && ::fchmod(out.get(), old.st_mode & 07777) != 0) {
    return fail(Wrap(base::ErrnoError("chmod", abs, errno), "{} {}", open_label, shown));
  }
  if (exists && mode == WriteMode::kAppend) {
    // O_NONBLOCK keeps this open from hanging if a FIFO took the name after the first check; fstat
    // then judges what was really opened.
    base::UniqueFd in(::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!in) return fail(Wrap(base::ErrnoError("open", abs, errno), "{} {}", open_label, shown));
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(Err("{} {}: {} is not a regular file", open_label, shown, abs));
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Wrap(base::ErrnoError("read", abs, errno), "{} {}", open_label, shown));
      if (n == 0) break;
      if (int e = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
        return fail(Wrap(base::ErrnoError("write", abs, e), "write {}", shown));
      }
    }
  }
  if (int e = WriteAll(out.get(), data)) return fail(Wrap(base::ErrnoError("write", abs, e), "write {}", shown));
  // A close can report a write error that came late, so it is checked before the rename. release()
  // gives up ownership first, which keeps the destructor from closing the descriptor twice.
  if (::close(out.release()) != 0) return fail(Wrap(base::ErrnoError("write", abs, errno), "write {}", shown));
  if (::rename(tmp.c_str(), abs.c_str()) != 0) {
    return fail(Wrap(base::ErrnoError("write", abs, errno), "write {}", shown));
  }
  return Ok();
}

Result<std::optional<std::string>> ReadWholeFile(const std::string& abs, int64_t cap) {
  auto r = KV_TRY(kelvanto::repo::readLimitedFile(abs, cap));
  // A cut-off text is never handed out, so a caller cannot write a partial file back over the
  // whole one.
  if (r.truncated) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.text));
}

}  // namespace kelvanto::tools::repo
