#pragma once
// The application's tray: starts the notification-area icon once, fills it when it is ready
// (image, tooltip, click handler, menu) and turns menu clicks into application actions.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/tray.h"
#include "shell/tray_icon.h"

namespace kelvanto::shell {

// What the tray asks of the application; each may be called from a tray thread.
using rpc::TrayActions;

class TrayManager : public rpc::TrayController {
 public:
  // `embedded_png` is the image carried by the program (empty: read the file found by
  // `icon_path`). `on_listening` (when set) runs on the listener's thread each time a menu
  // click would be taken from then on: a click before that finds nobody and is dropped.
  TrayManager(TrayActions actions, std::shared_ptr<TrayIcon> tray, std::string embedded_png,
              std::function<std::filesystem::path()> icon_path,
              std::function<void()> on_listening = nullptr);
  ~TrayManager() override;

  // The first call runs the icon's loop on a thread of its own; later calls do nothing.
  void Start() override;
  // Asks the icon to quit and waits until its loop ended or `wait` passed
  // ([warn] "tray quit timed out").
  void Stop(std::chrono::milliseconds wait) override;

 private:
  struct Done;
  void onReady();
  void Listen(std::stop_token stop, std::vector<std::shared_ptr<MenuItem>> items);

  TrayActions actions_;
  std::shared_ptr<TrayIcon> tray_;
  std::string embedded_png_;
  std::function<std::filesystem::path()> icon_path_;
  std::function<void()> on_listening_;
  std::shared_ptr<Done> done_;
  std::once_flag once_;
  std::mutex listener_mu_;
  std::jthread listener_;
};

}  // namespace kelvanto::shell
