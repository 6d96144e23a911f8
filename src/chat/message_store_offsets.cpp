// The message store's places of records kept beside a file ("messages.json.offsets"): how
// they are checked, extended, written, and read by.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "chat/message_io.h"
#include "chat/message_store.h"

namespace kelvanto::chat {

namespace {

// An offsets file holds a line of about 100 bytes a message: far below this for any
// conversation a messages file can hold.
constexpr size_t kOffsetsMaxBytes = 256u << 20;
// Files whose places are kept in memory, a few per conversation kept open.
constexpr size_t kOffsetsKeptPerSession = 4;

// The lines of `places` as they stand after `whole` bytes of the offsets file.
void AddLines(OffsetsFile& f, std::vector<RecordPlace> places, std::string& text) {
  for (RecordPlace& p : places) {
    f.lines.push_back(f.whole + text.size());
    text += OffsetsLine(p);
    f.places.push_back(std::move(p));
  }
}

// The index of the record a page before (`id`, `timestamp`) ends at: the first with the id,
// else the first at or after the time, else the end.
template <typename Items, typename Id, typename Time>
size_t PageEnd(const Items& items, std::string_view id, int64_t timestamp, Id id_of, Time time_of) {
  const std::string_view wanted = base::TrimSpace(id);
  for (size_t i = 0; i < items.size() && (!wanted.empty() || timestamp > 0); ++i) {
    if (!wanted.empty() ? id_of(items[i]) == wanted : time_of(items[i]) >= timestamp) return i;
  }
  return items.size();
}

}  // namespace

std::optional<std::vector<RecordPlace>> MessageStore::placeFrom(int fd, const Path& file, size_t from, size_t size) {
  std::vector<RecordPlace> out;
  std::string buf;     // the file's bytes from `at` on, from `begin` in it
  size_t begin = 0;    // the next record's opening brace in buf
  size_t at = from;    // its file offset
  size_t read_at = from;
  size_t scanned = 0;  // separators starting before this index of buf were seen
  for (;;) {
    for (size_t sep = buf.find(kOwnSeparator, std::max(scanned, begin)); sep != std::string::npos;
         sep = buf.find(kOwnSeparator, begin)) {
      auto place = PlaceRecord(std::string_view(buf).substr(begin, sep + kRecordEndInSeparator - begin), at);
      if (!place) return std::nullopt;
      out.push_back(std::move(*place));
      at += sep + kRecordStartInSeparator - begin;
      begin = sep + kRecordStartInSeparator;
    }
    buf.erase(0, begin);
    begin = 0;
    scanned = buf.size() >= kOwnSeparator.size() ? buf.size() - kOwnSeparator.size() + 1 : 0;
    if (buf.size() > kMessageMaxBytes + kOwnSeparator.size()) return std::nullopt;
    if (read_at >= size) break;
    const size_t n = std::min(kReadChunk, size - read_at);
    const size_t old = buf.size();
    buf.resize(old + n);
    if (!readAt(fd, file, buf.data() + old, n, read_at)) return std::nullopt;
    read_at += n;
  }
  // The last record closes the array at the file's end.
  if (!buf.ends_with(kOwnTail)) return std::nullopt;
  auto place = PlaceRecord(std::string_view(buf).substr(0, buf.size() - 2), at);
  if (!place) return std::nullopt;
  out.push_back(std::move(*place));
  return out;
}

void MessageStore::keepOffsets(const Path& file, const Stamp& stamp, OffsetsFile f, bool write, bool walked) {
  auto o = std::make_shared<Offsets>();
  o->stamp = stamp;
  o->walked = walked;
  bool written = !write;
  if (write && f.places.empty()) {
    // A walk found no places: what stood beside the file describes another.
    ::unlink(OffsetsPath(file).c_str());
  } else if (write) {
    const std::string text = EncodeOffsets(f.dev, f.ino, f.places);
    if (auto wrote = base::WriteFileAtomic(OffsetsPath(file), text); wrote) {
      written = true;
      f = *ParseOffsets(text);
    } else {
      // Only a guide: without it the reads walk the file, as before.
      log::Warn().Str("path", file.string()).Err(wrote.error()).Msg("failed to write the places of the messages");
      ::unlink(OffsetsPath(file).c_str());
    }
  }
  // Only places that stand beside the file as written are kept: a delete cuts that file by
  // their lines and a save adds to it. Places whose write failed are dropped; reads walk the
  // file instead.
  o->usable = written && !f.places.empty() && f.lines.size() == f.places.size();
  o->written = o->usable;
  if (o->usable) o->f = std::move(f);
  std::lock_guard lock(cacheMu_);
  offsets_[file.string()] = std::move(o);
  for (auto it = offsets_.begin(); offsets_.size() > capacity_ * kOffsetsKeptPerSession && it != offsets_.end();) {
    it = it->first == file.string() ? std::next(it) : offsets_.erase(it);
  }
}

void MessageStore::dropOffsets(const Path& file) {
  ::unlink(OffsetsPath(file).c_str());
  std::lock_guard lock(cacheMu_);
  offsets_.erase(file.string());
}

std::shared_ptr<MessageStore::Offsets> MessageStore::offsets(const Path& file, bool build) {
  struct stat st;
  auto opened = OpenRegular(file, st);
  if (!opened) return nullptr;
  const int fd = opened->get();
  const Stamp stamp = StampOf(st);
  const size_t size = static_cast<size_t>(st.st_size);
  {
    std::lock_guard lock(cacheMu_);
    auto it = offsets_.find(file.string());
    if (it != offsets_.end() && it->second->stamp == stamp && (it->second->usable || it->second->walked || !build)) {
      return it->second->usable ? it->second : nullptr;
    }
  }
  const Path side = OffsetsPath(file);
  std::optional<OffsetsFile> f;
  if (auto text = base::ReadStateFile(side, kOffsetsMaxBytes)) {
    bytesRead_ += text->size();
    f = ParseOffsets(*text);
    if (f && (f->dev != st.st_dev || f->ino != st.st_ino)) f.reset();
  }
  bool write_anew = false;
  if (f) {
    // The places must tile the file: the last closes the array at its end, or records saved
    // since (a save whose line was not written, another program's) follow a separator.
    const auto end = TiledEnd(f->places);
    char tail[kOwnSeparator.size()] = {};
    if (!end || *end + kOwnTail.size() - kRecordEndInSeparator > size) {
      f.reset();
    } else if (*end + 2 == size) {
      if (!readAt(fd, file, tail, kOwnTail.size(), size - kOwnTail.size()) ||
          std::string_view(tail, kOwnTail.size()) != kOwnTail) {
        f.reset();
      }
    } else if (!readAt(fd, file, tail, sizeof tail, *end - kRecordEndInSeparator) ||
               std::string_view(tail, sizeof tail) != kOwnSeparator) {
      f.reset();
    } else if (auto more = placeFrom(fd, file, *end + kRecordStartInSeparator - kRecordEndInSeparator, size)) {
      std::string text;
      AddLines(*f, std::move(*more), text);
      auto out = OpenRegularToWrite(side);
      if (!out || !WriteAllAt(out->get(), text, static_cast<off_t>(f->whole)) ||
          ::ftruncate(out->get(), static_cast<off_t>(f->whole + text.size())) != 0) {
        write_anew = true;
      }
      f->whole += text.size();
    } else {
      f.reset();
    }
  }
  if (!f && !build) return nullptr;
  if (!f) {
    char head[kOwnHead.size()] = {};
    std::optional<std::vector<RecordPlace>> all;
    if (size > kOwnHead.size() && readAt(fd, file, head, sizeof head, 0) &&
        std::string_view(head, sizeof head) == kOwnHead) {
      all = placeFrom(fd, file, kFirstRecord, size);
    }
    OffsetsFile made;
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    if (all) made.places = std::move(*all);
    keepOffsets(file, stamp, std::move(made), /*write=*/true, /*walked=*/true);
  } else {
    keepOffsets(file, stamp, std::move(*f), write_anew);
  }
  std::lock_guard lock(cacheMu_);
  auto it = offsets_.find(file.string());
  return it != offsets_.end() && it->second->usable ? it->second : nullptr;
}

void MessageStore::noteAppended(const Path& file, const Stamp& before, const Stamp& after, std::string_view element,
                                size_t at) {
  std::shared_ptr<Offsets> o;
  {
    std::lock_guard lock(cacheMu_);
    auto it = offsets_.find(file.string());
    if (it == offsets_.end()) return;
    o = it->second;
  }
  // Places that were not in step stay behind: the next read finds the new record after them.
  if (!o->usable || !o->written || o->stamp != before) return;
  auto place = PlaceRecord(element, at);
  if (!place) return;
  std::string text;
  OffsetsFile& f = o->f;
  AddLines(f, {std::move(*place)}, text);
  auto out = OpenRegularToWrite(OffsetsPath(file));
  if (!out || !WriteAllAt(out->get(), text, static_cast<off_t>(f.whole))) {
    // What the file holds is not known now: it goes, and the next read that walks the
    // messages writes it again.
    dropOffsets(file);
    return;
  }
  f.whole += text.size();
  std::lock_guard lock(cacheMu_);
  o->stamp = after;
}

std::optional<MessageStore::Records> MessageStore::readPlaces(const Path& file, const Offsets& o, size_t from,
                                                              size_t to, size_t part_max,
                                                              std::optional<uint32_t> whole_part) {
  struct stat st;
  auto opened = OpenRegular(file, st);
  if (!opened || StampOf(st) != o.stamp || to > o.f.places.size()) return std::nullopt;
  std::string text;
  std::string piece;
  for (size_t i = from; i < to; ++i) {
    const RecordPlace& p = o.f.places[i];
    PieceHash hash;
    auto read = [&](size_t a, size_t b, bool hashed) {
      piece.resize(b - a);
      if (!readAt(opened->get(), file, piece.data(), piece.size(), p.at + a)) return false;
      if (hashed) hash.Add(piece);
      text += piece;
      return true;
    };
    if (i > from) text += kOwnSeparator.substr(kRecordEndInSeparator, kRecordStartInSeparator - kRecordEndInSeparator);
    size_t copied = 0;
    for (const PartSpan& s : p.spans) {
      if (!read(copied, s.rel, true)) return std::nullopt;
      const bool wanted = whole_part ? s.part == *whole_part : s.len <= part_max;
      if (wanted) {
        if (!read(s.rel, s.rel + s.len, false)) return std::nullopt;
      } else {
        text += ElidedLine(s);
      }
      copied = s.rel + s.len;
    }
    if (!read(copied, p.size, true) || hash.value != p.hash) return std::nullopt;
  }
  Records out;
  if (!DecodeRecords(text, to - from, out, whole_part ? kMessageMaxBytes : part_max)) return std::nullopt;
  for (size_t i = from; i < to; ++i) {
    const RecordPlace& p = o.f.places[i];
    if (out[i - from].id != p.id || out[i - from].timestamp != p.timestamp) return std::nullopt;
  }
  return out;
}

Status MessageStore::ReadBefore(const Path& file, int64_t before_timestamp, std::string_view before_id, size_t n,
                                const std::function<void(const Records&, bool has_more)>& fn, Damage* damage,
                                size_t part_max) {
  auto lock = lockFile(file);
  auto page_of = [&](const Records& all) {
    const size_t end = PageEnd(all, before_id, before_timestamp, [](const ChatMessageRecord& r) -> std::string_view { return r.id; },
                               [](const ChatMessageRecord& r) { return r.timestamp; });
    const size_t start = end > n ? end - n : 0;
    fn(Records(all.begin() + static_cast<ptrdiff_t>(start), all.begin() + static_cast<ptrdiff_t>(end)), start > 0);
  };
  const Stamp stamp = KV_TRY(StampOf(file));
  if (auto h = cached(file.string(), stamp); h && !h->damage) {
    page_of(h->records);
    return Ok();
  }
  // The places prove only the records they lead to: a page before an id is theirs when the
  // record with that id, read with the page, is where they say. An id not among them, and a
  // page by time (which every record before it decides), are for the file to say.
  const bool by_id = !base::TrimSpace(before_id).empty();
  if (auto o = by_id || before_timestamp <= 0 ? offsets(file, /*build=*/true) : nullptr) {
    const auto& places = o->f.places;
    const size_t end = PageEnd(places, before_id, before_timestamp, [](const RecordPlace& p) -> std::string_view { return p.id; },
                               [](const RecordPlace& p) { return p.timestamp; });
    const size_t start = end > n ? end - n : 0;
    if (!by_id || end < places.size()) {
      if (auto page = readPlaces(file, *o, start, by_id ? end + 1 : end, part_max)) {
        if (by_id) page->pop_back();
        fn(*page, start > 0);
        return Ok();
      }
    }
  }
  auto h = KV_TRY(load(file));
  KV_TRY(Damaged(file, h->damage, damage));
  page_of(h->records);
  return Ok();
}

}  // namespace kelvanto::chat
