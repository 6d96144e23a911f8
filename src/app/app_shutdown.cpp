// Closing the window, quitting, the forced-exit fallback and the ordered shutdown.
#include "app/app.h"
#include "app/account_service.h"
#include "app/service.h"
#include "app/small_services.h"
#include "app/window_service.h"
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

  // Each service logs its own steps ("shutdown: ...") for what it has running.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->Stop(lifetime_);

  shutdownComplete_.store(true);
  log::Info().Msg("app shutdown complete");
  logs_->Close();  // nothing reaches the file after this
}

}  // namespace kelvanto::app
