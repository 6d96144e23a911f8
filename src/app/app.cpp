#include "app/app.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "config/file.h"

namespace kelvanto::app {

namespace fs = std::filesystem;
using base::Json;

App::App(std::string name, std::string version, AppHooks hooks)
    : hooks_(std::move(hooks)), appName_(std::move(name)), version_(std::move(version)) {
  if (!hooks_.show_retry_wait) hooks_.show_retry_wait = WaitOrStop;
  if (!hooks_.force_exit_wait) hooks_.force_exit_wait = WaitOrStop;
  if (!hooks_.exit_process) hooks_.exit_process = [](int code) { ::_exit(code); };
}

App::~App() {
  // The guard's connection threads call back into the App: close it before anything goes.
  std::shared_ptr<InstanceListener> guard;
  {
    std::lock_guard lock(instanceGuardMu_);
    guard = std::move(instanceGuard_);
  }
  if (guard) guard->Close();
  background_.StopAndJoin();
}

void App::SetBuildInfo(std::string_view name, std::string_view version) {
  std::lock_guard lock(buildMu_);
  if (!base::TrimSpace(name).empty()) appName_ = std::string(name);
  if (!base::TrimSpace(version).empty()) version_ = std::string(version);
}

std::string App::AppName() const {
  std::lock_guard lock(buildMu_);
  return appName_;
}

std::string App::Version() const {
  std::lock_guard lock(buildMu_);
  return version_;
}

void App::SetTrayFactory(TrayFactory factory) {
  std::lock_guard lock(trayMu_);
  trayFactory_ = std::move(factory);
}

std::shared_ptr<secrets::Store> App::Secrets() const {
  std::lock_guard lock(secretsMu_);
  if (!secrets_) {
    auto backend = hooks_.credentials ? hooks_.credentials : platform::SystemCredentialBackend();
    secrets_ = std::make_shared<secrets::Store>(std::string(secrets::kDefaultService), std::move(backend));
  }
  return secrets_;
}

void App::SetCloudUser(Json profile) {
  std::lock_guard lock(cloudMu_);
  cloudUser_ = profile.is_object() ? std::move(profile) : Json::object();
}

std::string App::currentCloudUserID() const {
  std::lock_guard lock(cloudMu_);
  for (const char* key : {"id", "userId", "user_id", "openid"}) {
    auto it = cloudUser_.find(key);
    if (it == cloudUser_.end()) continue;
    std::string id;
    if (it->is_string()) {
      id = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    } else if (it->is_number_integer()) {
      id = it->dump();
    }
    if (!id.empty()) return id;
  }
  return "";
}

std::shared_ptr<const config::Config> App::UpdateLiveConfig(const std::function<void(config::Config&)>& change) {
  std::lock_guard writer(configWriteMu_);
  auto live = cfg_.Load();
  auto next = std::make_shared<config::Config>(live ? *live : config::DefaultConfig());
  change(*next);
  cfg_.Store(next);
  return next;
}

std::shared_ptr<log::LogManager> App::logManager() const {
  std::lock_guard lock(logMu_);
  return logMgr_;
}

void App::noteUnreadableConfig(const fs::path& path) {
  auto exists = base::FileExists(path);
  // A missing file holds nothing to lose; anything else that failed to load is kept.
  if (exists && !*exists) return;
  unreadableConfig_ = path;
}

Status App::saveConfigFile(const fs::path& path, const config::Config& cfg) {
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
