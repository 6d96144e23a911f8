#pragma once
// The live configuration: loaded at start-up, changed by the page's saves and reloads, and
// published whole so a reader always holds a consistent record. Also the secret store the
// configuration's references point into, and the environment check.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app_threads.h"
#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/credential_store.h"
#include "secrets/store.h"

namespace kelvanto::app {

class ConfigService final : public Service {
 public:
  // `credentials` null: the system's Secret Service. `clock` null: the system clock.
  ConfigService(std::shared_ptr<platform::CredentialBackend> credentials, const base::Clock* clock);
  void Register(rpc::Bindings& b) override;
  // Makes the secret store, then loads the configuration (LoadStartup).
  void Start(const Context& ctx) override;

  // ---- start-up ----
  // Loads the file over the defaults (defaults when it cannot be set up or read), moves
  // secrets out of it and saves it when that changed it; publishes and returns the record.
  std::shared_ptr<const config::Config> LoadStartup();

  // ---- bound methods ----
  // The live configuration with secret values blanked.
  base::Json GetConfig() const;
  // Applies the patch to a copy, saves it and only then makes it live; the dependants
  // rebuild. Result {"model", "providers"}.
  Result<base::Json> SaveConfig(const base::Json& patch);
  // Loads the file again (no defaults on error) and makes it live; the dependants rebuild.
  Result<base::Json> ReloadConfig();
  // {"pass", "items"} of the check of the command-line tools; the tools' runs end with the
  // call's context.
  base::Json CheckEnvironment(const Context& ctx) const;
  // What remains of the removed browser automation.
  base::Json BrowserStatus() const;
  Result<base::Json> LaunchBrowser();
  void CloseBrowser();
  // Turns the setting off in the live record whatever the flag; does not save.
  void SetBrowserEnabled(bool enabled);
  bool IsBrowserEnabled() const;

  // ---- for the other services ----
  // The live configuration; null before start-up.
  std::shared_ptr<const config::Config> LiveConfig() const { return cfg_.Load(); }
  // The live configuration, or the defaults before start-up.
  std::shared_ptr<const config::Config> LiveOrDefault() const;
  // Replaces the live configuration by a changed copy (not saved) and returns it.
  std::shared_ptr<const config::Config> UpdateLiveConfig(const std::function<void(config::Config&)>& change);
  // Changes the live record and saves it under the writer lock. The change is live even when
  // the save fails (the next save writes it). Returns the saved record.
  Result<std::shared_ptr<const config::Config>> UpdateAndSave(const std::function<void(config::Config&)>& change,
                                                              std::string_view what);
  // Runs after a save or reload made a new record live, under the writer lock, in the order
  // added (the models and the agent are rebuilt from it).
  void OnChanged(std::function<void()> fn);
  // The secret store (service "kelvanto"), made on first use.
  std::shared_ptr<secrets::Store> Secrets() const;

  // ---- a user switch (config_service_user.cpp) ----
  // Sets the user's folder up and names it in "default.user" ("ensure user workspace: %w"),
  // then makes the user's file live (the defaults when it cannot be loaded). Returns its path.
  Result<std::filesystem::path> LoadUser(std::string_view user);
  // Adds the MCP service defaults to the live record (published, not saved). True when it
  // changed anything.
  bool EnsureLiveMcpDefaults();
  // Moves plain secrets of the live record into the secret store; when any moved, the record
  // is published and saved at once (a failed save is logged). True when any moved.
  bool MigrateLiveSecrets(const std::filesystem::path& path);
  // Writes the live record to the file.
  Status SaveLive(const std::filesystem::path& path);
  // Runs the change hooks under the writer lock (the models and the agent are rebuilt).
  void RebuildDependants();

 private:
  Status saveConfigFile(const std::filesystem::path& path, const config::Config& cfg);
  void noteUnreadableConfig(const std::filesystem::path& path);
  void changed();
  const base::Clock& clock() const { return clock_ ? *clock_ : base::SystemClock(); }

  std::shared_ptr<platform::CredentialBackend> credentials_;
  const base::Clock* clock_;
  Published<std::shared_ptr<const config::Config>> cfg_;
  // Serialises every change of the live configuration (build, save, swap).
  std::mutex writeMu_;
  // A configuration file that failed to load and has not been kept aside yet (writeMu_).
  std::optional<std::filesystem::path> unreadableConfig_;
  std::vector<std::function<void()>> onChanged_;  // set before start-up

  mutable std::mutex secretsMu_;
  mutable std::shared_ptr<secrets::Store> secrets_;
};

}  // namespace kelvanto::app
