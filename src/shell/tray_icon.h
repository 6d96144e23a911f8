#pragma once
// The notification-area icon: one icon with a tooltip, a click handler and a popup menu
// whose items the application adds. The menu model, item identifiers, click delivery,
// tooltip and icon file live here; drawing the icon is a TrayBackend's job (AppIndicator on
// this desktop, a recording fake in tests).
//
// Use: Run(on_ready, on_exit) blocks its thread for the life of the icon; on_ready runs on a
// thread of its own once the icon exists, and only then may SetIcon, SetTooltip, AddMenuItem
// and AddSeparator be used. Quit() (from any thread, once) removes the icon, runs on_exit and
// lets Run return. Failures are not returned: they are written to the error stream.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvanto::shell {

// An unbuffered channel of clicks: a click reaches a receiver that is waiting at that
// moment, or is dropped.
class ClickChannel {
 public:
  // Hands one click to a waiting receiver; false (the click is dropped) when nobody waits.
  bool Offer();
  // Whether a receiver is waiting now.
  bool HasWaiter();

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    int fired = -1;  // index of the channel that delivered
  };
  friend int WaitForClick(std::span<ClickChannel* const> channels, std::stop_token stop,
                          const std::function<void()>& on_waiting);

  std::mutex mu_;
  std::vector<std::pair<Waiter*, int>> waiters_;
};

// Waits for the next click on any of the channels and returns its index in the span, or -1
// once `stop` is requested. `on_waiting` (when set) runs once every channel would hand a
// click to this call, before it blocks.
int WaitForClick(std::span<ClickChannel* const> channels, std::stop_token stop,
                 const std::function<void()>& on_waiting = nullptr);

class MenuItem {
 public:
  MenuItem(uint32_t id, std::string title, std::string tooltip)
      : id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  uint32_t id() const { return id_; }
  const std::string& title() const { return title_; }
  // Kept for the model; the desktop's menus do not show item tooltips.
  const std::string& tooltip() const { return tooltip_; }
  ClickChannel& ClickedCh() { return clicked_; }

 private:
  const uint32_t id_;
  const std::string title_;
  const std::string tooltip_;
  ClickChannel clicked_;
};

// The desktop side of the icon. Methods are called from any thread; an implementation
// moves the work to its toolkit's thread itself.
class TrayBackend {
 public:
  struct Events {
    std::function<void(uint32_t id)> item_activated;  // a menu entry was chosen
    std::function<void()> icon_activated;             // the icon itself was clicked
  };
  virtual ~TrayBackend() = default;
  // Creates the icon (no image yet) and its empty menu.
  virtual Status Create(Events events) = 0;
  // Shows the PNG file as the icon.
  virtual Status SetIconFile(const std::filesystem::path& png) = 0;
  virtual Status SetTooltip(const std::string& text) = 0;
  // Inserts an entry at `position` of the menu; separators have no title.
  virtual Status InsertItem(size_t position, uint32_t id, const std::string& title,
                            bool separator) = 0;
  // Whether activating the icon runs the click handler (true) or leaves it to the menu.
  virtual void SetClickHandlerActive(bool active) = 0;
  // Opens the menu, where the desktop lets a program do that.
  virtual void ShowMenu() = 0;
  // Removes the icon; no event is reported afterwards.
  virtual void Destroy() = 0;
};

// The tooltip text as shown: at most 127 UTF-16 code units, cut before a character that
// would not fit whole; invalid UTF-8 becomes U+FFFD. A NUL character is refused.
inline constexpr size_t kMaxTooltipUnits = 127;
Result<std::string> TooltipText(std::string_view text);

// The icon file for these icon bytes in `dir`: "kelvanto-tray-" + MD5 hex of the ICO bytes
// + ".png", holding `png`, the image inside the ICO. Written (0600, folder 0700) only when
// missing; an existing file is reused unchanged.
Result<std::filesystem::path> IconFileFor(const std::filesystem::path& dir,
                                          std::string_view ico, std::string_view png);

// The private folder for icon files: "kelvanto-tray" in the user's runtime folder.
std::filesystem::path DefaultTrayIconDir();

class TrayIcon {
 public:
  TrayIcon(std::unique_ptr<TrayBackend> backend, std::filesystem::path icon_dir);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Creates the icon, runs `on_ready` on a thread of its own, then waits until Quit.
  // When the icon cannot be created, `on_ready` never runs and Run still waits for Quit.
  void Run(std::function<void()> on_ready, std::function<void()> on_exit);
  // Removes the icon and ends Run (after `on_exit`). Later calls do nothing.
  void Quit();

  void SetIcon(std::string_view ico);
  void SetTooltip(std::string_view text);
  // A handler for clicks on the icon (run on a thread of its own per click); an empty
  // function restores the default, which opens the menu.
  void SetIconClickHandler(std::function<void()> handler);
  std::shared_ptr<MenuItem> AddMenuItem(std::string title, std::string tooltip);
  void AddSeparator();

  // The item with this identifier, or nullptr.
  std::shared_ptr<MenuItem> Item(uint32_t id);

  // Reported by the backend. ReportMenuItem is true when the click reached a listener.
  bool ReportMenuItem(uint32_t id);
  void HandleIconClick();

 private:
  void Insert(uint32_t id, const std::string& title, bool separator);

  std::unique_ptr<TrayBackend> backend_;
  const std::filesystem::path icon_dir_;
  std::atomic<uint32_t> next_id_{0};

  std::shared_mutex items_mu_;
  std::map<uint32_t, std::shared_ptr<MenuItem>> items_;
  std::mutex menu_mu_;
  std::vector<uint32_t> visible_;  // ids of the menu's entries, ascending = menu order

  std::shared_mutex handler_mu_;
  std::function<void()> click_handler_;

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool quit_ = false;
  std::atomic<bool> quit_once_{false};
  std::thread ready_thread_;
};

}  // namespace kelvanto::shell
