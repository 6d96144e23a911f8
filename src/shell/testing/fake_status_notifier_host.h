#pragma once
// A stand-in for a desktop panel on the session bus, for the window test: it owns the
// StatusNotifierWatcher name, so tray icons register with it, and it reads and clicks
// them the way a panel does (item properties, the dbusmenu layout, menu and icon events).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;

namespace kelvanto::shell {

class FakeStatusNotifierHost {
 public:
  // Owns the watcher name before returning (false from ok() when it could not).
  FakeStatusNotifierHost();
  ~FakeStatusNotifierHost();
  FakeStatusNotifierHost(const FakeStatusNotifierHost&) = delete;
  FakeStatusNotifierHost& operator=(const FakeStatusNotifierHost&) = delete;

  bool ok() const { return owned_; }

  // Waits until `done` holds, re-checking whenever a registration or any signal arrives
  // on the bus; false when `limit` passed first.
  bool Await(const std::function<bool()>& done, std::chrono::milliseconds limit);

  bool HasItem();
  // The item's org.kde.StatusNotifierItem properties (strings and booleans), e.g. "Title".
  base::Json ItemProperties();
  // The top-level menu entries: [{"id", "label", "type"}].
  base::Json MenuEntries();
  bool ClickMenuEntry(int id);
  // The panel's secondary activation of the icon (a middle click).
  bool SecondaryActivate();

 private:
  void Loop();
  void Changed();

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t changes_ = 0;
  bool started_ = false;
  std::string item_name_;  // bus name of the registered item
  std::string item_path_;

  friend struct FakeHostCallbacks;
};

}  // namespace kelvanto::shell
