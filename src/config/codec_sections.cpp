// JSON encoding and decoding of the "channels", "session", "tools", carried, MCP and
// channel-connector records.
#include "base/json_write.h"
#include "config/config.h"

namespace kelvanto::config {

using base::ObjectDecoder;
using namespace base;

// ---- "channels" ----

void to_json(Json& j, const ChannelsConfig& v) {
  j = Json::object();
  // A channel's settings are carried as the JSON they came in, whatever their shape: slack holding
  // [1, 2] is written as {"slack": [1, 2]}. PutPresent drops the channels that hold nothing, so
  // with none configured the section is {}.
  PutPresent(j, "whatsapp", v.whatsapp);
  PutPresent(j, "telegram", v.telegram);
  PutPresent(j, "discord", v.discord);
  PutPresent(j, "slack", v.slack);
  PutPresent(j, "signal", v.signal);
  PutPresent(j, "bluebubbles", v.bluebubbles);
  PutPresent(j, "imessage", v.imessage);
  PutPresent(j, "msteams", v.msteams);
  PutPresent(j, "matrix", v.matrix);
  PutPresent(j, "zalo", v.zalo);
  PutPresent(j, "googlechat", v.googlechat);
}
// A further channel needs its key both here and in to_json. With only one of them it would be
// either read and lost on saving, or written and ignored on loading.
Status DecodeJson(const Json& j, ChannelsConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("whatsapp", v.whatsapp)
      .Field("telegram", v.telegram)
      .Field("discord", v.discord)
      .Field("slack", v.slack)
      .Field("signal", v.signal)
      .Field("bluebubbles", v.bluebubbles)
      .Field("imessage", v.imessage)
      .Field("msteams", v.msteams)
      .Field("matrix", v.matrix)
      .Field("zalo", v.zalo)
      .Field("googlechat", v.googlechat);
  return d.Done();
}

// ---- "session" ----

void to_json(Json& j, const ThreadBindingsConfig& v) {
  j = Json::object();
  // The three keys are unconditional, so false and 0 stay visible in the file.
  j["enabled"] = v.enabled;
  j["idleHours"] = v.idleHours;
  j["maxAgeHours"] = v.maxAgeHours;
}
Status DecodeJson(const Json& j, ThreadBindingsConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled).Field("idleHours", v.idleHours).Field("maxAgeHours", v.maxAgeHours);
  return d.Done();
}

void to_json(Json& j, const SessionResetConfig& v) {
  j = Json::object();
  j["mode"] = v.mode;
  j["atHour"] = v.atHour;
  j["idleMinutes"] = v.idleMinutes;
}
// A partial section such as {"atHour": 4} sets that one member; mode and idleMinutes keep the
// values v came with.
Status DecodeJson(const Json& j, SessionResetConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("mode", v.mode).Field("atHour", v.atHour).Field("idleMinutes", v.idleMinutes);
  return d.Done();
}

void to_json(Json& j, const RetentionConfig& v) {
  j = Json::object();
  j["archivedDays"] = v.archivedDays;
  j["maxMessagesPerSession"] = v.maxMessagesPerSession;
}
Status DecodeJson(const Json& j, RetentionConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("archivedDays", v.archivedDays).Field("maxMessagesPerSession", v.maxMessagesPerSession);
  return d.Done();
}

// Every field is optional in the file. A profile with only contextWindow = 1000 becomes
// {"contextWindow": 1000}, without eleven further keys at zero or empty.
void to_json(Json& j, const ModelContextProfileConfig& v) {
  // Needed for the profile with nothing set, which has to come out as {} and not as null.
  j = Json::object();
  PutNonEmpty(j, "name", v.name);
  PutNonZero(j, "contextWindow", v.contextWindow);
  PutNonZero(j, "maxOutputTokens", v.maxOutputTokens);
  PutNonZero(j, "outputReserveTokens", v.outputReserveTokens);
  PutNonZero(j, "thinkingReserveTokens", v.thinkingReserveTokens);
  PutNonZero(j, "toolsReserveTokens", v.toolsReserveTokens);
  PutNonZero(j, "safetyMarginTokens", v.safetyMarginTokens);
  PutNonZero(j, "effectiveInputBudget", v.effectiveInputBudget);
  PutNonZero(j, "compactTrigger", v.compactTrigger);
  PutNonZero(j, "compactTarget", v.compactTarget);
  PutNonZero(j, "maxTurnTokens", v.maxTurnTokens);
  PutNonZero(j, "maxToolResultChars", v.maxToolResultChars);
}
// A new profile starts with zeros and an empty name, the very values that to_json leaves out, so
// missing keys bring back an equal record.
Status DecodeJson(const Json& j, ModelContextProfileConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("name", v.name)
      .Field("contextWindow", v.contextWindow)
      .Field("maxOutputTokens", v.maxOutputTokens)
      .Field("outputReserveTokens", v.outputReserveTokens)
      .Field("thinkingReserveTokens", v.thinkingReserveTokens)
      .Field("toolsReserveTokens", v.toolsReserveTokens)
      .Field("safetyMarginTokens", v.safetyMarginTokens)
      .Field("effectiveInputBudget", v.effectiveInputBudget)
      .Field("compactTrigger", v.compactTrigger)
      .Field("compactTarget", v.compactTarget)
      .Field("maxTurnTokens", v.maxTurnTokens)
      .Field("maxToolResultChars", v.maxToolResultChars);
  return d.Done();
}

// Two rules meet in this record: the first eight fields are written whatever their value, the last
// two only when they say something.
void to_json(Json& j, const CompactConfig& v) {
  j = Json::object();
  j["autoEnabled"] = v.autoEnabled;
  j["triggerTokens"] = v.triggerTokens;
  j["targetTokens"] = v.targetTokens;
  j["preserveRecent"] = v.preserveRecent;
  j["maxIterations"] = v.maxIterations;
  j["maxContinuations"] = v.maxContinuations;
  j["maxTurnTokens"] = v.maxTurnTokens;
  j["maxToolResultChars"] = v.maxToolResultChars;
  // Zero leaves no key here, while a zero in triggerTokens or targetTokens above is written out as
  // 0.
  PutNonZero(j, "defaultContextTokens", v.defaultContextTokens);
  // The profiles form a map from a name to its record, and an empty map is omitted.
  PutNonEmptyList(j, "modelProfiles", v.modelProfiles);
}
Status DecodeJson(const Json& j, CompactConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("autoEnabled", v.autoEnabled)
      .Field("triggerTokens", v.triggerTokens)
      .Field("targetTokens", v.targetTokens)
      .Field("preserveRecent", v.preserveRecent)
      .Field("maxIterations", v.maxIterations)
      .Field("maxContinuations", v.maxContinuations)
      .Field("maxTurnTokens", v.maxTurnTokens)
      .Field("maxToolResultChars", v.maxToolResultChars)
      .Field("defaultContextTokens", v.defaultContextTokens)
      .Field("modelProfiles", v.modelProfiles);
  return d.Done();
}

void to_json(Json& j, const SessionConfig& v) {
  j = Json::object();
  j["dmScope"] = v.dmScope;
  j["threadBindings"] = v.threadBindings;
  j["reset"] = v.reset;
  j["retention"] = v.retention;
  j["compact"] = v.compact;
}
// Each subsection is decoded over its current value, so {"compact": {"targetTokens": 5}} changes
// that number and leaves the other compact settings and the reset and retention records alone.
Status DecodeJson(const Json& j, SessionConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("dmScope", v.dmScope)
      .Field("threadBindings", v.threadBindings)
      .Field("reset", v.reset)
      .Field("retention", v.retention)
      .Field("compact", v.compact);
  return d.Done();
}

// ---- "tools" ----

void to_json(Json& j, const BrowserToolConfig& v) {
  j = Json::object();
  // An explicit false has to reach the file, because BrowserEnabled() takes an unset value as
  // true. If false were dropped as an empty value, a disabled browser would be enabled again after
  // loading into a new record.
  PutSet(j, "enabled", v.enabled);
  PutSet(j, "headless", v.headless);
  // From here on zero, empty and false values are left out. With enabled = false and timeout = 30
  // and the rest unset, the result is {"enabled": false, "timeout": 30}.
  PutNonZero(j, "timeout", v.timeout);
  PutNonEmpty(j, "viewport", v.viewport);
  PutNonEmpty(j, "userAgent", v.userAgent);
  // Plain booleans have no unset state, so PutTrue writes the key for true alone. In the file
  // false and "not stated" look the same, unlike for enabled and headless.
  PutTrue(j, "disableGPU", v.disableGPU);
  PutTrue(j, "noSandbox", v.noSandbox);
  PutNonZero(j, "screenshotScale", v.screenshotScale);
  PutNonEmpty(j, "remoteDebugURL", v.remoteDebugURL);
  PutNonEmpty(j, "userDataDir", v.userDataDir);
}
Status DecodeJson(const Json& j, BrowserToolConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("headless", v.headless)
      .Field("timeout", v.timeout)
      .Field("viewport", v.viewport)
      .Field("userAgent", v.userAgent)
      .Field("disableGPU", v.disableGPU)
      .Field("noSandbox", v.noSandbox)
      .Field("screenshotScale", v.screenshotScale)
      .Field("remoteDebugURL", v.remoteDebugURL)
      .Field("userDataDir", v.userDataDir);
  return d.Done();
}

void to_json(Json& j, const ToolsConfig& v) {
  j = Json::object();
  // The browser record is written even when nothing in it is set, and then appears as {}.
  j["browser"] = v.browser;
  // What counts is that a value is there, not what it contains: {"search": null} is written whole,
  // including the null inside.
  PutPresent(j, "web", v.web);
  PutNonEmpty(j, "securityLevel", v.securityLevel);
}
Status DecodeJson(const Json& j, ToolsConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("browser", v.browser).Field("web", v.web).Field("securityLevel", v.securityLevel);
  return d.Done();
}

// ---- carried sections ----

void to_json(Json& j, const CronConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["maxConcurrentRuns"] = v.maxConcurrentRuns;
  j["sessionRetention"] = v.sessionRetention;
}
Status DecodeJson(const Json& j, CronConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("maxConcurrentRuns", v.maxConcurrentRuns)
      .Field("sessionRetention", v.sessionRetention);
  return d.Done();
}

void to_json(Json& j, const HooksConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["token"] = v.token;
  j["path"] = v.path;
  // An empty object is a present value too, so mappings holding {} is written as {}. Only mappings
  // that were never given lose their key.
  PutPresent(j, "mappings", v.mappings);
}
Status DecodeJson(const Json& j, HooksConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("token", v.token)
      .Field("path", v.path)
      .Field("mappings", v.mappings);
  return d.Done();
}

void to_json(Json& j, const LoggingConfig& v) {
  j = Json::object();
  j["level"] = v.level;
  j["format"] = v.format;
}
Status DecodeJson(const Json& j, LoggingConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("level", v.level).Field("format", v.format);
  return d.Done();
}

void to_json(Json& j, const VoiceWakeConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["wakeWord"] = v.wakeWord;
  // sensitivity and silenceThreshold pass through base::JsonNumber, which settles how the number
  // is stored, while timeout is assigned directly. The saved text is compared byte for byte in a
  // test, so keep both calls.
  j["sensitivity"] = base::JsonNumber(v.sensitivity);
  j["timeout"] = v.timeout;
  j["silenceThreshold"] = base::JsonNumber(v.silenceThreshold);
}
// The numbers need no counterpart of JsonNumber on the way in; ordinary Field calls read them.
Status DecodeJson(const Json& j, VoiceWakeConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("wakeWord", v.wakeWord)
      .Field("sensitivity", v.sensitivity)
      .Field("timeout", v.timeout)
      .Field("silenceThreshold", v.silenceThreshold);
  return d.Done();
}

// The provider, voice and language choices are written even while enabled is false, so turning the
// mode off does not remove them from the file.
void to_json(Json& j, const TalkModeConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["sttProvider"] = v.sttProvider;
  j["ttsProvider"] = v.ttsProvider;
  j["ttsVoice"] = v.ttsVoice;
  j["language"] = v.language;
  j["streamResponse"] = v.streamResponse;
}
Status DecodeJson(const Json& j, TalkModeConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("sttProvider", v.sttProvider)
      .Field("ttsProvider", v.ttsProvider)
      .Field("ttsVoice", v.ttsVoice)
      .Field("language", v.language)
      .Field("streamResponse", v.streamResponse);
  return d.Done();
}

void to_json(Json& j, const AudioConfig& v) {
  j = Json::object();
  j["voiceWake"] = v.voiceWake;
  j["talkMode"] = v.talkMode;
}
Status DecodeJson(const Json& j, AudioConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("voiceWake", v.voiceWake).Field("talkMode", v.talkMode);
  return d.Done();
}

void to_json(Json& j, const EnvConfig& v) {
  j = Json::object();
  // This is the record's only key, so without files the section is {}.
  PutNonEmptyList(j, "files", v.files);
}
Status DecodeJson(const Json& j, EnvConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("files", v.files);
  return d.Done();
}

// ---- MCP and channels ----

void to_json(Json& j, const McpServiceConfig& v) {
  j = Json::object();
  // Written for false as well, so a disabled service can be told from one whose file entry does
  // not mention it.
  j["enabled"] = v.enabled;
  // Unlike enabled, a false autoStart vanishes. An enabled service with autoStart = false,
  // visibility "public" and no timeout gives {"enabled": true, "visibility": "public"}.
  PutTrue(j, "autoStart", v.autoStart);
  PutNonEmpty(j, "visibility", v.visibility);
  PutNonZero(j, "timeoutMs", v.timeoutMs);
}
Status DecodeJson(const Json& j, McpServiceConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("autoStart", v.autoStart)
      .Field("visibility", v.visibility)
      .Field("timeoutMs", v.timeoutMs);
  return d.Done();
}

void to_json(Json& j, const McpServerConfig& v) {
  j = Json::object();
  // An empty transport stays out of the file. EffectiveTransport() supplies "stdio" when it is
  // asked, so the fallback is never stored as if the user had chosen it.
  PutNonEmpty(j, "transport", v.transport);
  PutNonEmpty(j, "command", v.command);
  // PutNonEmptyList serves lists and maps alike: args is a list, headers a map from name to value.
  PutNonEmptyList(j, "args", v.args);
  PutNonEmpty(j, "url", v.url);
  PutNonEmptyList(j, "headers", v.headers);
  PutNonEmptyList(j, "env", v.env);
  j["enabled"] = v.enabled;
}
// Decoding a server entry without "transport" into a new record leaves it empty, which
// EffectiveTransport() then reads as "stdio".
Status DecodeJson(const Json& j, McpServerConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("transport", v.transport)
      .Field("command", v.command)
      .Field("args", v.args)
      .Field("url", v.url)
      .Field("headers", v.headers)
      .Field("env", v.env)
      .Field("enabled", v.enabled);
  return d.Done();
}

// command is unconditional here, whereas McpServerConfig omits an empty one.
void to_json(Json& j, const ChannelConnectorConfig& v) {
  j = Json::object();
  j["command"] = v.command;
  PutNonEmptyList(j, "args", v.args);
  // Only the map as a whole is tested for emptiness. An entry with an empty value is kept, so
  // {"SECRET": ""} is written as it stands.
  PutNonEmptyList(j, "env", v.env);
  // Uses the same variable names as env: SECRET may have an empty value there and the reference
  // "connector/ding/env/SECRET" here. Both maps are written on their own terms, so neither
  // replaces the other.
  PutNonEmptyList(j, "envRefs", v.envRefs);
  j["enabled"] = v.enabled;
}
// env and envRefs are read independently; nothing here looks up a reference or fills in a value.
Status DecodeJson(const Json& j, ChannelConnectorConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("command", v.command)
      .Field("args", v.args)
      .Field("env", v.env)
      .Field("envRefs", v.envRefs)
      .Field("enabled", v.enabled);
  return d.Done();
}

}  // namespace kelvanto::config
