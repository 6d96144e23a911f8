#pragma once
// The main window as the application sees it (through the shell that hosts it), the tray
// icon and the single-instance guard that brings the window forward on a second launch.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_instance.h"
#include "app/app_threads.h"
#include "app/service.h"
#include "rpc/shell.h"
#include "rpc/tray.h"

namespace kelvanto::app {

class WindowService final : public Service {
 public:
  // `about_text` gives the about dialog's text; `show_retry_wait` the waits between the
  // attempts to bring the window forward. `instance_guard`: this process answers second
  // launches (the headless host must not).
  WindowService(std::function<std::string()> about_text, Waiter show_retry_wait, bool instance_guard);
  ~WindowService() override;
  void Register(rpc::Bindings&) override {}
  // Starts the instance guard. The tray starts once the whole application has (StartTray).
  void Start(const Context& ctx) override;
  // Stops the tray, then the instance guard.
  void Stop(const Context& ctx) override;

  void SetShell(rpc::Shell* shell) { shell_.store(shell); }
  rpc::Shell* shell() const { return shell_.load(); }
  void SetTrayFactory(rpc::TrayFactory factory);

  // Shows, un-minimises and raises the window, then retries in the background.
  void ShowMainWindow();
  void HideMainWindowToTray();
  // Shows the about dialog and returns when it is closed.
  void ShowAboutDialog();
  bool MainWindowHiddenToTray() const { return hiddenToTray_.load(); }
  void SetHiddenToTray(bool hidden) { hiddenToTray_.store(hidden); }

  // Creates the tray manager once and starts it.
  void StartTray(rpc::TrayActions actions);
  // Stops the tray when there is one; false when there was none.
  bool StopTray();
  bool HasTray() const;

  void StartInstanceGuard();
  // Closes the listener and deletes "instance.json".
  void StopInstanceGuard();
  // Stops the retries; must not run on one of them.
  void StopBackground() { background_.StopAndJoin(); }

 private:
  std::function<std::string()> aboutText_;
  Waiter showRetryWait_;
  const bool instanceGuard_;
  std::atomic<rpc::Shell*> shell_{nullptr};
  std::atomic<bool> hiddenToTray_{false};

  mutable std::mutex trayMu_;  // guards trayFactory_ and trayMgr_
  rpc::TrayFactory trayFactory_;
  std::shared_ptr<rpc::TrayController> trayMgr_;

  std::mutex guardMu_;
  std::shared_ptr<InstanceListener> guard_;

  BackgroundThreads background_;
};

}  // namespace kelvanto::app
