/*
 * Serves the window layout from the configuration and the log viewer from the daily log files. The
 * layout calls keep no state of their own. The log service holds the current log manager, which
 * Setup stores first and SwitchUser later replaces; mu_ guards only that pointer, and other
 * methods take a shared copy through manager().
 */
#include "app/small_services.h"

#include <utility>

#include "app/app_logs.h"
#include "base/json.h"
#include "base/text.h"
#include "rpc/binder.h"

namespace kelvanto::app {

using base::Json;

void LayoutService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GetUILayout", this, &LayoutService::GetUILayout);
  rpc::Bind(b, "SaveUILayout", this, &LayoutService::SaveUILayout);
}

AppUILayoutState LayoutService::GetUILayout() const {
  auto cfg = config_.LiveConfig();
  return uiLayoutStateFromConfig(cfg.get());
}

Result<AppUILayoutState> LayoutService::SaveUILayout(const AppUILayoutState& state) {
  // The new state is merged inside the update callback, into the layout found there, and the reply
  // is built from the configuration that came back, not from the page's input.
  auto saved = KV_TRY(config_.UpdateAndSave(
      [&](config::Config& cfg) { cfg.app.ui = applyUILayoutState(cfg.app.ui, state); }, "save ui layout"));
  return uiLayoutStateFromConfig(saved.get());
}

void LogService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "LogDates", this, &LogService::LogDates);
  rpc::Bind(b, "GetLogs", this, &LogService::GetLogs);
  rpc::Bind(b, "ClearLogs", this, &LogService::ClearLogs);
  rpc::Bind(b, "GetLogPath", this, &LogService::GetLogPath);
}

void LogService::Start(const Context&) { Setup(*config_.LiveOrDefault()); }

void LogService::OnUserSwitch(const Context&, std::string_view) { SwitchUser(*config_.LiveOrDefault()); }

void LogService::Setup(const config::Config& cfg) {
  auto mgr = SetupLogging(cfg, clock_);
  std::lock_guard lock(mu_);
  mgr_ = std::move(mgr);
}

void LogService::SwitchUser(const config::Config& cfg) {
  auto mgr = SetupLogging(cfg, clock_);
  if (!mgr) log::Install(nullptr);  // never keep writing into the previous user's folder
  std::shared_ptr<log::LogManager> previous;
  {
    std::lock_guard lock(mu_);
    // The swap happens under the lock, the closing after it: by then manager() hands out the new
    // manager, or null when set-up failed.
    previous = std::exchange(mgr_, std::move(mgr));
  }
  if (previous) previous->Close();
}

void LogService::Close() {
  if (auto mgr = manager()) mgr->Close();
}

std::shared_ptr<log::LogManager> LogService::manager() const {
  // Returning a copy of the pointer keeps the manager alive for the caller even if a user switch
  // replaces it meanwhile.
  std::lock_guard lock(mu_);
  return mgr_;
}

std::vector<std::string> LogService::LogDates() const { return app::LogDates(); }

Result<std::string> LogService::GetLogs(std::string_view date, int64_t limit, std::string_view level) const {
  return app::GetLogs(date, limit, level, clock_);
}

// The temporary pointer lives until the call returns, so the raw pointer stays valid throughout;
// it is null when no manager is set up.
Status LogService::ClearLogs() { return app::ClearLogs(manager().get()); }

std::string LogService::GetLogPath() const { return app::GetLogPath(); }

}  // namespace kelvanto::app
