#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::tools::system {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; fails when no notification service answers.
  virtual Status Notify(std::string_view title, std::string_view body) = 0;
};

// How long a notification may take before it counts as not sent: the bus connection and the
// service's answer together.
inline constexpr std::chrono::milliseconds kNotifyTimeout{3000};

// A notifier calling Notify of org.freedesktop.Notifications over D-Bus. `bus_address` empty:
// the session bus of this login session; otherwise that bus (tests use a private one). Safe
// to call from several threads: every call uses a connection of its own.
std::shared_ptr<Notifier> NewDBusNotifier(std::string bus_address = {},
                                          std::chrono::milliseconds timeout = kNotifyTimeout);

}  // namespace kelvanto::tools::system
