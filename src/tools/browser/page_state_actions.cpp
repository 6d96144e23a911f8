// get_cookies, set_cookie, delete_cookie, handle_alert, switch_frame.
#include <fmt/format.h>

#include <cmath>

#include "base/text.h"
#include "tools/browser/tool_impl.h"

namespace kelvanto::tools {

// Carries out the cookie, dialog and frame actions on a tab. The cookie and dialog methods turn
// arguments into one DevTools call and its answer into a status object. DoHandleAlert also relies
// on the dialog record that the page listener keeps under alert_mu. DoSwitchFrame sends nothing to
// the browser: it stores a frame key on the active tab, which DoEvaluate later puts into its
// script.
Result<Json> BrowserTool::Impl::DoGetCookies(const Context& ctx, const TabInfo& tab) {
  Json r = KV_TRY(WrapErr(tab.page.Call(ctx, "Network.getCookies"), "get_cookies failed"));
  Json list = Json::array();
  for (const Json& c : r.value("cookies", Json::array())) {
    if (!c.is_object()) continue;
    list.push_back({{"name", c.value("name", "")},
                    {"value", c.value("value", "")},
                    {"domain", c.value("domain", "")},
                    {"path", c.value("path", "")},
                    {"httpOnly", c.value("httpOnly", false)},
                    {"secure", c.value("secure", false)},
                    {"session", c.value("session", false)},
                    {"expires", c.contains("expires") && c["expires"].is_number() ? c["expires"] : Json(0)}});
  }
  return Json{{"status", "ok"}, {"count", list.size()}, {"cookies", list}};
}

Result<Json> BrowserTool::Impl::DoSetCookie(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string name = ArgString(args, "name");
  if (name.empty()) return Err("name is required for set_cookie action");
  std::string path = ArgString(args, "path");
  if (path.empty()) path = "/";
  Json p = {{"name", name},
            {"value", ArgString(args, "value")},
            {"path", path},
            {"secure", ArgBool(args, "secure")},
            {"httpOnly", ArgBool(args, "httpOnly")}};
  // An absent domain is left out of the request rather than sent as an empty string.
  if (std::string d = ArgString(args, "domain"); !d.empty()) p["domain"] = d;
  Json r = KV_TRY(WrapErr(tab.page.Call(ctx, "Network.setCookie", p), "set_cookie failed"));
  // Older browsers answer a refused cookie with success false instead of an error.
  if (r.contains("success") && r["success"] == false) return Err("set_cookie failed: the browser refused the cookie");
  return Json{{"status", "ok"}, {"name", name}};
}

Result<Json> BrowserTool::Impl::DoDeleteCookie(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string name = ArgString(args, "name");
  if (name.empty()) return Err("name is required for delete_cookie action");
  Json p = {{"name", name}};
  if (std::string d = ArgString(args, "domain"); !d.empty()) p["domain"] = d;
  KV_TRY(WrapErr(tab.page.Call(ctx, "Network.deleteCookies", p), "delete_cookie failed"));
  return Json{{"status", "ok"}, {"name", name}};
}

// The lock is held just to copy or clear the record, never across the browser call, because the
// listener needs the same lock to record a new dialog. If the call fails, the record stays for
// another try.
Result<Json> BrowserTool::Impl::DoHandleAlert(const Context& ctx, const TabInfo& tab, const Json& args) {
  std::string action = ArgString(args, "alert_action");
  if (action.empty()) action = "accept";
  std::optional<AlertState> rec;
  {
    std::lock_guard lock(listen->alert_mu);
    rec = listen->last_alert;
  }
  // Reading the text leaves the dialog open and the record in place, with empty strings when no
  // dialog is recorded.
  if (action == "get_text")
    return Json{{"status", "ok"}, {"text", rec ? rec->message : ""}, {"type", rec ? rec->type : ""}};
  // Every action other than "dismiss" accepts the dialog.
  Json p = {{"accept", action != "dismiss"}};
  if (std::string text = ArgString(args, "text"); !text.empty()) p["promptText"] = text;
  KV_TRY(WrapErr(tab.page.Call(ctx, "Page.handleJavaScriptDialog", p), "handle_alert failed"));
  std::string message;
  {
    std::lock_guard lock(listen->alert_mu);
    if (listen->last_alert) message = listen->last_alert->message;
    listen->last_alert.reset();
  }
  return Json{{"status", "ok"}, {"action", action}, {"text", message}};
}

// The key is stored as script source for window.frames[...]: the number 1 becomes 1, the name nav
// becomes a quoted string. Nothing checks here that the frame exists, so a wrong key shows up at
// the next evaluate.
Result<Json> BrowserTool::Impl::DoSwitchFrame(const Json& args) {
  std::lock_guard lock(mu);
  if (active < 0 || active >= static_cast<int>(tabs.size())) return Err("no active tab");
  TabInfo& tab = tabs[static_cast<size_t>(active)];
  constexpr std::string_view kNote = "evaluate runs inside this frame; click/type still target main frame";
  const Json* f = args.is_object() && args.contains("frame") ? &args["frame"] : nullptr;
  if (!f || f->is_null()) {
    tab.frame.clear();
    return Json{{"status", "ok"}, {"frame", "main"}};
  }
  if (f->is_number()) {
    // Clamping first keeps the cast within int64 range, and fractions are dropped: 2.9 selects
    // frame 2.
    const int64_t index = static_cast<int64_t>(std::trunc(std::clamp(f->get<double>(), -1e15, 1e15)));
    tab.frame = std::to_string(index);
    return Json{{"status", "ok"}, {"frame", index}, {"note", kNote}};
  }
  if (f->is_string()) {
    const std::string name = f->get<std::string>();
    const std::string lower = base::ToLower(name);
    // One frame key is kept, not a path, so "parent" leads to the main document just as "main"
    // does. Case is ignored.
    if (lower == "parent" || lower == "default" || lower == "main") {
      tab.frame.clear();
      return Json{{"status", "ok"}, {"frame", "main"}};
    }
    tab.frame = browser::ScriptString(name);
    return Json{{"status", "ok"}, {"frame", name}, {"note", kNote}};
  }
  return Err("invalid frame identifier: must be integer index, string name, or 'parent'/'default'");
}

}  // namespace kelvanto::tools
