/*
 * Serializes appends to one path among the threads of this process. A table of weak pointers gives
 * holders of the same key the same mutex, and FileLock keeps that mutex alive and locked.
 * LockedAppendFile carries the lock with the descriptor from Open through its writes until it is
 * destroyed.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/files.h"

namespace kelvanto::base {

namespace {

std::string LockKey(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

// Locks live while someone holds them; dead entries are swept as the table grows.
std::shared_ptr<std::mutex> LockFor(const std::filesystem::path& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  static size_t sweep_at = 64;
  std::string key = LockKey(path);
  std::lock_guard lock(table_mu);
  std::weak_ptr<std::mutex>& slot = table[key];
  std::shared_ptr<std::mutex> mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  // The entry just looked up survives the sweep because mu still owns its mutex. With 50 live
  // entries left, the next sweep waits for 100, which spreads the cost over many insertions.
  if (table.size() >= sweep_at) {
    std::erase_if(table, [](const auto& e) { return e.second.expired(); });
    sweep_at = std::max<size_t>(64, table.size() * 2);
  }
  return mu;
}

}  // namespace

// mu_ is declared before lock_, so the mutex exists before it is locked and is unlocked before
// this reference to it goes.
FileLock::FileLock(const std::filesystem::path& path) : mu_(LockFor(path)), lock_(*mu_) {}

Result<LockedAppendFile> LockedAppendFile::Open(const std::filesystem::path& path, mode_t mode, bool no_follow) {
  FileLock lock(path);
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (fd.get() < 0) return std::unexpected(ErrnoError("open", path, errno));
  return LockedAppendFile(std::move(lock), std::move(fd), path);
}

Status LockedAppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status LockedAppendFile::Close() {
  // Only the descriptor goes here; the path stays locked until the object is destroyed.
  if (int e = fd_.Close()) return std::unexpected(ErrnoError("close", path_, e));
  return Ok();
}

}  // namespace kelvanto::base
