#include "channels/pending_replies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::channels {

namespace fs = std::filesystem;
using Record = nlohmann::json;

namespace {

// A journal whose notes are all settled starts anew past this size.
constexpr uint64_t kRotateBytes = 1u << 20;
// An earlier journal larger than this is left as it is (a 64 MiB journal holds some 200,000
// waiting messages; no connection leaves that many).
constexpr size_t kMaxJournalBytes = 64u << 20;
// How long a settled message's id is kept, across restarts: the platform delivers a message
// again when it saw no acknowledgement, and one may be lost on its way. A day covers its
// re-delivery and outlives the reply address a message carries.
constexpr int64_t kSettledWindowMs = 24LL * 3600 * 1000;
// A flood past these forgets the oldest first: ids kept, and bytes of ids kept.
constexpr size_t kSettledIds = 65536;
constexpr size_t kSettledIdBytes = 8u << 20;
// No platform id is this long: such an id is not kept.
constexpr size_t kMaxIdBytes = 1024;
// The file of settled ids is rewritten from memory once appends have grown it past this; what
// memory holds written out is far less. It is read within kMaxSettledBytes.
constexpr uint64_t kSettledFileBytes = 24u << 20;
constexpr size_t kMaxSettledBytes = 64u << 20;
constexpr std::string_view kJournalSuffix = ".log";
// No record of a kept id is longer (an id of kMaxIdBytes, every byte escaped, and the time):
// a longer line of the file is passed over unread.
constexpr size_t kMaxSettledLineBytes = 6 * kMaxIdBytes + 64;
// How often ids that could not be written are tried again while messages are settled.
constexpr int64_t kRewriteRetryMs = 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsReplyAddress(std::string_view webhook) {
  return webhook.starts_with("http://") || webhook.starts_with("https://");
}

std::string Line(const Record& r) {
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Tests only: the errno every write of the notes fails with (0: none).
std::atomic<int> gWriteFailure{0};

// `written`: how much of `data` is on its way to the file, also when the write fails.
Status WriteAll(int fd, std::string_view data, const fs::path& path, size_t* written = nullptr) {
  if (written) *written = 0;
  if (const int err = gWriteFailure.load(); err != 0 && !data.empty()) {
    return std::unexpected(base::ErrnoError("write", path, err));
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written) *written += static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteWhole(const fs::path& path, std::string_view data) {
  if (const int err = gWriteFailure.load(); err != 0) return std::unexpected(base::ErrnoError("write", path, err));
  return base::WriteFileAtomic(path, data, base::kFileMode);
}

bool IsUnder(const fs::path& file, const fs::path& dir) {
  auto at = file.begin();
  for (auto part = dir.begin(); part != dir.end(); ++part, ++at) {
    if (at == file.end() || *at != *part) return false;
  }
  return true;
}

// The file under `to` where it was under `from`; any other file as it is.
fs::path Rebased(const fs::path& file, const fs::path& from, const fs::path& to) {
  if (!IsUnder(file, from)) return file;
  auto at = file.begin();
  for (auto skip = from.begin(); skip != from.end(); ++skip) ++at;
  fs::path moved = to;
  for (; at != file.end(); ++at) moved /= *at;
  return moved;
}

// What failed writes still owe each journal, for the whole process: a connection that ended
// while the disk was full leaves them to whoever writes or reads that journal next. Taken
// after an object's own lock, never before it.
std::mutex gOwedMu;
std::map<fs::path, std::string> gOwed;

void Owe(const fs::path& file, std::string_view text) {
  std::lock_guard lock(gOwedMu);
  gOwed[file] += text;
}

void Forgive(const fs::path& file) {
  std::lock_guard lock(gOwedMu);
  gOwed.erase(file);
}

std::vector<fs::path> OwedUnder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::lock_guard lock(gOwedMu);
  for (const auto& [file, text] : gOwed) {
    if (IsUnder(file, dir)) out.push_back(file);
  }
  return out;
}

// The journals under `from` are under `to` now.
void MoveOwed(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(gOwedMu);
  std::map<fs::path, std::string> moved;
  for (auto it = gOwed.begin(); it != gOwed.end();) {
    if (!IsUnder(it->first, from)) {
      ++it;
      continue;
    }
    moved[Rebased(it->first, from, to)] += it->second;
    it = gOwed.erase(it);
  }
  for (auto& [file, text] : moved) gOwed[file] += text;
}

// Writes what the file is owed, through `fd` when it is open (else opened by name). A file
// that is gone, or is no regular file, owes nothing any more.
Status PayOwed(const fs::path& file, int fd) {
  std::lock_guard lock(gOwedMu);
  auto it = gOwed.find(file);
  if (it == gOwed.end()) return Ok();
  bool own = false;
  if (fd < 0) {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      gOwed.erase(it);
      return Ok();
    }
    if (fd < 0) return std::unexpected(base::ErrnoError("open", file, errno));
    own = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      gOwed.erase(it);
      return Ok();
    }
  }
  size_t put = 0;
  Status st = WriteAll(fd, it->second, file, &put);
  if (own) ::close(fd);
  it->second.erase(0, put);
  if (st) gOwed.erase(it);
  return st;
}

// Closes the descriptor (and sets it to -1) when the path no longer names its file.
void CloseIfMoved(int* fd, const fs::path& path) {
  if (*fd < 0) return;
  struct stat at {}, held {};
  if (::lstat(path.c_str(), &at) != 0 || ::fstat(*fd, &held) != 0 || at.st_ino != held.st_ino ||
      at.st_dev != held.st_dev) {
    ::close(*fd);
    *fd = -1;
  }
}

// Makes one folder level; its parent must be there already.
Status MakeDir(const fs::path& dir, bool* made) {
  if (::mkdir(dir.c_str(), base::kDirMode) == 0) {
    *made = true;
    return Ok();
  }
  if (errno == EEXIST) return Ok();
  return std::unexpected(base::ErrnoError("mkdir", dir, errno));
}

void SyncDir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

struct JournalNote {
  std::string id, hook, answer;
  bool posting = false, done = false, withdrawn = false;
};

// The notes of a journal by number; `any` tells whether any line was a record.
std::map<uint64_t, JournalNote> ParseJournal(std::string_view text, bool* any) {
  std::map<uint64_t, JournalNote> notes;
  *any = false;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // A line a crash cut short, or anything else that is no record, is passed over.
    const Record r = Record::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("n") || !r["n"].is_number_unsigned() || !r.contains("op") ||
        !r["op"].is_string()) {
      continue;
    }
    *any = true;
    const auto text_of = [&](const char* key) {
      auto it = r.find(key);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    JournalNote& s = notes[r["n"].get<uint64_t>()];
    const std::string op = r["op"];
    if (op == "add") {
      s.id = text_of("id");
      s.hook = text_of("hook");
    } else if (op == "posting") {
      s.posting = true;
    } else if (op == "waiting") {
      s.posting = false;
    } else if (op == "answer") {
      s.posting = false;
      s.hook = text_of("hook");
      s.answer = text_of("text");
    } else if (op == "done") {
      s.done = true;
    } else if (op == "withdrawn") {
      s.done = s.withdrawn = true;
    }
  }
  return notes;
}

}  // namespace

// A random prefix per object: a process id, or a connection's start count, could be reused.
PendingReplies::PendingReplies(fs::path dir, SettledIds ids)
    : dir_(std::move(dir)), prefix_(base::RandomHex(8) + "-"), keepIds_(ids == SettledIds::kKept) {}

void PendingReplies::FailWritesForTesting(int err) { gWriteFailure.store(err); }

PendingReplies::~PendingReplies() { Close(); }

Status PendingReplies::openJournal() {
  bool made_dir = false, made_log = false;
  KV_TRY(MakeDir(dir_, &made_dir));
  const fs::path log = dir_ / kPendingJournalDir;
  KV_TRY(MakeDir(log, &made_log));
  const fs::path file = log / fmt::format("{}{:06}{}", prefix_, ++generation_, kJournalSuffix);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, base::kFileMode);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", file, errno));
  // The journal's name must outlive a crash as its records do.
  SyncDir(log);
  if (made_log) SyncDir(dir_);
  if (made_dir) SyncDir(dir_.parent_path());
  fd_ = fd;
  journal_ = file;
  written_ = 0;
  return Ok();
}

Result<std::vector<PendingReplies::Note>> PendingReplies::AddGroup(const std::vector<Arrival>& arrivals) {
  std::vector<Note> notes(arrivals.size());
  if (dir_.empty()) return notes;
  std::lock_guard lock(mu_);
  if (!handedFrom_.empty()) return Err("the bot's channel notes were handed over: it is deleted");
  // A journal moved away with its folder (the bot deleted) takes no more notes, and no new
  // one is made where the folder was.
  CloseIfMoved(&fd_, journal_);
  if (fd_ < 0) KV_TRY(openJournal());
  // What earlier writes owe this journal comes first; the notes follow it or are not made.
  if (!flushLocked(journal_)) return Err("channel notes owed to {} not written yet", journal_.string());
  std::string text;
  uint64_t seq = seq_;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    if (arrivals[i].webhook.empty()) continue;
    notes[i] = Note{journal_, ++seq};
    text += Line(Record{{"n", seq}, {"op", "add"}, {"id", arrivals[i].id}, {"hook", arrivals[i].webhook}});
  }
  if (text.empty()) return notes;
  const uint64_t first = seq_ + 1;
  seq_ = seq;
  written_ += text.size();
  size_t put = 0;
  Status st = WriteAll(fd_, text, journal_, &put);
  if (st && ::fdatasync(fd_) != 0) st = std::unexpected(base::ErrnoError("sync", journal_, errno));
  if (!st) {
    // The frames are not acknowledged: whatever of the notes reached the file is withdrawn
    // (owed until it is written), so no start answers a message the platform still holds.
    sayFailureLocked(st.error());
    if (put > 0) {
      std::string owed = "\n";  // ends a line the failure cut
      for (uint64_t n = first; n <= seq; ++n) owed += Line(Record{{"n", n}, {"op", "withdrawn"}});
      Owe(journal_, owed);
    }
    return std::unexpected(st.error());
  }
  // The disk takes writes again: what earlier ones owe goes now.
  if (settledDirty_ || !spent_.empty() || !OwedUnder(dir_).empty()) retryLocked(false);
  for (size_t i = 0; i < arrivals.size(); ++i) {
    if (notes[i].empty()) continue;
    open_[notes[i].seq] = arrivals[i].id;
    if (!arrivals[i].id.empty()) openIds_.insert(arrivals[i].id);
  }
  return notes;
}

void PendingReplies::append(const Note& given, const std::string& line, bool sync) {
  std::lock_guard lock(mu_);
  const fs::path file = now(given.file);
  if (file == journal_ && fd_ >= 0) written_ += line.size();
  Owe(file, line);
  if (flushLocked(file) && sync) syncLocked(file);
}

bool PendingReplies::flushLocked(const fs::path& file) {
  if (auto st = PayOwed(file, file == journal_ ? fd_ : -1); !st) {
    sayFailureLocked(st.error());
    return false;
  }
  return true;
}

void PendingReplies::syncLocked(const fs::path& file) {
  if (file == journal_ && fd_ >= 0) {
    (void)::fdatasync(fd_);
    return;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  ::close(fd);
}

void PendingReplies::sayFailureLocked(const Error& error) {
  if (failing_) return;
  failing_ = true;
  log::Error().Err(error).Str("dir", dir_.string())
      .Msg("channel notes not written (is the disk full?); kept in memory and written once they can be");
}

bool PendingReplies::retryLocked(bool now_or_never) {
  bool owed = false;
  if (!dir_.empty()) {
    for (const fs::path& file : OwedUnder(dir_)) owed = !flushLocked(file) || owed;
  }
  if (settledDirty_ && keepIds_ && (now_or_never || NowMs() >= nextRewrite_)) writeSettledLocked();
  const bool kept = !settledDirty_ || !keepIds_;
  if (kept) {
    // The ids of these journals are kept in the file now: they may go.
    std::error_code ec;
    for (const fs::path& file : spent_) {
      fs::remove(file, ec);
      Forgive(file);
    }
    spent_.clear();
  }
  if (kept && !owed && failing_) {
    failing_ = false;
    log::Info().Str("dir", dir_.string()).Msg("channel notes written again");
  }
  return kept;
}

void PendingReplies::settled(const Note& given, bool remember) {
  std::lock_guard lock(mu_);
  const Note note{now(given.file), given.seq};
  if (note.file == journal_) {
    auto it = open_.find(note.seq);
    if (it == open_.end()) return;
    const std::string id = std::move(it->second);
    open_.erase(it);
    openIds_.erase(id);
    if (remember) rememberLocked(id, NowMs(), true);
    // The journal starts anew once the ids it holds are kept in the file; until then it is
    // what keeps them.
    if (open_.empty() && written_ > kRotateBytes && fd_ >= 0 && retryLocked(true)) {
      ::close(fd_);
      fd_ = -1;
      std::error_code ec;
      fs::remove(journal_, ec);
      Forgive(journal_);
      journal_.clear();
    }
    return;
  }
  auto it = leftOpen_.find(note.file);
  if (it == leftOpen_.end()) return;
  it->second.erase(note.seq);
  if (it->second.empty()) {
    spent_.insert(note.file);  // every message in it is answered
    leftOpen_.erase(it);
    retryLocked(true);
  }
}

void PendingReplies::Remove(const Note& note) {
  if (note.empty()) return;
  if (note.seq == 0) {
    std::error_code ec;
    fs::remove(nowLocked(note.file), ec);
    return;
  }
  append(note, Line(Record{{"n", note.seq}, {"op", "done"}}), false);
  settled(note, true);
}

void PendingReplies::Withdraw(const Note& note) {
  if (note.empty()) return;
  if (note.seq == 0) return Remove(note);
  append(note, Line(Record{{"n", note.seq}, {"op", "withdrawn"}}), false);
  settled(note, false);
}

PendingReplies::Note PendingReplies::MarkPosting(const Note& note) {
  if (note.empty()) return note;
  if (note.seq > 0) {
    append(note, Line(Record{{"n", note.seq}, {"op", "posting"}}), false);
    return note;
  }
  const fs::path file = nowLocked(note.file);
  fs::path marked = file;
  marked += kPostingSuffix;
  std::error_code ec;
  fs::rename(file, marked, ec);
  if (ec) {
    log::Warn().Str("error", ec.message()).Msg("channel message not marked as being answered");
    return note;
  }
  return Note{marked, 0};
}

PendingReplies::Note PendingReplies::Unmark(const Note& note) {
  if (note.empty()) return note;
  if (note.seq > 0) {
    append(note, Line(Record{{"n", note.seq}, {"op", "waiting"}}), false);
    return note;
  }
  const fs::path file = nowLocked(note.file);
  const std::string name = file.filename().string();
  if (!name.ends_with(kPostingSuffix)) return note;
  fs::path waiting = file.parent_path() / name.substr(0, name.size() - kPostingSuffix.size());
  std::error_code ec;
  fs::rename(file, waiting, ec);
  if (ec) {
    log::Warn().Str("error", ec.message()).Msg("unanswered channel message not noted as waiting again");
    return note;
  }
  return Note{waiting, 0};
}

void PendingReplies::KeepAnswer(const Note& note, std::string_view webhook, std::string_view answer) {
  if (note.empty()) return;
  if (note.seq > 0) {
    append(note,
           Line(Record{{"n", note.seq}, {"op", "answer"}, {"hook", std::string(webhook)}, {"text", std::string(answer)}}),
           true);
    return;
  }
  const fs::path file = nowLocked(note.file);
  const std::string name = file.filename().string();
  const fs::path waiting = name.ends_with(kPostingSuffix)
                               ? file.parent_path() / name.substr(0, name.size() - kPostingSuffix.size())
                               : file;
  // The waiting note with the answer is in place before the marked one goes: a crash in
  // between leaves a marked note, which is dropped, beside the one that is answered.
  if (auto st = base::WriteFileAtomic(waiting, fmt::format("{}\n{}", webhook, answer), base::kFileMode); !st) {
    log::Warn().Err(st.error()).Msg("channel answer not kept for the next start; the sender gets the failure answer");
    Unmark(note);
    return;
  }
  if (waiting != file) Remove(note);
}

bool PendingReplies::Known(std::string_view id) const {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  if (openIds_.contains(id)) return true;
  auto it = recentIds_.find(id);
  return it != recentIds_.end() && it->second >= NowMs() - kSettledWindowMs;
}

void PendingReplies::rememberLocked(const std::string& id, int64_t at, bool write) {
  if (id.empty() || id.size() > kMaxIdBytes) return;
  auto [it, fresh] = recentIds_.try_emplace(id, at);
  if (!fresh) {
    if (it->second >= at) return;
    it->second = at;  // its earlier entry below no longer counts
  }
  recent_.emplace_back(id, at);
  recentBytes_ += id.size();
  const int64_t oldest = NowMs() - kSettledWindowMs;
  while (!recent_.empty() && (recent_.front().second < oldest || recent_.size() > kSettledIds ||
                              recentBytes_ > kSettledIdBytes)) {
    const auto& [old_id, old_at] = recent_.front();
    if (auto f = recentIds_.find(old_id); f != recentIds_.end() && f->second == old_at) recentIds_.erase(f);
    recentBytes_ -= old_id.size();
    recent_.pop_front();
  }
  if (!write || !keepIds_) {
    settledDirty_ = settledDirty_ || keepIds_;
    return;
  }
  // Ids the file lacks are written with the whole of it, as often as a retry is due.
  if (settledDirty_) {
    if (NowMs() >= nextRewrite_) writeSettledLocked();
    return;
  }
  if (settledWritten_ > kSettledFileBytes && writeSettledLocked()) return;
  const fs::path file = dir_ / kSettledIdsFile;
  // Moved away or replaced (a folder in its place): what is written must reach the file.
  CloseIfMoved(&settledFd_, file);
  if (settledFd_ < 0) {
    // Never made where the folder is gone; nothing but a regular file is written.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir_, ec))) return;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          base::kFileMode);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const Error error = fd < 0 ? base::ErrnoError("open", file, errno) : Error(file.string() + ": not a regular file");
      if (fd >= 0) ::close(fd);
      settledDirty_ = true;
      nextRewrite_ = NowMs() + kRewriteRetryMs;
      sayFailureLocked(error);
      return;
    }
    settledFd_ = fd;
    settledWritten_ = static_cast<uint64_t>(st.st_size);
  }
  const std::string line = Line(Record{{"id", id}, {"t", at}});
  size_t put = 0;
  if (auto st = WriteAll(settledFd_, line, file, &put); !st) {
    // The id is kept in memory (and in its journal, which stays): the file is written whole
    // once it can be. A line the failure cut is passed over when it is read.
    settledWritten_ += put;
    settledDirty_ = true;
    nextRewrite_ = NowMs() + kRewriteRetryMs;
    sayFailureLocked(st.error());
    return;
  }
  settledWritten_ += line.size();
}

namespace {

// The records of a file of settled ids, oldest first; `lines`: how many lines it has.
Result<std::vector<std::pair<std::string, int64_t>>> ReadSettled(const fs::path& file, size_t* lines) {
  *lines = 0;
  auto text = KV_TRY(base::ReadStateFile(file, kMaxSettledBytes));
  std::vector<std::pair<std::string, int64_t>> read;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    ++*lines;
    if (line.size() > kMaxSettledLineBytes) continue;  // no record: not parsed
    const Record r = Record::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("id") || !r["id"].is_string() || !r.contains("t") ||
        !r["t"].is_number_integer()) {
      continue;
    }
    read.emplace_back(r["id"].get<std::string>(), r["t"].get<int64_t>());
  }
  std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return read;
}

}  // namespace

void PendingReplies::loadSettledLocked() {
  if (settledLoaded_ || dir_.empty()) return;
  settledLoaded_ = true;
  const fs::path file = dir_ / kSettledIdsFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  size_t lines = 0;
  auto read = ReadSettled(file, &lines);
  if (!read) {
    log::Warn().Err(read.error()).Msg("settled channel message ids not read");
    settledDirty_ = true;  // replaced by what memory holds
    return;
  }
  const int64_t now = NowMs();
  for (auto& [id, at] : *read) rememberLocked(id, std::min(at, now), false);
  // Rewritten only when something aged out, or a line was no record.
  settledDirty_ = recentIds_.size() != lines;
}

void PendingReplies::KnowSettled(const fs::path& dir) {
  if (dir_.empty() || dir.empty()) return;
  const fs::path file = dir / kSettledIdsFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  size_t lines = 0;
  auto read = ReadSettled(file, &lines);
  if (!read) {
    log::Warn().Err(read.error()).Msg("settled channel message ids of deleted bots not read");
    return;
  }
  std::lock_guard lock(mu_);
  loadSettledLocked();
  // Known, not owed: this folder's file need not hold them.
  const bool dirty = settledDirty_;
  const int64_t now = NowMs();
  for (auto& [id, at] : *read) rememberLocked(id, std::min(at, now), false);
  settledDirty_ = dirty;
}

Status PendingReplies::CarrySettled(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return Ok();  // nothing was noted
  PendingReplies carried(to);
  // The journals first: one that goes meanwhile has its ids in the file by then.
  for (fs::directory_iterator it(from / kPendingJournalDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->path().filename().string().ends_with(kJournalSuffix) || !it->is_regular_file(type_ec)) continue;
    carried.rememberJournal(it->path());
  }
  std::vector<std::pair<std::string, int64_t>> settled;
  if (fs::exists(fs::symlink_status(from / kSettledIdsFile, ec))) {
    size_t lines = 0;
    settled = KV_TRY(ReadSettled(from / kSettledIdsFile, &lines));
  }
  std::lock_guard lock(carried.mu_);
  carried.loadSettledLocked();
  const int64_t now = NowMs();
  for (auto& [id, at] : settled) carried.rememberLocked(id, std::min(at, now), false);
  if (carried.recentIds_.empty()) {
    // Nothing within the window: nothing to keep, nor anything kept before.
    fs::remove_all(to, ec);
    return Ok();
  }
  KV_TRY(base::MkdirAll(to));
  if (!carried.writeSettledLocked()) return Err("settled ids not written to {}", to.string());
  return Ok();
}

bool PendingReplies::writeSettledLocked() {
  loadSettledLocked();
  if (!keepIds_) return true;
  if (settledFd_ >= 0) {
    ::close(settledFd_);
    settledFd_ = -1;
  }
  std::error_code ec;
  if (dir_.empty() || !fs::is_directory(fs::symlink_status(dir_, ec))) return false;
  std::string text;
  for (const auto& [id, at] : recent_) {
    if (auto it = recentIds_.find(id); it != recentIds_.end() && it->second == at) {
      text += Line(Record{{"id", id}, {"t", at}});
    }
  }
  if (auto st = WriteWhole(dir_ / kSettledIdsFile, text); !st) {
    nextRewrite_ = NowMs() + kRewriteRetryMs;
    sayFailureLocked(st.error());
    return false;
  }
  settledWritten_ = text.size();
  settledDirty_ = false;
  return true;
}

void PendingReplies::rememberJournal(const fs::path& file) {
  auto text = base::ReadStateFile(file, kMaxJournalBytes);
  if (!text) return;
  bool any = false;
  const int64_t now = NowMs();
  std::lock_guard lock(mu_);
  for (const auto& [seq, note] : ParseJournal(*text, &any)) {
    if (!note.withdrawn) rememberLocked(note.id, now, false);
  }
}

void PendingReplies::Close() {
  std::lock_guard lock(mu_);
  // The last chance to write what is owed: a journal whose ids are not in the file stays,
  // so the next start still knows them.
  const bool kept = retryLocked(true);
  if (settledFd_ >= 0) {
    ::close(settledFd_);
    settledFd_ = -1;
  }
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (open_.empty() && kept) {
    std::error_code ec;
    fs::remove(journal_, ec);
    Forgive(journal_);
  }
}

fs::path PendingReplies::now(const fs::path& file) const {
  return handedFrom_.empty() ? file : Rebased(file, handedFrom_, dir_);
}

fs::path PendingReplies::nowLocked(const fs::path& file) const {
  std::lock_guard lock(mu_);
  return now(file);
}

Status PendingReplies::HandOver(const fs::path& to) {
  if (dir_.empty()) return Ok();
  std::lock_guard lock(mu_);
  if (!handedFrom_.empty()) return Err("the bot's channel notes were handed over already");
  std::error_code ec;
  fs::rename(dir_, to, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(base::ErrnoError("rename", dir_, ec.value()));
  }
  if (!ec) {
    // Both names must outlive a crash: the notes are found only under the new one.
    SyncDir(to.parent_path());
    SyncDir(dir_.parent_path());
  }
  // Gone already: nothing was noted, or another connection of the bot handed the folder
  // over, so what this one noted is under `to` too. Nothing is noted from now on.
  handedFrom_ = dir_;
  dir_ = to;
  if (!journal_.empty()) journal_ = now(journal_);
  std::map<fs::path, std::set<uint64_t>> left;
  for (auto& [file, open] : leftOpen_) left.emplace(now(file), std::move(open));
  leftOpen_ = std::move(left);
  MoveOwed(handedFrom_, dir_);
  std::set<fs::path> spent;
  for (const fs::path& file : spent_) spent.insert(now(file));
  spent_ = std::move(spent);
  return Ok();
}

std::vector<PendingReplies::Left> PendingReplies::leftJournal(const fs::path& file, bool* spent) {
  std::vector<Left> out;
  *spent = false;
  auto text = base::ReadStateFile(file, kMaxJournalBytes);
  if (!text) {
    log::Warn().Err(text.error()).Msg("channel message journal not read");
    return out;
  }
  bool any = false;
  std::map<uint64_t, JournalNote> notes = ParseJournal(*text, &any);
  std::set<uint64_t> open;
  std::vector<std::string> ids;
  for (auto& [seq, s] : notes) {
    // A withdrawn message was never acknowledged: the platform's next delivery is new.
    if (!s.id.empty() && !s.withdrawn) ids.push_back(s.id);
    if (s.done) continue;
    if (s.posting || !IsReplyAddress(s.hook)) {
      // Maybe answered already, or nowhere to answer.
      append(Note{file, seq}, Line(Record{{"n", seq}, {"op", "done"}}), false);
      continue;
    }
    open.insert(seq);
    out.push_back({Note{file, seq}, std::move(s.hook), std::move(s.answer)});
  }
  std::lock_guard lock(mu_);
  const int64_t now = NowMs();
  for (const std::string& id : ids) rememberLocked(id, now, false);
  if (open.empty()) {
    *spent = any || text->empty();
  } else {
    leftOpen_[file] = std::move(open);
  }
  return out;
}

std::vector<PendingReplies::Left> PendingReplies::LeftOver() {
  std::vector<Left> out;
  if (dir_.empty()) return out;
  {
    std::lock_guard lock(mu_);
    loadSettledLocked();
    // What an earlier connection of this process could not write goes first: the journals
    // are read as they were meant to be.
    for (const fs::path& file : OwedUnder(dir_)) flushLocked(file);
  }
  std::vector<fs::path> notes;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix_) || name == kSettledIdsFile) continue;
    // Only regular files are read: anything else could block the start (a pipe).
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // A write a crash cut off: its note was never in place (or still is, beside it).
    if (name.find(".tmp-") != std::string::npos) {
      Remove(Note{it->path(), 0});
      continue;
    }
    notes.push_back(it->path());
  }
  std::sort(notes.begin(), notes.end());
  for (const fs::path& note : notes) {
    const std::string name = note.filename().string();
    if (name.ends_with(kPostingSuffix)) {
      Remove(Note{note, 0});  // the sender may have its answer
      continue;
    }
    auto text = base::ReadFile(note);
    if (!text) continue;
    const size_t eol = text->find('\n');
    Left left{Note{note, 0}, std::string(base::TrimSpace(std::string_view(*text).substr(0, eol))), {}};
    if (eol != std::string::npos) left.answer = text->substr(eol + 1);
    if (!IsReplyAddress(left.webhook)) {
      Remove(left.note);
      continue;
    }
    out.push_back(std::move(left));
  }

  std::vector<fs::path> journals;
  for (fs::directory_iterator it(dir_ / kPendingJournalDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.starts_with(prefix_) || !name.ends_with(kJournalSuffix) || !it->is_regular_file(type_ec)) continue;
    journals.push_back(it->path());
  }
  std::sort(journals.begin(), journals.end());
  std::vector<fs::path> spent;
  for (const fs::path& file : journals) {
    bool done = false;
    std::vector<Left> left = leftJournal(file, &done);
    std::move(left.begin(), left.end(), std::back_inserter(out));
    if (done) spent.push_back(file);
  }
  {
    // Every message in these is answered; they go once their ids are kept in the file.
    std::lock_guard lock(mu_);
    spent_.insert(spent.begin(), spent.end());
    retryLocked(true);
  }
  return out;
}

Result<bool> PendingReplies::HandOverLeft(const fs::path& dir, const fs::path& to) {
  std::vector<fs::path> notes, journals;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().filename() == kSettledIdsFile || !it->is_regular_file(type_ec)) continue;
    notes.push_back(it->path());
  }
  for (fs::directory_iterator it(dir / kPendingJournalDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->path().filename().string().ends_with(kJournalSuffix) || !it->is_regular_file(type_ec)) continue;
    journals.push_back(it->path());
  }
  if (notes.empty() && journals.empty()) return false;
  for (const fs::path& file : OwedUnder(dir)) {
    if (auto st = PayOwed(file, -1); !st) return Wrap(st.error(), "channel notes owed their records; they stay");
  }
  {
    PendingReplies kept(dir);
    {
      std::lock_guard lock(kept.mu_);
      kept.loadSettledLocked();
    }
    for (const fs::path& file : journals) kept.rememberJournal(file);
    std::lock_guard lock(kept.mu_);
    // Without their ids kept here the platform's next delivery of one of these messages
    // would be answered again: nothing moves.
    if (!kept.writeSettledLocked()) {
      return Err("the settled ids of {} could not be written; its notes stay", dir.string());
    }
  }
  bool made = false;
  KV_TRY(MakeDir(to, &made));
  if (!journals.empty()) KV_TRY(MakeDir(to / kPendingJournalDir, &made));
  bool moved = false;
  for (const fs::path& file : notes) {
    fs::rename(file, to / file.filename(), ec);
    moved = moved || !ec;
  }
  for (const fs::path& file : journals) {
    fs::rename(file, to / kPendingJournalDir / file.filename(), ec);
    moved = moved || !ec;
  }
  // Both names must outlive a crash: the notes are found only under the new one.
  SyncDir(to / kPendingJournalDir);
  SyncDir(to);
  SyncDir(to.parent_path());
  SyncDir(dir / kPendingJournalDir);
  SyncDir(dir);
  if (!moved) {
    fs::remove(to / kPendingJournalDir, ec);
    fs::remove(to, ec);
  }
  return moved;
}

}  // namespace kelvanto::channels
