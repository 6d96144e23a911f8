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
#include "chat/message_io.h"
#include "chat/message_layout.h"

namespace kelvanto::chat {

namespace {

bool InOwnLayout(std::string_view text) { return text.starts_with(kOwnHead) && text.ends_with(kOwnTail); }

// The last separator starting at or before `pos`; a search by line break, which the
// separator starts with, runs at memory speed over a photo's line.
size_t RFindSeparator(std::string_view text, size_t pos) {
  size_t end = std::min(pos, text.size() - 1) + 1;
  while (end > 0) {
    const void* nl = ::memrchr(text.data(), '\n', end);
    if (!nl) return std::string_view::npos;
    const size_t at = static_cast<const char*>(nl) - text.data();
    if (text.substr(at).starts_with(kOwnSeparator)) return at;
    end = at;
  }
  return std::string_view::npos;
}

int64_t Nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// Writes a new file beside `file` with what `fill` writes into it, and syncs it; the
// temporary path, removed again on failure.
Result<std::filesystem::path> WriteSibling(const std::filesystem::path& file, const std::function<Status(int)>& fill) {
  std::filesystem::path tmp = file;
  tmp += ".tmp-" + base::RandomHex(6);
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", file, errno));
  Status wrote = fill(fd.get());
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

// Copies the first `n` bytes of `file` into `out`, when the file still has `size` bytes.
Status CopyHead(const std::filesystem::path& file, size_t size, size_t n, int out) {
  struct stat st;
  auto in = KV_TRY(OpenRegular(file, st));
  if (static_cast<size_t>(st.st_size) != size) return Err("repair {}: the file changed", file.string());
  std::string buf;
  for (size_t at = 0; at < n;) {
    buf.resize(std::min<size_t>(n - at, 4u << 20));
    KV_TRY(ReadAt(in.get(), file, buf.data(), buf.size(), at));
    KV_TRY(WriteAllAt(out, buf, static_cast<off_t>(at)));
    at += buf.size();
  }
  return Ok();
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

// Only this program writes a file longer than `bound`, and only its layout can be read a
// record at a time: any other is refused as too large, never taken for an empty history.
std::unexpected<Error> NotOurLongLayout(const std::filesystem::path& file, size_t bound) {
  return ErrKind(ErrorKind::kTooLarge, "read messages: {}: larger than {} bytes and not in the layout this application writes",
                 file.string(), bound);
}

}  // namespace

MessageStore::MessageStore(size_t cached_sessions, const base::Clock* clock, size_t whole_text_max)
    : capacity_(cached_sessions == 0 ? 1 : cached_sessions), clock_(clock), wholeTextMax_(whole_text_max) {}

MessageStore::Stamp MessageStore::StampOf(const struct stat& st) {
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

Result<MessageStore::Stamp> MessageStore::StampOf(const Path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Stamp{};
    return std::unexpected(base::ErrnoError("stat", file, errno));
  }
  return StampOf(st);
}

std::mutex& MessageStore::fileLock(const std::string& key) {
  std::lock_guard lock(locksMu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.emplace(key, std::make_unique<std::mutex>()).first;
  return *it->second;
}

Status MessageStore::readAt(int fd, const Path& file, char* buf, size_t n, size_t offset) {
  KV_TRY(ReadAt(fd, file, buf, n, offset));
  bytesRead_ += n;
  return Ok();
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
  auto under = [&](const auto& entry) {
    return entry.first == prefix || (entry.first.starts_with(prefix) && entry.first[prefix.size()] == '/');
  };
  std::lock_guard lock(cacheMu_);
  std::erase_if(cache_, under);
  std::erase_if(places_, under);
  std::erase_if(offsets_, under);
}

Result<std::shared_ptr<MessageStore::History>> MessageStore::load(const Path& file) {
  const std::string key = file.string();
  Stamp stamp = KV_TRY(StampOf(file));
  {
    std::lock_guard lock(cacheMu_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first != key) continue;
      if (it->second->stamp == stamp && it->second->complete) {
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

Result<std::shared_ptr<MessageStore::History>> MessageStore::loadEnd(const Path& file) {
  const std::string key = file.string();
  Stamp stamp = KV_TRY(StampOf(file));
  if (stamp.exists) {
    {
      std::lock_guard lock(cacheMu_);
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == key && it->second->stamp == stamp) {
          cache_.splice(cache_.begin(), cache_, it);
          return cache_.front().second;
        }
      }
    }
    // The last record reads and the array closes after it: an append needs no more. A
    // history read whole would also see damage further up; that damage stays as it is and
    // is still reported by every read.
    Stamp read_as;
    if (readTail(file, 1, &read_as) && read_as == stamp) {
      auto h = std::make_shared<History>();
      h->stamp = stamp;
      h->appendable = true;
      h->complete = false;
      remember(key, h);
      return h;
    }
  }
  return load(file);
}

std::shared_ptr<MessageStore::History> MessageStore::cached(const std::string& key, const Stamp& stamp) {
  std::lock_guard lock(cacheMu_);
  for (const auto& [k, kept] : cache_) {
    if (k == key && kept->stamp == stamp && kept->complete) return kept;
  }
  return nullptr;
}

Result<std::shared_ptr<MessageStore::History>> MessageStore::readFromDisk(const Path& file) {
  auto h = std::make_shared<History>();
  // A named pipe or a device in the file's place is refused, never waited on or read whole.
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > wholeTextMax_) {
    return readByRecord(file);
  }
  auto read = base::ReadStateFile(file, wholeTextMax_, /*follow_links=*/true, &st);
  if (!read) {
    if (is(read.error(), ErrorKind::kNotExist)) return h;
    return Wrap(read.error(), "read messages");
  }
  const std::string text = std::move(*read);
  bytesRead_ += text.size();
  h->stamp = StampOf(st);

  auto records = DecodeMessagesText(text);
  if (records) {
    h->records = std::move(*records);
    // The decoder took the whole text (trailing bytes and NULs fail it).
    h->appendable = !h->records.empty() && InOwnLayout(text);
    // A history read whole shows where its records stand: a file without its places gets them.
    if (h->appendable && !offsets(file, /*build=*/false)) {
      if (auto places = PlaceText(text)) {
        keepOffsets(file, h->stamp, OffsetsFile{.dev = st.st_dev, .ino = st.st_ino, .places = std::move(*places)},
                    /*write=*/true, /*walked=*/true);
      }
    }
    return h;
  }
  // Only our layout shows where its records are: any other text that does not read is
  // reported whole.
  if (!text.starts_with(kOwnHead)) return Wrap(records.error(), "parse messages");
  const LastRecord end =
      ReadToEnd(std::string_view(text).substr(kFirstRecord), kFirstRecord, false, h->records, h->damage);
  if (!h->damage && end.kind != LastRecord::kCut) return Wrap(records.error(), "parse messages");
  KV_TRY(closeCut(file, text, text.size(), end, *h));
  return h;
}

Status MessageStore::closeCut(const Path& file, std::string_view text, size_t size, const LastRecord& end, History& h) {
  if (h.damage) {
    log::Warn().Str("path", file.string()).Msg("damaged messages file kept as it is: " + h.damage.Text(file.string()));
  }
  if (end.kind != LastRecord::kCut) {
    h.appendable = end.kind == LastRecord::kClosed;
    return Ok();
  }
  // Only the save cut short at the end goes; damage further up stays as it is.
  if (auto fixed = repair(file, text, size, end.cut); !fixed) {
    // The records are good in memory; the next save writes the whole file unless some did
    // not read.
    log::Warn().Str("path", file.string()).Err(fixed.error()).Msg("failed to repair interrupted messages save");
    return Ok();
  }
  h.stamp = KV_TRY(StampOf(file));
  h.appendable = !h.records.empty();
  return Ok();
}

Status MessageStore::walkRecords(int fd, const Path& file, size_t size, Walk& w, Damage& damage,
                                 const std::function<void(Records&&)>& sink, const std::function<bool()>& stop) {
  std::string& buf = w.rest;  // the file's bytes from w.rest_at on
  w.rest_at = kFirstRecord;   // the first record's opening brace
  buf.clear();
  size_t read_at = kFirstRecord;
  size_t scanned = 0;  // separators starting before this index of buf were seen
  for (;;) {
    // Every complete record read so far is decoded, and its bytes let go.
    size_t last = std::string_view::npos;
    size_t count = 0;
    for (size_t at = buf.find(kOwnSeparator, scanned); at != std::string_view::npos;
         at = buf.find(kOwnSeparator, at + 1)) {
      last = at;
      ++count;
    }
    if (count > 0) {
      Records records;
      const std::string_view piece = std::string_view(buf).substr(0, last + kRecordEndInSeparator);
      if (DecodeRecords(piece, count, records)) {
        damage.records += count;
      } else {
        // Damage: every record that reads on its own is kept.
        records.clear();
        SalvageRecords(piece, w.rest_at, "", records, damage);
      }
      sink(std::move(records));
      buf.erase(0, last + kRecordStartInSeparator);
      w.rest_at += last + kRecordStartInSeparator;
    }
    scanned = buf.size() >= kOwnSeparator.size() ? buf.size() - kOwnSeparator.size() + 1 : 0;
    if (buf.size() > kMessageMaxBytes + kOwnSeparator.size()) {
      return ErrKind(ErrorKind::kTooLarge, "read messages: {}: the record at byte {} is larger than {} bytes",
                     file.string(), w.rest_at, kMessageMaxBytes);
    }
    if (read_at >= size) return Ok();
    if (read_at > kFirstRecord && stop && stop()) {
      return ErrKind(ErrorKind::kCanceled, "read messages: {}: stopped", file.string());
    }
    const size_t n = std::min(kReadChunk, size - read_at);
    const size_t old = buf.size();
    buf.resize(old + n);
    if (auto got = readAt(fd, file, buf.data() + old, n, read_at); !got) return Wrap(got.error(), "read messages");
    read_at += n;
  }
}

Result<std::shared_ptr<MessageStore::History>> MessageStore::readByRecord(const Path& file) {
  auto h = std::make_shared<History>();
  struct stat st;
  auto opened = OpenRegular(file, st);
  if (!opened) return Wrap(opened.error(), "read messages");
  const int fd = opened->get();
  const size_t size = static_cast<size_t>(st.st_size);
  h->stamp = StampOf(st);

  char head[kOwnHead.size()];
  if (auto got = readAt(fd, file, head, sizeof head, 0); !got) return Wrap(got.error(), "read messages");
  if (std::string_view(head, sizeof head) != kOwnHead) {
    return NotOurLongLayout(file, wholeTextMax_);
  }
  Walk w;
  KV_TRY(walkRecords(fd, file, size, w, h->damage, [&](Records&& records) {
    for (ChatMessageRecord& r : records) h->records.push_back(std::move(r));
  }));
  // `w.rest` holds the last record, from its opening brace to the end of the file, after a
  // whole separator when it is not the first.
  const LastRecord end = ReadToEnd(w.rest, w.rest_at, w.rest_at > kFirstRecord, h->records, h->damage);
  KV_TRY(closeCut(file, {}, size, end, *h));
  return h;
}

std::optional<MessageStore::Records> MessageStore::readTail(const Path& file, size_t n, Stamp* stamp, size_t part_max) {
  struct stat st;
  auto opened = OpenRegular(file, st);
  if (!opened || n == 0) return std::nullopt;
  const int fd = opened->get();
  const size_t size = static_cast<size_t>(st.st_size);
  if (size < kOwnHead.size() + kOwnTail.size()) return std::nullopt;
  if (stamp) *stamp = StampOf(st);
  char head[kOwnHead.size()], tail[kOwnTail.size()];
  if (!readAt(fd, file, head, sizeof head, 0) || std::string_view(head, sizeof head) != kOwnHead ||
      !readAt(fd, file, tail, sizeof tail, size - sizeof tail) || std::string_view(tail, sizeof tail) != kOwnTail) {
    return std::nullopt;
  }
  // Back from the end to the n-th separator: the page starts at the record after it.
  size_t from = kFirstRecord;
  size_t found = 0;
  size_t newest = size;  // where the last separator found starts
  std::string chunk;
  // Small reads first: a page of short messages lies in the last few kilobytes.
  for (size_t hi = size, step = 64u << 10; found < n && hi > kFirstRecord; step = std::min(step * 2, kReadChunk)) {
    const size_t lo = hi - std::min(step, hi - kFirstRecord);
    // Overlapping the chunk after it, so a separator across the border is seen.
    chunk.resize(std::min(size, hi + kOwnSeparator.size() - 1) - lo);
    if (!readAt(fd, file, chunk.data(), chunk.size(), lo)) return std::nullopt;
    for (size_t pos = hi - lo - 1;;) {
      const size_t at = RFindSeparator(chunk, pos);
      if (at == std::string::npos) break;
      newest = lo + at;
      if (++found == n) {
        from = newest + kRecordStartInSeparator;
        break;
      }
      if (at == 0) break;
      pos = at - 1;
    }
    // A record longer than any this program saves: the whole read says what is wrong.
    if (found < n && newest - lo > kMessageMaxBytes + kReadChunk) return std::nullopt;
    hi = lo;
  }
  std::string page(size - kOwnTail.size() + kRecordEndInSeparator - from, '\0');
  if (!readAt(fd, file, page.data(), page.size(), from)) return std::nullopt;
  Records out;
  if (!DecodeRecords(page, found >= n ? n : found + 1, out, part_max)) return std::nullopt;
  // Where each record stands, so that a part the page left out is read alone.
  Places where{st.st_dev, st.st_ino, {}};
  size_t begin = 0;
  for (const ChatMessageRecord& r : out) {
    const size_t sep = page.find(kOwnSeparator, begin);
    const size_t end = sep == std::string::npos ? page.size() : sep + kRecordEndInSeparator;
    where.places.push_back({r.id, r.timestamp, from + begin, end - begin});
    begin = sep + kRecordStartInSeparator;
  }
  std::lock_guard lock(cacheMu_);
  Places& kept = places_[file.string()];
  if (kept.dev != where.dev || kept.ino != where.ino) kept = Places{where.dev, where.ino, {}};
  for (Place& p : where.places) {
    std::erase_if(kept.places, [&](const Place& k) { return k.at == p.at; });
    kept.places.push_back(std::move(p));
  }
  // A bounded memory: the places of the latest pages.
  constexpr size_t kPlacesKept = 4 * 200;
  if (kept.places.size() > kPlacesKept) kept.places.erase(kept.places.begin(), kept.places.end() - kPlacesKept);
  for (auto it = places_.begin(); places_.size() > capacity_ * 4 && it != places_.end();) {
    it = it->first == file.string() ? std::next(it) : places_.erase(it);
  }
  return out;
}

Status MessageStore::repair(const Path& file, std::string_view text, size_t size, size_t cut) {
  // The repaired text is written first: when that fails (most often a full disk) there is
  // no room for a kept copy either, so the file is closed in place and nothing is kept
  // beside it. Only the unfinished record is lost, whose save never returned success.
  // A file too long to be read whole is copied from the file itself.
  auto copy = [&](size_t n, int out) -> Status {
    if (!text.empty()) return WriteAllAt(out, text.substr(0, n), 0);
    return CopyHead(file, size, n, out);
  };
  auto tmp = WriteSibling(file, [&](int out) -> Status {
    KV_TRY(copy(cut, out));
    return WriteAllAt(out, "\n]", static_cast<off_t>(cut));
  });
  if (!tmp) {
    KV_TRY(CloseInPlace(file, cut, size));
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
    auto whole = WriteSibling(kept, [&](int out) { return copy(size, out); });
    if (!whole || ::rename(whole->c_str(), kept.c_str()) != 0) {
      Error e = whole ? base::ErrnoError("rename", kept, errno) : whole.error();
      if (whole) ::unlink(whole->c_str());
      drop_tmp();
      return std::unexpected(e);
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
  const std::string text = EncodeMessagesFile(records);
  if (auto wrote = base::WriteFileAtomic(file, text); !wrote) {
    // The file may be the new one: its places are not known.
    dropOffsets(file);
    return wrote;
  }
  auto stamp = StampOf(file);
  if (!stamp) {
    drop(file.string());
    dropOffsets(file);
    return std::unexpected(stamp.error());
  }
  // The places of the new file, from the text just written.
  auto places = PlaceText(text);
  if (places) {
    keepOffsets(file, *stamp, OffsetsFile{.dev = stamp->dev, .ino = stamp->ino, .places = std::move(*places)},
                /*write=*/true, /*walked=*/true);
  } else {
    dropOffsets(file);
  }
  h.stamp = *stamp;
  h.appendable = !records.empty();
  h.records = std::move(records);
  return Ok();
}

Status MessageStore::append(const Path& file, History& h, const ChatMessageRecord& record) {
  // Only what reads back is written: a longer record would fail every later read.
  std::string element = EncodeMessageElement(record);
  if (element.size() > kMessageMaxBytes) {
    return ErrKind(ErrorKind::kTooLarge, "write {}: the message is {} bytes, more than the {} a message may hold",
                   file.string(), element.size(), kMessageMaxBytes);
  }
  auto whole = [&]() -> Status {
    Records all = h.records;
    all.push_back(record);
    return rewrite(file, h, std::move(all));
  };
  if (!h.appendable) {
    // A rewrite would keep only the records that read.
    KV_TRY(Damaged(file, h.damage, nullptr));
    return whole();
  }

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
  std::string tail = ",\n  " + element + "\n]";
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
  const Stamp before = h.stamp;
  h.stamp = StampOf(st);
  noteAppended(file, before, h.stamp, element, static_cast<size_t>(old_size) - 2 + tail.find('{'));
  if (h.complete) h.records.push_back(record);
  return Ok();
}

Status MessageStore::Read(const Path& file, const std::function<void(const Records&)>& fn, Damage* damage) {
  auto lock = lockFile(file);
  auto h = KV_TRY(load(file));
  KV_TRY(Damaged(file, h->damage, damage));
  fn(h->records);
  return Ok();
}

Status MessageStore::ReadRecent(const Path& file, size_t n, const std::function<void(const Records&)>& fn,
                                Damage* damage, size_t part_max) {
  const std::string key = file.string();
  auto lock = lockFile(file);
  auto newest = [&](const Records& all) {
    const size_t start = all.size() > n ? all.size() - n : 0;
    fn(Records(all.begin() + static_cast<ptrdiff_t>(start), all.end()));
  };
  const Stamp stamp = KV_TRY(StampOf(file));
  std::shared_ptr<History> h = cached(key, stamp);
  if (h && !h->damage) {
    newest(h->records);
    return Ok();
  }
  // Where its records stand is known: their texts and part headers are read, no more.
  if (auto o = offsets(file, /*build=*/false)) {
    const size_t count = o->f.places.size();
    if (auto page = readPlaces(file, *o, count > n ? count - n : 0, count, part_max)) {
      fn(*page);
      return Ok();
    }
  }
  // A page that does not reach the damage of a history still reads.
  if (auto page = readTail(file, n, nullptr, part_max)) {
    fn(*page);
    return Ok();
  }
  if (!h) h = KV_TRY(load(file));
  KV_TRY(Damaged(file, h->damage, damage));
  newest(h->records);
  return Ok();
}

Status MessageStore::readOnce(const Path& file, const std::function<void(const Records&)>& fn) {
  const std::string key = file.string();
  auto lock = lockFile(file);
  const Stamp stamp = KV_TRY(StampOf(file));
  std::shared_ptr<History> h = cached(key, stamp);
  if (!h) h = KV_TRY(readFromDisk(file));
  KV_TRY(Damaged(file, h->damage, nullptr));
  fn(h->records);
  return Ok();
}

MessageStore::ScanEnd MessageStore::scanUnheld(const Path& file, const std::function<bool()>& stop,
                                               const std::function<void(size_t at, Records&& records)>& each,
                                               Status& done) {
  struct stat st;
  auto opened = OpenRegular(file, st);
  if (!opened) {
    // A missing file is an empty history, as in Read.
    done = is(opened.error(), ErrorKind::kNotExist) ? Ok() : Status(Wrap(opened.error(), "read messages"));
    return ScanEnd::kDone;
  }
  const int fd = opened->get();
  const size_t size = static_cast<size_t>(st.st_size);
  const Stamp before{true, st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
  // A save appends in place, so what was read is the file as it was only while the file is
  // unchanged; a rewrite or a repair replaces the file and leaves this one as it was.
  auto unchanged = [&] {
    struct stat now;
    return ::fstat(fd, &now) == 0 &&
           before == StampOf(now);
  };
  auto finish = [&](Status s) {
    done = std::move(s);
    return ScanEnd::kDone;
  };
  auto stopped = [&] { return finish(ErrKind(ErrorKind::kCanceled, "read messages: {}: stopped", file.string())); };

  char head[kOwnHead.size()] = {};
  const bool own = size >= kOwnHead.size() + kOwnTail.size() && readAt(fd, file, head, sizeof head, 0) &&
                   std::string_view(head, sizeof head) == kOwnHead;
  if (!own) {
    if (size > wholeTextMax_) {
      return finish(NotOurLongLayout(file, wholeTextMax_));
    }
    std::string text(size, '\0');
    for (size_t at = 0; at < size; at += kReadChunk) {
      if (at > 0 && stop && stop()) return stopped();
      if (auto got = readAt(fd, file, text.data() + at, std::min(kReadChunk, size - at), at); !got) {
        return unchanged() ? finish(Wrap(got.error(), "read messages")) : ScanEnd::kChanged;
      }
    }
    auto records = DecodeMessagesText(text);
    if (!unchanged()) return ScanEnd::kChanged;
    if (!records) return ScanEnd::kLocked;  // damage, or a save cut short to repair
    each(0, std::move(*records));
    return finish(Ok());
  }

  size_t count = 0;
  Walk w;
  Damage damage;
  Status walked = walkRecords(
      fd, file, size, w, damage,
      [&](Records&& records) {
        const size_t n = records.size();
        each(count, std::move(records));
        count += n;
      },
      stop);
  if (!walked && is(walked.error(), ErrorKind::kCanceled)) return stopped();
  if (!unchanged()) return ScanEnd::kChanged;
  if (!walked) return is(walked.error(), ErrorKind::kTooLarge) ? finish(walked) : ScanEnd::kLocked;
  if (damage) return ScanEnd::kLocked;
  Records last;
  if (!w.rest.ends_with(kOwnTail) || !DecodeRecords(std::string_view(w.rest).substr(0, w.rest.size() - 2), 1, last)) {
    return ScanEnd::kLocked;
  }
  each(count, std::move(last));
  return finish(Ok());
}

Status MessageStore::Scan(const Path& file, const std::function<bool()>& stop,
                          const std::function<void(size_t at, Records&& records)>& each) {
  // The start's rebuild walks every conversation: what rewrites cut short left goes here.
  (void)lockFile(file);
  // Each change of the file while it is read costs one more read; a conversation saved to
  // without pause is left to the next rebuild rather than read under its lock.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Status done;
    switch (scanUnheld(file, stop, each, done)) {
      case ScanEnd::kDone:
        return done;
      case ScanEnd::kChanged:
        continue;
      case ScanEnd::kLocked:
        return readOnce(file, [&](const Records& all) { each(0, Records(all)); });
    }
  }
  return Err("read messages: {}: changed while read, {} times", file.string(), kAttempts);
}

Status MessageStore::Append(const Path& file, const ChatMessageRecord& record) {
  auto lock = lockFile(file);
  auto h = KV_TRY(loadEnd(file));
  return append(file, *h, record);
}

Status MessageStore::Truncate(const Path& file, size_t keep) {
  auto lock = lockFile(file);
  auto h = KV_TRY(load(file));
  KV_TRY(Damaged(file, h->damage, nullptr));
  if (keep >= h->records.size()) return Ok();
  Records kept(h->records.begin(), h->records.begin() + static_cast<ptrdiff_t>(keep));
  return rewrite(file, *h, std::move(kept));
}

}  // namespace kelvanto::chat
