#pragma once
// The MCP services of the current user: the external servers (run by one manager, their
// tools bridged into the agent), the built-in services' switches, the bots' MCP policy, and
// the selection of each chat turn. The page manages them through the bound methods.
//
// Threads: bound methods, turns and the warm-up call in at once. The manager pointer is
// published under its own lock and the manager guards itself; configuration changes go
// through the ConfigService writer. A server start runs under the application's context, so
// it outlives the call that asked.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "app/config_service.h"
#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "chat/chat.h"
#include "mcp/catalogue.h"
#include "mcp/manager.h"
#include "tools/tool.h"

namespace kelvanto::app {

struct McpServiceDeps {
  // The application's context: server starts run under it.
  Context lifetime = Context::Background();
  // The current agent; null before there is one.
  std::function<std::shared_ptr<agent::Agent>()> agent;
  // Whether the current user's literature library is open (empty: never).
  std::function<bool()> literature_open;
  // The cloud account's current access token (empty: none, so "schedule_mcp" is stopped).
  std::function<std::string()> access_token;
  // Options of the manager the service makes (tests inject transports).
  mcp::ManagerOptions manager_options;
};

class McpService final : public Service {
 public:
  McpService(ConfigService& config, chat::Chat& chat, McpServiceDeps deps);
  void Register(rpc::Bindings& b) override;
  // Shutdown: stops every server.
  void Stop(const Context& ctx) override;

  // ---- bound: servers ----
  // Manager rows, then "schedule_mcp" and "literature-library" unless a row has that name.
  base::Json GetMcpStatus() const;
  Status StartMcpServerByName(std::string_view name);
  Status StopMcpServer(std::string_view name);
  Status RestartMcpServer(std::string_view name);
  // Replaces "mcpServers" and saves; starts and stops nothing.
  Status SaveMcpConfig(const base::Json& servers);
  Status RemoveMcpServer(std::string_view name);
  // {"error"} | {"tools", "status"} | {"tools": []}; the servers it starts are stopped again.
  Result<base::Json> TestMcpServer(const Context& ctx, std::string_view name, const base::Json& config_object);

  // ---- bound: services and bot policy ----
  base::Json ListMcpServices() const;
  base::Json GetMcpServiceStatus(std::string_view key) const;
  Status SetMcpServiceEnabled(std::string_view key, bool enabled);
  Status SetBotMcpPolicy(std::string_view bot_id, std::string_view key, std::string_view policy);
  Result<base::Json> GetBotMcpPolicy(std::string_view bot_id) const;
  Result<base::Json> GetEffectiveMcpForBot(std::string_view bot_id) const;

  // ---- for the other services ----
  // The agent build: makes the manager when missing and returns the bridged tools of the
  // enabled external servers it already runs.
  std::vector<std::shared_ptr<tools::Tool>> configuredThirdPartyMCPTools();
  // The warm-up's "mcp-tools": starts the external servers and bridges their tools into the
  // current agent; nothing without an external server.
  void startMCPToolsForCurrentAgent();
  // The services a chat turn may use of its session's selection, with their status rows.
  mcp::TurnMcp resolveEffectiveMcpForTurn(std::string_view bot_id, const std::vector<std::string>& selection) const;
  // The manager; null until the agent is first built or a server is started by name.
  std::shared_ptr<mcp::Manager> Manager() const;

 private:
  std::shared_ptr<mcp::Manager> ensureManager();
  mcp::RuntimeFacts runtimeFacts() const;
  std::shared_ptr<tools::Registry> agentRegistry() const;
  void registerServerTools(const std::shared_ptr<mcp::Manager>& manager, const std::string& name, bool log_it);
  void unregisterServerTools(const std::shared_ptr<mcp::Manager>& manager, const std::string& name);
  Status saveRuntimeConfig(const std::function<void(config::Config&)>& change);
  // The bot whose bot.json holds the policy (a managed project's is the code assistant's) and
  // its folder; the identifier must name one folder.
  struct PolicyTarget {
    std::string bot_id;
    std::filesystem::path dir;
    chat::BotConfig cfg;
  };
  Result<PolicyTarget> loadBotPolicyConfig(std::string_view bot_id) const;

  ConfigService& config_;
  chat::Chat& chat_;
  McpServiceDeps deps_;
  mutable std::mutex managerMu_;
  std::shared_ptr<mcp::Manager> manager_;
};

}  // namespace kelvanto::app
