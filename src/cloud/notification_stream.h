#pragma once
// The cloud's notification stream, held open while the page wants it: a long GET of
// server-sent events whose every event is passed on as a page event, reconnected on a fixed
// schedule (waits of 0, 10, 20 and then 30 s between attempts, never reset) until stopped.
//
//   cloud::NotificationStream ns({.core = &core, .emit = emit});
//   KV_TRY(ns.Start(app_ctx));   // replaces a running stream
//   ns.Stop();                   // ends a request, a read or a wait at once
//
// Events reach the page at most kNotificationBurst per kNotificationWindow: beyond that the
// reader pauses (and stops reading, so a cloud that never pauses is slowed down rather than
// flooding the page). No event is dropped.
//
// Page events: "notification:connected" (null), "notification:event" {"type","data"},
// "notification:disconnected" (null) after an accepted stream ends, "notification:error"
// {"error"} for a failed attempt while the stream is still wanted.
//
// Threads: Start and Stop from any thread. Each stream reads on a thread of its own and
// emits from it; a restart does not wait for the old reader, so its "disconnected" may come
// after the new one started. The destructor stops and joins every reader.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::cloud {

class Core;

inline constexpr size_t kNotificationLineMax = 1u << 20;
inline constexpr size_t kNotificationBurst = 50;
inline constexpr std::chrono::milliseconds kNotificationWindow{250};

struct NotificationStreamDeps {
  Core* core = nullptr;  // token, refresh, address; outlives the stream
  std::function<void(std::string_view event, const base::Json& payload)> emit{};
  // The wait between attempts; false when the context ended first. Default: ctx.SleepFor.
  std::function<bool(const Context& ctx, std::chrono::seconds d)> wait{};
  // The pause of the event pacing; false when the context ended first. Default: ctx.SleepFor.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> pause{};
  // The time the pacing measures. Default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// The wait after attempt number n (counted from 0).
std::chrono::seconds NotificationRetryDelay(int n);

// The stream's line rules over a body fed in pieces: "\n" ends a line (a "\r" before it is
// dropped), ":" comments, trimmed "event:" and "data:" values, an empty line ends an event
// that holds data, a last event at the end of the body. A line over 1 MiB fails.
class NotificationParser {
 public:
  struct Item {
    std::string type;
    std::string data;
    bool operator==(const Item&) const = default;
  };
  using ItemFunc = std::function<void(const Item&)>;
  explicit NotificationParser(size_t max_line = kNotificationLineMax);
  ~NotificationParser();
  Status Feed(std::string_view chunk, const ItemFunc& on_item);
  Status Finish(const ItemFunc& on_item);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class NotificationStream {
 public:
  explicit NotificationStream(NotificationStreamDeps deps);
  ~NotificationStream();
  NotificationStream(const NotificationStream&) = delete;
  NotificationStream& operator=(const NotificationStream&) = delete;

  // "cloud service address not configured" without an address and "not logged in" without
  // an access token (nothing starts then); otherwise stops a running stream and starts a new
  // one under `parent` (which ends it too).
  Status Start(const Context& parent);
  // Without a running stream nothing happens.
  void Stop();
  bool Running() const;

  struct Reader;

 private:
  NotificationStreamDeps deps_;
  mutable std::mutex mu_;
  std::function<void()> cancel_;  // of the running stream
  std::vector<std::shared_ptr<Reader>> readers_;  // running or finished, joined at the end
};

}  // namespace kelvanto::cloud
