#pragma once
// How a folder the user owns (a bot, a chat session, a managed code project) is deleted: it
// leaves its place in one rename, to a hidden sibling, and the rest is removed in the
// background. A kill at any point leaves the folder whole in its place or gone from it; a quit
// never waits for the removal; what a quit or a kill left is removed by the next start, after
// it serves.
//
// Threads: FolderRemover is safe from any thread; it removes on one worker thread of its own,
// one folder after the other.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kelvanto::chat {

// How a folder moved aside for its removal starts: not an identifier, so no call can name it.
// The whole name is the prefix, the folder's own name, "-" and 12 lower-case hex digits.
inline constexpr std::string_view kDeletedPrefix = ".deleted-";

// True for a name MoveAside gives.
bool IsMovedAsideName(std::string_view name);

// Renames `dir` to a hidden sibling in one step and returns the new path; then removes the
// record file (`record`, when given) in it, so that nothing reading the folders takes what is
// left for the bot or session it was. Fails with the rename's error ("rename <dir>: ...").
Result<std::filesystem::path> MoveAside(const std::filesystem::path& dir, std::string_view record = {});

// Called before each entry of a removal with the removal's stop token; tests hold a removal
// there.
using RemoveEntryHook = std::function<void(const std::filesystem::path&, std::stop_token)>;

// Removes `path` with everything under it, never through a link, each folder read an entry at
// a time. Stops before the next entry once `stop` is requested; false when it stopped or something could not be removed (then
// `error` says what, when it was an error).
bool RemoveTree(const std::filesystem::path& path, std::stop_token stop, std::string* error = nullptr,
                const RemoveEntryHook& hook = {});

// The folders MoveAside left in the user's chat data: beside the bots, beside the managed
// code projects, and beside each bot's and project's sessions.
std::vector<std::filesystem::path> MovedAsideFolders(std::string_view user);

// Removes what MovedAsideFolders finds, stopping early once `stop` is requested. Failures are
// logged; what is left stays for the next call.
void FinishFolderDeletes(std::string_view user, std::stop_token stop = {}, const RemoveEntryHook& hook = {});

class FolderRemover {
 public:
  FolderRemover() = default;
  explicit FolderRemover(RemoveEntryHook hook) : hook_(std::move(hook)) {}
  ~FolderRemover() { Stop(); }
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;

  // Removes a folder MoveAside gave, in the background. Nothing once stopped: the next
  // start's FinishFolderDeletes takes it.
  void RemoveLater(std::filesystem::path aside);
  // FinishFolderDeletes for the user, in the background.
  void FinishDeletesLater(std::string user);
  // Ends the removal before its next entry and joins the worker; what is left stays on disk
  // for the next start. Idempotent; later requests are dropped.
  void Stop();
  // Waits until nothing is queued or being removed; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Post(std::function<void(std::stop_token)> job);
  void Run(std::stop_token stop);

  RemoveEntryHook hook_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::function<void(std::stop_token)>> jobs_;
  bool busy_ = false;
  bool stopped_ = false;
  std::jthread worker_;  // started with the first job
};

}  // namespace kelvanto::chat
