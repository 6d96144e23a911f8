#pragma once
// What the window tells an observer while it runs: the facts end-to-end tests and the
// start-up benchmark wait for, and an optional script to run in the page. The program users
// run sets no observer; the test build of the program (src/shell/testing) sets one.
#include <string>
#include <string_view>

namespace kelvanto::shell {

// The script message handler a probe script posts to.
inline constexpr std::string_view kProbeHandler = "kelvantoTest";

struct DialogFact {
  std::string title;
  std::string message;
  std::string button;
  bool open = false;
};

// Called on the GTK thread, except StartupDone (the start-up thread) and TrayMenuListening
// (the tray menu's listener).
class ShellObserver {
 public:
  virtual ~ShellObserver() = default;
  virtual void LoadFinished(std::string_view /*uri*/) {}
  // The page's first call reached the program.
  virtual void FirstCall(std::string_view /*method*/) {}
  // The application's start hook has finished.
  virtual void StartupDone() {}
  virtual void WindowVisible(bool /*visible*/) {}
  // An information dialog opened (open) or closed.
  virtual void Dialog(const DialogFact& /*fact*/) {}
  // The tray menu's listener waits for a click: a menu click from now on reaches it (one
  // before was dropped, as the tray drops clicks nobody waits for).
  virtual void TrayMenuListening() {}
  // The shutdown hook has finished.
  virtual void Shutdown() {}
  // Run in the page once it has loaded; empty for none. What it posts to the handler
  // kProbeHandler reaches ProbeMessage.
  virtual std::string ProbeScript() { return {}; }
  virtual void ProbeMessage(std::string_view /*text*/) {}
  // Whether the page's console messages go to the standard output.
  virtual bool PageConsole() { return false; }
};

}  // namespace kelvanto::shell
