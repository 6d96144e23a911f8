// The application's gateway methods and notification stream against the loopback fake cloud
// over real HTTP and real WebSockets: mode switches, the client-library sign-in and
// sign-out, and the stream's start and stop around a sign-out. Secrets stay in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/account_service.h"
#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/gateway_service.h"
#include "chatturn/test_event_recorder.h"
#include "cloud/address.h"
#include "gateway/local_gateway.h"
#include "httpclient/client.h"
#include "net/ws_client.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::FakeCloudServer;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;
using kelvanto::testing::ScopedSnapshotEnv;
using kelvanto::testing::SseWriter;
using kelvanto::testing::TempHome;

// In a URL query a raw `&` would end the value at "t" and a raw `#` would start the fragment, so a
// client that pasted this token in unescaped would present something else and not be admitted.
constexpr std::string_view kTicketToken = "t&x=1#f";

// A free loopback port (taken from a gateway that is stopped at once).
int FreePort() {
  // Port 0 lets the system pick an unused port, so the number is known from Status() only after
  // Start() has succeeded.
  gateway::Gateway probe({.Port = 0, .BindAddr = "127.0.0.1", .AuthMode = "none"});
  if (!probe.Start()) return 0;
  return probe.Status().Port;
}

// Runs a whole App in a temporary home, with the fake cloud as its service and a second gateway,
// peer_, as the far end of cloud mode. Tests drive it by method name through bindings_ and then
// check the credential store, the live configuration, the fake cloud's records and the emitted
// events.
class GatewayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.AddUser("ann@x.io", "pw",
                   Json{{"id", "u-7"}, {"userId", "u-7"}, {"email", "ann@x.io"}, {"nickname", "Ann"}, {"plan", "pro"}});
    // The peer admits the ticket's token only as it was issued.
    ASSERT_TRUE(peer_.Start());
    // The ticket needs the port peer_ was given, so peer_ has to be running before this line.
    cloud_.SetGatewayTicket(fmt::format("ws://127.0.0.1:{}/ws", peer_.Status().Port), std::string(kTicketToken));
    fallback_port_ = FreePort();
    AppHooks hooks = InstantHooks(creds_);
    hooks.instance_guard = false;
    // The hook reads the member when the App calls it, so fallback_port_ must be set before the
    // App is built.
    hooks.gateway_options = [this](GatewayServiceOptions& o) { o.fallback_port = fallback_port_; };
    app_ = std::make_unique<App>(kAppName, kAppVersion, std::move(hooks));
    bindings_ = std::make_unique<rpc::Bindings>();
    app_->RegisterBindings(*bindings_);
    // Attached before OnStartup so that events emitted during the start are recorded too.
    app_->Events().Attach(events_);
    app_->OnStartup(&shell_);
  }
  // Background session work is waited for while the App still exists. bindings_ outlives app_
  // here, so no Call may follow the reset.
  void TearDown() override {
    app_->OnShutdown();
    app_->UserSession().WaitBackground();
    app_.reset();
    (void)peer_.Stop();
  }

  Result<Json> Call(std::string_view method, Json args = Json::array()) {
    return bindings_->Call(method, std::move(args));
  }
  // A missing entry and a failing store both read as "", so an empty result alone does not tell
  // them apart.
  std::string Stored() {
    auto v = creds_->Get("kelvanto", "auth/refreshToken");
    return v ? *v : "";
  }
  // A failed ASSERT leaves this helper, not the test that called it; the test runs on without a
  // signed-in user.
  void SignIn() {
    auto r = Call("AuthLoginSecure", Json::array({"ann@x.io", "pw"}));
    ASSERT_TRUE(r) << r.error().text();
  }

  TempHome home_;
  FakeCloudServer cloud_;
  // Members are built in declaration order: the server must exist before its address is put in the
  // environment, and both come before SetUp builds the App. Destruction runs the other way, so the
  // variable is restored first.
  ScopedSnapshotEnv cloud_url_{std::string(cloud::kCloudURLVariable), cloud_.BaseURL()};
  gateway::Gateway peer_{{.Port = 0, .BindAddr = "127.0.0.1", .AuthMode = "password",
                          .AuthToken = std::string(kTicketToken)}};
  // Shared with the App's hooks, which lets a test read what was stored or make the store fail
  // while the App uses it.
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  int fallback_port_ = 0;
  FakeShell shell_;
  std::shared_ptr<kelvanto::chatturn::testing::EventRecorder> events_ =
      std::make_shared<kelvanto::chatturn::testing::EventRecorder>();
  std::unique_ptr<App> app_;
  std::unique_ptr<rpc::Bindings> bindings_;
};

TEST_F(GatewayAppTest, CloudModeRenewsTheSignInKeepsTheRotatedTokenAndDialsTheTicket) {
  // With rotation on, a renewal invalidates the token it was given, so keeping the old one would
  // break the next renewal.
  cloud_.SetRotateRefreshTokens(true);
  SignIn();
  const std::string before = Stored();
  ASSERT_FALSE(before.empty());

  auto s = Call("SetGatewayMode", Json::array({"cloud"}));
  ASSERT_TRUE(s) << s.error().text();
  // One renewal in total: the password sign-in made none, and the mode switch made exactly one.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  // The service retired the token it was shown: the one stored is the one it issued.
  EXPECT_NE(Stored(), before);
  // Comparing the whole set also shows that no second token is still valid at the service.
  EXPECT_EQ(cloud_.ValidRefreshTokens(), std::set<std::string>{Stored()});
  EXPECT_EQ(cloud_.Requests("/api/v1/gateway/token").at(0).body, R"({"platform":"windows"})");
  EXPECT_EQ(peer_.Status().ConnectedPeers, 1);  // admitted: the token arrived as issued
  EXPECT_EQ(*Call("GatewayStatus"), Json::parse(R"({"mode":"cloud","connected":true})"));
  EXPECT_EQ(*Call("GatewayMode"), "cloud");

  ASSERT_TRUE(Call("CloudLogout"));
  EXPECT_EQ(Stored(), "");
  const Json status = *Call("GatewayStatus");
  EXPECT_EQ(status["mode"], "local");
  EXPECT_EQ(status["port"], fallback_port_);  // the fixed port, not "app.gateway.local.port"
  // Without this difference the port check above would pass whichever of the two ports had been
  // used.
  EXPECT_NE(app_->LiveConfig()->app.gateway.local.port, fallback_port_);
  EXPECT_EQ(app_->LiveConfig()->app.gateway.mode, "local");
  EXPECT_EQ(app_->Account().currentCloudUserID(), "");
  // A real request shows that the fallback gateway is listening, not merely reported as local.
  auto health = httpclient::Client().Do(
      Context::Background(), httpclient::NewRequest("GET", fmt::format("http://127.0.0.1:{}/health", fallback_port_), ""));
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
}

TEST_F(GatewayAppTest, ModeSwitchRefusalsLeaveTheAttachmentAsItWas) {
  // The status without the uptime, which moves on.
  auto status = [this] {
    Json j = *Call("GatewayStatus");
    j.erase("uptime");
    return j;
  };
  const Json before = status();
  struct Case {
    const char* mode;
    const char* error;
  };
  // No sign-in and no remote address exist in this test, so the first two modes lack what they
  // need and the third is not a mode. The status is compared after each one, so a refusal that
  // first dropped the running gateway would show.
  for (const Case& c : {Case{"cloud", "cloud credentials not configured, login first"},
                        Case{"remote", "remote gateway address not configured"}, Case{"mesh", "unknown mode: mesh"}}) {
    auto s = Call("SetGatewayMode", Json::array({c.mode}));
    ASSERT_FALSE(s) << c.mode;
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(status(), before) << c.mode;
  }
}

TEST_F(GatewayAppTest, ASavedGatewayTokenOrPortReachesTheRunningLocalGateway) {
  // The token goes into the URL unescaped, so pass plain words here, not one like kTicketToken.
  auto admits = [](int port, const std::string& token) {
    return net::WsClient::Connect(Context::Background(), fmt::format("ws://127.0.0.1:{}/ws?token={}", port, token), {})
        .has_value();
  };
  const int first = FreePort();
  auto saved = Call("SaveConfig", Json::array({Json{{"app", {{"gateway", {{"local", {{"port", first}}}}}}},
                                                     {"gateway", {{"auth", {{"token", "one"}}}}}}}));
  ASSERT_TRUE(saved) << saved.error().text();
  // Start-up already started one on the default port, which the save moved.
  if (!(*Call("GatewayStatus")).contains("port")) {
    ASSERT_TRUE(Call("StartLocalGateway"));
  }
  ASSERT_EQ((*Call("GatewayStatus"))["port"], first);
  ASSERT_TRUE(admits(first, "one"));

  // This save names the token alone; the port check that follows relies on the earlier port
  // surviving it.
  saved = Call("SaveConfig", Json::array({Json{{"gateway", {{"auth", {{"token", "two"}}}}}}}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(admits(first, "two"));
  EXPECT_FALSE(admits(first, "one"));

  // The gateway still holds `first` at this point, so the probe cannot be handed the same number.
  const int second = FreePort();
  saved = Call("SaveConfig", Json::array({Json{{"app", {{"gateway", {{"local", {{"port", second}}}}}}}}}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ((*Call("GatewayStatus"))["port"], second);
  EXPECT_TRUE(admits(second, "two"));
}

TEST_F(GatewayAppTest, SignInWithoutASecretStoreKeepsTheTokenInTheConfiguration) {
  // Set before the sign-in, so the token meets a failing store the first time it is to be saved.
  creds_->FailWith(Error("secret service unavailable: locked", ErrorKind::kUnavailable));
  SignIn();
  EXPECT_EQ(app_->Account().currentCloudUserID(), "u-7");
  const auto& cloud = app_->LiveConfig()->app.gateway.cloud;
  EXPECT_EQ(cloud_.ValidRefreshTokens(), std::set<std::string>{cloud.refreshToken});
  // The reference name is filled in even though the token itself sits beside it in the
  // configuration.
  EXPECT_EQ(cloud.refreshTokenRef, "auth/refreshToken");
}

TEST_F(GatewayAppTest, ClientLibrarySignInAttachesTheCloudGateway) {
  auto wrong = Call("CloudLogin", Json::array({"ann@x.io", "nope"}));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("cloud login: API error ")) << wrong.error().text();
  EXPECT_EQ(Stored(), "");

  auto r = Call("CloudLogin", Json::array({"ann@x.io", "pw"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json::parse(R"({"userId":"u-7","email":"ann@x.io","nickname":"Ann","plan":"pro"})"));
  // No SetGatewayMode call is made here: CloudLogin attaches the cloud gateway by itself, whereas
  // the AuthLoginSecure test above switches mode separately.
  EXPECT_EQ(*Call("GatewayStatus"), Json::parse(R"({"mode":"cloud","connected":true})"));
  EXPECT_EQ(cloud_.ValidRefreshTokens(), std::set<std::string>{Stored()});
  EXPECT_EQ(app_->LiveConfig()->app.gateway.mode, "cloud");
  EXPECT_EQ(app_->Account().currentCloudUserID(), "u-7");
}

TEST_F(GatewayAppTest, TheNotificationStreamRunsWhileSignedInAndStopsAtSignOut) {
  ASSERT_TRUE(Call("StopNotificationStream"));  // nothing runs: nothing to do
  auto refused = Call("StartNotificationStream");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not logged in");

  cloud_.AddStreamRoute("GET", "/api/v1/notifications/stream", [](const RecordedRequest&, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    // The blank line ends the event; without it the client would keep waiting for more fields.
    sse.Raw("event: notice\ndata: {\"n\":1}\n\n");
    // Holds the response open, so the later disconnect comes from the sign-out and not from the
    // server finishing.
    w.WaitClientClose();
  });
  SignIn();
  ASSERT_TRUE(Call("StartNotificationStream"));
  ASSERT_TRUE(events_->WaitFor("notification:event"));
  // The data is passed on as text, not parsed: {"n":1} arrives as a JSON string with its quotes
  // escaped.
  EXPECT_EQ(events_->Of("notification:event").at(0), Json::parse(R"({"type":"notice","data":"{\"n\":1}"})"));
  ASSERT_TRUE(Call("AuthLogout"));
  ASSERT_TRUE(events_->WaitFor("notification:disconnected"));
  // A stream ended by signing out counts as a disconnect, not as an error.
  EXPECT_EQ(events_->Of("notification:error").size(), 0u);
}

// A remote gateway address typed without "ws://" cannot be dialled; the error names the address,
// but neither the text the page shows nor the day's log carries the token that was put in it.
class RemoteGatewayWithoutSchemeTest : public GatewayAppTest {
 protected:
  // Must equal the token written in the configuration below, or the searches for it would prove
  // nothing.
  static constexpr std::string_view kToken = "tok-SECRET-4321";
  void SetUp() override {
    // Written before the base SetUp, because that starts the App, which then attaches the gateway
    // configured here.
    WriteText(ConfigFile(), R"({"app": {"gateway": {"mode": "remote",
        "remote": {"addr": "gw.example.invalid:8443/ws", "token": "tok-SECRET-4321"}}}})");
    GatewayAppTest::SetUp();
  }
};

TEST_F(RemoteGatewayWithoutSchemeTest, TheTokenReachesNeitherTheErrorNorTheLog) {
  // Attaching the configured gateway at start-up runs beside the start: wait for its record.
  std::optional<Json> failed;
  // Up to 400 tries 25 ms apart, about 10 seconds, ending at the first match.
  for (int i = 0; i < 400 && !failed; ++i) {
    failed = FindRecord("failed to connect remote gateway");
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->dump().find("unsupported URL gw.example.invalid:8443/ws?xxxxx"), std::string::npos) << failed->dump();

  // The two calls get the token by different routes: the first from the saved configuration, the
  // second from its arguments.
  for (const auto& [method, args] : std::vector<std::pair<std::string, Json>>{
           {"SetGatewayMode", Json::array({"remote"})},
           {"ConnectRemoteGateway", Json::array({"gw.example.invalid:8443/ws", kToken})},
       }) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_NE(r.error().text().find("unsupported URL gw.example.invalid:8443/ws?xxxxx"), std::string::npos)
        << r.error().text();
    EXPECT_EQ(r.error().text().find(kToken), std::string::npos) << r.error().text();
  }
  // Read last, so the scan covers the start-up attempt and both calls; the record found above
  // shows that the log is not empty.
  for (const Json& record : LogRecords()) EXPECT_EQ(record.dump().find(kToken), std::string::npos) << record.dump();
}

}  // namespace
}  // namespace kelvanto::app
