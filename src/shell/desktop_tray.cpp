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

rpc::TrayFactory DesktopTrayFactory() {
  return [](rpc::TrayActions actions) -> std::shared_ptr<rpc::TrayController> {
    auto tray = std::make_shared<TrayIcon>(NewAppIndicatorBackend(), DefaultTrayIconDir());
    return std::make_shared<TrayManager>(std::move(actions), std::move(tray), std::string(EmbeddedIconPng()),
                                         [] { return resolveTrayIconPath(); });
  };
}

}  // namespace kelvanto::shell
