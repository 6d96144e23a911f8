/*
 * Checks the card functions by direct calls on literal JSON, without a tool or service behind
 * them. The tests go from the parts to the whole: splitting a start, building a payload from it,
 * choosing the cards for an action, and wrapping an outcome. Most are tables whose failure message
 * names the row's input or title, so a broken case can be found at once.
 */
#include "tools/schedule/cards.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::tools::schedule {
namespace {

using base::Json;

TEST(ScheduleCards, DateAndTimeOfAStart) {
  struct Case {
    const char* start;
    const char* date;
    const char* time;
  };
  // The rows with an offset or "Z" take the RFC 3339 path and keep the written clock: 23:30 at
  // -05:00 stays on 2026-05-04 although it is already the next day in UTC. The rest go through the
  // splitting, where "9:05" is left unpadded and "09:30:45.123" is cut to "09:30".
  const Case cases[] = {
      {"2026-05-04T09:30:00+08:00", "2026-05-04", "09:30"},  // its own offset, not local time
      {"2026-05-04T23:30:00-05:00", "2026-05-04", "23:30"},
      {"2026-05-04T09:30:00Z", "2026-05-04", "09:30"},
      {"2026-05-04 9:05", "2026-05-04", "9:05"},
      {"2026-05-04T09:30", "2026-05-04", "09:30"},
      {"2026-05-04T09:30:45.123", "2026-05-04", "09:30"},
      {"  2026-05-04  ", "2026-05-04", ""},
      {"2026-05-04\t\t10:00:00 extra", "2026-05-04", "10:00"},
      {"T T", "", ""},
      {"   ", "", ""},
      {"五月四日 上午九点半钟", "五月四日", "上午九点半"},  // cut by characters, never inside one
  };
  for (const auto& c : cases) {
    auto [date, time] = deriveDateTimeFromStart(c.start);
    EXPECT_EQ(date, c.date) << c.start;
    EXPECT_EQ(time, c.time) << c.start;
  }
}

TEST(ScheduleCards, PayloadFieldTable) {
  struct Case {
    const char* name;
    Json source;
    Json want;
  };
  // The rows cover the order of preference between keys and the fallbacks. A note of " " is blank,
  // so "content" supplies the text, and a lone "updated_at" fills both "version" and "updated_at".
  const Case cases[] = {
      {"start fills date and time",
       {{"id", "s1"}, {"title", "会议"}, {"start_time", "2026-05-04T09:30:00+08:00"}},
       {{"schedule_id", "s1"}, {"title", "会议"}, {"date", "2026-05-04"}, {"time", "09:30"}}},
      {"given date kept, time derived",
       {{"schedule_id", 12}, {"name", "n"}, {"date", "2026-01-01"}, {"startAt", "2026-05-04 9:05"}},
       {{"schedule_id", "12"}, {"title", "n"}, {"date", "2026-01-01"}, {"time", "9:05"}}},
      {"is_completed true",
       {{"scheduleId", "s"}, {"is_completed", "TRUE"}},
       {{"schedule_id", "s"}, {"status", "completed"}}},
      {"is_completed false", {{"id", "s"}, {"is_completed", false}}, {{"schedule_id", "s"}}},
      {"status wins", {{"status", "pending"}, {"is_completed", true}}, {{"status", "pending"}}},
      {"updated_at alone", {{"updated_at", "2026-05-01T00:00:00Z"}},
       {{"version", "2026-05-01T00:00:00Z"}, {"updated_at", "2026-05-01T00:00:00Z"}}},
      {"note sources and version",
       {{"note", " "}, {"content", "内容"}, {"version", 3}, {"updatedAt", "u"}, {"priority", "high"}},
       {{"priority", "high"}, {"note", "内容"}, {"version", "3"}, {"updated_at", "u"}}},
      {"nulls are blank", {{"id", nullptr}, {"title", nullptr}, {"name", "x"}}, {{"title", "x"}}},
      {"empty", Json::object(), Json::object()},
      {"not an object", Json::array({1}), Json::object()},
  };
  // Whole objects are compared, so an unexpected extra field fails a row just as a missing one
  // does.
  for (const auto& c : cases) EXPECT_EQ(schedulePayloadFromMap(c.source), c.want) << c.name;
}

TEST(ScheduleCards, ActionsGiveSingleGroupOrNoCards) {
  const Json item = {{"id", "s1"}, {"title", "会议"}, {"start_time", "2026-05-04T09:30:00+08:00"}};
  // The title "outer" beside "item" must not reach the card, since the inner object alone is read.
  Json parts = scheduleResultParts("get", Json{{"item", item}, {"title", "outer"}});
  const Json single = Json::parse(R"([{"type":"schedule_card","action":"view",
      "payload":{"schedule_id":"s1","title":"会议","date":"2026-05-04","time":"09:30"},
      "meta":{"source":"assistant_result","result":"success"}}])");
  EXPECT_EQ(parts, single);
  // This reply nests the schedule under "schedule", and the next one is the bare schedule itself,
  // so the three lookups are each covered.
  EXPECT_EQ(scheduleResultParts("update", Json{{"schedule", item}})[0]["action"], "update");
  EXPECT_EQ(scheduleResultParts("complete", item)[0]["payload"]["schedule_id"], "s1");

  // The first key holding an object wins; arrays without objects are passed over.
  parts = scheduleResultParts(" list ", Json{{"items", Json::array()}, {"list", Json::array({1, "x"})},
                                             {"data", Json::array({item, 2})}});
  // "items" is empty and "list" holds no object, so "data" supplies the group. The assertion ends
  // the test before an absent element is indexed.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["type"], "schedule_card_group");
  EXPECT_EQ(parts[0]["action"], "view");
  EXPECT_EQ(parts[0]["meta"], (Json{{"source", "assistant_result"}, {"readonly", true}}));
  // The number 2 beside the schedule in "data" is dropped.
  ASSERT_EQ(parts[0]["items"].size(), 1u);
  EXPECT_EQ(parts[0]["items"][0]["payload"]["time"], "09:30");
  EXPECT_EQ(parts[0]["items"][0]["meta"]["readonly"], true);
  EXPECT_EQ(scheduleResultParts("reminders", Json{{"records", Json::array({item})}})[0]["items"].size(), 1u);

  // No cards: null, not an empty list.
  for (const auto& [action, data] : std::vector<std::pair<std::string, Json>>{
           {"list", Json{{"items", Json::array()}}},
           {"shared_list", Json::array({item})},
           {"get", Json::object()},
           {"delete", Json{{"item", Json::object()}}},
           {"share", item},
           {"start_reminder_job", Json{{"status", "started"}}},
       }) {
    // The rows reach null in different ways: a list without objects, a reply that is an array
    // instead of an object, an empty payload, and actions that have no card even when, as for
    // "share", the data is a usable schedule.
    EXPECT_TRUE(scheduleResultParts(action, data).is_null()) << action;
  }
}

TEST(ScheduleCards, WrappingSuccessAndFailures) {
  Wrapped ok = wrapAction("list", Json{{"items", Json::array()}});
  EXPECT_FALSE(ok.error);
  // Comparing the printed text also fixes the key order: "ok" comes before "action" because the
  // fields keep the order in which they were set.
  EXPECT_EQ(ok.result.dump(), R"({"ok":true,"action":"list","data":{"items":[]},"parts":null})");

  // The first text is recognised through lower-casing, the second through the Chinese word.
  for (const char* text : {"cloud API error code=409 status=200: Schedule CONFLICT", "时间冲突"}) {
    Wrapped w = wrapAction("create", std::unexpected(Error(text)));
    // Without an error the next line would dereference an empty optional, so the test stops here.
    ASSERT_TRUE(w.error);
    EXPECT_EQ(w.error->text(), text);
    EXPECT_EQ(w.result["ok"], false);
    EXPECT_EQ(w.result["error"], text);
    const Json want = {{"type", "schedule_card"},
                       {"action", "conflict"},
                       {"meta", {{"source", "assistant_result"}, {"result", "failed"}, {"error", text}}}};
    // The expected card has no "payload", and equality would fail if one were added.
    EXPECT_EQ(w.result["parts"], Json::array({want}));
  }
  // An error that speaks of no conflict gives an empty array, not null.
  Wrapped other = wrapAction("get", std::unexpected(Error("not logged in")));
  EXPECT_EQ(other.result.dump(), R"({"ok":false,"action":"get","error":"not logged in","parts":[]})");
}

}  // namespace
}  // namespace kelvanto::tools::schedule
