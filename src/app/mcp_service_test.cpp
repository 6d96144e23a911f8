// The MCP bound methods that need no server process: the status list and errors without a
// manager, the catalogue's switches, and the bots' MCP policy with hostile identifiers.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "config/paths.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Drives the application through its bindings, as the page does. Members are built in the order
// declared and destroyed in reverse, so the temporary home, the captured error stream and the
// shell exist before app_ and outlive it.
class McpServiceTest : public ::testing::Test {
 protected:
  // Only registers the methods. Start-up is left to Start(), so a test can also call them before
  // it.
  McpServiceTest() { app_.RegisterBindings(b_); }
  ~McpServiceTest() override {
    // Shutdown runs only for a test that called Start(), and before the logger is reset.
    if (started_) app_.OnShutdown();
    log::Reset();
  }
  void Start() {
    app_.OnStartup(shell_);
    started_ = true;
  }
  // For calls that must succeed. A failure is recorded with its error text and a null Json is
  // returned, so the test goes on.
  Json Call(std::string_view method, Json args) {
    auto r = b_.Call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : Json();
  }
  // For calls that must fail; returns the error text. On an unexpected success it returns "", so a
  // comparison with the wanted message fails too.
  std::string Fails(std::string_view method, Json args) {
    auto r = b_.Call(method, args);
    EXPECT_FALSE(r) << method << " succeeded: " << r->dump();
    return r ? "" : r.error().text();
  }
  // Reads the file afresh at each call, so the checks see what was really saved and not the
  // configuration in memory.
  Json SavedFile() { return Json::parse(ReadText(ConfigFile())); }

  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  FakeShell shell_;
  App app_{kAppName, kAppVersion, InstantHooks(creds_)};
  rpc::Bindings b_;
  bool started_ = false;
};

TEST_F(McpServiceTest, ServerMethodsBeforeAndAfterTheManagerExists) {
  // No agent was built yet, so there is no manager.
  EXPECT_EQ(Fails("StopMcpServer", Json::array({"x"})), "mcp manager not initialized");
  EXPECT_EQ(Fails("RestartMcpServer", Json::array({"x"})), "mcp manager not initialized");

  Start();
  // Start-up saved the service defaults with the configuration.
  Json file = SavedFile();
  EXPECT_TRUE(file["mcpServices"].contains("literature-library"));
  EXPECT_TRUE(file["mcpServers"].contains("exa"));

  // Nothing runs: the two built-in rows only.
  Json status = Call("GetMcpStatus", Json::array());
  ASSERT_EQ(status.size(), 2u) << status.dump();
  EXPECT_EQ(status[0]["name"], "schedule_mcp");
  EXPECT_EQ(status[0]["status"], "stopped") << "no cloud sign-in";
  EXPECT_EQ(status[1]["name"], "literature-library");
  EXPECT_EQ(status[1]["tools"].front(), "literature_search");

  EXPECT_EQ(Fails("StartMcpServerByName", Json::array({"ghost"})), "mcp server \"ghost\" not found in config");
  // Saving replaces the whole section and starts nothing; removing an unknown name saves.
  const Json local = Json::parse(R"({"local": {"command": "node", "args": ["s.js"], "enabled": true}})");
  Call("SaveMcpConfig", Json::array({local}));
  file = SavedFile();
  EXPECT_EQ(file["mcpServers"], local);
  // "local" was saved as enabled, yet the status still has 2 rows: saving alone does not start a
  // server.
  EXPECT_EQ(Call("GetMcpStatus", Json::array()).size(), 2u);
  // Call() would record an error, so this shows that removing an unknown name succeeds. The next
  // call removes the only entry, which makes the whole section disappear from the file.
  Call("RemoveMcpServer", Json::array({"never-known"}));
  Call("RemoveMcpServer", Json::array({"local"}));
  EXPECT_FALSE(SavedFile().contains("mcpServers")) << "an empty section is left out";
}

TEST_F(McpServiceTest, ServiceSwitchesAndTheLegacyKey) {
  Start();
  // The old name is accepted on reading and answered with the current key.
  Json legacy = Call("GetMcpServiceStatus", Json::array({"literature_mcp"}));
  EXPECT_EQ(legacy["key"], "literature-library");
  EXPECT_EQ(legacy["type"], "virtual");
  EXPECT_EQ(legacy["status"], "running") << "start-up opened the default user's library";

  // A blank key is refused before any lookup, so its message differs from that for an unknown
  // name.
  EXPECT_EQ(Fails("SetMcpServiceEnabled", Json::array({"  ", true})), "service key is required");
  EXPECT_EQ(Fails("SetMcpServiceEnabled", Json::array({"ghost", true})), "mcp service \"ghost\" not found");
  Call("SetMcpServiceEnabled", Json::array({"literature_mcp", false}));
  Json file = SavedFile();
  // Switched by its old name, the service is saved under the current one, and no second entry
  // appears beside it.
  EXPECT_EQ(file["mcpServices"]["literature-library"]["enabled"], false);
  EXPECT_FALSE(file["mcpServices"].contains("literature_mcp"));

  Json services = Call("ListMcpServices", Json::array());
  std::vector<std::string> keys;
  for (const auto& s : services) keys.push_back(s["key"]);
  // The configured server and the two virtual services come in one list, sorted by key. The
  // library was just switched off and is still listed, so the page can switch it on again.
  EXPECT_EQ(keys, (std::vector<std::string>{"exa", "literature-library", "schedule_mcp"}));
}

TEST_F(McpServiceTest, BotPolicyIsStoredNormalisedAndHostileIdentifiersTouchNothing) {
  Start();
  const std::string bot = Call("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
  Call("SetBotMcpPolicy", Json::array({bot, " exa ", " DENY "}));
  Call("SetBotMcpPolicy", Json::array({bot, "schedule_mcp", "sometimes"}));
  // Spaces and capitals are gone from the first entry, and the unknown value "sometimes" has
  // become "inherit".
  EXPECT_EQ(Call("GetBotMcpPolicy", Json::array({bot})), (Json{{"exa", "deny"}, {"schedule_mcp", "inherit"}}));
  const std::string user = config::DefaultUserUUID().value();
  const fs::path bot_json = config::WorkspacePath(user) / bot / "bot.json";
  // Read from the bot's own file, so the test does not rest on the getter alone.
  EXPECT_EQ(Json::parse(ReadText(bot_json))["mcpPolicy"]["exa"], "deny");

  // Gives each of the three services a different reason: "exa" is denied by the bot, the schedule
  // inherits but is off for everyone, and the library has no policy entry at all.
  Call("SetMcpServiceEnabled", Json::array({"schedule_mcp", false}));
  Json effective = Call("GetEffectiveMcpForBot", Json::array({bot}));
  std::map<std::string, std::string> reasons;
  for (const auto& r : effective) reasons[r["key"]] = r["reason"];
  EXPECT_EQ(reasons["exa"], "BOT_DENY");
  EXPECT_EQ(reasons["schedule_mcp"], "GLOBAL_DISABLED");
  EXPECT_EQ(reasons["literature-library"], "allowed");

  // A bot.json one level above the bots, where "../victim" would lead.
  const fs::path victim = config::WorkspacePath(user).parent_path() / "victim";
  fs::create_directories(victim);
  const std::string original = R"({"id": "victim", "name": "V", "mcpPolicy": {"exa": "allow"}})";
  WriteText(victim / "bot.json", original);
  // Six identifiers (climbing, nested, absolute, with a backslash, with a space) through three
  // methods make 18 calls, and each must fail with the same message.
  for (const std::string hostile : {"../victim", "..", "a/b", "/tmp/x", "x\\y", "a b"}) {
    for (const auto& [method, args] :
         std::vector<std::pair<std::string, Json>>{{"SetBotMcpPolicy", Json::array({hostile, "exa", "deny"})},
                                                   {"GetBotMcpPolicy", Json::array({hostile})},
                                                   {"GetEffectiveMcpForBot", Json::array({hostile})}}) {
      // The two getters matter here as well: for a bot that merely cannot be read they answer with
      // an empty object or with rows, so only the early check makes them fail.
      const std::string text = Fails(method, args);
      EXPECT_TRUE(text.starts_with("invalid bot id ")) << method << " " << hostile << ": " << text;
    }
  }
  // The stored "allow" would have turned into "deny" had "../victim" been followed. The folder "a"
  // would hint that "a/b" was.
  EXPECT_EQ(ReadText(victim / "bot.json"), original);
  EXPECT_FALSE(fs::exists(config::WorkspacePath(user) / "a"));
  EXPECT_EQ(Fails("SetBotMcpPolicy", Json::array({"  ", "exa", "deny"})), "bot ID is required");
  // The bot is valid here, so the load succeeds and the blank key is what stops the call before
  // the save.
  EXPECT_EQ(Fails("SetBotMcpPolicy", Json::array({bot, " ", "deny"})), "service key is required");
}

}  // namespace
}  // namespace kelvanto::app
