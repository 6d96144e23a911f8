// The library's wiring from the live settings (model clients, cloud adapter, tree-index,
// query-analysis and ingestion options) and the literature settings methods.
#include "app/literature_service.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "config/literature.h"
#include "config/paths.h"
#include "models/openai.h"
#include "secrets/refs.h"

namespace kelvanto::app {

namespace {

using base::IsBlank;

// Turns the literature settings into a wired library and serves the settings page. wireLibrary
// takes the live section, fills in stored keys, normalises the result and gives the library its
// cloud client, model clients and options, with small helpers deciding whether a group of settings
// is complete enough for a client. Saving normalises the page's section, restores its key
// references, validates it with the keys filled in, stores it and runs InitLiteratureService again
// so that it takes effect. Query analysis and Markdown share llmLock_, while translation gets no
// lock.
constexpr std::chrono::seconds kStreamedModelTimeout{600};

// All three values are needed, and one made only of spaces counts as missing. A false answer sends
// wireLibrary to the model manager instead.
bool treeIndexLLMConfigured(const config::LiteratureTreeIndexConfig& t) {
  return !IsBlank(t.llmBaseUrl) && !IsBlank(t.llmApiKey) && !IsBlank(t.llmModel);
}

// With an address and a model but a key of " " this is false, and the library is left without a
// Markdown client.
bool markdownLLMConfigured(const config::LiteraturePipelineConfig& p) {
  return !IsBlank(p.markdownBaseUrl) && !IsBlank(p.markdownApiKey) && !IsBlank(p.markdownModel);
}

bool literatureTranslationConfigured(const config::LiteratureTranslationConfig& t) {
  if (IsBlank(t.baseUrl) || IsBlank(t.apiKey) || IsBlank(t.model)) return false;
  // An empty protocol counts as openai. " OpenAI " is trimmed and matches whatever its case, while
  // "anthropic" gives false and leaves translation without a client.
  std::string_view protocol = base::TrimSpace(t.protocol);
  return protocol.empty() || base::EqualFold(protocol, "openai");
}

treeindex::LLMOptions literatureLLMOptions(const config::LiteratureTreeIndexConfig& t) {
  // Starting from the defaults keeps a usable value in options that the settings do not carry.
  treeindex::LLMOptions o = treeindex::DefaultLLMOptions();
  // The disabled switch wins: with disabled and enableLLM both true, enabled is false.
  o.enabled = !t.disabled && t.enableLLM;
  o.model = std::string(base::TrimSpace(t.llmModel));
  // The casts check no range. They rely on the normalised section that wireLibrary passes, where a
  // maxNodes of 99, for example, has already been put back to 12.
  o.maxInputChars = static_cast<int>(t.maxInputChars);
  o.summaryMaxChars = static_cast<int>(t.summaryMaxChars);
  o.maxNodes = static_cast<int>(t.maxNodes);
  return o;
}

// Shapes the tree itself, apart from the model options above. These values are copied as they
// come, so they too count on the section being normalised first.
treeindex::BuildOptions literatureBuildOptions(const config::LiteratureTreeIndexConfig& t) {
  treeindex::BuildOptions b = treeindex::DefaultBuildOptions();
  b.rootTitle = t.rootTitle;
  b.summaryChars = static_cast<int>(t.summaryChars);
  b.maxNodeChars = static_cast<int>(t.maxNodeChars);
  b.mergeShortParagraphs = t.mergeShortParagraphs;
  b.minParagraphChars = static_cast<int>(t.minParagraphChars);
  b.maxMergedParagraphChars = static_cast<int>(t.maxMergedParagraphChars);
  b.inferNodeKind = t.inferNodeKind;
  b.academicProfile = t.academicProfile;
  b.includeParagraphNodes = t.includeParagraphNodes;
  return b;
}

// Builds one client for an endpoint given by address, key and model. No timeout leaves the
// provider's own in force, and a null lock gives the client none to share. The name is what logs
// and tests tell the clients apart by, since they are all of one class.
std::shared_ptr<literature::EndpointLLMClient> EndpointClient(std::string_view key, std::string_view url,
                                                              std::string_view model,
                                                              std::optional<std::chrono::seconds> timeout,
                                                              bool stream, const char* name,
                                                              std::shared_ptr<literature::LLMCallLock> lock) {
  auto provider = models::NewOpenAIProvider(key, url, model);
  // Set before the provider is moved into the client below, after which this pointer is empty.
  if (timeout) provider->WithTimeout(*timeout);
  return std::make_shared<literature::EndpointLLMClient>(
      std::move(provider), literature::EndpointLLMClient::Options{.baseURL = std::string(base::TrimSpace(url)),
                                                                  .model = std::string(base::TrimSpace(model)),
                                                                  .stream = stream,
                                                                  .name = name,
                                                                  .lock = std::move(lock)});
}

// The page never receives a stored key: every key goes out blank beside its reference.
config::LiteratureConfig BlankKeys(config::LiteratureConfig section) {
  // The entries point into this by-value copy, so clearing them leaves the caller's section with
  // its keys.
  for (const auto& s : secrets::literatureSecrets(section)) s.value->clear();
  return section;
}

}  // namespace

config::LiteratureConfig LiteratureService::liveSection() const {
  // Either the function or the configuration it returns may be null, and both cases end in the
  // default section. Holding the pointer keeps the configuration alive while its section is
  // copied.
  std::shared_ptr<const config::Config> live = deps_.config ? deps_.config() : nullptr;
  return live ? live->literature : config::DefaultConfig().literature;
}

// Must run before openPipeline, which reads the task path and the pipeline options back from the
// library.
void LiteratureService::wireLibrary(literature::Service& lib, const std::string& user) {
  config::LiteratureConfig raw = liveSection();
  // With a secret store the references are turned into keys in this working copy. Without one the
  // keys in the section are used as they stand.
  if (auto store = deps_.secrets ? deps_.secrets() : nullptr) raw = secrets::effectiveLiteratureConfig(*store, raw);
  const config::LiteratureConfig s = config::NormalizeLiteratureConfig(raw);

  if (deps_.cloud_json) {
    lib.SetCloudClient(std::make_shared<literature::LiteratureCloudClient>(deps_.cloud_json));
  } else {
    // With no cloud function the library still gets a client, one that answers each request with
    // an error. Sharing a paper then returns "not logged in" instead of meeting a missing client.
    lib.SetCloudClient(std::make_shared<literature::LiteratureCloudClient>(
        [](const Context&, std::string_view, std::string_view, const base::Json*) -> Result<base::Json> {
          return Err("not logged in");
        }));
  }

  const auto& t = s.treeIndex;
  // Turning the tree index off does not empty the query client's slot: the condition below then
  // fails and the model manager, if there is one, fills it.
  lib.SetTreeIndexEnabled(!t.disabled);
  if (!t.disabled && treeIndexLLMConfigured(t)) {
    lib.SetLLMClient(EndpointClient(t.llmApiKey, t.llmBaseUrl, t.llmModel, std::nullopt, false, "OpenAICompatible",
                                    llmLock_));
    // The address passes through RedactURL before it is logged, and the key is left out of the
    // line.
    log::Info()
        .Str("adapter", "OpenAICompatible")
        .Str("baseURL", base::RedactURL(base::TrimSpace(t.llmBaseUrl)))
        .Str("model", base::TrimSpace(t.llmModel))
        .Bool("stream", false)
        .Msg("literature treeindex llm configured");
  } else if (auto manager = deps_.models ? deps_.models() : nullptr) {
    // The manager is looked up per call: a configuration save replaces it with new keys.
    auto current = deps_.models;
    lib.SetLLMClient(std::make_shared<literature::ModelManagerLLMClient>(std::move(current), llmLock_));
    // The flag tells the two ways here apart: true when the index is switched off, false when its
    // endpoint settings are incomplete.
    log::Info()
        .Str("adapter", "ModelManager")
        .Bool("treeIndexDisabled", t.disabled)
        .Msg("literature treeindex llm using model manager fallback");
  }

  const auto& p = s.pipeline;
  if (markdownLLMConfigured(p)) {
    // A streamed answer gets 600 seconds. The lock is the one given to query analysis, so the two
    // clients share it.
    lib.SetMarkdownLLMClient(EndpointClient(p.markdownApiKey, p.markdownBaseUrl, p.markdownModel,
                                            kStreamedModelTimeout, true, "OpenAICompatibleStream", llmLock_));
    log::Info()
        .Str("adapter", "OpenAICompatibleStream")
        .Str("baseURL", base::RedactURL(base::TrimSpace(p.markdownBaseUrl)))
        .Str("model", base::TrimSpace(p.markdownModel))
        .Bool("stream", true)
        .Dur("timeout", std::chrono::duration<double, std::milli>(kStreamedModelTimeout).count())
        .Msg("literature markdown llm configured");
  } else {
    log::Warn().Msg("literature markdown llm is not configured; OCR markdown will use fallback");
  }

  const auto& tr = s.translation;
  if (literatureTranslationConfigured(tr)) {
    literature::TranslationOptions opts{.Model = std::string(base::TrimSpace(tr.model)),
                                        .MaxConcurrency = static_cast<int>(tr.maxConcurrency)};
    // No lock is passed, so translation does not wait behind query analysis or Markdown. How many
    // calls run together is a matter for MaxConcurrency.
    lib.SetTranslationLLMClient(EndpointClient(tr.apiKey, tr.baseUrl, tr.model, kStreamedModelTimeout, true,
                                               "LiteratureTranslationOpenAIStream", nullptr),
                                opts);
    // The concurrency is read back from the library, so the line shows the value in force and has
    // to follow the call above.
    log::Info()
        .Str("adapter", "LiteratureTranslationOpenAIStream")
        .Str("baseURL", base::RedactURL(base::TrimSpace(tr.baseUrl)))
        .Str("model", base::TrimSpace(tr.model))
        .Int("maxConcurrency", lib.TranslationSettings().MaxConcurrency)
        .Bool("stream", true)
        .Dur("timeout", std::chrono::duration<double, std::milli>(kStreamedModelTimeout).count())
        .Msg("literature translation llm configured");
  } else {
    log::Warn().Msg("literature translation llm is not configured");
  }

  // Set whichever client was chosen above, even none, so a disabled index also turns query
  // analysis off.
  lib.SetTreeIndexOptions(literatureBuildOptions(t), literatureLLMOptions(t));
  lib.SetPipelineOptions(config::LiteratureTasksPath(user),
                         literature::PipelineOptions{.OCRURL = p.ocrUrl,
                                                     .OCRToken = p.ocrToken,
                                                     .OCRPromptMode = p.ocrPromptMode,
                                                     .OCRForce = p.ocrForce,
                                                     .OCRTimeout = std::chrono::seconds(p.ocrTimeoutSec),
                                                     .OCRMaxRetries = p.ocrMaxRetries,
                                                     .MarkdownBaseURL = p.markdownBaseUrl,
                                                     .MarkdownAPIKey = p.markdownApiKey,
                                                     .MarkdownModel = p.markdownModel,
                                                     .MarkdownPrompt = p.markdownPrompt});
  // The notifier holds its own copy of emit and so does not reach back into this service.
  if (deps_.emit) {
    lib.SetTranslationNotifier(
        [emit = deps_.emit](const base::Json& event) { emit("literature:translation", event); });
  }
}

Result<config::LiteratureConfig> LiteratureService::GetLiteratureIndexSettings() {
  const std::string user = KV_TRY(config::DefaultUserUUID());
  // Secret references are not resolved on this path, as the page gets no keys anyway.
  config::LiteratureConfig s = config::NormalizeLiteratureConfig(liveSection());
  // Filled in only in the answer, so the page can show the file in use. The live settings keep
  // their blank path.
  if (IsBlank(s.vector.dbPath) && !IsBlank(user)) s.vector.dbPath = config::LiteratureVectorDBPath(user).string();
  return BlankKeys(std::move(s));
}

Result<config::LiteratureConfig> LiteratureService::SaveLiteratureIndexSettings(
    const config::LiteratureConfig& section) {
  const std::string user = KV_TRY(config::DefaultUserUUID());
  // Whole configurations are built around the two sections because preserveSecretRefs works on
  // those.
  config::Config before;
  before.literature = liveSection();
  config::Config after;
  after.literature = config::NormalizeLiteratureConfig(section);
  if (IsBlank(after.literature.vector.dbPath)) {
    after.literature.vector.dbPath = config::LiteratureVectorDBPath(user).string();
  }
  // References are the application's, never the page's: a page naming another account
  // would otherwise send that secret to an address of its choosing.
  {
    auto b = secrets::literatureSecrets(before.literature);
    auto a = secrets::literatureSecrets(after.literature);
    // Pairs entries by position, so literatureSecrets must list the same fields in the same order
    // for both sections. Each entry holds pointers, so the write lands in after.literature.
    for (size_t i = 0; i < a.size(); ++i) *a[i].ref = *b[i].ref;
  }
  auto store = deps_.secrets ? deps_.secrets() : nullptr;
  // Filled-in keys go into this separate copy, used for validation only. What is saved further
  // down is after.literature.
  config::LiteratureConfig effective = after.literature;
  if (store) {
    // A key left blank keeps the stored one (or the plain one a store-less system kept).
    secrets::preserveSecretRefs(*store, &before, &after);
    effective = secrets::effectiveLiteratureConfig(*store, after.literature);
  }
  // A rejected section returns here, before keys are migrated, the section is saved or the library
  // is opened again.
  KV_TRY(config::validateLiteratureSettings(effective));
  // Runs before the save, so that the section written is the one the migration has worked on.
  if (store && secrets::migrateLiteratureSecrets(*store, after.literature)) {
    log::Info().Msg("literature keys moved to the secret store");
  }
  if (!deps_.save_section) return Err("save literature settings: no configuration");
  // A failed save returns at this point and the running library keeps its present wiring.
  KV_TRY(deps_.save_section(after.literature));
  InitLiteratureService(user);
  return BlankKeys(after.literature);
}

}  // namespace kelvanto::app
