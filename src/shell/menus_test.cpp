#include "shell/menus.h"

#include <gtest/gtest.h>

namespace kelvanto::shell {
namespace {

TEST(WindowMenu, EntriesBecomeGtkActionsWithCtrlAccelerators) {
  struct Row {
    std::string menu, title, accel, action;
  };
  std::vector<Row> got;
  for (const app::Menu& menu : app::AppMenu())
    for (const app::MenuEntry& e : menu.entries)
      got.push_back({menu.title, e.title, AcceleratorFor(e), std::string(ActionName(e.action))});
  const std::vector<Row> want = {
      {"File", "Hide to Tray", "<Primary>w", "hide-to-tray"},
      {"File", "Quit", "<Primary>q", "quit"},
      {"Edit", "Cut", "<Primary>x", "cut"},
      {"Edit", "Copy", "<Primary>c", "copy"},
      {"Edit", "Paste", "<Primary>v", "paste"},
      {"Edit", "Select All", "<Primary>a", "select-all"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].menu, want[i].menu);
    EXPECT_EQ(got[i].title, want[i].title);
    EXPECT_EQ(got[i].accel, want[i].accel) << want[i].title;
    EXPECT_EQ(got[i].action, want[i].action) << want[i].title;
  }
  EXPECT_EQ(AcceleratorFor(app::MenuEntry{"X", "CmdOrCtrl", "K", app::MenuAction::kCut}), "<Primary>k");
  EXPECT_EQ(AcceleratorFor(app::MenuEntry{"X", "", "", app::MenuAction::kCut}), "");
}

}  // namespace
}  // namespace kelvanto::shell
