/*
 * Turns the configured provider list into a model manager and into a flat list of selectable
 * models. Building goes entry by entry: the key is resolved, a back-end is chosen by exact name
 * and registered, and the entry's capability rules are then stored under that same name.
 */
#include "app/app_models.h"

#include "base/log.h"
#include "base/url.h"
#include "models/anthropic.h"
#include "models/discovery.h"
#include "models/openai.h"
#include "secrets/refs.h"

namespace kelvanto::app {

using base::Json;

namespace {

models::ProviderCapabilityRules CapabilityRules(const config::ProviderConfig& p, std::string default_model) {
  models::ProviderCapabilityRules rules;
  rules.DefaultModel = std::move(default_model);
  for (const auto& [model, caps] : p.capabilities.models) {
    rules.Models[model] = models::CapabilityConfig{caps.image, caps.tool, caps.stream};
  }
  return rules;
}

}  // namespace

models::ModelManagerPtr BuildModelManager(const config::Config& cfg, const secrets::Store& store) {
  const auto& model = cfg.agents.defaults.model;
  // An absent fallback list and an explicitly empty one reach the manager as the same empty
  // vector.
  auto mgr = models::NewModelManager(model.primary, model.fallbacks.value_or(std::vector<std::string>{}));
  for (const auto& p : cfg.providers.list) {
    std::string default_model = p.DefaultModel();
    std::string key = secrets::resolveSecret(store, p.apiKeyRef, p.apiKey);
    // Only picks the wording of the log record; "openai" and a custom name take the same branch
    // below.
    const bool builtin = p.name == "anthropic" || p.name == "openai";
    if (p.name == "anthropic") {
      mgr->RegisterProviderAs(p.name, models::NewAnthropicProvider(key, p.baseURL, default_model));
    } else {
      mgr->RegisterProviderAs(p.name, models::NewOpenAIProvider(key, p.baseURL, default_model));
    }
    // The record leaves the key out, and the address passes through RedactURL because a URL can
    // carry credentials.
    log::Info()
        .Str("provider", p.name)
        .Str("baseURL", base::RedactURL(p.baseURL))
        .Any("models", Json(p.models))
        .Msg(builtin ? "registered model provider" : "registered custom model provider");
    mgr->SetProviderCapabilities(p.name, CapabilityRules(p, default_model));
  }
  return mgr;
}

Json listAvailableModels(const config::Config& cfg) {
  Json out = Json::array();
  for (const auto& p : cfg.providers.list) {
    for (const auto& m : p.models) {
      // Provider "openai" with model "m" gives the value "openai/m", the form in which a primary
      // model is written.
      out.push_back(Json{{"provider", p.name}, {"model", m}, {"value", p.name + "/" + m}});
    }
  }
  // Without this a configuration with no models would give an empty array instead of null.
  if (out.empty()) return nullptr;
  return out;
}

}  // namespace kelvanto::app
