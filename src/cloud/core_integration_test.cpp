// The request core against the loopback fake cloud over real HTTP.
#include "cloud/core.h"
#include "cloud/envelope.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "secrets/store.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::cloud {
namespace {

using base::Json;
using testing::FakeCloudServer;

// Connects a Core to the fake server and to a refresh token kept in memory. The callbacks run on
// whichever thread does the refresh, hence the mutex around stored_ and the atomic counter.
class CloudCoreTest : public ::testing::Test {
 protected:
  CloudCoreTest() {
    cloud_.AddUser("ann", "pw", Json{{"id", "u-1"}, {"email", "ann@x.io"}});
    CoreDeps deps;
    deps.address = [this] { return cloud_.BaseURL(); };
    deps.stored_refresh_token = [this]() -> Result<std::string> {
      std::lock_guard lock(mu_);
      if (stored_.empty()) return std::unexpected(secrets::ErrSecretNotFound);
      return stored_;
    };
    deps.keep_refresh_token = [this](std::string_view t) {
      std::lock_guard lock(mu_);
      stored_ = std::string(t);
      return Ok();
    };
    deps.on_renewed = [this](const Credential&) { ++renewed_; };
    core_ = std::make_unique<Core>(std::move(deps));
  }

  void SignIn() {
    const Json body = {{"account", "ann"}, {"password", "pw"}};
    // Goes through the core with auth and retry off, since there is no token to send or renew yet.
    auto reply = core_->cloudRequestRaw(Context::Background(), "POST", "/api/v1/auth/login", &body, false, false);
    ASSERT_TRUE(reply) << reply.error().text();
    auto auth = parseCloudAuthResponse(*reply, "", core_->Now());
    ASSERT_TRUE(auth) << auth.error().text();
    core_->SetSession(auth->cred, auth->user);
    // SetSession does not call keep_refresh_token, so the first refresh token has to be stored
    // here by hand.
    std::lock_guard lock(mu_);
    stored_ = auth->cred.RefreshToken;
  }
  std::string Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

  FakeCloudServer cloud_;
  std::mutex mu_;
  std::string stored_;
  std::atomic<int> renewed_{0};
  // Declared last and so destroyed first, before the members that its callbacks reach through
  // this.
  std::unique_ptr<Core> core_;
};

TEST_F(CloudCoreTest, OneExpiredTokenEnvelopeRefreshesOnceAndRepeats) {
  SignIn();
  const std::string before = core_->currentAccessToken();
  // One rejection gives two requests to the path and one refresh between them, which the counts
  // below check.
  cloud_.FailNextWithExpiredToken(1);
  auto got = core_->cloudJSON(Context::Background(), "GET", "/api/v1/notifications/unread-count", nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["path"], "/api/v1/notifications/unread-count");
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  EXPECT_EQ(cloud_.Count("/api/v1/notifications/unread-count"), 2u);
  EXPECT_NE(core_->currentAccessToken(), before);
  EXPECT_EQ(renewed_.load(), 1);
  // The repeat carried the renewed token.
  EXPECT_EQ(cloud_.Requests("/api/v1/notifications/unread-count").back().Header("Authorization"),
            "Bearer " + core_->currentAccessToken());
  // The refresh body carries the token under both names.
  const Json refresh_body = Json::parse(cloud_.Requests("/api/v1/auth/refresh-token").at(0).body);
  EXPECT_EQ(refresh_body["refresh_token"], refresh_body["refreshToken"]);
}

TEST_F(CloudCoreTest, ASecondExpiredTokenEnvelopeIsTheError) {
  SignIn();
  // Two rejections use up the first try and its repeat. The repeat may not retry, so its envelope
  // error is what the caller gets.
  cloud_.FailNextWithExpiredToken(2);
  auto got = core_->cloudJSON(Context::Background(), "GET", "/api/v1/schedules", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cloud API error code=10011 status=200: token expired");
  // The error must still be recognisable as a token error after passing through the core, not just
  // carry the right text.
  EXPECT_TRUE(isCloudAuthTokenError(got.error()));
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  EXPECT_EQ(cloud_.Count("/api/v1/schedules"), 2u);
}

TEST_F(CloudCoreTest, ConcurrentExpiredCallsShareOneRefreshAndKeepTheRotatedToken) {
  // With rotation on, a refresh hands out a new refresh token and retires the used one, so a
  // second refresh with the old token would show up as a failed call.
  cloud_.SetRotateRefreshTokens(true);
  SignIn();
  const std::string first_refresh = Stored();
  cloud_.ExpireAccessTokens();
  // The refresh is held until every call has been turned away, so they all overlap it.
  cloud_.HoldPath("/api/v1/auth/refresh-token");
  constexpr int kCalls = 8;
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // std::launch::async gives each call its own thread. A deferred call would start only at
    // get(), and the wait for eight requests below could not be met.
    calls.push_back(std::async(std::launch::async, [this] {
      return core_->cloudJSON(Context::Background(), "GET", "/api/v1/schedules", nullptr);
    }));
  }
  // Both waits come before Release, so the refresh is still open when the eighth request arrives.
  // A call that reaches the refresh step late is covered too: it finds a token other than the one
  // it sent and repeats without refreshing.
  ASSERT_TRUE(cloud_.WaitForRequests("/api/v1/schedules", kCalls));
  ASSERT_TRUE(cloud_.WaitForRequests("/api/v1/auth/refresh-token", 1));
  cloud_.Release();
  for (auto& c : calls) {
    auto got = c.get();
    EXPECT_TRUE(got) << got.error().text();
  }
  // Eight rejected calls lead to one refresh and one on_renewed call, because the waiters take the
  // outcome of the caller that did the work.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  EXPECT_EQ(renewed_.load(), 1);
  // The rotated token was kept, and it is the one the service still honours.
  EXPECT_NE(Stored(), first_refresh);
  EXPECT_EQ(cloud_.ValidRefreshTokens(), std::set<std::string>{Stored()});
  EXPECT_EQ(core_->Cred()->RefreshToken, Stored());
}

TEST_F(CloudCoreTest, AnotherOriginNeverReceivesTheToken) {
  SignIn();
  testing::FakeHttpServer other;
  // Both forms lead to the other server. The second has no scheme, but its leading "//" names a
  // host and not a path, so a check for a leading slash alone would let it through.
  for (const std::string& target : {other.URL("/api/v1/x"), "//127.0.0.1:" + std::to_string(other.port()) + "/x"}) {
    auto got = core_->cloudJSON(Context::Background(), "GET", target, nullptr);
    ASSERT_FALSE(got) << target;
    EXPECT_EQ(got.error().text(), "cloud path must be relative to the cloud service");
    // This method makes its own origin check and takes its token from the caller, so it needs a
    // test apart from cloudJSON.
    auto raw = core_->cloudRequestRawWithToken(Context::Background(), "GET", target, nullptr, "t");
    ASSERT_FALSE(raw);
  }
  // No accepted connection is stronger than a missing header: the refusal came before anything
  // went out.
  EXPECT_EQ(other.accepted_connections(), 0u);
  // The service's own absolute address is fine, token included.
  auto same = core_->cloudJSON(Context::Background(), "GET", cloud_.URL("/api/v1/x"), nullptr);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(cloud_.Requests("/api/v1/x").at(0).Header("Authorization"), "Bearer " + core_->currentAccessToken());
}

// A new Core has no credential, so the empty token stops the call before it is sent. A stored
// refresh token would not be tried here either, as only a rejected request starts a refresh.
TEST_F(CloudCoreTest, NotSignedInSendsNothing) {
  auto got = core_->cloudJSON(Context::Background(), "GET", "/api/v1/schedules", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "not logged in");
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(CloudCoreTest, WithoutAStoredTokenTheRefreshErrorIsReturned) {
  SignIn();
  {
    std::lock_guard lock(mu_);
    stored_.clear();
  }
  // The access token stays but the refresh token is emptied, which makes doRefresh turn to the
  // store that was just cleared.
  core_->SetSession(Credential{.AccessToken = core_->currentAccessToken(), .RefreshToken = "", .ExpiresAt = {}}, core_->User());
  cloud_.ExpireAccessTokens();
  auto got = core_->cloudJSON(Context::Background(), "GET", "/api/v1/schedules", nullptr);
  ASSERT_FALSE(got);
  // The caller gets the refresh's own error in place of the token rejection that led to it, with
  // its kind intact.
  EXPECT_TRUE(is(got.error(), ErrorKind::kSecretNotFound)) << got.error().text();
  // The missing token is noticed before a request is built, so the refresh path is never called.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 0u);
}

// Statuses and bodies the core meets, answered by routes of the fake.
TEST_F(CloudCoreTest, StatusesAndBodies) {
  SignIn();
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* want_error;  // nullptr: success
    const char* want_json;
    size_t calls;  // requests to the path (2: refreshed and repeated)
  } cases[] = {
      {"/api/v1/t/plain404", 404, "no such thing\n", "404 Not Found: no such thing", nullptr, 1},
      {"/api/v1/t/ok500", 500, R"( {"code":0,"data":{}} )", R"(500 Internal Server Error: {"code":0,"data":{}})", nullptr, 1},
      {"/api/v1/t/empty", 200, "  ", nullptr, "{}", 1},
      {"/api/v1/t/null", 200, R"({"code":200,"data":null})", nullptr, "null", 1},
      {"/api/v1/t/bare401", 401, "unauthorized", "401 Unauthorized: unauthorized", nullptr, 2},
      {"/api/v1/t/coded401", 401, R"({"code":40100,"message":"denied"})", "cloud API error code=40100 status=401: denied",
       nullptr, 1},
      {"/api/v1/t/notjson", 200, "{oops", "parse cloud response: ", nullptr, 1},
  };
  // The two 401 rows differ in their bodies. Plain text has no envelope error, so the call is
  // refreshed and repeated, giving 2 requests; code 40100 is an envelope error of another sort and
  // is returned after 1.
  for (const Case& c : cases) {
    // The handler refers to its row, which lives in cases until the test ends. Each row has its
    // own path, so the request counts do not mix.
    cloud_.AddRoute("GET", c.path, [&c](const testing::RecordedRequest&) {
      return FakeCloudServer::Reply{c.status, c.body};
    });
    auto got = core_->cloudJSON(Context::Background(), "GET", c.path, nullptr);
    if (c.want_error) {
      ASSERT_FALSE(got) << c.path;
      // Only the start is compared, because a parse failure goes on with the parser's own words.
      EXPECT_TRUE(got.error().text().starts_with(c.want_error)) << c.path << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      // The dump tells {} from null: a blank body gives the first and a null "data" the second.
      EXPECT_EQ(base::DumpJson(*got), c.want_json) << c.path;
    }
    EXPECT_EQ(cloud_.Count(c.path), c.calls) << c.path;
    // Every request says it is JSON, with or without a body.
    EXPECT_EQ(cloud_.Requests(c.path).at(0).Header("Content-Type"), "application/json");
  }
}

TEST_F(CloudCoreTest, RefreshReadsTheProfileFromTheFallbackPath) {
  SignIn();
  // The route answers 404 here, but readProfile turns to the second path after any error from the
  // first.
  cloud_.AddRoute("GET", "/api/v1/auth/me", [](const testing::RecordedRequest&) {
    return FakeCloudServer::Reply{404, "gone"};
  });
  // Called directly, this returns the new credential and profile without writing them to the
  // session; only doRefresh does that.
  auto renewed = core_->refreshCloudCredential(Context::Background(), Stored());
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ((*renewed->user)["id"], "u-1");
  EXPECT_EQ(cloud_.Count("/api/v1/user/me"), 1u);
}

}  // namespace
}  // namespace kelvanto::cloud
