/*
 * Checks the path from model name to profile one stage at a time: key splitting, the built-in
 * table, the configured lookup, the merge of both, and the JSON form. Most cases sit in small
 * tables of names and expected results, and failures print the model name. The expected profiles
 * repeat numbers from the built-in table, so a changed row or a new row order has to be carried
 * over here too.
 */
#include "agent/context_profiles.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::agent {
namespace {

// The fallback numbers expected below, such as 120000 and 50000, hold only while
// default-constructed settings have no positive value in the fields the profiles read.
SessionSettings NoSettings() { return SessionSettings{}; }

// Covers trimming, lower-casing and the choice of the separating slash. The "openrouter" case has
// a blank after its first slash, which stays in the full key but is trimmed from the tail.
TEST(ModelKeys, FullAndTailKeys) {
  struct Case {
    const char* model;
    const char* full;
    const char* tail;
  } cases[] = {
      {"DeepSeek/DeepSeek-Chat", "deepseek/deepseek-chat", "deepseek-chat"},
      {"  claude-sonnet ", "claude-sonnet", "claude-sonnet"},
      {"/gpt-4o", "/gpt-4o", "/gpt-4o"},  // a leading "/" is no provider separator
      {"openrouter/ qwen/qwen3.5 ", "openrouter/ qwen/qwen3.5", "qwen/qwen3.5"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const ModelKeys keys = normalizeModelKeys(c.model);
    EXPECT_EQ(keys.full, c.full) << c.model;
    EXPECT_EQ(keys.tail, c.tail) << c.model;
  }
  EXPECT_EQ(builtinMatchText("deepseek/deepseek-chat"), "deepseek/deepseek-chat deepseek-chat");
}

// Guards the order of the table as much as its texts: "glm-5.1" also contains "glm-5" and
// "qwen3.5-plus" also contains "qwen3", so moving the broader rows up would change these results.
TEST(BuiltinProfile, FirstMatchingRowInTableOrder) {
  struct Case {
    const char* model;
    const char* profile;
  } cases[] = {
      {"deepseek/deepseek-chat", "deepseek-v4-1m"},
      {"deepseek-reasoner", "deepseek-v4-1m"},
      {"DeepSeek-V4-Pro", "deepseek-v4-1m"},
      {"deepseek-coder", "default-128k"},  // "deepseek" alone is no match text
      {"glm-5.1", "glm-5.1-200k"},
      {"zhipu/glm-5-1-turbo", "glm-5.1-200k"},
      {"glm-5-air", "glm-5-200k"},
      {"qwen3.5-plus", "qwen3.5-plus-1m"},
      {"qwen3.5-flash", "qwen-128k"},          // no provider: "qwen/qwen3.5" is not in the text
      {"qwen/qwen3.5-flash", "qwen3.5-262k"},  // the full key holds "qwen/qwen3.5"
      {"dashscope/qwen3.5-397b-a17b", "qwen3.5-262k"},
      {"qwen2.5-72b", "qwen-128k"},
      {"anthropic/Claude-Sonnet-4", "claude-200k"},
      {"gemini-2.5-pro", "gemini-1m"},
      {"gpt-4.1-mini", "gpt-4.1-1m"},
      {"gpt-5.1", "gpt-5-conservative"},  // before the "o3"/"o4" row
      {"gpt-4o-mini", "openai-128k"},
      {"openai/o3-mini", "openai-128k"},
      {"moonshot-v1", "cn-mainstream-128k"},
      {"doubao-pro", "cn-mainstream-128k"},
      {"meta/llama-4-scout", "llama-4-long"},
      {"mistral-large", "default-128k"},
      {"", "default-128k"},
  };
  for (const Case& c : cases) {
    const ModelContextProfile p = builtinModelContextProfile(c.model, NoSettings());
    EXPECT_EQ(p.Name, c.profile) << c.model;
    // A fallback to "default-128k" counts as built-in too, so the source is the same for all
    // cases.
    EXPECT_EQ(p.Source, "builtin") << c.model;
  }
}

TEST(BuiltinProfile, RowValuesAndTheCellsTheSettingsFill) {
  const ModelContextProfile claude = builtinModelContextProfile("claude", NoSettings());
  // Filled by position in the profile's field order; the 0 after 32000 is the thinking reserve.
  const ModelContextProfile want_claude{"claude-200k", 200000, 64000, 32000, 0,   12000, 12000,
                                        140000,        120000, 50000, 220000, 9000, "builtin"};
  EXPECT_EQ(claude, want_claude);

  // Each value differs from its fallback, for example 90000 against 80000 for the trigger, so a
  // setting that is ignored shows up as a mismatch.
  SessionSettings s;
  s.DefaultContextTokens = 200000;
  s.CompactTrigger = 90000;
  s.CompactTarget = 30000;
  s.MaxTurnTokens = 70000;
  s.MaxToolResultChars = 6000;
  const ModelContextProfile configured_default = builtinModelContextProfile("mistral", s);
  // The 96000 budget stays although the window grew to 200000, because the default profile takes
  // that number from no setting.
  const ModelContextProfile want_default{"default-128k", 200000, 8192,  8000, 0,    8000,     4000,
                                         96000,          90000,  30000, 70000, 6000, "builtin"};
  EXPECT_EQ(configured_default, want_default);
  const ModelContextProfile plain_default = builtinModelContextProfile("mistral", NoSettings());
  const ModelContextProfile want_plain{"default-128k", 120000, 8192,  8000, 0,    8000,     4000,
                                       96000,          80000,  20000, 50000, 4000, "builtin"};
  EXPECT_EQ(plain_default, want_plain);

  // The window of a named profile never follows the setting; its turn budget may.
  EXPECT_EQ(builtinModelContextProfile("deepseek/deepseek-chat", s).ContextWindow, 1000000);
  // "gpt-4o" and "kimi" land in rows whose turn cell is kFromSettings, so they follow the 70000;
  // "gpt-5" has a fixed 120000 and ignores it.
  EXPECT_EQ(builtinModelContextProfile("gpt-4o", s).MaxTurnTokens, 70000);
  EXPECT_EQ(builtinModelContextProfile("gpt-4o", NoSettings()).MaxTurnTokens, 50000);
  EXPECT_EQ(builtinModelContextProfile("kimi", s).MaxTurnTokens, 70000);
  EXPECT_EQ(builtinModelContextProfile("gpt-5", s).MaxTurnTokens, 120000);
}

// Leaves the other fields at their defaults, which the merge must treat as not given. The
// differing windows also serve as labels that tell which configured entry was picked.
ModelContextProfile Only(int64_t window, std::string name = "") {
  ModelContextProfile p;
  p.Name = std::move(name);
  p.ContextWindow = window;
  return p;
}

// By key length the walk tries "deepseek/deepseek-chat", "DeepSeek-Chat", "gpt-4*", "qwen3" and
// then "*". Since "*" fits every name, a broken rule for a longer key shows up as 1000 instead of
// that key's window.
TEST(ConfiguredProfile, ExactKeysThenTheWalk) {
  const std::map<std::string, ModelContextProfile> configured = {
      {"*", Only(1000)},
      {"gpt-4*", Only(2000)},
      {"DeepSeek-Chat", Only(3000)},
      {"deepseek/deepseek-chat", Only(4000)},
      {"qwen3", Only(5000)},
  };
  struct Case {
    const char* model;
    int64_t window;
  } cases[] = {
      {"deepseek/deepseek-chat", 4000},   // exact full key
      {"other/qwen3", 5000},              // exact tail key
      {"deepseek-chat", 3000},            // found in the walk, lower-cased
      {"  DEEPSEEK-CHAT ", 3000},
      {"openai/gpt-4o-mini", 2000},       // the longer pattern wins over "*"
      {"gpt-4.1", 2000},
      {"claude", 1000},                   // "*" matches every model
      {"", 1000},
  };
  for (const Case& c : cases) {
    auto found = configuredModelContextProfile(c.model, configured);
    // ASSERT ends the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(found.has_value()) << c.model;
    EXPECT_EQ(found->ContextWindow, c.window) << c.model;
  }
  EXPECT_FALSE(configuredModelContextProfile("gpt-4o", {}).has_value());
  // "claude-3" has no "*", so it must equal a whole key and doesn't match the shorter "claude";
  // "gpt*" isn't a prefix of it either.
  EXPECT_FALSE(configuredModelContextProfile("claude", {{"gpt*", Only(1)}, {"claude-3", Only(1)}}).has_value());
}

TEST(ResolvedProfile, ConfiguredPositiveValuesMergeOverTheBuiltInRow) {
  SessionSettings s;
  // Only the window is configured, so the name and budget must still come from whichever built-in
  // profile each model gets.
  s.ModelProfiles["*"] = Only(64000);
  for (const char* model : {"claude-sonnet", "deepseek/deepseek-chat", "mystery"}) {
    // The built-in lookup doesn't read ModelProfiles, so the same settings object can supply the
    // values from before the merge.
    const ModelContextProfile builtin = builtinModelContextProfile(model, s);
    const ModelContextProfile p = resolveModelContextProfile(model, s);
    EXPECT_EQ(p.ContextWindow, 64000) << model;
    EXPECT_EQ(p.Source, "config") << model;
    EXPECT_EQ(p.Name, builtin.Name) << model;
    EXPECT_EQ(p.EffectiveInputBudget, builtin.EffectiveInputBudget) << model;
  }

  // Mixes values that must be ignored with values that must win, over the "claude-200k" row: the
  // window stays 200000 and the output reserve 32000, while the tool-result cap drops from 9000 to
  // 100.
  ModelContextProfile over;
  over.Name = "my-claude";
  over.ContextWindow = 0;          // never replaces
  over.OutputReserveTokens = -5;   // never replaces
  over.ThinkingReserveTokens = 7;  // positive: replaces the built-in 0
  over.MaxToolResultChars = 100;
  SessionSettings named;
  named.ModelProfiles["claude*"] = over;
  const ModelContextProfile p = resolveModelContextProfile("claude-opus", named);
  EXPECT_EQ(p.Name, "my-claude");
  EXPECT_EQ(p.ContextWindow, 200000);
  EXPECT_EQ(p.OutputReserveTokens, 32000);
  EXPECT_EQ(p.ThinkingReserveTokens, 7);
  EXPECT_EQ(p.MaxToolResultChars, 100);
  EXPECT_EQ(p.Source, "config");

  // "claude*" fits neither key of "gpt-4o", so no merge takes place and the source is left alone.
  EXPECT_EQ(resolveModelContextProfile("gpt-4o", named).Source, "builtin");
}

// Compares the exact text, so key order counts as well: it follows the order of the Put calls in
// to_json. The "claude-200k" row has a thinking reserve of 0, hence no "thinkingReserveTokens"
// key.
TEST(ProfileJson, ZeroAndEmptyFieldsAreLeftOut) {
  const base::Json j = builtinModelContextProfile("claude", NoSettings());
  EXPECT_EQ(base::DumpJson(j),
            R"({"name":"claude-200k","contextWindow":200000,"maxOutputTokens":64000,"outputReserveTokens":32000,)"
            R"("toolsReserveTokens":12000,"safetyMarginTokens":12000,"effectiveInputBudget":140000,)"
            R"("compactTrigger":120000,"compactTarget":50000,"maxTurnTokens":220000,"maxToolResultChars":9000,)"
            R"("source":"builtin"})");
}

}  // namespace
}  // namespace kelvanto::agent
