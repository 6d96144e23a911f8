// The cloud account of the application against the loopback fake cloud over real HTTP, with
// secrets in a real gnome-keyring (run through scripts/with-keyring.sh): sign-in and the
// switch to the account's user folder, refresh and repeat, restore after a restart, sign-out,
// the pass-through's origin rule, and the usage of a chat turn reaching the cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <unistd.h>

#include "app/app.h"
#include "app/chat_turn_test_util.h"
#include "app/keyring_app_fixture.h"
#include "app/schedule_service.h"
#include "cloud/address.h"
#include "cloud/core.h"
#include "httpclient/client.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::FakeCloudServer;
using kelvanto::testing::ScopedSnapshotEnv;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

constexpr const char* kUser = "u-42";
constexpr const char* kPassword = "pw-Secret-123";

// Every file under the folder holding the text.
std::vector<std::string> FilesContaining(const fs::path& root, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (ReadText(e.path()).find(text) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

class CloudAccountTest : public KeyringAppTest {
 protected:
  CloudAccountTest() : KeyringAppTest("kv-test-") {}
  void SetUp() override {
    KeyringAppTest::SetUp();
    // The base SetUp may have skipped or failed the test; the application is then not started.
    if (IsSkipped() || HasFatalFailure()) return;
    cloud_.AddUser("ann@x.io", kPassword,
                   Json{{"id", kUser}, {"email", "ann@x.io"}, {"nickname", "Ann"}, {"oauth_providers", "github"}});
    Start();
  }
  void TearDown() override {
    // The application stops first, so it cannot store a token again after the deletion. A token
    // left in the keyring would break tests that expect none, such as the restore with nothing
    // stored.
    Stop();
    DeleteSecrets({"auth/refreshToken"});
    log::Reset();
  }

  void Start() {
    AppHooks hooks = InstantHooks(nullptr);
    // The clock belongs to the fixture, so an application started again after Stop sees the same
    // time.
    hooks.clock = &clock_;
    StartApp(std::move(hooks));
  }
  void Stop() { StopApp(); }
  Json SignIn() {
    // Counted before the call, because the poll may come before the wait below begins; waiting for
    // polls + 1 then still finds it.
    const size_t polls = events_->Of("schedule:reminders").size();
    auto r = Call("AuthLoginSecure", Json::array({" ann@x.io ", kPassword}));
    EXPECT_TRUE(r) << r.error().text();
    // The warm-up's reminder job polls the cloud once at its start; stopped after that poll,
    // it sends nothing that could take a failure meant for the test's own calls.
    if (r) {
      EXPECT_TRUE(events_->WaitFor("schedule:reminders", polls + 1));
      app_->Schedules().StopScheduleReminderJob();
    }
    // A failed sign-in is recorded by EXPECT_TRUE and gives a null Json, so the calling test goes
    // on and its own checks fail too.
    return r ? *r : Json();
  }
  // Reads the keyring directly rather than through the application, so the tests see what was
  // really stored.
  Result<std::string> StoredRefresh() { return keyring_->Get("kelvanto", "auth/refreshToken"); }

  TempHome home_;
  StderrCapture err_;
  FakeCloudServer cloud_;
  // Declared after cloud_, whose address it needs, and set during construction, so the variable is
  // in place before SetUp starts the application.
  ScopedSnapshotEnv cloud_url_{std::string(cloud::kCloudURLVariable), cloud_.BaseURL()};
  base::ManualClock clock_{base::SysTime(std::chrono::seconds(1'800'000'000))};
};

TEST_F(CloudAccountTest, PasswordSignInSwitchesToTheAccountsUserAndKeepsTheTokenInTheKeyring) {
  const Json result = SignIn();
  EXPECT_EQ(result["isLoggedIn"], true);
  EXPECT_EQ(result["warmingUp"], true);
  // Milliseconds: the fixed clock plus a lifetime of 3600 seconds gives 1800003600 seconds, so
  // 1800003600000 is expected.
  EXPECT_EQ(result["expiresAt"], (1'800'000'000LL + 3600) * 1000);
  // The account was registered without a username, so the nickname stands in for it; the provider
  // string becomes an array, and fields the account lacks come back as empty strings.
  EXPECT_EQ(result["user"], Json::parse(R"({"id":"u-42","username":"Ann","email":"ann@x.io","nickname":"Ann",
      "avatar":"","plan":"","status":"","created_at":"","oauth_providers":["github"]})"));
  const auto login = cloud_.Requests("/api/v1/auth/login").at(0);
  // The blanks that SignIn puts around the account are gone. The body is compared as text, so the
  // order of the keys counts as well.
  EXPECT_EQ(login.body, R"({"account":"ann@x.io","email":"ann@x.io","password":"pw-Secret-123"})");

  // The account's folder is the current user's, with its own configuration.
  EXPECT_EQ(config::DefaultUserUUID().value(), kUser);
  ASSERT_TRUE(fs::exists(config::ConfigPath(kUser)));
  EXPECT_EQ(app_->Account().currentCloudUserID(), kUser);

  // The refresh token is in the keyring and nowhere on disk; the file keeps the reference.
  auto stored = StoredRefresh();
  ASSERT_TRUE(stored) << stored.error().text();
  // Comparing the whole set also shows that the sign-in left no second valid token at the cloud.
  EXPECT_EQ(cloud_.ValidRefreshTokens(), std::set<std::string>{*stored});
  const Json file = Json::parse(ReadText(config::ConfigPath(kUser)));
  EXPECT_EQ(file["app"]["gateway"]["cloud"]["refreshTokenRef"], "auth/refreshToken");
  EXPECT_EQ(file["app"]["gateway"]["cloud"].value("refreshToken", ""), "");
  for (const std::string& secret : {*stored, cloud_.LastAccessToken(), std::string(kPassword)}) {
    // Comparing with an empty list rather than testing a flag makes a failure print the paths of
    // the files that hold the secret.
    EXPECT_EQ(FilesContaining(home_.root(), secret), std::vector<std::string>{}) << "a secret reached the disk";
    EXPECT_EQ(err_.Text().find(secret), std::string::npos) << "a secret reached the log";
  }
}

TEST_F(CloudAccountTest, SignInFailuresChangeNothing) {
  auto wrong = Call("AuthLoginSecure", Json::array({"ann@x.io", "nope"}));
  ASSERT_FALSE(wrong);
  // The fake refuses with HTTP status 200 and an error code in the body, so the client has to look
  // at the code and not only at the status.
  EXPECT_EQ(wrong.error().text(), "cloud API error code=10001 status=200: wrong account or password");
  // Two blanks count as no account at all, while the password is tested with a truly empty string.
  auto blank = Call("AuthLoginSecure", Json::array({"  ", "x"}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "账号不能为空");
  auto nopw = Call("AuthLoginSecure", Json::array({"ann@x.io", ""}));
  ASSERT_FALSE(nopw);
  EXPECT_EQ(nopw.error().text(), "密码不能为空");
  EXPECT_EQ(app_->Account().currentCloudUserID(), "");
  // No user may be recorded yet, hence value_or; any user other than the account's is fine here.
  EXPECT_NE(config::DefaultUserUUID().value_or(""), kUser);
  EXPECT_FALSE(StoredRefresh());
  EXPECT_EQ(err_.Text().find("nope"), std::string::npos);
}

TEST_F(CloudAccountTest, SignInWithoutAUserInTheReplyReadsTheProfile) {
  cloud_.SetTokenReplyWithoutUser(true);
  const Json result = SignIn();
  EXPECT_EQ(result["user"]["id"], kUser);
  // The token reply names no user, so the id has to come from one extra request for the profile.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/me"), 1u);
  EXPECT_EQ(config::DefaultUserUUID().value(), kUser);
}

TEST_F(CloudAccountTest, PassThroughRefreshesOnceOnAnExpiredTokenAndReportsTheSecond) {
  SignIn();
  // One refusal costs one refresh and one repeat, so the path is requested twice and the caller
  // sees only the success.
  cloud_.FailNextWithExpiredToken(1);
  auto ok = Call("CloudGetRaw", Json::array({"/api/v1/notifications/unread-count"}));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["path"], "/api/v1/notifications/unread-count");
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  EXPECT_EQ(cloud_.Count("/api/v1/notifications/unread-count"), 2u);

  // Now the repeat is refused too. The refresh count rises from 1 to 2 and the path is again
  // requested twice: there is no second refresh and no third attempt, and the caller gets the
  // error.
  cloud_.FailNextWithExpiredToken(2);
  auto failed = Call("CloudPutRaw", Json::array({"/api/v1/notifications/read-all", Json::object()}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cloud API error code=10011 status=200: token expired");
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 2u);
  EXPECT_EQ(cloud_.Count("/api/v1/notifications/read-all"), 2u);
  EXPECT_EQ(cloud_.Requests("/api/v1/notifications/read-all").at(0).body, "{}");
}

TEST_F(CloudAccountTest, ConcurrentExpiredCallsRefreshOnceAndARestartRestoresWithTheRotatedToken) {
  // With rotation a refresh replaces the stored token, so the new one must reach the keyring or
  // the restart below could not sign in.
  cloud_.SetRotateRefreshTokens(true);
  SignIn();
  const std::string first = StoredRefresh().value_or("");
  // All eight calls start with the same expired access token, so they compete for the refresh.
  cloud_.ExpireAccessTokens();
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return Call("CloudPostRaw", Json::array({"/api/v1/schedules", Json{{"n", i}}}));
    }));
  }
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  // The calls share a single refresh: one of them renews the token and the others go on with the
  // result.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  const std::string rotated = StoredRefresh().value_or("");
  EXPECT_NE(rotated, first);
  EXPECT_EQ(cloud_.ValidRefreshTokens(), std::set<std::string>{rotated});

  // A restart signs in again without a password, and the service rotates once more.
  Stop();
  Start();
  // Starting alone does not sign in; the user is known only after RestoreAuthSession.
  EXPECT_EQ(app_->Account().currentCloudUserID(), "");
  auto restored = Call("RestoreAuthSession", Json::array());
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ((*restored)["isLoggedIn"], true) << restored->dump();
  EXPECT_EQ((*restored)["user"]["id"], kUser);
  EXPECT_EQ(app_->Account().currentCloudUserID(), kUser);
  // Still the one login from SignIn, so the session came back through the refresh token and not
  // the password.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/login"), 1u);
  EXPECT_EQ(StoredRefresh().value_or(""), *cloud_.ValidRefreshTokens().begin());

  // The second restart depends on the token that the first restore received and saved, not on the
  // one from the concurrent calls.
  Stop();
  Start();
  auto again = Call("RestoreAuthSession", Json::array());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)["isLoggedIn"], true) << again->dump();
}

TEST_F(CloudAccountTest, RestoreWithNothingStoredAsksNobody) {
  auto r = Call("RestoreAuthSession", Json::array());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json::parse(R"({"isLoggedIn":false})"));
  // Without a stored token there is nothing to send, so not even a refresh is tried.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(CloudAccountTest, ARetiredStoredTokenRestoresAsSignedOutWithTheError) {
  SignIn();
  // Replaces the stored token with one the fake never issued, which it refuses after the restart.
  ASSERT_TRUE(keyring_->Set("kelvanto", "auth/refreshToken", "rt-retired"));
  Stop();
  Start();
  auto r = Call("RestoreAuthSession", Json::array());
  // The call itself succeeds and carries the refusal in its "error" field, so the page gets a
  // signed-out state instead of a failed call.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json::parse(R"({"isLoggedIn":false,"error":"cloud API error code=10012 status=401: refresh token invalid"})"));
}

TEST_F(CloudAccountTest, SignOutTellsTheCloudDeletesTheSecretAndKeepsTheReference) {
  SignIn();
  // Both tokens are read before the sign-out, which deletes the refresh token from the keyring;
  // they are needed to check the request.
  const std::string refresh = StoredRefresh().value_or("");
  const std::string access = cloud_.LastAccessToken();
  auto out = Call("AuthLogout", Json::array());
  ASSERT_TRUE(out) << out.error().text();
  const auto logout = cloud_.Requests("/api/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].Header("Authorization"), "Bearer " + access);
  // The refresh token is sent under both spellings of its key.
  EXPECT_EQ(Json::parse(logout[0].body), (Json{{"refresh_token", refresh}, {"refreshToken", refresh}}));
  auto stored = StoredRefresh();
  ASSERT_FALSE(stored);
  // The error kind tells a deleted secret from a keyring that could not be read.
  EXPECT_TRUE(is(stored.error(), ErrorKind::kSecretNotFound));
  EXPECT_EQ(app_->Account().currentCloudUserID(), "");
  const Json file = Json::parse(ReadText(config::ConfigPath(kUser)));
  EXPECT_EQ(file["app"]["gateway"]["cloud"]["refreshTokenRef"], "auth/refreshToken");
  EXPECT_EQ(file["app"]["gateway"]["cloud"].value("refreshToken", ""), "");
  EXPECT_EQ(config::DefaultUserUUID().value(), kUser);  // the folder stays the current one

  auto gone = Call("CloudGetRaw", Json::array({"/api/v1/schedules"}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "not logged in");
  // The file still names the reference but the secret is gone. That counts as plainly signed out,
  // without the "error" field a refused token brings.
  auto restored = Call("RestoreAuthSession", Json::array());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, Json::parse(R"({"isLoggedIn":false})"));
}

TEST_F(CloudAccountTest, PassThroughToAnotherOriginIsRefusedAndSendsNothing) {
  // Signed in first, so there is a session whose token could be sent, and the refusal is not just
  // "not logged in".
  SignIn();
  kelvanto::testing::FakeHttpServer other;
  for (const char* method : {"CloudGetRaw", "CloudPostRaw", "CloudPutRaw"}) {
    auto r = Call(method, Json::array({other.URL("/api/v1/schedules"), Json::object()}));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().text(), "cloud path must be relative to the cloud service");
  }
  // Counting connections rather than requests shows that the other server was not even contacted.
  EXPECT_EQ(other.accepted_connections(), 0u);
}

TEST_F(CloudAccountTest, WithoutAnAddressEveryCloudCallSaysSo) {
  // Takes effect after SetUp has started the application with an address, so the calls below must
  // look the address up when they run.
  ScopedSnapshotEnv none(std::string(cloud::kCloudURLVariable), std::nullopt);
  if (!cloud::CloudServiceAddress().empty()) GTEST_SKIP() << "this build sets a cloud address";
  for (const char* method : {"AuthLoginSecure", "AuthLogin", "CloudLogin"}) {
    auto r = Call(method, Json::array({"ann@x.io", kPassword}));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().text(), "cloud service address not configured") << method;
  }
  // Switching to the cloud gateway asks nothing of anyone and leaves the local mode.
  auto mode = Call("SetGatewayMode", Json::array({"cloud"}));
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().text(), "cloud service address not configured");
  EXPECT_EQ(*Call("GatewayMode", Json::array()), "local");
  // The fake still runs, so a call that held on to the earlier address would show up here.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(CloudAccountTest, AuthLoginChecksThePasswordOnly) {
  auto r = Call("AuthLogin", Json::array({"ann@x.io", kPassword}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE((*r).contains("access_token"));
  // Unlike AuthLoginSecure, this call sends no "email" key. The body is parsed first, so the order
  // of the keys does not matter.
  EXPECT_EQ(Json::parse(cloud_.Requests("/api/v1/auth/login").at(0).body),
            (Json{{"account", "ann@x.io"}, {"password", kPassword}}));
  // The reply holds an access token, yet no session begins: no current user and nothing in the
  // keyring.
  EXPECT_EQ(app_->Account().currentCloudUserID(), "");
  EXPECT_FALSE(StoredRefresh());
}

TEST_F(CloudAccountTest, AChatTurnsUsageReachesTheCloudBySignOut) {
  kelvanto::testing::FakeOpenAIServer model{"sk-test"};
  // The account's own configuration names the model server.
  ASSERT_TRUE(base::MkdirAll(config::ConfigPath(kUser).parent_path()));
  // Written before the sign-in, which switches to this folder, so the bot and the session created
  // below already work with the model server.
  WriteText(config::ConfigPath(kUser), FakeServerConfig(model, "sk-test"));
  SignIn();
  auto bot = Call("CreateBot", Json::array({Json{{"name", "Helper"}}}));
  ASSERT_TRUE(bot) << bot.error().text();
  auto session = Call("CreateChatSession", Json::array({Json{{"bot_id", (*bot)["id"]}}}));
  ASSERT_TRUE(session) << session.error().text();
  // Replies are queued in order: the chat answer first, then the one for the summary. Only the
  // first has the usage this test looks for.
  model.Enqueue(kelvanto::testing::OpenAIReply().Content("好").Usage(30, 6));
  model.Enqueue(SummaryReply("t", "d", "n"));
  ASSERT_TRUE(Call("SendChatStream", Json::array({"你好", "", (*bot)["id"], (*session)["id"], Json::array()})));
  // Signing out before the turn has ended could miss its usage, so the test waits for the event
  // first.
  ASSERT_TRUE(events_->WaitFor("sessions:refresh"));

  ASSERT_TRUE(Call("AuthLogout", Json::array()));
  bool found = false;
  // Read as soon as AuthLogout returns, without waiting, so the upload has to be finished by then.
  for (const Json& r : cloud_.UploadedRecords()) {
    // The turn used 30 + 6 = 36 tokens; records with another total, such as one for the summary,
    // are passed over.
    if (r.value("total_tokens", 0) != 36) continue;
    found = true;
    // What the agent records: the answering provider's address and the model reference.
    EXPECT_EQ(r["provider"], model.BaseURL());
    EXPECT_EQ(r["model"], "openai/gpt-a");
    EXPECT_EQ(r["prompt_tokens"], 30);
    EXPECT_EQ(r["completion_tokens"], 6);
    EXPECT_EQ(r["call_count"], 1);
  }
  EXPECT_TRUE(found) << "uploaded: " << Json(cloud_.UploadedRecords()).dump();
}

TEST_F(CloudAccountTest, NorbrinSignInSwitchesToTheAccountsUserAsAPasswordSignInDoes) {
  ScopedSnapshotEnv page{"KELVANTO_NORBRIN_URL", std::string("https://sign-in.example")};
  ScopedSnapshotEnv client{"KELVANTO_NORBRIN_CLIENT_ID", std::string("nbr_abcdefghijklmnopqrstu1234")};
  cloud_.AddNorbrinCode("nb-code", "ann@x.io");
  auto start = Call("AuthNorbrinInit", Json::array());
  ASSERT_TRUE(start) << start.error().text();
  const std::string state = (*start)["state"];
  auto waiting = Call("AuthNorbrinPoll", Json::array({state}));
  ASSERT_TRUE(waiting) << waiting.error().text();
  // The first poll comes before the browser's return, so it can only report waiting; it also gives
  // the redirect address used next.
  EXPECT_EQ((*waiting)["status"], "waiting_callback");

  // The browser comes back with the code.
  const std::string redirect = (*waiting)["redirectUri"];
  // This request plays the browser: it hands the code and the state of this attempt to the address
  // the application listens on.
  auto page_reply = httpclient::NewNoKeepAliveTransport().Do(
      Context::Background(), httpclient::NewRequest("GET", redirect + "?state=" + state + "&code=nb-code"));
  ASSERT_TRUE(page_reply) << page_reply.error().text();
  EXPECT_EQ(page_reply->status, 200);

  // A single poll must do, because the code has already been delivered when the page's reply
  // arrives.
  auto done = Call("AuthNorbrinPoll", Json::array({state}));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)["ready"], true);
  EXPECT_EQ((*done)["isLoggedIn"], true);
  EXPECT_EQ((*done)["user"]["id"], kUser);
  EXPECT_EQ(config::DefaultUserUUID().value(), kUser);
  EXPECT_TRUE(fs::exists(config::ConfigPath(kUser)));
  auto stored = StoredRefresh();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(cloud_.ValidRefreshTokens(), std::set<std::string>{*stored});

  // Bound to the account now signed in; unbinding goes through the same session.
  auto unbound = Call("AuthNorbrinUnbind", Json::array());
  ASSERT_TRUE(unbound) << unbound.error().text();
  EXPECT_EQ((*unbound)["user"]["id"], kUser);
  // The unbind request carries the latest access token, so this sign-in leaves a session that
  // later calls can use.
  EXPECT_EQ(cloud_.Requests("/api/v1/auth/norbrin/unbind").at(0).Header("Authorization"),
            "Bearer " + cloud_.LastAccessToken());
}

}  // namespace
}  // namespace kelvanto::app
