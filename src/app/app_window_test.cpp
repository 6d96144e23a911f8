// The window operations before the start hook gave the App its shell.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_menu.h"
#include "app/app_test_fixture.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using namespace app::testing;
using kelvanto::testing::StderrCapture;

TEST(AppWithoutShellTest, WindowOperationsAndQuitAreIgnoredWithAWarning) {
  log::Reset();
  StderrCapture err;
  // The start hook is not run here, so shell() gives null and each window operation returns right
  // after its warning.
  App app(kAppName, kAppVersion, InstantHooks(std::make_shared<platform::MemoryCredentialBackend>()));
  app.ShowMainWindow();
  app.HideMainWindowToTray();
  app.ShowAboutDialog();
  app.QuitApp();
  // The menu's quit has to cope without a shell too. The search below finds a text once or more,
  // so it does not tell this quit's warning from the one before.
  RunMenuAction(&app, MenuAction::kQuit);
  std::string text = err.Stop();
  for (const char* warning : {"show main window ignored: app context is nil",
                              "hide main window ignored: app context is nil",
                              "show about dialog ignored: app context is nil",
                              "quit ignored: app context is nil"}) {
    EXPECT_NE(text.find(warning), std::string::npos) << warning << "\n" << text;
  }
  EXPECT_FALSE(app.ForceQuit()) << "a quit before start-up changes nothing";
  // HideMainWindowToTray returns before it stores the flag; otherwise the App would count a window
  // as hidden that it never had.
  EXPECT_FALSE(app.MainWindowHiddenToTray());
}

TEST(AppBuildInfoTest, BlankValuesKeepTheCurrentOnes) {
  App app("Kelvanto", "1.1.11", InstantHooks(std::make_shared<platform::MemoryCredentialBackend>()));
  // Name and version are judged apart: the blank name is dropped while the version given with it
  // still moves from 1.1.11 to 2.0.0.
  app.SetBuildInfo("  ", "2.0.0");
  EXPECT_EQ(app.AppName(), "Kelvanto");
  EXPECT_EQ(app.Version(), "2.0.0");
  app.SetBuildInfo("Other", "\t");
  EXPECT_EQ(app.AppName(), "Other");
  EXPECT_EQ(app.Version(), "2.0.0");
}

TEST(CloudUserTest, IdentifierIsTheFirstNonEmptyKnownKey) {
  App app(kAppName, kAppVersion, InstantHooks(std::make_shared<platform::MemoryCredentialBackend>()));
  EXPECT_EQ(app.Account().currentCloudUserID(), "");
  // A value of spaces counts as empty like "", so the search passes "id" and "userId" and stops at
  // "u-7", before it gets to "openid".
  app.Account().SetCloudUser(Json{{"id", " "}, {"userId", ""}, {"user_id", "u-7"}, {"openid", "o-1"}});
  EXPECT_EQ(app.Account().currentCloudUserID(), "u-7");
  // A new user replaces the old one whole: were the two merged, "u-7" would still win here.
  app.Account().SetCloudUser(Json{{"openid", "o-1"}});
  EXPECT_EQ(app.Account().currentCloudUserID(), "o-1");
  app.Account().SetCloudUser(Json::object());
  EXPECT_EQ(app.Account().currentCloudUserID(), "");
}

}  // namespace
}  // namespace kelvanto::app
