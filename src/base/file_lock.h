#pragma once
// Coordination of writers of one file inside this process: a lock per path, and appends made
// whole under it, so two threads never interleave their bytes in the same file.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kelvanto::base {

// Holds the lock of one path until dropped. Paths name the same lock when their absolute,
// lexically normal forms are equal (links are not followed).
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> lock_;
};

// A file opened for appending while its FileLock is held; the lock and the descriptor go
// when the object does.
class LockedAppendFile {
 public:
  // Takes the path's lock, then opens the file for appending, creating it with `mode` when
  // missing. With `no_follow` a symbolic link as the last element is refused (ELOOP).
  // Errors read "open <path>: <reason>".
  static Result<LockedAppendFile> Open(const std::filesystem::path& path, mode_t mode, bool no_follow = false);
  // Appends all of `data`, retrying short writes. Errors read "write <path>: <reason>".
  Status Write(std::string_view data);
  // Closes now; "close <path>: <reason>" when the close reports a failure.
  Status Close();

 private:
  LockedAppendFile(FileLock lock, UniqueFd fd, std::filesystem::path path)
      : lock_(std::move(lock)), fd_(std::move(fd)), path_(std::move(path)) {}
  FileLock lock_;
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace kelvanto::base
