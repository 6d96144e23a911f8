#pragma once
// The "messages.json" files of the chat sessions, read once and kept parsed while a session
// is in use, so that opening a long history and saving one more message stay quick.
//
// A save appends the new record in place of the file's closing bracket and syncs the file:
// the bytes of every record saved before are never rewritten, and a save that is cut short
// (a crash, kill -9) leaves the complete records followed by an unfinished tail. The reader
// recognises exactly that tail (message_layout.h: after the last whole record, never by what
// comes before it), keeps the file as it was beside it (".broken-<ms>") and closes the array
// again; without room for the repaired text (a full disk) the array is closed in the file
// itself and no copy is kept. A save that fails puts the file's old end back at once. Any
// other damage is left as it is: every record of our layout that reads on its own still
// reads, and each read that meets the damage says so. Whole rewrites (the first message, a
// file in another layout) are atomic; a deletion in our layout cuts the file after the
// records it keeps. Temporary files that a rewrite cut short left beside the file are removed
// when the file is first used.
//
// A file changed behind the cache's back (another program) is noticed by its inode, size
// and times and read again.
//
// A file up to kMessagesMaxBytes is read as one text. A longer one is read a record at a
// time, which only the layout this program writes allows (each record starts on a line of
// its own); a longer file in any other layout is refused as too large, never read as empty.
// Where the records of a file in our layout stand is kept beside it (message_offsets.h),
// written by this store's saves, rewrites and cuts and, for a file without it, by the first
// read that walks the whole file anyway (an older page, a photo, a delete). With it a page
// reads its records' texts and part headers and leaves its long part texts unread, a photo
// reads its own bytes and a delete cuts without reading what stands before. Without it the
// newest page (ReadRecent) is read from the file's end, so its cost still follows the page,
// not the length of the conversation, its large parts left out undecoded, and where its
// records stand is remembered so one of their parts is read alone.
//
// Threads: safe from any thread. Each file has its own lock, held for a whole read or
// write (Scan, the rebuild's read, goes without it), and the cache has one of its own; a
// callback given to Read runs under the file's lock and must not call back into the store
// for the same file.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "chat/message_layout.h"
#include "chat/message_offsets.h"
#include "chat/message_record.h"

namespace kelvanto::chat {

// The largest messages file read whole as one text.
inline constexpr size_t kMessagesMaxBytes = 256u << 20;
// The largest single record of a file read a record at a time, far above any message this
// program saves (attachments included): a save of a larger one is refused, so whatever was
// saved reads back, and a file grown by another program is refused, not read into memory.
inline constexpr size_t kMessageMaxBytes = 64u << 20;

class MessageStore {
 public:
  using Path = std::filesystem::path;
  using Records = std::vector<ChatMessageRecord>;

  // Keeps the parsed histories of at most `cached_sessions` files. `clock` (null: the system
  // clock) names the kept copies of repaired files. Files longer than `whole_text_max` are
  // read a record at a time (tests lower it).
  explicit MessageStore(size_t cached_sessions = 8, const base::Clock* clock = nullptr,
                        size_t whole_text_max = kMessagesMaxBytes);
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // Runs fn with the file's records under the file's lock. A missing file is an empty
  // history; an unreadable one is an error ("read messages: %w") and fn does not run. A file
  // in our layout with damage gives fn the records that read when `damage` is given, which
  // then says where the rest is; without it the damage is an error ("parse messages: ...").
  // Any other text that does not parse is an error ("parse messages: %w"). A file over a
  // bound fails with kind kTooLarge.
  Status Read(const Path& file, const std::function<void(const Records&)>& fn, Damage* damage = nullptr);
  // Runs fn with the newest `n` records (oldest first), under the file's lock. From the cache
  // when the file is kept there; a file in our layout is read from its end (and not kept),
  // its parts over `part_max` left out undecoded (DecodeMessagesText); anything else, or a
  // page that does not read, as in Read, whose errors it shares (the newest `n` that read).
  Status ReadRecent(const Path& file, size_t n, const std::function<void(const Records&)>& fn, Damage* damage = nullptr,
                    size_t part_max = kWholeParts);
  // Part `index` of the first record with this id and timestamp, whole: read alone where a
  // page read here found the record, else as Read. No part when the index is outside the
  // record's parts; kNotFound when no record has both. Errors as in Read.
  Result<std::optional<models::MessagePart>> ReadPart(const Path& file, std::string_view id, int64_t timestamp,
                                                      int64_t index);
  // The read of the chat store's rebuild, which must never stand between the user and a
  // conversation: it does not hold the file. A file in our layout is read a step at a time,
  // each step's records given to `each` with the position of the first; `stop` is asked
  // between steps and ends the read (kCanceled). A file a save changed while it was read is
  // read again from its start (`each` then sees position 0 again); after a few such changes
  // the read gives up. A file of another layout is read whole, also without its lock; only
  // one that needs a repair (a save cut short) or reads as damaged is read under its lock,
  // from the cache or without being kept there (the walk keeps the open sessions cached).
  // The lock is also taken once, briefly, for the leftovers beside the file. Errors as in
  // Read.
  Status Scan(const Path& file, const std::function<bool()>& stop,
              const std::function<void(size_t at, Records&& records)>& each);
  // The `n` records before the first record whose id is `before_id` (or, without an id, the
  // first whose time is at or after `before_timestamp`; with neither, the newest `n`), oldest
  // first, and whether older ones remain, under the file's lock. Parts over `part_max` are
  // left out undecoded where the records are read from the file by their places. Damage and
  // errors as in Read.
  Status ReadBefore(const Path& file, int64_t before_timestamp, std::string_view before_id, size_t n,
                    const std::function<void(const Records&, bool has_more)>& fn, Damage* damage = nullptr,
                    size_t part_max = kWholeParts);
  // Appends one record and syncs it to disk before returning; the file is created when
  // missing. A file in our layout not kept in the cache is checked at its end only (its last
  // record must read), so a save costs what its message costs, not the history. A damaged
  // end fails as in Read and stays as it is; a record over kMessageMaxBytes is refused
  // (kTooLarge) and nothing is written.
  Status Append(const Path& file, const ChatMessageRecord& record);
  // Keeps the first `keep` records of the history (atomic rewrite). Fails as in Read, and
  // for a damaged history, which a rewrite would lose.
  Status Truncate(const Path& file, size_t keep);
  // Removes the first record whose id is `id` and every later one; false when there is none.
  // A file in our layout is searched for the record's first bytes and cut after the records
  // before it, which are not read; a crash during the cut leaves a save cut short, closed
  // again by the next read. Any other file as Truncate.
  Result<bool> CutFrom(const Path& file, std::string_view id);
  // Forgets the cached histories of files at or under the path (a deleted session or bot).
  void Forget(const Path& path);
  // Bytes read from history files so far (tests see what a call cost).
  uint64_t BytesRead() const { return bytesRead_.load(); }

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct History {
    Stamp stamp;
    Records records;
    bool appendable = false;  // the file is in our own layout, its last record followed by "\n]"
    // False when only the file's end was read (for an append): `records` is not the history.
    bool complete = true;
    Damage damage;  // what did not read: `records` are the records that did
  };
  // Where a record read by a page stands in its file.
  struct Place {
    std::string id;
    int64_t timestamp = 0;
    size_t at = 0;
    size_t size = 0;
  };
  struct Places {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Place> places;  // the newest last
  };
  // The places of a file's records as its offsets file gives them, checked against the file
  // as it was (`stamp`); `usable` false when the file has none that can be used.
  struct Offsets {
    Stamp stamp;
    bool usable = false;
    bool walked = false;   // made by a walk of the file as `stamp`: no other walk will do better
    bool written = false;  // `f` is what the offsets file holds
    OffsetsFile f;
  };
  // A walk over the records of a file in our layout: what is left after the last separator.
  struct Walk {
    std::string rest;  // the last record, from its opening brace to the end of the file
    size_t rest_at = 0;
  };

  std::mutex& fileLock(const std::string& key);
  // The current history of the file (cached or read now); the file lock is held.
  Result<std::shared_ptr<History>> load(const Path& file);
  // Under the file's lock like Read, from the cache when the file is kept there, else read
  // without keeping it.
  Status readOnce(const Path& file, const std::function<void(const Records&)>& fn);
  // What an append needs: the cached history, else only the file's end when its last record
  // reads in our layout, else the whole history as load reads it.
  Result<std::shared_ptr<History>> loadEnd(const Path& file);
  // The cached history of the file when it is complete and the file is still `stamp`.
  std::shared_ptr<History> cached(const std::string& key, const Stamp& stamp);
  // Reads `n` bytes at `offset`, counted in BytesRead.
  Status readAt(int fd, const Path& file, char* buf, size_t n, size_t offset);
  // Reads the records of a file in our layout (`size` bytes) from its first record on, a
  // chunk at a time: each chunk's complete records go to `sink`, `stop` is asked between
  // chunks (kCanceled). Leaves the last record in `w`.
  Status walkRecords(int fd, const Path& file, size_t size, Walk& w, Damage& damage,
                     const std::function<void(Records&&)>& sink, const std::function<bool()>& stop = nullptr);
  // How Scan's read without the lock ended: with `done` set, on a change of the file, or
  // with a file that must be read under its lock.
  enum class ScanEnd { kDone, kChanged, kLocked };
  ScanEnd scanUnheld(const Path& file, const std::function<bool()>& stop,
                     const std::function<void(size_t at, Records&& records)>& each, Status& done);
  Result<std::shared_ptr<History>> readFromDisk(const Path& file);
  // A file over whole_text_max_, a record at a time.
  Result<std::shared_ptr<History>> readByRecord(const Path& file);
  // The newest `n` records of a file in our layout, read from its end; none when the file
  // is not (or not cleanly) in our layout, for Read to decide.
  // `stamp` (may be null) is set to the file's as it was read.
  std::optional<Records> readTail(const Path& file, size_t n, Stamp* stamp = nullptr, size_t part_max = kWholeParts);
  // The places of the file's records (the file's lock is held): from the cache while the file
  // is as they describe it, else from its offsets file, checked and extended by the records
  // saved after its last line. With `build`, a file without usable offsets is walked once
  // to write them. Null when the file is not in our layout or a record does not read.
  std::shared_ptr<Offsets> offsets(const Path& file, bool build);
  // The places of the records from the opening brace at `from` to the file's end, which must
  // close the array; none when a record does not read.
  std::optional<std::vector<RecordPlace>> placeFrom(int fd, const Path& file, size_t from, size_t size);
  // Records `from`..`to` of `o`, their spans over `part_max` left unread (all but part
  // `whole_part`'s, when given); none when a record's bytes are not as its place says.
  std::optional<Records> readPlaces(const Path& file, const Offsets& o, size_t from, size_t to, size_t part_max,
                                    std::optional<uint32_t> whole_part = std::nullopt);
  // Keeps `f` for the file as `stamp`, writing it beside the file when `write`.
  void keepOffsets(const Path& file, const Stamp& stamp, OffsetsFile f, bool write, bool walked = false);
  // After an append of `element` at `at` that turned the file from `before` into `after`.
  void noteAppended(const Path& file, const Stamp& before, const Stamp& after, std::string_view element, size_t at);
  // The file's offsets are gone (a rewrite to nothing, or one that could not note them).
  void dropOffsets(const Path& file);
  // Takes the file's lock; the first time, removes what rewrites cut short left beside it.
  std::unique_lock<std::mutex> lockFile(const Path& file);
  // Reads the remembered record alone; none when it is not there as remembered.
  std::optional<ChatMessageRecord> readPlaced(const Path& file, std::string_view id, int64_t timestamp);
  // The offset of the first record with this id in a file in our layout; none when the file
  // is not in our layout or holds no such opening.
  std::optional<size_t> findRecord(const Path& file, std::string_view id);
  // Closes a save cut short at the file's end (the last record ends as `end` says).
  Status closeCut(const Path& file, std::string_view text, size_t size, const LastRecord& end, History& h);
  // Closes the torn file (`size` bytes, taken from `text` when it was read whole, else from
  // the file) after its last complete record, which ends at `cut`.
  Status repair(const Path& file, std::string_view text, size_t size, size_t cut);
  Status rewrite(const Path& file, History& h, Records records);
  Status append(const Path& file, History& h, const ChatMessageRecord& record);
  void remember(const std::string& key, std::shared_ptr<History> h);
  void drop(const std::string& key);
  static Result<Stamp> StampOf(const Path& file);
  static Stamp StampOf(const struct stat& st);

  const size_t capacity_;
  const base::Clock* clock_;
  const size_t wholeTextMax_;
  std::atomic<uint64_t> bytesRead_{0};

  std::mutex locksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;  // one per file, kept

  std::mutex cacheMu_;
  std::list<std::pair<std::string, std::shared_ptr<History>>> cache_;  // most recent first
  std::map<std::string, Places, std::less<>> places_;                  // by file, for `capacity_` files
  std::map<std::string, std::shared_ptr<Offsets>, std::less<>> offsets_;  // by file, bounded
  std::set<std::string, std::less<>> swept_;  // files whose leftovers were looked for (locksMu_)
};

}  // namespace kelvanto::chat
