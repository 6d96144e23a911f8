/*
 * Keeps the running turns in a map under one mutex and hands out per-session mutexes from a second
 * map. An entry leaves the turn map through Replace or Unregister, and both wake the threads
 * blocked in WaitForEnd. Cancel callbacks run with the registry's mutex released.
 */
#include "chat/turn_registry.h"

namespace kelvanto::chat {

bool ChatStreamControl::stop() {
  // The exchange lets one caller through; a concurrent loser may return false before cancel_ has
  // run.
  if (stopCalled_.exchange(true)) return false;
  stopped_.store(true);
  if (cancel_) cancel_();
  return true;
}

std::string TurnRegistry::Key(std::string_view bot_id, std::string_view session_id) {
  std::string key(bot_id);
  key += ':';
  key += session_id;
  return key;
}

void TurnRegistry::Register(const std::string& key, std::shared_ptr<ChatStreamControl> control) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(control);
}

bool TurnRegistry::Replace(const std::string& key) {
  std::shared_ptr<ChatStreamControl> old;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    old = std::move(it->second);
    entries_.erase(it);
  }
  changed_.notify_all();
  // Stopped outside the lock, since a cancel callback that re-enters the registry would deadlock
  // on the non-recursive mu_.
  if (old) old->stop();
  return true;
}

bool TurnRegistry::Unregister(const std::string& key, const std::shared_ptr<ChatStreamControl>& control) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second != control) return false;
    entries_.erase(it);
  }
  changed_.notify_all();
  return true;
}

std::shared_ptr<ChatStreamControl> TurnRegistry::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

bool TurnRegistry::IsRegistered(const std::string& key) const {
  std::lock_guard lock(mu_);
  return entries_.contains(key);
}

std::vector<std::string> TurnRegistry::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, control] : entries_) keys.push_back(key);
  return keys;
}

bool TurnRegistry::WaitForEnd(const std::string& key, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // An absent key returns true at once; a successor registered before the waiter wakes keeps it
  // waiting.
  return changed_.wait_for(lock, timeout, [&] { return !entries_.contains(key); });
}

void TurnRegistry::StopAll() {
  std::vector<std::shared_ptr<ChatStreamControl>> controls;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the controls alive after unlocking; the entries themselves stay
    // registered.
    for (const auto& [key, control] : entries_) controls.push_back(control);
  }
  for (const auto& control : controls) {
    if (control) control->stop();
  }
}

std::mutex& SessionLocks::Get(std::string_view bot_id, std::string_view session_id) {
  std::string key(bot_id);
  key += '/';
  key += session_id;
  std::lock_guard lock(mu_);
  auto it = locks_.find(key);
  // Held by pointer because a std::mutex cannot be moved; mu_ covers just the lookup, not the
  // caller's use of the lock.
  if (it == locks_.end()) it = locks_.emplace(std::move(key), std::make_unique<std::mutex>()).first;
  return *it->second;
}

}  // namespace kelvanto::chat
