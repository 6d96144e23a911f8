#pragma once
// File helpers with the modes the system uses and errors that read like
// "open /path: no such file or directory".
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::base {

inline constexpr mode_t kDirMode = 0700;         // every folder the system creates
inline constexpr mode_t kFileMode = 0600;        // data files
inline constexpr mode_t kPublicFileMode = 0644;  // workspace and skill files written by tools
inline constexpr mode_t kExecFileMode = 0755;

// "op path: lower-case reason"; kind kNotExist / kExist / kPermission from errno.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);

Result<std::string> ReadFile(const std::filesystem::path& path);
// Reads a small file the program keeps its state in (a port, a lock holder's name, the
// current user): only a regular file of at most max_bytes, opened without waiting, so a named
// pipe or a device in its place is refused at once ("read <path>: not a regular file") and
// never read. A symbolic link in its place is refused too ("open <path>: too many levels of
// symbolic links") unless follow_links.
Result<std::string> ReadStateFile(const std::filesystem::path& path, size_t max_bytes, bool follow_links = false);
// Creates or truncates, then writes; the mode applies when the file is created.
Status WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode = kFileMode);
// Writes a temporary file in the same folder, syncs it and renames it over the target,
// so a crash never leaves half a file. The result has the given mode.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = kFileMode);
// Creates the folder and all missing parents with the mode ("mkdir path: reason").
Status MkdirAll(const std::filesystem::path& path, mode_t mode = kDirMode);
// Ok(true/false) for exists/missing; an error for any other failure of the lookup.
Result<bool> FileExists(const std::filesystem::path& path);

}  // namespace kelvanto::base
