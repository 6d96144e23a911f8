/*
 * Builds the default literature settings, repairs a given record against them, checks a record
 * rule by rule, and maps settings and channel plug-in records to and from JSON.
 * DefaultLiteratureConfig feeds both middle steps: the repair writes its fixed values over the
 * input and the check compares the input with them, so a changed default moves both together.
 * Decoding adds no defaults or range checks here, so a partial or out-of-date record should go
 * through NormalizeLiteratureConfig before validateLiteratureSettings. No state is kept between
 * calls.
 */
#include "config/literature.h"

#include "base/json.h"
#include "base/text.h"
#include "config/endpoints.h"

namespace kelvanto::config {

using base::IsBlank;
using base::Json;
using base::ObjectDecoder;

// Leaves the keys, key references, dbPath and markdownPrompt at the struct initialisers, so the
// result does not pass validateLiteratureSettings until the required keys are supplied. Changing a
// fixed value here, say dimension from 1024 to 768, makes a record saved with the old value fail
// validation until it is normalised.
LiteratureConfig DefaultLiteratureConfig() {
  LiteratureConfig c;
  auto& v = c.vector;
  v.enabled = true;
  v.collection = "literature_chunks";
  v.dimension = 1024;
  v.metric = "cosine";
  v.useHNSW = true;
  v.useQuantization = true;
  v.embeddingBaseUrl = kDefaultModelEndpointURL;
  v.embeddingModel = "RAG_based_Brevinor";

  auto& t = c.treeIndex;
  t.rootTitle = "Document";
  t.summaryChars = 500;
  t.maxNodeChars = 12000;
  t.mergeShortParagraphs = true;
  t.minParagraphChars = 80;
  t.maxMergedParagraphChars = 800;
  t.inferNodeKind = true;
  t.academicProfile = true;
  // A starting value only: NormalizeTreeIndex works the flag out again, and with no key set it
  // comes out false.
  t.enableLLM = true;
  t.llmBaseUrl = kDefaultProviderBaseURL;
  t.llmModel = "deepseek-v4-flash";
  t.maxInputChars = 8000;
  t.summaryMaxChars = 700;
  t.maxNodes = 12;

  auto& p = c.pipeline;
  p.ocrUrl = kDefaultOCRURL;
  p.ocrPromptMode = "prompt_layout_all_en";
  p.ocrTimeoutSec = 600;
  p.ocrMaxRetries = 3;
  p.markdownBaseUrl = kDefaultProviderBaseURL;
  p.markdownModel = "deepseek-v4-flash";

  auto& tr = c.translation;
  tr.baseUrl = kDefaultModelEndpointURL;
  tr.model = "qwen2.5-7b-instruct";
  tr.protocol = "openai";
  // The default equals the cap, so a missing or negative count ends up at 10, the highest value
  // allowed.
  tr.maxConcurrency = kMaxTranslationConcurrency;
  return c;
}

namespace {

// The value when it is not blank (kept as written), else the default.
std::string OrDefault(const std::string& value, const std::string& def) {
  // White space matters for the test but not for the result: " k " comes back with its spaces,
  // while a lone tab gives def.
  return IsBlank(value) ? def : value;
}

// The trimmed value when it is not blank, else the default.
std::string TrimmedOrDefault(const std::string& value, const std::string& def) {
  // The view points into value, so the text is copied into a new string before it is returned.
  std::string_view t = base::TrimSpace(value);
  return t.empty() ? def : std::string(t);
}

// Starts from the defaults and copies back just the fields a user may set. Collection, dimension,
// metric and the two index switches are therefore reset whatever the input holds; a new
// user-editable field has to be copied here or it is silently lost.
LiteratureVectorConfig NormalizeVector(const LiteratureVectorConfig& in,
                                       const LiteratureVectorConfig& def) {
  LiteratureVectorConfig out = def;
  // An entirely empty record (the section never saved) means "use the defaults"; any
  // setting present means the user's switch counts.
  bool untouched = IsBlank(in.collection) && IsBlank(in.metric) && IsBlank(in.embeddingBaseUrl) &&
                   IsBlank(in.embeddingApiKey) && IsBlank(in.embeddingModel) && in.dimension == 0;
  // The struct initialiser for enabled is false, so the flag alone cannot tell "never saved" from
  // "switched off". A record with enabled false and collection " " still counts as untouched and
  // turns on; add dimension 768 and the false is respected.
  out.enabled = untouched ? def.enabled : in.enabled;
  // Copied even when blank, because a blank path has its own meaning and must not be replaced.
  out.dbPath = in.dbPath;
  out.embeddingBaseUrl = OrDefault(in.embeddingBaseUrl, def.embeddingBaseUrl);
  out.embeddingApiKey = OrDefault(in.embeddingApiKey, def.embeddingApiKey);
  // References have no default and pass through unchanged, whether or not the key beside them is
  // filled.
  out.embeddingApiKeyRef = in.embeddingApiKeyRef;
  out.embeddingModel = OrDefault(in.embeddingModel, def.embeddingModel);
  return out;
}

// Resets the size limits and paragraph options to the defaults and keeps the disabled switch and
// the model settings. Those are trimmed here, unlike in the other sections, so " key " becomes
// "key".
LiteratureTreeIndexConfig NormalizeTreeIndex(const LiteratureTreeIndexConfig& in,
                                             const LiteratureTreeIndexConfig& def) {
  LiteratureTreeIndexConfig out = def;
  out.disabled = in.disabled;
  out.llmBaseUrl = TrimmedOrDefault(in.llmBaseUrl, def.llmBaseUrl);
  out.llmApiKey = TrimmedOrDefault(in.llmApiKey, def.llmApiKey);
  out.llmApiKeyRef = in.llmApiKeyRef;
  out.llmModel = TrimmedOrDefault(in.llmModel, def.llmModel);
  // Computed from the merged values, so it must come after the three assignments above; the
  // input's own enableLLM is ignored. A key reference does not count: with llmApiKeyRef set but
  // llmApiKey blank the result is false, so stored keys have to be resolved before this runs.
  out.enableLLM = !out.disabled && !out.llmBaseUrl.empty() && !out.llmApiKey.empty() &&
                  !out.llmModel.empty();
  return out;
}

// Keeps the user's addresses, keys and markdown model. The prompt mode, force flag, timeout, retry
// count and markdown prompt stay as in def, so an input timeout of 30 comes back as 600.
LiteraturePipelineConfig NormalizePipeline(const LiteraturePipelineConfig& in,
                                           const LiteraturePipelineConfig& def) {
  LiteraturePipelineConfig out = def;
  out.ocrUrl = OrDefault(in.ocrUrl, def.ocrUrl);
  out.ocrToken = OrDefault(in.ocrToken, def.ocrToken);
  out.ocrTokenRef = in.ocrTokenRef;
  out.markdownBaseUrl = OrDefault(in.markdownBaseUrl, def.markdownBaseUrl);
  out.markdownApiKey = OrDefault(in.markdownApiKey, def.markdownApiKey);
  out.markdownApiKeyRef = in.markdownApiKeyRef;
  out.markdownModel = OrDefault(in.markdownModel, def.markdownModel);
  return out;
}

// Begins with an empty record instead of def because each field is assigned below; a field added
// to the struct needs its own line here, or it keeps its initialiser.
LiteratureTranslationConfig NormalizeTranslation(const LiteratureTranslationConfig& in,
                                                 const LiteratureTranslationConfig& def) {
  LiteratureTranslationConfig out;
  out.baseUrl = OrDefault(in.baseUrl, def.baseUrl);
  out.apiKey = OrDefault(in.apiKey, def.apiKey);
  out.apiKeyRef = in.apiKeyRef;
  out.model = OrDefault(in.model, def.model);
  out.protocol = OrDefault(in.protocol, def.protocol);
  out.maxConcurrency = in.maxConcurrency;
  // Zero and negative counts take the default, then the cap is applied to whichever value was
  // chosen. So 0 and -3 give 10, 4 stays 4, and 25 drops to 10.
  if (out.maxConcurrency <= 0) out.maxConcurrency = def.maxConcurrency;
  if (out.maxConcurrency > kMaxTranslationConcurrency) {
    out.maxConcurrency = kMaxTranslationConcurrency;
  }
  return out;
}

}  // namespace

// Each section is repaired independently against one set of defaults, and the input is left
// unchanged. Blank required keys can remain, since the defaults carry none, so a normalised record
// may still fail validation.
LiteratureConfig NormalizeLiteratureConfig(const LiteratureConfig& in) {
  const LiteratureConfig def = DefaultLiteratureConfig();
  LiteratureConfig out;
  out.vector = NormalizeVector(in.vector, def.vector);
  out.treeIndex = NormalizeTreeIndex(in.treeIndex, def.treeIndex);
  out.pipeline = NormalizePipeline(in.pipeline, def.pipeline);
  out.translation = NormalizeTranslation(in.translation, def.translation);
  return out;
}

// Returns at the first failure, in the order vector, tree index, pipeline, translation, so moving
// a check changes which message the user sees when several settings are wrong. It changes nothing
// and does not look at enableLLM, dbPath or the key references.
Status validateLiteratureSettings(const LiteratureConfig& s) {
  const LiteratureConfig d = DefaultLiteratureConfig();
  // Takes its argument by reference so that a view returned by TrimSpace refers to the setting
  // itself and not to a temporary copy.
  auto trimmed = [](const std::string& v) { return base::TrimSpace(v); };
  const auto& v = s.vector;
  // Collection and metric are compared after trimming, so " cosine " passes. This runs even when
  // vector search is switched off.
  if (trimmed(v.collection) != d.vector.collection || v.dimension != d.vector.dimension ||
      trimmed(v.metric) != d.vector.metric || !v.useHNSW || !v.useQuantization) {
    return Err("vector store fixed settings are invalid");
  }
  if (IsBlank(v.embeddingBaseUrl)) return Err("embedding base url is required");
  // No embedding key is needed: without one (or with vector search off) the library indexes
  // and searches without vectors, so the rest of the section can still be saved.
  if (IsBlank(v.embeddingModel)) return Err("embedding model is required");
  const auto& t = s.treeIndex;
  const auto& dt = d.treeIndex;
  // The title is compared exactly, without trimming: " Document" is rejected. The enableLLM and
  // disabled flags are left out because they may differ from the defaults.
  if (t.rootTitle != dt.rootTitle || t.summaryChars != dt.summaryChars || t.maxNodeChars != dt.maxNodeChars ||
      t.mergeShortParagraphs != dt.mergeShortParagraphs || t.minParagraphChars != dt.minParagraphChars ||
      t.maxMergedParagraphChars != dt.maxMergedParagraphChars || t.inferNodeKind != dt.inferNodeKind ||
      t.academicProfile != dt.academicProfile || t.includeParagraphNodes != dt.includeParagraphNodes ||
      t.maxInputChars != dt.maxInputChars || t.summaryMaxChars != dt.summaryMaxChars || t.maxNodes != dt.maxNodes) {
    return Err("treeindex fixed settings are invalid");
  }
  // Each test yields 0 or 1, so the sum counts the settings present. An address and model without
  // a key give 2, which is refused; 0 and 3 are accepted. The disabled flag does not relax this
  // rule.
  const int llm_set = !IsBlank(t.llmBaseUrl) + !IsBlank(t.llmApiKey) + !IsBlank(t.llmModel);
  if (llm_set != 0 && llm_set != 3) return Err("treeindex llm url, api key, and model are all required");
  const auto& p = s.pipeline;
  const auto& dp = d.pipeline;
  // The user-supplied address and key are tested before the fixed OCR values, so a record wrong in
  // both reports the missing one first.
  if (IsBlank(p.ocrUrl)) return Err("ocr url is required");
  if (IsBlank(p.ocrToken)) return Err("ocr key is required");
  // One message covers the OCR values and the markdown prompt, so a stray prompt is reported here,
  // ahead of the markdown address, key and model checks.
  if (p.ocrPromptMode != dp.ocrPromptMode || p.ocrForce != dp.ocrForce || p.ocrTimeoutSec != dp.ocrTimeoutSec ||
      p.ocrMaxRetries != dp.ocrMaxRetries || p.markdownPrompt != dp.markdownPrompt) {
    return Err("ocr and markdown fixed settings are invalid");
  }
  if (IsBlank(p.markdownBaseUrl)) return Err("markdown llm url is required");
  if (IsBlank(p.markdownApiKey)) return Err("markdown llm key is required");
  if (IsBlank(p.markdownModel)) return Err("markdown llm model is required");
  const auto& tr = s.translation;
  if (IsBlank(tr.baseUrl)) return Err("translation llm url is required");
  if (IsBlank(tr.apiKey)) return Err("translation llm key is required");
  if (IsBlank(tr.model)) return Err("translation llm model is required");
  // Trimmed and compared without regard to case, so " OpenAI " is accepted. The setting itself
  // keeps its spelling, as nothing is rewritten here.
  if (!base::EqualFold(trimmed(tr.protocol), "openai")) return Err("translation protocol must be openai");
  // Unlike the normaliser, which brings 25 down to 10, this refuses values outside the range. The
  // message spells out the limits as text, so it has to be edited together with
  // kMaxTranslationConcurrency.
  if (tr.maxConcurrency < 1 || tr.maxConcurrency > kMaxTranslationConcurrency) {
    return Err("translation max concurrency must be 1-10");
  }
  return Ok();
}

// The order of the entries is part of the result and is tested. The list is built by value, so a
// caller may change its copy without affecting later calls.
std::vector<ChannelPlugin> BuiltinChannelPlugins() {
  // Entries are filled by position, so they depend on the member order in the header. In a field
  // the first flag is required and the second is secret; swapping those members would still
  // compile but would reverse their meaning. The last two flags of a plug-in are installed and
  // enabled, both false here.
  return {
      {"dingtalk", "钉钉", "npx", {"-y", "@dingtalk-real-ai/dingtalk-connector"},
       {
           {"CLIENT_ID", "Client ID", true, false, "从钉钉开放平台获取"},
           {"CLIENT_SECRET", "Client Secret", true, true, "从钉钉开放平台获取"},
           // Without it anyone who can message the bot runs turns with its tools.
           {"ALLOWED_USERS", "允许的用户ID", false, false, "逗号分隔的钉钉用户ID（staffId），留空允许所有人"},
       },
       false, false},
      {"wecom", "企业微信", "npx", {"-y", "@wecom/wecom-opentarsel-cli", "install"},
       {
           {"CORP_ID", "企业 ID", true, false, "ww开头的企业ID"},
           {"CORP_SECRET", "应用 Secret", true, true, ""},
           {"AGENT_ID", "应用 AgentId", true, false, "自建应用的AgentId"},
           {"TOKEN", "回调 Token", false, true, "接收消息回调配置"},
           {"ENCODING_AES_KEY", "回调 EncodingAESKey", false, true, ""},
       },
       false, false},
      {"feishu", "飞书", "npx", {"-y", "feishu-opentarsel"},
       {
           {"APP_ID", "App ID", true, false, "cli_xxx"},
           {"APP_SECRET", "App Secret", true, true, ""},
           {"VERIFICATION_TOKEN", "Verification Token", false, true, "事件订阅验证Token"},
           {"ENCRYPT_KEY", "Encrypt Key", false, true, "事件订阅加密Key"},
       },
       false, false},
      {"telegram", "Telegram", "", {},
       {
           {"BOT_TOKEN", "Bot Token", true, true, "从 @BotFather 获取"},
           {"WEBHOOK_URL", "Webhook URL", false, false, "https://your-domain.com/webhook/telegram"},
           {"ALLOWED_USERS", "允许的用户ID", false, false, "逗号分隔的Telegram用户ID，留空允许所有人"},
       },
       false, false},
      {"discord", "Discord", "", {},
       {
           {"BOT_TOKEN", "Bot Token", true, true, "从 Discord Developer Portal 获取"},
           {"APPLICATION_ID", "Application ID", true, false, "应用程序ID"},
           {"GUILD_ID", "服务器 ID", false, false, "限制到指定服务器，留空为全局"},
           {"ALLOWED_CHANNELS", "允许的频道ID", false, false, "逗号分隔的频道ID，留空允许所有频道"},
       },
       false, false},
  };
}

// Replaces whatever j held with a fresh object. The key names must match those in the DecodeJson
// below, or a written section would not read back the same.
void to_json(Json& j, const LiteratureVectorConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["dbPath"] = v.dbPath;
  j["collection"] = v.collection;
  j["dimension"] = v.dimension;
  j["metric"] = v.metric;
  j["useHNSW"] = v.useHNSW;
  j["useQuantization"] = v.useQuantization;
  j["embeddingBaseUrl"] = v.embeddingBaseUrl;
  j["embeddingApiKey"] = v.embeddingApiKey;
  // The reference is left out when empty, whereas the key itself is written even if blank.
  if (!v.embeddingApiKeyRef.empty()) j["embeddingApiKeyRef"] = v.embeddingApiKeyRef;
  j["embeddingModel"] = v.embeddingModel;
}

// Values go straight into v as given, without comparing fixed settings. The outcome is known only
// from Done(), so the caller must check the returned Status before relying on v.
Status DecodeJson(const Json& j, LiteratureVectorConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("enabled", v.enabled)
      .Field("dbPath", v.dbPath)
      .Field("collection", v.collection)
      .Field("dimension", v.dimension)
      .Field("metric", v.metric)
      .Field("useHNSW", v.useHNSW)
      .Field("useQuantization", v.useQuantization)
      .Field("embeddingBaseUrl", v.embeddingBaseUrl)
      .Field("embeddingApiKey", v.embeddingApiKey)
      .Field("embeddingApiKeyRef", v.embeddingApiKeyRef)
      .Field("embeddingModel", v.embeddingModel);
  return d.Done();
}

// Writes enableLLM as it stands in the record; once the section is read back and normalised, that
// value is replaced by the derived one.
void to_json(Json& j, const LiteratureTreeIndexConfig& v) {
  j = Json::object();
  j["disabled"] = v.disabled;
  j["rootTitle"] = v.rootTitle;
  j["summaryChars"] = v.summaryChars;
  j["maxNodeChars"] = v.maxNodeChars;
  j["mergeShortParagraphs"] = v.mergeShortParagraphs;
  j["minParagraphChars"] = v.minParagraphChars;
  j["maxMergedParagraphChars"] = v.maxMergedParagraphChars;
  j["inferNodeKind"] = v.inferNodeKind;
  j["academicProfile"] = v.academicProfile;
  j["includeParagraphNodes"] = v.includeParagraphNodes;
  j["enableLLM"] = v.enableLLM;
  j["llmBaseUrl"] = v.llmBaseUrl;
  j["llmApiKey"] = v.llmApiKey;
  if (!v.llmApiKeyRef.empty()) j["llmApiKeyRef"] = v.llmApiKeyRef;
  j["llmModel"] = v.llmModel;
  j["maxInputChars"] = v.maxInputChars;
  j["summaryMaxChars"] = v.summaryMaxChars;
  j["maxNodes"] = v.maxNodes;
}

// Accepts sizes and titles other than the fixed ones, which leaves it to normalisation to reset
// them or to validation to refuse them.
Status DecodeJson(const Json& j, LiteratureTreeIndexConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("disabled", v.disabled)
      .Field("rootTitle", v.rootTitle)
      .Field("summaryChars", v.summaryChars)
      .Field("maxNodeChars", v.maxNodeChars)
      .Field("mergeShortParagraphs", v.mergeShortParagraphs)
      .Field("minParagraphChars", v.minParagraphChars)
      .Field("maxMergedParagraphChars", v.maxMergedParagraphChars)
      .Field("inferNodeKind", v.inferNodeKind)
      .Field("academicProfile", v.academicProfile)
      .Field("includeParagraphNodes", v.includeParagraphNodes)
      .Field("enableLLM", v.enableLLM)
      .Field("llmBaseUrl", v.llmBaseUrl)
      .Field("llmApiKey", v.llmApiKey)
      .Field("llmApiKeyRef", v.llmApiKeyRef)
      .Field("llmModel", v.llmModel)
      .Field("maxInputChars", v.maxInputChars)
      .Field("summaryMaxChars", v.summaryMaxChars)
      .Field("maxNodes", v.maxNodes);
  return d.Done();
}

// Both key references, for OCR and for markdown, are optional in the output and are left out
// separately.
void to_json(Json& j, const LiteraturePipelineConfig& v) {
  j = Json::object();
  j["ocrUrl"] = v.ocrUrl;
  j["ocrToken"] = v.ocrToken;
  if (!v.ocrTokenRef.empty()) j["ocrTokenRef"] = v.ocrTokenRef;
  j["ocrPromptMode"] = v.ocrPromptMode;
  j["ocrForce"] = v.ocrForce;
  j["ocrTimeoutSec"] = v.ocrTimeoutSec;
  j["ocrMaxRetries"] = v.ocrMaxRetries;
  j["markdownBaseUrl"] = v.markdownBaseUrl;
  j["markdownApiKey"] = v.markdownApiKey;
  if (!v.markdownApiKeyRef.empty()) j["markdownApiKeyRef"] = v.markdownApiKeyRef;
  j["markdownModel"] = v.markdownModel;
  j["markdownPrompt"] = v.markdownPrompt;
}

Status DecodeJson(const Json& j, LiteraturePipelineConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("ocrUrl", v.ocrUrl)
      .Field("ocrToken", v.ocrToken)
      .Field("ocrTokenRef", v.ocrTokenRef)
      .Field("ocrPromptMode", v.ocrPromptMode)
      .Field("ocrForce", v.ocrForce)
      .Field("ocrTimeoutSec", v.ocrTimeoutSec)
      .Field("ocrMaxRetries", v.ocrMaxRetries)
      .Field("markdownBaseUrl", v.markdownBaseUrl)
      .Field("markdownApiKey", v.markdownApiKey)
      .Field("markdownApiKeyRef", v.markdownApiKeyRef)
      .Field("markdownModel", v.markdownModel)
      .Field("markdownPrompt", v.markdownPrompt);
  return d.Done();
}

// The count is written unclamped, so a record that was not normalised keeps an out-of-range number
// in its JSON.
void to_json(Json& j, const LiteratureTranslationConfig& v) {
  j = Json::object();
  j["baseUrl"] = v.baseUrl;
  j["apiKey"] = v.apiKey;
  if (!v.apiKeyRef.empty()) j["apiKeyRef"] = v.apiKeyRef;
  j["model"] = v.model;
  j["protocol"] = v.protocol;
  j["maxConcurrency"] = v.maxConcurrency;
}

// A count of 0 or 25 is not corrected here; the limits are applied by NormalizeTranslation and
// tested by validateLiteratureSettings.
Status DecodeJson(const Json& j, LiteratureTranslationConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("baseUrl", v.baseUrl)
      .Field("apiKey", v.apiKey)
      .Field("apiKeyRef", v.apiKeyRef)
      .Field("model", v.model)
      .Field("protocol", v.protocol)
      .Field("maxConcurrency", v.maxConcurrency);
  return d.Done();
}

// Each assignment converts the nested record through its own to_json above, so the rule for
// omitting empty references holds inside each section.
void to_json(Json& j, const LiteratureConfig& v) {
  j = Json::object();
  j["vector"] = v.vector;
  j["treeIndex"] = v.treeIndex;
  j["pipeline"] = v.pipeline;
  j["translation"] = v.translation;
}

// Each section is a nested object, and the Status of this decoder stands for the whole tree.
Status DecodeJson(const Json& j, LiteratureConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("vector", v.vector)
      .Field("treeIndex", v.treeIndex)
      .Field("pipeline", v.pipeline)
      .Field("translation", v.translation);
  return d.Done();
}

void to_json(Json& j, const CredentialField& v) {
  j = Json::object();
  j["key"] = v.key;
  j["label"] = v.label;
  j["required"] = v.required;
  j["secret"] = v.secret;
  if (!v.placeholder.empty()) j["placeholder"] = v.placeholder;
}

Status DecodeJson(const Json& j, CredentialField& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("key", v.key)
      .Field("label", v.label)
      .Field("required", v.required)
      .Field("secret", v.secret)
      .Field("placeholder", v.placeholder);
  return d.Done();
}

// The fields array is made from CredentialField records, so each element follows the conversion
// above, including the optional placeholder.
void to_json(Json& j, const ChannelPlugin& v) {
  j = Json::object();
  j["name"] = v.name;
  j["displayName"] = v.displayName;
  j["command"] = v.command;
  j["args"] = v.args;
  j["fields"] = v.fields;
  j["installed"] = v.installed;
  j["enabled"] = v.enabled;
}

Status DecodeJson(const Json& j, ChannelPlugin& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("name", v.name)
      .Field("displayName", v.displayName)
      .Field("command", v.command)
      .Field("args", v.args)
      .Field("fields", v.fields)
      .Field("installed", v.installed)
      .Field("enabled", v.enabled);
  return d.Done();
}

}  // namespace kelvanto::config
