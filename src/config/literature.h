#pragma once
// The "literature" section (library, PDF ingestion and translation settings) and the
// channel plug-ins offered by the user interface ("channelPlugins"), with their defaults.
#include <cstdint>
#include <string>
#include <vector>

#include "config/codec.h"

namespace kelvanto::config {

struct LiteratureVectorConfig {
  bool enabled = false;
  std::string dbPath;  // blank: the current user's literature vector database
  std::string collection;
  int64_t dimension = 0;
  std::string metric;
  bool useHNSW = false;
  bool useQuantization = false;
  std::string embeddingBaseUrl;
  std::string embeddingApiKey;
  std::string embeddingApiKeyRef;  // credential-store account of the key
  std::string embeddingModel;
  bool operator==(const LiteratureVectorConfig&) const = default;
};

struct LiteratureTreeIndexConfig {
  bool disabled = false;
  std::string rootTitle;
  int64_t summaryChars = 0;
  int64_t maxNodeChars = 0;
  bool mergeShortParagraphs = false;
  int64_t minParagraphChars = 0;
  int64_t maxMergedParagraphChars = 0;
  bool inferNodeKind = false;
  bool academicProfile = false;
  bool includeParagraphNodes = false;
  bool enableLLM = false;
  std::string llmBaseUrl;
  std::string llmApiKey;
  std::string llmApiKeyRef;
  std::string llmModel;
  int64_t maxInputChars = 0;
  int64_t summaryMaxChars = 0;
  int64_t maxNodes = 0;
  bool operator==(const LiteratureTreeIndexConfig&) const = default;
};

struct LiteraturePipelineConfig {
  std::string ocrUrl;
  std::string ocrToken;
  std::string ocrTokenRef;
  std::string ocrPromptMode;
  bool ocrForce = false;
  int64_t ocrTimeoutSec = 0;
  int64_t ocrMaxRetries = 0;
  std::string markdownBaseUrl;
  std::string markdownApiKey;
  std::string markdownApiKeyRef;
  std::string markdownModel;
  std::string markdownPrompt;
  bool operator==(const LiteraturePipelineConfig&) const = default;
};

struct LiteratureTranslationConfig {
  std::string baseUrl;
  std::string apiKey;
  std::string apiKeyRef;
  std::string model;
  std::string protocol;
  int64_t maxConcurrency = 0;
  bool operator==(const LiteratureTranslationConfig&) const = default;
};

struct LiteratureConfig {
  LiteratureVectorConfig vector;
  LiteratureTreeIndexConfig treeIndex;
  LiteraturePipelineConfig pipeline;
  LiteratureTranslationConfig translation;
  bool operator==(const LiteratureConfig&) const = default;
};

inline constexpr int64_t kMaxTranslationConcurrency = 10;

LiteratureConfig DefaultLiteratureConfig();
// A repaired copy: fixed settings back to their defaults, blank endpoints and keys filled
// from the defaults, "treeIndex.enableLLM" derived from the model settings.
LiteratureConfig NormalizeLiteratureConfig(const LiteratureConfig& in);
// The first rule of the settings screen's section that fails, with its message: fixed
// settings equal to the defaults, every endpoint, key and model present (the tree-index
// model's three all or none), an "openai" protocol and 1..10 translation calls. Keys are
// checked as given: callers resolve stored ones first.
Status validateLiteratureSettings(const LiteratureConfig& s);

// One credential a channel plug-in asks the user for.
struct CredentialField {
  std::string key;
  std::string label;
  bool required = false;
  bool secret = false;
  std::string placeholder;
  bool operator==(const CredentialField&) const = default;
};

struct ChannelPlugin {
  std::string name;
  std::string displayName;
  std::string command;
  std::vector<std::string> args;
  std::vector<CredentialField> fields;
  bool installed = false;
  bool enabled = false;
  bool operator==(const ChannelPlugin&) const = default;
};

// The built-in plug-ins: dingtalk, wecom, feishu, telegram, discord. A new list every call.
std::vector<ChannelPlugin> BuiltinChannelPlugins();

KV_CONFIG_CODEC(LiteratureVectorConfig);
KV_CONFIG_CODEC(LiteratureTreeIndexConfig);
KV_CONFIG_CODEC(LiteraturePipelineConfig);
KV_CONFIG_CODEC(LiteratureTranslationConfig);
KV_CONFIG_CODEC(LiteratureConfig);
KV_CONFIG_CODEC(CredentialField);
KV_CONFIG_CODEC(ChannelPlugin);

}  // namespace kelvanto::config
