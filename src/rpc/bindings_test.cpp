/*
 * Tests the table of bound methods with handlers written by hand, which read their arguments
 * through ArgInt and ArgString instead of the typed binder. It covers results, error texts,
 * duplicate names and absent arguments. The last test turns to EventHub and uses RecordingSink to
 * see which events reach which sink.
 */
#include "rpc/bindings.h"
#include "rpc/events.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/json.h"

namespace kelvanto::rpc {
namespace {

TEST(BindingsTest, CallsTheNamedMethodWithItsArguments) {
  Bindings b;
  b.Bind("Add", [](const Context&, const Json& args) -> Result<Json> {
    // KV_TRY leaves the handler with the decoding error, so the sum is formed only when both
    // arguments are readable.
    int64_t a = KV_TRY(ArgInt(args, 0));
    int64_t c = KV_TRY(ArgInt(args, 1));
    return Json(a + c);
  });
  auto r = b.Call("Add", Json::array({2, 40}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, Json(42));
}

TEST(BindingsTest, ReportsBadCallsAsErrorTexts) {
  Bindings b;
  b.Bind("Throws", [](const Context&, const Json&) -> Result<Json> { throw std::runtime_error("boom"); });
  b.Bind("Echo", [](const Context&, const Json& args) -> Result<Json> { return Json(KV_TRY(ArgString(args, 0))); });

  struct Case {
    const char* method;
    Json args;
    const char* want;
  } cases[] = {
      {"Missing", Json::array(), "unknown method: Missing"},
      {"Echo", Json::object(), "arguments must be an array"},
      {"Throws", Json::array(), "boom"},
      {"Echo", Json::array({5}), "cannot unmarshal number into field argument 1 of type string"},
  };
  // The four rows fail at different stages: the lookup, the array check, an exception caught by
  // Call, and the decoding inside the handler.
  for (const auto& c : cases) {
    auto r = b.Call(c.method, c.args);
    ASSERT_FALSE(r.has_value()) << c.method;
    EXPECT_EQ(r.error().text(), c.want) << c.method;
  }
}

TEST(BindingsTest, RefusesANameBoundTwiceAndKeepsTheFirst) {
  Bindings b;
  // Each handler returns its own number, so the result shows which of the two bindings answered.
  auto answer = [](int64_t n) {
    return [n](const Context&, const Json&) -> Result<Json> { return Json(n); };
  };
  EXPECT_TRUE(b.Bind("Get", answer(1)));
  EXPECT_FALSE(b.Bind("Get", answer(2)));
  EXPECT_EQ(b.Call("Get", Json::array()).value(), Json(1));
  EXPECT_EQ(b.Names(), std::vector<std::string>{"Get"});
}

TEST(BindingsTest, MissingArgumentsReadAsZeroValues) {
  // Index 0 holds an explicit null while 1, 3 and 9 lie past the end; both kinds must read as zero
  // values.
  Json args = Json::array({nullptr});
  EXPECT_EQ(ArgString(args, 0).value(), "");
  EXPECT_EQ(ArgInt(args, 3).value(), 0);
  EXPECT_FALSE(ArgBool(args, 1).value());
  EXPECT_TRUE(ArgJson(args, 9).is_null());
}

class RecordingSink : public EventSink {
 public:
  void Emit(std::string_view event, const Json& payload) override {
    // The name is copied into a string because a view may not outlive the call.
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> events;
};

TEST(EventHubTest, FansOutToAttachedSinksUntilDetached) {
  EventHub hub;
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  auto id_a = hub.Attach(a);
  hub.Attach(b);
  hub.Emit("chat:delta", Json{{"content", "你好"}});
  hub.Detach(id_a);
  hub.Emit("chat:done", Json::object());
  // Sink a was detached between the two events, so it holds one and b holds both.
  ASSERT_EQ(a->events.size(), 1u);
  EXPECT_EQ(a->events[0].first, "chat:delta");
  EXPECT_EQ(a->events[0].second["content"], "你好");
  ASSERT_EQ(b->events.size(), 2u);
  EXPECT_EQ(b->events[1].first, "chat:done");
}

}  // namespace
}  // namespace kelvanto::rpc
