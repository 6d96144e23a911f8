// Closing the window, quitting, the forced-exit fallback and the ordered shutdown.
#include <functional>
#include <vector>

#include "app/app.h"
#include "base/log.h"

namespace kelvanto::app {

namespace {

// The operating system named in the record of a hide on close.
constexpr const char* kGOOS = "linux";

}  // namespace

bool App::OnBeforeClose(Shell* hook_shell) {
  if (forceQuit_.load()) {
    log::Info().Msg("window close allowed because force quit is active");
    return false;
  }
  if (account_->currentCloudUserID().empty()) {
    log::Info().Msg("window close allowed before login");
    return false;
  }
  if (!readyForTrayHide_.load()) {
    log::Info().Msg("window close allowed before tray hide is ready");
    return false;
  }
  Shell* target = hook_shell ? hook_shell : window_->shell();
  if (!target) return true;
  log::Info().Str("goos", kGOOS).Msg("hiding main window to tray");
  target->HideWindow();
  window_->SetHiddenToTray(true);
  return true;
}

void App::QuitApp() {
  Shell* target = window_->shell();
  if (!target) {
    log::Warn().Msg("quit ignored: app context is nil");
    return;
  }
  log::Info().Msg("quit requested");
  forceQuit_.store(true);
  scheduleForceExitFallback();
  target->Quit();
}

void App::scheduleForceExitFallback() {
  std::call_once(quitOnce_, [this] {
    background_.Spawn([this](std::stop_token stop) {
      if (!hooks_.force_exit_wait(stop, kForceExitDelay)) return;  // the App is going away
      if (shutdownComplete_.load()) return;
      log::Warn().Msg("force exiting after quit timeout");
      hooks_.exit_process(kForceExitCode);
    });
  });
}

void App::OnShutdown() {
  log::Info().Msg("app shutdown started");

  // Calls in flight get their contexts cancelled and a short while to return, so nothing
  // runs against a service after it stopped.
  if (rpc::Bindings* b = bindings_.load()) {
    if (!b->Shutdown(kCallsStopWait)) {
      log::Warn().Int("running", static_cast<int64_t>(b->Running())).Msg("bound calls still running at shutdown");
    }
  }

  struct Step {
    const char* message;
    std::function<bool()> present;  // the step runs (and logs) only for what exists
    std::function<void()> stop;
  };
  // The stop order. Parts of the application that are not built yet slot in at their marks.
  const std::vector<Step> steps = {
      // Stopped turns (and their summaries) end before the stores close, within a bound.
      {"shutdown: stopping chat streams", [] { return true; }, [this] { chat_->StopAllTurns(); }},
      {"shutdown: stopping managed processes", [] { return true; }, [this] { processes_->StopAll(); }},
      // GAP: "shutdown: stopping wechat file watcher" — cancel the article-file watcher.
      // GAP: "shutdown: stopping token reporter" — upload the last records, then stop.
      // GAP: "shutdown: stopping schedule reminder job".
      // GAP: "shutdown: stopping browser tool" — only when one is attached (never, so far).
      {"shutdown: stopping cron manager", [] { return true; }, [this] { agents_->StopCron(); }},
      {"shutdown: closing chat store", [this] { return chatSessions_->Chat().core().mirror().Held() != nullptr; },
       [this] { chatSessions_->Chat().core().mirror().Close(); }},
      // GAP: "shutdown: closing literature store" — error: [warn] "close literature store failed".
      {"shutdown: stopping preview daemon", [this] { return preview_->HasDaemon(); },
       [this] { preview_->StopDaemon(); }},
      // GAP: "shutdown: stopping MCP servers".
      // GAP: "shutdown: stopping channel connectors".
      // GAP: "shutdown: disconnecting gateway" — without falling back to a local gateway.
      {"shutdown: stopping tray", [this] { return window_->HasTray(); }, [this] { (void)window_->StopTray(); }},
      {"shutdown: stopping instance guard", [this] { return hooks_.instance_guard; },
       [this] { window_->StopInstanceGuard(); }},
  };
  for (const Step& step : steps) {
    if (!step.present()) continue;
    log::Info().Msg(step.message);
    step.stop();
  }

  shutdownComplete_.store(true);
  log::Info().Msg("app shutdown complete");
  logs_->Close();  // nothing reaches the file after this
}

}  // namespace kelvanto::app
