#pragma once
// Turn limits, resets and compaction settings of the agent's sessions, as configured under
// "session", and the effective form every turn works with (defaults and clamps applied).
#include <cstdint>
#include <map>
#include <string>

#include "config/config.h"

namespace kelvanto::agent {

// The context budget of one model; zero fields mean "not set" in a configured profile.
struct ModelContextProfile {
  std::string Name;
  int64_t ContextWindow = 0;
  int64_t MaxOutputTokens = 0;
  int64_t OutputReserveTokens = 0;
  int64_t ThinkingReserveTokens = 0;
  int64_t ToolsReserveTokens = 0;
  int64_t SafetyMarginTokens = 0;
  int64_t EffectiveInputBudget = 0;
  int64_t CompactTrigger = 0;
  int64_t CompactTarget = 0;
  int64_t MaxTurnTokens = 0;
  int64_t MaxToolResultChars = 0;
  std::string Source;  // "builtin" or "config"
  bool operator==(const ModelContextProfile&) const = default;
};

struct SessionSettings {
  std::string ResetMode;  // "daily" or "idle"; anything else means no reset
  int64_t ResetAtHour = 0;
  int64_t IdleMinutes = 0;
  int64_t MaxMessages = 0;  // 0 or less: no cap
  bool CompactAuto = false;
  int64_t CompactTrigger = 0;
  int64_t CompactTarget = 0;
  int64_t PreserveRecent = 0;
  int64_t MaxIterations = 0;
  int64_t MaxContinuations = 0;
  int64_t MaxTurnTokens = 0;
  int64_t MaxToolResultChars = 0;
  int64_t DefaultContextTokens = 0;
  std::map<std::string, ModelContextProfile> ModelProfiles;
  bool operator==(const SessionSettings&) const = default;
};

// The built-in record: daily reset at 4, idle 120 minutes, 1000 messages, automatic compaction
// at 80000 down to 20000 tokens keeping 10 recent messages, 10 model calls per segment,
// 3 continuations, 50000 tokens per request, 4000 characters per tool result, a 120000-token
// window for models without a profile, no profiles.
SessionSettings DefaultSessionSettings();

// The settings a turn works with: each value outside its range replaced by the built-in one
// (hour 0-23 else 4; iterations 1-30, 0 or less gives 10 and more than 30 gives 30;
// continuations 0 or more else 3; the other counts above 0 else their default). The reset
// mode, the message cap and the compaction switch stay as configured.
SessionSettings EffectiveSessionSettings(const SessionSettings& configured);

// The "session" section of the configuration, carried over as written (no defaults applied).
SessionSettings SessionSettingsFromConfig(const config::SessionConfig& cfg);

}  // namespace kelvanto::agent
