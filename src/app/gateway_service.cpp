/*
 * Connects the application to its cloud, local or remote gateway through one manager, gm_, which
 * carries out every attach and detach. The page's bound calls, the start-up step and shutdown all
 * end in that manager. Ports, tokens and addresses are read from the live configuration at the
 * time of use, so a saved change counts on the next call. Cloud connections also touch the account
 * service, which holds the session credential and runs the token reporter. Sign-in and sign-out
 * change the configured mode, and start-up later reads that mode to choose the branch.
 */
#include "app/gateway_service.h"

#include "app/account_service.h"
#include "app/config_service.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/address.h"
#include "cloud/client.h"
#include "config/paths.h"
#include "rpc/binder.h"
#include "secrets/refs.h"

namespace kelvanto::app {
namespace {

using base::Json;

// Makes the attachment a service of its own, so it can start at another place in the start order
// than the GatewayService it points to. It binds no methods because GatewayService::Register
// already binds them all.
class GatewayAttachStep final : public Service {
 public:
  explicit GatewayAttachStep(GatewayService& g) : g_(g) {}
  void Register(rpc::Bindings&) override {}
  void Start(const Context& ctx) override { g_.attachConfiguredGateway(ctx); }

 private:
  GatewayService& g_;
};

}  // namespace

GatewayService::GatewayService(ConfigService& config, AccountService& account, Context lifetime,
                               GatewayServiceOptions options)
    : config_(config), account_(account), lifetime_(std::move(lifetime)) {
  gateway::ManagerOptions mo;
  // Both callbacks look their values up when the manager calls them, so a changed token or cloud
  // address needs no new manager. They capture this, which holds because the service owns the
  // manager.
  mo.auth = [this] { return localAuth(); };
  mo.cloud_address = [this] { return account_.Core().Address(); };
  mo.fallback_port = options.fallback_port;
  mo.local_config = std::move(options.local_config);
  gm_ = std::make_unique<gateway::GatewayManager>(std::move(mo));
  attach_ = std::make_unique<GatewayAttachStep>(*this);
  // A saved port or gateway token reaches the running local gateway.
  config_.OnChanged([this] {
    if (auto s = gm_->RestartLocalIfChanged(configuredLocalPort()); !s)
      log::Warn().Err(s.error()).Msg("restart local gateway failed");
  });
}

GatewayService::~GatewayService() = default;

void GatewayService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GatewayMode", this, &GatewayService::GatewayMode);
  rpc::Bind(b, "GatewayStatus", this, &GatewayService::GatewayStatus);
  rpc::Bind(b, "StartLocalGateway", this, &GatewayService::StartLocalGateway);
  rpc::Bind(b, "StopLocalGateway", this, &GatewayService::StopLocalGateway);
  rpc::Bind(b, "ConnectRemoteGateway", this, &GatewayService::ConnectRemoteGateway);
  rpc::Bind(b, "SetGatewayMode", this, &GatewayService::SetGatewayMode);
  rpc::Bind(b, "CloudLogin", this, &GatewayService::CloudLogin);
  rpc::Bind(b, "CloudLogout", this, &GatewayService::CloudLogout);
}

void GatewayService::Stop(const Context&) {
  log::Info().Msg("shutdown: disconnecting gateway");
  // The false asks for no fallback to a local gateway; CloudLogout passes true to get one.
  if (auto s = gm_->Disconnect(false); !s) log::Warn().Err(s.error()).Msg("disconnect gateway failed");
}

// A configured port of 0 counts as not set: 0 gives kDefaultLocalPort, 9000 gives 9000. Every
// local start and restart here takes its port from this method, so they agree on the default.
int GatewayService::configuredLocalPort() const {
  const int64_t port = config_.LiveOrDefault()->app.gateway.local.port;
  return port == 0 ? gateway::kDefaultLocalPort : static_cast<int>(port);
}

std::pair<std::string, std::string> GatewayService::localAuth() const {
  // The snapshot is kept in cfg because auth refers into it.
  const auto cfg = config_.LiveOrDefault();
  const auto& auth = cfg->gateway.auth;
  std::string mode = auth.mode.empty() ? "password" : auth.mode;
  return {mode, secrets::resolveSecret(*config_.Secrets(), auth.tokenRef, auth.token)};
}

// Trades a stored refresh token for a new credential, for start-up and SetGatewayMode alike. A
// failed renewal returns at once and leaves the stored token, the session credential and the
// reporter as they were. The caller still has to connect the gateway with the returned credential.
Result<cloud::Credential> GatewayService::renewCloudLogin(const Context& ctx, std::string_view refresh_token) {
  auto renewed = KV_TRY(cloud::RefreshLogin(ctx, cloud::APIRoot(account_.Core().Address()), refresh_token));
  // Kept as every renewal keeps it; a failure to store it does not undo the sign-in.
  if (auto kept = account_.keepRenewedRefreshToken(renewed.cred.RefreshToken); !kept)
    log::Warn().Err(kept.error()).Msg("save renewed refresh token failed");
  account_.Core().SetCredential(renewed.cred);
  account_.startTokenReporter(renewed.cred.AccessToken);
  return renewed.cred;
}

// Has no caller to report to, so failures end in the log. A missing cloud token, a local gateway
// without autoStart or an empty remote address means there is nothing to attach and returns
// silently; an unrecognised mode does nothing either.
void GatewayService::attachConfiguredGateway(const Context& ctx) {
  const auto cfg = config_.LiveOrDefault();
  const auto& g = cfg->app.gateway;
  if (g.mode == "cloud") {
    const std::string token = secrets::resolveSecret(*config_.Secrets(), g.cloud.refreshTokenRef, g.cloud.refreshToken);
    if (token.empty()) return;
    auto cred = renewCloudLogin(ctx, token);
    if (!cred) {
      log::Error().Err(cred.error()).Msg("failed to refresh cloud login");
      return;
    }
    if (auto s = gm_->ConnectCloud(ctx, *cred); !s) log::Error().Err(s.error()).Msg("failed to connect cloud gateway");
  } else if (g.mode == "local") {
    if (!g.local.autoStart) return;
    if (auto s = gm_->StartLocal(configuredLocalPort()); !s)
      log::Error().Err(s.error()).Msg("failed to auto-start local gateway");
  } else if (g.mode == "remote") {
    if (g.remote.addr.empty()) return;
    const std::string token = secrets::resolveSecret(*config_.Secrets(), g.remote.tokenRef, g.remote.token);
    if (auto s = gm_->ConnectRemote(ctx, g.remote.addr, token); !s)
      log::Error().Err(s.error()).Msg("failed to connect remote gateway");
  }
}

// ---- bound ----

std::string GatewayService::GatewayMode() const { return gm_->Mode(); }
Json GatewayService::GatewayStatus() const { return gm_->Status(); }
Status GatewayService::StartLocalGateway() { return gm_->StartLocal(configuredLocalPort()); }
Status GatewayService::StopLocalGateway() { return gm_->StopLocal(); }

Status GatewayService::ConnectRemoteGateway(std::string_view addr, std::string_view token) {
  return gm_->ConnectRemote(lifetime_, addr, token);
}

// Attaches at once but does not write the mode to the configuration, so the next start still
// follows the saved one. Unlike start-up, missing settings come back as errors. The renewal and
// the connections get lifetime_ and not the call's context, so they do not depend on how long the
// page's call lasts.
Status GatewayService::SetGatewayMode(const Context&, std::string_view mode) {
  const auto cfg = config_.LiveOrDefault();
  const auto& g = cfg->app.gateway;
  if (mode == "cloud") {
    if (base::IsBlank(account_.Core().Address())) return Err("cloud service address not configured");
    const std::string token = secrets::resolveSecret(*config_.Secrets(), g.cloud.refreshTokenRef, g.cloud.refreshToken);
    if (token.empty()) return Err("cloud credentials not configured, login first");
    auto cred = renewCloudLogin(lifetime_, token);
    if (!cred) return Wrap(cred.error(), "refresh cloud login");
    return gm_->ConnectCloud(lifetime_, *cred);
  }
  if (mode == "local") {
    (void)gm_->Disconnect(false);
    // autoStart is not consulted: it governs start-up only, and this is an explicit request.
    return gm_->StartLocal(configuredLocalPort());
  }
  if (mode == "remote") {
    if (g.remote.addr.empty()) return Err("remote gateway address not configured");
    const std::string token = secrets::resolveSecret(*config_.Secrets(), g.remote.tokenRef, g.remote.token);
    return gm_->ConnectRemote(lifetime_, g.remote.addr, token);
  }
  return Err("unknown mode: {}", mode);
}

// Login, connection and token storage come first, and an error in one of them returns before the
// session or the configured mode changes. From the session onwards nothing fails the call; an
// unsaved configuration is only logged.
Result<Json> GatewayService::CloudLogin(const Context& ctx, std::string_view email, std::string_view password) {
  if (base::IsBlank(account_.Core().Address())) return Err("cloud service address not configured");
  auto login = cloud::Login(ctx, cloud::APIRoot(account_.Core().Address()), email, password);
  if (!login) return Wrap(login.error(), "cloud login");
  if (auto s = gm_->ConnectCloud(ctx, login->cred); !s) return Wrap(s.error(), "connect cloud");
  if (auto s = account_.setCloudRefreshToken(login->cred.RefreshToken); !s)
    return Wrap(s.error(), "save cloud credentials");
  const cloud::UserInfo& u = login->user;
  account_.Core().SetSession(login->cred,
                             Json{{"id", u.UserID}, {"email", u.Email}, {"nickname", u.Nickname}, {"plan", u.Plan}});
  // Makes the next start take the cloud branch of attachConfiguredGateway, provided the save below
  // succeeds.
  config_.UpdateLiveConfig([](config::Config& c) { c.app.gateway.mode = "cloud"; });
  if (auto path = config::EnsureSetup()) {
    if (auto saved = config_.SaveLive(*path); !saved) log::Warn().Err(saved.error()).Msg("save config after cloud login failed");
  }
  account_.startTokenReporter(login->cred.AccessToken);
  return Json{{"userId", u.UserID}, {"email", u.Email}, {"nickname", u.Nickname}, {"plan", u.Plan}};
}

Status GatewayService::CloudLogout() {
  const auto cfg = config_.LiveOrDefault();
  // Copied and trimmed before the configuration is rewritten below, since the update replaces this
  // reference.
  const std::string ref(base::TrimSpace(cfg->app.gateway.cloud.refreshTokenRef));
  if (!ref.empty()) {
    if (auto deleted = config_.Secrets()->Delete(ref); !deleted)
      log::Warn().Err(deleted.error()).Str("ref", ref).Msg("failed to delete cloud refresh token");
  }
  // Clears a token kept in the file as plain text too, and puts the reference back to the standard
  // account name whatever it was before.
  config_.UpdateLiveConfig([](config::Config& c) {
    c.app.gateway.cloud.refreshToken.clear();
    c.app.gateway.cloud.refreshTokenRef = std::string(secrets::kCloudRefreshTokenAccount);
    c.app.gateway.mode = "local";
  });
  if (auto path = config::EnsureSetup()) {
    if (auto saved = config_.SaveLive(*path); !saved) log::Warn().Err(saved.error()).Msg("save config after cloud logout failed");
  }
  // The background users of the sign-in stop before the session is cleared. Disconnecting comes
  // last, so its error can be the result without skipping the rest of the sign-out.
  account_.stopNotificationStream();
  account_.stopTokenReporter();
  account_.Core().ClearSession();
  return gm_->Disconnect(true);
}

}  // namespace kelvanto::app
