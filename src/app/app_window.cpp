// Showing, hiding and the about dialog of the main window.
#include "app/app.h"
#include "base/log.h"

namespace kelvanto::app {

namespace {

void BringForward(Shell& shell) {
  shell.ShowWindow();
  shell.UnminimiseWindow();
  shell.SetAlwaysOnTop(true);
}

}  // namespace

void App::ShowMainWindow() {
  Shell* target = shell();
  if (!target) {
    log::Warn().Msg("show main window ignored: app context is nil");
    return;
  }
  log::Info().Msg("show main window requested");
  mainWindowHiddenToTray_.store(false);
  BringForward(*target);
  // A window manager may ignore the first request (focus stealing prevention, a window
  // still being mapped): ask again a few times, then drop the always-on-top state.
  background_.Spawn([this, target](std::stop_token stop) {
    int attempt = 0;
    for (auto wait : kShowRetryWaits) {
      if (!hooks_.show_retry_wait(stop, wait)) return;
      log::Info().Int("attempt", ++attempt).Msg("show main window retry");
      BringForward(*target);
    }
    target->SetAlwaysOnTop(false);
    log::Info().Msg("show main window sequence completed");
  });
}

void App::HideMainWindowToTray() {
  Shell* target = shell();
  if (!target) {
    log::Warn().Msg("hide main window ignored: app context is nil");
    return;
  }
  log::Info().Msg("hide main window to tray requested");
  target->HideWindow();
  mainWindowHiddenToTray_.store(true);
}

void App::ShowAboutDialog() {
  Shell* target = shell();
  if (!target) {
    log::Warn().Msg("show about dialog ignored: app context is nil");
    return;
  }
  log::Info().Msg("show about dialog requested");
  std::string message = AppName() + " " + Version();
  if (auto shown = target->InfoDialog("关于", message, "确定"); !shown) {
    log::Warn().Err(shown.error()).Msg("show about dialog failed");
  }
}

}  // namespace kelvanto::app
