// The MCP server methods, the manager and the bridging of server tools into the agent.
#include "app/mcp_service.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "mcp/test_server.h"
#include "rpc/binder.h"
#include "tools/mcp/bridged_tool.h"
#include "tools/registry.h"

namespace kelvanto::app {

using base::Json;

namespace {

// The built-in services' rows of the status list, with the tool names they stand for.
const std::vector<std::string> kScheduleTools = {"schedule"};
// Fixed by hand, so GetMcpStatus shows these names whatever state the service is in; a renamed
// tool must be changed here too.
const std::vector<std::string> kLiteratureTools = {
    "literature_search",         "literature_rag",     "literature_tree_search", "literature_hybrid_search",
    "literature_query_analysis", "literature_get_node", "literature_get_paper",  "literature_get_markdown"};

// Has the same four keys as the row built by the lambda in GetMcpStatus, so manager rows and
// built-in rows look alike to the page; change both together.
Json StatusRow(const mcp::ServerStatus& s) {
  return Json{{"name", s.name}, {"status", s.status}, {"error", s.error}, {"tools", s.tools}};
}

}  // namespace

// Config and chat are held by reference and must outlive the service; deps is taken over whole,
// and its callbacks are called later, when a method needs them.
McpService::McpService(ConfigService& config, chat::Chat& chat, McpServiceDeps deps)
    : config_(config), chat_(chat), deps_(std::move(deps)) {}

// The strings are the names callers use, so renaming one breaks its caller even though this still
// compiles. The bindings hold a plain this pointer, so the service must outlive them.
void McpService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GetMcpStatus", this, &McpService::GetMcpStatus);
  rpc::Bind(b, "StartMcpServerByName", this, &McpService::StartMcpServerByName);
  rpc::Bind(b, "StopMcpServer", this, &McpService::StopMcpServer);
  rpc::Bind(b, "RestartMcpServer", this, &McpService::RestartMcpServer);
  rpc::Bind(b, "SaveMcpConfig", this, &McpService::SaveMcpConfig);
  rpc::Bind(b, "RemoveMcpServer", this, &McpService::RemoveMcpServer);
  rpc::Bind(b, "TestMcpServer", this, &McpService::TestMcpServer);
  rpc::Bind(b, "ListMcpServices", this, &McpService::ListMcpServices);
  rpc::Bind(b, "GetMcpServiceStatus", this, &McpService::GetMcpServiceStatus);
  rpc::Bind(b, "SetMcpServiceEnabled", this, &McpService::SetMcpServiceEnabled);
  rpc::Bind(b, "SetBotMcpPolicy", this, &McpService::SetBotMcpPolicy);
  rpc::Bind(b, "GetBotMcpPolicy", this, &McpService::GetBotMcpPolicy);
  rpc::Bind(b, "GetEffectiveMcpForBot", this, &McpService::GetEffectiveMcpForBot);
}

void McpService::Stop(const Context&) {
  log::Info().Msg("shutdown: stopping MCP servers");
  // Without a manager no server was started through this service, so there is nothing to stop.
  if (auto m = Manager()) m->StopAll();
}

// Hands out a shared copy made under the lock. The caller then works without the lock, and the
// copy keeps the manager alive meanwhile.
std::shared_ptr<mcp::Manager> McpService::Manager() const {
  std::lock_guard lock(managerMu_);
  return manager_;
}

// Check and creation share one lock, so two calls at once get the same manager.
std::shared_ptr<mcp::Manager> McpService::ensureManager() {
  std::lock_guard lock(managerMu_);
  if (manager_) return manager_;
  // A copy, because the options are moved into the manager below while deps_ stays as it was
  // given.
  mcp::ManagerOptions options = deps_.manager_options;
  // A limit supplied through the deps wins; the configured one is only the default. The lambda
  // captures this, so the manager must not ask for a limit once the service is gone.
  if (!options.call_limit) {
    // A service's "timeoutMs", read at each call so that a saved change applies at once.
    options.call_limit = [this](const std::string& server) {
      auto cfg = config_.LiveOrDefault();
      auto it = cfg->mcpServices.find(server);
      // A service without an entry, or with zero or a negative value, yields 0 ms, while a
      // timeoutMs of 30000 yields 30 seconds.
      if (it == cfg->mcpServices.end() || it->second.timeoutMs <= 0) return std::chrono::milliseconds(0);
      return std::chrono::milliseconds(it->second.timeoutMs);
    };
  }
  manager_ = std::make_shared<mcp::Manager>(std::move(options));
  return manager_;
}

// Asks for the agent on each call rather than keeping it, so tools go to the agent that is current
// now. Null when the callback is unset or there is no agent yet.
std::shared_ptr<tools::Registry> McpService::agentRegistry() const {
  auto a = deps_.agent ? deps_.agent() : nullptr;
  return a ? a->Tools() : nullptr;
}

// Gathers a fresh snapshot per call. An unset callback leaves its fact false or empty, and a
// missing manager leaves the server list empty instead of creating one.
mcp::RuntimeFacts McpService::runtimeFacts() const {
  mcp::RuntimeFacts facts;
  facts.agent = (deps_.agent ? deps_.agent() : nullptr) != nullptr;
  facts.literature_open = deps_.literature_open && deps_.literature_open();
  if (deps_.access_token) facts.access_token = deps_.access_token();
  if (auto m = Manager()) facts.servers = m->AllStatus();
  return facts;
}

// Reads the schemas the manager holds for the server, so it has to come after a successful start.
// Without an agent it does nothing.
void McpService::registerServerTools(const std::shared_ptr<mcp::Manager>& manager, const std::string& name,
                                     bool log_it) {
  auto registry = agentRegistry();
  if (!registry) return;
  auto bridged = tools::mcp::BridgeServer(manager, name, manager->ServerToolSchemas(name));
  registry->RegisterAll(bridged);
  if (log_it) {
    log::Info().Str("server", name).Int("tools", static_cast<int64_t>(bridged.size()))
        .Msg("MCP tools registered into agent");
  }
}

// Must run before the server is stopped or restarted: the names to remove come from the schemas
// the manager holds now, and a restarted server may offer other tools.
void McpService::unregisterServerTools(const std::shared_ptr<mcp::Manager>& manager, const std::string& name) {
  auto registry = agentRegistry();
  if (!registry) return;
  for (const auto& schema : manager->ServerToolSchemas(name)) {
    // The registry knows a bridged tool by the name made from server and tool together, so the
    // bare schema name would not match.
    registry->Unregister(tools::mcp::SafeToolName(name, schema.name));
  }
}

Json McpService::GetMcpStatus() const {
  Json rows = Json::array();
  bool has_schedule = false;
  bool has_literature = false;
  if (auto m = Manager()) {
    for (const auto& s : m->AllStatus()) {
      // Notes whether the manager itself has a row of this name, so that the built-in row below
      // does not list it twice.
      has_schedule = has_schedule || s.name == mcp::kScheduleService;
      has_literature = has_literature || s.name == mcp::kLiteratureService;
      rows.push_back(StatusRow(s));
    }
  }
  auto cfg = config_.LiveConfig();
  // With no live configuration the built-in rows are left out and only the manager's are returned.
  if (!cfg) return rows;
  // Missing fields become empty strings, so the row keeps its shape. With one external server
  // running and neither built-in name taken, the result has three rows.
  auto builtin = [&](std::string_view key, const std::vector<std::string>& tool_names) {
    Json status = GetMcpServiceStatus(key);
    rows.push_back(Json{{"name", key},
                        {"status", status.value("status", "")},
                        {"error", status.value("error", "")},
                        {"tools", tool_names}});
  };
  if (!has_schedule) builtin(mcp::kScheduleService, kScheduleTools);
  if (!has_literature) builtin(mcp::kLiteratureService, kLiteratureTools);
  return rows;
}

Status McpService::StartMcpServerByName(std::string_view name_view) {
  const std::string name(name_view);
  // Made before the name is looked up, so a manager exists afterwards even when the name is
  // unknown.
  auto manager = ensureManager();
  auto cfg = config_.LiveOrDefault();
  auto entry = cfg->mcpServers.find(name);
  if (entry == cfg->mcpServers.end()) return Err("mcp server {} not found in config", base::Quote(name));
  KV_TRY(manager->StartServer(deps_.lifetime, name, entry->second));
  registerServerTools(manager, name, true);
  return Ok();
}

Status McpService::StopMcpServer(std::string_view name_view) {
  const std::string name(name_view);
  auto manager = Manager();
  if (!manager) return Err("mcp manager not initialized");
  unregisterServerTools(manager, name);
  return manager->StopServer(name);
}

Status McpService::RestartMcpServer(std::string_view name_view) {
  const std::string name(name_view);
  auto manager = Manager();
  if (!manager) return Err("mcp manager not initialized");
  // Old tools go first, while their names can still be read; the new set is registered only after
  // the restart has succeeded.
  unregisterServerTools(manager, name);
  KV_TRY(manager->RestartServer(deps_.lifetime, name));
  registerServerTools(manager, name, false);
  return Ok();
}

Status McpService::saveRuntimeConfig(const std::function<void(config::Config&)>& change) {
  auto saved = config_.UpdateAndSave(change, "save config");
  if (!saved) return std::unexpected(saved.error());
  return Ok();
}

Status McpService::SaveMcpConfig(const Json& servers) {
  std::map<std::string, config::McpServerConfig> parsed;
  try {
    // Through text, as any other caller's map would arrive.
    const std::string text = base::DumpJson(servers);
    Json decoded = Json::parse(text);
    // Bad JSON throws and a wrong shape returns an error; both come back with the same prefix,
    // before the configuration is touched.
    if (auto st = base::DecodeJson(decoded, parsed, ""); !st) return Wrap(st.error(), "parse mcp config");
  } catch (const std::exception& e) {
    return Err("parse mcp config: {}", e.what());
  }
  // Counted here because the map is moved away inside the change below.
  const size_t count = parsed.size();
  KV_TRY(saveRuntimeConfig([&](config::Config& c) { c.mcpServers = std::move(parsed); }));
  log::Info().Int("servers", static_cast<int64_t>(count)).Msg("MCP config saved");
  return Ok();
}

Status McpService::RemoveMcpServer(std::string_view name_view) {
  const std::string name(name_view);
  if (auto m = Manager()) (void)m->StopServer(name);  // a server it never knew is no failure
  config_.UpdateLiveConfig([&](config::Config& c) { c.mcpServers.erase(name); });
  auto path = config::EnsureSetup();
  if (!path) return Wrap(path.error(), "ensure setup");
  return config_.SaveLive(*path);
}

Result<Json> McpService::TestMcpServer(const Context& ctx, std::string_view name, const Json& config_object) {
  return mcp::TestServer(ctx, std::string(name), config_object);
}

std::vector<std::shared_ptr<tools::Tool>> McpService::configuredThirdPartyMCPTools() {
  auto manager = ensureManager();
  auto cfg = config_.LiveOrDefault();
  std::vector<std::shared_ptr<tools::Tool>> out;
  for (const auto& [name, server] : mcp::externalMcpServerConfigs(*cfg)) {
    // Disabled servers stay in the configuration but give the agent no tools.
    if (!server.enabled) continue;
    for (auto& t : tools::mcp::BridgeServer(manager, name, manager->ServerToolSchemas(name))) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

void McpService::startMCPToolsForCurrentAgent() {
  auto cfg = config_.LiveOrDefault();
  auto external = mcp::externalMcpServerConfigs(*cfg);
  // Returns before ensureManager, so a user without external servers gets no manager from the
  // warm-up.
  if (external.empty()) return;
  auto manager = ensureManager();
  // Has to precede the bridging, which reads the tool schemas of the servers started here.
  manager->StartAll(deps_.lifetime, external);
  auto bridged = configuredThirdPartyMCPTools();
  if (auto registry = agentRegistry()) registry->RegisterAll(bridged);
  log::Info()
      .Int("thirdPartyMcpServers", static_cast<int64_t>(external.size()))
      .Int("thirdPartyMcpTools", static_cast<int64_t>(bridged.size()))
      .Msg("third-party MCP tools registered for current agent");
}

mcp::TurnMcp McpService::resolveEffectiveMcpForTurn(std::string_view /*bot_id*/,
                                                    const std::vector<std::string>& selection) const {
  // Held in a local because the resolver gets a raw pointer, which is null when there is no live
  // configuration.
  auto cfg = config_.LiveConfig();
  return mcp::resolveEffectiveMcpForTurn(cfg.get(), runtimeFacts(), selection);
}

}  // namespace kelvanto::app
