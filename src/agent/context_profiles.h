#pragma once
// Per-model context profiles: the built-in table chosen by model-name text, the profiles the
// user configured under "session.compact.modelProfiles", and the rule that merges them. Every
// budget of a request, of compaction and of the context-usage report starts here; nothing is
// cached, each operation resolves the profile afresh.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session_settings.h"
#include "base/json_fwd.h"

namespace kelvanto::agent {

inline constexpr std::string_view kProfileSourceBuiltin = "builtin";
inline constexpr std::string_view kProfileSourceConfig = "config";

// The full key is the reference trimmed and lower-cased; the tail key is the trimmed text after
// the first "/" when that "/" is not the first character, else the full key again.
struct ModelKeys {
  std::string full;
  std::string tail;
};
ModelKeys normalizeModelKeys(std::string_view model);

// What the built-in table is matched against: full key, one blank, tail key.
std::string builtinMatchText(std::string_view model);

// The first built-in row whose match texts occur in the match text; "default-128k" otherwise,
// whose window, trigger, target, turn budget and tool-result cap come from the settings (each
// when positive, else 120000, 80000, 20000, 50000, 4000). The turn budget of "qwen-128k",
// "openai-128k" and "cn-mainstream-128k" comes from the settings the same way.
ModelContextProfile builtinModelContextProfile(std::string_view model, const SessionSettings& settings);

// The configured entry for a model: exact key (full, then tail), else the first entry that
// matches after trimming and lower-casing its key, or whose key ends in "*" and is a prefix of
// the full or tail key. Entries matched that way are tried longest key first (ties in byte
// order), so the most specific pattern wins.
std::optional<ModelContextProfile> configuredModelContextProfile(
    std::string_view model, const std::map<std::string, ModelContextProfile>& configured);

// The override's non-empty name and positive numbers over the base; the base's source stays.
ModelContextProfile mergeContextProfile(const ModelContextProfile& base, const ModelContextProfile& over);

// The built-in profile, with the configured one merged over it (source "config") when found.
ModelContextProfile resolveModelContextProfile(std::string_view model, const SessionSettings& settings);

// The profile's JSON form; every key left out when zero or empty.
void to_json(base::Json& j, const ModelContextProfile& p);

}  // namespace kelvanto::agent
