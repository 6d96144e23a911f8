#pragma once
// The window menu as plain data: the desktop shell renders it and reports a chosen entry's
// action back through RunMenuAction.
#include <string>
#include <vector>

#include "rpc/menu.h"

namespace kelvanto::app {

class App;

using rpc::Menu;
using rpc::MenuAction;
using rpc::MenuEntry;

// The menu bar: "File" (Hide to Tray, Quit), then "Edit" (Cut, Copy, Paste, Select All).
std::vector<Menu> AppMenu();

// Runs the application's part of an entry: hiding and quitting need the application, the
// editing entries have none of their own. Nothing happens without an application.
void RunMenuAction(App* app, MenuAction action);

}  // namespace kelvanto::app
