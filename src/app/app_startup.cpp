// The start hook: the services' start-up steps in their order.
#include "app/app.h"
#include "base/log.h"
#include "config/paths.h"
#include "shellenv/shellenv.h"

namespace kelvanto::app {

void App::OnStartup(Shell* shell) {
  if (started_.exchange(true)) return;

  // Until logging is set up below, records reach only the error stream.
  window_->SetShell(shell);
  if (hooks_.instance_guard) window_->StartInstanceGuard();
  (void)config_->Secrets();  // the secret store, service "kelvanto"

  // GAP: the code-task manager (at most 20 checkpoints) is made here when missing, and its
  // change hook installed: mirror the state's checkpoints into the chat store, then emit
  // "chat:code-task-state" with botID/botId, sessionID/sessionId and state.

  shellenv::Init();  // PATH for child processes, once

  auto cfg = config_->LoadStartup();

  // When "default.user" names a user, in this order: repair the special assistants, then
  // mark stream states left running (by a crash) as aborted; then open the user's chat store
  // (its rebuild, with storage.chat.reindex_on_start, runs in the background: start-up does
  // not wait for the whole history) and GAP: open the literature library.
  if (auto user = config::DefaultUserUUID(); user && !user->empty()) {
    if (cfg->specialAssistants.autoRepairOnStart) bots_->RepairSpecialAssistants(*user);
    chat_->ReconcileStreamStates(*user);
    userSession_->initChatStore(*user);
  }

  logs_->Setup(*cfg);

  agents_->Rebuild();
  // GAP: the channel-connector manager (empty connector table) and the gateway manager (mode
  // "local", event queue 256) are made here, then "app.gateway.mode" is acted on: "cloud"
  // refreshes the sign-in and connects the cloud gateway, "local" with autoStart starts the
  // local gateway (port 18789 when 0), "remote" connects to the configured address.

  log::Info().Str("mode", cfg->app.gateway.mode).Msg("app started");
  window_->StartTray(rpc::TrayActions{
      .show_main_window = [this] { ShowMainWindow(); },
      .show_about = [this] { ShowAboutDialog(); },
      .quit = [this] { QuitApp(); },
  });
  readyForTrayHide_.store(true);
}

}  // namespace kelvanto::app
