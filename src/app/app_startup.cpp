// The start hook: the services' start-up steps in their order.
#include "app/app.h"
#include "app/config_service.h"
#include "app/service.h"
#include "app/window_service.h"
#include "base/log.h"
#include "shellenv/shellenv.h"

namespace kelvanto::app {

void App::OnStartup(Shell* shell) {
  if (started_.exchange(true)) return;

  // Until logging is set up, records reach only the error stream.
  window_->SetShell(shell);
  // PATH for child processes, once, before any service starts a thread.
  shellenv::Init();

  for (Service* s : services_) s->Start(lifetime_);

  log::Info().Str("mode", config_->LiveOrDefault()->app.gateway.mode).Msg("app started");
  // Last: its menu acts on the whole application.
  window_->StartTray(rpc::TrayActions{
      .show_main_window = [this] { ShowMainWindow(); },
      .show_about = [this] { ShowAboutDialog(); },
      .quit = [this] { QuitApp(); },
  });
  readyForTrayHide_.store(true);
}

}  // namespace kelvanto::app
