#pragma once
// Test helper: the events a turn sends to the page, recorded in order, with waits for them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "rpc/events.h"

namespace kelvanto::chatturn::testing {

using base::Json;

// Long enough for any healthy run; only a broken build ever reaches it.
inline constexpr std::chrono::seconds kHangGuard{20};

class EventRecorder : public rpc::EventSink {
 public:
  void Emit(std::string_view event, const Json& payload) override {
    std::unique_lock lock(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
    // A held event keeps the thread that sends it here until Release().
    if (!held_.empty() && event == held_) cv_.wait_for(lock, kHangGuard, [&] { return held_.empty(); });
  }
  // From now on every thread emitting `event` waits after recording it, until Release().
  void HoldAt(std::string event) {
    std::lock_guard lock(mu_);
    held_ = std::move(event);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, Json>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : Events()) out.push_back(e);
    return out;
  }
  std::vector<Json> Of(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& [e, p] : Events()) {
      if (e == event) out.push_back(p);
    }
    return out;
  }
  // Waits until an `event` whose "content" holds `text` was emitted; false when it never is.
  bool WaitForContent(std::string_view event, std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] {
      for (const auto& [e, p] : events_) {
        if (e == event && p.is_object() && p.value("content", "").find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Waits until `event` was emitted n times; false when it never happens.
  bool WaitFor(std::string_view event, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] {
      size_t seen = 0;
      for (const auto& [e, p] : events_) seen += e == event ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  std::string held_;
};

}  // namespace kelvanto::chatturn::testing
