#pragma once
// Notes of channel messages that wait for their answer, one file per message in a bot's
// folder: the reply address, written before the handler runs and removed once the answer is
// posted. A note that outlives its process belongs to a message whose turn a crash or a quit
// cut off; the next start of the bot's connection answers it with the fixed failure answer.
// While the answer is being posted the note carries kPostingSuffix: the sender may have it
// already, so a note left in that state is dropped, not answered a second time.
//
// Threads: every method may be called from any thread; notes of one process never meet
// (each has a name of its own), and Take leaves this process's notes alone.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::channels {

inline constexpr std::string_view kPendingRepliesDir = "channel-pending";
inline constexpr std::string_view kPostingSuffix = ".posting";

class PendingReplies {
 public:
  // `dir` empty: nothing is noted and nothing is left.
  explicit PendingReplies(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Notes the reply address; the note, empty when none was written (the message is handled
  // all the same, failures are logged).
  std::filesystem::path Add(std::string_view webhook) const;
  void Remove(const std::filesystem::path& note) const;
  // Marks the note as being answered (renamed with kPostingSuffix) and returns its new name;
  // the note as it was when it cannot be renamed.
  std::filesystem::path MarkPosting(const std::filesystem::path& note) const;
  // Takes the mark away again (the answer did not reach the platform); returns the note.
  std::filesystem::path Unmark(const std::filesystem::path& note) const;
  // The reply addresses of notes that earlier processes left, each note removed as it is
  // taken. A note that is not an http(s) address, or one marked as being answered, is dropped.
  std::vector<std::string> TakeLeftOver() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kelvanto::channels
