#pragma once
// The whole configuration of one user: one record whose member names are the keys of the
// configuration file "kelvanto.json". Members default to zero values (as a record decoded
// from nothing); DefaultConfig fills in every default. Secret settings have a companion
// "...Ref" member naming the account that holds the secret in the credential store.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_box.h"
#include "base/json_fwd.h"
#include "config/codec.h"
#include "config/literature.h"
#include "config/ui.h"

namespace kelvanto::config {

using base::Json;

// ---- "app" ----
struct AppLocalGWConfig {
  bool autoStart = false;
  int64_t port = 0;  // 0 means the default gateway port where it is used
  bool operator==(const AppLocalGWConfig&) const = default;
};

struct AppRemoteGWConfig {
  std::string addr;
  std::string token;  // secret
  std::string tokenRef;
  bool reconnect = false;
  std::string reconnectDelay;
  bool operator==(const AppRemoteGWConfig&) const = default;
};

struct AppCloudGWConfig {
  std::string baseURL;
  std::string refreshToken;  // secret
  std::string refreshTokenRef;
  bool reconnect = false;
  std::string reconnectDelay;
  bool operator==(const AppCloudGWConfig&) const = default;
};

struct AppGatewayConfig {
  std::string mode;  // "local", "remote" or "cloud"
  AppLocalGWConfig local;
  AppRemoteGWConfig remote;
  AppCloudGWConfig cloud;
  bool operator==(const AppGatewayConfig&) const = default;
};

struct WechatOssConfig {
  bool enabled = false;
  std::string endpoint;
  std::string accessKeyId;  // secret
  std::string accessKeyIdRef;
  std::string accessKeySecret;  // secret
  std::string accessKeySecretRef;
  std::string bucket;
  std::string publicBaseURL;
  bool operator==(const WechatOssConfig&) const = default;
};

struct AppConfig {
  AppGatewayConfig gateway;
  WechatOssConfig wechatOss;
  UIConfig ui;
  bool operator==(const AppConfig&) const = default;
};

// ---- "specialAssistants", "storage" ----
struct SpecialAssistantsConfig {
  bool autoRepairOnStart = false;
  std::string promptVersion;
  bool operator==(const SpecialAssistantsConfig&) const = default;
};

struct ChatStorageConfig {
  std::string mode;             // "file", "dual_write" or "sqlite"
  std::string read_preference;  // "file" or "sqlite"; used with "dual_write"
  bool reindex_on_start = false;
  bool operator==(const ChatStorageConfig&) const = default;
};

struct StorageConfig {
  ChatStorageConfig chat;
  bool operator==(const StorageConfig&) const = default;
};

// ---- "gateway" (gateway server settings) ----
struct AuthConfig {
  std::string mode;
  std::string token;  // secret
  std::string tokenRef;
  bool operator==(const AuthConfig&) const = default;
};

struct ReloadConfig {
  std::string mode;
  int64_t debounceMs = 0;
  bool operator==(const ReloadConfig&) const = default;
};

struct TailscaleConfig {
  std::string mode;
  bool resetOnExit = false;
  bool operator==(const TailscaleConfig&) const = default;
};

struct ConcurrencyConfig {
  int64_t maxAgentRequests = 0;
  int64_t maxToolExecutions = 0;
  int64_t maxChannelSends = 0;
  bool operator==(const ConcurrencyConfig&) const = default;
};

struct DebugConfig {
  bool pprof = false;
  int64_t pprofPort = 0;
  bool operator==(const DebugConfig&) const = default;
};

struct GatewayConfig {
  int64_t port = 0;
  std::string bind;
  AuthConfig auth;
  ReloadConfig reload;
  TailscaleConfig tailscale;
  ConcurrencyConfig concurrency;
  DebugConfig debug;
  bool operator==(const GatewayConfig&) const = default;
};

// ---- "providers" ----
struct ProviderCapabilityConfig {
  std::optional<bool> image;
  std::optional<bool> tool;
  std::optional<bool> stream;
  bool operator==(const ProviderCapabilityConfig&) const = default;
};

struct ProviderCapabilitiesConfig {
  // Model name or prefix pattern ending in "*" (such as "qwen/*") -> capabilities.
  std::map<std::string, ProviderCapabilityConfig> models;
  bool operator==(const ProviderCapabilitiesConfig&) const = default;
};

struct ProviderConfig {
  std::string name;
  std::string baseURL;
  std::string apiKey;  // secret
  std::string apiKeyRef;
  std::vector<std::string> models;
  std::string defaultModel;
  ProviderCapabilitiesConfig capabilities;

  // The trimmed "defaultModel" when not blank, else the first model, else empty.
  std::string DefaultModel() const;
  bool operator==(const ProviderConfig&) const = default;
};

struct ProvidersConfig {
  std::vector<ProviderConfig> list;
  bool operator==(const ProvidersConfig&) const = default;
};

// ---- "agents" ----
// A model choice: "provider/model" references.
struct ModelConfig {
  std::string primary;
  std::optional<std::vector<std::string>> fallbacks;  // absent is written as null
  bool operator==(const ModelConfig&) const = default;
};

struct SandboxConfig {
  std::string mode;
  std::string scope;
  bool operator==(const SandboxConfig&) const = default;
};

struct HeartbeatConfig {
  std::string every;
  std::string target;
  bool operator==(const HeartbeatConfig&) const = default;
};

struct AgentPromptConfig {
  std::string policyMode;  // "default", "strict" or "tool_first"
  bool operator==(const AgentPromptConfig&) const = default;
};

struct AgentDefaults {
  std::string workspace;
  ModelConfig model;
  SandboxConfig sandbox;
  HeartbeatConfig heartbeat;
  AgentPromptConfig prompt;
  int64_t imageMaxDimensionPx = 0;
  int64_t skillInlineMax = 0;  // skills shown in full in the prompt; 0 means all
  bool operator==(const AgentDefaults&) const = default;
};

struct AgentEntry {
  std::string id;
  bool default_ = false;  // JSON key "default"
  std::string workspace;
  bool operator==(const AgentEntry&) const = default;
};

struct AgentsConfig {
  AgentDefaults defaults;
  std::optional<std::vector<AgentEntry>> list;  // absent is written as null
  bool operator==(const AgentsConfig&) const = default;
};

// ---- "channels": kept as written ----
struct ChannelsConfig {
  std::optional<base::JsonBox> whatsapp, telegram, discord, slack, signal, bluebubbles, imessage, msteams,
      matrix, zalo, googlechat;
  bool operator==(const ChannelsConfig&) const = default;
};

// ---- "session" ----
struct ThreadBindingsConfig {
  bool enabled = false;
  int64_t idleHours = 0;
  int64_t maxAgeHours = 0;
  bool operator==(const ThreadBindingsConfig&) const = default;
};

struct SessionResetConfig {
  std::string mode;  // "daily" or "idle"
  int64_t atHour = 0;
  int64_t idleMinutes = 0;
  bool operator==(const SessionResetConfig&) const = default;
};

struct RetentionConfig {
  int64_t archivedDays = 0;
  int64_t maxMessagesPerSession = 0;
  bool operator==(const RetentionConfig&) const = default;
};

// Context budget overrides of one model; zero fields keep the built-in values.
struct ModelContextProfileConfig {
  std::string name;
  int64_t contextWindow = 0;
  int64_t maxOutputTokens = 0;
  int64_t outputReserveTokens = 0;
  int64_t thinkingReserveTokens = 0;
  int64_t toolsReserveTokens = 0;
  int64_t safetyMarginTokens = 0;
  int64_t effectiveInputBudget = 0;
  int64_t compactTrigger = 0;
  int64_t compactTarget = 0;
  int64_t maxTurnTokens = 0;
  int64_t maxToolResultChars = 0;
  bool operator==(const ModelContextProfileConfig&) const = default;
};

struct CompactConfig {
  bool autoEnabled = false;
  int64_t triggerTokens = 0;
  int64_t targetTokens = 0;
  int64_t preserveRecent = 0;
  int64_t maxIterations = 0;
  int64_t maxContinuations = 0;
  int64_t maxTurnTokens = 0;
  int64_t maxToolResultChars = 0;
  int64_t defaultContextTokens = 0;
  std::map<std::string, ModelContextProfileConfig> modelProfiles;
  bool operator==(const CompactConfig&) const = default;
};

struct SessionConfig {
  std::string dmScope;
  ThreadBindingsConfig threadBindings;
  SessionResetConfig reset;
  RetentionConfig retention;
  CompactConfig compact;
  bool operator==(const SessionConfig&) const = default;
};

// ---- "tools" ----
struct BrowserToolConfig {
  std::optional<bool> enabled;
  std::optional<bool> headless;
  int64_t timeout = 0;
  std::string viewport;
  std::string userAgent;
  bool disableGPU = false;
  bool noSandbox = false;
  int64_t screenshotScale = 0;
  std::string remoteDebugURL;
  std::string userDataDir;

  // "enabled" when set, true when unset.
  bool BrowserEnabled() const;
  bool operator==(const BrowserToolConfig&) const = default;
};

struct ToolsConfig {
  BrowserToolConfig browser;
  std::optional<base::JsonBox> web;
  std::string securityLevel;  // "open", "confirm" or "strict"; empty means "open"
  bool operator==(const ToolsConfig&) const = default;
};

// ---- carried sections ----
struct CronConfig {
  bool enabled = false;
  int64_t maxConcurrentRuns = 0;
  std::string sessionRetention;
  bool operator==(const CronConfig&) const = default;
};

struct HooksConfig {
  bool enabled = false;
  std::string token;  // stays in the file: no reference field
  std::string path;
  std::optional<base::JsonBox> mappings;
  bool operator==(const HooksConfig&) const = default;
};

struct LoggingConfig {
  std::string level;   // "debug", "info", "warn"/"warning", "error"
  std::string format;  // "json" or "console"
  bool operator==(const LoggingConfig&) const = default;
};

struct VoiceWakeConfig {
  bool enabled = false;
  std::string wakeWord;
  double sensitivity = 0;
  int64_t timeout = 0;
  double silenceThreshold = 0;
  bool operator==(const VoiceWakeConfig&) const = default;
};

struct TalkModeConfig {
  bool enabled = false;
  std::string sttProvider;
  std::string ttsProvider;
  std::string ttsVoice;
  std::string language;
  bool streamResponse = false;
  bool operator==(const TalkModeConfig&) const = default;
};

struct AudioConfig {
  VoiceWakeConfig voiceWake;
  TalkModeConfig talkMode;
  bool operator==(const AudioConfig&) const = default;
};

struct EnvConfig {
  std::vector<std::string> files;
  bool operator==(const EnvConfig&) const = default;
};

// ---- MCP and channels ----
struct McpServiceConfig {
  bool enabled = false;
  bool autoStart = false;
  std::string visibility;
  int64_t timeoutMs = 0;
  bool operator==(const McpServiceConfig&) const = default;
};

struct McpServerConfig {
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> env;
  bool enabled = false;

  // "transport" when not empty (not trimmed), else "stdio".
  std::string EffectiveTransport() const;
  bool operator==(const McpServerConfig&) const = default;
};

struct ChannelConnectorConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;      // a value is secret when envRefs names it
  std::map<std::string, std::string> envRefs;  // variable -> secret account
  bool enabled = false;
  bool operator==(const ChannelConnectorConfig&) const = default;
};

// ---- the whole record ----
struct Config {
  AppConfig app;
  SpecialAssistantsConfig specialAssistants;
  StorageConfig storage;
  LiteratureConfig literature;
  GatewayConfig gateway;
  ProvidersConfig providers;
  AgentsConfig agents;
  ChannelsConfig channels;
  SessionConfig session;
  ToolsConfig tools;
  CronConfig cron;
  HooksConfig hooks;
  LoggingConfig logging;
  AudioConfig audio;
  EnvConfig env;
  std::map<std::string, McpServiceConfig> mcpServices;
  std::map<std::string, McpServerConfig> mcpServers;
  std::map<std::string, ChannelConnectorConfig> channelConnectors;
  std::vector<ChannelPlugin> channelPlugins;
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kSpecialAssistantsPromptVersion = "2026-05-special-v1";

// A complete record with every default. Each call builds its own maps and lists.
Config DefaultConfig();
// The default web-search server "exa" (SSE at WebSearchMCPURL(), enabled).
McpServerConfig DefaultExaServer();

KV_CONFIG_CODEC(AppLocalGWConfig);
KV_CONFIG_CODEC(AppRemoteGWConfig);
KV_CONFIG_CODEC(AppCloudGWConfig);
KV_CONFIG_CODEC(AppGatewayConfig);
KV_CONFIG_CODEC(WechatOssConfig);
KV_CONFIG_CODEC(AppConfig);
KV_CONFIG_CODEC(SpecialAssistantsConfig);
KV_CONFIG_CODEC(ChatStorageConfig);
KV_CONFIG_CODEC(StorageConfig);
KV_CONFIG_CODEC(AuthConfig);
KV_CONFIG_CODEC(ReloadConfig);
KV_CONFIG_CODEC(TailscaleConfig);
KV_CONFIG_CODEC(ConcurrencyConfig);
KV_CONFIG_CODEC(DebugConfig);
KV_CONFIG_CODEC(GatewayConfig);
KV_CONFIG_CODEC(ProviderCapabilityConfig);
KV_CONFIG_CODEC(ProviderCapabilitiesConfig);
KV_CONFIG_CODEC(ProviderConfig);
KV_CONFIG_CODEC(ProvidersConfig);
KV_CONFIG_CODEC(ModelConfig);
KV_CONFIG_CODEC(SandboxConfig);
KV_CONFIG_CODEC(HeartbeatConfig);
KV_CONFIG_CODEC(AgentPromptConfig);
KV_CONFIG_CODEC(AgentDefaults);
KV_CONFIG_CODEC(AgentEntry);
KV_CONFIG_CODEC(AgentsConfig);
KV_CONFIG_CODEC(ChannelsConfig);
KV_CONFIG_CODEC(ThreadBindingsConfig);
KV_CONFIG_CODEC(SessionResetConfig);
KV_CONFIG_CODEC(RetentionConfig);
KV_CONFIG_CODEC(ModelContextProfileConfig);
KV_CONFIG_CODEC(CompactConfig);
KV_CONFIG_CODEC(SessionConfig);
KV_CONFIG_CODEC(BrowserToolConfig);
KV_CONFIG_CODEC(ToolsConfig);
KV_CONFIG_CODEC(CronConfig);
KV_CONFIG_CODEC(HooksConfig);
KV_CONFIG_CODEC(LoggingConfig);
KV_CONFIG_CODEC(VoiceWakeConfig);
KV_CONFIG_CODEC(TalkModeConfig);
KV_CONFIG_CODEC(AudioConfig);
KV_CONFIG_CODEC(EnvConfig);
KV_CONFIG_CODEC(McpServiceConfig);
KV_CONFIG_CODEC(McpServerConfig);
KV_CONFIG_CODEC(ChannelConnectorConfig);
KV_CONFIG_CODEC(Config);

}  // namespace kelvanto::config
