/*
 * Runs the tool and the schedule service together, with a lambda in the place of the cloud. A test
 * sets the reply or the failure, calls Run, and then reads which requests and hook calls were
 * recorded. Run builds a new tool each time, while the records live in the fixture and add up over
 * the calls of one test. GoogleTest makes a new fixture for each test, so nothing carries over
 * between them.
 */
#include "tools/schedule/schedule_tool.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"

namespace kelvanto::tools::schedule {
namespace {

using base::Json;

// A tool over a recording caller that answers `reply`, with hooks that record the interval.
class ScheduleToolTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture by pointer, so a tool made here must not outlive the test.
  ScheduleTool Tool(bool hooks = true) {
    ScheduleToolDeps d;
    d.service = kelvanto::schedule::Service(
        [this](const Context&, std::string_view m, std::string_view p, const Json*) -> Result<Json> {
          // The request is recorded before the failure check, so a failing call shows up in the
          // list too. The body argument is ignored: method and path are what the tests see.
          sent.push_back(std::string(m) + " " + std::string(p));
          if (fail) return std::unexpected(*fail);
          return reply;
        });
    // Without hooks the two functions stay empty, which is the state that Execute reports as "not
    // available".
    if (hooks) {
      d.start_reminder_job = [this](int64_t interval) -> Status {
        intervals.push_back(interval);
        return Ok();
      };
      d.stop_reminder_job = [this]() -> Status {
        ++stops;
        return Ok();
      };
    }
    return ScheduleTool(std::move(d));
  }
  Result<Json> Run(const Json& args, bool hooks = true) { return Tool(hooks).Execute(Context::Background(), args); }

  std::vector<std::string> sent;
  // The default empty object is a successful reply that yields no cards.
  Json reply = Json::object();
  std::optional<Error> fail;
  std::vector<int64_t> intervals;
  int stops = 0;
};

TEST_F(ScheduleToolTest, ContractAndSchema) {
  ScheduleTool t = Tool();
  EXPECT_EQ(t.Name(), "schedule");
  EXPECT_EQ(t.McpServerName(), "schedule_mcp");
  EXPECT_TRUE(t.Description().starts_with("Manage schedules and reminders: create, list, update"));
  const Json s = t.Schema();
  EXPECT_EQ(s["required"], Json::array({"action"}));
  // The exact counts here and below make a test fail when an action or payload field is added or
  // removed without a matching change here.
  EXPECT_EQ(s["properties"]["action"]["enum"].size(), 13u);
  EXPECT_EQ(s["properties"]["payload"]["properties"].size(), 13u);
  EXPECT_EQ(s["properties"]["payload"]["additionalProperties"], true);
  EXPECT_EQ(s["properties"]["query"]["additionalProperties"], false);
  EXPECT_EQ(s["properties"]["query"]["properties"]["page_size"]["maximum"], 500);
  EXPECT_EQ(s["properties"]["interval"]["minimum"], 10);
}

TEST_F(ScheduleToolTest, GetReturnsTheDataWithOneViewCard) {
  reply = Json{{"item", {{"id", "s1"}, {"title", "会议"}, {"start_time", "2026-05-04T09:30:00+08:00"}}}};
  // The blanks around the action and the numeric identifier are deliberate: both must come out as
  // plain text, "get" and "7".
  auto r = Run(Json{{"action", " get "}, {"id", 7}});
  ASSERT_TRUE(r) << r.error().text();
  // Comparing the whole list also proves that exactly one request was made.
  EXPECT_EQ(sent, std::vector<std::string>{"GET /api/v1/schedules/7"});
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["action"], "get");
  // The reply is passed through unchanged; the card is added beside it, not into it.
  EXPECT_EQ((*r)["data"], reply);
  EXPECT_EQ((*r)["parts"][0]["action"], "view");
  EXPECT_EQ((*r)["parts"][0]["payload"],
            (Json{{"schedule_id", "s1"}, {"title", "会议"}, {"date", "2026-05-04"}, {"time", "09:30"}}));
}

TEST_F(ScheduleToolTest, ActionsReachTheirRequests) {
  // In the row for "a/b" the slash is escaped as %2F, so it cannot split the path, and the payload
  // 1 counts as an empty object. The query "page=3" is no object either, so its request has no
  // filter.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"action", "list"}, {"query", {{"page", 2}, {"status", "pending"}}}}, "GET /api/v1/schedules?page=2&status=pending"},
      {{{"action", "list"}, {"query", "page=3"}}, "GET /api/v1/schedules"},
      {{{"action", "create"}, {"payload", {{"title", "t"}}}}, "POST /api/v1/schedules"},
      {{{"action", "update"}, {"id", "a/b"}, {"payload", 1}}, "PUT /api/v1/schedules/a%2Fb"},
      {{{"action", "delete"}, {"id", "s"}}, "DELETE /api/v1/schedules/s"},
      {{{"action", "complete"}, {"id", "s"}}, "PUT /api/v1/schedules/s/complete"},
      {{{"action", "reopen"}, {"id", "s"}}, "PUT /api/v1/schedules/s/reopen"},
      {{{"action", "share"}, {"id", "s"}}, "POST /api/v1/schedules/s/share"},
      {{{"action", "unshare"}, {"id", "s"}, {"user_id", "u"}}, "DELETE /api/v1/schedules/s/share/u"},
      {{{"action", "shared_list"}}, "GET /api/v1/schedules/shared"},
      {{{"action", "reminders"}}, "GET /api/v1/schedules/reminders"},
  };
  for (const auto& [args, want] : cases) {
    // The records add up, so they are emptied before each row.
    sent.clear();
    auto r = Run(args);
    ASSERT_TRUE(r) << args.dump() << ": " << r.error().text();
    EXPECT_EQ(sent, std::vector<std::string>{want}) << args.dump();
  }
}

TEST_F(ScheduleToolTest, ArgumentAndDispatchErrors) {
  struct Case {
    Json args;
    bool hooks;
    const char* error;
  };
  // A null counts as absent for both the action and the identifier. The two rows without hooks use
  // a working service, so the missing hook is what fails them.
  const Case cases[] = {
      {Json::object(), true, "action is required"},
      {{{"action", "  "}}, true, "action is required"},
      {{{"action", nullptr}}, true, "action is required"},
      {{{"action", "Complete"}, {"id", "s"}}, true, "unknown schedule action: Complete"},
      {{{"action", "get"}, {"id", nullptr}}, true, "schedule id is required"},  // never "<nil>"
      {{{"action", "unshare"}, {"id", "s"}}, true, "schedule id and user id are required"},
      {{{"action", "start_reminder_job"}}, false, "start reminder job is not available"},
      {{{"action", "stop_reminder_job"}}, false, "stop reminder job is not available"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.hooks);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().text(), c.error) << c.args.dump();
  }
  // All the calls above were refused before a request went out, including those where the service
  // itself found an identifier missing.
  EXPECT_TRUE(sent.empty());

  // With neither service nor hooks, start_reminder_job reports the service, which shows that this
  // check comes before the one for the hook.
  ScheduleTool none{ScheduleToolDeps{}};
  for (const char* action : {"list", "start_reminder_job"}) {
    auto r = none.Execute(Context::Background(), Json{{"action", action}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "schedule service is not initialized");
  }
}

TEST_F(ScheduleToolTest, CloudErrorsComeBackAsTheToolsError) {
  // The text contains "conflict", so wrapAction does build a conflict card, yet the caller
  // receives only the error with its text unchanged.
  fail = Error("cloud API error code=40901 status=200: schedule conflict");
  auto r = Run(Json{{"action", "create"}, {"payload", {{"title", "t"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cloud API error code=40901 status=200: schedule conflict");
}

TEST_F(ScheduleToolTest, ReminderJobIntervalAndHooks) {
  // Text and booleans fall back to 60, 30.7 is truncated to 30, and 5 and -2 pass as they are,
  // although the schema states a minimum of 10.
  const std::vector<std::pair<Json, int64_t>> cases = {
      {Json("30"), 60}, {Json(30.7), 30}, {Json(5), 5}, {Json(), 60}, {Json(-2), -2}, {Json(true), 60},
  };
  for (const auto& [interval, want] : cases) {
    Json args = {{"action", "start_reminder_job"}};
    // The null row stands for an absent argument, so the key is left out altogether.
    if (!interval.is_null()) args["interval"] = interval;
    auto r = Run(args);
    ASSERT_TRUE(r) << r.error().text();
    // Each run appends one interval, so the last entry belongs to this row.
    EXPECT_EQ(intervals.back(), want) << interval.dump();
    EXPECT_EQ((*r)["data"], (Json{{"interval", want}, {"status", "started"}}));
    EXPECT_TRUE((*r)["parts"].is_null());
  }
  auto stopped = Run(Json{{"action", "stop_reminder_job"}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(stopped->dump(), R"({"ok":true,"action":"stop_reminder_job","data":{"status":"stopped"},"parts":null})");
  // Starting and stopping the job goes through the hooks alone and sends nothing to the cloud.
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace kelvanto::tools::schedule
