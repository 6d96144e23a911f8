#include "bridge/host_app.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "httpclient/client.h"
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

// The page the host serves may read the preview server's answers once the host says where
// it serves; other pages may not.
TEST(HostApp, ThePageItServesMayReadPreviews) {
  testing::TempHome home;
  rpc::Bindings bindings;
  rpc::EventHub hub;
  auto host = RegisterHostBindings(bindings, hub, [] {});
  ASSERT_TRUE(host.has_value()) << host.error().text();
  ASSERT_TRUE(base::WriteFile(home.home() / "a.txt", "a"));
  auto ticket = bindings.Call("CreatePreviewTicket", Json::array({Json{{"normalizedPath", (home.home() / "a.txt").string()}}}));
  ASSERT_TRUE(ticket.has_value()) << ticket.error().text();

  httpclient::Client client;
  auto allowed = [&](std::string origin) {
    httpclient::Request req;
    req.url = (*ticket)["previewURL"];
    req.headers.push_back({"Origin", origin});
    auto r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.has_value() && r->status == 200 && r->Header("Access-Control-Allow-Origin") == origin;
  };
  EXPECT_FALSE(allowed("http://127.0.0.1:4321"));
  (*host)->ServingOn(4321);
  EXPECT_TRUE(allowed("http://127.0.0.1:4321"));
  EXPECT_TRUE(allowed("http://localhost:4321"));
  EXPECT_FALSE(allowed("http://127.0.0.1:4322"));

  (*host)->Shutdown();
  host->reset();
  log::Reset();
}

}  // namespace
}  // namespace kelvanto::bridge
