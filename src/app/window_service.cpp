// Showing, hiding and the about dialog of the main window; the tray; the instance guard.
#include "app/window_service.h"

#include <system_error>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config/paths.h"

namespace kelvanto::app {

namespace {

// Leaves the window always-on-top; the retry task in ShowMainWindow clears that state after its
// last attempt.
void BringForward(rpc::Shell& shell) {
  shell.ShowWindow();
  shell.UnminimiseWindow();
  shell.SetAlwaysOnTop(true);
}

}  // namespace

WindowService::WindowService(std::function<std::string()> about_text, Waiter show_retry_wait, bool instance_guard)
    : aboutText_(std::move(about_text)), showRetryWait_(std::move(show_retry_wait)), instanceGuard_(instance_guard) {}

void WindowService::Start(const Context&) {
  if (instanceGuard_) StartInstanceGuard();
}

// The guard is stopped only if this instance was built with it: StopInstanceGuard deletes the
// state file even when no listener is held, and that file could belong to another process using
// the same base folder.
void WindowService::Stop(const Context&) {
  if (HasTray()) {
    log::Info().Msg("shutdown: stopping tray");
    StopTray();
  }
  if (instanceGuard_) {
    log::Info().Msg("shutdown: stopping instance guard");
    StopInstanceGuard();
  }
}

WindowService::~WindowService() {
  // The guard's connection threads call back into the service: close it before anything goes.
  std::shared_ptr<InstanceListener> guard;
  {
    std::lock_guard lock(guardMu_);
    guard = std::move(guard_);
  }
  if (guard) guard->Close();
  // Comes after the guard is closed, because the guard's callback, ShowMainWindow, spawns retries
  // here. Those retries capture this, so they must have ended before the members are destroyed.
  background_.StopAndJoin();
}

// A factory set after StartTray has made a tray has no effect on that tray; it is used only while
// trayMgr_ is still null.
void WindowService::SetTrayFactory(rpc::TrayFactory factory) {
  std::lock_guard lock(trayMu_);
  trayFactory_ = std::move(factory);
}

void WindowService::ShowMainWindow() {
  rpc::Shell* target = shell();
  if (!target) {
    log::Warn().Msg("show main window ignored: app context is nil");
    return;
  }
  log::Info().Msg("show main window requested");
  // Cleared before the shell is called, so the flag already reads false while the window is being
  // shown.
  hiddenToTray_.store(false);
  BringForward(*target);
  // A window manager may ignore the first request (focus stealing prevention, a window
  // still being mapped): ask again a few times, then drop the always-on-top state.
  background_.Spawn([this, target](std::stop_token stop) {
    int attempt = 0;
    for (auto wait : kShowRetryWaits) {
      // A false result means the wait was cut short: the task ends without another call to the
      // shell.
      if (!showRetryWait_(stop, wait)) return;
      log::Info().Int("attempt", ++attempt).Msg("show main window retry");
      BringForward(*target);
    }
    target->SetAlwaysOnTop(false);
    log::Info().Msg("show main window sequence completed");
  });
}

void WindowService::HideMainWindowToTray() {
  rpc::Shell* target = shell();
  if (!target) {
    log::Warn().Msg("hide main window ignored: app context is nil");
    return;
  }
  log::Info().Msg("hide main window to tray requested");
  target->HideWindow();
  hiddenToTray_.store(true);
}

void WindowService::ShowAboutDialog() {
  rpc::Shell* target = shell();
  if (!target) {
    log::Warn().Msg("show about dialog ignored: app context is nil");
    return;
  }
  log::Info().Msg("show about dialog requested");
  // The text is asked for at each call, so it can change between two openings. A dialog that fails
  // is only logged.
  if (auto shown = target->InfoDialog("关于", aboutText_(), "确定"); !shown) {
    log::Warn().Err(shown.error()).Msg("show about dialog failed");
  }
}

// The check and the creation share one lock, so two callers at once still make one tray. Start
// runs after the lock is released, which lets the tray call HasTray or StopTray without a
// deadlock; the factory itself runs under the lock and must not. If it returns null, a later call
// tries again.
void WindowService::StartTray(rpc::TrayActions actions) {
  std::shared_ptr<rpc::TrayController> tray;
  {
    std::lock_guard lock(trayMu_);
    if (trayMgr_ || !trayFactory_) return;
    trayMgr_ = trayFactory_(std::move(actions));
    tray = trayMgr_;
  }
  if (tray) tray->Start();
}

bool WindowService::HasTray() const {
  std::lock_guard lock(trayMu_);
  return trayMgr_ != nullptr;
}

// The tray stays in trayMgr_ after the stop: HasTray remains true, and another StartTray returns
// without making a new one.
bool WindowService::StopTray() {
  std::shared_ptr<rpc::TrayController> tray;
  {
    std::lock_guard lock(trayMu_);
    tray = trayMgr_;
  }
  if (!tray) return false;
  tray->Stop(rpc::kTrayStopWait);
  return true;
}

// Listens first because the address to publish is known only then, and serves last, once the state
// file is written. If listening fails, a guard that was already running is left alone.
void WindowService::StartInstanceGuard() {
  auto made = InstanceListener::Listen();
  if (!made) {
    log::Warn().Err(made.error()).Msg("failed to start instance guard");
    return;
  }
  std::shared_ptr<InstanceListener> listener = std::move(*made);
  std::shared_ptr<InstanceListener> old;
  {
    std::lock_guard lock(guardMu_);
    old = std::exchange(guard_, listener);
  }
  if (old) old->Close();
  // On failure the new listener is closed and dropped (unless a later start replaced it).
  auto drop = [&] {
    {
      std::lock_guard lock(guardMu_);
      // If another start has put its own listener in guard_ meanwhile, that one is kept and only
      // this call's listener is closed.
      if (guard_ == listener) guard_.reset();
    }
    listener->Close();
  };
  if (auto dir = base::MkdirAll(config::BaseDir(), base::kDirMode); !dir) {
    log::Warn().Err(dir.error()).Msg("failed to create instance guard directory");
    drop();
    return;
  }
  base::Json state = {{"addr", listener->addr()}};
  if (auto wrote = base::WriteFileAtomic(instanceGuardPath(), base::DumpJson(state), base::kFileMode); !wrote) {
    log::Warn().Err(wrote.error()).Msg("failed to write instance guard state");
    drop();
    return;
  }
  log::Info().Str("addr", listener->addr()).Msg("instance guard started");
  // The callback captures this, so the listener has to be closed before the service goes away.
  listener->Serve([this] { ShowMainWindow(); });
}

void WindowService::StopInstanceGuard() {
  std::shared_ptr<InstanceListener> listener;
  {
    std::lock_guard lock(guardMu_);
    // Leaves guard_ null, so a second call closes nothing and only tries the delete again.
    listener = std::move(guard_);
  }
  if (listener) listener->Close();
  std::error_code ec;
  std::filesystem::remove(instanceGuardPath(), ec);  // a failure to delete is ignored
}

}  // namespace kelvanto::app
