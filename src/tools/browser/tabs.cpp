// Tabs, the page listener and diagnostics.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "tools/browser/tool_impl.h"

namespace kelvanto::tools {

namespace {

// Manages the tab list, records page events and reports the browser's condition. DevTools events
// reach ListenerState::OnEvent, and Record files them as console lines, network requests or the
// last dialog, each under its own lock; the two logs drop their oldest entries beyond
// kMaxLogRecords. DoDiagnostics later copies those logs out and can empty them. The tab actions
// keep active pointing at a valid entry of tabs under mu, and address reads go through ReadContext
// so that they end in bounded time.
template <class T>
void KeepNewest(std::deque<T>& d) {
  while (d.size() > kMaxLogRecords) d.pop_front();
}

}  // namespace

// Turns a console argument into text: strings go bare, null becomes <nil>, objects and arrays
// become JSON, and numbers follow the rule below.
std::string FormatConsoleValue(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    if (d == 0) return std::signbit(d) ? "-0" : "0";
    // Shortest digits that read back exactly; exponent form for exponents < -4 or >= 21 is
    // what JavaScript does, but the record follows the %v form: >= 6 or < -4.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, end);
    const auto e = sci.find('e');
    const int exp = std::stoi(sci.substr(e + 1));
    // 1500000 is 1.5e+06 in scientific form, so exponent 6 keeps that form; 100000 has exponent 5
    // and is written out as 100000, and 0.25 stays 0.25.
    if (exp < -4 || exp >= 6) {
      std::string mant = sci.substr(0, e);
      std::string ex = sci.substr(e + 1);
      const char sign = ex[0] == '-' ? '-' : '+';
      if (ex[0] == '-' || ex[0] == '+') ex = ex.substr(1);
      if (ex.size() < 2) ex = "0" + ex;
      return mant + "e" + sign + ex;
    }
    auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, end2);
  }
  return base::DumpJson(v);
}

void ListenerState::OnEvent(const browser::CdpEvent& e) {
  // Events come from whatever answers on the browser's address; a malformed one is dropped.
  if (!e.params.is_object()) return;
  // A field of an unexpected type makes the JSON library throw. Catching it here loses that one
  // event and keeps the exception out of the connection's callback.
  try {
    Record(e);
  } catch (const Json::exception&) {
  }
}

void ListenerState::Record(const browser::CdpEvent& e) {
  const Json& p = e.params;
  if (e.method == "Runtime.consoleAPICalled") {
    std::vector<std::string> parts;
    for (const Json& arg : p.value("args", Json::array())) {
      if (!arg.is_object()) continue;
      // A plain value comes first, then the description that objects and functions carry. An
      // argument with neither, such as undefined, adds nothing, so console.log("n", 3) is recorded
      // as "n 3".
      if (auto v = arg.find("value"); v != arg.end()) {
        parts.push_back(FormatConsoleValue(*v));
      } else if (auto d = arg.find("description"); d != arg.end() && d->is_string() && !d->get<std::string>().empty()) {
        parts.push_back(d->get<std::string>());
      } else if (arg.value("subtype", "") == "null") {
        parts.push_back("<nil>");
      }
    }
    // Taken after the arguments are formatted, so readers of the log do not wait for that work.
    std::lock_guard lock(logs_mu);
    console.push_back({p.value("type", ""), base::Join(parts, " "), std::chrono::system_clock::now()});
    KeepNewest(console);
  } else if (e.method == "Page.javascriptDialogOpening") {
    std::lock_guard lock(alert_mu);
    // Just the newest dialog is kept; DoHandleAlert reads it and clears it once the dialog is
    // answered.
    last_alert = AlertState{p.value("message", ""), p.value("type", "")};
    alert_cv.notify_all();
  } else if (e.method == "Network.requestWillBeSent") {
    const Json& req = p.value("request", Json::object());
    std::lock_guard lock(net_mu);
    // Status 0 marks a request that has no answer yet, which the response branch relies on.
    net.push_back({req.value("method", ""), req.value("url", ""), 0, std::chrono::system_clock::now()});
    KeepNewest(net);
  } else if (e.method == "Network.responseReceived") {
    const Json& resp = p.value("response", Json::object());
    const std::string url = resp.value("url", "");
    const int64_t status = static_cast<int64_t>(resp.value("status", 0.0));
    std::lock_guard lock(net_mu);
    // Responses are matched by address, newest unanswered request first. One without a match, for
    // example because its request has already been dropped from the log, is ignored.
    for (auto it = net.rbegin(); it != net.rend(); ++it)
      if (it->url == url && it->status == 0) {
        it->status = status;
        break;
      }
  }
}

// Derived from the tab's context, so canceling the tab ends its reads too. A time-out of zero or
// less counts as one second.
Context BrowserTool::Impl::ReadContext(const TabInfo& tab) const {
  // Address and title reads are bounded by the action time-out, so a page that never
  // loads, or one held by an open dialog, cannot stall the tool.
  return tab.ctx.WithTimeout(std::chrono::seconds(std::max<int64_t>(1, cfg.timeout)));
}

// Opens a tab and makes it active under mu, then loads the page with the lock released, so a slow
// site does not hold up other tab actions.
Result<Json> BrowserTool::Impl::DoNewTab(const Json& args) {
  TabInfo tab;
  int index;
  Context read_ctx = Context::Background();
  {
    std::lock_guard lock(mu);
    if (!alloc || tabs.empty()) return Err("browser not started");
    if (!tabs[0].page.valid()) return Err("browser root tab context is unavailable");
    // The new tab has no context yet, so the first tab's bounds its creation and the enable calls
    // below, all within one time limit.
    read_ctx = ReadContext(tabs[0]);
    tab = KV_TRY(OpenTab(read_ctx, alloc, false));
    tabs.push_back(tab);
    index = static_cast<int>(tabs.size()) - 1;
    active = index;
  }
  // Failures are ignored: the tab still works, but the matching events may not be recorded.
  for (const char* domain : {"Network.enable", "Runtime.enable", "Page.enable"}) (void)tab.page.Call(read_ctx, domain);
  std::string url;
  if (std::string raw = ArgString(args, "url"); !raw.empty()) {
    const std::string full = CompleteURL(raw);
    Context nav = ReadContext(tab);
    Status st = tab.page.Navigate(nav, full);
    if (st) st = tab.page.WaitFor(nav, "body", browser::Presence::kPresent);
    if (!st) {
      // A failed load is logged and not returned. The tab stays open and active, and the answer
      // has an empty url.
      log::Warn().Err(st.error()).Str("url", base::RedactURL(full)).Msg("browser: new tab navigate failed");
    } else {
      url = tab.page.ReadText(ReadContext(tab), "document.location.toString()");
      if (url.empty()) url = full;
      std::lock_guard lock(mu);
      // Searched by target id because the list may have changed while the lock was free, which
      // would make index point at another tab.
      for (auto& t : tabs)
        if (t.target_id == tab.target_id) t.url = url;
    }
  }
  return Json{{"status", "ok"}, {"tab_index", index}, {"active_tab", index}, {"url", url}};
}

Result<Json> BrowserTool::Impl::DoSwitchTab(const Json& args) {
  auto n = ArgNumber(args, "index");
  if (!n) return Err("index is required for switch_tab action");
  std::lock_guard lock(mu);
  // Fractions are cut off before the range check, so 1.9 selects tab 1.
  const int64_t index = static_cast<int64_t>(std::trunc(*n));
  if (index < 0 || index >= static_cast<int64_t>(tabs.size()))
    return Err("tab index {} out of range (0\u2013{})", index, static_cast<int64_t>(tabs.size()) - 1);
  active = static_cast<int>(index);
  const TabInfo& t = tabs[static_cast<size_t>(index)];
  return Json{{"status", "ok"}, {"active_tab", index}, {"url", t.page.ReadText(ReadContext(t), "document.location.toString()")}};
}

// Closes the given tab, or the active one when no index is passed. The last tab is refused, since
// an empty list would mean that no browser is running.
Result<Json> BrowserTool::Impl::DoCloseTab(const Json& args) {
  std::lock_guard lock(mu);
  if (tabs.size() < 2) return Err("cannot close the only tab; use 'close' action to close the browser");
  int64_t index = active;
  if (auto n = ArgNumber(args, "index")) index = static_cast<int64_t>(std::trunc(*n));
  if (index < 0 || index >= static_cast<int64_t>(tabs.size())) return Err("tab index {} out of range", index);
  // Copied before the erase, because its cancel function is still needed afterwards.
  TabInfo closed = tabs[static_cast<size_t>(index)];
  tabs.erase(tabs.begin() + index);
  if (closed.cancel) closed.cancel();
  const int count = static_cast<int>(tabs.size());
  // Keeps the same tab active where possible. With four tabs and tab 2 active, closing tab 0 makes
  // it 1. Closing the active tab selects the one that moves into its place, or the new last tab if
  // it was at the end.
  if (active >= count)
    active = count - 1;
  else if (index < active)
    active -= 1;
  return Json{{"status", "ok"}, {"closed_tab", index}, {"active_tab", active}};
}

// Each address read has its own time limit and runs under mu, so several stuck tabs add up their
// waits.
Json BrowserTool::Impl::DoGetTabs() {
  std::lock_guard lock(mu);
  Json list = Json::array();
  for (size_t i = 0; i < tabs.size(); ++i)
    list.push_back({{"index", i},
                    {"url", tabs[i].page.ReadText(ReadContext(tabs[i]), "document.location.toString()")},
                    {"active", static_cast<int>(i) == active}});
  return Json{{"status", "ok"}, {"count", tabs.size()}, {"tabs", list}};
}

// Copies the settings and the active tab under mu and lets go before the page reads and the port
// probe, which can be slow.
Json BrowserTool::Impl::DoDiagnostics(const Json& args) {
  // Only a JSON true clears the logs; the string "true" does not.
  const bool clear = args.is_object() && args.contains("clear") && args["clear"] == true;
  BrowserConfig c;
  size_t count;
  int act;
  std::optional<TabInfo> tab;
  {
    std::lock_guard lock(mu);
    c = cfg;
    count = tabs.size();
    act = active;
    if (!tabs.empty() && act >= 0 && act < static_cast<int>(tabs.size())) tab = tabs[static_cast<size_t>(act)];
  }
  Json console = Json::array();
  {
    std::lock_guard lock(listen->logs_mu);
    // Copying and clearing happen under one lock, so no record can slip in between and be lost
    // unseen.
    for (const auto& e : listen->console)
      console.push_back({{"level", e.level}, {"message", e.message}, {"time", base::FormatRFC3339Local(e.ts)}});
    if (clear) listen->console.clear();
  }
  Json network = Json::array();
  {
    std::lock_guard lock(listen->net_mu);
    for (const auto& e : listen->net)
      network.push_back(
          {{"method", e.method}, {"url", e.url}, {"status", e.status}, {"time", base::FormatRFC3339Local(e.ts)}});
    if (clear) listen->net.clear();
  }
  Json page = Json::object();
  if (tab) {
    Context rc = ReadContext(*tab);
    page = {{"url", tab->page.ReadText(rc, "document.location.toString()")},
            {"title", tab->page.ReadText(rc, "document.title")},
            {"active_tab", act},
            {"total_tabs", count}};
  }
  // An unset port is probed as 9222, the customary DevTools port.
  const int64_t port = c.debug_port < 1 ? 9222 : c.debug_port;
  const std::string ws = browser::ProbeDebugWSURL(static_cast<int>(port), opts.probe_limit);
  const bool running = count > 0;
  std::string mode;
  // A remote address outranks a profile directory, in the running and the not running case alike.
  if (running)
    mode = !c.remote_debug_url.empty() ? "remote" : !c.user_data_dir.empty() ? "persistent_headless" : "ephemeral_headless";
  else
    mode = !c.remote_debug_url.empty() ? "remote_configured"
           : !c.user_data_dir.empty()  ? "persistent_headless_configured"
                                       : "not_started";
  Json b = {{"running", running},
            {"mode", mode},
            {"headless", c.headless},
            {"remoteDebugURL", c.remote_debug_url},
            {"userDataDir", c.user_data_dir},
            {"debugPort", port},
            {"debugPortReachable", !ws.empty()},
            {"debugPortWebSocketURL", ws},
            {"attachDetected", c.attach_detected},
            {"remoteDebuggingRequired", false},
            {"note",
             "A normal user Chrome process without --remote-debugging-port does not make this tool unavailable; the "
             "tool can launch its own headless Chrome when needed."}};
  return Json{{"status", "ok"}, {"browser", b}, {"page", page}, {"console_logs", console}, {"network_requests", network}};
}

}  // namespace kelvanto::tools
