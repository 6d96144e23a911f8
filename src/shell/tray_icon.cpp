/*
 * Connects application calls and backend events for one tray icon. Menu clicks arrive as ids, are
 * looked up in items_ and pass through the item's ClickChannel to a thread blocked in
 * WaitForClick; icon clicks run the stored handler or open the menu. Run creates the icon, starts
 * on_ready on another thread and blocks until Quit sets quit_. Items, menu order, handler and run
 * state have a mutex each.
 */
#include "shell/tray_icon.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "shell/tray_image.h"

namespace kelvanto::shell {
namespace {

// Failures of the icon go to the error stream only, never to the daily log files.
template <class... Args>
void Complain(fmt::format_string<Args...> f, Args&&... args) {
  // The newline joins the text before a single fwrite, so messages from several threads stay whole
  // lines: stdio locks the stream per call.
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Tries waiters in the order they registered and gives the click to the first that has not fired.
// Holding mu_ throughout keeps the Waiter alive, because WaitForClick needs the same lock to
// unregister it before leaving. The lock order is channel first, then waiter.
bool ClickChannel::Offer() {
  std::lock_guard lock(mu_);
  for (auto& [waiter, index] : waiters_) {
    std::lock_guard wl(waiter->mu);
    if (waiter->fired != -1) continue;  // already woken by another channel
    waiter->fired = index;
    waiter->cv.notify_all();
    return true;
  }
  return false;
}

bool ClickChannel::HasWaiter() {
  std::lock_guard lock(mu_);
  return !waiters_.empty();
}

int WaitForClick(std::span<ClickChannel* const> channels, std::stop_token stop,
                 const std::function<void()>& on_waiting) {
  ClickChannel::Waiter waiter;
  for (size_t i = 0; i < channels.size(); ++i) {
    std::lock_guard lock(channels[i]->mu_);
    channels[i]->waiters_.emplace_back(&waiter, static_cast<int>(i));
  }
  // No lock is held here, so the callback may itself offer a click; fired is then already set and
  // the wait ends at once.
  if (on_waiting) on_waiting();
  int fired;
  {
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait(lock, stop, [&] { return waiter.fired != -1; });
    fired = waiter.fired;
  }
  // waiter.mu has been released by now: taking a channel lock while holding it would reverse
  // Offer's order and could deadlock.
  for (ClickChannel* ch : channels) {
    std::lock_guard lock(ch->mu_);
    std::erase_if(ch->waiters_, [&](const auto& w) { return w.first == &waiter; });
  }
  return fired;
}

Result<std::string> TooltipText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Err("invalid argument: NUL in text");
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(text, i, &width);
    // Code points from 0x10000 up take a surrogate pair. After 63 of them units is 126; a 64th
    // would make 128, so the loop stops there.
    size_t need = r >= 0x10000 ? 2 : 1;
    if (units + need > kMaxTooltipUnits) break;
    units += need;
    base::AppendRune(out, r);
    i += width;
  }
  return out;
}

Result<std::filesystem::path> IconFileFor(const std::filesystem::path& dir,
                                          std::string_view ico, std::string_view png) {
  gchar* md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5,
                                           reinterpret_cast<const guchar*>(ico.data()), ico.size());
  std::filesystem::path path = dir / fmt::format("kelvanto-tray-{}.png", md5);
  g_free(md5);
  if (KV_TRY(base::FileExists(path))) return path;
  KV_TRY(base::MkdirAll(dir, base::kDirMode));
  KV_TRY(base::WriteFileAtomic(path, png, base::kFileMode));
  return path;
}

std::filesystem::path DefaultTrayIconDir() {
  return std::filesystem::path(g_get_user_runtime_dir()) / "kelvanto-tray";
}

TrayIcon::TrayIcon(std::unique_ptr<TrayBackend> backend, std::filesystem::path icon_dir)
    : backend_(std::move(backend)), icon_dir_(std::move(icon_dir)) {}

TrayIcon::~TrayIcon() {
  // Destroying a joinable std::thread ends the process, so on_ready must finish first. The
  // destructor must therefore not run on that thread.
  if (ready_thread_.joinable()) ready_thread_.join();
}

void TrayIcon::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  TrayBackend::Events events{
      .item_activated = [this](uint32_t id) { ReportMenuItem(id); },
      .icon_activated = [this] { HandleIconClick(); },
  };
  auto created = backend_->Create(std::move(events));
  if (!created) {
    Complain("Unable to init instance: {}", created.error());
  } else if (on_ready) {
    std::lock_guard lock(run_mu_);
    // A tray asked to quit while the icon was being made is not filled any more.
    if (!quit_) ready_thread_ = std::thread(std::move(on_ready));
  }
  {
    std::unique_lock lock(run_mu_);
    // The predicate covers a Quit that came before this wait. on_ready may still be running when
    // on_exit is called, since only the destructor joins it.
    run_cv_.wait(lock, [&] { return quit_; });
  }
  if (on_exit) on_exit();
}

void TrayIcon::Quit() {
  if (quit_once_.exchange(true)) return;
  // Destroy comes before quit_ is set, so Run cannot return while the icon is still being removed.
  backend_->Destroy();
  std::lock_guard lock(run_mu_);
  quit_ = true;
  run_cv_.notify_all();
}

void TrayIcon::SetIcon(std::string_view ico) {
  auto png = IcoPngData(ico);
  if (!png) {
    Complain("Unable to set icon: {}", png.error());
    return;
  }
  auto path = IconFileFor(icon_dir_, ico, *png);
  if (!path) {
    Complain("Unable to write icon data to temp file: {}", path.error());
    return;
  }
  if (auto st = backend_->SetIconFile(*path); !st) Complain("Unable to set icon: {}", st.error());
}

void TrayIcon::SetTooltip(std::string_view text) {
  auto tip = TooltipText(text);
  if (!tip) {
    Complain("Unable to set tooltip: {}", tip.error());
    return;
  }
  if (auto st = backend_->SetTooltip(*tip); !st) Complain("Unable to set tooltip: {}", st.error());
}

void TrayIcon::SetIconClickHandler(std::function<void()> handler) {
  // Read before the move below, which leaves handler in an unspecified state.
  bool active = static_cast<bool>(handler);
  {
    std::unique_lock lock(handler_mu_);
    click_handler_ = std::move(handler);
  }
  backend_->SetClickHandlerActive(active);
}

std::shared_ptr<MenuItem> TrayIcon::AddMenuItem(std::string title, std::string tooltip) {
  const uint32_t id = ++next_id_;
  auto item = std::make_shared<MenuItem>(id, std::move(title), std::move(tooltip));
  {
    std::unique_lock lock(items_mu_);
    items_[id] = item;
  }
  // The item is already in items_, so a click reported straight after insertion finds it.
  Insert(id, item->title(), false);
  return item;
}

void TrayIcon::AddSeparator() { Insert(++next_id_, std::string(), true); }

// Ids are drawn before menu_mu_ is taken, so two threads may arrive here out of order. The search
// restores it: with visible_ {1, 3}, id 2 goes to position 1. The lock spans the backend call, and
// a failed insert is undone, to keep later positions in step with the backend's menu.
void TrayIcon::Insert(uint32_t id, const std::string& title, bool separator) {
  std::lock_guard lock(menu_mu_);
  auto at = std::lower_bound(visible_.begin(), visible_.end(), id);
  const size_t position = static_cast<size_t>(at - visible_.begin());
  visible_.insert(at, id);
  if (auto st = backend_->InsertItem(position, id, title, separator); !st) {
    visible_.erase(visible_.begin() + static_cast<std::ptrdiff_t>(position));
    if (separator)
      Complain("Unable to addSeparator: {}", st.error());
    else
      Complain("Unable to addOrUpdateMenuItem: {}", st.error());
  }
}

std::shared_ptr<MenuItem> TrayIcon::Item(uint32_t id) {
  std::shared_lock lock(items_mu_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

bool TrayIcon::ReportMenuItem(uint32_t id) {
  std::shared_ptr<MenuItem> item = Item(id);
  if (!item) {
    Complain("No menu item with ID {}", id);
    return false;
  }
  return item->ClickedCh().Offer();
}

void TrayIcon::HandleIconClick() {
  std::function<void()> handler;
  {
    std::shared_lock lock(handler_mu_);
    // Copied out so that the handler runs without the lock and may itself replace the click
    // handler.
    handler = click_handler_;
  }
  if (!handler) {
    backend_->ShowMenu();
    return;
  }
  std::thread(std::move(handler)).detach();
}

}  // namespace kelvanto::shell
