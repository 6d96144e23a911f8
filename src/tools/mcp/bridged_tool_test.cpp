/*
 * Checks the naming rules of bridged tools and one call through the whole chain. The name tests
 * compare readable bases literally and compute the hash suffix with a separate helper. The last
 * test puts a recording transport under a real manager, bridges its tools, registers them and
 * calls one by its safe name. It then stops the server and checks that a bridged tool still held
 * by the caller reports an error.
 */
#include "tools/mcp/bridged_tool.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/hash.h"
#include "base/json.h"
#include "tools/registry.h"

namespace kelvanto::tools::mcp {
namespace {

using kelvanto::mcp::ToolSchema;

// Rebuilds the suffix from the raw names instead of taking it from SafeToolName, so a change to
// the hashed bytes or to the suffix length there makes these tests fail.
std::string Suffix(std::string_view server, std::string_view tool) {
  std::string raw(server);
  raw.push_back('\0');
  raw.append(tool);
  return base::Sha1Hex(raw).substr(0, 8);
}

// The rows cover empty and blank input, mixed runs where the first separator decides, and
// non-ASCII letters. In "Café API" the "é" and the blank form one run, which gives a single "_".
TEST(SanitizeToolNamePart, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "mcp"},
      {"   ", "mcp"},
      {"a -b", "a_b"},
      {"a-_b", "a-b"},
      {"get.weather", "get_weather"},
      {"Café API", "Caf_API"},
      {"天气", "mcp"},
      {"--x--", "x"},
      {"__y__", "y"},
      {"a..b", "a_b"},
      {"  keep_me-ok  ", "keep_me-ok"},
      {"日本a日本b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeToolNamePart(c.in), c.want) << "input: " << c.in;
}

TEST(SafeToolName, BasesSuffixesAndLength) {
  struct Case {
    std::string server, tool, base;
  } cases[] = {
      {"my server", "get.weather", "my_server_get_weather"},
      {"Café API", "search", "Caf_API_search"},
      {"天气", "查询", "mcp_mcp"},
      {"--x--", "__y__", "x_y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeToolName(c.server, c.tool), c.base + "_" + Suffix(c.server, c.tool)) << c.server << "/" << c.tool;
  }

  // 100 letters on server "s": a base of exactly 55, a name of 64.
  const std::string long_tool(100, 'a');
  // The base would be "s_" and 100 letters; cut to 55 it keeps 53 of them, and the 9 characters of
  // "_" and hash bring the name to 64.
  const std::string full = SafeToolName("s", long_tool);
  EXPECT_EQ(full.size(), 64u);
  EXPECT_EQ(full, "s_" + std::string(53, 'a') + "_" + Suffix("s", long_tool));

  // The 55th character is "_": the cut loses it, so 63 characters.
  const std::string tool = std::string(52, 'b') + "_cdef";  // base "s_" + 52 b's + "_" ...
  // "s_" and 52 letters fill 54 places and the "_" takes the 55th. Trimming after the cut drops
  // it, so the name has 54 + 9 = 63 characters and no double "_" before the hash.
  const std::string cut = SafeToolName("s", tool);
  EXPECT_EQ(cut.size(), 63u);
  EXPECT_EQ(cut, "s_" + std::string(52, 'b') + "_" + Suffix("s", tool));

  // Names that sanitise alike keep apart through the suffix; the same pair is stable.
  const std::string dotted = SafeToolName("srv", "a.b");
  const std::string underscored = SafeToolName("srv", "a_b");
  // Nine characters are the "_" and the 8 hash digits, so what is left is the base alone.
  EXPECT_EQ(dotted.substr(0, dotted.size() - 9), "srv_a_b");
  EXPECT_EQ(underscored.substr(0, underscored.size() - 9), "srv_a_b");
  EXPECT_NE(dotted, underscored);
  EXPECT_EQ(SafeToolName("srv", "a.b"), dotted);
  // A renamed server gives its tools new names.
  EXPECT_NE(SafeToolName("srv2", "a.b"), dotted);
  // The suffix is over the raw names: blanks around the server count.
  EXPECT_NE(SafeToolName(" srv", "a.b"), dotted);
}

// A server whose tools answer with the name and arguments they were called with.
struct EchoTransport : kelvanto::mcp::Transport {
  // Guards `calls`, which CallTool fills and the test reads.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;
  bool Alive() const override { return true; }
  Result<Json> CallTool(const Context&, std::string_view name, const Json& args) override {
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(name), args);
    return Json("called " + std::string(name));
  }
  Status Close() override { return Ok(); }
  Status Initialize(const Context&) override { return Ok(); }
  Result<std::vector<ToolSchema>> ListTools(const Context&) override {
    // The two tools cover both cases of Schema(): one lists an input schema, the other has none.
    return std::vector<ToolSchema>{
        {"get.weather", "Weather by city", Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}},
        {"ping", "", std::nullopt}};
  }
};

TEST(BridgedTool, CallsTheServerByItsListedNameAndStopsWithIt) {
  auto transport = std::make_shared<EchoTransport>();
  kelvanto::mcp::ManagerOptions opts;
  // The factory hands out the one transport the test holds, so no process is launched and the test
  // can look at the recorded calls. It captures `transport` by reference, which works because that
  // variable is declared before the manager and so outlives it.
  opts.factory = [&](const std::string&, const std::string&, const config::McpServerConfig&)
      -> Result<std::shared_ptr<kelvanto::mcp::Transport>> { return transport; };
  auto manager = std::make_shared<kelvanto::mcp::Manager>(opts);
  config::McpServerConfig cfg;
  cfg.command = "unused";
  cfg.enabled = true;
  ASSERT_TRUE(manager->StartServer(Context::Background(), "my server", cfg));

  auto bridged = BridgeServer(manager, "my server", manager->ServerToolSchemas("my server"));
  ASSERT_EQ(bridged.size(), 2u);
  EXPECT_EQ(bridged[0]->Name(), SafeToolName("my server", "get.weather"));
  EXPECT_EQ(bridged[0]->Description(), "Weather by city");
  EXPECT_EQ(bridged[0]->Schema()["properties"]["city"]["type"], "string");
  // A tool listed without a schema takes an empty object schema.
  EXPECT_EQ(bridged[1]->Schema(), (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_TRUE(bridged[1]->Schema()["properties"].is_object());
  // The bridge returns plain Tool pointers; the cast shows that the server name can still be
  // reached through McpTool.
  auto* mcp_tool = dynamic_cast<McpTool*>(bridged[0].get());
  ASSERT_NE(mcp_tool, nullptr);
  EXPECT_EQ(mcp_tool->McpServerName(), "my server");

  // Through a registry, by the safe name: the server sees the listed name and the arguments.
  auto registry = NewRegistry();
  registry->RegisterAll(bridged);
  // The same tool is refused when the list names another server and allowed when it names "my
  // server", the raw server name and not its sanitised form.
  EXPECT_FALSE(registry->ToolAllowedForRuntime(bridged[0]->Name(), "assistant", {"other"}));
  EXPECT_TRUE(registry->ToolAllowedForRuntime(bridged[0]->Name(), "assistant", {"my server"}));
  auto out = registry->Execute(Context::Background(), bridged[0]->Name(), Json{{"city", "Oslo"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "called get.weather");
  {
    // The recorded call proves that the safe name was used for the lookup alone: the transport
    // received "get.weather" and the arguments unchanged.
    std::lock_guard lock(transport->mu);
    ASSERT_EQ(transport->calls.size(), 1u);
    EXPECT_EQ(transport->calls[0].first, "get.weather");
    EXPECT_EQ(transport->calls[0].second, (Json{{"city", "Oslo"}}));
  }

  ASSERT_TRUE(manager->StopServer("my server"));
  // The tool object outlives its server. Calling it directly, not through the registry, shows that
  // the manager gives the error.
  auto stopped = bridged[0]->Execute(Context::Background(), Json::object());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "mcp server \"my server\" is not running");
  EXPECT_TRUE(BridgeServer(manager, "my server", {}).empty());
}

}  // namespace
}  // namespace kelvanto::tools::mcp
