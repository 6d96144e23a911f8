#pragma once
// The running chat turns, one per session at most, keyed by bot identifier ":" session
// identifier, each with the cancel handle of its turn; and the per-session locks that every
// read-modify-write of a session's files holds.
//
// Threads: all three types are safe from any thread. A session's lock, once made, lives as
// long as the registry, so a reference to it never dangles.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::chat {

// The cancel handle of one running turn. Stop is once-only: the first call sets the stopped
// flag, then cancels the turn, and returns true; every later call returns false.
class ChatStreamControl {
 public:
  explicit ChatStreamControl(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  bool stop();
  bool isStopped() const { return stopped_.load(); }

 private:
  std::function<void()> cancel_;
  std::atomic<bool> stopCalled_{false};
  std::atomic<bool> stopped_{false};
};

class TurnRegistry {
 public:
  // bot identifier ":" session identifier, both as given.
  static std::string Key(std::string_view bot_id, std::string_view session_id);

  // Stores the control under the key, replacing whatever is there.
  void Register(const std::string& key, std::shared_ptr<ChatStreamControl> control);
  // Removes the key's entry and stops its control; false when there was none. Nothing is
  // emitted and no process is stopped for the replaced turn.
  bool Replace(const std::string& key);
  // Removes the entry only while it still holds this control, so an ending replaced turn
  // never removes its successor. True when it removed it.
  bool Unregister(const std::string& key, const std::shared_ptr<ChatStreamControl>& control);
  std::shared_ptr<ChatStreamControl> Find(const std::string& key) const;
  bool IsRegistered(const std::string& key) const;
  std::vector<std::string> Keys() const;
  // Returns once the key is no longer registered (true) or when the timeout passed (false).
  bool WaitForEnd(const std::string& key, std::chrono::milliseconds timeout) const;
  // Stops every registered control; nothing waits for the turns.
  void StopAll();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<ChatStreamControl>, std::less<>> entries_;
};

// One lock per session, made on first use and kept for the life of the application.
class SessionLocks {
 public:
  // The lock of bot identifier "/" session identifier.
  std::mutex& Get(std::string_view bot_id, std::string_view session_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace kelvanto::chat
