/*
 * Checks ApplyConfigPatch by running JSON patches against one fixed record. Each table row pairs a
 * patch with an edit that is applied to a fresh copy of that record, and the two results are
 * compared as whole records, so a change to an unrelated field fails the row too. A second test
 * covers patches that must be refused. Both also check that the input record stays as it was.
 */
#include "app/app_patch.h"
#include "base/json.h"

#include <functional>

#include <gtest/gtest.h>

namespace kelvanto::app {
namespace {

using base::Json;

// Two providers, one with a capability rule, and a model profile: enough old state for every
// rule to show whether it kept or replaced it.
config::Config Base() {
  config::Config c = config::DefaultConfig();
  config::ProviderConfig a;
  a.name = "openai";
  a.baseURL = "https://a.example/v1";
  a.apiKeyRef = "provider/openai/apiKey";
  a.models = {"gpt-a", "gpt-b"};
  a.defaultModel = "gpt-a";
  // Only "gpt-a" has a rule, so a patch that adds one for "gpt-b" shows whether the old entry
  // survives.
  a.capabilities.models["gpt-a"] = {.image = true, .tool = std::nullopt, .stream = std::nullopt};
  config::ProviderConfig b;
  b.name = "local";
  b.baseURL = "http://127.0.0.1:8000/v1";
  b.models = {"qwen"};
  // Two elements that differ in every field set here, so applying a patch element to the wrong
  // position shows up.
  c.providers.list = {a, b};
  c.agents.defaults.model.primary = "openai/gpt-a";
  c.session.compact.modelProfiles["gpt-a"] = {.name = "gpt-a", .contextWindow = 128000};
  c.logging.level = "info";
  return c;
}

// One row of the table. The name is printed with a failure through SCOPED_TRACE.
struct Case {
  const char* name;
  const char* patch;
  std::function<void(config::Config&)> want;  // applied to Base() gives the expected record
};

TEST(ApplyConfigPatchTest, FollowsTheFieldListAndTableRules) {
  const Case cases[] = {
      {"a single key changes only that key", R"({"logging": {"level": "debug"}})",
       [](config::Config& c) { c.logging.level = "debug"; }},
      {"keys match without regard to letter case", R"({"Logging": {"LEVEL": "warn"}})",
       [](config::Config& c) { c.logging.level = "warn"; }},
      {"unknown keys are ignored", R"({"nope": 1, "logging": {"colour": "red"}})", [](config::Config&) {}},
      {"a shorter list shrinks; element 0 keeps the keys the patch left out",
       R"({"providers": {"list": [{"name": "renamed"}]}})",
       [](config::Config& c) {
         // Drops "local". The remaining element still has the address, key reference, models and
         // capability rule of "openai", because only its name was in the patch.
         c.providers.list.resize(1);
         c.providers.list[0].name = "renamed";
       }},
      {"element i is applied over old element i, not over element 0",
       R"({"providers": {"list": [{}, {"baseURL": "http://127.0.0.1:9000/v1"}]}})",
       [](config::Config& c) { c.providers.list[1].baseURL = "http://127.0.0.1:9000/v1"; }},
      {"positions beyond the old length start empty",
       R"({"providers": {"list": [{}, {}, {"name": "third"}]}})",
       [](config::Config& c) {
         // Index 2 lies past the old length of 2, so there is no element to overlay and the new
         // one begins as a default ProviderConfig. The two empty objects before it keep elements 0
         // and 1 unchanged.
         config::ProviderConfig third;
         third.name = "third";
         c.providers.list.push_back(third);
       }},
      {"a list inside an element is replaced whole",
       R"({"providers": {"list": [{"models": ["gpt-c"]}, {}]}})",
       [](config::Config& c) { c.providers.list[0].models = {"gpt-c"}; }},
      {"a table inside an element adds entries and keeps the others",
       R"({"providers": {"list": [{"capabilities": {"models": {"gpt-b": {"tool": false}}}}, {}]}})",
       [](config::Config& c) {
         // The rule for "gpt-a" stays: the old table is copied first and the patch's entries are
         // then written over it.
         c.providers.list[0].capabilities.models["gpt-b"] = {.image = std::nullopt, .tool = false,
                                                             .stream = std::nullopt};
       }},
      {"a null element keeps the old element",
       R"({"providers": {"list": [null, {"name": "b2"}]}})",
       [](config::Config& c) { c.providers.list[1].name = "b2"; }},
      {"a named table entry is replaced whole, others stay",
       R"({"mcpServers": {"exa": {"command": "exa-local"}, "extra": {"url": "http://x"}}})",
       [](config::Config& c) {
         // Assigning an empty record first clears whatever the entry may hold; setting only the
         // command would describe a merge, not a replacement.
         c.mcpServers["exa"] = config::McpServerConfig{};
         c.mcpServers["exa"].command = "exa-local";
         c.mcpServers["extra"] = config::McpServerConfig{};
         c.mcpServers["extra"].url = "http://x";
       }},
      {"a model profile entry is replaced whole",
       R"({"session": {"compact": {"modelProfiles": {"gpt-a": {"maxTurnTokens": 9}}}}})",
       [](config::Config& c) {
         // The name and the contextWindow of 128000 set in Base() are gone, since the patch's
         // entry names neither.
         c.session.compact.modelProfiles["gpt-a"] = config::ModelContextProfileConfig{};
         c.session.compact.modelProfiles["gpt-a"].maxTurnTokens = 9;
       }},
      {"nested records merge field by field",
       R"({"agents": {"defaults": {"model": {"fallbacks": ["local/qwen"]}, "skillInlineMax": 5}}})",
       [](config::Config& c) {
         // The primary model, "openai/gpt-a", is left out of the patch and has to survive beside
         // the new fallbacks.
         c.agents.defaults.model.fallbacks = std::vector<std::string>{"local/qwen"};
         c.agents.defaults.skillInlineMax = 5;
       }},
      {"raw sections are replaced whole, keys as written",
       R"({"channels": {"telegram": {"Token": "t"}}})",
       [](config::Config& c) { c.channels.telegram = Json{{"Token", "t"}}; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each row, so no row sees the effect of an earlier one.
    config::Config base = Base();
    auto got = ApplyConfigPatch(base, Json::parse(tc.patch));
    ASSERT_TRUE(got) << got.error().text();
    config::Config want = Base();
    tc.want(want);
    EXPECT_TRUE(*got == want) << "got:\n" << Json(*got).dump(2) << "\nwant:\n" << Json(want).dump(2);
    // The result must be a separate record; sharing state with the input would show here.
    EXPECT_TRUE(base == Base()) << "the live record was changed";
  }
}

// The first patch also holds a valid log level, yet the caller gets an error and no partly patched
// record.
TEST(ApplyConfigPatchTest, AWrongTypedValueFailsTheWholePatch) {
  config::Config base = Base();
  auto got = ApplyConfigPatch(
      base, Json::parse(R"({"logging": {"level": "debug"}, "session": {"reset": {"atHour": "four"}}})"));
  ASSERT_FALSE(got);
  // The message names the full dotted path of the field, the JSON type found and the type
  // expected.
  EXPECT_EQ(got.error().text(), "cannot unmarshal string into field session.reset.atHour of type int64");
  EXPECT_TRUE(base == Base());

  // A string stands where a list belongs. The overlay passes the mismatched value on as it is, so
  // it is the decoder that rejects it. Only the start of the path is checked here, not the exact
  // text.
  got = ApplyConfigPatch(base, Json::parse(R"({"providers": {"list": [{"models": "gpt"}]}})"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("providers.list"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace kelvanto::app
