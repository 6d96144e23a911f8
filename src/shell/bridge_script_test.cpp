#include "shell/bridge_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace kelvanto::shell {
namespace {

using base::Json;

// Runs the injected script in a bare JavaScript context with a stand-in for WebKit's message
// handler, so the page side of the bridge is exercised as the page sees it.
class PageContext {
 public:
  PageContext() : ctx_(jsc_context_new()) {
    Eval(R"JS(
      globalThis.window = globalThis;
      globalThis.posted = [];
      globalThis.console = { error() {} };
      window.webkit = { messageHandlers: { kelvanto: { postMessage(m) { posted.push(m); } } } };
    )JS");
    Eval(std::string(BridgeUserScript()));
  }
  ~PageContext() { g_object_unref(ctx_); }

  // Evaluates code and returns the result as a JSON text (JSON.stringify), or "undefined".
  std::string Eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), static_cast<gssize>(code.size()));
    JSCException* ex = jsc_context_get_exception(ctx_);
    if (ex) {
      std::string msg = jsc_exception_get_message(ex);
      jsc_context_clear_exception(ctx_);
      g_object_unref(v);
      ADD_FAILURE() << "script failed: " << msg;
      return "";
    }
    std::string out = "undefined";
    if (!jsc_value_is_undefined(v)) {
      char* json = jsc_value_to_json(v, 0);
      if (json) out = json;
      g_free(json);
    }
    g_object_unref(v);
    return out;
  }

  Json EvalJson(const std::string& code) { return Json::parse(Eval(code)); }

 private:
  JSCContext* ctx_;
};

TEST(BridgeScript, CallPostsAMessageTheProgramReads) {
  PageContext page;
  page.Eval(R"JS(
    globalThis.outcome = [];
    kelvanto.call("GetConfig", 1, "two", {three: [3]}).then(
      (v) => outcome.push({ok: v}), (e) => outcome.push({err: e.message}));
    kelvanto.call("Nothing");
  )JS");
  Json posted = page.EvalJson("posted");
  ASSERT_EQ(posted.size(), 2u);
  int64_t id = -1;
  auto call = ParsePageCall(posted[0].get<std::string>(), &id);
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(call->id, 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(call->method, "GetConfig");
  EXPECT_EQ(call->args, Json::parse(R"([1,"two",{"three":[3]}])"));
  auto second = ParsePageCall(posted[1].get<std::string>(), &id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2);
  EXPECT_EQ(second->args, Json::array());

  // The bridge cannot be replaced by the page's own fallback.
  page.Eval("window.kelvanto = null;");
  EXPECT_EQ(page.Eval("typeof window.kelvanto.call"), "\"function\"");
}

TEST(BridgeScript, RepliesArriveAsDataWhateverTheyHold) {
  PageContext page;
  page.Eval(R"JS(
    globalThis.outcome = {};
    for (const n of [1, 2, 3]) kelvanto.call("M" + n).then(
      (v) => { outcome[n] = {ok: v}; }, (e) => { outcome[n] = {err: e.message, isError: e instanceof Error}; });
  )JS");
  Json tricky = Json::object();
  tricky["text"] = "quote\" back\\slash </script> \xE2\x80\xA8 line\nbreak ${x} `tick` ');alert(1);//";
  tricky["bad"] = "\xFF";
  tricky["n"] = 42;
  page.Eval(ReplyScript(2, std::unexpected(Error("unknown method: M2\" + 'x'"))));
  page.Eval(ReplyScript(1, tricky));
  page.Eval(ReplyScript(3, Json()));
  page.Eval(ReplyScript(99, Json("nobody waits")));  // ignored
  page.Eval(ReplyScript(1, Json("late duplicate")));   // ignored: already settled

  Json outcome = page.EvalJson("outcome");
  Json want = tricky;
  want["bad"] = "\xEF\xBF\xBD";
  EXPECT_EQ(outcome["1"]["ok"], want);
  EXPECT_EQ(outcome["2"]["err"], "unknown method: M2\" + 'x'");
  EXPECT_EQ(outcome["2"]["isError"], true);
  EXPECT_TRUE(outcome["3"]["ok"].is_null());
  EXPECT_EQ(page.Eval("typeof globalThis.alert"), "\"undefined\"");
}

TEST(BridgeScript, EventsReachNamedAndCatchAllHandlers) {
  PageContext page;
  page.Eval(R"JS(
    globalThis.seen = [];
    const off = kelvanto.on("chat:delta", (p, e) => seen.push(["named", e, p]));
    kelvanto.on("chat:delta", () => { throw new Error("broken handler"); });
    kelvanto.on("*", (p, e) => seen.push(["all", e, p]));
    globalThis.off = off;
  )JS");
  page.Eval(EventScript("chat:delta", Json{{"content", "</script>\"x"}}));
  page.Eval("off();");
  page.Eval(EventScript("chat:delta", Json{{"content", "second"}}));
  page.Eval(EventScript("app:session-warmup", Json{{"status", "start"}}));
  EXPECT_EQ(page.EvalJson("seen"), Json::parse(R"([
    ["named", "chat:delta", {"content": "</script>\"x"}],
    ["all", "chat:delta", {"content": "</script>\"x"}],
    ["all", "chat:delta", {"content": "second"}],
    ["all", "app:session-warmup", {"status": "start"}]
  ])"));
}

TEST(ParsePageCall, RefusesMalformedCallsAndKeepsTheIdWhenItCan) {
  struct Case {
    std::string message;
    int64_t id;  // id known after parsing
    bool ok;
  };
  const Case cases[] = {
      {"not json", 0, false},
      {"[1,2]", 0, false},
      {R"({"method":"X"})", 0, false},
      {R"({"id":-4,"method":"X"})", 0, false},
      {R"({"id":1.5,"method":"X"})", 0, false},
      {R"({"id":7})", 7, false},
      {R"({"id":7,"method":3})", 7, false},
      {R"({"id":8,"method":"X","args":null})", 8, true},
      {R"({"id":9,"method":"X","args":{"not":"array"}})", 9, true},
      // Nesting past the input limit is refused before anything is read.
      {R"({"id":10,"method":"X","args":)" + std::string(base::kMaxInputDepth - 1, '[') +
           std::string(base::kMaxInputDepth - 1, ']') + "}",
       10, true},
      {R"({"id":11,"method":"X","args":)" + std::string(base::kMaxInputDepth, '[') +
           std::string(base::kMaxInputDepth, ']') + "}",
       0, false},
  };
  for (const Case& c : cases) {
    int64_t id = -1;
    auto call = ParsePageCall(c.message, &id);
    EXPECT_EQ(call.has_value(), c.ok) << c.message;
    EXPECT_EQ(id, c.id) << c.message;
  }
  int64_t id = 0;
  EXPECT_EQ(ParsePageCall(R"({"id":8,"method":"X","args":null})", &id)->args, Json::array());
  // Arguments that are not an array are passed on for the binding table to refuse.
  EXPECT_TRUE(ParsePageCall(R"({"id":9,"method":"X","args":{"a":1}})", &id)->args.is_object());
}

}  // namespace
}  // namespace kelvanto::shell
