#pragma once
// Notes of channel messages that wait for their answer, in a bot's folder. A message is noted
// when it arrives, before the platform is told it was received, and its note is settled once
// the answer is posted: a note that outlives its connection belongs to a message that a crash,
// a quit or the channel turned off left unanswered, waiting behind other turns or in its own;
// the next start of the bot's connection answers it, or, when none runs, the notes are handed
// over (HandOverLeft) and answered where a deleted bot's are.
//
// Each PendingReplies object keeps its notes in a journal of its own, "log/<prefix><n>.log"
// in the folder: one JSON record a line, appended. The messages of frames read together are
// noted with one write and one sync (AddGroup), so a burst costs a few syncs, not one per
// message. The records that follow a note (being posted, the answer kept, settled) are
// appended without a sync, as the renames and removals of the earlier form were.
//
// The earlier form, one file per message straight in the folder, is still read: its first
// line is the reply address, the rest (when any) the answer a finished turn could not post.
// Older versions see the journal folder as a folder and leave it alone.
//
// While an answer is being posted the note is marked: the sender may have it already, so a
// note left in that state is dropped, not answered a second time. A note carries the
// platform's message id; a message sent again while its note is known (open, or settled
// within the platform's re-delivery window, or in an earlier connection's journal) is
// recognised (Known). Settled ids are kept in "settled" in the folder, one JSON record a line
// ({"id","t"}: when it was settled, ms since the epoch), so a restarted channel still knows
// them; older versions read that file as a note without a reply address and drop it.
// A deleted bot's ids join those of its app's client id (CarrySettled: a folder of its own
// with a file of the same form), which every later connection on that client id knows too
// (KnowSettled): the platform may deliver a message again to a new bot on the credentials.
//
// A write that fails (a full disk) is logged, and what it owed is written once it can be:
// records of a journal in their order, settled ids whole. Until the file holds the ids of a
// journal, the journal stays; a note that could not be written is not acknowledged.
//
// The folder holding `dir` is never created here: a bot whose folder is gone (deleted, moved
// aside) gets no notes, and a journal moved away with its folder is not written again. A bot
// being deleted hands its notes over first (HandOver), so the messages it acknowledged are
// answered even when a quit or a crash comes before its connection answered them.
//
// Threads: every method may be called from any thread. Journals of one PendingReplies never
// meet another's; LeftOver leaves this object's own alone; notes of another object are taken
// only once its connection has ended.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::channels {

inline constexpr std::string_view kPendingRepliesDir = "channel-pending";
inline constexpr std::string_view kPendingJournalDir = "log";
inline constexpr std::string_view kPostingSuffix = ".posting";
inline constexpr std::string_view kSettledIdsFile = "settled";

class PendingReplies {
 public:
  // A note in a journal (seq > 0), or a note file of the earlier form (seq == 0).
  struct Note {
    std::filesystem::path file;
    uint64_t seq = 0;
    bool empty() const { return file.empty(); }
    bool operator==(const Note&) const = default;
  };
  struct Arrival {
    std::string id;  // the platform's message id; empty: none
    std::string webhook;
  };

  // Whether settled ids are kept in the folder's file: a folder handed over keeps none, as
  // no connection asks it which ids are known.
  enum class SettledIds { kKept, kNotKept };
  // `dir` empty: nothing is noted and nothing is left.
  explicit PendingReplies(std::filesystem::path dir, SettledIds ids = SettledIds::kKept);
  ~PendingReplies();
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  bool enabled() const { return !dir_.empty(); }

  // Notes every arrival with one write and one sync; one note per arrival, in order (empty
  // for an arrival without a reply address). Nothing is noted when it fails.
  Result<std::vector<Note>> AddGroup(const std::vector<Arrival>& arrivals);
  // The message was answered (or has nothing to answer): its note is settled.
  void Remove(const Note& note);
  // The message was never acknowledged after all: its note is settled and its id forgotten,
  // so the platform's next delivery of it is handled as new.
  void Withdraw(const Note& note);
  // Marks the note as being answered; returns it as it is to be named from now on.
  Note MarkPosting(const Note& note);
  // Takes the mark away again (the answer did not reach the platform).
  Note Unmark(const Note& note);
  // The note, marked or not, becomes a waiting note that carries the answer to send, so the
  // next start posts that answer instead of the failure answer.
  void KeepAnswer(const Note& note, std::string_view webhook, std::string_view answer);
  // Whether a message of this id is held: noted and not settled, settled lately by this
  // object, or in an earlier connection's journal.
  bool Known(std::string_view id) const;
  // This object's connection has ended: its journal goes when nothing in it waits.
  void Close();
  // The bot is deleted: the folder of notes moves to `to` in one rename (its parent must be
  // there), where a later start finds what is still waiting. Notes handed out before keep
  // working and are settled there; no new message is noted. Fails with the rename's error,
  // and then nothing changes.
  Status HandOver(const std::filesystem::path& to);

  struct Left {
    Note note;
    std::string webhook;
    std::string answer;  // empty: the fixed failure answer
  };
  // The notes that earlier connections left, in the order they were written within each
  // connection. They stay until the caller answers them; a note that is no http(s) address,
  // or one marked as being answered, is settled instead. Their ids become Known, and are
  // kept as settled ones before a journal goes.
  std::vector<Left> LeftOver();

  // The notes earlier connections left in `dir`, none of which runs now (its channel stopped,
  // turned off, or the application quit), move to `to` (made here; its parent must be there),
  // where they are answered as a deleted bot's are. Their ids stay known in `dir` first, so
  // the platform's next delivery of one of them is not handled again: when they cannot be
  // written (a full disk), nothing moves and it fails. True once anything moved; a crash in
  // between leaves each note in one of the two places.
  static Result<bool> HandOverLeft(const std::filesystem::path& dir, const std::filesystem::path& to);

  // The ids `dir` keeps as settled are Known here too, for what is left of their window,
  // though this folder's file need not hold them.
  void KnowSettled(const std::filesystem::path& dir);
  // The ids of `from` (a bot's folder of notes: those kept as settled, and those of its
  // journals' acknowledged messages) join those `to` keeps as settled (made here); what has
  // aged out is gone from it, and `to` goes when nothing is left. Fails when they cannot be
  // written.
  static Status CarrySettled(const std::filesystem::path& from, const std::filesystem::path& to);

  // Tests only: from now on every write of notes and settled ids in this process fails with
  // `err` (ENOSPC: the disk is full); 0 ends it.
  static void FailWritesForTesting(int err);

 private:
  void append(const Note& note, const std::string& line, bool sync);
  // Writes what is owed to the file (under mu_); false when some of it is still owed.
  bool flushLocked(const std::filesystem::path& file);
  void syncLocked(const std::filesystem::path& file);
  // Writes everything owed, the settled ids too when due (`now_or_never`: whatever the
  // pause between tries), and removes the spent journals once their ids are kept. True
  // when the file holds every id memory holds.
  bool retryLocked(bool now_or_never);
  // Logs a failed write, once until everything owed is written again.
  void sayFailureLocked(const Error& error);
  void settled(const Note& note, bool remember);
  // Settled ids (under mu_): kept in memory and appended to the file (`write`).
  void rememberLocked(const std::string& id, int64_t at, bool write);
  void loadSettledLocked();
  // Rewrites the file from memory, synced; what has aged out is gone from it. False when
  // it could not be written.
  bool writeSettledLocked();
  // The ids of a journal's messages that were acknowledged (every one not withdrawn).
  void rememberJournal(const std::filesystem::path& file);
  Status openJournal();  // under mu_
  // `spent`: every note in it is settled, so it may go.
  std::vector<Left> leftJournal(const std::filesystem::path& file, bool* spent);
  // Where a note's file is now (under mu_): a path under the folder handed over is read
  // under its new place.
  std::filesystem::path now(const std::filesystem::path& file) const;
  std::filesystem::path nowLocked(const std::filesystem::path& file) const;

  std::filesystem::path dir_;
  std::filesystem::path handedFrom_;  // where dir_ was before HandOver; empty: never moved
  std::string prefix_;  // this object's journals start with it
  mutable std::mutex mu_;
  int fd_ = -1;
  std::filesystem::path journal_;  // the open journal
  uint64_t generation_ = 0;
  uint64_t seq_ = 0;
  uint64_t written_ = 0;  // bytes in the open journal
  std::map<uint64_t, std::string> open_;  // this journal's unsettled notes: seq -> id
  std::set<std::string, std::less<>> openIds_;
  // Ids settled within the re-delivery window (and those of earlier journals), oldest first,
  // with when they were settled.
  std::deque<std::pair<std::string, int64_t>> recent_;
  std::map<std::string, int64_t, std::less<>> recentIds_;
  size_t recentBytes_ = 0;
  bool settledLoaded_ = false, settledDirty_ = false;
  int settledFd_ = -1;
  uint64_t settledWritten_ = 0;  // bytes in the file
  std::map<std::filesystem::path, std::set<uint64_t>> leftOpen_;  // earlier journals' open notes
  bool keepIds_ = true;
  // A write that failed (a full disk): what each journal is still owed is kept for the
  // process, in order; the settled ids are owed whole (settledDirty_), tried again from
  // nextRewrite_ (ms since the epoch). A journal whose ids the file does not hold yet stays:
  // it keeps them.
  int64_t nextRewrite_ = 0;
  bool failing_ = false;
  std::set<std::filesystem::path> spent_;  // earlier journals answered whole, to go
};

}  // namespace kelvanto::channels
