/*
 * Checks the window menu's translation for GTK by flattening two sample menus into rows of menu,
 * title, accelerator and action, then comparing these with a written-out table. Two single entries
 * cover the upper-case and the missing key.
 */
#include "shell/menus.h"

#include <gtest/gtest.h>

namespace kelvanto::shell {
namespace {

TEST(WindowMenu, EntriesBecomeGtkActionsWithCtrlAccelerators) {
  struct Row {
    std::string menu, title, accel, action;
  };
  using A = rpc::MenuAction;
  const std::vector<rpc::Menu> menus = {
      {"File", {{"Hide to Tray", "CmdOrCtrl", "w", A::kHideToTray}, {"Quit", "CmdOrCtrl", "q", A::kQuit}}},
      {"Edit",
       {{"Cut", "CmdOrCtrl", "x", A::kCut},
        {"Copy", "CmdOrCtrl", "c", A::kCopy},
        {"Paste", "CmdOrCtrl", "v", A::kPaste},
        {"Select All", "CmdOrCtrl", "a", A::kSelectAll}}},
  };
  std::vector<Row> got;
  for (const rpc::Menu& menu : menus)
    for (const rpc::MenuEntry& e : menu.entries)
      got.push_back({menu.title, e.title, AcceleratorFor(e), std::string(ActionName(e.action))});
  const std::vector<Row> want = {
      {"File", "Hide to Tray", "<Primary>w", "hide-to-tray"},
      {"File", "Quit", "<Primary>q", "quit"},
      {"Edit", "Cut", "<Primary>x", "cut"},
      {"Edit", "Copy", "<Primary>c", "copy"},
      {"Edit", "Paste", "<Primary>v", "paste"},
      {"Edit", "Select All", "<Primary>a", "select-all"},
  };
  // Has to stop the test on a mismatch, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].menu, want[i].menu);
    EXPECT_EQ(got[i].title, want[i].title);
    EXPECT_EQ(got[i].accel, want[i].accel) << want[i].title;
    EXPECT_EQ(got[i].action, want[i].action) << want[i].title;
  }
  // The sample menus use lower-case keys only, so this entry is what shows that "K" is lowered.
  EXPECT_EQ(AcceleratorFor(rpc::MenuEntry{"X", "CmdOrCtrl", "K", rpc::MenuAction::kCut}), "<Primary>k");
  // Without a key the result is empty, with no modifier prefix left standing alone.
  EXPECT_EQ(AcceleratorFor(rpc::MenuEntry{"X", "", "", rpc::MenuAction::kCut}), "");
}

}  // namespace
}  // namespace kelvanto::shell
