/*
 * Serves previews of local content in two ways: tickets on a loopback server, and direct calls
 * that stat, list or read a path. The server is made under a lock by the first ticket that needs
 * it and then kept, so stopping it leaves the object in place for later tickets. It calls back
 * into the service to ask which page origins may read its answers and which files are refused.
 */
#include "app/preview_service.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "config/paths.h"
#include "preview/local_files.h"
#include "preview/paths.h"
#include "rpc/binder.h"

namespace kelvanto::app {

PreviewService::PreviewService(const base::Clock* clock, preview::DaemonOptions daemon_options)
    : clock_(clock), daemon_options_(std::move(daemon_options)), origins_{std::string(kWindowOrigin)} {
  // These three replace whatever the caller put in the options. The origin callback holds `this`,
  // so origins allowed later count at once, and the policy is worked out anew whenever it is asked
  // for.
  daemon_options_.clock = clock_;
  daemon_options_.origin_allowed = [this](std::string_view origin) { return OriginAllowed(origin); };
  daemon_options_.sensitive_policy = [] { return policy(); };
}

// origins_ and its mutex are declared after the daemon and so destroyed before it. Stopping here,
// while they still exist, keeps the origin callback from reaching them too late.
PreviewService::~PreviewService() { StopDaemon(); }

void PreviewService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "CreatePreviewTicket", this, &PreviewService::CreatePreviewTicket);
  rpc::Bind(b, "StopPreviewDaemon", this, &PreviewService::StopPreviewDaemon);
  rpc::Bind(b, "StatLocalPreviewPath", this, &PreviewService::StatLocalPreviewPath);
  rpc::Bind(b, "ListLocalPreviewDirectory", this, &PreviewService::ListLocalPreviewDirectory);
  rpc::Bind(b, "ReadLocalPreviewTextFile", this, &PreviewService::ReadLocalPreviewTextFile);
  rpc::Bind(b, "ReadLocalFileAsDataURL", this, &PreviewService::ReadLocalFileAsDataURL);
}

preview::SensitivePolicy PreviewService::policy() {
  const std::string base = config::BaseDir().string();
  preview::SensitivePolicy p;
  p.data_dirs.push_back(preview::CleanPath(base));
  std::string real = preview::authorizePreviewPath(p.data_dirs[0]);
  // The second entry is added only when resolving changes the path: a data folder /a/data linked
  // to /b/data gives both, a plain folder gives one.
  if (real != p.data_dirs[0]) p.data_dirs.push_back(real);
  return p;
}

preview::Daemon& PreviewService::ensurePreviewDaemon() {
  // Held while the daemon is made, so two simultaneous first tickets share one. The reference
  // stays valid after unlocking because the pointer is never reset.
  std::lock_guard lock(previewDaemonMu_);
  if (!previewDaemon_) previewDaemon_ = std::make_unique<preview::Daemon>(daemon_options_);
  return *previewDaemon_;
}

Result<base::Json> PreviewService::CreatePreviewTicket(const preview::PreviewTicketInput& input) {
  const base::Clock& clock = clock_ ? *clock_ : base::SystemClock();
  // The daemon is handed over as a callback, so a request that never needs the server does not
  // make one.
  return preview::CreatePreviewTicket(input, clock, [this]() -> preview::Daemon& { return ensurePreviewDaemon(); });
}

void PreviewService::StopPreviewDaemon() { StopDaemon(); }

void PreviewService::Stop(const Context&) {
  // Without a daemon the shutdown logs no preview step. One the page has already stopped still
  // counts, since the object remains.
  if (!HasDaemon()) return;
  log::Info().Msg("shutdown: stopping preview daemon");
  StopDaemon();
}

bool PreviewService::HasDaemon() const {
  std::lock_guard lock(previewDaemonMu_);
  return previewDaemon_ != nullptr;
}

void PreviewService::StopDaemon() {
  preview::Daemon* daemon = nullptr;
  {
    std::lock_guard lock(previewDaemonMu_);
    daemon = previewDaemon_.get();
  }
  // Once made, the daemon lives as long as the service; Stop runs without the pointer's lock.
  if (daemon) daemon->Stop();
}

std::string PreviewService::DaemonBaseURL() const {
  std::lock_guard lock(previewDaemonMu_);
  return previewDaemon_ ? previewDaemon_->BaseURL() : std::string();
}

void PreviewService::AllowHostOrigins(uint16_t port) {
  std::lock_guard lock(originsMu_);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string origin = fmt::format("http://{}:{}", host, port);
    // Keeps the list free of duplicates: port 4321 adds two origins the first time and none when
    // repeated.
    if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end()) origins_.push_back(origin);
  }
}

bool PreviewService::OriginAllowed(std::string_view origin) const {
  std::lock_guard lock(originsMu_);
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

Result<base::Json> PreviewService::StatLocalPreviewPath(std::string_view path) {
  return preview::StatLocalPreviewPath(path);
}

Result<base::Json> PreviewService::ListLocalPreviewDirectory(std::string_view path, int64_t limit) {
  return preview::ListLocalPreviewDirectory(path, limit, policy());
}

Result<base::Json> PreviewService::ReadLocalPreviewTextFile(std::string_view path, int64_t max_bytes) {
  return preview::ReadLocalPreviewTextFile(path, max_bytes, policy());
}

Result<std::string> PreviewService::ReadLocalFileAsDataURL(std::string_view path) {
  return preview::ReadLocalFileAsDataURL(path, policy());
}

}  // namespace kelvanto::app
