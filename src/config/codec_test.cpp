/*
 * Checks that configuration records survive the trip to JSON and back and that the defaults are
 * stable. Most tests start from DefaultConfig(), change a few fields and compare the resulting
 * Json, parts of it or the record decoded from it. Two table-like tests cover the accessors that
 * supply fallbacks. The comparisons pin down when a key is written, when it is omitted and when it
 * is null.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "config/file.h"
#include "tests/support/temp_home.h"

namespace kelvanto::config {
namespace {

using base::Json;

// Compares text and not parsed values, so key order, spacing and number format count as well.
TEST(DefaultConfigTest, SavedBytesMatchTheGoldenFile) {
  testing::TempDir dir;
  auto path = dir.path() / "kelvanto.json";
  ASSERT_TRUE(Save(path, DefaultConfig()));
  auto saved = base::ReadFile(path);
  ASSERT_TRUE(saved.has_value());
  auto golden = base::ReadFile(std::string(KV_FIXTURES_DIR) + "/config/default.json");
  ASSERT_TRUE(golden.has_value()) << golden.error().text();
  // The golden file holds the built-in web-search address; tests run with it overridden.
  EXPECT_EQ(*saved, base::ReplaceAll(*golden, kDefaultExaMCPURL, WebSearchMCPURL()));
}

// Changes every kind of container in one default record, then builds a second one to see that none
// of the changes reached it.
TEST(DefaultConfigTest, RecordsShareNoMapsOrLists) {
  Config a = DefaultConfig();
  a.mcpServers["exa"].headers["x-extra"] = "1";
  a.mcpServers["other"] = {};
  a.mcpServices.clear();
  a.channelConnectors["c"] = {};
  a.session.compact.modelProfiles["m"] = {};
  a.providers.list[0].models.push_back("another");
  a.channelPlugins[0].fields.clear();
  // Has to come after the edits to a, or shared containers would go unnoticed.
  Config b = DefaultConfig();
  EXPECT_EQ(b.mcpServers.size(), 1u);
  // The record a now has three headers, the two defaults and x-extra.
  EXPECT_EQ(b.mcpServers["exa"].headers.size(), 2u);
  EXPECT_EQ(b.mcpServices.size(), 1u);
  EXPECT_TRUE(b.channelConnectors.empty());
  EXPECT_TRUE(b.session.compact.modelProfiles.empty());
  EXPECT_EQ(b.providers.list[0].models.size(), 1u);
  EXPECT_EQ(b.channelPlugins[0].fields.size(), 3u);
}

TEST(ProviderConfigTest, DefaultModel) {
  struct Case {
    const char* name;
    std::string default_model;
    std::vector<std::string> models;
    std::string want;
  };
  const Case cases[] = {
      {"explicit, trimmed", " x ", {"a"}, "x"},
      {"blank falls back to the first model", "  ", {"a", "b"}, "a"},
      {"first model untrimmed", "", {" a ", "b"}, " a "},
      {"nothing", "", {}, ""},
  };
  for (const auto& c : cases) {
    ProviderConfig p;
    p.defaultModel = c.default_model;
    p.models = c.models;
    EXPECT_EQ(p.DefaultModel(), c.want) << c.name;
  }
}

TEST(AccessorTest, EffectiveTransportAndBrowserEnabled) {
  McpServerConfig s;
  EXPECT_EQ(s.EffectiveTransport(), "stdio");
  // A blank is not empty, so it is not replaced by "stdio".
  s.transport = " ";
  EXPECT_EQ(s.EffectiveTransport(), " ");
  s.transport = "sse";
  EXPECT_EQ(s.EffectiveTransport(), "sse");

  BrowserToolConfig b;
  EXPECT_TRUE(b.BrowserEnabled());
  b.enabled = false;
  EXPECT_FALSE(b.BrowserEnabled());
  b.enabled = true;
  EXPECT_TRUE(b.BrowserEnabled());
}

TEST(ConfigCodecTest, SecretReferencesAreWrittenWhenSetAndReadBack) {
  Config cfg = DefaultConfig();
  cfg.providers.list[0].apiKeyRef = "provider/deepseek/apiKey";
  cfg.app.gateway.remote.tokenRef = "gateway/remote/token";
  cfg.app.gateway.cloud.refreshTokenRef = "auth/refreshToken";
  cfg.app.wechatOss.accessKeyIdRef = "wechatOss/accessKeyId";
  cfg.app.wechatOss.accessKeySecretRef = "wechatOss/accessKeySecret";
  cfg.gateway.auth.tokenRef = "gateway/auth/token";
  auto& ding = cfg.channelConnectors["ding"];
  ding.command = "npx";
  // The empty value is deliberate: the entry must be written although its text is empty.
  ding.env = {{"SECRET", ""}};
  ding.envRefs = {{"SECRET", "connector/ding/env/SECRET"}};
  ding.enabled = true;
  Json j = cfg;
  EXPECT_EQ(j["providers"]["list"][0]["apiKeyRef"], "provider/deepseek/apiKey");
  EXPECT_EQ(j["app"]["gateway"]["remote"]["tokenRef"], "gateway/remote/token");
  EXPECT_EQ(j["gateway"]["auth"]["tokenRef"], "gateway/auth/token");
  EXPECT_EQ(j["channelConnectors"]["ding"],
            Json::parse(R"({"command": "npx", "env": {"SECRET": ""},
                            "envRefs": {"SECRET": "connector/ding/env/SECRET"}, "enabled": true})"));

  // The full round trip goes through text, and comparing whole records catches a key missing from
  // either half of a codec.
  auto back = ParseConfigText(EncodeConfig(cfg));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cfg);
}

TEST(ConfigCodecTest, OmitEmptyRulesOfNestedRecords) {
  Config cfg = DefaultConfig();
  // An optional set to false must be written, while the untouched entry "plain" must become {}.
  cfg.providers.list[0].capabilities.models["qwen/*"].image = false;
  cfg.providers.list[0].capabilities.models["plain"] = {};
  cfg.tools.browser.enabled = false;
  cfg.tools.browser.timeout = 30;
  cfg.tools.web = Json::parse(R"({"search": null})");
  cfg.session.compact.defaultContextTokens = 0;
  cfg.session.compact.modelProfiles["m"].contextWindow = 1000;
  cfg.mcpServices["schedule_mcp"].autoStart = false;
  // An array shows that a channel's value is carried without regard to its shape.
  cfg.channels.slack = Json::parse("[1, 2]");
  cfg.hooks.mappings = Json::parse("{}");
  cfg.specialAssistants.promptVersion.clear();
  Json j = cfg;
  EXPECT_EQ(j["providers"]["list"][0]["capabilities"],
            Json::parse(R"({"models": {"plain": {}, "qwen/*": {"image": false}}})"));
  EXPECT_EQ(j["tools"], Json::parse(R"({"browser": {"enabled": false, "timeout": 30},
                                        "web": {"search": null}})"));
  EXPECT_FALSE(j["session"]["compact"].contains("defaultContextTokens"));
  EXPECT_EQ(j["session"]["compact"]["modelProfiles"], Json::parse(R"({"m": {"contextWindow": 1000}})"));
  // autoStart = false leaves no key, but enabled stays.
  EXPECT_EQ(j["mcpServices"]["schedule_mcp"], Json::parse(R"({"enabled": true, "visibility": "public"})"));
  EXPECT_EQ(j["channels"], Json::parse(R"({"slack": [1, 2]})"));
  EXPECT_EQ(j["hooks"]["mappings"], Json::object());
  EXPECT_FALSE(j["specialAssistants"].contains("promptVersion"));

  // The default record has entries in all three, so they are emptied to see the keys go.
  cfg.mcpServices.clear();
  cfg.mcpServers.clear();
  cfg.channelPlugins.clear();
  j = cfg;
  EXPECT_FALSE(j.contains("mcpServices"));
  EXPECT_FALSE(j.contains("mcpServers"));
  EXPECT_FALSE(j.contains("channelPlugins"));
}

TEST(ConfigCodecTest, AbsentAndEmptyListsStayDistinct) {
  Config cfg = DefaultConfig();
  Json j = cfg;
  // The default lists are unset, which is written as null and not as [].
  EXPECT_TRUE(j["agents"]["defaults"]["model"]["fallbacks"].is_null());
  EXPECT_TRUE(j["agents"]["list"].is_null());

  auto decoded = ParseConfigText(R"({"agents": {"defaults": {"model": {"fallbacks": []}},
                                                "list": [{"id": "a", "default": true}]}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  // Stops the test before an unset optional is dereferenced.
  ASSERT_TRUE(decoded->agents.defaults.model.fallbacks.has_value());
  EXPECT_TRUE(decoded->agents.defaults.model.fallbacks->empty());
  // The input names no primary, so the default has to survive the merge into the same nested
  // record.
  EXPECT_EQ(decoded->agents.defaults.model.primary, "deepseek/deepseek-v4-flash");
  ASSERT_TRUE(decoded->agents.list.has_value());
  EXPECT_TRUE(decoded->agents.list->at(0).default_);
  j = *decoded;
  EXPECT_EQ(j["agents"]["defaults"]["model"]["fallbacks"], Json::array());
  // workspace was absent from the input and comes back as an empty string, since that key is
  // unconditional.
  EXPECT_EQ(j["agents"]["list"], Json::parse(R"([{"id": "a", "default": true, "workspace": ""}])"));

  // Null unsets the optional list and empties the map of servers, which has no unset state.
  decoded = ParseConfigText(R"({"agents": {"list": null}, "mcpServers": null})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->agents.list.has_value());
  EXPECT_TRUE(decoded->mcpServers.empty());
}

}  // namespace
}  // namespace kelvanto::config
