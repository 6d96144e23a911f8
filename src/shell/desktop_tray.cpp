#include "shell/desktop_tray.h"

#include "app/app.h"
#include "generated/shell_files.h"
#include "shell/tray_appindicator.h"
#include "shell/tray_image.h"
#include "shell/tray_manager.h"

namespace kelvanto::shell {

std::string_view EmbeddedIconPng() {
  const EmbeddedFile* icon = shell_files_find("icon.png");
  return icon ? icon->data : std::string_view();
}

app::TrayFactory DesktopTrayFactory() {
  return [](app::App& application) -> std::shared_ptr<app::TrayController> {
    auto tray = std::make_shared<TrayIcon>(NewAppIndicatorBackend(), DefaultTrayIconDir());
    app::App* a = &application;
    return std::make_shared<TrayManager>(
        TrayActions{
            .show_main_window = [a] { a->ShowMainWindow(); },
            .show_about = [a] { a->ShowAboutDialog(); },
            .quit = [a] { a->QuitApp(); },
        },
        std::move(tray), std::string(EmbeddedIconPng()),
        [] { return resolveTrayIconPath(); });
  };
}

}  // namespace kelvanto::shell
