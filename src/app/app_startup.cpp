// The start hook and the tray start.
#include "app/app.h"
#include "app/app_logs.h"
#include "base/log.h"
#include "config/file.h"
#include "config/paths.h"
#include "secrets/refs.h"
#include "shellenv/shellenv.h"

namespace kelvanto::app {

void App::OnStartup(Shell* shell) {
  if (started_.exchange(true)) return;

  // Until logging is set up below, records reach only the error stream.
  shell_.store(shell);
  if (hooks_.instance_guard) StartInstanceGuard();
  (void)Secrets();  // the secret store, service "kelvanto"

  // GAP: the code-task manager (at most 20 checkpoints) is made here when missing, and its
  // change hook installed: mirror the state's checkpoints into the chat store, then emit
  // "chat:code-task-state" with botID/botId, sessionID/sessionId and state.

  shellenv::Init();  // PATH for child processes, once

  auto cfg = loadStartupConfig();

  // GAP: when "default.user" names a user, in this order: repair the special assistants
  // (only with specialAssistants.autoRepairOnStart; failure: [warn] "special assistants auto
  // repair failed"), mark stream states left running as aborted, open the user's chat store
  // (reindexed with storage.chat.reindex_on_start) and open the literature library.

  {
    auto mgr = SetupLogging(*cfg, hooks_.clock);
    std::lock_guard lock(logMu_);
    logMgr_ = std::move(mgr);
  }

  initModels();

  initAgentWithOptions(false);
  // GAP: the channel-connector manager (empty connector table) and the gateway manager (mode
  // "local", event queue 256) are made here, then "app.gateway.mode" is acted on: "cloud"
  // refreshes the sign-in and connects the cloud gateway, "local" with autoStart starts the
  // local gateway (port 18789 when 0), "remote" connects to the configured address.

  log::Info().Str("mode", cfg->app.gateway.mode).Msg("app started");
  StartTray();
  readyForTrayHide_.store(true);
}

std::shared_ptr<const config::Config> App::loadStartupConfig() {
  std::lock_guard writer(configWriteMu_);
  auto path = config::EnsureSetup();
  if (!path) {
    log::Error().Err(path.error()).Msg("failed to ensure config setup, using defaults");
    auto defaults = std::make_shared<const config::Config>(config::DefaultConfig());
    cfg_.Store(defaults);
    return defaults;
  }
  auto loaded = config::Load(*path);
  auto cfg = std::make_shared<config::Config>(loaded ? std::move(*loaded) : config::DefaultConfig());
  if (!loaded) noteUnreadableConfig(*path);

  // GAP: ensureMcpServiceDefaults(cfg) adds the MCP service defaults here and reports
  // whether it changed the record; a change saves the file like a migration does.
  bool changed = secrets::migrateConfigSecrets(*Secrets(), cfg.get());
  if (changed) {
    if (auto saved = saveConfigFile(*path, *cfg); !saved) {
      log::Warn().Err(saved.error()).Msg("failed to save migrated secret refs");
    }
  }
  cfg_.Store(cfg);
  return cfg;
}

void App::StartTray() {
  std::shared_ptr<TrayController> tray;
  {
    std::lock_guard lock(trayMu_);
    if (trayMgr_ || !trayFactory_) return;
    trayMgr_ = trayFactory_(*this);
    tray = trayMgr_;
  }
  if (tray) tray->Start();
}

}  // namespace kelvanto::app
