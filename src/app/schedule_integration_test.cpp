// The cloud schedules of the application against the loopback fake cloud over real HTTP: the
// schedule methods' requests, refusals and signed-out errors, the reminder job's start,
// events and sign-out, and the "schedule" tool in a streamed chat turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/chat_turn_test_util.h"
#include "app/schedule_service.h"
#include "app/streamed_app_test.h"
#include "chatturn/test_event_recorder.h"
#include "cloud/address.h"
#include "cloud/core.h"
#include "cloud/envelope.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::chatturn::testing::EventRecorder;
using kelvanto::testing::FakeCloudServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::ScopedSnapshotEnv;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Used both to create the account on the fake cloud and to sign in through the app, so the two
// sides can't drift apart.
constexpr const char* kPassword = "pw-Secret-123";

// Requests to the schedule paths, as their request lines' targets.
std::vector<std::string> ScheduleTargets(const FakeCloudServer& cloud) {
  // Filters on the path but keeps the whole target, query string included, so comparing two of
  // these lists checks encoding, count and order together. The reminder job's polls go to
  // /api/v1/schedules/reminders, which has the same prefix, so they are counted too.
  std::vector<std::string> out;
  for (const auto& r : cloud.Requests()) {
    if (r.path.starts_with("/api/v1/schedules")) out.push_back(r.method + " " + r.target);
  }
  return out;
}

// Runs a real App against the fake cloud. Members are initialised in declaration order before the
// constructor body, so the temporary home and the cloud address are in place when the App is
// built; keep app_ after them.
class CloudSchedulesTest : public ::testing::Test {
 protected:
  CloudSchedulesTest() {
    cloud_.AddUser("ann@x.io", kPassword, Json{{"id", "u-42"}, {"email", "ann@x.io"}});
    AppHooks hooks = InstantHooks(std::make_shared<platform::MemoryCredentialBackend>());
    hooks.instance_guard = false;
    app_ = std::make_unique<App>(kAppName, kAppVersion, std::move(hooks));
    app_->RegisterBindings(b_);
    // Attached before OnStartup, so events are recorded from start-up on and a later WaitFor can't
    // miss an early one.
    app_->Events().Attach(events_);
    app_->OnStartup(shell_);
  }
  ~CloudSchedulesTest() override {
    // Shutdown comes first, then the wait for the session's background work, and only then is the
    // App freed, so that work doesn't run on a destroyed App. The fake cloud and the home are
    // still alive here, because members are destroyed after this body.
    app_->OnShutdown();
    app_->UserSession().WaitBackground();
    app_.reset();
    log::Reset();
  }
  // Hands back the Result without asserting on it, so one helper serves both the calls that must
  // work and the refusals.
  Result<Json> Call(std::string_view method, Json args) { return b_.Call(method, std::move(args)); }
  void SignIn() {
    // Goes through the bound login method, which also sets off the warm-up that starts the
    // reminder job. ASSERT needs a void function, hence no return value.
    auto r = Call("AuthLoginSecure", Json::array({"ann@x.io", kPassword}));
    ASSERT_TRUE(r) << r.error().text();
  }

  TempHome home_;
  StderrCapture err_;
  FakeCloudServer cloud_;
  // Reads cloud_.BaseURL() in its initialiser, so it must stay declared after cloud_.
  ScopedSnapshotEnv cloud_url_{std::string(cloud::kCloudURLVariable), cloud_.BaseURL()};
  FakeShell shell_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  rpc::Bindings b_;
  std::unique_ptr<App> app_;
};

TEST_F(CloudSchedulesTest, MethodsSendTheirRequestsAndRefuseBlankIdentifiersUnsent) {
  SignIn();
  // The warm-up's reminder job polls once; stopped, it sends nothing more.
  ASSERT_TRUE(events_->WaitFor("schedule:reminders", 1));
  ASSERT_TRUE(Call("StopScheduleReminderJob", Json::array()));
  // The sign-in has already caused at least one poll. Taking the count after the job is stopped
  // gives a baseline that no longer moves.
  const size_t polled = ScheduleTargets(cloud_).size();
  struct Case {
    const char* method;
    Json args;
    const char* target;
  };
  // The first row shows how query values are normalised: the string "2" goes out as 2, 50.9 is cut
  // to 50 and " pending " loses its spaces. An empty query adds no question mark. In a query a
  // space becomes "+", while a slash inside an id becomes %2F, so "a/b" stays one path segment.
  const Case cases[] = {
      {"ScheduleList", Json::array({Json{{"page", "2"}, {"page_size", 50.9}, {"status", " pending "}}}),
       "GET /api/v1/schedules?page=2&page_size=50&status=pending"},
      {"ScheduleList", Json::array({Json::object()}), "GET /api/v1/schedules"},
      {"ScheduleSharedList", Json::array({Json{{"category", "家 庭"}}}),
       "GET /api/v1/schedules/shared?category=%E5%AE%B6+%E5%BA%AD"},
      {"ScheduleGet", Json::array({" a/b "}), "GET /api/v1/schedules/a%2Fb"},
      {"ScheduleCreate", Json::array({Json{{"title", "会议"}}}), "POST /api/v1/schedules"},
      {"ScheduleUpdate", Json::array({"s1", Json{{"title", "改"}}}), "PUT /api/v1/schedules/s1"},
      {"ScheduleComplete", Json::array({"s1"}), "PUT /api/v1/schedules/s1/complete"},
      {"ScheduleReopen", Json::array({"s1"}), "PUT /api/v1/schedules/s1/reopen"},
      {"ScheduleShare", Json::array({"s1", Json{{"user_id", "u2"}}}), "POST /api/v1/schedules/s1/share"},
      {"ScheduleUnshare", Json::array({"s1", "u2"}), "DELETE /api/v1/schedules/s1/share/u2"},
      {"ScheduleDelete", Json::array({"s1"}), "DELETE /api/v1/schedules/s1"},
      {"ScheduleReminders", Json::array(), "GET /api/v1/schedules/reminders"},
  };
  // Starts from the polls already sent and grows by one target per call, so the comparison after
  // the loop covers the complete request history.
  std::vector<std::string> want = ScheduleTargets(cloud_);
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    ASSERT_TRUE(r) << c.method << ": " << r.error().text();
    want.push_back(c.target);
    // Where no data was set, the fake cloud's answer names the request's method, which shows that
    // the reply reaches the caller. The expected value is the target up to its first space: "PUT
    // /api/v1/schedules/s1" gives "PUT".
    EXPECT_EQ((*r)["method"], std::string(c.target).substr(0, std::string(c.target).find(' '))) << r->dump();
  }
  // Equality of the lists means one request per call, in call order, with nothing extra in
  // between.
  EXPECT_EQ(ScheduleTargets(cloud_), want);
  // Bodies: the payload as given, {} to complete, none to delete.
  auto body_of = [&](std::string_view target) {
    for (const auto& r : cloud_.Requests()) {
      if (r.method + " " + r.target == target) return r.body;
    }
    // A marker no real body has, so a request that was never sent can't pass for one sent with an
    // empty body, as the delete is.
    return std::string("<none>");
  };
  EXPECT_EQ(body_of("POST /api/v1/schedules"), R"({"title":"会议"})");
  EXPECT_EQ(body_of("PUT /api/v1/schedules/s1/complete"), "{}");
  EXPECT_EQ(body_of("DELETE /api/v1/schedules/s1"), "");

  // Refused before anything is sent.
  const std::tuple<const char*, Json, const char*> refused[] = {
      {"ScheduleGet", Json::array({"   "}), "schedule id is required"},
      {"ScheduleComplete", Json::array({""}), "schedule id is required"},
      {"ScheduleUnshare", Json::array({"s1", ""}), "schedule id and user id are required"},
      // Dot segments: the client would resolve "s1/share/.." to "s1/" and delete the schedule.
      {"ScheduleUnshare", Json::array({"s1", ".."}), "invalid user id \"..\""},
      {"ScheduleUnshare", Json::array({"..", "u2"}), "invalid schedule id \"..\""},
      {"ScheduleDelete", Json::array({"."}), "invalid schedule id \".\""},
      {"ScheduleUpdate", Json::array({" .. ", Json{{"title", "改"}}}), "invalid schedule id \"..\""},
  };
  for (const auto& [method, args, error] : refused) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    // The message quotes the id after trimming: " .. " is reported as "..", so spaces around a dot
    // segment don't get it past the check.
    EXPECT_EQ(r.error().text(), error) << method << " " << args.dump();
  }
  EXPECT_EQ(ScheduleTargets(cloud_).size(), want.size());
  // Ties the total to the baseline: the polls plus one request per table row. A poll arriving
  // after the job was stopped would break this.
  EXPECT_EQ(want.size(), polled + std::size(cases));
  auto status = Call("ScheduleMcpServiceStatus", Json::array());
  ASSERT_TRUE(status);
  // The reminder job was stopped at the top of this test, yet the service reports "running": the
  // two states are separate.
  EXPECT_EQ((*status)["key"], "schedule_mcp");
  EXPECT_EQ((*status)["status"], "running");
}

TEST_F(CloudSchedulesTest, SignedOutEveryMethodAnswersNotLoggedIn) {
  // The argument shapes are the ones the signed-in calls use, so the missing session is what
  // decides the answer. Starting the reminder job is refused the same way, although it isn't a
  // cloud request itself.
  const std::pair<const char*, Json> calls[] = {
      {"ScheduleCreate", Json::array({Json::object()})},   {"ScheduleList", Json::array({Json::object()})},
      {"ScheduleGet", Json::array({"s1"})},                {"ScheduleUpdate", Json::array({"s1", Json::object()})},
      {"ScheduleDelete", Json::array({"s1"})},             {"ScheduleComplete", Json::array({"s1"})},
      {"ScheduleReopen", Json::array({"s1"})},             {"ScheduleShare", Json::array({"s1", Json::object()})},
      {"ScheduleUnshare", Json::array({"s1", "u2"})},      {"ScheduleSharedList", Json::array({Json::object()})},
      {"ScheduleReminders", Json::array()},                {"StartScheduleReminderJob", Json::array({5})},
  };
  for (const auto& [method, args] : calls) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().text(), "not logged in") << method;
  }
  // The refusal happens locally; the cloud sees no schedule request at all.
  EXPECT_TRUE(ScheduleTargets(cloud_).empty());
  // The two status methods need no session: they answer with a state instead of an error.
  EXPECT_EQ((*Call("ScheduleMcpServiceStatus", Json::array()))["status"], "stopped");
  EXPECT_EQ(*Call("ScheduleReminderJobStatus", Json::array()), (Json{{"running", false}}));
}

TEST_F(CloudSchedulesTest, TheWarmUpStartsTheReminderJobAndSignOutStopsIt) {
  // Set before SignIn, because the job started by the warm-up polls straight away and would
  // otherwise get the default answer.
  cloud_.SetData("GET", "/api/v1/schedules/reminders",
                 Json::array({Json{{"id", "s1"}, {"title", "站会"}, {"remind_at", "2026-05-04T09:00:00+08:00"}}}));
  SignIn();
  ASSERT_TRUE(events_->WaitFor("schedule:reminder", 1));
  ASSERT_TRUE(events_->WaitFor("schedule:reminders", 1));
  // One poll gives two kinds of event: "schedule:reminders" with the whole list and its count, and
  // "schedule:reminder" for the single reminder.
  const Json listed = events_->Of("schedule:reminders").at(0);
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["items"][0]["title"], "站会");
  // The reminder has no content of its own, so its title is announced as the content.
  EXPECT_EQ(events_->Of("schedule:reminder").at(0)["content"], "站会");
  EXPECT_EQ(*Call("ScheduleReminderJobStatus", Json::array()), (Json{{"running", true}}));

  ASSERT_TRUE(Call("AuthLogout", Json::array()));
  // Checked without waiting: the job must already be stopped when AuthLogout returns.
  EXPECT_EQ(*Call("ScheduleReminderJobStatus", Json::array()), (Json{{"running", false}}));
  // An interval of 0 is valid and means the default, so the refusal can come only from the missing
  // session.
  auto refused = Call("StartScheduleReminderJob", Json::array({0}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not logged in");
}

// A streamed turn whose model calls "schedule" with "list".
class ScheduleChatTest : public StreamedAppTest {
 protected:
  ScheduleChatTest() {
    cloud_.AddUser("ann", "pw", Json{{"id", "u-42"}});
    cloud_.SetData("GET", "/api/v1/schedules",
                   Json{{"items", Json::array({Json{{"id", "s1"},
                                                    {"title", "周会"},
                                                    {"start_time", "2026-05-04T09:30:00+08:00"}}})}});
    // Called last, once the user, the schedule data and the cloud address are in place.
    StartWithBotAndSession();
  }
  // Signs the cloud session in without a user switch, as the cloud gateway mode does.
  void SignIn() {
    cloud::Core& core = app_.Account().Core();
    const Json body = {{"account", "ann"}, {"password", "pw"}};
    auto reply = core.cloudRequestRaw(Context::Background(), "POST", "/api/v1/auth/login", &body, false, false);
    ASSERT_TRUE(reply) << reply.error().text();
    auto auth = cloud::parseCloudAuthResponse(*reply, "", core.Now());
    ASSERT_TRUE(auth) << auth.error().text();
    // Sets the parsed credentials and user on the core directly, so the bot and session created by
    // the constructor remain those of the current user.
    core.SetSession(auth->cred, auth->user);
  }
  // One turn in which the model calls the tool; returns the tool's answer as the model got it.
  std::string Turn(const Json& selection, size_t n) {
    // The replies are queued in the order the turn asks for them: the tool call, the closing text,
    // then the summary. A turn must use up exactly what it queued, or the next one starts with a
    // leftover.
    server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", "schedule", R"({"action": "list"})"));
    server_.Enqueue(OpenAIReply().Content("好的"));
    server_.Enqueue(SummaryReply("日程", "查日程", "查了日程"));
    Call("SendChatStream", Json::array({"hi", "", bot_, session_, selection}));
    // The recorder keeps earlier events, so n is the running total over the test: 1 for the first
    // turn, 2 for the second.
    EXPECT_TRUE(events_->WaitFor("sessions:refresh", n));
    // The tool's answer isn't in the turn's first request; it appears among the messages of the
    // request that follows the call.
    for (const auto& body : server_.ChatBodies()) {
      if (auto answer = ToolAnswer(body); !answer.empty()) return answer;
    }
    return "";
  }
  static bool Offered(const Json& body) {
    // A request without a "tools" key counts as offering nothing.
    for (const auto& t : body.value("tools", Json::array())) {
      if (t["function"]["name"] == "schedule") return true;
    }
    return false;
  }
  static std::string ToolAnswer(const Json& body) {
    // Stays empty when the request holds no tool message, which Turn takes as a sign to look at
    // the next request.
    std::string out;
    for (const auto& m : body.value("messages", Json::array())) {
      if (m["role"] == "tool") out += m["content"].get<std::string>();
    }
    return out;
  }

  FakeCloudServer cloud_;
  ScopedSnapshotEnv cloud_url_{std::string(cloud::kCloudURLVariable), cloud_.BaseURL()};
};

TEST_F(ScheduleChatTest, TheToolAnswersWithAGroupCardOnlyWhenSelectedAndSignedIn) {
  SignIn();
  const std::string answer = Turn(Json::array({"schedule_mcp"}), 1);
  EXPECT_TRUE(Offered(server_.ChatBodies().at(0)));
  ASSERT_FALSE(answer.empty());
  const Json result = Json::parse(answer);
  EXPECT_EQ(result["ok"], true);
  ASSERT_EQ(result["parts"].size(), 1u) << answer;
  EXPECT_EQ(result["parts"][0]["type"], "schedule_card_group");
  // start_time is split into date and time as written, with its +08:00 offset: 09:30, not the
  // 01:30 it would be in UTC.
  EXPECT_EQ(result["parts"][0]["items"][0]["payload"],
            (Json{{"schedule_id", "s1"}, {"title", "周会"}, {"date", "2026-05-04"}, {"time", "09:30"}}));
  EXPECT_EQ(cloud_.Count("/api/v1/schedules"), 1u);

  // Not selected: not offered. Signed out: the service is stopped, so not offered either.
  const size_t before = server_.ChatBodies().size();
  // No tool call is queued here, so two replies are enough for this turn.
  server_.Enqueue(OpenAIReply().Content("好"));
  server_.Enqueue(SummaryReply("日程", "查日程", "查了日程"));
  Call("SendChatStream", Json::array({"再看看", "", bot_, session_, Json::array()}));
  ASSERT_TRUE(events_->WaitFor("sessions:refresh", 2));
  EXPECT_FALSE(Offered(server_.ChatBodies().at(before)));

  // The selection below names the tool again, so compared with the first turn only the session is
  // missing.
  app_.Account().Core().ClearSession();
  const size_t before_signed_out = server_.ChatBodies().size();
  server_.Enqueue(OpenAIReply().Content("好"));
  server_.Enqueue(SummaryReply("日程", "查日程", "查了日程"));
  Call("SendChatStream", Json::array({"再看看", "", bot_, session_, Json::array({"schedule_mcp"})}));
  ASSERT_TRUE(events_->WaitFor("sessions:refresh", 3));
  EXPECT_FALSE(Offered(server_.ChatBodies().at(before_signed_out)));
  // Still the single request of the first turn: neither later turn reached the schedules.
  EXPECT_EQ(cloud_.Count("/api/v1/schedules"), 1u);
}

}  // namespace
}  // namespace kelvanto::app
