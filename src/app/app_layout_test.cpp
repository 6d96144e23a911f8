/*
 * Checks the layout record in two stages: first the plain conversions between JSON, record and
 * configuration, then the same path through an App that loads and saves a configuration file. The
 * first group needs no App and works on sections built in memory. The second runs on the
 * LayoutBindingsTest fixture and covers start-up size, saving, a failed setup and calls made by
 * method name with JSON arguments.
 */
#include "app/app_layout.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::ScopedEnv;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// A decode error is recorded as a test failure but does not stop the test, which goes on with
// whatever was decoded.
AppUILayoutState Decode(const char* text) {
  AppUILayoutState s;
  Status st = DecodeJson(Json::parse(text), s, "state");
  EXPECT_TRUE(st) << st.error().text();
  return s;
}

// The size, channel and session table differ from the defaults, so a test can tell a kept stored
// value from one that fell back to its default.
config::UIConfig Stored() {
  config::UIConfig ui = config::DefaultUIConfig();
  ui.window = {1500, 900};
  ui.layout.lastSessionByBot = {{"bot-1", "s-1"}};
  ui.layout.activeChannelId = "work";
  return ui;
}

TEST(UILayoutStateTest, SavingOverTheStoredSection) {
  // What the user interface sends from a maximized window: sizes 0, both panel keys, a key
  // the record does not know.
  AppUILayoutState maximized = Decode(R"({
      "windowWidth": 0, "windowHeight": 0, "drawerOpen": false, "drawerWidth": 300,
      "extensionPanelWidth": 600, "chatPanelWidth": 500, "channelsCollapsed": false,
      "layoutWidths": {"restored": {"drawerWidth": 300, "extensionPanelWidth": 900},
                       "maximized": {"drawerWidth": 0, "extensionPanelWidth": 0}},
      "activeChannelId": "", "lastBotId": "bot-2", "lastActiveBotType": "code"})");
  // Width and height 0 fail the "> 0" test and keep 1500 by 900, while the panel width is set to
  // 500 and then overwritten with 600.
  config::UIConfig ui = applyUILayoutState(Stored(), maximized);
  EXPECT_EQ(ui.window.width, 1500) << "0 keeps the stored size";
  EXPECT_EQ(ui.window.height, 900);
  EXPECT_EQ(ui.layout.chatPanelWidth, 600) << "the extension panel width wins";
  EXPECT_EQ(ui.layout.drawerWidth, 300);
  EXPECT_FALSE(ui.layout.drawerOpen);
  EXPECT_FALSE(ui.layout.channelsCollapsed);
  EXPECT_EQ(ui.layout.activeChannelId, "") << "empty texts replace too";
  EXPECT_EQ(ui.layout.lastBotId, "bot-2");
  EXPECT_EQ(ui.layout.lastSessionByBot.size(), 1u) << "no table sent: the stored table stays";
  // Zeros of the maximized profile fall back to the restored profile.
  EXPECT_EQ(ui.layout.layoutWidths.maximized.drawerWidth, 300);
  EXPECT_EQ(ui.layout.layoutWidths.maximized.extensionPanelWidth, 900);

  // Keys left out decode to the record's own defaults: a missing width is 0 and keeps the stored
  // one, but a missing flag or selection still replaces what is stored. The session table is the
  // exception, since {} and a missing key differ.
  ui = applyUILayoutState(Stored(), Decode(R"({"windowWidth": 5000, "windowHeight": 700, "lastSessionByBot": {}})"));
  EXPECT_EQ(ui.window.width, 4096) << "clamped";
  EXPECT_EQ(ui.window.height, 700);
  EXPECT_TRUE(ui.layout.lastSessionByBot.empty()) << "an empty table empties the stored one";
}

TEST(UILayoutStateTest, ReportsOneStoredPanelWidthUnderBothKeys) {
  config::Config cfg = config::DefaultConfig();
  cfg.app.ui.layout.chatPanelWidth = 700;
  cfg.app.ui.window.width = 500;
  // The conversion to Json goes through to_json, so this covers both the mapping from the
  // configuration and the rules for leaving keys out.
  Json j = uiLayoutStateFromConfig(&cfg);
  EXPECT_EQ(j["chatPanelWidth"], 700);
  EXPECT_EQ(j["extensionPanelWidth"], 700);
  EXPECT_EQ(j["windowWidth"], 900) << "normalised";
  EXPECT_EQ(j["activeChannelId"], "default");
  EXPECT_FALSE(j.contains("lastBotId"));
  EXPECT_FALSE(j.contains("lastSessionByBot")) << "left out when empty";
  EXPECT_EQ(j["layoutWidths"]["restored"], (Json{{"drawerWidth", 420}, {"extensionPanelWidth", 560}}));
}

// Members are destroyed in reverse order, so home_ is declared first to outlive app_. The
// destructor body runs before any of them goes, so the log is reset while err_ and app_ still
// exist.
class LayoutBindingsTest : public ::testing::Test {
 protected:
  ~LayoutBindingsTest() override { log::Reset(); }
  TempHome home_;
  StderrCapture err_;
  App app_{kAppName, kAppVersion, InstantHooks(std::make_shared<platform::MemoryCredentialBackend>())};
};

// Width 500 is raised to the minimum of 900 and height 0 becomes the default 820. The start-up
// size and the App's layout must agree on this, although each loads the file on its own.
TEST_F(LayoutBindingsTest, StoredWidthBelowTheMinimumOpensAtTheMinimum) {
  fs::path file = ConfigFile();
  WriteText(file, R"({"app": {"ui": {"window": {"width": 500, "height": 0}}}})");
  EXPECT_EQ(InitialWindowSize(), std::make_pair(900, 820));
  ASSERT_TRUE(app_.Config().ReloadConfig());
  EXPECT_EQ(app_.Layout().GetUILayout().windowWidth, 900);
}

TEST_F(LayoutBindingsTest, SaveWritesTheFileAndAnEmptyChannelReadsAsDefaultNextTime) {
  fs::path file = ConfigFile();
  ASSERT_TRUE(app_.Config().ReloadConfig());
  AppUILayoutState state = app_.Layout().GetUILayout();
  // The two panel widths differ on purpose: 600 from the extension panel must come back under both
  // keys and be the one width in the file.
  state.windowWidth = 1600;
  state.chatPanelWidth = 500;
  state.extensionPanelWidth = 600;
  state.activeChannelId = "";
  auto saved = app_.Layout().SaveUILayout(state);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->chatPanelWidth, 600);
  EXPECT_EQ(saved->extensionPanelWidth, 600);
  // The live layout keeps the empty selection as it was sent; only loading the file again turns it
  // into "default".
  EXPECT_EQ(app_.Layout().GetUILayout().activeChannelId, "");

  auto on_disk = config::Load(file);
  ASSERT_TRUE(on_disk) << on_disk.error().text();
  EXPECT_EQ(on_disk->app.ui.window.width, 1600);
  EXPECT_EQ(on_disk->app.ui.layout.chatPanelWidth, 600);
  EXPECT_EQ(on_disk->app.ui.layout.activeChannelId, "default");
  EXPECT_EQ(InitialWindowSize().first, 1600);
}

// Nothing can be created below /dev/null because it is not a directory, so setup fails whichever
// user runs the test.
TEST_F(LayoutBindingsTest, FoldersThatCannotBeSetUp) {
  ScopedEnv appdata("APPDATA", "/dev/null/kelvanto-test");
  EXPECT_EQ(InitialWindowSize(), std::make_pair(1280, 820));

  AppUILayoutState state = app_.Layout().GetUILayout();
  state.lastBotId = "bot-9";
  auto saved = app_.Layout().SaveUILayout(state);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("ensure setup: ")) << saved.error().text();
  // A failed save still updates the layout in memory, so bot-9 is reported although no file was
  // written.
  EXPECT_EQ(app_.Layout().GetUILayout().lastBotId, "bot-9") << "the layout stays live for the next save";
}

TEST_F(LayoutBindingsTest, BoundMethodsDecodeTheirArguments) {
  ConfigFile();
  rpc::Bindings b;
  app_.RegisterBindings(b);
  // A single argument carrying just two keys is enough; the reply is the layout after saving, in
  // the same JSON form that GetUILayout returns.
  auto got = b.Call("SaveUILayout", Json::array({Json{{"drawerWidth", 333}, {"lastSessionByBot", {{"b", "s"}}}}}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["drawerWidth"], 333);
  EXPECT_EQ((*got)["lastSessionByBot"], (Json{{"b", "s"}}));
  EXPECT_EQ(b.Call("GetUILayout", Json::array()).value()["drawerWidth"], 333);

  auto bad = b.Call("SaveUILayout", Json::array({Json{{"drawerWidth", "wide"}}}));
  ASSERT_FALSE(bad);
  // The message counts arguments from 1 and then names the key inside the argument.
  EXPECT_EQ(bad.error().text(), "cannot unmarshal string into field argument 1.drawerWidth of type int64");
}

}  // namespace
}  // namespace kelvanto::app
