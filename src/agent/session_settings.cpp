/*
 * Produces session settings in three forms: the built-in record, a field-by-field copy of the
 * configuration, and the effective values derived from a configured record. The copy checks
 * nothing, so a zero or negative number from the configuration stays in it until
 * EffectiveSessionSettings replaces it. The built-in record supplies those replacements and is
 * itself within range, so applying the effective step twice gives the same result as once.
 */
#include "agent/session_settings.h"

namespace kelvanto::agent {

SessionSettings DefaultSessionSettings() {
  SessionSettings s;
  s.ResetMode = "daily";
  s.ResetAtHour = 4;
  s.IdleMinutes = 120;
  s.MaxMessages = 1000;
  s.CompactAuto = true;
  s.CompactTrigger = 80000;
  s.CompactTarget = 20000;
  s.PreserveRecent = 10;
  s.MaxIterations = 10;
  s.MaxContinuations = 3;
  s.MaxTurnTokens = 50000;
  s.MaxToolResultChars = 4000;
  s.DefaultContextTokens = 120000;
  return s;
}

SessionSettings EffectiveSessionSettings(const SessionSettings& configured) {
  const SessionSettings d = DefaultSessionSettings();
  // Starting from a copy lets the reset mode, message cap, compaction switch and model profiles
  // pass through untouched.
  SessionSettings s = configured;
  auto positive_or = [](int64_t& v, int64_t fallback) {
    if (v <= 0) v = fallback;
  };
  // Zero cannot mean "not set" here because it is midnight; 24 and -1 both become 4.
  if (s.ResetAtHour < 0 || s.ResetAtHour > 23) s.ResetAtHour = d.ResetAtHour;
  positive_or(s.IdleMinutes, d.IdleMinutes);
  positive_or(s.CompactTrigger, d.CompactTrigger);
  positive_or(s.CompactTarget, d.CompactTarget);
  positive_or(s.PreserveRecent, d.PreserveRecent);
  positive_or(s.MaxIterations, d.MaxIterations);
  // The ceiling follows the fallback: -5 has already become 10, while 100 is cut to 30.
  if (s.MaxIterations > 30) s.MaxIterations = 30;
  // Zero is kept as "no continuation", so only negative values take the default.
  if (s.MaxContinuations < 0) s.MaxContinuations = d.MaxContinuations;
  positive_or(s.MaxTurnTokens, d.MaxTurnTokens);
  positive_or(s.MaxToolResultChars, d.MaxToolResultChars);
  positive_or(s.DefaultContextTokens, d.DefaultContextTokens);
  return s;
}

SessionSettings SessionSettingsFromConfig(const config::SessionConfig& cfg) {
  SessionSettings s;
  s.ResetMode = cfg.reset.mode;
  s.ResetAtHour = cfg.reset.atHour;
  s.IdleMinutes = cfg.reset.idleMinutes;
  s.MaxMessages = cfg.retention.maxMessagesPerSession;
  s.CompactAuto = cfg.compact.autoEnabled;
  s.CompactTrigger = cfg.compact.triggerTokens;
  s.CompactTarget = cfg.compact.targetTokens;
  s.PreserveRecent = cfg.compact.preserveRecent;
  s.MaxIterations = cfg.compact.maxIterations;
  s.MaxContinuations = cfg.compact.maxContinuations;
  s.MaxTurnTokens = cfg.compact.maxTurnTokens;
  s.MaxToolResultChars = cfg.compact.maxToolResultChars;
  s.DefaultContextTokens = cfg.compact.defaultContextTokens;
  // Each profile keeps its map key separately from its Name, and its zeros still mean "not set".
  // Source is left empty here.
  for (const auto& [key, p] : cfg.compact.modelProfiles) {
    ModelContextProfile m;
    m.Name = p.name;
    m.ContextWindow = p.contextWindow;
    m.MaxOutputTokens = p.maxOutputTokens;
    m.OutputReserveTokens = p.outputReserveTokens;
    m.ThinkingReserveTokens = p.thinkingReserveTokens;
    m.ToolsReserveTokens = p.toolsReserveTokens;
    m.SafetyMarginTokens = p.safetyMarginTokens;
    m.EffectiveInputBudget = p.effectiveInputBudget;
    m.CompactTrigger = p.compactTrigger;
    m.CompactTarget = p.compactTarget;
    m.MaxTurnTokens = p.maxTurnTokens;
    m.MaxToolResultChars = p.maxToolResultChars;
    s.ModelProfiles.emplace(key, std::move(m));
  }
  return s;
}

}  // namespace kelvanto::agent
