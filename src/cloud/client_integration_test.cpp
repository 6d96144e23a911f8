// The client library against the loopback fake cloud.
#include "cloud/client.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cloud/address.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::cloud {
namespace {

using base::Json;
using testing::FakeCloudServer;

// Takes one account from login to renewal to ticket and checks what the server recorded on the
// way. Each step uses the credential of the step before, so their order matters.
TEST(CloudClientTest, LoginRefreshProfileAndTicket) {
  FakeCloudServer cloud;
  cloud.AddUser("ann@x.io", "pw", Json{{"userId", "u-1"}, {"email", "ann@x.io"}, {"plan", "pro"}});
  const std::string root = APIRoot(cloud.BaseURL());

  auto login = Login(Context::Background(), root, "ann@x.io", "pw");
  ASSERT_TRUE(login) << login.error().text();
  // Both sides are parsed before comparing, so key order and spacing in the body have no effect.
  EXPECT_EQ(Json::parse(cloud.Requests("/api/v1/auth/login").at(0).body),
            Json::parse(R"({"email":"ann@x.io","password":"pw"})"));
  EXPECT_FALSE(cloud.Requests("/api/v1/auth/login").at(0).HasHeader("Authorization"));
  EXPECT_EQ(login->user.UserID, "u-1");

  auto renewed = RefreshLogin(Context::Background(), root, login->cred.RefreshToken);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(Json::parse(cloud.Requests("/api/v1/auth/refresh-token").at(0).body),
            (Json{{"refreshToken", login->cred.RefreshToken}}));
  EXPECT_EQ(renewed->cred.RefreshToken, login->cred.RefreshToken);  // no new one: the given one stays
  // The plan comes from the profile request that RefreshLogin makes with the new token; that
  // result replaces any user in the renewal reply.
  EXPECT_EQ(renewed->user.Plan, "pro");

  Client c{.baseURL = root, .Cred = renewed->cred};
  auto ticket = c.GetGatewayToken(Context::Background());
  ASSERT_TRUE(ticket) << ticket.error().text();
  EXPECT_EQ(ticket->WsToken, "ws-ann@x.io");
  EXPECT_EQ(ticket->ExpiresIn, 300);
  const auto sent = cloud.Requests("/api/v1/gateway/token").at(0);
  EXPECT_EQ(Json::parse(sent.body), (Json{{"platform", "windows"}}));
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + renewed->cred.AccessToken);

  // No refresh and no repeat in the library: an expired token is the caller's error.
  cloud.ExpireAccessTokens();
  // The client still presents the token it was built with. The refusal has status 200 and code
  // 10011, so it has to be found in the envelope.
  auto expired = c.GetGatewayToken(Context::Background());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "API error 200 [10011]: token expired");
  // The single renewal is the explicit RefreshLogin call above; a hidden one would make the count
  // two.
  EXPECT_EQ(cloud.Count("/api/v1/auth/refresh-token"), 1u);
}

// An empty root and one of blanks only both stop at the check before a request is built, so no
// server is needed.
TEST(CloudClientTest, WithoutAnAddressSignInAndRenewalSaySo) {
  auto login = Login(Context::Background(), "", "ann@x.io", "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "cloud service address not configured");
  auto renewed = RefreshLogin(Context::Background(), " ", "r");
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "cloud service address not configured");
}

TEST(CloudClientTest, WrongPasswordAndMissingProfile) {
  FakeCloudServer cloud;
  cloud.AddUser("ann@x.io", "pw", Json{{"userId", "u-1"}});
  const std::string root = APIRoot(cloud.BaseURL());
  auto bad = Login(Context::Background(), root, "ann@x.io", "nope");
  ASSERT_FALSE(bad);
  // The service reports a wrong password with status 200 as well, and the library shows the
  // envelope's code in the brackets.
  EXPECT_EQ(bad.error().text(), "API error 200 [10001]: wrong account or password");

  // This request succeeds, so "/user/me" is not tried. The null "data" makes CloudData return the
  // outer object, which has no "userId", and the profile is a success with an empty ID.
  cloud.AddRoute("GET", "/api/v1/auth/me", [](const testing::RecordedRequest&) {
    return FakeCloudServer::Reply{200, R"({"data":null})"};
  });
  Client c{.baseURL = root, .Cred = Credential{.AccessToken = "x", .RefreshToken = "", .ExpiresAt = {}}};
  auto profile = c.GetProfile(Context::Background());
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->UserID, "");
}

}  // namespace
}  // namespace kelvanto::cloud
