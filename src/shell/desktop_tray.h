#pragma once
// The tray of the desktop program: an AppIndicator icon with the image carried by the program.
#include <string_view>

#include "rpc/tray.h"
#include "shell/shell_observer.h"

namespace kelvanto::shell {

// The PNG image carried by the program (tray and window icon).
std::string_view EmbeddedIconPng();

// Makes the tray manager for an application: its menu shows the window, the about dialog
// and quits through the application. `observer` (may be null) is told when the menu listens.
rpc::TrayFactory DesktopTrayFactory(ShellObserver* observer = nullptr);

}  // namespace kelvanto::shell
