// Norbrin sign-in and binding against the loopback fake cloud, with the test playing the
// browser: it sends the callback to the flow's real loopback server.
#include "cloud/norbrin.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "cloud/core.h"
#include "cloud/envelope.h"
#include "httpclient/client.h"
#include "secrets/store.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::cloud {
namespace {

using base::Json;
using testing::FakeCloudServer;

// The trailing "/" is deliberate: the authorize address expected below starts with this page
// without it.
constexpr const char* kPage = "https://sign-in.example/";
constexpr const char* kClientID = "nbr_abcdefghijklmnopqrstu1234";

// The browser's visit of the callback address.
httpclient::Response Visit(const std::string& redirect, const std::string& query) {
  // A fresh connection for each visit, so no visit depends on a connection left open by an earlier
  // one.
  auto resp = httpclient::NewNoKeepAliveTransport().Do(Context::Background(),
                                                       httpclient::NewRequest("GET", redirect + "?" + query));
  EXPECT_TRUE(resp) << resp.error().text();
  return resp ? *resp : httpclient::Response{};
}

// Runs one fake cloud, one hand-moved clock and one Core for each test. The lambdas handed out
// capture the fixture itself, so they read its fields at call time, and the fixture has to outlive
// auth_.
class NorbrinTest : public ::testing::Test {
 protected:
  NorbrinTest() {
    cloud_.AddUser("ann", "pw", Json{{"id", "u-1"}, {"email", "ann@x.io"}});
    cloud_.AddNorbrinCode("code-1", "ann");
    CoreDeps deps;
    deps.address = [this] { return cloud_.BaseURL(); };
    // Storage reports no refresh token, so the Core starts with no saved sign-in to draw on; a
    // test that needs a session calls SignInWithPassword.
    deps.stored_refresh_token = []() -> Result<std::string> { return std::unexpected(secrets::ErrSecretNotFound); };
    deps.keep_refresh_token = [](std::string_view) { return Ok(); };
    deps.clock = &clock_;
    core_ = std::make_unique<Core>(std::move(deps));
    // Port 0 makes the system pick a free port, so the tests don't depend on the fixed default
    // port being free.
    auth_ = Make(0);
  }

  // Builds a service on the shared Core and clock. The port test calls it again to get a second
  // service with its own flow table and preferred port.
  std::unique_ptr<NorbrinAuth> Make(uint16_t port) {
    NorbrinDeps d;
    d.core = core_.get();
    d.apply_login = [this](const Credential& cred, const Json& user) -> Result<Json> {
      // Fails before anything is recorded or the session is set, so a failed switch leaves both
      // applied_ and the Core as they were. The counter runs down: with 1, the first call fails
      // and the second succeeds.
      if (failApply_ > 0) {
        --failApply_;
        return Err("ensure user workspace: disk full");
      }
      applied_.push_back(user);
      core_->SetSession(cred, user);
      return Json{{"isLoggedIn", true}, {"user", user}};
    };
    d.preferred_port = port;
    // Returns the field's current value, which lets a test clear page_ after the service has been
    // built.
    d.sign_in_page = [this] { return page_; };
    d.client_id = [] { return std::string(kClientID); };
    d.clock = &clock_;
    return std::make_unique<NorbrinAuth>(std::move(d));
  }

  Json Start(NorbrinMode mode = NorbrinMode::kSignIn) {
    auto r = auth_->Init(Context::Background(), mode);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  }
  Result<Json> Poll(const Json& start, NorbrinMode mode = NorbrinMode::kSignIn) {
    return auth_->Poll(Context::Background(), start["state"].get<std::string>(), mode);
  }
  // The start result carries the callback address only inside the escaped authUrl, so this takes
  // it from a waiting poll. It polls as a sign-in and must run before the callback is visited,
  // because a later poll would act on the code or error.
  std::string Redirect(const Json& start) {
    auto waiting = Poll(start, NorbrinMode::kSignIn);
    EXPECT_TRUE(waiting) << waiting.error().text();
    return waiting ? (*waiting)["redirectUri"].get<std::string>() : "";
  }
  // Gives the Core a real session without going through NorbrinAuth. A failed ASSERT here leaves
  // only this helper, not the test that called it.
  void SignInWithPassword() {
    const Json body = {{"account", "ann"}, {"password", "pw"}};
    auto reply = core_->cloudRequestRaw(Context::Background(), "POST", "/api/v1/auth/login", &body, false, false);
    ASSERT_TRUE(reply) << reply.error().text();
    auto auth = parseCloudAuthResponse(*reply, "", clock_.Now());
    ASSERT_TRUE(auth);
    core_->SetSession(auth->cred, auth->user);
  }

  FakeCloudServer cloud_;
  // Stands still until a test advances it, so expiry times can be compared exactly. They are in
  // milliseconds: this start plus 600 seconds is 1800000600000.
  base::ManualClock clock_{base::SysTime(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<Core> core_;
  std::string page_ = kPage;
  int failApply_ = 0;
  std::vector<Json> applied_;
  // Declared last and so destroyed first: its servers stop while the Core, clock and fields its
  // callbacks use still exist.
  std::unique_ptr<NorbrinAuth> auth_;
};

TEST_F(NorbrinTest, SignInGoesFromWaitingThroughTheCallbackToSignedIn) {
  const Json start = Start();
  const std::string state = start["state"];
  // Unpadded base64 holds 6 bits in a character, so 32 characters stand for 24 bytes.
  ASSERT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(Start()["state"], state);  // fresh randomness per flow
  EXPECT_EQ(start["expiresAt"], (1'800'000'000LL + 600) * 1000);

  auto waiting = Poll(start);
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_EQ((*waiting)["ready"], false);
  EXPECT_EQ((*waiting)["status"], "waiting_callback");
  EXPECT_EQ((*waiting)["expiresAt"], start["expiresAt"]);
  const std::string redirect = (*waiting)["redirectUri"];
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/auth/norbrin/callback")) << redirect;

  // The authorize address: the page without its trailing "/", the query in its order.
  std::string escaped;
  for (char c : redirect) escaped += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
  // The client identifier appears twice, as app_key and as client_id, and the blank between the
  // two scopes is "+". Comparing the whole string also pins the order of the query.
  EXPECT_EQ(start["authUrl"], std::string("https://sign-in.example/#/oauth2/authorize?response_type=code&app_key=") +
                                  kClientID + "&client_id=" + kClientID + "&redirect_uri=" + escaped +
                                  "&scope=profile+email&state=" + state);

  // Another path of the callback server is not found.
  auto other = Visit(redirect.substr(0, redirect.find("/auth")) + "/other", "state=" + state + "&code=x");
  // The state is right, yet the path decides. Had "x" been taken as the code, the exchange checked
  // below would not carry "code-1".
  EXPECT_EQ(other.status, 404);

  const auto page = Visit(redirect, "state=" + state + "&code=code-1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("授权完成"), std::string::npos);
  EXPECT_NE(page.body.find("#16784d"), std::string::npos);
  EXPECT_NE(page.body.find("1200"), std::string::npos);

  // The visit only left the code with the flow; this poll exchanges it and calls apply_login,
  // which is why applied_ holds exactly one user afterwards.
  auto done = Poll(start);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)["ready"], true);
  EXPECT_EQ((*done)["isLoggedIn"], true);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0]["id"], "u-1");
  EXPECT_EQ(core_->currentCloudUserID(), "u-1");
  EXPECT_EQ(cloud_.Requests("/api/v1/auth/norbrin/callback").at(0).body,
            R"({"code":"code-1","state":")" + state + R"("})");

  // Finished: its server is gone and its state is unknown.
  auto again = Poll(start);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Norbrin 登录状态已过期，请重试");
  // Calls the transport directly because Visit expects an answer. Here the connection itself must
  // fail; even a 404 would show a server still listening.
  EXPECT_FALSE(httpclient::NewNoKeepAliveTransport().Do(Context::Background(),
                                                        httpclient::NewRequest("GET", redirect + "?state=x")));
}

TEST_F(NorbrinTest, AFailedCallbackFailsTheNextPollAndFinishesTheFlow) {
  struct Case {
    std::string query;  // "{state}" stands for the flow's state
    std::string err;
    std::string page;
  };
  // A wrong or absent state fails even with a valid code. An empty error_description falls back to
  // the error value, while "user+said+no" is decoded to "user said no". A matching state with
  // neither error nor code is reported as a missing code.
  const Case cases[] = {
      {"state=other&code=code-1", "state mismatch", "授权状态校验失败"},
      {"code=code-1", "state mismatch", "授权状态校验失败"},
      {"state={state}&error=access_denied&error_description=", "access_denied", "授权失败，请回到应用重试"},
      {"state={state}&error=access_denied&error_description=user+said+no", "user said no", "授权失败"},
      {"state={state}", "missing code", "授权返回缺少 code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json start = Start();
    const std::string state = start["state"];
    std::string query = c.query;
    if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, state);
    // Redirect polls first, while the flow is still waiting, so the failure left by the visit is
    // kept for the poll below.
    const auto page = Visit(Redirect(start), query);
    EXPECT_NE(page.body.find(c.page), std::string::npos);
    EXPECT_NE(page.body.find("#b42318"), std::string::npos);
    auto failed = Poll(start);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Norbrin 授权失败: " + c.err);
    // The failure is reported once: the poll that returned it also removed the flow, so the same
    // state is now unknown.
    auto gone = Poll(start);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "Norbrin 登录状态已过期，请重试");
  }
  // All five callbacks were turned down locally; no code reached the cloud.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/norbrin/callback"), 0u);
  EXPECT_TRUE(applied_.empty());
}

TEST_F(NorbrinTest, ARejectedCodeFinishesTheFlowAndAFailedSwitchKeepsItForTheNextPoll) {
  Json start = Start();
  // The fake cloud knows only "code-1". It refuses this one with HTTP status 200 and an error code
  // in the body, so the status alone doesn't show the failure.
  Visit(Redirect(start), "state=" + start["state"].get<std::string>() + "&code=stolen");
  auto rejected = Poll(start);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "cloud API error code=10020 status=200: invalid code");
  EXPECT_EQ(auth_->FlowCount(), 0u);

  start = Start();
  Visit(Redirect(start), "state=" + start["state"].get<std::string>() + "&code=code-1");
  // The exchange succeeds but the switch to the user fails once. The flow must stay with its code,
  // or the user would have to repeat the browser step after a local error.
  failApply_ = 1;
  auto failed = Poll(start);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "ensure user workspace: disk full");
  auto retried = Poll(start);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ((*retried)["ready"], true);
  // One request for the rejected code, one before the failed switch and one for the retry: the
  // retry sends the code again and doesn't reuse the earlier reply.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/norbrin/callback"), 3u);
}

TEST_F(NorbrinTest, ASecondFlowWhileThePreferredPortIsHeldListensOnAFreeOne) {
  // The first flow takes some free port; a second service prefers exactly that one.
  const std::string first = Redirect(Start());
  const uint16_t held = static_cast<uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
  auto second = Make(held);
  auto start = second->Init(Context::Background(), NorbrinMode::kSignIn);
  ASSERT_TRUE(start) << start.error().text();
  auto waiting = second->Poll(Context::Background(), (*start)["state"].get<std::string>(), NorbrinMode::kSignIn);
  ASSERT_TRUE(waiting);
  const std::string redirect = (*waiting)["redirectUri"];
  EXPECT_NE(redirect, first);
  EXPECT_NE(redirect.find("127.0.0.1:"), std::string::npos);
  // Released, the preferred port is taken again.
  auth_->Close();
  // The second service still has its first flow on the other port; each new flow tries the
  // preferred port afresh and doesn't stay with the earlier fallback.
  auto third = second->Init(Context::Background(), NorbrinMode::kSignIn);
  ASSERT_TRUE(third);
  auto third_wait = second->Poll(Context::Background(), (*third)["state"].get<std::string>(), NorbrinMode::kSignIn);
  ASSERT_TRUE(third_wait);
  EXPECT_EQ((*third_wait)["redirectUri"], first);
}

TEST_F(NorbrinTest, FlowsExpireAfterTenMinutes) {
  const Json start = Start();
  // Lands exactly on the expiry time, which still counts as valid; one second more is past it.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_TRUE(Poll(start));  // not yet past
  clock_.Advance(std::chrono::seconds(1));
  auto late = Poll(start);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Norbrin 登录超时，请重试");
  // The poll that found the flow expired removed it, so this one gets the message for an unknown
  // state, not the timeout.
  EXPECT_EQ(Poll(start).error().text(), "Norbrin 登录状态已过期，请重试");

  // An expired flow nobody polled goes when the next one is stored.
  Start();
  clock_.Advance(std::chrono::minutes(11));
  Start();
  // Two starts but one flow: storing the second dropped the first, which was 11 minutes old.
  EXPECT_EQ(auth_->FlowCount(), 1u);
}

TEST_F(NorbrinTest, WithoutSettingsTheStartFailsAndLeavesNoFlow) {
  page_.clear();
  auto r = auth_->Init(Context::Background(), NorbrinMode::kSignIn);
  ASSERT_FALSE(r);
  // The message names the missing setting, so whoever reads it knows which variable to set.
  EXPECT_NE(r.error().text().find("KELVANTO_NORBRIN_URL"), std::string::npos);
  EXPECT_EQ(auth_->FlowCount(), 0u);
}

TEST_F(NorbrinTest, BindingNeedsASignedInUser) {
  auto init = auth_->Init(Context::Background(), NorbrinMode::kBind);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "当前账户未登录，无法绑定 Norbrin");
  // The state is unknown as well, but the missing session is reported first, so the sign-in check
  // comes before the flow lookup.
  auto poll = auth_->Poll(Context::Background(), "some-state", NorbrinMode::kBind);
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().text(), "当前账户未登录，无法绑定 Norbrin");
  auto unbind = auth_->Unbind(Context::Background());
  ASSERT_FALSE(unbind);
  EXPECT_EQ(unbind.error().text(), "当前账户未登录，无法解绑 Norbrin");
  EXPECT_EQ(auth_->Poll(Context::Background(), "  ", NorbrinMode::kSignIn).error().text(), "state is required");
  // Every refusal above, the blank state included, happens before any request is sent.
  EXPECT_EQ(cloud_.Requests().size(), 0u);
}

TEST_F(NorbrinTest, BindAndUnbindUpdateTheUserRecordAndKeepTheCredential) {
  SignInWithPassword();
  const auto cred_before = core_->Cred();
  const Json start = Start(NorbrinMode::kBind);
  const std::string state = start["state"];
  auto waiting = Poll(start, NorbrinMode::kBind);
  ASSERT_TRUE(waiting);
  // Takes the address from a poll made in bind mode, as the Redirect helper polls in sign-in mode.
  Visit((*waiting)["redirectUri"], "state=" + state + "&code=code-1");
  auto bound = Poll(start, NorbrinMode::kBind);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ((*bound)["ready"], true);
  EXPECT_EQ((*bound)["isLoggedIn"], true);
  EXPECT_EQ((*bound)["user"]["oauth_providers"], Json::array({"norbrin"}));
  // One hour after the unmoved clock, so this is not the flow's own expiry, which would be 600
  // seconds after it.
  EXPECT_EQ((*bound)["expiresAt"], (1'800'000'000LL + 3600) * 1000);
  EXPECT_EQ(core_->User()["oauth_providers"], Json::array({"norbrin"}));
  // Binding changes the user record only; a new access token here would mean the session had been
  // replaced.
  EXPECT_EQ(core_->Cred()->AccessToken, cred_before->AccessToken);
  EXPECT_EQ(cloud_.Requests("/api/v1/auth/norbrin/bind").at(0).Header("Authorization"),
            "Bearer " + cred_before->AccessToken);
  EXPECT_EQ(Poll(start, NorbrinMode::kBind).error().text(), "Norbrin 绑定状态已过期，请重试");

  auto unbound = auth_->Unbind(Context::Background());
  ASSERT_TRUE(unbound) << unbound.error().text();
  // Unbinding is a single call with no flow to wait for, so its result has no "ready" field.
  EXPECT_FALSE(unbound->contains("ready"));
  EXPECT_EQ((*unbound)["user"]["oauth_providers"], Json::array());
  EXPECT_EQ(cloud_.Requests("/api/v1/auth/norbrin/unbind").at(0).body, "{}");
}

TEST_F(NorbrinTest, ABindReplyWithoutAUserKeepsTheCurrentRecordWhenTheProfileFails) {
  SignInWithPassword();
  using Reply = FakeCloudServer::Reply;
  // The unbind succeeds but its reply has no user, and both profile routes below fail, which
  // leaves the session's own record as the last source.
  cloud_.AddRoute("POST", "/api/v1/auth/norbrin/unbind", [](const auto&) { return Reply{200, R"({"code":0,"data":{}})"}; });
  cloud_.AddRoute("GET", "/api/v1/auth/me", [](const auto&) { return Reply{500, "down"}; });
  cloud_.AddRoute("GET", "/api/v1/user/me", [](const auto&) { return Reply{500, "down"}; });
  auto r = auth_->Unbind(Context::Background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["user"]["id"], "u-1");
  EXPECT_EQ(cloud_.Count("/api/v1/user/me"), 1u);

  // Without any record to fall back on it fails with the given text.
  core_->SetUser(Json::object());
  auto lost = userFromCloudMutationResponse(*core_, Context::Background(), "{}", "Norbrin 解绑成功，但刷新用户信息失败");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "Norbrin 解绑成功，但刷新用户信息失败");
}

}  // namespace
}  // namespace kelvanto::cloud
