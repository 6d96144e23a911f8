/*
 * Reads a regular file into a string, up to a byte limit, and gives no value on failure; the
 * descriptor closes on every return path.
 */
#include "workspace/read_file.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvanto::workspace::detail {

using base::UniqueFd;

std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; it is rejected just below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::string data;
  // The size is just a hint for reserving memory; the loop reads until end of file or the limit.
  size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  data.reserve(std::min(expected, max_bytes));
  char buf[16384];
  while (data.size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - data.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace kelvanto::workspace::detail
