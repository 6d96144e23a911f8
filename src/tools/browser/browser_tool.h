#pragma once
// The agent tool "browser": drives a Chromium-family browser over the DevTools protocol
// (navigation, pointer and key input, page reading, screenshots, scripts, cookies, dialogs,
// frames, tabs and its own diagnostics). Nothing in the application constructs it yet; its
// owner closes it with Shutdown.
//
//   tools::BrowserTool tool(tools::BrowserConfig{.headless = true, .timeout = 30});
//   Json r = KV_TRY(tool.Execute(ctx, {{"action", "navigate"}, {"url", "http://127.0.0.1:8080/"}}));
//   tool.Shutdown();
//
// The browser starts on the first action that needs one: attached to `remote_debug_url`
// when set, to a browser found on the debug port only when `attach_detected` says so (that
// is the user's own browser, with its logins), otherwise launched on a profile of its own.
//
// Threads: Execute and every other member may be called from any thread at once. A start
// holds the tool's lock, so concurrent first actions share one browser.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "tools/tool.h"

namespace kelvanto::tools {

struct BrowserConfig {
  bool headless = true;
  int64_t timeout = 30;          // seconds per action; 0 would expire every action at once
  std::string viewport;          // "<width>x<height>"; 1280x800 when empty
  std::string user_agent;
  bool disable_gpu = false;
  bool no_sandbox = false;       // also added when running as root, where Chromium needs it
  int64_t screenshot_scale = 0;  // carried; nothing reads it
  std::string remote_debug_url;  // DevTools WebSocket address to attach to
  std::string user_data_dir;     // persistent profile of a launched browser
  int64_t debug_port = 0;        // probed for a running browser; 9222 when 0 or less
  bool attach_detected = false;  // attach to a browser found on the debug port
};

// Limits and environment a test or benchmark may replace.
struct BrowserToolOptions {
  std::chrono::milliseconds start_watchdog{45'000};
  std::chrono::milliseconds announce_limit{30'000};
  std::chrono::milliseconds probe_limit{800};
  std::chrono::milliseconds retry_pause{1'000};
  std::chrono::milliseconds click_settle{300};
  std::string executable;  // empty: the search of ResolveChromeExecPath
  std::string temp_root;   // where temporary profiles go; empty: $TMPDIR or /tmp
  // The application's data folders, never uploaded (with the other sensitive paths).
  std::vector<std::string> data_dirs;
};

struct AlertState {
  std::string message;
  std::string type;
};

class BrowserTool : public Tool {
 public:
  explicit BrowserTool(BrowserConfig cfg = {}, BrowserToolOptions options = {});
  ~BrowserTool() override;  // closes the browser

  std::string Description() const override;
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "browser"; }
  Json Schema() const override;

  void Shutdown();
  bool IsRunning() const;
  BrowserConfig Config() const;
  // Closes a running browser, then stores the address: the next action attaches to it.
  void SetRemoteDebugURL(std::string url);
  void ClearRemoteDebugURL();
  // An empty folder clears it; a port above 0 replaces the debug port.
  void SetUserDataDir(std::string dir, int64_t port);

  // Waits until a page dialog is recorded or the context ends; the record, if any. For
  // callers that open a dialog asynchronously and then answer it.
  std::optional<AlertState> WaitForDialog(const Context& ctx) const;

  struct Impl;

 private:
  Result<Json> Dispatch(const Context& ctx, const Json& args) const;
  std::unique_ptr<Impl> impl_;
};

// The width and height of a viewport text read as "%dx%d": whatever part parses replaces
// 1280 and 800.
std::pair<int, int> ParseViewport(std::string_view text);
// "https://" in front of a non-empty URL that starts with neither "http://" nor "https://".
std::string CompleteURL(std::string_view url);
// A console argument's value as Go's %v prints it (1e+06, <nil>).
std::string FormatConsoleValue(const Json& value);

}  // namespace kelvanto::tools
