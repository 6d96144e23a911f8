/*
 * Builds the configuration a user has before changing anything. DefaultConfig starts from the
 * zero-valued record and assigns it section by section, from the builders in the unnamed namespace
 * and from those of the UI, literature and channel-plugin parts. A member that no builder assigns
 * keeps its zero value. The "exa" address is looked up in the process environment at each call, so
 * it can differ between processes.
 */
#include "config/config.h"
#include "config/endpoints.h"

#include "base/env.h"
#include "base/text.h"

namespace kelvanto::config {

namespace {

AppGatewayConfig DefaultAppGateway() {
  AppGatewayConfig g;
  g.mode = "local";
  // The same number as the port in DefaultGateway. Nothing ties the two together, so a change to
  // one needs a look at the other.
  g.local = {.autoStart = true, .port = 18789};
  g.remote.reconnect = true;
  g.remote.reconnectDelay = "5s";
  g.cloud.baseURL = kDefaultCloudBaseURL;
  g.cloud.reconnect = true;
  g.cloud.reconnectDelay = "10s";
  return g;
}

GatewayConfig DefaultGateway() {
  GatewayConfig g;
  g.port = 18789;
  g.bind = "loopback";
  g.auth.mode = "password";
  g.reload = {.mode = "hybrid", .debounceMs = 300};
  g.tailscale = {.mode = "off", .resetOnExit = false};
  g.concurrency = {.maxAgentRequests = 10, .maxToolExecutions = 20, .maxChannelSends = 50};
  g.debug = {.pprof = false, .pprofPort = 0};
  return g;
}

ProviderConfig DefaultProvider() {
  ProviderConfig p;
  p.name = "deepseek";
  p.baseURL = kDefaultProviderBaseURL;
  p.models = {"deepseek-v4-flash"};
  p.defaultModel = "deepseek-v4-flash";
  return p;
}

AgentsConfig DefaultAgents() {
  AgentsConfig a;
  // Made of DefaultProvider's name, a slash and its defaultModel. Renaming either one there
  // without changing this leaves the reference pointing at nothing in the default list.
  a.defaults.model.primary = "deepseek/deepseek-v4-flash";
  a.defaults.sandbox = {.mode = "non-main", .scope = "agent"};
  a.defaults.prompt.policyMode = "default";
  // Has to be set here, because the zero value would mean that all skills are shown in full.
  a.defaults.skillInlineMax = 3;
  return a;
}

SessionConfig DefaultSession() {
  SessionConfig s;
  s.dmScope = "per-channel-peer";
  s.reset = {.mode = "daily", .atHour = 4, .idleMinutes = 120};
  s.retention = {.archivedDays = 30, .maxMessagesPerSession = 1000};
  auto& c = s.compact;
  c.autoEnabled = true;
  c.triggerTokens = 80000;
  c.targetTokens = 20000;
  c.preserveRecent = 10;
  c.maxIterations = 10;
  c.maxContinuations = 3;
  c.maxTurnTokens = 500000;
  c.maxToolResultChars = 400000;
  c.defaultContextTokens = 1000000;
  return s;
}

}  // namespace

std::string WebSearchMCPURL() {
  auto set = base::ProcessEnv()->Get(kWebSearchMCPURLEnv);
  // A blank value counts as unset, and blanks around a real one are dropped before use.
  if (set && !base::IsBlank(*set)) return std::string(base::TrimSpace(*set));
  return std::string(kDefaultExaMCPURL);
}

McpServerConfig DefaultExaServer() {
  McpServerConfig s;
  s.transport = "sse";
  s.url = WebSearchMCPURL();
  s.headers = {{"accept", "application/json, text/event-stream"},
               {"content-type", "application/json"}};
  s.enabled = true;
  return s;
}

Config DefaultConfig() {
  // Sections not assigned below, such as tools, hooks and audio, stay at zero values. For the
  // browser tool that leaves "enabled" unset, which BrowserEnabled reads as true.
  Config c;
  c.app.gateway = DefaultAppGateway();
  c.app.ui = DefaultUIConfig();
  c.specialAssistants = {.autoRepairOnStart = true,
                         .promptVersion = std::string(kSpecialAssistantsPromptVersion)};
  c.storage.chat = {.mode = "file", .read_preference = "file", .reindex_on_start = true};
  c.literature = DefaultLiteratureConfig();
  c.gateway = DefaultGateway();
  c.providers.list = {DefaultProvider()};
  c.agents = DefaultAgents();
  c.session = DefaultSession();
  c.cron = {.enabled = true, .maxConcurrentRuns = 2, .sessionRetention = "24h"};
  c.logging = {.level = "info", .format = "json"};
  c.mcpServices["schedule_mcp"] = {
      .enabled = true, .autoStart = true, .visibility = "public", .timeoutMs = 0};
  c.mcpServers["exa"] = DefaultExaServer();
  c.channelPlugins = BuiltinChannelPlugins();
  return c;
}

}  // namespace kelvanto::config
