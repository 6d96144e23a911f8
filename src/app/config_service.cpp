// Reading and changing the configuration from the user interface, the environment check
// and what remains of the browser automation.
#include "app/config_service.h"

#include "mcp/catalogue.h"

#include <unistd.h>

#include <cerrno>

#include "app/app_patch.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config/file.h"
#include "config/paths.h"
#include "rpc/binder.h"
#include "secrets/refs.h"
#include "shellenv/shellenv.h"

namespace kelvanto::app {

namespace fs = std::filesystem;
using base::Json;

namespace {

// What a save or reload reports: the primary model and the number of providers.
Json ConfigResult(const config::Config& cfg) {
  return Json{{"model", cfg.agents.defaults.model.primary},
              {"providers", static_cast<int64_t>(cfg.providers.list.size())}};
}

}  // namespace

ConfigService::ConfigService(std::shared_ptr<platform::CredentialBackend> credentials, const base::Clock* clock)
    : credentials_(std::move(credentials)), clock_(clock) {}

void ConfigService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GetConfig", this, &ConfigService::GetConfig);
  rpc::Bind(b, "SaveConfig", this, &ConfigService::SaveConfig);
  rpc::Bind(b, "ReloadConfig", this, &ConfigService::ReloadConfig);
  rpc::Bind(b, "CheckEnvironment", this, &ConfigService::CheckEnvironment);
  rpc::Bind(b, "BrowserStatus", this, &ConfigService::BrowserStatus);
  rpc::Bind(b, "LaunchBrowser", this, &ConfigService::LaunchBrowser);
  rpc::Bind(b, "CloseBrowser", this, &ConfigService::CloseBrowser);
  rpc::Bind(b, "SetBrowserEnabled", this, &ConfigService::SetBrowserEnabled);
  rpc::Bind(b, "IsBrowserEnabled", this, &ConfigService::IsBrowserEnabled);
}

void ConfigService::Start(const Context&) {
  Secrets();  // the secret store, service "kelvanto" unless KELVANTO_SECRET_SERVICE names another
  LoadStartup();
}

std::shared_ptr<secrets::Store> ConfigService::Secrets() const {
  std::lock_guard lock(secretsMu_);
  if (!secrets_) {
    auto backend = credentials_ ? credentials_ : platform::SystemCredentialBackend();
    // Several programs over one keyring (the tests' hosts) each take a service name of their
    // own, so one program's keys never replace another's under the same account.
    std::string service(secrets::kDefaultService);
    if (auto named = base::CurrentEnv()->Get("KELVANTO_SECRET_SERVICE"); named && !named->empty()) service = *named;
    secrets_ = std::make_shared<secrets::Store>(std::move(service), std::move(backend));
  }
  return secrets_;
}

std::shared_ptr<const config::Config> ConfigService::LiveOrDefault() const {
  auto cfg = LiveConfig();
  return cfg ? cfg : std::make_shared<const config::Config>(config::DefaultConfig());
}

void ConfigService::OnChanged(std::function<void()> fn) { onChanged_.push_back(std::move(fn)); }

void ConfigService::changed() {
  for (const auto& fn : onChanged_) fn();
}

std::shared_ptr<const config::Config> ConfigService::LoadStartup() {
  std::lock_guard writer(writeMu_);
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

  // The MCP service defaults (and the legacy key's move) are saved like a secret migration,
  // but only over a file that loaded: a damaged one stays as it is until the user saves.
  const bool defaults = mcp::ensureMcpServiceDefaults(cfg.get()) && loaded.has_value();
  bool migrated = secrets::migrateConfigSecrets(*Secrets(), cfg.get());
  if (migrated || defaults) {
    if (auto saved = saveConfigFile(*path, *cfg); !saved) {
      log::Warn().Err(saved.error()).Msg("failed to save migrated secret refs");
    }
  }
  cfg_.Store(cfg);
  return cfg;
}

Json ConfigService::GetConfig() const {
  auto cfg = LiveConfig();
  return secrets::sanitizeConfigForFrontend(cfg.get());
}

Result<Json> ConfigService::SaveConfig(const Json& patch) {
  std::lock_guard writer(writeMu_);
  auto before = LiveOrDefault();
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
  // A fresh agent: no in-memory sessions, a new tool registry and new cron jobs.
  changed();
  log::Info().Msg("config saved and reloaded");
  return ConfigResult(*next);
}

Result<Json> ConfigService::ReloadConfig() {
  std::lock_guard writer(writeMu_);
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
  changed();
  log::Info().Str("model", next->agents.defaults.model.primary).Msg("config reloaded");
  return ConfigResult(*next);
}

std::shared_ptr<const config::Config> ConfigService::UpdateLiveConfig(
    const std::function<void(config::Config&)>& change) {
  std::lock_guard writer(writeMu_);
  auto next = std::make_shared<config::Config>(*LiveOrDefault());
  change(*next);
  cfg_.Store(next);
  return next;
}

Result<std::shared_ptr<const config::Config>> ConfigService::UpdateAndSave(
    const std::function<void(config::Config&)>& change, std::string_view what) {
  std::lock_guard writer(writeMu_);
  auto next = std::make_shared<config::Config>(*LiveOrDefault());
  change(*next);
  cfg_.Store(next);
  auto path = config::EnsureSetup();
  if (!path) return Wrap(path.error(), "ensure setup");
  if (auto saved = saveConfigFile(*path, *next); !saved) return Wrap(saved.error(), "{}", what);
  return std::shared_ptr<const config::Config>(next);
}

Json ConfigService::CheckEnvironment(const Context& ctx) const {
  Json out = shellenv::Check(ctx);
  return out;
}

Json ConfigService::BrowserStatus() const { return Json{{"running", false}, {"debugURL", ""}, {"port", 0}}; }

Result<Json> ConfigService::LaunchBrowser() { return Err("browser automation tool has been removed"); }

void ConfigService::CloseBrowser() {}

void ConfigService::SetBrowserEnabled(bool) {
  // Browser automation is gone: the setting can only be turned off.
  UpdateLiveConfig([](config::Config& cfg) { cfg.tools.browser.enabled = false; });
}

bool ConfigService::IsBrowserEnabled() const { return false; }

void ConfigService::noteUnreadableConfig(const fs::path& path) {
  auto exists = base::FileExists(path);
  // A missing file holds nothing to lose; anything else that failed to load is kept.
  if (exists && !*exists) return;
  unreadableConfig_ = path;
}

Status ConfigService::saveConfigFile(const fs::path& path, const config::Config& cfg) {
  if (unreadableConfig_ && *unreadableConfig_ == path) {
    // The record in memory came from defaults (or an older load); writing it would replace
    // whatever the user had in the file, so keep that file beside first.
    fs::path kept = path;
    kept += fmt::format(".broken-{}", base::UnixMilli(clock().Now()));
    if (::link(path.c_str(), kept.c_str()) != 0 && errno != ENOENT) {
      // No hard link here (another file system kind): copy it.
      auto data = base::ReadFile(path);
      if (!data) return Wrap(data.error(), "keep unreadable config file {}", path.string());
      if (auto wrote = base::WriteFile(kept, *data, base::kFileMode); !wrote) {
        return Wrap(wrote.error(), "keep unreadable config file {}", path.string());
      }
    }
    if (auto present = base::FileExists(kept); present && *present) {
      log::Warn().Str("path", path.string()).Str("backupPath", kept.string()).Msg("kept unreadable config file");
    }
    unreadableConfig_.reset();
  }
  return config::Save(path, cfg);
}

}  // namespace kelvanto::app
