#pragma once
// The model manager and the agent, both built from the live configuration and rebuilt
// whole after every save or reload; and the bound methods of the application's own chat
// session and of the model lists.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "app/app_agent.h"
#include "app/app_threads.h"
#include "app/config_service.h"
#include "app/service.h"
#include "base/json_fwd.h"
#include "models/manager.h"

namespace kelvanto::app {

class AgentService final : public Service {
 public:
  // `builtin_tools` unset: BuiltinTools(). `processes` is the application's one registry of
  // background processes, shared by every agent build.
  AgentService(ConfigService& config, std::optional<std::vector<BuiltinTool>> builtin_tools,
               std::shared_ptr<tools::process::ProcessRegistry> processes);
  void Register(rpc::Bindings& b) override;
  // Builds the models and the agent (Rebuild).
  void Start(const Context& ctx) override;
  // Stops the cron manager.
  void Stop(const Context& ctx) override;

  // Stops the cron manager of the current build (shutdown); its jobs end with it.
  void StopCron();

  // The bridged tools of the external MCP servers already running, registered into every
  // agent build (the MCP service makes its manager on the first call). Set before start-up.
  void SetMcpTools(std::function<std::vector<std::shared_ptr<tools::Tool>>()> fn) { mcpTools_ = std::move(fn); }
  // The back-end every build gives the literature tools. Set before start-up.
  void SetLiteratureBackend(std::shared_ptr<const tools::literature::LiteratureBackend> backend) {
    literature_ = std::move(backend);
  }
  // What every agent build makes the "schedule" tool from. Set before start-up.
  void SetScheduleTool(std::function<tools::schedule::ScheduleToolDeps()> fn) { scheduleTool_ = std::move(fn); }

  // Builds a model manager and then an agent from the live configuration and publishes
  // both. Runs at start-up and under the configuration's writer lock after each change, so
  // the agent always matches the configuration and model manager published last.
  void Rebuild();

  // ---- bound methods ----
  // {"provider", "model", "value"} per configured model; null when there is none.
  base::Json ListAvailableModels() const;
  // Ends when the call's context is cancelled (its page went away, the application quits).
  Result<std::vector<std::string>> DiscoverProviderModels(const Context& ctx, std::string_view provider,
                                                          std::string_view base_url, std::string_view api_key) const;
  // Forgets the agent session of the application's chat with the bot ("" for no bot); the
  // stored history is not touched. Does nothing before the agent exists.
  void ResetChat(std::string_view bot_id);
  // {"messages", "tokens"} of the session without a bot; zeros when there is none.
  base::Json SessionInfo() const;

  // ---- for the other services ----
  // What every agent build takes as its token recorder (the usage reporter's adapter while
  // one runs); null: none.
  void SetTokenRecorderSource(std::function<std::shared_ptr<agent::TokenRecorder>()> source);
  // The current model manager; null before start-up.
  models::ModelManagerPtr Models() const { return models_.Load(); }
  // The current agent; null before start-up. Replaced whole by every rebuild; a running turn
  // keeps the agent it started with.
  std::shared_ptr<agent::Agent> Agent() const { return agent_.Load(); }
  // The level of tool calls whose turn carries none of its own (a turn without a bot):
  // "tools.securityLevel" of the live configuration, else "open".
  std::string SecurityLevel() const;

 private:
  void initModels();
  // `start_mcp` would start the external MCP servers first; every caller passes false.
  void initAgentWithOptions(bool start_mcp);

  ConfigService& config_;
  std::optional<std::vector<BuiltinTool>> builtinTools_;
  std::shared_ptr<tools::process::ProcessRegistry> processes_;
  std::function<std::vector<std::shared_ptr<tools::Tool>>()> mcpTools_;
  std::shared_ptr<const tools::literature::LiteratureBackend> literature_;
  std::function<tools::schedule::ScheduleToolDeps()> scheduleTool_;
  // The cron manager of the current build; replaced (the old one stopped) by every rebuild.
  Published<std::shared_ptr<tools::cron::CronManager>> cron_;
  Published<models::ModelManagerPtr> models_;
  Published<std::shared_ptr<agent::Agent>> agent_;
  mutable std::mutex recorderMu_;
  std::function<std::shared_ptr<agent::TokenRecorder>()> recorderSource_;  // recorderMu_
};

}  // namespace kelvanto::app
