#pragma once
// File helpers with the modes the system uses and errors that read like
// "open /path: no such file or directory".
#include <sys/stat.h>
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
// The bound of a file the program keeps its state in, unless its reader names another: far
// above any settings, task list or record it writes, far below what would exhaust memory.
inline constexpr size_t kStateFileMaxBytes = 64u << 20;

// Reads a file the program keeps its state in (a port, the current user, the settings, a bot's
// or a session's record): only a regular file of at most max_bytes, opened without waiting, so
// a named pipe or a device in its place is refused at once ("read <path>: not a regular file")
// and never read, and a larger file is refused ("read <path>: larger than N bytes"). A symbolic
// link in its place is refused too ("open <path>: too many levels of symbolic links") unless
// follow_links; followed, what it names must be regular as well. `stat_out`, when given, gets
// the opened file's status.
Result<std::string> ReadStateFile(const std::filesystem::path& path, size_t max_bytes, bool follow_links = false,
                                  struct stat* stat_out = nullptr);
// A file of the data folder the user may have linked elsewhere (settings kept with other
// dotfiles): ReadStateFile within kStateFileMaxBytes, links followed.
inline Result<std::string> ReadDataFile(const std::filesystem::path& path) {
  return ReadStateFile(path, kStateFileMaxBytes, true);
}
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
