#pragma once
// The gateway attachment of the application: the one gateway manager, the page's gateway
// methods, the client-library sign-in and sign-out that attach and detach the cloud gateway,
// the start-up attachment by "app.gateway.mode" and the disconnect at shutdown.
//
// Every renewal of the sign-in made here (mode switch, start-up in cloud mode) stores the
// refresh token the cloud returned, as every other renewal does: a service that rotates
// refresh tokens would otherwise leave a used one stored.
//
// Thread safety: every method may be called from any thread; the manager serialises changes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "gateway/manager.h"

namespace kelvanto::app {

class ConfigService;
class AccountService;

struct GatewayServiceOptions {
  // The port a sign-out falls back to.
  int fallback_port = gateway::kDefaultLocalPort;
  // Tests: keep-alive timings and the client hook of local gateways.
  std::function<void(gateway::GatewayConfig&)> local_config{};
};

class GatewayService final : public Service {
 public:
  GatewayService(ConfigService& config, AccountService& account, Context lifetime, GatewayServiceOptions options = {});
  ~GatewayService() override;
  void Register(rpc::Bindings& b) override;
  // Shutdown: disconnects without falling back to a local gateway.
  void Stop(const Context& ctx) override;
  // The start-up step that attaches the configured gateway; listed after the agent.
  Service& AttachStep() { return *attach_; }

  // ---- bound ----
  std::string GatewayMode() const;
  base::Json GatewayStatus() const;
  Status StartLocalGateway();
  Status StopLocalGateway();
  Status ConnectRemoteGateway(std::string_view addr, std::string_view token);
  Status SetGatewayMode(const Context& ctx, std::string_view mode);
  // Signs in through the client library and attaches the cloud gateway;
  // {"userId", "email", "nickname", "plan"}.
  Result<base::Json> CloudLogin(const Context& ctx, std::string_view email, std::string_view password);
  Status CloudLogout();

  gateway::GatewayManager& Manager() { return *gm_; }
  void attachConfiguredGateway(const Context& ctx);

 private:
  int configuredLocalPort() const;
  std::pair<std::string, std::string> localAuth() const;
  Result<cloud::Credential> renewCloudLogin(const Context& ctx, std::string_view refresh_token);

  ConfigService& config_;
  AccountService& account_;
  Context lifetime_;
  std::unique_ptr<gateway::GatewayManager> gm_;
  std::unique_ptr<Service> attach_;
};

}  // namespace kelvanto::app
