#include "bridge/host_app.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/log.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;

// The host runs the application object on the application's data folders and serves the
// methods the page calls.
TEST(HostApp, ServesTheApplicationsMethodsOnItsDataFolders) {
  testing::TempHome home;
  rpc::Bindings bindings;
  rpc::EventHub hub;
  auto host = RegisterHostBindings(bindings, hub, [] {});
  ASSERT_TRUE(host.has_value()) << host.error().text();

  for (std::string_view method : {"GetConfig", "SaveConfig", "LogDates", "GetLogs", "ClearLogs",
                                  "GetLogPath", "GetAppVersion"})
    EXPECT_TRUE(bindings.Has(method)) << method;

  auto path = bindings.Call("GetLogPath", Json::array());
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_TRUE(path->get<std::string>().starts_with(home.root().string())) << *path;
  EXPECT_EQ(*bindings.Call("GetAppVersion", Json::array()), Json(app::kAppVersion));
  auto cfg = bindings.Call("GetConfig", Json::array());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_TRUE((*cfg)["providers"].is_object()) << *cfg;

  (*host)->Shutdown();
  (*host)->Shutdown();  // once only
  host->reset();
  log::Reset();
}

}  // namespace
}  // namespace kelvanto::bridge
