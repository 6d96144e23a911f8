/*
 * Turns a model name into the token limits an agent session works with. The name is first reduced
 * to lower-cased keys, then looked up by substring in an ordered built-in table, with a
 * settings-driven default when no row fits. A second lookup searches the user's configured entries
 * by exact key, then by pattern, and what it finds is laid over the built-in result field by
 * field. The functions keep no state between calls, so the outcome depends only on the name, the
 * settings and the order of the table.
 */
#include "agent/context_profiles.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// A cell that takes the session's setting instead of a fixed number.
constexpr int64_t kFromSettings = -1;

// Rows are filled by position, and the numbers share one type, so two swapped cells still compile.
// Only the turn cell is checked for kFromSettings in FromRow; in another column the -1 would land
// in the profile as it is.
struct BuiltinRow {
  std::string_view name;
  std::array<std::string_view, 4> match;  // unused slots stay empty
  int64_t window, max_out, out_reserve, thinking, tools, safety, budget, trigger, target, turn, tool_chars;
};

// Tested in this order: the first row with a match text inside the match text wins, so the
// more specific names stand before the broader ones ("gpt-5" before "o3", "glm-5.1" before
// "glm-5", "qwen3.5-plus" before "qwen3").
constexpr std::array<BuiltinRow, 13> kBuiltinRows{{
    {"deepseek-v4-1m", {"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-chat", "deepseek-reasoner"},
     1000000, 384000, 96000, 64000, 30000, 32000, 750000, 650000, 250000, 800000, 12000},
    {"glm-5.1-200k", {"glm-5.1", "glm-5-1"},
     200000, 128000, 24000, 12000, 8000, 8000, 145000, 125000, 50000, 220000, 9000},
    {"glm-5-200k", {"glm-5"},
     200000, 128000, 24000, 12000, 8000, 8000, 145000, 125000, 50000, 220000, 9000},
    {"qwen3.5-plus-1m", {"qwen3.5-plus"},
     1000000, 81920, 64000, 64000, 24000, 32000, 780000, 680000, 260000, 800000, 12000},
    {"qwen3.5-262k", {"qwen3.5-397b", "qwen/qwen3.5"},
     262144, 81920, 32768, 24000, 12000, 12000, 180000, 155000, 70000, 260000, 10000},
    {"qwen-128k", {"qwen3", "qwen2.5"},
     131072, 32768, 24000, 12000, 8000, 4000, 90000, 76000, 32000, kFromSettings, 8000},
    {"claude-200k", {"claude"},
     200000, 64000, 32000, 0, 12000, 12000, 140000, 120000, 50000, 220000, 9000},
    {"gemini-1m", {"gemini"},
     1000000, 65536, 64000, 0, 24000, 32000, 820000, 720000, 280000, 800000, 12000},
    {"gpt-4.1-1m", {"gpt-4.1"},
     1000000, 32768, 32000, 0, 24000, 32000, 860000, 760000, 280000, 800000, 12000},
    {"gpt-5-conservative", {"gpt-5"},
     400000, 128000, 64000, 24000, 16000, 16000, 260000, 220000, 90000, 120000, 10000},
    {"openai-128k", {"gpt-4o", "o3", "o4"},
     128000, 32768, 24000, 12000, 8000, 4000, 86000, 72000, 30000, kFromSettings, 8000},
    {"cn-mainstream-128k", {"kimi", "moonshot", "ernie", "doubao"},
     131072, 32768, 24000, 0, 8000, 4000, 92000, 78000, 32000, kFromSettings, 8000},
    {"llama-4-long", {"llama-4"},
     1000000, 32768, 32000, 0, 16000, 32000, 840000, 740000, 280000, 800000, 12000},
}};

// Zero and negative settings both count as unset.
int64_t PositiveOr(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

ModelContextProfile FromRow(const BuiltinRow& r, const SessionSettings& s) {
  ModelContextProfile p;
  p.Name = std::string(r.name);
  p.ContextWindow = r.window;
  p.MaxOutputTokens = r.max_out;
  p.OutputReserveTokens = r.out_reserve;
  p.ThinkingReserveTokens = r.thinking;
  p.ToolsReserveTokens = r.tools;
  p.SafetyMarginTokens = r.safety;
  p.EffectiveInputBudget = r.budget;
  p.CompactTrigger = r.trigger;
  p.CompactTarget = r.target;
  // For "gpt-4o" a MaxTurnTokens setting of 70000 gives 70000 and a setting of 0 gives 50000;
  // "gpt-5" keeps its fixed 120000 either way.
  p.MaxTurnTokens = r.turn == kFromSettings ? PositiveOr(s.MaxTurnTokens, 50000) : r.turn;
  p.MaxToolResultChars = r.tool_chars;
  p.Source = std::string(kProfileSourceBuiltin);
  return p;
}

// The reserves and the input budget are fixed numbers, not computed from the window: a
// DefaultContextTokens of 200000 widens ContextWindow, while EffectiveInputBudget stays 96000.
ModelContextProfile DefaultProfile(const SessionSettings& s) {
  ModelContextProfile p;
  p.Name = "default-128k";
  p.ContextWindow = PositiveOr(s.DefaultContextTokens, 120000);
  p.MaxOutputTokens = 8192;
  p.OutputReserveTokens = 8000;
  p.ThinkingReserveTokens = 0;
  p.ToolsReserveTokens = 8000;
  p.SafetyMarginTokens = 4000;
  p.EffectiveInputBudget = 96000;
  p.CompactTrigger = PositiveOr(s.CompactTrigger, 80000);
  p.CompactTarget = PositiveOr(s.CompactTarget, 20000);
  p.MaxTurnTokens = PositiveOr(s.MaxTurnTokens, 50000);
  p.MaxToolResultChars = PositiveOr(s.MaxToolResultChars, 4000);
  p.Source = std::string(kProfileSourceBuiltin);
  return p;
}

// Expects keys from normalizeModelKeys and brings the configured key to the same form, so case and
// outer blanks in the user's settings don't matter.
bool WalkMatches(std::string_view raw_key, const ModelKeys& keys) {
  const std::string key = base::ToLower(base::TrimSpace(raw_key));
  // The tail of "openai/" is empty; without the check, a blank configured key would match that
  // model.
  if (key == keys.full || (!keys.tail.empty() && key == keys.tail)) return true;
  if (!key.ends_with('*')) return false;
  // "gpt-4*" leaves the prefix "gpt-4", which misses the full key "openai/gpt-4o-mini" but fits
  // its tail "gpt-4o-mini". A bare "*" leaves an empty prefix, which fits every model, even an
  // empty name.
  const std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
  return keys.full.starts_with(prefix) || (!keys.tail.empty() && keys.tail.starts_with(prefix));
}

}  // namespace

ModelKeys normalizeModelKeys(std::string_view model) {
  ModelKeys keys;
  keys.full = base::ToLower(base::TrimSpace(model));
  const size_t slash = keys.full.find('/');
  if (slash != std::string::npos && slash > 0) {
    // Only the first "/" splits, so a routed name such as "openrouter/qwen/qwen3.5" keeps
    // "qwen/qwen3.5" as its tail. The second trim drops blanks that stood right after the slash.
    keys.tail = std::string(base::TrimSpace(std::string_view(keys.full).substr(slash + 1)));
  } else {
    keys.tail = keys.full;
  }
  return keys;
}

std::string builtinMatchText(std::string_view model) {
  const ModelKeys keys = normalizeModelKeys(model);
  // No match text in the table contains a blank, so the joining blank keeps a match from
  // straddling the end of one key and the start of the other.
  return keys.full + " " + keys.tail;
}

ModelContextProfile builtinModelContextProfile(std::string_view model, const SessionSettings& settings) {
  const std::string text = builtinMatchText(model);
  for (const BuiltinRow& row : kBuiltinRows) {
    for (std::string_view m : row.match) {
      // Searching for an empty string succeeds at position 0, so without the check an unused slot
      // would match everything: "claude" would stop at the "glm-5.1-200k" row, the first with free
      // slots.
      if (!m.empty() && text.find(m) != std::string::npos) return FromRow(row, settings);
    }
  }
  return DefaultProfile(settings);
}

std::optional<ModelContextProfile> configuredModelContextProfile(
    std::string_view model, const std::map<std::string, ModelContextProfile>& configured) {
  if (configured.empty()) return std::nullopt;
  const ModelKeys keys = normalizeModelKeys(model);
  // The map holds keys as the user wrote them, while the model's keys are lower-cased. A key like
  // "DeepSeek-Chat" is therefore missed here and found only by the walk below.
  if (auto it = configured.find(keys.full); it != configured.end()) return it->second;
  if (!keys.tail.empty()) {
    // An exact tail key beats even a longer pattern: for "other/qwen3", an entry "qwen3" is taken
    // before "other/qwen3*" is looked at.
    if (auto it = configured.find(keys.tail); it != configured.end()) return it->second;
  }
  // Pointers let the entries be reordered without copying profiles; they stay valid because the
  // map isn't changed during the call.
  std::vector<const std::pair<const std::string, ModelContextProfile>*> entries;
  entries.reserve(configured.size());
  for (const auto& entry : configured) entries.push_back(&entry);
  // The map already walks in byte order; the stable sort puts longer keys first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
  // Length is that of the key as written, including "*" and outer blanks: "gpt-4*" with 6
  // characters is tried before "*" with 1.
  for (const auto* entry : entries) {
    if (WalkMatches(entry->first, keys)) return entry->second;
  }
  return std::nullopt;
}

// Each field is merged on its own and none is recomputed: a ContextWindow of 64000 over
// "claude-200k" leaves EffectiveInputBudget at 140000.
ModelContextProfile mergeContextProfile(const ModelContextProfile& base, const ModelContextProfile& over) {
  ModelContextProfile out = base;
  if (!over.Name.empty()) out.Name = over.Name;
  auto take = [](int64_t& field, int64_t value) {
    // Zero means "not given", so an override can't bring a reserve down to 0; it can only replace
    // it with another positive number.
    if (value > 0) field = value;
  };
  take(out.ContextWindow, over.ContextWindow);
  take(out.MaxOutputTokens, over.MaxOutputTokens);
  take(out.OutputReserveTokens, over.OutputReserveTokens);
  take(out.ThinkingReserveTokens, over.ThinkingReserveTokens);
  take(out.ToolsReserveTokens, over.ToolsReserveTokens);
  take(out.SafetyMarginTokens, over.SafetyMarginTokens);
  take(out.EffectiveInputBudget, over.EffectiveInputBudget);
  take(out.CompactTrigger, over.CompactTrigger);
  take(out.CompactTarget, over.CompactTarget);
  take(out.MaxTurnTokens, over.MaxTurnTokens);
  take(out.MaxToolResultChars, over.MaxToolResultChars);
  return out;
}

ModelContextProfile resolveModelContextProfile(std::string_view model, const SessionSettings& settings) {
  ModelContextProfile profile = builtinModelContextProfile(model, settings);
  if (auto configured = configuredModelContextProfile(model, settings.ModelProfiles)) {
    profile = mergeContextProfile(profile, *configured);
    // Must follow the merge, which carries over the base's source. A matching entry marks the
    // profile as "config" even if none of its fields replaced anything.
    profile.Source = std::string(kProfileSourceConfig);
  }
  return profile;
}

void to_json(base::Json& j, const ModelContextProfile& p) {
  using base::PutNonEmpty;
  using base::PutNonZero;
  // Starting from an object means a profile with nothing set still becomes an empty object. In the
  // output, a field left at zero can't be told from one that was never set.
  j = base::Json::object();
  PutNonEmpty(j, "name", p.Name);
  PutNonZero(j, "contextWindow", p.ContextWindow);
  PutNonZero(j, "maxOutputTokens", p.MaxOutputTokens);
  PutNonZero(j, "outputReserveTokens", p.OutputReserveTokens);
  PutNonZero(j, "thinkingReserveTokens", p.ThinkingReserveTokens);
  PutNonZero(j, "toolsReserveTokens", p.ToolsReserveTokens);
  PutNonZero(j, "safetyMarginTokens", p.SafetyMarginTokens);
  PutNonZero(j, "effectiveInputBudget", p.EffectiveInputBudget);
  PutNonZero(j, "compactTrigger", p.CompactTrigger);
  PutNonZero(j, "compactTarget", p.CompactTarget);
  PutNonZero(j, "maxTurnTokens", p.MaxTurnTokens);
  PutNonZero(j, "maxToolResultChars", p.MaxToolResultChars);
  PutNonEmpty(j, "source", p.Source);
}

}  // namespace kelvanto::agent
