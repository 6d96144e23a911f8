#pragma once
// Applying a settings patch from the user interface to the configuration record.
#include "base/error.h"
#include "base/json_fwd.h"
#include "config/config.h"

namespace kelvanto::app {

// Returns `live` with the patch applied; `live` itself is never touched. Rules:
//   - a key naming a field updates only that field (keys match exactly first, then without
//     regard to letter case); absent keys keep their values; unknown keys are ignored;
//   - a nested object updates the nested record by the same rules;
//   - an array sets the list's length; element i is applied over the element that stood at
//     position i, so keys missing from it keep that element's values; positions beyond the
//     old length start empty;
//   - an object for a keyed table (mcpServers, capabilities.models, ...) adds the entries it
//     names, replacing same-named entries whole, and keeps all others;
//   - a JSON null resets lists, tables and optional values and leaves other fields alone.
// A value of the wrong type fails the whole patch with the decoder's message.
Result<config::Config> ApplyConfigPatch(const config::Config& live, const base::Json& patch);

}  // namespace kelvanto::app
