#pragma once
// The window menu as plain data: the desktop shell renders it and reports a chosen entry's
// action back to the application.
#include <string>
#include <vector>

namespace kelvanto::rpc {

enum class MenuAction {
  kHideToTray,  // the application hides the window
  kQuit,        // the application quits
  // The web view's own editing commands; the application adds nothing to them.
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
};

struct MenuEntry {
  std::string title;
  std::string accelerator_modifier;  // "CmdOrCtrl": Ctrl here
  std::string accelerator_key;       // the lower-case key letter
  MenuAction action;
};

struct Menu {
  std::string title;
  std::vector<MenuEntry> entries;
};

}  // namespace kelvanto::rpc
