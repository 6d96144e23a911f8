// The configuration side of a switch to another user.
#include "app/config_service.h"

#include "mcp/catalogue.h"
#include "base/log.h"
#include "config/file.h"
#include "config/paths.h"
#include "secrets/refs.h"

namespace kelvanto::app {

namespace fs = std::filesystem;

Result<fs::path> ConfigService::LoadUser(std::string_view user) {
  std::lock_guard writer(writeMu_);
  auto path = config::EnsureSetupForUser(user);
  if (!path) return Wrap(path.error(), "ensure user workspace");
  auto loaded = config::Load(*path);
  auto cfg = std::make_shared<config::Config>(loaded ? std::move(*loaded) : config::DefaultConfig());
  if (!loaded) {
    // The path is remembered so that the next saveConfigFile to it first keeps the unreadable file
    // beside; a missing file is not noted.
    noteUnreadableConfig(*path);
  } else if (unreadableConfig_ && *unreadableConfig_ == *path) {
    unreadableConfig_.reset();  // it reads well again: nothing needs keeping
  }
  // Success is returned even when defaults went live. The change hooks do not run here; that takes
  // a later RebuildDependants.
  cfg_.Store(cfg);
  return *path;
}

bool ConfigService::EnsureLiveMcpDefaults() {
  std::lock_guard writer(writeMu_);
  auto next = std::make_shared<config::Config>(*LiveOrDefault());
  // The work is done on a copy, so readers holding the old record never see it change, and an
  // unchanged copy is simply dropped.
  if (!mcp::ensureMcpServiceDefaults(next.get())) return false;
  cfg_.Store(next);
  return true;
}

bool ConfigService::MigrateLiveSecrets(const fs::path& path) {
  std::lock_guard writer(writeMu_);
  auto next = std::make_shared<config::Config>(*LiveOrDefault());
  if (!secrets::migrateConfigSecrets(*Secrets(), next.get())) return false;
  // Published before the save, so a failed write still leaves the migrated record live.
  cfg_.Store(next);
  if (auto saved = saveConfigFile(path, *next); !saved) {
    log::Warn().Err(saved.error()).Msg("failed to save migrated secret refs");
  }
  return true;
}

Status ConfigService::SaveLive(const fs::path& path) {
  std::lock_guard writer(writeMu_);
  return saveConfigFile(path, *LiveOrDefault());
}

void ConfigService::RebuildDependants() {
  // writeMu_ is not recursive: a hook that calls SaveLive or UpdateLiveConfig on this thread would
  // deadlock.
  std::lock_guard writer(writeMu_);
  changed();
}

}  // namespace kelvanto::app
