#pragma once
// The application's version, self-update (cloud/ota.h) and opening files and addresses with
// the desktop's default handler.
//
// Only http, https and mailto addresses and existing local paths are handed to the handler:
// anything else (file:, javascript:, a custom scheme a local program registered) could run
// code the page never meant to run.
//
// Thread safety: every method may be called from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/service.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "cloud/ota.h"

namespace kelvanto::app {

struct UpdateDeps {
  std::function<std::string()> version;
  // Starts the handler for an address or path and does not wait for it.
  std::function<Status(std::string_view target)> open;
  // Starts the install script and quits; null: the system's (setsid, pkexec, App::QuitApp).
  cloud::UpdateLauncher* launcher = nullptr;
  std::function<void()> quit;
};

class UpdateService final : public Service {
 public:
  explicit UpdateService(UpdateDeps deps);
  void Register(rpc::Bindings& b) override;

  Result<base::Json> CheckUpdate(const Context& ctx);
  base::Json DownloadUpdate(const Context& ctx, std::string_view url);
  Status OpenFileInOS(std::string_view path);
  Status OpenURL(std::string_view url);

 private:
  cloud::Updater& updater();

  UpdateDeps deps_;
  std::unique_ptr<cloud::SystemUpdateLauncher> system_;
  std::once_flag once_;
  std::unique_ptr<cloud::Updater> updater_;  // made at first use, when the version is final
};

// The scheme of an address the default handler may open, lower-cased: "http", "https" or
// "mailto"; "unsupported URL scheme: %s" otherwise.
Result<std::string> CheckOpenableURL(std::string_view url);

}  // namespace kelvanto::app
