#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "executil/executil.h"

namespace kelvanto::executil {
namespace {

// Ok when the file is a regular file we may execute.
Status FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", file, errno));
  if (S_ISDIR(st.st_mode)) return ErrKind(ErrorKind::kPermission, "is a directory");
  if ((st.st_mode & 0111) == 0 || ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0)
    return ErrKind(ErrorKind::kPermission, "permission denied");
  return Ok();
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    Status st = FindExecutable(name);
    if (!st) return Wrap(st.error(), "exec: {}", base::Quote(name));
    return name;
  }
  std::string path_value = base::CurrentEnv()->Get("PATH").value_or("");
  if (!name.empty() && !path_value.empty()) {
    for (const std::string& entry : base::Split(path_value, ":")) {
      std::string dir = entry.empty() ? "." : entry;
      std::string candidate = (std::filesystem::path(dir) / name).lexically_normal().string();
      if (!FindExecutable(candidate)) continue;
      // A match through "." or a relative entry depends on where we happen to be; a
      // program planted in a work folder must not shadow the real one.
      if (candidate.front() != '/') {
        return ErrKind(ErrorKind::kPermission,
                       "exec: {}: cannot run executable found relative to current directory",
                       base::Quote(name));
      }
      return candidate;
    }
  }
  return ErrKind(ErrorKind::kNotExist, "exec: {}: executable file not found in $PATH",
                 base::Quote(name));
}

}  // namespace kelvanto::executil
