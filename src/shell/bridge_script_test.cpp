#include "shell/bridge_script.h"

#include "rpc/frames.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace kelvanto::shell {
namespace {

using base::Json;
using rpc::EventFrame;
using rpc::ReplyFrame;

// Runs the injected receiver in a bare JavaScript context with a stand-in for WebKit's
// message handler and a stand-in for the page's module that keeps every frame text it gets.
class PageContext {
 public:
  explicit PageContext(bool with_handler = true) : ctx_(jsc_context_new()) {
    Eval(R"JS(
      globalThis.window = globalThis;
      globalThis.frames = [];
    )JS");
    if (with_handler) Eval("window.webkit = { messageHandlers: { kelvanto: { postMessage() {} } } };");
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

  // Hands a frame to the receiver the way the window does: the fixed function body, called
  // with the frame as its argument `text`.
  void Deliver(const std::string& frame) {
    const std::string wrapper = "(function (text) { " + std::string(kDeliverFunctionBody) + " })";
    JSCValue* fn = jsc_context_evaluate(ctx_, wrapper.c_str(), static_cast<gssize>(wrapper.size()));
    JSCValue* r = jsc_value_function_call(fn, G_TYPE_STRING, frame.c_str(), G_TYPE_NONE);
    JSCException* ex = jsc_context_get_exception(ctx_);
    if (ex) {
      ADD_FAILURE() << "delivery failed: " << jsc_exception_get_message(ex);
      jsc_context_clear_exception(ctx_);
    }
    g_object_unref(r);
    g_object_unref(fn);
  }

  // The frames the module received, each parsed from its text.
  Json Frames() {
    Json out = Json::array();
    for (const auto& text : EvalJson("frames")) out.push_back(Json::parse(text.get<std::string>()));
    return out;
  }

 private:
  JSCContext* ctx_;
};

constexpr const char* kAttachModule = "__kelvantoNative.attach((text) => frames.push(text))";

TEST(BridgeScript, RepliesReachTheAttachedModuleAsDataWhateverTheyHold) {
  PageContext page;
  EXPECT_EQ(page.Eval(kAttachModule), "true");
  Json tricky = Json::object();
  tricky["text"] = "quote\" back\\slash </script> \xE2\x80\xA8 line\nbreak ${x} `tick` ');alert(1);//";
  tricky["bad"] = "\xFF";
  tricky["n"] = 42;
  page.Deliver(ReplyFrame(2, std::unexpected(Error("unknown method: M2\" + 'x'"))));
  page.Deliver(ReplyFrame(1, tricky));
  page.Deliver(ReplyFrame(3, Json()));

  Json want = tricky;
  want["bad"] = "\xEF\xBF\xBD";
  EXPECT_EQ(page.Frames(), (Json::array({
                               Json{{"id", 2}, {"error", "unknown method: M2\" + 'x'"}},
                               Json{{"id", 1}, {"result", want}},
                               Json{{"id", 3}, {"result", nullptr}},
                           })));
  EXPECT_EQ(page.Eval("typeof globalThis.alert"), "\"undefined\"");
}

TEST(BridgeScript, EventsReachTheModuleInTheFormOfTheHostsFrames) {
  PageContext page;
  // Before a module attached, frames are dropped without an error.
  page.Deliver(EventFrame("early", Json(1)));
  page.Eval(kAttachModule);
  page.Deliver(EventFrame("chat:delta", Json{{"content", "</script>\"x"}}));
  page.Deliver(EventFrame("app:session-warmup", Json{{"status", "start"}}));
  EXPECT_EQ(page.Frames(), Json::parse(R"([
    {"event": "chat:delta", "payload": {"content": "</script>\"x"}},
    {"event": "app:session-warmup", "payload": {"status": "start"}}
  ])"));
}

TEST(BridgeScript, OnlyTheFirstModuleGetsTheFramesAndTheReceiverStays) {
  PageContext page;
  EXPECT_EQ(page.Eval(kAttachModule), "true");
  EXPECT_EQ(page.Eval("__kelvantoNative.attach(() => { throw new Error('stolen'); })"), "false");
  EXPECT_EQ(page.Eval("__kelvantoNative.attach('not a function')"), "false");
  page.Eval("window.__kelvantoNative = null; delete window.__kelvantoNative;");
  page.Deliver(ReplyFrame(7, Json("kept")));
  EXPECT_EQ(page.Frames(), Json::array({Json{{"id", 7}, {"result", "kept"}}}));
  // A second injection (another frame load) does not replace the receiver either.
  page.Eval(std::string(BridgeUserScript()));
  page.Deliver(ReplyFrame(8, Json("still")));
  EXPECT_EQ(page.Frames().size(), 2u);
}

TEST(BridgeScript, OutsideTheWindowNothingIsDefined) {
  PageContext page(/*with_handler=*/false);
  EXPECT_EQ(page.Eval("typeof window.__kelvantoNative"), "\"undefined\"");
  // Delivering there is a no-op, not an error.
  page.Deliver(ReplyFrame(1, Json(1)));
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
