/*
 * Exercises the typed binder end to end: Calculator's member functions are bound by BindAll into a
 * fresh Bindings, called by name with JSON arrays, and checked by result, error text or recorded
 * shape. Point and Tag cover the two ways a record can be decoded. The last two tests run Wait on
 * a second thread and end it through its context, once by cancelling a page scope and once by
 * Shutdown.
 */
#include "rpc/binder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace kelvanto::rpc {
namespace {

struct Point {
  int64_t x = 0;
  int64_t y = 0;
};
// Found through the namespace of Point, which satisfies HasDecodeJson, so DecodeArg takes this
// route and passes "argument N" as the path for error texts.
Status DecodeJson(const Json& j, Point& p, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("x", p.x).Field("y", p.y);
  return d.Done();
}
void to_json(Json& j, const Point& p) { j = Json{{"x", p.x}, {"y", p.y}}; }

// A record known only to nlohmann (from_json), as library types are.
struct Tag {
  std::string name;
};
// Tag has no DecodeJson, so DecodeArg falls back to get_to. A missing "name" makes at() throw, and
// DecodeArg turns that exception into an error.
void from_json(const Json& j, Tag& t) { j.at("name").get_to(t.name); }

// Its signatures cover the cases the binder tells apart: const and non-const methods, string
// views, records by reference, raw Json, a leading context, and plain, void, Status and Result
// returns.
class Calculator {
 public:
  std::string Greet(std::string_view who, int64_t times, bool shout) const {
    std::string out;
    for (int64_t i = 0; i < times; ++i) out += shout ? "HI " : "hi ";
    return out + std::string(who);
  }
  Result<Point> Move(const Point& p, double dx) {
    if (dx < 0) return Err("negative step {}", dx);
    return Point{p.x + static_cast<int64_t>(dx), p.y};
  }
  Status Fail() { return Err("always fails"); }
  void Remember(const Json& value) { last = value; }
  std::string TagName(const Tag& t) { return t.name; }
  std::vector<std::string> Names() const { return {"a", "b"}; }
  // Waits until its call is cancelled, then reports how it ended.
  Result<std::string> Wait(const Context& ctx) {
    // Tells the test that the call is now inside the method. A promise can be set only once, so
    // Wait may run once per Calculator.
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so spurious wakeups keep waiting and only a stop request on
    // the context ends the wait.
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    // Leaves with the context's error after a cancellation, which is the text the caller sees.
    KV_TRY(ctx.Err());
    return std::string("finished");
  }

  Json last;
  std::promise<void> started;
};

// The handlers keep the raw pointer to c, so c must outlive the calls made through b. The tests
// declare c first, which destroys it last.
void BindAll(Bindings& b, Calculator& c) {
  Bind(b, "Greet", &c, &Calculator::Greet);
  Bind(b, "Move", &c, &Calculator::Move);
  Bind(b, "Fail", &c, &Calculator::Fail);
  Bind(b, "Remember", &c, &Calculator::Remember);
  Bind(b, "TagName", &c, &Calculator::TagName);
  Bind(b, "Names", &c, &Calculator::Names);
  Bind(b, "Wait", &c, &Calculator::Wait);
}

TEST(BinderTest, DecodesArgumentsFromTheSignatureAndEncodesResults) {
  Calculator c;
  Bindings b;
  BindAll(b, c);
  struct Case {
    const char* method;
    Json args;
    Json want;
  } cases[] = {
      {"Greet", Json::array({"ann", 2, true}), "HI HI ann"},
      // Missing and null arguments read as zero values.
      {"Greet", Json::array({"bob"}), "bob"},
      {"Greet", Json::array({nullptr, 1, nullptr}), "hi "},
      {"Move", Json::array({Json{{"x", 1}, {"y", 2}}, 3.0}), Json{{"x", 4}, {"y", 2}}},
      {"Fail", Json::array(), nullptr},
      {"Remember", Json::array({Json{{"k", Json::array({1, 2})}}}), nullptr},
      {"TagName", Json::array({Json{{"name", "t1"}}}), "t1"},
      {"Names", Json::array(), Json::array({"a", "b"})},
  };
  for (const auto& tc : cases) {
    auto r = b.Call(tc.method, tc.args);
    // Fail's null in the table is a filler: this branch checks the error text and skips the
    // comparison below.
    if (std::string(tc.method) == "Fail") {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "always fails");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << tc.method << ": " << r.error().text();
    EXPECT_EQ(*r, tc.want) << tc.method;
  }
  // A void method always answers null, so the stored value is the proof that Remember received its
  // argument intact.
  EXPECT_EQ(c.last, (Json{{"k", Json::array({1, 2})}}));
}

TEST(BinderTest, RecordsEachMethodsArgumentAndResultKinds) {
  Calculator c;
  Bindings b;
  BindAll(b, c);
  struct Case {
    const char* method;
    MethodShape want;
  } cases[] = {
      {"Greet", {{"string", "int", "bool"}, "string"}},
      {"Move", {{"record", "double"}, "record"}},
      {"Fail", {{}, "void"}},
      {"Remember", {{"json"}, "void"}},
      {"TagName", {{"record"}, "string"}},
      {"Names", {{}, "list"}},
      // The call's context is not an argument.
      {"Wait", {{}, "string"}},
  };
  for (const auto& tc : cases) {
    auto shape = b.Shape(tc.method);
    ASSERT_TRUE(shape) << tc.method;
    EXPECT_EQ(*shape, tc.want) << tc.method;
  }
  // A handler bound by hand has no known shape; a second binding of a name is refused and
  // leaves the first one's shape.
  EXPECT_TRUE(b.Bind("ByHand", [](const Context&, const Json&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(b.Shape("ByHand"));
  // The refused handler comes without a shape, so the check below also shows that a refusal does
  // not erase the recorded one.
  EXPECT_FALSE(b.Bind("Greet", [](const Context&, const Json&) -> Result<Json> { return Json(); }));
  EXPECT_EQ(b.Shape("Greet"), (MethodShape{{"string", "int", "bool"}, "string"}));
  EXPECT_FALSE(b.Shape("Missing"));
}

TEST(BinderTest, ReportsArgumentErrorsWithTheirPosition) {
  Calculator c;
  Bindings b;
  BindAll(b, c);
  struct Case {
    const char* method;
    Json args;
    const char* want;
  } cases[] = {
      {"Greet", Json::array({5}), "cannot unmarshal number into field argument 1 of type string"},
      {"Greet", Json::array({"x", "two"}), "cannot unmarshal string into field argument 2 of type int64"},
      {"Move", Json::array({Json{{"x", 1}}, -1.0}), "negative step -1"},
  };
  // Positions count from one, so index 0 is reported as "argument 1". The Move case decodes
  // although "y" is absent, and its error comes from the method itself.
  for (const auto& tc : cases) {
    auto r = b.Call(tc.method, tc.args);
    ASSERT_FALSE(r.has_value()) << tc.method;
    EXPECT_EQ(r.error().text(), tc.want) << tc.method;
  }
  // The rest of this text is worded by the JSON library, so only the prefix added by DecodeArg is
  // compared.
  auto tag = b.Call("TagName", Json::array({Json{{"other", 1}}}));
  ASSERT_FALSE(tag.has_value());
  EXPECT_TRUE(tag.error().text().starts_with("argument 1: ")) << tag.error().text();
}

TEST(BinderTest, ClosingAPageScopeCancelsItsCallsOnly) {
  Calculator c;
  Bindings b;
  BindAll(b, c);
  auto page = b.OpenScope();
  auto other = b.OpenScope();
  auto call = std::async(std::launch::async, [&] { return b.Call(*page, "Wait", Json::array()); });
  // Without this wait, Running could still be 0 and the cancellation could come before the method
  // had started.
  c.started.get_future().wait();
  EXPECT_EQ(b.Running(), 1u);
  page->Cancel();
  auto r = call.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
  // Call lowers the count before it returns, so once get() has delivered the result the count is
  // already back to 0.
  EXPECT_EQ(b.Running(), 0u);
  EXPECT_FALSE(other->context().Done());
}

TEST(BinderTest, ShutdownCancelsRunningCallsWaitsAndRefusesNewOnes) {
  Calculator c;
  Bindings b;
  BindAll(b, c);
  auto page = b.OpenScope();
  auto call = std::async(std::launch::async, [&] { return b.Call(*page, "Wait", Json::array()); });
  c.started.get_future().wait();
  // The 20 seconds are an upper bound, not a delay: Shutdown returns as soon as the cancelled Wait
  // has left.
  EXPECT_TRUE(b.Shutdown(std::chrono::seconds(20)));
  EXPECT_EQ(b.Running(), 0u);
  EXPECT_FALSE(call.get().has_value());
  // Names is bound and would succeed, so the error can only come from the closed flag.
  auto late = b.Call("Names", Json::array());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "application is shutting down");
}

}  // namespace
}  // namespace kelvanto::rpc
