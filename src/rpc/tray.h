#pragma once
// What the application needs of its notification-area icon. The desktop shell supplies the
// implementation (icon, popup menu, message loop); the application only starts it once and
// stops it at shutdown.
#include <chrono>
#include <functional>
#include <memory>

namespace kelvanto::rpc {

// How long shutdown waits for the tray's loop to end.
inline constexpr std::chrono::milliseconds kTrayStopWait{2000};

class TrayController {
 public:
  virtual ~TrayController() = default;
  // Starts the tray; later calls do nothing.
  virtual void Start() = 0;
  // Ends the tray, waiting at most `wait` for its loop to end.
  virtual void Stop(std::chrono::milliseconds wait) = 0;
};

// What the tray's menu entries do; the application fills it in.
struct TrayActions {
  std::function<void()> show_main_window;
  std::function<void()> show_about;  // returns when the dialog is closed
  std::function<void()> quit;
};

// Makes the tray manager for the application; called at most once, at start-up.
using TrayFactory = std::function<std::shared_ptr<TrayController>(TrayActions actions)>;

}  // namespace kelvanto::rpc
