// JSON encoding and decoding of the configuration records. Keys are written in the file's
// order; fields that are omitted when empty are left out here and nowhere else.
#include "base/text.h"
#include "base/json_write.h"
#include "config/config.h"

namespace kelvanto::config {

using base::ObjectDecoder;
using namespace base;

// ---- accessors ----

std::string ProviderConfig::DefaultModel() const {
  // Resolves in three steps: the configured name without surrounding space, then the first listed
  // model, then the empty string. With defaultModel "  " and models {"a", "b"} the trimmed text is
  // empty, so the result is "a".
  std::string_view trimmed = base::TrimSpace(defaultModel);
  // trimmed only views the characters of defaultModel, so the caller gets a string of its own.
  if (!trimmed.empty()) return std::string(trimmed);
  // The list entry is returned as stored, without trimming: models {" a "} gives " a ". front()
  // needs a non-empty vector, hence the test.
  if (!models.empty()) return models.front();
  // An empty result means that no model is configured, and callers have to expect it.
  return "";
}

// Supplies "stdio" at read time and leaves the field empty, so that to_json can still omit the
// key. Only the empty string is replaced: " " comes back as " ".
std::string McpServerConfig::EffectiveTransport() const {
  return transport.empty() ? "stdio" : transport;
}

// The optional has three states. Unset counts as enabled, so only an explicit false turns the
// browser off.
bool BrowserToolConfig::BrowserEnabled() const { return enabled.value_or(true); }

// ---- "app" ----

void to_json(Json& j, const AppLocalGWConfig& v) {
  j = Json::object();
  j["autoStart"] = v.autoStart;
  j["port"] = v.port;
}
// Decodes over what v already holds: a key absent from the JSON leaves its member as the caller
// set it, which is how defaults survive a partial file. The key strings have to match those in
// to_json, or a saved value would not be read back.
Status DecodeJson(const Json& j, AppLocalGWConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("autoStart", v.autoStart).Field("port", v.port);
  // The chained Field calls give this function no status to check. The outcome comes out of
  // Done(), so it has to follow the last field.
  return d.Done();
}

void to_json(Json& j, const AppRemoteGWConfig& v) {
  j = Json::object();
  j["addr"] = v.addr;
  j["token"] = v.token;
  // token is written even when it is empty, but tokenRef only when it is set. A record without a
  // reference therefore has no tokenRef key at all, not one holding "".
  PutNonEmpty(j, "tokenRef", v.tokenRef);
  j["reconnect"] = v.reconnect;
  j["reconnectDelay"] = v.reconnectDelay;
}
Status DecodeJson(const Json& j, AppRemoteGWConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("addr", v.addr)
      .Field("token", v.token)
      .Field("tokenRef", v.tokenRef)
      .Field("reconnect", v.reconnect)
      .Field("reconnectDelay", v.reconnectDelay);
  return d.Done();
}

void to_json(Json& j, const AppCloudGWConfig& v) {
  j = Json::object();
  j["baseURL"] = v.baseURL;
  j["refreshToken"] = v.refreshToken;
  // Same split as for the remote gateway: the value itself is unconditional, its reference is
  // optional.
  PutNonEmpty(j, "refreshTokenRef", v.refreshTokenRef);
  j["reconnect"] = v.reconnect;
  j["reconnectDelay"] = v.reconnectDelay;
}
Status DecodeJson(const Json& j, AppCloudGWConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("baseURL", v.baseURL)
      .Field("refreshToken", v.refreshToken)
      .Field("refreshTokenRef", v.refreshTokenRef)
      .Field("reconnect", v.reconnect)
      .Field("reconnectDelay", v.reconnectDelay);
  return d.Done();
}

// Assigning local, remote and cloud runs their own to_json functions. All three are written
// whatever mode says, so a change of mode does not drop the settings of the other two from the
// file.
void to_json(Json& j, const AppGatewayConfig& v) {
  j = Json::object();
  j["mode"] = v.mode;
  j["local"] = v.local;
  j["remote"] = v.remote;
  j["cloud"] = v.cloud;
}
// Nested records merge as well. A file with {"remote": {"addr": "x"}} changes remote.addr and
// leaves remote.token, local and cloud as they were in v.
Status DecodeJson(const Json& j, AppGatewayConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("mode", v.mode).Field("local", v.local).Field("remote", v.remote).Field("cloud", v.cloud);
  return d.Done();
}

// The two references are tested separately, so a record may carry one of them without the other.
void to_json(Json& j, const WechatOssConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["endpoint"] = v.endpoint;
  j["accessKeyId"] = v.accessKeyId;
  PutNonEmpty(j, "accessKeyIdRef", v.accessKeyIdRef);
  j["accessKeySecret"] = v.accessKeySecret;
  PutNonEmpty(j, "accessKeySecretRef", v.accessKeySecretRef);
  j["bucket"] = v.bucket;
  j["publicBaseURL"] = v.publicBaseURL;
}
Status DecodeJson(const Json& j, WechatOssConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("endpoint", v.endpoint)
      .Field("accessKeyId", v.accessKeyId)
      .Field("accessKeyIdRef", v.accessKeyIdRef)
      .Field("accessKeySecret", v.accessKeySecret)
      .Field("accessKeySecretRef", v.accessKeySecretRef)
      .Field("bucket", v.bucket)
      .Field("publicBaseURL", v.publicBaseURL);
  return d.Done();
}

void to_json(Json& j, const AppConfig& v) {
  j = Json::object();
  j["gateway"] = v.gateway;
  j["wechatOss"] = v.wechatOss;
  j["ui"] = v.ui;
}
Status DecodeJson(const Json& j, AppConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("gateway", v.gateway).Field("wechatOss", v.wechatOss).Field("ui", v.ui);
  return d.Done();
}

// ---- "specialAssistants", "storage" ----

void to_json(Json& j, const SpecialAssistantsConfig& v) {
  j = Json::object();
  j["autoRepairOnStart"] = v.autoRepairOnStart;
  // An empty promptVersion leaves no key, so decoding the result over another record keeps the
  // version that record already has.
  PutNonEmpty(j, "promptVersion", v.promptVersion);
}
Status DecodeJson(const Json& j, SpecialAssistantsConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("autoRepairOnStart", v.autoRepairOnStart).Field("promptVersion", v.promptVersion);
  return d.Done();
}

void to_json(Json& j, const ChatStorageConfig& v) {
  j = Json::object();
  j["mode"] = v.mode;
  // The keys of this record use underscores, unlike the camelCase of its neighbours. They are part
  // of the file format: respelling them would leave existing settings unread.
  j["read_preference"] = v.read_preference;
  j["reindex_on_start"] = v.reindex_on_start;
}
Status DecodeJson(const Json& j, ChatStorageConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("mode", v.mode)
      .Field("read_preference", v.read_preference)
      .Field("reindex_on_start", v.reindex_on_start);
  return d.Done();
}

// The record adds one level of nesting, so a chat mode is found at storage.chat.mode in the file.
void to_json(Json& j, const StorageConfig& v) {
  j = Json::object();
  j["chat"] = v.chat;
}
Status DecodeJson(const Json& j, StorageConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("chat", v.chat);
  return d.Done();
}

// ---- "gateway" ----

void to_json(Json& j, const AuthConfig& v) {
  j = Json::object();
  j["mode"] = v.mode;
  j["token"] = v.token;
  // Follows the rule of the remote gateway's token: the key exists only for a reference that is
  // set.
  PutNonEmpty(j, "tokenRef", v.tokenRef);
}
Status DecodeJson(const Json& j, AuthConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("mode", v.mode).Field("token", v.token).Field("tokenRef", v.tokenRef);
  return d.Done();
}

void to_json(Json& j, const ReloadConfig& v) {
  j = Json::object();
  j["mode"] = v.mode;
  j["debounceMs"] = v.debounceMs;
}
Status DecodeJson(const Json& j, ReloadConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("mode", v.mode).Field("debounceMs", v.debounceMs);
  return d.Done();
}

void to_json(Json& j, const TailscaleConfig& v) {
  j = Json::object();
  j["mode"] = v.mode;
  j["resetOnExit"] = v.resetOnExit;
}
Status DecodeJson(const Json& j, TailscaleConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("mode", v.mode).Field("resetOnExit", v.resetOnExit);
  return d.Done();
}

void to_json(Json& j, const ConcurrencyConfig& v) {
  j = Json::object();
  j["maxAgentRequests"] = v.maxAgentRequests;
  j["maxToolExecutions"] = v.maxToolExecutions;
  j["maxChannelSends"] = v.maxChannelSends;
}
Status DecodeJson(const Json& j, ConcurrencyConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("maxAgentRequests", v.maxAgentRequests)
      .Field("maxToolExecutions", v.maxToolExecutions)
      .Field("maxChannelSends", v.maxChannelSends);
  return d.Done();
}

void to_json(Json& j, const DebugConfig& v) {
  j = Json::object();
  j["pprof"] = v.pprof;
  j["pprofPort"] = v.pprofPort;
}
Status DecodeJson(const Json& j, DebugConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("pprof", v.pprof).Field("pprofPort", v.pprofPort);
  return d.Done();
}

// This is the top-level "gateway" section. AppGatewayConfig uses the same key one level down,
// under "app", and has different fields, so the two must not be swapped.
void to_json(Json& j, const GatewayConfig& v) {
  j = Json::object();
  j["port"] = v.port;
  j["bind"] = v.bind;
  j["auth"] = v.auth;
  j["reload"] = v.reload;
  j["tailscale"] = v.tailscale;
  j["concurrency"] = v.concurrency;
  j["debug"] = v.debug;
}
Status DecodeJson(const Json& j, GatewayConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("port", v.port)
      .Field("bind", v.bind)
      .Field("auth", v.auth)
      .Field("reload", v.reload)
      .Field("tailscale", v.tailscale)
      .Field("concurrency", v.concurrency)
      .Field("debug", v.debug);
  return d.Done();
}

// ---- "providers" ----

void to_json(Json& j, const ProviderCapabilityConfig& v) {
  // All three fields can be left out, so the object has to be made first. Without this line a
  // capability with nothing set would be written as null, and not as {}.
  j = Json::object();
  // PutSet asks whether the optional holds a value, not whether that value is true. image = false
  // gives {"image": false}, while an unset image gives no key.
  PutSet(j, "image", v.image);
  PutSet(j, "tool", v.tool);
  PutSet(j, "stream", v.stream);
}
// A missing key leaves the optional as it is, so in a new record "not stated" stays distinct from
// false after a save and a load.
Status DecodeJson(const Json& j, ProviderCapabilityConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("image", v.image).Field("tool", v.tool).Field("stream", v.stream);
  return d.Done();
}

void to_json(Json& j, const ProviderCapabilitiesConfig& v) {
  j = Json::object();
  PutNonEmptyList(j, "models", v.models);
}
Status DecodeJson(const Json& j, ProviderCapabilitiesConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("models", v.models);
  return d.Done();
}

// name, apiKey, models and capabilities are written unconditionally; the other three fields
// disappear when empty. A new field needs a decision between the two forms as well as a matching
// line in DecodeJson.
void to_json(Json& j, const ProviderConfig& v) {
  j = Json::object();
  j["name"] = v.name;
  PutNonEmpty(j, "baseURL", v.baseURL);
  j["apiKey"] = v.apiKey;
  PutNonEmpty(j, "apiKeyRef", v.apiKeyRef);
  // The list keeps its key even without entries, whereas an empty defaultModel below is dropped.
  // DefaultModel() accepts either being empty.
  j["models"] = v.models;
  PutNonEmpty(j, "defaultModel", v.defaultModel);
  j["capabilities"] = v.capabilities;
}
Status DecodeJson(const Json& j, ProviderConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("name", v.name)
      .Field("baseURL", v.baseURL)
      .Field("apiKey", v.apiKey)
      .Field("apiKeyRef", v.apiKeyRef)
      .Field("models", v.models)
      .Field("defaultModel", v.defaultModel)
      .Field("capabilities", v.capabilities);
  return d.Done();
}

void to_json(Json& j, const ProvidersConfig& v) {
  j = Json::object();
  j["list"] = v.list;
}
Status DecodeJson(const Json& j, ProvidersConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("list", v.list);
  return d.Done();
}

// ---- "agents" ----

void to_json(Json& j, const ModelConfig& v) {
  j = Json::object();
  j["primary"] = v.primary;
  // fallbacks is an optional list with two kinds of "nothing": unset is written as null and a
  // present but empty list as []. Writing it with PutNonEmptyList would lose that difference.
  j["fallbacks"] = ListOrNull(v.fallbacks);
}
Status DecodeJson(const Json& j, ModelConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("primary", v.primary).Field("fallbacks", v.fallbacks);
  return d.Done();
}

void to_json(Json& j, const SandboxConfig& v) {
  j = Json::object();
  j["mode"] = v.mode;
  j["scope"] = v.scope;
}
Status DecodeJson(const Json& j, SandboxConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("mode", v.mode).Field("scope", v.scope);
  return d.Done();
}

void to_json(Json& j, const HeartbeatConfig& v) {
  j = Json::object();
  j["every"] = v.every;
  j["target"] = v.target;
}
Status DecodeJson(const Json& j, HeartbeatConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("every", v.every).Field("target", v.target);
  return d.Done();
}

void to_json(Json& j, const AgentPromptConfig& v) {
  j = Json::object();
  j["policyMode"] = v.policyMode;
}
Status DecodeJson(const Json& j, AgentPromptConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("policyMode", v.policyMode);
  return d.Done();
}

void to_json(Json& j, const AgentDefaults& v) {
  j = Json::object();
  j["workspace"] = v.workspace;
  j["model"] = v.model;
  j["sandbox"] = v.sandbox;
  j["heartbeat"] = v.heartbeat;
  j["prompt"] = v.prompt;
  j["imageMaxDimensionPx"] = v.imageMaxDimensionPx;
  j["skillInlineMax"] = v.skillInlineMax;
}
Status DecodeJson(const Json& j, AgentDefaults& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("workspace", v.workspace)
      .Field("model", v.model)
      .Field("sandbox", v.sandbox)
      .Field("heartbeat", v.heartbeat)
      .Field("prompt", v.prompt)
      .Field("imageMaxDimensionPx", v.imageMaxDimensionPx)
      .Field("skillInlineMax", v.skillInlineMax);
  return d.Done();
}

void to_json(Json& j, const AgentEntry& v) {
  j = Json::object();
  j["id"] = v.id;
  // The member ends in an underscore because default is a C++ keyword; the file's key has none.
  j["default"] = v.default_;
  j["workspace"] = v.workspace;
}
Status DecodeJson(const Json& j, AgentEntry& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("id", v.id).Field("default", v.default_).Field("workspace", v.workspace);
  return d.Done();
}

void to_json(Json& j, const AgentsConfig& v) {
  j = Json::object();
  j["defaults"] = v.defaults;
  // Null for an unset list and [] for an empty one, as with the fallbacks of the model.
  j["list"] = ListOrNull(v.list);
}
Status DecodeJson(const Json& j, AgentsConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("defaults", v.defaults).Field("list", v.list);
  return d.Done();
}

// ---- the whole record ----

void to_json(Json& j, const Config& v) {
  // The order of these assignments is the order of the sections in the saved file. The default
  // configuration is compared byte for byte with a golden file, so moving a line here changes a
  // tested result.
  j = Json::object();
  j["app"] = v.app;
  j["specialAssistants"] = v.specialAssistants;
  j["storage"] = v.storage;
  j["literature"] = v.literature;
  j["gateway"] = v.gateway;
  j["providers"] = v.providers;
  j["agents"] = v.agents;
  j["channels"] = v.channels;
  j["session"] = v.session;
  j["tools"] = v.tools;
  j["cron"] = v.cron;
  j["hooks"] = v.hooks;
  j["logging"] = v.logging;
  j["audio"] = v.audio;
  j["env"] = v.env;
  // These last four are skipped when empty: clearing mcpServers removes its key from the file and
  // does not leave {} behind.
  PutNonEmptyList(j, "mcpServices", v.mcpServices);
  PutNonEmptyList(j, "mcpServers", v.mcpServers);
  PutNonEmptyList(j, "channelConnectors", v.channelConnectors);
  PutNonEmptyList(j, "channelPlugins", v.channelPlugins);
}
// Absent and null differ here. Without an "mcpServers" key the servers already in v stay, while
// {"mcpServers": null} leaves the map empty.
Status DecodeJson(const Json& j, Config& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("app", v.app)
      .Field("specialAssistants", v.specialAssistants)
      .Field("storage", v.storage)
      .Field("literature", v.literature)
      .Field("gateway", v.gateway)
      .Field("providers", v.providers)
      .Field("agents", v.agents)
      .Field("channels", v.channels)
      .Field("session", v.session)
      .Field("tools", v.tools)
      .Field("cron", v.cron)
      .Field("hooks", v.hooks)
      .Field("logging", v.logging)
      .Field("audio", v.audio)
      .Field("env", v.env)
      .Field("mcpServices", v.mcpServices)
      .Field("mcpServers", v.mcpServers)
      .Field("channelConnectors", v.channelConnectors)
      .Field("channelPlugins", v.channelPlugins);
  // The decoder receives the members of v themselves, so after a failure v should not be taken as
  // unchanged.
  return d.Done();
}

}  // namespace kelvanto::config
