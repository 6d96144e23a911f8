#include "tools/repo/edit_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/unique_fd.h"
#include "repo/files.h"

namespace kelvanto::tools::repo {

Status WriteRepoFile(const std::string& abs, std::string_view shown, std::string_view data, WriteMode mode,
                     std::string_view open_label) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                    (mode == WriteMode::kAppend ? O_APPEND : O_TRUNC);
  base::UniqueFd fd(::open(abs.c_str(), flags, 0644));
  if (!fd) return Wrap(base::ErrnoError("open", abs, errno), "{} {}", open_label, shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Wrap(base::ErrnoError("stat", abs, errno), "{} {}", open_label, shown);
  if (!S_ISREG(st.st_mode)) return Err("{} {}: {} is not a regular file", open_label, shown, abs);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(base::ErrnoError("write", abs, errno), "write {}", shown);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::optional<std::string>> ReadWholeFile(const std::string& abs, int64_t cap) {
  auto r = KV_TRY(kelvanto::repo::readLimitedFile(abs, cap));
  if (r.truncated) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.text));
}

}  // namespace kelvanto::tools::repo
