#pragma once
// The tray of the desktop program: an AppIndicator icon with the image carried by the program.
#include <string_view>

#include "rpc/tray.h"

namespace kelvanto::shell {

// The PNG image carried by the program (tray and window icon).
std::string_view EmbeddedIconPng();

// Makes the tray manager for an application: its menu shows the window, the about dialog
// and quits through the application.
rpc::TrayFactory DesktopTrayFactory();

}  // namespace kelvanto::shell
