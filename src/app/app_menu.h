#pragma once
// The window menu as plain data: the desktop shell renders it and reports a chosen entry's
// action back through RunMenuAction.
#include <string>
#include <vector>

namespace kelvanto::app {

class App;

enum class MenuAction {
  kHideToTray,  // App::HideMainWindowToTray
  kQuit,        // App::QuitApp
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

// The menu bar: "File" (Hide to Tray, Quit), then "Edit" (Cut, Copy, Paste, Select All).
std::vector<Menu> AppMenu();

// Runs the application's part of an entry: hiding and quitting need the application, the
// editing entries have none of their own. Nothing happens without an application.
void RunMenuAction(App* app, MenuAction action);

}  // namespace kelvanto::app
