/*
 * Turns page operations into DevTools protocol commands for one tab and reads their JSON replies.
 * Commands go through Call, which adds the session id; Navigate also listens to the session's
 * events. Scripts return plain values through Evaluate, while element actions first get a remote
 * handle from ObjectFor and pass it to later commands. A failed step ends the operation with its
 * error, except for the optional scroll before a click and ReadText, which turns failure into
 * empty text.
 */
#include "browser/page.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "base/hash.h"
#include "base/text.h"
#include "browser/cdp_message.h"

namespace kelvanto::browser {

// A JSON string is also a valid script literal, so quotes in a selector can't end it early:
// a[title="x"] becomes "a[title=\"x\"]". Bytes that aren't valid UTF-8 are replaced first, as JSON
// text must be Unicode.
std::string ScriptString(std::string_view text) { return base::DumpJson(Json(base::ToValidUTF8(text))); }

Result<Json> Page::Call(const Context& ctx, std::string_view method, const Json& params) const {
  // A default-constructed Page has no client; it gets an error here instead of a null dereference.
  if (!cdp_) return Err("browser tab is not attached");
  return cdp_->Call(ctx, method, params, session_);
}

Result<Json> Page::Evaluate(const Context& ctx, std::string_view expression, bool console) const {
  // By value, objects arrive as JSON rather than as remote handles; a promise is awaited, so its
  // settled result is what comes back.
  Json params = {{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  if (console) {
    params["objectGroup"] = "console";
    params["includeCommandLineAPI"] = true;
  }
  Json r = KV_TRY(Call(ctx, "Runtime.evaluate", params));
  // The page's message is passed as an argument, not as the format, so braces in it stay literal.
  if (auto it = r.find("exceptionDetails"); it != r.end()) return Err("{}", ExceptionText(*it));
  auto res = r.find("result");
  if (res == r.end() || !res->is_object()) return Json();
  auto v = res->find("value");
  if (v == res->end()) {
    // Values that do not serialise (NaN, -0, Infinity) come as unserializableValue; the rest
    // of the unreturnable (undefined, symbols) read as null.
    if (auto u = res->find("unserializableValue"); u != res->end() && u->is_string()) return *u;
    return Json();
  }
  return *v;
}

std::string Page::ReadText(const Context& ctx, std::string_view expression) const {
  auto v = Evaluate(ctx, expression, true);
  // A value of another type also gives "": an expression yielding 42 isn't converted to "42".
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Status Page::WaitFor(const Context& ctx, std::string_view selector, Presence presence,
                     std::chrono::milliseconds interval) const {
  // Doubled braces are fmt escapes for single ones. For #go and kPresent the script ends up as (()
  // => { const e = document.querySelector("#go"); if (!e) return false; return true; })(). Visible
  // here means having a layout box; opacity and CSS visibility aren't looked at.
  const std::string script = fmt::format(
      "(() => {{ const e = document.querySelector({}); if (!e) return false; {} }})()", ScriptString(selector),
      presence == Presence::kVisible
          ? "return e.offsetWidth > 0 || e.offsetHeight > 0 || e.getClientRects().length > 0;"
          : "return true;");
  // The check comes before the sleep, so an element already there costs no interval.
  while (true) {
    Json v = KV_TRY(Evaluate(ctx, script));
    if (v.is_boolean() && v.get<bool>()) return {};
    if (!ctx.SleepFor(interval)) return std::unexpected(ctx.Err().error());
  }
}

Result<std::string> Page::ObjectFor(const Context& ctx, std::string_view selector) const {
  // Sent without returnByValue, unlike Evaluate: the reply must carry a handle to the live node.
  // No match evaluates to null, which has no objectId.
  Json r = KV_TRY(Call(ctx, "Runtime.evaluate",
                       {{"expression", fmt::format("document.querySelector({})", ScriptString(selector))},
                        {"objectGroup", "kelvanto"}}));
  if (auto it = r.find("exceptionDetails"); it != r.end()) return Err("{}", ExceptionText(*it));
  const Json& res = r.value("result", Json::object());
  if (!res.contains("objectId") || !res["objectId"].is_string()) return Err("element not found: {}", selector);
  return res["objectId"].get<std::string>();
}

Status Page::MouseEvent(const Context& ctx, std::string_view type, double x, double y, std::string_view button,
                        int click_count) const {
  Json p = {{"type", std::string(type)}, {"x", x}, {"y", y}};
  // With no button, as for a plain move, both the button and the click count are left out.
  if (!button.empty()) {
    p["button"] = std::string(button);
    p["clickCount"] = click_count;
  }
  KV_TRY(Call(ctx, "Input.dispatchMouseEvent", p));
  return {};
}

Status Page::ClickNode(const Context& ctx, std::string_view selector, int click_count) const {
  // Resolved once, so scrolling and measuring act on the same node even if the page changes what
  // the selector matches.
  const std::string obj = KV_TRY(ObjectFor(ctx, selector));
  // Not every node can scroll (a node in a closed shadow root); the quads still tell.
  (void)Call(ctx, "DOM.scrollIntoViewIfNeeded", {{"objectId", obj}});
  // Measured after the scroll, because quads are in viewport coordinates, the same ones the mouse
  // events take.
  Json q = KV_TRY(Call(ctx, "DOM.getContentQuads", {{"objectId", obj}}));
  const Json& quads = q.value("quads", Json::array());
  if (!quads.is_array() || quads.empty() || !quads[0].is_array() || quads[0].size() < 8)
    return Err("node has no content quads: {}", selector);
  double x = 0, y = 0;
  // A quad is four x,y corner pairs, and their mean is the centre: corners (10,20), (110,20),
  // (110,60), (10,60) give (60,40).
  for (size_t i = 0; i < 8; i += 2) {
    x += quads[0][i].get<double>() / 4;
    y += quads[0][i + 1].get<double>() / 4;
  }
  // The pointer moves there first, so the page sees hover before the press.
  KV_TRY(MouseEvent(ctx, "mouseMoved", x, y, "", 0));
  KV_TRY(MouseEvent(ctx, "mousePressed", x, y, "left", click_count));
  KV_TRY(MouseEvent(ctx, "mouseReleased", x, y, "left", click_count));
  return {};
}

Status Page::PressKey(const Context& ctx, const KeyInfo& key) const {
  Json down = {{"type", "keyDown"}, {"key", key.key}, {"code", key.code}, {"windowsVirtualKeyCode", key.key_code}};
  // Without its text Enter reaches the page as a bare key-down: no keypress follows, and a
  // form is never submitted.
  if (key.key == "Enter") down["text"] = "\r";
  KV_TRY(Call(ctx, "Input.dispatchKeyEvent", down));
  // The same object serves for the release, which carries no text.
  down.erase("text");
  down["type"] = "keyUp";
  KV_TRY(Call(ctx, "Input.dispatchKeyEvent", down));
  return {};
}

Status Page::SendKeys(const Context& ctx, std::string_view selector, std::string_view text,
                      const FileGate& allow_file) const {
  const std::string obj = KV_TRY(ObjectFor(ctx, selector));
  Json kind = KV_TRY(Call(ctx, "Runtime.callFunctionOn",
                          {{"objectId", obj},
                           {"functionDeclaration", "function() { return this.tagName === 'INPUT' && this.type === 'file'; }"},
                           {"returnByValue", true}}));
  // A reply without a value counts as false, so the text is then typed.
  if (kind.value("result", Json::object()).value("value", false) == true) {
    if (!allow_file) return Err("setting a file input is not allowed here");
    // The gate runs before the browser is told the path; its refusal leaves the input unchanged.
    KV_TRY(allow_file(text));
    // The whole text is one path; it isn't split into several files.
    KV_TRY(Call(ctx, "DOM.setFileInputFiles", {{"objectId", obj}, {"files", Json::array({std::string(text)})}}));
    return {};
  }
  KV_TRY(Call(ctx, "DOM.focus", {{"objectId", obj}}));
  const std::string valid = base::ToValidUTF8(text);
  // Steps by whole code points, not bytes: for "aé" the widths are 1 and 2, so i goes 0, 1, 3.
  for (size_t i = 0; i < valid.size();) {
    size_t w = 1;
    base::DecodeRune(valid, i, &w);
    const std::string ch = valid.substr(i, w);
    i += w;
    Json down;
    if (ch == "\n" || ch == "\r") {
      down = {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}};
    } else if (ch == "\t") {
      down = {{"type", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}};
    } else {
      // No key code is given for ordinary characters; the text field is what inserts them, so
      // characters on no keyboard layout work too.
      down = {{"type", "keyDown"}, {"key", ch}, {"text", ch}, {"unmodifiedText", ch}};
    }
    KV_TRY(Call(ctx, "Input.dispatchKeyEvent", down));
    Json up = {{"type", "keyUp"}, {"key", down["key"]}};
    if (down.contains("code")) up["code"] = down["code"];
    KV_TRY(Call(ctx, "Input.dispatchKeyEvent", up));
  }
  return {};
}

Status Page::Navigate(const Context& ctx, std::string_view url) const {
  // Checked here as well, since Subscribe uses the client before Call could test it.
  if (!cdp_) return Err("browser tab is not attached");
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false;
  };
  // Shared with the event handler and the stop callback, so the state lives as long as either
  // still holds it.
  auto w = std::make_shared<Waiter>();
  // Subscribed before the navigate command is sent; a fast page could otherwise fire its load
  // event unseen and leave the wait hanging.
  const uint64_t sub = cdp_->Subscribe(session_, [w](const CdpEvent& e) {
    if (e.method != "Page.loadEventFired") return;
    std::lock_guard lock(w->mu);
    w->loaded = true;
    w->cv.notify_all();
  });
  // Drops the subscription on every return path below, including the early errors.
  struct Unsub {
    CdpClient* c;
    uint64_t h;
    ~Unsub() { c->Unsubscribe(h); }
  } unsub{cdp_.get(), sub};

  Json r = KV_TRY(Call(ctx, "Page.navigate", {{"url", std::string(url)}}));
  if (auto e = r.find("errorText"); e != r.end() && e->is_string() && !e->get<std::string>().empty())
    return Err("page load error {}", e->get<std::string>());
  // Navigation within the document (a fragment) brings no new load.
  if (!r.contains("loaderId")) return {};
  // Registered before the lock is taken: a context already cancelled runs it at once.
  std::stop_callback wake(ctx.StopToken(), [w] {
    std::lock_guard l(w->mu);
    w->cv.notify_all();
  });
  // Declared after the stop callback, so it's released first on return. The callback's destructor
  // waits for a running callback, which needs this mutex; the other order could deadlock.
  std::unique_lock lock(w->mu);
  while (!w->loaded) {
    if (ctx.Done()) return std::unexpected(ctx.Err().error());
    if (cdp_->Closed()) return Err("websocket: connection closed");
    // Without a deadline the wait is cut into 200 ms slices, so the loop gets back to its Closed()
    // check even when nothing notifies.
    if (auto d = ctx.Deadline())
      w->cv.wait_until(lock, *d);
    else
      w->cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  return {};
}

Result<std::string> Page::ElementScreenshot(const Context& ctx, std::string_view selector) const {
  // The rectangle is relative to the viewport; adding the scroll offset gives document
  // coordinates, which the clip needs. A top of 20.6 with the page scrolled by 500 gives 520.6,
  // rounded to 521 below.
  Json box = KV_TRY(Evaluate(
      ctx, fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return null; "
                       "const r = e.getBoundingClientRect(); "
                       "return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; }})()",
                       ScriptString(selector))));
  // The script returns null when nothing matches, which isn't an array.
  if (!box.is_array() || box.size() < 4) return Err("element not found: {}", selector);
  const double x = std::round(box[0].get<double>()), y = std::round(box[1].get<double>());
  const double w = std::round(box[2].get<double>()), h = std::round(box[3].get<double>());
  Json shot = KV_TRY(Call(ctx, "Page.captureScreenshot",
                          {{"format", "png"},
                           {"fromSurface", true},
                           {"captureBeyondViewport", true},
                           {"clip", {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"scale", 1}}}}));
  std::string png;
  if (!shot.contains("data") || !shot["data"].is_string() || !base::Base64Decode(shot["data"].get<std::string>(), &png))
    return Err("screenshot has no image data");
  return png;
}

}  // namespace kelvanto::browser
