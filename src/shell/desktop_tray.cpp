/*
 * Supplies the program's embedded icon and a factory that, on each call, puts a new tray icon over
 * a new AppIndicator backend and hands it, with the caller's actions, to a tray manager.
 */
#include "shell/desktop_tray.h"

#include "generated/shell_files.h"
#include "shell/tray_appindicator.h"
#include "shell/tray_image.h"
#include "shell/tray_manager.h"

namespace kelvanto::shell {

std::string_view EmbeddedIconPng() {
  const EmbeddedFile* icon = shell_files_find("icon.png");
  return icon ? icon->data : std::string_view();
}

rpc::TrayFactory DesktopTrayFactory(ShellObserver* observer) {
  return [observer](rpc::TrayActions actions) -> std::shared_ptr<rpc::TrayController> {
    auto tray = std::make_shared<TrayIcon>(NewAppIndicatorBackend(), DefaultTrayIconDir());
    std::function<void()> on_listening;
    // The lambda keeps the bare pointer, so the observer must live as long as this callback can
    // run.
    if (observer) on_listening = [observer] { observer->TrayMenuListening(); };
    return std::make_shared<TrayManager>(std::move(actions), std::move(tray), std::string(EmbeddedIconPng()),
                                         [] { return resolveTrayIconPath(); }, std::move(on_listening));
  };
}

}  // namespace kelvanto::shell
