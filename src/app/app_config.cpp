// Reading and changing the configuration from the user interface, the environment check
// and what remains of the browser automation.
#include "app/app.h"
#include "app/app_patch.h"
#include "base/log.h"
#include "config/file.h"
#include "config/paths.h"
#include "secrets/refs.h"
#include "shellenv/shellenv.h"

namespace kelvanto::app {

using base::Json;

namespace {

// What a save or reload reports: the primary model and the number of providers.
Json ConfigResult(const config::Config& cfg) {
  return Json{{"model", cfg.agents.defaults.model.primary},
              {"providers", static_cast<int64_t>(cfg.providers.list.size())}};
}

}  // namespace

Json App::GetConfig() const {
  auto cfg = LiveConfig();
  return secrets::sanitizeConfigForFrontend(cfg.get());
}

Result<Json> App::SaveConfig(const Json& patch) {
  std::lock_guard writer(configWriteMu_);
  auto live = LiveConfig();
  auto before = live ? live : std::make_shared<const config::Config>(config::DefaultConfig());

  // The patch goes onto a copy; the live record changes only once the file holds the result,
  // so a failed save leaves memory and file as they were.
  auto applied = ApplyConfigPatch(*before, patch);
  if (!applied) return Wrap(applied.error(), "apply patch");
  auto next = std::make_shared<config::Config>(std::move(*applied));

  auto store = Secrets();
  secrets::preserveSecretRefs(*store, before.get(), next.get());
  auto path = config::EnsureSetup();
  if (!path) return Wrap(path.error(), "ensure setup");
  if (secrets::migrateConfigSecrets(*store, next.get())) {
    log::Info().Msg("sensitive config values migrated to SecretStore");
  }
  if (auto saved = saveConfigFile(*path, *next); !saved) return Wrap(saved.error(), "save config");

  cfg_.Store(next);
  initModels();
  // A fresh agent: no in-memory sessions, a new tool registry and new cron jobs.
  initAgentWithOptions(false);
  log::Info().Msg("config saved and reloaded");
  return ConfigResult(*next);
}

Result<Json> App::ReloadConfig() {
  std::lock_guard writer(configWriteMu_);
  auto path = config::EnsureSetup();
  if (!path) return Wrap(path.error(), "ensure setup");
  auto loaded = config::Load(*path);
  if (!loaded) {
    noteUnreadableConfig(*path);
    return Wrap(loaded.error(), "load config");
  }
  // The file reads well again: nothing needs keeping before the next save.
  unreadableConfig_.reset();
  auto next = std::make_shared<config::Config>(std::move(*loaded));
  if (secrets::migrateConfigSecrets(*Secrets(), next.get())) {
    if (auto saved = saveConfigFile(*path, *next); !saved) {
      log::Warn().Err(saved.error()).Msg("failed to save migrated secret refs");
    }
  }
  cfg_.Store(next);
  initModels();
  initAgentWithOptions(false);
  log::Info().Str("model", next->agents.defaults.model.primary).Msg("config reloaded");
  return ConfigResult(*next);
}

Json App::CheckEnvironment() const {
  Json out = shellenv::Check();
  return out;
}

Json App::BrowserStatus() const { return Json{{"running", false}, {"debugURL", ""}, {"port", 0}}; }

Result<Json> App::LaunchBrowser() { return Err("browser automation tool has been removed"); }

void App::CloseBrowser() {}

void App::SetBrowserEnabled(bool) {
  // Browser automation is gone: the setting can only be turned off.
  UpdateLiveConfig([](config::Config& cfg) { cfg.tools.browser.enabled = false; });
}

bool App::IsBrowserEnabled() const { return false; }

}  // namespace kelvanto::app
