// The message store's reads and cuts of one record by where it stands, and the removal of
// what an unfinished rewrite left beside a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "chat/message_io.h"
#include "chat/message_store.h"

namespace kelvanto::chat {

namespace {

// What a rewrite of `name` cut short leaves beside it: "<name>.tmp-" and twelve hex digits,
// also after a kept copy's name ("<name>.broken-<ms>") or its places' ("<name>.offsets").
bool LeftoverOf(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (entry.starts_with(kOffsetsSuffix)) {
    entry.remove_prefix(kOffsetsSuffix.size());
  } else if (entry.starts_with(".broken-")) {
    entry.remove_prefix(8);
    const size_t digits = entry.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    entry.remove_prefix(digits);
  }
  if (!entry.starts_with(".tmp-")) return false;
  entry.remove_prefix(5);
  return entry.size() == 12 && entry.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::unique_lock<std::mutex> MessageStore::lockFile(const Path& file) {
  const std::string key = file.string();
  std::unique_lock lock(fileLock(key));
  {
    std::lock_guard held(locksMu_);
    if (!swept_.insert(key).second) return lock;
  }
  // Every rewrite of the file takes this lock, so none is under way.
  const std::string name = file.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!LeftoverOf(it->path().filename().string(), name) || !it->is_regular_file(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      log::Info().Str("path", it->path().string()).Msg("removed a rewrite of the messages left unfinished");
    }
  }
  return lock;
}

std::optional<ChatMessageRecord> MessageStore::readPlaced(const Path& file, std::string_view id, int64_t timestamp) {
  Place place;
  struct stat st;
  auto opened = OpenRegular(file, st);
  if (!opened) return std::nullopt;
  {
    std::lock_guard lock(cacheMu_);
    auto kept = places_.find(file.string());
    if (kept == places_.end() || kept->second.dev != st.st_dev || kept->second.ino != st.st_ino) return std::nullopt;
    auto it = std::find_if(kept->second.places.rbegin(), kept->second.places.rend(),
                           [&](const Place& p) { return p.id == id && p.timestamp == timestamp; });
    if (it == kept->second.places.rend()) return std::nullopt;
    place = *it;
  }
  // The bytes must still be that record: a cut and later saves may have put others there.
  if (place.at + place.size > static_cast<size_t>(st.st_size)) return std::nullopt;
  std::string bytes(place.size, '\0');
  if (!readAt(opened->get(), file, bytes.data(), bytes.size(), place.at)) return std::nullopt;
  Records one;
  if (!bytes.starts_with('{') || !bytes.ends_with("\n  }") || !DecodeRecords(bytes, 1, one) ||
      one[0].id != id || one[0].timestamp != timestamp) {
    return std::nullopt;
  }
  return std::move(one[0]);
}

Result<std::optional<models::MessagePart>> MessageStore::ReadPart(const Path& file, std::string_view id,
                                                                 int64_t timestamp, int64_t index) {
  auto part_of = [&](const ChatMessageRecord& r) -> std::optional<models::MessagePart> {
    if (index < 0 || static_cast<uint64_t>(index) >= r.parts.size()) return std::nullopt;
    return r.parts[static_cast<size_t>(index)];
  };
  auto lock = lockFile(file);
  // The part's own bytes, where the file's places are known; else the record a page read, as
  // it found it; else the places made by one walk of the file; else the whole history.
  auto by_places = [&](bool build) -> std::optional<std::optional<models::MessagePart>> {
    auto o = offsets(file, build);
    if (!o) return std::nullopt;
    const auto& places = o->f.places;
    auto it = std::find_if(places.begin(), places.end(),
                           [&](const RecordPlace& p) { return p.id == id && p.timestamp == timestamp; });
    if (it == places.end()) return std::nullopt;
    const size_t i = static_cast<size_t>(it - places.begin());
    const uint32_t wanted = index < 0 || index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index);
    auto one = readPlaces(file, *o, i, i + 1, kWholeParts, wanted);
    if (!one) return std::nullopt;
    return part_of(one->front());
  };
  if (auto part = by_places(false)) return std::move(*part);
  if (auto placed = readPlaced(file, id, timestamp)) return part_of(*placed);
  if (auto part = by_places(true)) return std::move(*part);
  auto h = KV_TRY(load(file));
  KV_TRY(Damaged(file, h->damage, nullptr));
  for (const ChatMessageRecord& r : h->records) {
    if (r.id == id && r.timestamp == timestamp) return part_of(r);
  }
  return ErrKind(ErrorKind::kNotExist, "message {} not found", id);
}

std::optional<size_t> MessageStore::findRecord(const Path& file, std::string_view id) {
  struct stat st;
  auto opened = OpenRegular(file, st);
  if (!opened) return std::nullopt;
  const size_t size = static_cast<size_t>(st.st_size);
  char head[kOwnHead.size()];
  if (size < kOwnHead.size() || !readAt(opened->get(), file, head, sizeof head, 0) ||
      std::string_view(head, sizeof head) != kOwnHead) {
    return std::nullopt;
  }
  // Searched a chunk at a time, each overlapping the one before by the opening's length.
  const std::string opening = RecordOpening(id);
  std::string buf;
  for (size_t at = 0; at < size;) {
    const size_t keep = std::min(buf.size(), opening.size() - 1);
    buf.erase(0, buf.size() - keep);
    const size_t n = std::min(kReadChunk, size - at);
    buf.resize(keep + n);
    if (!readAt(opened->get(), file, buf.data() + keep, n, at)) return std::nullopt;
    if (const size_t found = FindRecordById(buf, id); found != std::string::npos) return at - keep + found;
    at += n;
  }
  return std::nullopt;
}

Result<bool> MessageStore::CutFrom(const Path& file, std::string_view id) {
  auto lock = lockFile(file);
  const std::string key = file.string();
  // Where the file's places are known the record is looked for among them; without them one
  // walk of the file writes them. The places prove only what they lead to: an id not among
  // them is looked for in the file itself.
  std::optional<size_t> at;
  std::shared_ptr<Offsets> o = offsets(file, /*build=*/true);
  size_t index = 0;
  if (o) {
    const auto& places = o->f.places;
    auto it = std::find_if(places.begin(), places.end(), [&](const RecordPlace& p) { return p.id == id; });
    if (it != places.end()) {
      index = static_cast<size_t>(it - places.begin());
      at = it->at;
    }
  }
  if (!at) {
    at = findRecord(file, id);
    // The file holds a record its places do not list: they tell another file.
    if (at && o) dropOffsets(file);
    o = nullptr;
  }
  if (at) {
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(base::ErrnoError("open", file, errno));
    // The record's opening must stand where it was found, after the array's opening or after
    // a separator: nothing is cut on the word of the places alone.
    const bool first = *at == kFirstRecord;
    const std::string opening = RecordOpening(id);
    const std::string before = first ? std::string(kOwnHead.substr(0, 1))
                                      : std::string(kOwnSeparator.substr(0, kRecordEndInSeparator + 1));
    const std::string expected = before + opening;
    std::string seen(expected.size(), '\0');
    const size_t look_at = first ? 0 : *at - kRecordStartInSeparator;
    if (readAt(fd.get(), file, seen.data(), seen.size(), look_at) && seen == expected) {
      if (first) {
        // Nothing is kept.
        KV_TRY(base::WriteFileAtomic(file, EncodeMessagesFile({})));
        drop(key);
        dropOffsets(file);
        std::lock_guard held(cacheMu_);
        places_.erase(key);
        return true;
      }
      drop(key);
      {
        std::lock_guard held(cacheMu_);
        places_.erase(key);
      }
      // The places of what goes are dropped first: a crash before the cut leaves places of a
      // file that goes on after them, which the next read finds again.
      if (o && o->written) {
        auto side = OpenRegularToWrite(OffsetsPath(file));
        if (!side || ::ftruncate(side->get(), static_cast<off_t>(o->f.lines[index])) != 0) {
          dropOffsets(file);
          o = nullptr;
        }
      }
      // First down to "...}," (what a save cut short leaves), then closed: a crash in between
      // is repaired by the next read.
      const size_t end = *at - kRecordStartInSeparator + kRecordEndInSeparator;
      Status cut = [&]() -> Status {
        if (::ftruncate(fd.get(), static_cast<off_t>(end + 1)) != 0) {
          return std::unexpected(base::ErrnoError("truncate", file, errno));
        }
        KV_TRY(WriteAllAt(fd.get(), "\n]", static_cast<off_t>(end)));
        if (::fdatasync(fd.get()) != 0) return std::unexpected(base::ErrnoError("sync", file, errno));
        return Ok();
      }();
      if (!cut) {
        // The places were cut back already: they no longer tell this file.
        dropOffsets(file);
        return std::unexpected(cut.error());
      }
      if (o) {
        struct stat st;
        std::lock_guard held(cacheMu_);
        if (auto kept = offsets_.find(key); kept != offsets_.end() && kept->second == o && ::fstat(fd.get(), &st) == 0) {
          o->f.places.resize(index);
          o->f.whole = o->f.lines[index];
          o->f.lines.resize(index);
          o->stamp = StampOf(st);
        }
      }
      return true;
    }
  }
  // Not where the places or the search put it: the file read whole decides.
  auto h = KV_TRY(load(file));
  KV_TRY(Damaged(file, h->damage, nullptr));
  auto it = std::find_if(h->records.begin(), h->records.end(), [&](const ChatMessageRecord& r) { return r.id == id; });
  if (it == h->records.end()) return false;
  Records kept(h->records.begin(), it);
  KV_TRY(rewrite(file, *h, std::move(kept)));
  return true;
}

}  // namespace kelvanto::chat
