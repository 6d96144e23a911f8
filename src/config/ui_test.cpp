#include "config/ui.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::config {
namespace {

using base::Json;

TEST(ClampLayoutValueTest, Rule) {
  struct Case {
    int64_t value, want;
  };
  // fallback 560, bounds 280..1600
  for (const auto& c : {Case{0, 560}, Case{-5, 560}, Case{1, 280}, Case{279, 280}, Case{280, 280},
                        Case{700, 700}, Case{1600, 1600}, Case{1601, 1600}}) {
    EXPECT_EQ(ClampLayoutValue(c.value, 560, 280, 1600), c.want) << c.value;
  }
}

TEST(NormalizeUIConfigTest, WindowAndPanelBounds) {
  UIConfig ui;  // everything 0: a file without "window" or "layout"
  UIConfig n = NormalizeUIConfig(ui);
  EXPECT_EQ(n.window.width, 1280);
  EXPECT_EQ(n.window.height, 820);
  EXPECT_EQ(n.layout.drawerWidth, 420);
  EXPECT_EQ(n.layout.chatPanelWidth, 560);

  ui.window = {.width = 5000, .height = 100};
  ui.layout.drawerWidth = 600;
  ui.layout.chatPanelWidth = 100;
  n = NormalizeUIConfig(ui);
  EXPECT_EQ(n.window.width, 4096);
  EXPECT_EQ(n.window.height, 640);
  EXPECT_EQ(n.layout.drawerWidth, 420);
  EXPECT_EQ(n.layout.chatPanelWidth, 280);
}

TEST(NormalizeUIConfigTest, WidthProfilesFallBackInOrder) {
  UIConfig ui;
  ui.layout.drawerWidth = 300;
  ui.layout.chatPanelWidth = 900;
  // Empty profiles take the layout widths; the maximized one takes the restored widths.
  UIConfig n = NormalizeUIConfig(ui);
  EXPECT_EQ(n.layout.layoutWidths.restored, (UIWidthProfile{300, 900, 0}));
  EXPECT_EQ(n.layout.layoutWidths.maximized, (UIWidthProfile{300, 900, 0}));

  // The maximized profile falls back to the restored profile, not to the layout widths.
  ui.layout.layoutWidths.restored = {.drawerWidth = 350, .extensionPanelWidth = 1000};
  n = NormalizeUIConfig(ui);
  EXPECT_EQ(n.layout.layoutWidths.maximized, (UIWidthProfile{350, 1000, 0}));

  // The older key is read as the extension panel width and then dropped.
  ui.layout.layoutWidths.restored = {.drawerWidth = 0, .extensionPanelWidth = 0, .chatPanelWidth = 700};
  n = NormalizeUIConfig(ui);
  EXPECT_EQ(n.layout.layoutWidths.restored, (UIWidthProfile{300, 700, 0}));

  // "extensionPanelWidth" wins over the older key; out-of-range values are clamped.
  ui.layout.layoutWidths.restored = {.drawerWidth = 100, .extensionPanelWidth = 5000, .chatPanelWidth = 700};
  n = NormalizeUIConfig(ui);
  EXPECT_EQ(n.layout.layoutWidths.restored, (UIWidthProfile{280, 1600, 0}));
}

TEST(NormalizeUIConfigTest, OlderPanelKeyIsRewrittenAsExtensionPanelWidth) {
  // Decoded over the defaults (which hold an extension panel width of 560), as a file is.
  UIConfig ui = DefaultUIConfig();
  ASSERT_TRUE(DecodeJson(Json::parse(R"({"layout": {"layoutWidths": {"restored": {"chatPanelWidth": 700}}}})"),
                         ui, "ui"));
  Json saved = NormalizeUIConfig(ui);
  EXPECT_EQ(saved["layout"]["layoutWidths"]["restored"],
            Json::parse(R"({"drawerWidth": 420, "extensionPanelWidth": 700})"));

  // With both keys stored the newer one counts.
  ui = DefaultUIConfig();
  ASSERT_TRUE(DecodeJson(
      Json::parse(R"({"layout": {"layoutWidths": {"restored": {"chatPanelWidth": 700, "extensionPanelWidth": 800}}}})"),
      ui, "ui"));
  EXPECT_EQ(NormalizeUIConfig(ui).layout.layoutWidths.restored, (UIWidthProfile{420, 800, 0}));
}

TEST(NormalizeUIConfigTest, KeepsOtherKeysAndIsStable) {
  UIConfig ui = DefaultUIConfig();
  ui.layout.drawerOpen = false;
  ui.layout.lastBotId = "bot-1";
  ui.layout.lastSessionByBot = {{"bot-1", "s-9"}};
  UIConfig once = NormalizeUIConfig(ui);
  EXPECT_EQ(once, ui);
  EXPECT_EQ(NormalizeUIConfig(once), once);
}

TEST(UIConfigCodecTest, EmptyTextsAndTablesAreLeftOut) {
  Json j = DefaultUIConfig();
  EXPECT_EQ(j["layout"]["activeChannelId"], "default");
  EXPECT_FALSE(j["layout"].contains("lastBotId"));
  EXPECT_FALSE(j["layout"].contains("activeChatId"));
  EXPECT_FALSE(j["layout"].contains("lastSessionByBot"));

  UIConfig ui = DefaultUIConfig();
  ui.layout.activeChannelId.clear();
  ui.layout.lastSessionByBot = {{"b", "s"}};
  j = ui;
  EXPECT_FALSE(j["layout"].contains("activeChannelId"));
  EXPECT_EQ(j["layout"]["lastSessionByBot"], Json::parse(R"({"b": "s"})"));
}

}  // namespace
}  // namespace kelvanto::config
