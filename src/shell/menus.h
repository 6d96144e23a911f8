#pragma once
// The tray's popup menu as data, and how the window menu's entries (rpc/menu.h) are
// named for the toolkit. The tray manager and the GTK window render them; tests read them.
#include <span>
#include <string>
#include <string_view>

#include "rpc/menu.h"

namespace kelvanto::shell {

enum class TrayAction { kNone, kShowMainWindow, kShowAbout, kQuit };

struct TrayMenuEntry {
  bool separator = false;
  std::string_view title;
  std::string_view tooltip;
  TrayAction action = TrayAction::kNone;
  std::string_view log_message;  // logged when the entry is clicked
};

// The tray's popup menu, in order.
std::span<const TrayMenuEntry> TrayMenu();
// The tray icon's tooltip: the application name.
inline constexpr std::string_view kTrayTooltip = "Kelvanto";

// The GTK accelerator of a window menu entry: "CmdOrCtrl" is Ctrl here, written
// "<Primary>" with the lower-case key ("<Primary>w"); empty when the entry has no key.
std::string AcceleratorFor(const rpc::MenuEntry& entry);
// The name of the window action behind a menu action ("hide-to-tray", "quit", "cut",
// "copy", "paste", "select-all").
std::string_view ActionName(rpc::MenuAction action);

}  // namespace kelvanto::shell
