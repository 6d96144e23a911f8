#pragma once
// The application object: it wires the services together and runs the start-up and
// shutdown sequences as their ordered steps. It keeps no feature state of its own; each
// concern lives in its service (configuration, models and agent, logs, layout, window,
// account).
//
// Contract for the shells:
//   App app("Kelvanto", kVersion);
//   app.SetTrayFactory(...);                 // optional, before OnStartup
//   app.RegisterBindings(bindings);          // every bound method of every service
//   app.Events()                             // the hub the shell attaches its event sink to
//   app.OnStartup(shell);                    // once, before the page calls any method
//   bool keep = app.OnBeforeClose();         // true: the close is cancelled (hidden to tray)
//   app.OnShutdown();                        // once, when the shell ends
//   app.QuitApp();  app.ShowMainWindow();  app.HideMainWindowToTray();  app.ShowAboutDialog();
// Every method may be called from any thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_agent.h"
#include "app/app_threads.h"
#include "app/service.h"
#include "app/user_session_hooks.h"
#include "base/context.h"
#include "base/time.h"
#include "chat/folder_delete.h"
#include "platform/credential_store.h"
#include "rpc/bindings.h"
#include "rpc/events.h"
#include "rpc/shell.h"
#include "rpc/tray.h"

namespace kelvanto::cloud {
struct TokenReporterOptions;
class UpdateLauncher;
class Ticker;
}  // namespace kelvanto::cloud

namespace kelvanto::app {

// The services; each header says what its service owns.
class AccountService;
class AgentService;
class GatewayService;
struct GatewayServiceOptions;
class BotChannelsService;
class BotsService;
class ChatService;
class ChatSessionsService;
class CodeTasksService;
class ConfigService;
class LayoutService;
class LiteratureService;
class LogService;
class McpService;
class PreviewService;
class ProcessService;
class ScheduleService;
class UserSessionService;
class WindowService;

inline constexpr const char* kAppName = "Kelvanto";
inline constexpr const char* kAppVersion = "1.1.11";
inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 640;
inline constexpr const char* kShellAppID = "com.kelvanto.kelvanto";

// A requested quit that has not finished shutting down by then ends the process.
inline constexpr std::chrono::milliseconds kForceExitDelay{3000};
inline constexpr int kForceExitCode = 0;
// How long shutdown waits for bound calls to return once their contexts are cancelled; well
// inside the forced-exit delay.
inline constexpr std::chrono::milliseconds kCallsStopWait{1500};
// Waits between the attempts to bring the window forward.
inline constexpr std::chrono::milliseconds kShowRetryWaits[] = {std::chrono::milliseconds(80),
                                                                std::chrono::milliseconds(180),
                                                                std::chrono::milliseconds(360)};

using rpc::Shell;
using rpc::TrayController;
using rpc::TrayFactory;
using rpc::kTrayStopWait;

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
  // The user switch and its warm-up.
  UserSessionHooks user_session;
  // Changes the options of every token-usage reporter the account starts (its ticker).
  std::function<void(cloud::TokenReporterOptions&)> token_reporter_options;
  // Opens an address or a file with the desktop's default handler, not waited for (empty:
  // xdg-open). Tests record instead of opening a real browser.
  std::function<Status(std::string_view target)> open_with_default_handler;
  // Starts the self-update script and quits (null: setsid or pkexec, then QuitApp).
  cloud::UpdateLauncher* update_launcher = nullptr;
  // Changes the gateway's options (its fall-back port, the local gateway's timings).
  std::function<void(GatewayServiceOptions&)> gateway_options;
  // The notification stream's wait between attempts (empty: a real wait).
  std::function<bool(const Context&, std::chrono::seconds)> notification_wait;
  // The ticker of every schedule reminder job (null: a real interval ticker).
  std::function<std::unique_ptr<cloud::Ticker>(std::chrono::seconds)> reminder_ticker;
  // Called before each entry of a deleted folder is removed in the background (empty:
  // nothing). Tests hold a removal there.
  chat::RemoveEntryHook folder_remove_hook;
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
  // Binds every method of every service. The table's calls are cancelled at shutdown.
  void RegisterBindings(rpc::Bindings& bindings);
  rpc::EventHub& Events() { return events_; }

  // ---- lifecycle hooks ----
  // The shell's start hook; runs once (later calls do nothing). `shell` must outlive the App.
  void OnStartup(Shell* shell);
  void OnStartup(Shell& shell) { OnStartup(&shell); }
  // The shell's before-close hook: true keeps the window (hidden to the tray), false lets the
  // shell close it and end. `shell` is the hook's own context; null uses the start hook's.
  bool OnBeforeClose(Shell* shell = nullptr);
  // The shell's shutdown hook: cancels the bound calls, stops everything in order, logging
  // each step.
  void OnShutdown();
  // Marks a forced quit, arms the forced-exit fallback once and asks the shell to quit.
  void QuitApp();

  // ---- the window, for the shell's tray and menus ----
  void ShowMainWindow();
  void HideMainWindowToTray();
  void ShowAboutDialog();

  // ---- services ----
  ConfigService& Config() { return *config_; }
  AgentService& Agents() { return *agents_; }
  ProcessService& Processes() { return *processes_; }
  LogService& Logs() { return *logs_; }
  LayoutService& Layout() { return *layout_; }
  WindowService& Window() { return *window_; }
  AccountService& Account() { return *account_; }
  GatewayService& Gateway() { return *gateway_; }
  ChatSessionsService& ChatSessions() { return *chatSessions_; }
  BotsService& Bots() { return *bots_; }
  ChatService& Chat() { return *chat_; }
  PreviewService& Preview() { return *preview_; }
  McpService& Mcp() { return *mcp_; }
  UserSessionService& UserSession() { return *userSession_; }
  LiteratureService& Literature() { return *literature_; }
  ScheduleService& Schedules() { return *schedules_; }
  // Shortcuts to the records other parts read most.
  std::shared_ptr<const config::Config> LiveConfig() const;
  models::ModelManagerPtr Models() const;
  std::shared_ptr<agent::Agent> Agent() const;

  // ---- lifecycle flags ----
  bool ForceQuit() const { return forceQuit_.load(); }
  bool ShutdownComplete() const { return shutdownComplete_.load(); }
  bool ReadyForTrayHide() const { return readyForTrayHide_.load(); }
  bool MainWindowHiddenToTray() const;

 private:
  void scheduleForceExitFallback();
  // Makes a service that no other part refers to by type and keeps it; for its line in the
  // list of services.
  template <class S, class... Args>
  Service* Own(Args&&... args) {
    owned_.push_back(std::make_unique<S>(std::forward<Args>(args)...));
    return owned_.back().get();
  }

  AppHooks hooks_;

  mutable std::mutex buildMu_;  // guards appName_ and version_
  std::string appName_;
  std::string version_;

  rpc::EventHub events_;
  std::atomic<rpc::Bindings*> bindings_{nullptr};
  // The context of the App's own steps (start-up, shutdown, user switch); cancelled when the
  // App goes.
  Context lifetime_ = Context::Background();
  std::function<void()> cancelLifetime_;

  std::unique_ptr<ConfigService> config_;
  std::unique_ptr<LogService> logs_;
  std::unique_ptr<ProcessService> processes_;
  std::unique_ptr<AgentService> agents_;
  std::unique_ptr<LayoutService> layout_;
  std::unique_ptr<AccountService> account_;
  std::unique_ptr<GatewayService> gateway_;
  std::unique_ptr<WindowService> window_;
  std::unique_ptr<ChatSessionsService> chatSessions_;  // owns the chat data
  std::unique_ptr<BotsService> bots_;
  std::unique_ptr<PreviewService> preview_;
  std::unique_ptr<CodeTasksService> codeTasks_;  // outlives the turns, which record into it
  std::unique_ptr<McpService> mcp_;
  std::unique_ptr<ChatService> chat_;  // the streamed turns, over the chat data
  std::unique_ptr<LiteratureService> literature_;
  std::unique_ptr<ScheduleService> schedules_;  // its job reads the account's session
  // Last: its warm-ups use the services above and end before they go.
  std::unique_ptr<UserSessionService> userSession_;
  // The services made by their line in the list (Own); they go before the ones above.
  std::vector<std::unique_ptr<Service>> owned_;
  // The bots' channel connections (one of owned_), told when a bot is deleted.
  BotChannelsService* botChannels_ = nullptr;
  // Every service, in start-up order (app.cpp says why each stands where it does).
  std::vector<Service*> services_;

  std::atomic<bool> started_{false};
  std::atomic<bool> forceQuit_{false};
  std::once_flag quitOnce_;
  std::atomic<bool> shutdownComplete_{false};
  std::atomic<bool> readyForTrayHide_{false};

  // The forced-exit fallback; stopped and joined when the App goes.
  BackgroundThreads background_;
};

}  // namespace kelvanto::app
