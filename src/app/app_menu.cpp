/*
 * Builds a fresh menu value on every call and turns a chosen action into a call on App. The
 * MenuAction value alone links the two, so an entry's text or key can change without touching the
 * switch.
 */
#include "app/app_menu.h"

#include "app/app.h"

namespace kelvanto::app {

std::vector<Menu> AppMenu() {
  constexpr const char* kMod = "CmdOrCtrl";
  return {
      Menu{"File",
           {
               {"Hide to Tray", kMod, "w", MenuAction::kHideToTray},
               {"Quit", kMod, "q", MenuAction::kQuit},
           }},
      Menu{"Edit",
           {
               {"Cut", kMod, "x", MenuAction::kCut},
               {"Copy", kMod, "c", MenuAction::kCopy},
               {"Paste", kMod, "v", MenuAction::kPaste},
               {"Select All", kMod, "a", MenuAction::kSelectAll},
           }},
  };
}

void RunMenuAction(App* app, MenuAction action) {
  if (!app) return;
  switch (action) {
    case MenuAction::kHideToTray:
      app->HideMainWindowToTray();
      break;
    case MenuAction::kQuit:
      app->QuitApp();
      break;
    // Named one by one with no default branch, so a compiler that warns about incomplete switches
    // can point at an action added later.
    case MenuAction::kCut:
    case MenuAction::kCopy:
    case MenuAction::kPaste:
    case MenuAction::kSelectAll:
      break;
  }
}

}  // namespace kelvanto::app
