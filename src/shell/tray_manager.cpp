/*
 * Runs the tray icon's loop on a detached thread, fills the icon once the loop reports that it is
 * ready, and serves menu clicks on a second thread. Start launches the loop, whose ready callback
 * sets image, tooltip, click handler and menu and then starts the listener. The listener turns the
 * number of the clicked channel back into a menu entry and runs its action. Stop waits on the
 * shared Done signal for the loop, while the destructor ends the listener.
 */
#include "shell/tray_manager.h"

#include <condition_variable>
#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "shell/menus.h"
#include "shell/tray_image.h"

namespace kelvanto::shell {

// Closed when the icon's loop has ended; shared with that loop's thread, which may outlive
// the manager when it does not end in time.
struct TrayManager::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void Close() {
    std::lock_guard lock(mu);
    // Set under the mutex so that Stop cannot check the flag, miss the notification and then sleep
    // through its whole wait.
    closed = true;
    cv.notify_all();
  }
};

TrayManager::TrayManager(TrayActions actions, std::shared_ptr<TrayIcon> tray,
                         std::string embedded_png,
                         std::function<std::filesystem::path()> icon_path,
                         std::function<void()> on_listening)
    : actions_(std::move(actions)),
      tray_(std::move(tray)),
      embedded_png_(std::move(embedded_png)),
      icon_path_(std::move(icon_path)),
      on_listening_(std::move(on_listening)),
      done_(std::make_shared<Done>()) {}

TrayManager::~TrayManager() {
  // onReady assigns listener_ on the loop's thread under the same mutex.
  std::lock_guard lock(listener_mu_);
  if (listener_.joinable()) {
    listener_.request_stop();
    // A running action is not interrupted, so this lasts until it returns.
    listener_.join();
  }
}

void TrayManager::Start() {
  std::call_once(once_, [this] {
    // The loop thread holds the icon and the completion signal, not the manager: a loop
    // that never ends must not keep the manager from being destroyed.
    std::thread([this, tray = tray_, done = done_] {
      tray->Run([this] { onReady(); }, [done] { done->Close(); });
    }).detach();
  });
}

void TrayManager::Stop(std::chrono::milliseconds wait) {
  tray_->Quit();
  std::unique_lock lock(done_->mu);
  // The flag is checked before sleeping, so a loop that ended earlier costs no wait. On a timeout
  // the loop's thread is left running.
  if (!done_->cv.wait_for(lock, wait, [&] { return done_->closed; }))
    log::Warn().Msg("tray quit timed out");
}

void TrayManager::onReady() {
  log::Info().Msg("system tray ready");

  std::filesystem::path path = icon_path_ ? icon_path_() : std::filesystem::path();
  auto ico = loadTrayIconBytes(path, embedded_png_);
  // A missing image is not fatal: the tooltip, click handler and menu below are still set up.
  if (!ico) {
    log::Warn().Err(ico.error()).Str("iconPath", path.string())
        .Msg("failed to read tray icon, fallback to default icon");
  } else {
    tray_->SetIcon(*ico);
  }
  tray_->SetTooltip(kTrayTooltip);
  // The handler holds its own copy of the action and so does not reach back into the manager.
  tray_->SetIconClickHandler([show = actions_.show_main_window] {
    log::Info().Msg("system tray icon clicked");
    if (show) show();
  });

  std::vector<std::shared_ptr<MenuItem>> items;
  for (const TrayMenuEntry& entry : TrayMenu()) {
    if (entry.separator) {
      tray_->AddSeparator();
      continue;
    }
    // Separators get no item, so items lists just the clickable entries in menu order, which
    // Listen relies on.
    items.push_back(tray_->AddMenuItem(std::string(entry.title), std::string(entry.tooltip)));
  }
  std::lock_guard lock(listener_mu_);
  // The lambda is mutable because it moves the items on into Listen; captured values would
  // otherwise be const.
  listener_ = std::jthread([this, items = std::move(items)](std::stop_token stop) mutable {
    Listen(stop, std::move(items));
  });
}

void TrayManager::Listen(std::stop_token stop, std::vector<std::shared_ptr<MenuItem>> items) {
  std::vector<const TrayMenuEntry*> entries;
  // The same filter as in onReady keeps entries and channels in step. With show, about, separator
  // and quit, index 2 means quit, not the separator.
  for (const TrayMenuEntry& entry : TrayMenu())
    if (!entry.separator) entries.push_back(&entry);
  std::vector<ClickChannel*> channels;
  // These are plain pointers into the items, which the by-value parameter keeps alive until the
  // function returns.
  for (auto& item : items) channels.push_back(&item->ClickedCh());

  while (!stop.stop_requested()) {
    int index = WaitForClick(channels, stop, on_listening_);
    // A negative index means that no click was taken, and the listener ends.
    if (index < 0) return;
    const TrayMenuEntry& entry = *entries[static_cast<size_t>(index)];
    log::Info().Msg(entry.log_message);
    // Actions run on this thread, so no further click is taken until the action has returned.
    switch (entry.action) {
      case TrayAction::kShowMainWindow:
        if (actions_.show_main_window) actions_.show_main_window();
        break;
      case TrayAction::kShowAbout:
        if (actions_.show_about) actions_.show_about();
        break;
      case TrayAction::kQuit:
        if (actions_.quit) actions_.quit();
        return;  // later clicks find nobody listening while the application shuts down
      case TrayAction::kNone:
        break;
    }
  }
}

}  // namespace kelvanto::shell
