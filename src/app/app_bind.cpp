// The methods bound to the user interface: argument decoding and result encoding around the
// App's own methods.
#include "app/app.h"
#include "app/app_logs.h"

namespace kelvanto::app {

using base::Json;

namespace {

// The error moves through as it is, so the page gets the App method's own text; a value goes
// through Json's constructor, so T must be a type Json can be built from, such as the vector of
// dates or a string.
template <class T>
Result<Json> ToJson(Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Json(std::move(*r));
}

// A Status carries no value, so success is answered with null and only a failure has something to
// tell.
Result<Json> Done(Status s) {
  if (!s) return std::unexpected(std::move(s).error());
  return Json(nullptr);
}

}  // namespace

// The app:: prefix is needed here and in the wrappers below: an unqualified LogDates() would find
// this member first and call itself without end.
std::vector<std::string> App::LogDates() const { return app::LogDates(); }

Result<std::string> App::GetLogs(std::string_view date, int64_t limit, std::string_view level) const {
  return app::GetLogs(date, limit, level, hooks_.clock);
}

Status App::ClearLogs() { return app::ClearLogs(logManager().get()); }

std::string App::GetLogPath() const { return app::GetLogPath(); }

// The handlers capture this, so the App must outlive the last call made through b. Arguments
// arrive as one JSON array and are picked by position, counted from 0.
void App::RegisterBindings(Bindings& b) {
  // The version fixed when the program is built; the page shows it.
  b.Bind("GetAppVersion", [this](const Json&) -> Result<Json> { return Json(Version()); });

  // Configuration and environment.
  b.Bind("GetConfig", [this](const Json&) -> Result<Json> { return GetConfig(); });
  b.Bind("SaveConfig", [this](const Json& args) { return SaveConfig(ArgJson(args, 0)); });
  b.Bind("ReloadConfig", [this](const Json&) { return ReloadConfig(); });
  b.Bind("CheckEnvironment", [this](const Json&) -> Result<Json> { return CheckEnvironment(); });
  b.Bind("ListAvailableModels", [this](const Json&) -> Result<Json> { return ListAvailableModels(); });
  b.Bind("BrowserStatus", [this](const Json&) -> Result<Json> { return BrowserStatus(); });
  b.Bind("LaunchBrowser", [this](const Json&) { return LaunchBrowser(); });
  b.Bind("CloseBrowser", [this](const Json&) -> Result<Json> {
    CloseBrowser();
    return Json(nullptr);
  });
  b.Bind("SetBrowserEnabled", [this](const Json& args) -> Result<Json> {
    // KV_TRY ends the handler with the decoding error, so a bad argument never reaches the setter.
    bool enabled = KV_TRY(ArgBool(args, 0));
    SetBrowserEnabled(enabled);
    return Json(nullptr);
  });
  b.Bind("IsBrowserEnabled", [this](const Json&) -> Result<Json> { return IsBrowserEnabled(); });

  // The application's own chat session.
  b.Bind("ResetChat", [this](const Json& args) -> Result<Json> {
    std::string bot_id = KV_TRY(ArgString(args, 0));
    ResetChat(bot_id);
    return Json(nullptr);
  });
  b.Bind("SessionInfo", [this](const Json&) -> Result<Json> { return SessionInfo(); });

  // Window layout.
  b.Bind("GetUILayout", [this](const Json&) -> Result<Json> { return Json(GetUILayout()); });
  b.Bind("SaveUILayout", [this](const Json& args) -> Result<Json> {
    AppUILayoutState state;
    // The label counts from one for the reader of the error, while ArgJson counts from zero: index
    // 0 is "argument 1".
    KV_TRY(DecodeJson(ArgJson(args, 0), state, "argument 1"));
    return ToJson(SaveUILayout(state));
  });

  // Provider model lists.
  b.Bind("DiscoverProviderModels", [this](const Json& args) -> Result<Json> {
    std::string provider = KV_TRY(ArgString(args, 0));
    std::string base_url = KV_TRY(ArgString(args, 1));
    std::string api_key = KV_TRY(ArgString(args, 2));
    return ToJson(DiscoverProviderModels(provider, base_url, api_key));
  });

  // Logs.
  b.Bind("LogDates", [this](const Json&) -> Result<Json> { return Json(LogDates()); });
  b.Bind("GetLogs", [this](const Json& args) -> Result<Json> {
    // The three arguments are decoded in order before any log is read; the first that fails
    // decides the error.
    std::string date = KV_TRY(ArgString(args, 0));
    int64_t limit = KV_TRY(ArgInt(args, 1));
    std::string level = KV_TRY(ArgString(args, 2));
    return ToJson(GetLogs(date, limit, level));
  });
  b.Bind("ClearLogs", [this](const Json&) { return Done(ClearLogs()); });
  b.Bind("GetLogPath", [this](const Json&) -> Result<Json> { return GetLogPath(); });
}

}  // namespace kelvanto::app
