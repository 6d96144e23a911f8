/*
 * Moves bytes to and from files at explicit offsets and turns stretches of message text into
 * records. The open helpers check the file's type on the descriptor they have just opened, so the
 * answer holds for the file that later reads or writes reach, even if the path is replaced
 * meanwhile. Reads and writes leave the descriptor's own position alone, and failures come back as
 * error values.
 */
#include "chat/message_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace kelvanto::chat {

// Short writes are continued from where they stopped. On an error the bytes already written stay
// in the file.
Status WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Ok();
}

Status ReadAt(int fd, const std::filesystem::path& file, char* buf, size_t n, size_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", file, errno));
    }
    // End of file returns 0, not an error; without this exit the loop would spin with `n` never
    // shrinking.
    if (got == 0) return Err("read {}: the file changed while it was being read", file.string());
    buf += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<size_t>(got);
  }
  return Ok();
}

Result<base::UniqueFd> OpenRegular(const std::filesystem::path& file, struct stat& st) {
  // O_NONBLOCK lets the open of a named pipe without a writer return at once, so the type check
  // below can refuse it.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", file, errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return ErrKind(ErrorKind::kInvalid, "read {}: not a regular file", file.string());
  return fd;
}

Result<base::UniqueFd> OpenRegularToWrite(const std::filesystem::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", file, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return ErrKind(ErrorKind::kInvalid, "write {}: not a regular file", file.string());
  // A second name is someone else's file (or a copy of ours kept elsewhere): never written.
  if (st.st_nlink != 1) return ErrKind(ErrorKind::kInvalid, "write {}: the file has other names", file.string());
  return fd;
}

Status DecodeRecords(std::string_view text, size_t count, std::vector<ChatMessageRecord>& out,
                     size_t part_max) {
  std::string array;
  array += '[';
  if (part_max == kWholeParts) {
    array.reserve(text.size() + 2);
    array += text;
  } else {
    AppendElided(array, text, part_max);
  }
  array += ']';
  auto records = KV_TRY(DecodeMessagesText(array, part_max));
  // Checked before `out` is touched: on a mismatch or a failed decode the caller's records stay as
  // they were.
  if (records.size() != count) {
    return ErrKind(ErrorKind::kInvalid, "{} records where the layout shows {}", records.size(), count);
  }
  for (ChatMessageRecord& r : records) out.push_back(std::move(r));
  return Ok();
}

Status Damaged(const std::filesystem::path& file, const Damage& found, Damage* damage) {
  // With nothing found, `*damage` is not written and keeps its earlier value.
  if (!found) return Ok();
  if (damage) {
    *damage = found;
    return Ok();
  }
  return ErrKind(ErrorKind::kInvalid, "parse messages: {}", found.Text(file.string()));
}

}  // namespace kelvanto::chat
