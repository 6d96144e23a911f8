#pragma once
// The small services: the window layout and the log viewer.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_layout.h"
#include "app/config_service.h"
#include "app/service.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/log_file.h"
#include "base/time.h"

namespace kelvanto::app {

// Panel widths and the like, kept in the configuration's "app.ui".
class LayoutService final : public Service {
 public:
  explicit LayoutService(ConfigService& config) : config_(config) {}
  void Register(rpc::Bindings& b) override;

  AppUILayoutState GetUILayout() const;
  // Live at once; saved to the file (a failed save is reported, the layout stays live).
  Result<AppUILayoutState> SaveUILayout(const AppUILayoutState& state);

 private:
  ConfigService& config_;
};

// The daily log files: set up at start-up, read by the page's log viewer, closed last (by
// the App, after the last record of shutdown, so it is not a Stop step).
class LogService final : public Service {
 public:
  LogService(const ConfigService& config, const base::Clock* clock) : config_(config), clock_(clock) {}
  void Register(rpc::Bindings& b) override;
  // Sets the log file up as the live configuration says.
  void Start(const Context& ctx) override;
  // Records go to the new user's folder from now on.
  void OnUserSwitch(const Context& ctx, std::string_view user) override;

  void Setup(const config::Config& cfg);
  // After a user switch: records go to the new current user's folder from now on; the
  // previous file is closed. When the new file cannot be set up, to the error stream only.
  void SwitchUser(const config::Config& cfg);
  // Nothing reaches the file after this.
  void Close();

  std::vector<std::string> LogDates() const;
  Result<std::string> GetLogs(std::string_view date, int64_t limit, std::string_view level) const;
  Status ClearLogs();
  std::string GetLogPath() const;

 private:
  std::shared_ptr<log::LogManager> manager() const;
  const ConfigService& config_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::shared_ptr<log::LogManager> mgr_;
};

}  // namespace kelvanto::app
