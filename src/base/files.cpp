#include "base/files.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/ids.h"

namespace kelvanto::base {

namespace {

std::string Reason(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof(buf));
  // System messages start with a capital ("No such file or directory"); error texts here
  // are lower-case throughout, as in "open /x: no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kGeneric;
  }
}


// Writes everything, retrying short writes and interrupts; 0 or the errno.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), Reason(err)), KindOf(err));
}

namespace {

// Appends what is left of `fd` to `out`; refused once it would hold more than `max_bytes`.
Status ReadToEnd(int fd, const std::filesystem::path& path, size_t max_bytes, std::string& out) {
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    if (n == 0) return Ok();
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      return ErrKind(ErrorKind::kInvalid, "read {}: larger than {} bytes", path.string(), max_bytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ErrnoError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  KV_TRY(ReadToEnd(fd.get(), path, std::numeric_limits<size_t>::max(), out));
  return out;
}

Result<std::string> ReadStateFile(const std::filesystem::path& path, size_t max_bytes, bool follow_links,
                                  struct stat* stat_out) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(ErrnoError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return ErrKind(ErrorKind::kInvalid, "read {}: not a regular file", path.string());
  // Refused before a byte is read; the loop below still bounds a file that grows meanwhile.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return ErrKind(ErrorKind::kInvalid, "read {}: larger than {} bytes", path.string(), max_bytes);
  }
  if (stat_out) *stat_out = st;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  KV_TRY(ReadToEnd(fd.get(), path, max_bytes, out));
  return out;
}

Status WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(ErrnoError("open", path, errno));
  if (int e = WriteAll(fd.get(), data)) return std::unexpected(ErrnoError("write", path, e));
  if (int e = fd.Close()) return std::unexpected(ErrnoError("close", path, e));
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + RandomHex(6);

  // Errors name the target, not the temporary file, so they read as for WriteFile.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return std::unexpected(ErrnoError("open", path, errno));
  auto fail = [&](std::string_view op, int e) {
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError(op, path, e));
  };
  if (int e = WriteAll(fd.get(), data)) return fail("write", e);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // The open mode went through the umask; set the exact mode asked for.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (int e = fd.Close()) return fail("close", e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        Error(fmt::format("rename {} {}: {}", tmp.string(), path.string(), Reason(e)), KindOf(e)));
  }
  // Make the rename itself durable. Some file systems refuse fsync on a folder (EINVAL);
  // the file is in place by then, so only real I/O failures are reported.
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0 && ::fsync(dfd.get()) != 0 && errno != EINVAL) {
    return std::unexpected(ErrnoError("sync", dir.empty() ? "." : dir, errno));
  }
  return Ok();
}

Status MkdirAll(const std::filesystem::path& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) KV_TRY(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process made it meanwhile, or the path ends in a slash already handled.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(ErrnoError("mkdir", path, e));
  }
  // mkdir's mode went through the umask; the folders made here get exactly the mode.
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(ErrnoError("chmod", path, errno));
  return Ok();
}

Result<bool> FileExists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  int e = errno;
  // A file standing where a parent folder should be also means "not there".
  if (e == ENOENT || e == ENOTDIR) return false;
  return std::unexpected(ErrnoError("stat", path, e));
}

}  // namespace kelvanto::base
