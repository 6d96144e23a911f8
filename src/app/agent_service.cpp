// The model manager and the agent built from the live configuration.
#include "app/agent_service.h"

#include "agent/skills.h"
#include "tools/cron/cron_manager.h"
#include "tools/process/registry.h"
#include "app/app_models.h"
#include "base/json.h"
#include "base/log.h"
#include "models/discovery.h"
#include "rpc/binder.h"
#include "secrets/refs.h"

namespace kelvanto::app {

using base::Json;

// An absent builtin_tools selects the default set at each agent build, whereas a present but empty
// list registers no built-in tools.
AgentService::AgentService(ConfigService& config, std::optional<std::vector<BuiltinTool>> builtin_tools,
                           std::shared_ptr<tools::process::ProcessRegistry> processes)
    : config_(config), builtinTools_(std::move(builtin_tools)), processes_(std::move(processes)) {}

// Does nothing before the first agent build, when no manager has been stored yet.
void AgentService::StopCron() {
  auto cron = cron_.Load();
  if (cron) cron->Stop();
}

void AgentService::Start(const Context&) { Rebuild(); }

// Stops scheduled jobs only; the stored agent and model manager stay in place.
void AgentService::Stop(const Context&) {
  log::Info().Msg("shutdown: stopping cron manager");
  StopCron();
}

void AgentService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "ListAvailableModels", this, &AgentService::ListAvailableModels);
  rpc::Bind(b, "DiscoverProviderModels", this, &AgentService::DiscoverProviderModels);
  rpc::Bind(b, "ResetChat", this, &AgentService::ResetChat);
  rpc::Bind(b, "SessionInfo", this, &AgentService::SessionInfo);
}

// Models come first because the new agent is constructed with the manager that initModels stores.
void AgentService::Rebuild() {
  initModels();
  initAgentWithOptions(false);
}

void AgentService::initModels() {
  auto cfg = config_.LiveOrDefault();
  models_.Store(BuildModelManager(*cfg, *config_.Secrets()));
}

// Keeps a function rather than a recorder, so each agent build asks for the recorder of that
// moment. A null source means that new agents are built without one.
void AgentService::SetTokenRecorderSource(std::function<std::shared_ptr<agent::TokenRecorder>()> source) {
  std::lock_guard lock(recorderMu_);
  recorderSource_ = std::move(source);
}

// Reads the live configuration at each call, so a changed level shows without a rebuild. No
// configuration or an empty level gives "open".
std::string AgentService::SecurityLevel() const {
  auto cfg = config_.LiveConfig();
  if (cfg && !cfg->tools.securityLevel.empty()) return cfg->tools.securityLevel;
  return "open";
}

// Builds a complete agent from one configuration snapshot and publishes it at the end. The
// start_mcp flag only reaches the log line.
void AgentService::initAgentWithOptions(bool start_mcp) {
  // A running cron manager is stopped here: its jobs do not survive a rebuild.
  StopCron();
  auto cron = tools::cron::NewCronManager();
  cron->Start();
  cron_.Store(cron);
  auto cfg = config_.LiveOrDefault();
  agent::AgentConfig agent_cfg = BuildAgentConfig(*cfg);
  auto registry = tools::NewRegistry();
  BuiltinToolDeps deps;
  deps.config = cfg;
  // The two functions read the live configuration whenever a tool calls them, while config and
  // security_level keep the values of this build. Both capture this, so the service must outlive
  // the tools.
  deps.live_config = [this] { return config_.LiveConfig(); };
  deps.security_level = cfg->tools.securityLevel;
  deps.security_level_func = [this] { return SecurityLevel(); };
  deps.processes = processes_;
  deps.cron = cron;
  deps.literature = literature_;
  if (scheduleTool_) deps.schedule = scheduleTool_();
  RegisterBuiltinTools(*registry, builtinTools_ ? *builtinTools_ : BuiltinTools(), deps);
  // The bridged tools of the external servers already running; a rebuild starts none (the
  // warm-up does), so `start_mcp` stays false at every caller.
  if (mcpTools_) registry->RegisterAll(mcpTools_());
  auto built = agent::New(std::move(agent_cfg), registry, Models());
  auto skills = agent::LoadSkills({std::string(kGlobalSkillsDir)});
  // Counted before the move below, after which the vector can no longer be relied on for the log.
  const size_t skill_count = skills.size();
  built->SetSkills(std::move(skills));
  std::function<std::shared_ptr<agent::TokenRecorder>()> recorder;
  {
    // The source is copied under the lock and called outside it, because it takes the account
    // service's slot lock; the two locks are thus not held together here.
    std::lock_guard lock(recorderMu_);
    recorder = recorderSource_;
  }
  if (recorder) built->SetTokenRecorder(recorder());
  // Stored only once tools, skills and recorder are set, so Agent() does not hand out a
  // half-prepared agent.
  agent_.Store(built);
  log::Info()
      .Str("model", cfg->agents.defaults.model.primary)
      .Str("policyMode", built->PolicyMode())
      .Str("promptVersion", built->SystemPromptVersion())
      .Int("tools", static_cast<int64_t>(registry->List().size()))
      .Int("skills", static_cast<int64_t>(skill_count))
      .Int("mcpServers", static_cast<int64_t>(cfg->mcpServers.size()))
      .Bool("mcpStarted", start_mcp)
      .Msg("agent initialized");
}

Json AgentService::ListAvailableModels() const { return listAvailableModels(*config_.LiveOrDefault()); }

Result<std::vector<std::string>> AgentService::DiscoverProviderModels(const Context& ctx, std::string_view provider,
                                                                      std::string_view base_url,
                                                                      std::string_view api_key) const {
  auto cfg = config_.LiveOrDefault();
  auto store = config_.Secrets();
  // Gives the discovery a way to look up a provider's key when it needs one. It refers to the
  // local store, so it must not be kept beyond this call.
  auto resolve = [&store](const config::ProviderConfig& p) {
    return secrets::resolveSecret(*store, p.apiKeyRef, p.apiKey);
  };
  return models::DiscoverProviderModels(ctx, cfg->providers, resolve, provider, base_url, api_key);
}

// Resets just the chat session whose key is derived from bot_id; without an agent there is nothing
// to reset.
void AgentService::ResetChat(std::string_view bot_id) {
  auto current = Agent();
  if (!current) return;
  current->ResetSession(AppChatSessionKey(bot_id));
}

// Describes the session under the fixed kAppSessionKey, not the per-bot sessions that ResetChat
// addresses. Both numbers stay 0 when there is no agent or no such session, and tokens is an
// estimate.
Json AgentService::SessionInfo() const {
  int64_t messages = 0;
  int64_t tokens = 0;
  if (auto current = Agent()) {
    if (auto session = current->GetSession(kAppSessionKey)) {
      messages = static_cast<int64_t>(session->MessageCount());
      tokens = session->EstimatedTokens();
    }
  }
  return Json{{"messages", messages}, {"tokens", tokens}};
}

}  // namespace kelvanto::app
