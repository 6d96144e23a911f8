#pragma once
// The one application object. The desktop shell (or the headless host) builds it, calls
// its hooks and serves its bound methods to the user interface.
//
// Contract for the shells:
//   App app("Kelvanto", kVersion);
//   app.SetTrayFactory(...);                 // optional, before OnStartup
//   app.RegisterBindings(bindings);          // every bound method
//   app.Events()                             // the hub the shell attaches its event sink to
//   app.OnStartup(shell);                    // once, before the page calls any method
//   bool keep = app.OnBeforeClose();         // true: the close is cancelled (hidden to tray)
//   app.OnShutdown();                        // once, when the shell ends
//   app.QuitApp();  app.ShowMainWindow();  app.HideMainWindowToTray();  app.ShowAboutDialog();
//
// Shared records (the live configuration, the model manager, the agent) are published whole: a reader
// takes the current snapshot once and keeps using it; writers build a new record under one
// writer lock and swap it in. Every method may be called from any thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "app/app_agent.h"
#include "app/app_instance.h"
#include "app/app_layout.h"
#include "app/app_threads.h"
#include "app/bindings.h"
#include "app/shell.h"
#include "app/tray.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log_file.h"
#include "base/time.h"
#include "config/config.h"
#include "models/manager.h"
#include "platform/credential_store.h"
#include "secrets/store.h"

namespace kelvanto::app {

inline constexpr const char* kAppName = "Kelvanto";
inline constexpr const char* kAppVersion = "1.1.11";
inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 640;
inline constexpr const char* kShellAppID = "com.kelvanto.kelvanto";

// A requested quit that has not finished shutting down by then ends the process.
inline constexpr std::chrono::milliseconds kForceExitDelay{3000};
inline constexpr int kForceExitCode = 0;
// Waits between the attempts to bring the window forward.
inline constexpr std::chrono::milliseconds kShowRetryWaits[] = {std::chrono::milliseconds(80),
                                                                std::chrono::milliseconds(180),
                                                                std::chrono::milliseconds(360)};

// The window size stored in the configuration (sets up the data folders on a first run);
// 1280 x 820 when the folders cannot be set up.
std::pair<int, int> InitialWindowSize();

// What tests replace; every member left empty takes the real behaviour.
struct AppHooks {
  // The credential store behind the secret store (empty: the system's Secret Service).
  std::shared_ptr<platform::CredentialBackend> credentials;
  // The waits of the window's show retries and of the forced-exit fallback.
  Waiter show_retry_wait;
  Waiter force_exit_wait;
  // Ends the process at once, running no hooks (empty: _exit).
  std::function<void(int code)> exit_process;
  // Dates the log files and names kept unreadable configuration files (null: system clock).
  const base::Clock* clock = nullptr;
  // The built-in tool table of every agent build (unset: BuiltinTools()).
  std::optional<std::vector<BuiltinTool>> builtin_tools;
  // Whether this process answers second launches. A process without a window (the headless
  // host) must not: a launch handed to it would show nothing, and its shutdown would delete
  // the window's "instance.json".
  bool instance_guard = true;
};

class App {
 public:
  explicit App(std::string name = kAppName, std::string version = kAppVersion, AppHooks hooks = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- set-up by the shell, before OnStartup ----
  // Each value replaces the current one only when its trimmed text is not empty.
  void SetBuildInfo(std::string_view name, std::string_view version);
  std::string AppName() const;
  std::string Version() const;
  // How the tray is made; without one the application runs without a tray.
  void SetTrayFactory(TrayFactory factory);
  // Binds every method the user interface calls.
  void RegisterBindings(Bindings& bindings);
  EventHub& Events() { return events_; }

  // ---- lifecycle hooks ----
  // The shell's start hook; runs once (later calls do nothing). `shell` must outlive the App.
  void OnStartup(Shell* shell);
  void OnStartup(Shell& shell) { OnStartup(&shell); }
  // The shell's before-close hook: true keeps the window (hidden to the tray), false lets the
  // shell close it and end. `shell` is the hook's own context; null uses the start hook's.
  bool OnBeforeClose(Shell* shell = nullptr);
  // The shell's shutdown hook: stops everything in order, logging each step.
  void OnShutdown();
  // Marks a forced quit, arms the forced-exit fallback once and asks the shell to quit.
  void QuitApp();

  // ---- window and tray ----
  // Shows, un-minimises and raises the window, then retries in the background.
  void ShowMainWindow();
  void HideMainWindowToTray();
  // Shows the about dialog and returns when it is closed.
  void ShowAboutDialog();
  // Creates the tray manager once and starts it.
  void StartTray();

  // ---- single-instance guard ----
  void StartInstanceGuard();
  // Closes the listener and deletes "instance.json".
  void StopInstanceGuard();

  // ---- configuration bindings ----
  // The live configuration with secret values blanked.
  base::Json GetConfig() const;
  // Applies the patch to a copy, saves it and only then makes it live; rebuilds the models and
  // the agent. Result {"model", "providers"}.
  Result<base::Json> SaveConfig(const base::Json& patch);
  // Loads the file again (no defaults on error) and makes it live; rebuilds the models and the
  // agent.
  Result<base::Json> ReloadConfig();
  // {"pass", "items"} of the check of the command-line tools.
  base::Json CheckEnvironment() const;
  // {"provider", "model", "value"} per configured model; null when there is none.
  base::Json ListAvailableModels() const;
  // What remains of the removed browser automation.
  base::Json BrowserStatus() const;
  Result<base::Json> LaunchBrowser();
  void CloseBrowser();
  // Turns the setting off in the live record whatever the flag; does not save.
  void SetBrowserEnabled(bool enabled);
  bool IsBrowserEnabled() const;

  // ---- the application's own chat ----
  // Forgets the agent session of the application's chat with the bot ("" for no bot); the
  // stored history is not touched. Does nothing before the agent exists.
  void ResetChat(std::string_view bot_id);
  // {"messages", "tokens"} of the session without a bot; zeros when there is none.
  base::Json SessionInfo() const;

  // ---- window layout ----
  AppUILayoutState GetUILayout() const;
  Result<AppUILayoutState> SaveUILayout(const AppUILayoutState& state);

  // ---- model discovery and logs ----
  Result<std::vector<std::string>> DiscoverProviderModels(std::string_view provider, std::string_view base_url,
                                                          std::string_view api_key) const;
  std::vector<std::string> LogDates() const;
  Result<std::string> GetLogs(std::string_view date, int64_t limit, std::string_view level) const;
  Status ClearLogs();
  std::string GetLogPath() const;

  // ---- shared state for the other parts of the application ----
  // The live configuration; null before start-up.
  std::shared_ptr<const config::Config> LiveConfig() const { return cfg_.Load(); }
  // Replaces the live configuration by a changed copy (not saved) and returns it.
  std::shared_ptr<const config::Config> UpdateLiveConfig(const std::function<void(config::Config&)>& change);
  // The current model manager; null before start-up.
  models::ModelManagerPtr Models() const { return models_.Load(); }
  // The current agent; null before start-up. Replaced whole by every rebuild.
  std::shared_ptr<agent::Agent> Agent() const { return agent_.Load(); }
  // The security level of the bot whose chat turn was prepared last (replaced whole).
  void SetCurSecurityLevel(std::string level);
  // The level tools fall back to when a call's turn carries none: the level set above when
  // not empty, else "tools.securityLevel" of the live configuration now.
  std::string SecurityLevel() const;
  // The secret store (service "kelvanto"), made on first use.
  std::shared_ptr<secrets::Store> Secrets() const;
  // The signed-in cloud user's profile (an empty object: nobody is signed in).
  void SetCloudUser(base::Json profile);
  // The first non-empty of the profile's "id", "userId", "user_id" and "openid".
  std::string currentCloudUserID() const;

  // ---- lifecycle flags ----
  bool ForceQuit() const { return forceQuit_.load(); }
  bool ShutdownComplete() const { return shutdownComplete_.load(); }
  bool ReadyForTrayHide() const { return readyForTrayHide_.load(); }
  bool MainWindowHiddenToTray() const { return mainWindowHiddenToTray_.load(); }

 private:
  // Builds a model manager from the live configuration and publishes it.
  void initModels();
  // Builds a tool registry and an agent from the live configuration and publishes the agent;
  // run after initModels, which it takes the model manager from. `start_mcp` would start the
  // external MCP servers first; every caller passes false.
  void initAgentWithOptions(bool start_mcp);
  void scheduleForceExitFallback();
  // The configuration of start-up: loaded over the defaults, secrets moved out, saved when
  // that changed it.
  std::shared_ptr<const config::Config> loadStartupConfig();
  // Saves the record, first keeping beside it a file that could not be read or parsed.
  Status saveConfigFile(const std::filesystem::path& path, const config::Config& cfg);
  // Notes that the file at `path` failed to load, so the next save keeps it first.
  void noteUnreadableConfig(const std::filesystem::path& path);
  Shell* shell() const { return shell_.load(); }
  std::shared_ptr<log::LogManager> logManager() const;
  const base::Clock& clock() const { return hooks_.clock ? *hooks_.clock : base::SystemClock(); }

  AppHooks hooks_;
  std::atomic<Shell*> shell_{nullptr};

  mutable std::mutex buildMu_;  // guards appName_ and version_
  std::string appName_;
  std::string version_;

  Published<std::shared_ptr<const config::Config>> cfg_;
  Published<models::ModelManagerPtr> models_;
  Published<std::shared_ptr<agent::Agent>> agent_;
  mutable std::mutex securityLevelMu_;
  std::string curSecurityLevel_;
  // Serialises every change of the live configuration (build, save, swap).
  std::mutex configWriteMu_;
  // A configuration file that failed to load and has not been kept aside yet; guarded by
  // configWriteMu_.
  std::optional<std::filesystem::path> unreadableConfig_;

  mutable std::mutex secretsMu_;
  mutable std::shared_ptr<secrets::Store> secrets_;

  mutable std::mutex logMu_;
  std::shared_ptr<log::LogManager> logMgr_;

  EventHub events_;

  mutable std::mutex cloudMu_;
  base::Json cloudUser_ = base::Json::object();

  std::mutex trayMu_;  // guards trayFactory_ and trayMgr_
  TrayFactory trayFactory_;
  std::shared_ptr<TrayController> trayMgr_;

  std::mutex instanceGuardMu_;
  std::shared_ptr<InstanceListener> instanceGuard_;

  std::atomic<bool> started_{false};
  std::atomic<bool> forceQuit_{false};
  std::once_flag quitOnce_;
  std::atomic<bool> shutdownComplete_{false};
  std::atomic<bool> readyForTrayHide_{false};
  std::atomic<bool> mainWindowHiddenToTray_{false};

  // Show retries and the forced-exit fallback; stopped and joined when the App goes.
  BackgroundThreads background_;
};

}  // namespace kelvanto::app
