#pragma once
// Notes of channel messages that wait for their answer, one file per message in a bot's
// folder. A message is noted when it arrives, before the platform is told it was received,
// and its note goes once the answer is posted: a note that outlives its connection belongs to
// a message that a crash, a quit or the channel turned off left unanswered, waiting behind
// other turns or in its own; the next start of the bot's connection answers it.
//
// A note holds the reply address on its first line; the rest, when there is any, is the
// answer a finished turn could not post (sent as it is at the next start; without it the
// fixed failure answer goes). While an answer is being posted the note carries
// kPostingSuffix: the sender may have it already, so a note left in that state is dropped,
// not answered a second time.
//
// Threads: every method may be called from any thread. Notes of one PendingReplies never meet
// (each has a name of its own), and LeftOver leaves that object's own notes alone; notes of
// another object are taken only once its connection has ended.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::channels {

inline constexpr std::string_view kPendingRepliesDir = "channel-pending";
inline constexpr std::string_view kPostingSuffix = ".posting";

class PendingReplies {
 public:
  // `dir` empty: nothing is noted and nothing is left.
  explicit PendingReplies(std::filesystem::path dir);

  bool enabled() const { return !dir_.empty(); }

  // Notes the reply address, durably; the note (empty when `dir` or `webhook` is empty).
  Result<std::filesystem::path> Add(std::string_view webhook) const;
  void Remove(const std::filesystem::path& note) const;
  // Marks the note as being answered (renamed with kPostingSuffix) and returns its new name;
  // the note as it was when it cannot be renamed.
  std::filesystem::path MarkPosting(const std::filesystem::path& note) const;
  // Takes the mark away again (the answer did not reach the platform); returns the note.
  std::filesystem::path Unmark(const std::filesystem::path& note) const;
  // The note, marked or not, becomes a waiting note that carries the answer to send, so the
  // next start posts that answer instead of the failure answer.
  void KeepAnswer(const std::filesystem::path& note, std::string_view webhook, std::string_view answer) const;

  struct Left {
    std::filesystem::path note;
    std::string webhook;
    std::string answer;  // empty: the fixed failure answer
  };
  // The notes that earlier connections left, in the order they were written within each
  // connection. They stay until the caller answers them; a note that is no http(s) address,
  // or one marked as being answered, is removed instead.
  std::vector<Left> LeftOver() const;

 private:
  std::filesystem::path dir_;
  std::string prefix_;  // this object's notes start with it
};

}  // namespace kelvanto::channels
