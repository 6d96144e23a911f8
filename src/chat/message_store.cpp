#include "chat/message_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace kelvanto::chat {

namespace {

int64_t Nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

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

// The start and end of a file in our own layout (EncodeMessagesFile): only such a file takes
// an append, so the file never mixes two layouts.
constexpr std::string_view kOwnHead = "[\n  {";
constexpr std::string_view kOwnTail = "\n  }\n]";

bool InOwnLayout(std::string_view text) { return text.starts_with(kOwnHead) && text.ends_with(kOwnTail); }

// Writes `data` to a new file beside `file` and syncs it; the temporary path, removed again
// on failure.
Result<std::filesystem::path> WriteSibling(const std::filesystem::path& file, std::string_view data) {
  std::filesystem::path tmp = file;
  tmp += ".tmp-" + base::RandomHex(6);
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", file, errno));
  Status wrote = WriteAllAt(fd.get(), data, 0);
  int err = 0;
  if (!wrote) {
    err = -1;
  } else if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), base::kFileMode) != 0) {
    err = errno;
  } else if (int e = fd.Close()) {
    err = e;
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    if (err < 0) return std::unexpected(Error(fmt::format("write {}: {}", file.string(), wrote.error().text())));
    return std::unexpected(base::ErrnoError("write", file, err));
  }
  return tmp;
}

// Closes the array right after the last complete record in the file itself: the tail goes,
// then "\n]" lands in space the file already holds. Needs no free space, so it works on a
// full disk; a crash in between leaves an open array, which the next read closes again.
Status CloseInPlace(const std::filesystem::path& file, size_t cut, size_t expected_size) {
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", file, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", file, errno));
  if (static_cast<size_t>(st.st_size) != expected_size) return Err("repair {}: the file changed", file.string());
  if (::ftruncate(fd.get(), static_cast<off_t>(cut)) != 0) return std::unexpected(base::ErrnoError("truncate", file, errno));
  KV_TRY(WriteAllAt(fd.get(), "\n]", static_cast<off_t>(cut)));
  if (::fdatasync(fd.get()) != 0) return std::unexpected(base::ErrnoError("sync", file, errno));
  return Ok();
}

}  // namespace

MessageStore::MessageStore(size_t cached_sessions, const base::Clock* clock)
    : capacity_(cached_sessions == 0 ? 1 : cached_sessions), clock_(clock) {}

Result<MessageStore::Stamp> MessageStore::StampOf(const Path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Stamp{};
    return std::unexpected(base::ErrnoError("stat", file, errno));
  }
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

std::mutex& MessageStore::fileLock(const std::string& key) {
  std::lock_guard lock(locksMu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.emplace(key, std::make_unique<std::mutex>()).first;
  return *it->second;
}

void MessageStore::remember(const std::string& key, std::shared_ptr<History> h) {
  std::lock_guard lock(cacheMu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == key) {
      cache_.erase(it);
      break;
    }
  }
  cache_.emplace_front(key, std::move(h));
  while (cache_.size() > capacity_) cache_.pop_back();
}

void MessageStore::drop(const std::string& key) {
  std::lock_guard lock(cacheMu_);
  std::erase_if(cache_, [&](const auto& entry) { return entry.first == key; });
}

void MessageStore::Forget(const Path& path) {
  std::string prefix = path.string();
  std::lock_guard lock(cacheMu_);
  std::erase_if(cache_, [&](const auto& entry) {
    return entry.first == prefix || (entry.first.starts_with(prefix) && entry.first[prefix.size()] == '/');
  });
}

Result<std::shared_ptr<MessageStore::History>> MessageStore::load(const Path& file) {
  const std::string key = file.string();
  Stamp stamp = KV_TRY(StampOf(file));
  {
    std::lock_guard lock(cacheMu_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first != key) continue;
      if (it->second->stamp == stamp) {
        cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().second;
      }
      cache_.erase(it);
      break;
    }
  }
  auto h = KV_TRY(readFromDisk(file));
  remember(key, h);
  return h;
}

Result<std::shared_ptr<MessageStore::History>> MessageStore::readFromDisk(const Path& file) {
  auto h = std::make_shared<History>();
  // A named pipe or a device in the file's place is refused, never waited on or read whole.
  struct stat st;
  auto read = base::ReadStateFile(file, kMessagesMaxBytes, /*follow_links=*/true, &st);
  if (!read) {
    if (is(read.error(), ErrorKind::kNotExist)) return h;
    return Wrap(read.error(), "read messages");
  }
  const std::string text = std::move(*read);
  h->stamp = Stamp{true, st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};

  auto records = DecodeMessagesText(text);
  if (records) {
    h->records = std::move(*records);
    // The decoder took the whole text (trailing bytes and NULs fail it).
    h->appendable = !h->records.empty() && InOwnLayout(text);
    return h;
  }
  // A save cut short leaves the complete records and an unfinished tail: close the array
  // after the last complete record. Anything else is damage that is reported, not guessed at.
  auto cut = InterruptedAppendCut(text);
  if (!cut) return Wrap(records.error(), "parse messages");
  std::string repaired = text.substr(0, *cut) + "\n]";
  auto kept_records = DecodeMessagesText(repaired);
  if (!kept_records) return Wrap(records.error(), "parse messages");
  h->records = std::move(*kept_records);

  if (auto fixed = repair(file, text, repaired, *cut); !fixed) {
    // The records are good in memory; the next save writes the whole file.
    log::Warn().Str("path", file.string()).Err(fixed.error()).Msg("failed to repair interrupted messages save");
    return h;
  }
  h->stamp = KV_TRY(StampOf(file));
  h->appendable = !h->records.empty() && InOwnLayout(repaired);
  return h;
}

Status MessageStore::repair(const Path& file, const std::string& text, const std::string& repaired, size_t cut) {
  // The repaired text is written first: when that fails (most often a full disk) there is
  // no room for a kept copy either, so the file is closed in place and nothing is kept
  // beside it. Only the unfinished record is lost, whose save never returned success.
  auto tmp = WriteSibling(file, repaired);
  if (!tmp) {
    KV_TRY(CloseInPlace(file, cut, text.size()));
    log::Warn()
        .Str("path", file.string())
        .Str("cause", tmp.error().text())
        .Msg("repaired interrupted messages save in place, without a kept copy");
    return Ok();
  }
  auto drop_tmp = [&] { ::unlink(tmp->c_str()); };
  Path kept = file;
  kept += ".broken-" + std::to_string(base::UnixMilli((clock_ ? *clock_ : base::SystemClock()).Now()));
  if (::link(file.c_str(), kept.c_str()) != 0) {
    if (auto copied = base::WriteFileAtomic(kept, text); !copied) {
      drop_tmp();
      return copied;
    }
  }
  if (::rename(tmp->c_str(), file.c_str()) != 0) {
    int e = errno;
    drop_tmp();
    return std::unexpected(base::ErrnoError("rename", file, e));
  }
  base::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  log::Warn().Str("path", file.string()).Str("backupPath", kept.string()).Msg("repaired interrupted messages save");
  return Ok();
}

Status MessageStore::rewrite(const Path& file, History& h, Records records) {
  KV_TRY(base::WriteFileAtomic(file, EncodeMessagesFile(records)));
  auto stamp = StampOf(file);
  if (!stamp) {
    drop(file.string());
    return std::unexpected(stamp.error());
  }
  h.stamp = *stamp;
  h.appendable = !records.empty();
  h.records = std::move(records);
  return Ok();
}

Status MessageStore::append(const Path& file, History& h, const ChatMessageRecord& record) {
  auto whole = [&]() -> Status {
    Records all = h.records;
    all.push_back(record);
    return rewrite(file, h, std::move(all));
  };
  if (!h.appendable) return whole();

  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", file, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", file, errno));
  Stamp now{true, st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
  char end[kOwnTail.size()] = {};
  const off_t old_size = st.st_size;
  if (now != h.stamp || old_size < static_cast<off_t>(sizeof end) ||
      ::pread(fd.get(), end, sizeof end, old_size - static_cast<off_t>(sizeof end)) != static_cast<ssize_t>(sizeof end) ||
      std::string_view(end, sizeof end) != kOwnTail) {
    drop(file.string());
    return Err("write {}: the file changed while it was being saved", file.string());
  }
  std::string tail = ",\n  " + EncodeMessageElement(record) + "\n]";
  // A failure from here on may have left part of the record. The old end is put back at
  // once (its bytes were the file's before, so this needs no free space); should that fail
  // too, or the process die first, the next read closes the array again.
  auto fail = [&](std::string_view op, const Error& e) {
    if (WriteAllAt(fd.get(), "\n]", old_size - 2) && ::ftruncate(fd.get(), old_size) == 0) {
      (void)::fdatasync(fd.get());
    }
    drop(file.string());
    return std::unexpected(Error(fmt::format("{} {}: {}", op, file.string(), e.text())));
  };
  if (auto wrote = WriteAllAt(fd.get(), tail, old_size - 2); !wrote) return fail("write", wrote.error());
  if (::fdatasync(fd.get()) != 0) return fail("sync", Error(std::strerror(errno)));
  if (::fstat(fd.get(), &st) != 0) return fail("stat", Error(std::strerror(errno)));
  h.stamp = Stamp{true, st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
  h.records.push_back(record);
  return Ok();
}

Status MessageStore::Read(const Path& file, const std::function<void(const Records&)>& fn) {
  std::lock_guard lock(fileLock(file.string()));
  auto h = KV_TRY(load(file));
  fn(h->records);
  return Ok();
}

Status MessageStore::ReadOnce(const Path& file, const std::function<void(const Records&)>& fn) {
  const std::string key = file.string();
  std::lock_guard lock(fileLock(key));
  Stamp stamp = KV_TRY(StampOf(file));
  std::shared_ptr<History> h;
  {
    std::lock_guard cache(cacheMu_);
    for (const auto& [k, kept] : cache_) {
      if (k == key && kept->stamp == stamp) h = kept;
    }
  }
  if (!h) h = KV_TRY(readFromDisk(file));
  fn(h->records);
  return Ok();
}

Status MessageStore::Append(const Path& file, const ChatMessageRecord& record) {
  std::lock_guard lock(fileLock(file.string()));
  auto h = KV_TRY(load(file));
  return append(file, *h, record);
}

Status MessageStore::Truncate(const Path& file, size_t keep) {
  std::lock_guard lock(fileLock(file.string()));
  auto h = KV_TRY(load(file));
  if (keep >= h->records.size()) return Ok();
  Records kept(h->records.begin(), h->records.begin() + static_cast<ptrdiff_t>(keep));
  return rewrite(file, *h, std::move(kept));
}

}  // namespace kelvanto::chat
