#pragma once
// The browser tool's state, shared by the files that implement its actions.
//
// Locks: `mu` guards cfg, the allocator, the tab list, the active index and each tab's frame;
// the listener state (logs, network log, last dialog) has one lock per record and is shared
// with the page listeners, which run on the DevTools reader thread and never take `mu`.
// Never hold two of the inner locks at once; take `mu` first when both are needed.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "browser/cdp_client.h"
#include "browser/chromium.h"
#include "browser/page.h"
#include "tools/browser/browser_tool.h"

namespace kelvanto::tools {

using base::Json;

inline constexpr size_t kMaxLogRecords = 200;

struct ConsoleEntry {
  std::string level;
  std::string message;
  base::SysTime ts;
};

struct NetEntry {
  std::string method;
  std::string url;
  int64_t status = 0;
  base::SysTime ts;
};

// What the page listeners fill; outlives the tool while a listener may still run.
struct ListenerState {
  std::mutex alert_mu;
  std::condition_variable alert_cv;
  std::optional<AlertState> last_alert;
  std::mutex logs_mu;
  std::deque<ConsoleEntry> console;
  std::mutex net_mu;
  std::deque<NetEntry> net;

  void OnEvent(const browser::CdpEvent& e);
  void Clear();

 private:
  void Record(const browser::CdpEvent& e);
};

// The browser a start produced: a launched process or an attachment, and its connection.
struct Allocator {
  std::shared_ptr<browser::CdpClient> cdp;
  std::unique_ptr<browser::ChromiumProcess> process;  // null when attached
  ~Allocator();
};

struct TabInfo {
  Context ctx = Context::Background();
  std::function<void()> cancel;  // ends ctx and closes the tab
  browser::Page page;
  std::string target_id;
  std::string url;
  std::string frame;  // frame reference for evaluate; "" for the main frame
  uint64_t listener = 0;
};

// Arguments: a value of the wrong JSON type counts as absent.
std::string ArgString(const Json& args, const char* key);
std::optional<double> ArgNumber(const Json& args, const char* key);
bool ArgBool(const Json& args, const char* key);
// The error of r wrapped as "<what>: <cause>"; the value unchanged.
template <class T>
Result<T> WrapErr(Result<T> r, const char* what) {
  if (!r) return std::unexpected(wrap(r.error(), "{}", what));
  return r;
}
// Go's %q of a selector or key.
std::string Q(std::string_view s);

struct BrowserTool::Impl {
  BrowserConfig cfg;
  BrowserToolOptions opts;
  mutable std::mutex mu;
  std::shared_ptr<Allocator> alloc;
  std::vector<TabInfo> tabs;
  int active = 0;
  std::shared_ptr<ListenerState> listen = std::make_shared<ListenerState>();

  // lifecycle.cpp
  Status EnsureBrowserSafe(const Context& ctx);
  Status EnsureBrowser(const Context& ctx);
  void CloseLocked();
  Json DoClose();
  // Opens (or, for a launched browser's first page, adopts) a page target and attaches to
  // it with its listener and domains. Caller holds `mu` or owns `alloc` alone.
  Result<TabInfo> OpenTab(const Context& ctx, const std::shared_ptr<Allocator>& alloc, bool adopt_first);
  std::optional<TabInfo> ActiveTab() const;

  // tabs.cpp
  Result<Json> DoNewTab(const Json& args);
  Result<Json> DoSwitchTab(const Json& args);
  Result<Json> DoCloseTab(const Json& args);
  Json DoGetTabs();
  Json DoDiagnostics(const Json& args);
  // The bound for reads of a tab's address and title: the action time-out.
  Context ReadContext(const TabInfo& tab) const;

  // input_actions.cpp
  Result<Json> DoNavigate(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoClick(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoDoubleClick(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoRightClick(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoHover(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoType(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoPressKey(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoScroll(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoWait(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoUploadFile(const Context& ctx, const TabInfo& tab, const Json& args);
  // Every way of setting a file input asks this first: ok unless the path (as given or made
  // absolute) is one of the sensitive files the previews never hand out either.
  Status AllowFileForPage(std::string_view path) const;

  // read_actions.cpp
  Result<Json> DoExtract(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoGetLinks(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoSnapshot(const Context& ctx, const TabInfo& tab);
  Result<Json> DoGetText(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoScreenshot(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoEvaluate(const Context& ctx, const TabInfo& tab, const Json& args);

  // page_state_actions.cpp
  Result<Json> DoGetCookies(const Context& ctx, const TabInfo& tab);
  Result<Json> DoSetCookie(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoDeleteCookie(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoHandleAlert(const Context& ctx, const TabInfo& tab, const Json& args);
  Result<Json> DoSwitchFrame(const Json& args);
};

// The page's address and title on the context; "" for what could not be read.
std::pair<std::string, std::string> CurrentPageMeta(const Context& ctx, const browser::Page& page);
// Sends the element-centre script; x and y in viewport pixels.
Result<std::pair<double, double>> ElementCenter(const Context& ctx, const browser::Page& page,
                                                std::string_view selector);

}  // namespace kelvanto::tools
