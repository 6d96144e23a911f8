/*
 * Checks the schedule client without a network: Recorder supplies the caller function, notes each
 * request and answers with success or a chosen error. The query tests cover coercion, sorting and
 * escaping on their own. The service tests compare the recorded requests with the expected ones,
 * or check that nothing was recorded when an identifier is refused.
 */
#include "schedule/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::schedule {
namespace {

using base::Json;

// Fills a ListQuery directly, bypassing QueryFromMap, so values reach buildListQuery untrimmed and
// unbounded.
ListQuery Q(int64_t page, int64_t size, std::string status = "", std::string start = "", std::string end = "",
            std::string category = "") {
  ListQuery q;
  q.Page = page;
  q.PageSize = size;
  q.Status = std::move(status);
  q.StartDate = std::move(start);
  q.EndDate = std::move(end);
  q.Category = std::move(category);
  return q;
}

struct Sent {
  std::string method;
  std::string path;
  std::optional<Json> body;  // nullopt: no body
};

// A caller that records what it was asked to send and answers {"ok": true}, or `fail`.
class Recorder {
 public:
  // The returned service holds a pointer to this recorder, so the recorder must outlive it and
  // stay where it is.
  Service Make() {
    return Service([this](const Context&, std::string_view m, std::string_view p, const Json* body) -> Result<Json> {
      // Copies everything, because the views and the body pointer belong to the caller and may be
      // gone when the test looks. It records before testing `fail`, so failed requests are noted
      // too.
      sent.push_back({std::string(m), std::string(p), body ? std::optional<Json>(*body) : std::nullopt});
      if (fail) return std::unexpected(*fail);
      return Json{{"ok", true}};
    });
  }
  std::vector<Sent> sent;
  std::optional<Error> fail;
};

TEST(ScheduleQuery, FromMapCoercesPagesAndTrimsTexts) {
  // The text "2" is parsed and 50.9 is cut to 50, not rounded to 51.
  ListQuery q = QueryFromMap(Json{{"page", "2"}, {"page_size", 50.9}, {"status", " pending "}});
  EXPECT_EQ(q.Page, 2);
  EXPECT_EQ(q.PageSize, 50);
  EXPECT_EQ(q.Status, "pending");
  EXPECT_EQ(buildListQuery(q), "?page=2&page_size=50&status=pending");

  // Other values are printed; a null is no value (never a printed placeholder).
  q = QueryFromMap(Json{{"status", 3}, {"category", true}, {"start_date", nullptr}, {"end_date", " "}});
  EXPECT_EQ(q.Status, "3");
  EXPECT_EQ(q.Category, "true");
  EXPECT_EQ(q.StartDate, "");
  EXPECT_EQ(q.EndDate, "");
  EXPECT_EQ(buildListQuery(QueryFromMap(Json::object())), "");
  // A non-empty array isn't an object either, so it gives the empty query and no error.
  EXPECT_EQ(buildListQuery(QueryFromMap(Json::array({1, 2}))), "");
}

TEST(ScheduleQuery, BuildSortsEscapesAndDoesNotBound) {
  struct Case {
    ListQuery q;
    std::string want;
  };
  // Blank text and non-positive numbers drop out, while 1000 passes unbounded. The last case gives
  // its fields in another order than the sorted keys it expects.
  const Case cases[] = {
      {{}, ""},
      {Q(0, -3, "  "), ""},
      {Q(1, 1000), "?page=1&page_size=1000"},
      {Q(0, 0, "", "", "", "team work"), "?category=team+work"},
      {Q(0, 0, "", "", "", "a&b=c/d+e"), "?category=a%26b%3Dc%2Fd%2Be"},
      {Q(0, 0, "done", "2026-05-01", "2026-05-31", "工作"),
       "?category=%E5%B7%A5%E4%BD%9C&end_date=2026-05-31&start_date=2026-05-01&status=done"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildListQuery(c.q), c.want);
}

TEST(ScheduleQuery, ParseIntAny) {
  // The number -7.9 is truncated toward zero, but the text "1.5" isn't a decimal integer and gives
  // 0. 1e30 is beyond int64_t and is held at its maximum.
  const std::pair<Json, int64_t> cases[] = {
      {Json(7), 7},     {Json(-7.9), -7},  {Json(" 12 "), 12}, {Json("1.5"), 0}, {Json("x"), 0},
      {Json(true), 0},  {Json(nullptr), 0}, {Json::array({1}), 0}, {Json(1e30), INT64_MAX},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(parseIntAny(v), want) << v.dump();
}

TEST(ScheduleService, EachOperationSendsItsMethodPathAndBody) {
  Recorder rec;
  Service svc = rec.Make();
  const Context ctx = Context::Background();
  const Json payload = {{"title", "会议"}};
  ASSERT_TRUE(svc.Create(ctx, payload));
  // A page size of 0 means not given, so only "page=1" is expected in the path.
  ASSERT_TRUE(svc.List(ctx, Q(1, 0)));
  ASSERT_TRUE(svc.Get(ctx, " s1 "));
  ASSERT_TRUE(svc.Update(ctx, "s1", payload));
  ASSERT_TRUE(svc.Delete(ctx, "s1"));
  ASSERT_TRUE(svc.Complete(ctx, "s1"));
  ASSERT_TRUE(svc.Reopen(ctx, "s1"));
  ASSERT_TRUE(svc.Share(ctx, "s1", payload));
  // The outer blanks are trimmed and the inner one is kept. In a path it becomes "%20", not the
  // "+" used in queries.
  ASSERT_TRUE(svc.Unshare(ctx, "s1", " u 2 "));
  ASSERT_TRUE(svc.SharedList(ctx, Q(0, 0, "pending")));
  ASSERT_TRUE(svc.Reminders(ctx));
  // These two identifiers mark the boundary of path escaping: the first has characters that must
  // be escaped, the second ones that must stay as they are.
  ASSERT_TRUE(svc.Get(ctx, "a/b?c;d,e f"));
  ASSERT_TRUE(svc.Get(ctx, "x$&+:=@~"));
  ASSERT_TRUE(svc.Create(ctx, Json()));
  const Json empty = Json::object();
  const std::vector<Sent> want = {
      {"POST", "/api/v1/schedules", payload},
      {"GET", "/api/v1/schedules?page=1", std::nullopt},
      {"GET", "/api/v1/schedules/s1", std::nullopt},
      {"PUT", "/api/v1/schedules/s1", payload},
      {"DELETE", "/api/v1/schedules/s1", std::nullopt},
      {"PUT", "/api/v1/schedules/s1/complete", empty},
      {"PUT", "/api/v1/schedules/s1/reopen", empty},
      {"POST", "/api/v1/schedules/s1/share", payload},
      {"DELETE", "/api/v1/schedules/s1/share/u%202", std::nullopt},
      {"GET", "/api/v1/schedules/shared?status=pending", std::nullopt},
      {"GET", "/api/v1/schedules/reminders", std::nullopt},
      {"GET", "/api/v1/schedules/a%2Fb%3Fc%3Bd%2Ce%20f", std::nullopt},
      {"GET", "/api/v1/schedules/x$&+:=@~", std::nullopt},
      {"POST", "/api/v1/schedules", Json()},  // an absent payload goes as null
  };
  // Must stop the test on a mismatch, because the loop below indexes both vectors by the same
  // position.
  ASSERT_EQ(rec.sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rec.sent[i].method, want[i].method) << i;
    EXPECT_EQ(rec.sent[i].path, want[i].path) << i;
    // Comparing optionals keeps a null body apart from no body, which the last Create depends on.
    EXPECT_EQ(rec.sent[i].body, want[i].body) << i;
  }
}

TEST(ScheduleService, BlankIdentifiersAreRefusedBeforeAnythingIsSent) {
  Recorder rec;
  Service svc = rec.Make();
  const Context ctx = Context::Background();
  const Json p = Json::object();
  // The calls all run while the list is built, before the first check; each has a different kind
  // of blank, such as a tab or newline.
  for (auto r : {svc.Get(ctx, ""), svc.Update(ctx, " \t", p), svc.Delete(ctx, "\n"), svc.Complete(ctx, " "),
                 svc.Reopen(ctx, ""), svc.Share(ctx, "  ", p)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "schedule id is required");
  }
  // Unshare has its own message, the same whichever of the two is blank.
  for (auto r : {svc.Unshare(ctx, "s1", ""), svc.Unshare(ctx, " ", "u1"), svc.Unshare(ctx, "", " ")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "schedule id and user id are required");
  }
  EXPECT_TRUE(rec.sent.empty());
}

TEST(ScheduleService, DotSegmentIdentifiersAreRefusedBeforeAnythingIsSent) {
  Recorder rec;
  Service svc = rec.Make();
  const Context ctx = Context::Background();
  const Json p = Json::object();
  // Left as they are, these would be path segments with a special meaning: "/api/v1/schedules/.."
  // resolves to "/api/v1". Escaping can't help, since a dot is an unreserved character.
  for (std::string_view dots : {".", ".."}) {
    const std::string schedule = "invalid schedule id " + base::Quote(dots);
    for (auto r : {svc.Get(ctx, dots), svc.Update(ctx, dots, p), svc.Delete(ctx, dots), svc.Complete(ctx, dots),
                   svc.Reopen(ctx, dots), svc.Share(ctx, dots, p), svc.Unshare(ctx, dots, "u1")}) {
      ASSERT_FALSE(r) << dots;
      EXPECT_EQ(r.error().text(), schedule);
    }
    // With a valid schedule identifier the error must name the user id instead.
    auto user = svc.Unshare(ctx, "s1", dots);
    ASSERT_FALSE(user) << dots;
    EXPECT_EQ(user.error().text(), "invalid user id " + base::Quote(dots));
  }
  EXPECT_TRUE(rec.sent.empty());
}

TEST(ScheduleService, ErrorsPassThroughAndAMissingCallerFails) {
  Recorder rec;
  rec.fail = Error("not logged in");
  auto r = rec.Make().List(Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not logged in");

  // A default-constructed service must report an error as a result; calling an empty std::function
  // would throw.
  Service none;
  EXPECT_FALSE(none.Initialized());
  auto n = none.Reminders(Context::Background());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "schedule service is not initialized");
}

}  // namespace
}  // namespace kelvanto::schedule
