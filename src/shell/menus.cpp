/*
 * Holds the tray popup as a fixed table and turns window menu entries into GTK accelerator strings
 * and action names.
 */
#include "shell/menus.h"

#include <array>

#include "base/text.h"

namespace kelvanto::shell {

std::span<const TrayMenuEntry> TrayMenu() {
  static constexpr std::array<TrayMenuEntry, 4> kEntries = {{
      {false, "显示主窗口", "显示或激活主窗口", TrayAction::kShowMainWindow,
       "system tray menu show clicked"},
      {false, "关于", "显示应用版本信息", TrayAction::kShowAbout, "system tray menu about clicked"},
      {true, "", "", TrayAction::kNone, ""},
      {false, "退出", "退出应用", TrayAction::kQuit, "system tray menu quit clicked"},
  }};
  // The span outlives this call because the array has static storage.
  return kEntries;
}

std::string AcceleratorFor(const rpc::MenuEntry& entry) {
  if (entry.accelerator_key.empty()) return "";
  std::string out;
  // "CmdOrCtrl" is the one modifier the menu uses; Ctrl on this desktop.
  if (base::EqualFold(entry.accelerator_modifier, "CmdOrCtrl")) out = "<Primary>";
  // Another modifier adds no prefix: key "K" gives "<Primary>k" with CmdOrCtrl, but plain "k" with
  // an empty modifier.
  out += base::ToLower(entry.accelerator_key);
  return out;
}

std::string_view ActionName(rpc::MenuAction action) {
  switch (action) {
    case rpc::MenuAction::kHideToTray:
      return "hide-to-tray";
    case rpc::MenuAction::kQuit:
      return "quit";
    case rpc::MenuAction::kCut:
      return "cut";
    case rpc::MenuAction::kCopy:
      return "copy";
    case rpc::MenuAction::kPaste:
      return "paste";
    case rpc::MenuAction::kSelectAll:
      return "select-all";
  }
  // Reached only by a value that no case lists.
  return "";
}

}  // namespace kelvanto::shell
