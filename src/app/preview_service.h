#pragma once
// Previews of local content for the page: tickets on the loopback preview server (made on the
// first request that needs one) and the local file bridges. Answers of the server may be read
// only by the application's own pages: the window's and, when the headless host serves the
// page, the host's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "preview/daemon.h"
#include "preview/sensitive.h"

namespace kelvanto::app {

// The origin of the window's page (its custom scheme and host).
inline constexpr std::string_view kWindowOrigin = "kelvanto://app";

class PreviewService final : public Service {
 public:
  // `clock` null: the system clock. `daemon_options` is what tests change about the server
  // (its clean-up timer, for one); the service fills in the clock, origins and refusals.
  explicit PreviewService(const base::Clock* clock, preview::DaemonOptions daemon_options = {});
  ~PreviewService() override;
  void Register(rpc::Bindings& b) override;
  // Stops the server when one was made.
  void Stop(const Context& ctx) override;

  // ---- bound methods ----
  // {"kind", "ticket", "previewURL", "expiresAt", "meta"}; web addresses pass through.
  Result<base::Json> CreatePreviewTicket(const preview::PreviewTicketInput& input);
  void StopPreviewDaemon();
  Result<base::Json> StatLocalPreviewPath(std::string_view path);
  Result<base::Json> ListLocalPreviewDirectory(std::string_view path, int64_t limit);
  Result<base::Json> ReadLocalPreviewTextFile(std::string_view path, int64_t max_bytes);
  Result<std::string> ReadLocalFileAsDataURL(std::string_view path);

  // ---- for the shells and the shutdown ----
  // The headless host serves the page on http://127.0.0.1:PORT (or localhost:PORT).
  void AllowHostOrigins(uint16_t port);
  bool OriginAllowed(std::string_view origin) const;
  bool HasDaemon() const;
  // Stops the server when one was made.
  void StopDaemon();
  // The files the previews never hand out: keys, credentials, histories, browser profiles and
  // the application's data folder, as configured and as its symlinks resolve.
  static preview::SensitivePolicy policy();
  // The server's address while it runs ("" otherwise).
  std::string DaemonBaseURL() const;

 private:
  preview::Daemon& ensurePreviewDaemon();

  const base::Clock* clock_;
  preview::DaemonOptions daemon_options_;

  mutable std::mutex previewDaemonMu_;  // guards making and reading the pointer only
  std::unique_ptr<preview::Daemon> previewDaemon_;

  mutable std::mutex originsMu_;
  std::vector<std::string> origins_;
};

}  // namespace kelvanto::app
