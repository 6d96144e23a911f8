/*
 * Checks how replies of different shapes become reminder records, how a record's fields fall back,
 * and how keys are built and forgotten. The cases are mostly tables run through the real
 * functions, with one fixed time standing for "now", so no result depends on the clock.
 */
#include "schedule/reminders.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::schedule {
namespace {

using base::Json;
using namespace std::chrono_literals;

const base::SysTime kT0 = base::SysTime(std::chrono::seconds(1'800'000'000));

// Reduces records to their identifiers, which is enough to tell which source was read and in what
// order. It relies on the normaliser writing "id" as a string even when the input has none.
std::vector<std::string> Ids(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"].get<std::string>());
  return out;
}

TEST(ScheduleReminders, ExtractionFollowsTheReplyShape) {
  const Json a = {{"id", "a"}};
  const Json b = {{"id", "b"}};
  struct Case {
    const char* name;
    Json reply;
    std::vector<std::string> want;
  };
  // The pairs with both "list" and "items" pin the precedence. In "single object", "data" holds no
  // array, so the outer object is itself the reminder; the scalar and null replies give nothing.
  const Case cases[] = {
      {"array", Json::array({a, Json::object(), "x", 3, b}), {"a", "b"}},
      {"list", Json{{"list", Json::array({a, Json::object()})}}, {"a"}},
      {"items when list is no array", Json{{"list", "x"}, {"items", Json::array({b})}}, {"b"}},
      {"data.list", Json{{"data", {{"list", Json::array({a})}, {"items", Json::array({b})}}}}, {"a"}},
      {"data.items", Json{{"data", {{"items", Json::array({b})}}}}, {"b"}},
      {"empty list", Json{{"list", Json::array()}}, {}},
      {"single object", Json{{"id", "s"}, {"data", {{"x", 1}}}}, {"s"}},
      {"empty object", Json::object(), {}},
      {"text", Json("x"), {}},
      {"number", Json(1), {}},
      {"null", Json(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(extractScheduleReminderItems(c.reply, kT0)), c.want) << c.name;
  }
}

TEST(ScheduleReminders, NormalisedItem) {
  // The padded id and the upper-case level with a trailing blank must come out clean, while "raw"
  // must keep them as they came, along with the unknown "extra" key.
  const Json raw = {{"id", " r1 "}, {"remind_level", "URGENT "}, {"remind_at", "2026-05-04T09:00:00+08:00"},
                    {"start_time", "2026-05-04T09:30:00+08:00"}, {"extra", Json::array({1})}};
  const Json item = normalizeScheduleReminderItem(raw, kT0);
  const Json want = {{"id", "r1"},
                     {"schedule_id", "r1"},
                     {"type", "reminder"},
                     {"level", "urgent"},
                     {"title", "日程提醒"},
                     {"content", "日程提醒"},
                     {"status", "unread"},
                     {"sent_at", base::FormatRFC3339Local(kT0)},
                     {"remind_at", "2026-05-04T09:00:00+08:00"},
                     {"start_time", "2026-05-04T09:30:00+08:00"},
                     {"raw", raw}};
  EXPECT_EQ(item, want);
  // Sorted keys would put "content" first, so this fails if the record loses its insertion order.
  EXPECT_EQ(item.begin().key(), "id") << "keys in the record's order";

  struct Case {
    Json raw;
    std::string level, title, content;
  };
  // An unknown level becomes "normal", and a valid "remind_level" wins over "priority". The
  // content comes from "description", then "note", then the title.
  const Case cases[] = {
      {{{"priority", "high"}}, "normal", "日程提醒", "日程提醒"},
      {{{"remind_level", ""}, {"priority", "Important"}}, "important", "日程提醒", "日程提醒"},
      {{{"remind_level", "normal"}, {"priority", "urgent"}}, "normal", "日程提醒", "日程提醒"},
      {{{"remind_level", nullptr}, {"title", " 站会 "}, {"note", "带电脑"}}, "normal", "站会", "带电脑"},
      {{{"title", "站会"}, {"description", "十点"}, {"note", "x"}}, "normal", "站会", "十点"},
      {{{"title", "站会"}}, "normal", "站会", "站会"},
  };
  for (const auto& c : cases) {
    const Json got = normalizeScheduleReminderItem(c.raw, kT0);
    EXPECT_EQ(got["level"], c.level) << c.raw.dump();
    EXPECT_EQ(got["title"], c.title) << c.raw.dump();
    EXPECT_EQ(got["content"], c.content) << c.raw.dump();
  }
}

TEST(ScheduleReminders, DedupKey) {
  EXPECT_EQ(scheduleReminderDedupKey(Json{{"id", "a"}, {"schedule_id", " s "}, {"remind_at", "t"}}), "s|t");
  EXPECT_EQ(scheduleReminderDedupKey(Json{{"id", "a"}, {"schedule_id", ""}, {"remind_at", "t"}}), "a|t");
  EXPECT_EQ(scheduleReminderDedupKey(Json{{"id", "a"}, {"remind_at", ""}}), "a|");
  // Either half alone is enough for a key; only when both are blank is it empty.
  EXPECT_EQ(scheduleReminderDedupKey(Json{{"id", ""}, {"remind_at", "t"}}), "|t");
  EXPECT_EQ(scheduleReminderDedupKey(Json{{"id", ""}, {"schedule_id", ""}, {"remind_at", " "}}), "");
}

TEST(ScheduleReminders, SeenKeysAreForgottenAfter72Hours) {
  ReminderSeen seen;
  EXPECT_TRUE(seen.MarkIfNew("a|t", kT0));
  EXPECT_FALSE(seen.MarkIfNew("a|t", kT0 + 1h));
  EXPECT_TRUE(seen.MarkIfNew("b|t", kT0 + 1h));
  seen.Prune(kT0 + 72h);  // exactly 72 hours: kept
  EXPECT_EQ(seen.Size(), 2u);
  // Now "a|t" is 72 hours and one second old and goes, although it was marked again at one hour;
  // "b|t" is an hour younger and stays.
  seen.Prune(kT0 + 72h + 1s);
  EXPECT_EQ(seen.Size(), 1u);
  EXPECT_TRUE(seen.MarkIfNew("a|t", kT0 + 72h + 1s));
}

}  // namespace
}  // namespace kelvanto::schedule
