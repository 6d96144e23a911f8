#pragma once
// The model manager built from the configuration.
#include "base/json_fwd.h"
#include "config/config.h"
#include "models/manager.h"
#include "secrets/store.h"

namespace kelvanto::app {

// One back-end per entry of "providers.list", in order (a later entry of the same name
// replaces an earlier one): "anthropic" speaks the Anthropic Messages API, every other name
// the OpenAI-compatible API. Keys come from the secret store first, then the plain field.
models::ModelManagerPtr BuildModelManager(const config::Config& cfg, const secrets::Store& store);

// {"provider", "model", "value"} for every model of every provider, in order, duplicates
// kept; null when there is none.
base::Json listAvailableModels(const config::Config& cfg);

}  // namespace kelvanto::app
