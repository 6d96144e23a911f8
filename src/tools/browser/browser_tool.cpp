#include "tools/browser/browser_tool.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "tools/browser/tool_impl.h"

namespace kelvanto::tools {

namespace {

constexpr const char* kActions[] = {
    "navigate",   "click",        "double_click", "right_click", "hover",       "type",       "press_key",
    "extract",    "screenshot",   "scroll",       "wait",        "evaluate",    "get_links",  "upload_file",
    "get_cookies", "set_cookie",  "delete_cookie", "handle_alert", "switch_frame", "new_tab", "switch_tab",
    "close_tab",  "get_tabs",     "snapshot",     "get_text",    "diagnostics", "close"};

constexpr std::string_view kDescription =
    R"(Control a headless Chromium browser: navigate pages, click, double-click, right-click and hover, fill forms, take screenshots, scroll, wait for elements, run JavaScript, manage cookies, answer dialogs, work inside iframes, use several tabs, upload files and report diagnostics.

Connection model:
- The tool first tries a Chrome remote-debugging endpoint that has been configured (or, when allowed, one detected on the debug port).
- When none is available that is not a problem of the environment: the tool launches its own headless Chrome.
- Do not conclude that the tool is unusable because the user's normal Chrome runs without --remote-debugging-port.
- "context canceled" means the agent's or the tool's context was cancelled or expired: a cancelled attempt, not proof that Chrome is missing or broken.

Actions:
- navigate: open a URL. Parameters: url (required).
- click: click an element. Parameters: selector (required).
- double_click: double-click an element. Parameters: selector (required).
- right_click: right-click an element. Parameters: selector (required).
- hover: move the mouse over an element (hover state). Parameters: selector (required).
- type: type text into an input. Parameters: selector, text (required); clear (optional).
- press_key: press a key (Enter, Tab, Escape, ArrowUp and the like) or type a character. Parameters: key (required); selector (optional).
- extract: text, HTML or an attribute of elements. Parameters: selector (required); mode (text, html, attr); attribute (when mode is attr).
- screenshot: take a screenshot. Parameters: selector, fullPage (optional).
- scroll: scroll the page. Parameters: direction (down, up, top, bottom); amount (pixels, default 500); selector (optional, scroll it into view).
- wait: wait for an element to appear. Parameters: selector (required); timeout (seconds, optional).
- evaluate: execute JavaScript. Parameters: expression (required).
- get_links: all links of the page. Parameters: selector (optional, limits the scope).
- upload_file: put a file into a file input. Parameters: selector, file_path (required).
- get_cookies: all browser cookies. No parameters.
- set_cookie: set a cookie. Parameters: name, value (required); domain, path, httpOnly, secure (optional).
- delete_cookie: delete a cookie. Parameters: name (required); domain (optional).
- handle_alert: accept or dismiss a JavaScript dialog, or read its text. Parameters: alert_action (accept, dismiss, get_text); text (optional, for prompt dialogs).
- switch_frame: switch script evaluation to an iframe. Parameters: frame (index number, name, or "parent"/"default" to go back).
- new_tab: open a new tab. Parameters: url (optional).
- switch_tab: make a tab active by index. Parameters: index (required, 0-based).
- close_tab: close a tab by index. Parameters: index (optional; the active tab when omitted).
- get_tabs: list all open tabs. No parameters.
- snapshot: structured summary of the page: URL, title, interactive elements with CSS selectors and visible text. Call it first after navigating. No parameters.
- get_text: visible text of the page or of one element. Parameters: selector (optional, default the body).
- diagnostics: tool state, connection mode, debug-port reachability, console logs and network requests. Parameters: clear (optional, empties the logs after returning them).
- close: close the browser. No parameters.

IMPORTANT: after navigating to a new page, always call "snapshot" first to discover the available elements, their selectors and the visible text; never guess selectors.
IMPORTANT: read pages with "snapshot" (interactive elements and text), "get_text" (text of one element) and "extract" (precise CSS-selected content).)";

Json Prop(const char* type, const char* desc) { return Json{{"type", type}, {"description", desc}}; }

}  // namespace

std::string ArgString(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> ArgNumber(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool ArgBool(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string Q(std::string_view s) { return base::Quote(s); }

std::pair<int, int> ParseViewport(std::string_view text) {
  int w = 1280, h = 800;
  if (!text.empty()) std::sscanf(std::string(text).c_str(), "%dx%d", &w, &h);
  return {w, h};
}

std::string CompleteURL(std::string_view url) {
  if (url.empty() || url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return "https://" + std::string(url);
}

BrowserTool::BrowserTool(BrowserConfig cfg, BrowserToolOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->opts = std::move(options);
}

BrowserTool::~BrowserTool() { Shutdown(); }

std::string BrowserTool::Description() const { return std::string(kDescription); }

Json BrowserTool::Schema() const {
  Json actions = Json::array();
  for (const char* a : kActions) actions.push_back(a);
  Json props = Json::object();
  props["action"] = {{"type", "string"}, {"enum", actions}, {"description", "The browser action to perform"}};
  props["url"] = Prop("string", "URL to navigate to");
  props["selector"] = Prop("string", "CSS selector for target element");
  props["text"] = Prop("string", "Text to type or prompt text for dialogs");
  props["clear"] = Prop("boolean", "Clear the input before typing / clear diagnostics logs after returning");
  props["key"] = Prop("string", "Key name to press (Enter, Tab, Escape, ArrowUp, ArrowDown, etc.) or a character");
  props["mode"] = {{"type", "string"}, {"enum", {"text", "html", "attr"}},
                   {"description", "Extraction mode (for extract action, default: text)"}};
  props["attribute"] = Prop("string", "Attribute name to extract (when mode=attr)");
  props["expression"] = Prop("string", "JavaScript expression to evaluate");
  props["direction"] = {{"type", "string"}, {"enum", {"down", "up", "top", "bottom"}}, {"description", "Scroll direction"}};
  props["amount"] = Prop("integer", "Scroll amount in pixels (default 500)");
  props["timeout"] = Prop("integer", "Timeout in seconds");
  props["fullPage"] = Prop("boolean", "Take a full-page screenshot");
  props["file_path"] = Prop("string", "Absolute path of the file to upload");
  props["name"] = Prop("string", "Cookie name");
  props["value"] = Prop("string", "Cookie value");
  props["domain"] = Prop("string", "Cookie domain");
  props["path"] = Prop("string", "Cookie path");
  props["httpOnly"] = Prop("boolean", "Set HttpOnly flag on cookie");
  props["secure"] = Prop("boolean", "Set Secure flag on cookie");
  props["alert_action"] = {{"type", "string"}, {"enum", {"accept", "dismiss", "get_text"}},
                           {"description", "How to handle the JavaScript dialog"}};
  props["frame"] = {{"description", "Frame to switch to: integer index, string name, or 'parent'/'default'"}};
  props["index"] = Prop("integer", "Tab index (0-based) for switch_tab/close_tab");
  return Json{{"type", "object"}, {"properties", props}, {"required", {"action"}}};
}

std::optional<TabInfo> BrowserTool::Impl::ActiveTab() const {
  std::lock_guard lock(mu);
  if (tabs.empty() || active < 0 || active >= static_cast<int>(tabs.size())) return std::nullopt;
  return tabs[static_cast<size_t>(active)];
}

Result<Json> BrowserTool::Execute(const Context& ctx, const Json& args) const {
  // Replies of an attached endpoint are read with typed accessors; one of the wrong shape
  // becomes the call's error instead of an exception.
  try {
    return Dispatch(ctx, args);
  } catch (const Json::exception& e) {
    return Err("browser: unexpected devtools reply: {}", e.what());
  }
}

Result<Json> BrowserTool::Dispatch(const Context& ctx, const Json& args) const {
  const std::string action = ArgString(args, "action");
  if (action.empty()) return Err("action is required");
  Impl& s = *impl_;
  if (action == "close") return s.DoClose();
  if (action == "get_tabs") return s.DoGetTabs();
  if (action == "diagnostics") return s.DoDiagnostics(args);

  if (auto st = s.EnsureBrowserSafe(ctx); !st) return std::unexpected(wrap(st.error(), "failed to start browser"));
  std::optional<TabInfo> tab = s.ActiveTab();
  if (!tab) return Err("no active browser tab");

  int64_t seconds;
  {
    std::lock_guard lock(s.mu);
    seconds = s.cfg.timeout;
  }
  if (auto t = ArgNumber(args, "timeout"); t && *t > 0) seconds = static_cast<int64_t>(std::trunc(std::min(*t, 1e9)));
  // The action context: the caller's, with the action's deadline, also ended when the tab
  // closes; cancelled on return.
  auto [actx, cancel] = ctx.WithTimeout(std::chrono::seconds(seconds)).WithCancel();
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } on_return{cancel};
  std::stop_callback tab_gone(tab->ctx.StopToken(), cancel);

  const Json& a = args;
  if (action == "navigate") return s.DoNavigate(actx, *tab, a);
  if (action == "click") return s.DoClick(actx, *tab, a);
  if (action == "double_click") return s.DoDoubleClick(actx, *tab, a);
  if (action == "right_click") return s.DoRightClick(actx, *tab, a);
  if (action == "hover") return s.DoHover(actx, *tab, a);
  if (action == "type") return s.DoType(actx, *tab, a);
  if (action == "press_key") return s.DoPressKey(actx, *tab, a);
  if (action == "extract") return s.DoExtract(actx, *tab, a);
  if (action == "screenshot") return s.DoScreenshot(actx, *tab, a);
  if (action == "scroll") return s.DoScroll(actx, *tab, a);
  if (action == "wait") return s.DoWait(actx, *tab, a);
  if (action == "evaluate") return s.DoEvaluate(actx, *tab, a);
  if (action == "get_links") return s.DoGetLinks(actx, *tab, a);
  if (action == "upload_file") return s.DoUploadFile(actx, *tab, a);
  if (action == "get_cookies") return s.DoGetCookies(actx, *tab);
  if (action == "set_cookie") return s.DoSetCookie(actx, *tab, a);
  if (action == "delete_cookie") return s.DoDeleteCookie(actx, *tab, a);
  if (action == "handle_alert") return s.DoHandleAlert(actx, *tab, a);
  if (action == "switch_frame") return s.DoSwitchFrame(a);
  if (action == "new_tab") return s.DoNewTab(a);
  if (action == "switch_tab") return s.DoSwitchTab(a);
  if (action == "close_tab") return s.DoCloseTab(a);
  if (action == "snapshot") return s.DoSnapshot(actx, *tab);
  if (action == "get_text") return s.DoGetText(actx, *tab, a);
  return Err("unknown action: {}", action);
}

std::optional<AlertState> BrowserTool::WaitForDialog(const Context& ctx) const {
  auto& l = *impl_->listen;
  std::stop_callback wake(ctx.StopToken(), [&l] {
    std::lock_guard g(l.alert_mu);
    l.alert_cv.notify_all();
  });
  std::unique_lock lock(l.alert_mu);
  while (!l.last_alert && !ctx.Done()) {
    if (auto d = ctx.Deadline())
      l.alert_cv.wait_until(lock, *d);
    else
      l.alert_cv.wait(lock);
  }
  return l.last_alert;
}

}  // namespace kelvanto::tools
