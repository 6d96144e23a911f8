/*
 * Checks for and downloads updates through one updater built on first use, and passes addresses
 * and files to the injected open function. Addresses must pass CheckOpenableURL and paths must be
 * normalised and exist before that function is called.
 */
#include "app/update_service.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "preview/paths.h"
#include "rpc/binder.h"

namespace kelvanto::app {

Result<std::string> CheckOpenableURL(std::string_view url_in) {
  const std::string_view url = base::TrimSpace(url_in);
  const size_t colon = url.find(':');
  std::string scheme = colon == std::string_view::npos ? std::string() : std::string(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return Err("unsupported URL scheme: {}", base::ToValidUTF8(scheme));
  }
  return scheme;
}

UpdateService::UpdateService(UpdateDeps deps) : deps_(std::move(deps)) {
  // deps_.launcher does not own what it points to, so system_ keeps the fallback alive for as long
  // as the service.
  if (!deps_.launcher) {
    system_ = std::make_unique<cloud::SystemUpdateLauncher>(deps_.quit);
    deps_.launcher = system_.get();
  }
}

void UpdateService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "CheckUpdate", this, &UpdateService::CheckUpdate);
  rpc::Bind(b, "DownloadUpdate", this, &UpdateService::DownloadUpdate);
  rpc::Bind(b, "OpenFileInOS", this, &UpdateService::OpenFileInOS);
  rpc::Bind(b, "OpenURL", this, &UpdateService::OpenURL);
}

cloud::Updater& UpdateService::updater() {
  // Threads racing for the first use all get the same updater. The version is read here once and
  // not asked for again.
  std::call_once(once_, [this] {
    cloud::UpdaterDeps d;
    d.version = deps_.version ? deps_.version() : std::string();
    d.launcher = deps_.launcher;
    updater_ = std::make_unique<cloud::Updater>(std::move(d));
  });
  return *updater_;
}

Result<base::Json> UpdateService::CheckUpdate(const Context& ctx) { return updater().CheckUpdate(ctx); }

base::Json UpdateService::DownloadUpdate(const Context& ctx, std::string_view url) {
  return updater().DownloadUpdate(ctx, url);
}

Status UpdateService::OpenFileInOS(std::string_view path_in) {
  log::Info().Str("path", path_in).Msg("opening file in OS");
  const std::string path = KV_TRY(preview::normalizePathFromPreviewBridge(path_in));
  struct stat st{};
  // stat follows symbolic links, so a link whose target is gone is refused too.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  return deps_.open(path);
}

Status UpdateService::OpenURL(std::string_view url) {
  KV_TRY(CheckOpenableURL(url));
  // Trimmed just as the check trims it, so the handler gets the text that was checked, with its
  // letter case kept.
  return deps_.open(base::TrimSpace(url));
}

}  // namespace kelvanto::app
