// The agent assembled at start-up with the default configuration: its log record, its global
// skills from the working folder, and the system prompt it builds for a bot folder.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_agent.h"
#include "app/app_test_fixture.h"
#include "base/files.h"
#include "tests/support/stderr_capture.h"
#include "workspace/bot_context.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// The body goes below the front matter and differs from the description, so a test can tell a
// skill shown in full from one that is only listed. A failed ASSERT_TRUE ends just this helper,
// and the calling test runs on.
void WriteSkill(const fs::path& skills_dir, const std::string& name, const std::string& body) {
  ASSERT_TRUE(base::MkdirAll(skills_dir / name));
  WriteText(skills_dir / name / "SKILL.md",
            "---\nname: " + name + "\ndescription: about " + name + "\n---\n" + body + "\n");
}

class AgentStartupTest : public ::testing::Test {
 protected:
  // The constructor body runs after the members are made and the destructor body before they go,
  // so both resets happen while the temporary home and the stderr capture are in place.
  AgentStartupTest() { log::Reset(); }
  ~AgentStartupTest() override { log::Reset(); }

  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  FakeShell shell_;  // outlives the App
};

TEST_F(AgentStartupTest, DefaultConfigurationBuildsAnAgentThatKnowsTheBotFolder) {
  // Global skills sit in "skills" of the working folder.
  WriteSkill(fs::current_path() / "skills", "global-greeting", "Say hello politely.");

  // A bot folder with persona files and four skills; the defaults show three in full.
  const fs::path bot_dir = home_.root() / "bots" / "helper";
  ASSERT_TRUE(base::MkdirAll(bot_dir));
  WriteText(bot_dir / "SOUL.md", "Calm and precise soul marker.");
  WriteText(bot_dir / "IDENTITY.md", "I am the identity marker bot.");
  WriteText(bot_dir / "USER.md", "The user marker prefers short answers.");
  // Skills are read in folder-name order.
  for (const char* name : {"alpha", "beta", "gamma", "zeta"}) {
    WriteSkill(bot_dir / "skills", name, std::string("Body of ") + name + " skill.");
  }

  // The skills and the bot folder are written before this point, because the global skills are
  // loaded while the agent is built.
  App app(kAppName, kAppVersion, InstantHooks(creds_));
  app.OnStartup(shell_);
  auto a = app.Agent();
  ASSERT_NE(a, nullptr);
  auto cfg = app.LiveConfig();
  ASSERT_NE(cfg, nullptr);

  auto record = FindRecord("agent initialized");
  ASSERT_TRUE(record) << "logging is set up before the agent is built";
  EXPECT_EQ((*record)["level"], "info");
  EXPECT_EQ((*record)["model"], cfg->agents.defaults.model.primary);
  EXPECT_EQ((*record)["policyMode"], "default");
  EXPECT_EQ((*record)["promptVersion"], "2026-06-policy-v13");
  EXPECT_EQ((*record)["tools"], static_cast<int64_t>(a->Tools()->List().size()));
  // Slots without a factory are skipped at registration, so only filled slots count. The two
  // numbers agree only while the filled slots have distinct names, as a repeated name would
  // replace a tool instead of adding one.
  size_t built = 0;
  for (const auto& slot : BuiltinTools()) built += slot.make ? 1 : 0;
  EXPECT_EQ((*record)["tools"], static_cast<int64_t>(built)) << "every tool built so far is registered";
  // Only "global-greeting" counts here; the four skills of the bot folder are read later, by
  // LoadBotContext.
  EXPECT_EQ((*record)["skills"], 1);
  EXPECT_EQ((*record)["mcpServers"], static_cast<int64_t>(cfg->mcpServers.size()));
  EXPECT_EQ((*record)["mcpStarted"], false);
  // Comparing the keys as a list fixes their order in the record as well as their names, so moving
  // a field in the log call fails here.
  std::vector<std::string> keys;
  for (const auto& item : record->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "model", "policyMode", "promptVersion", "tools", "skills",
                                             "mcpServers", "mcpStarted", "time", "message"}));

  auto bot = workspace::LoadBotContext(bot_dir.string());
  ASSERT_TRUE(bot) << bot.error().text();
  const std::string prompt = a->BuildSystemPrompt(&*bot, "");
  for (const char* marker : {"soul marker", "identity marker", "user marker", "global-greeting"}) {
    EXPECT_NE(prompt.find(marker), std::string::npos) << marker << " missing from:\n" << prompt;
  }
  // With a limit of three and folder-name order, alpha, beta and gamma use up the full-text places
  // and zeta is the first one left out.
  for (const char* shown : {"Body of alpha skill.", "Body of beta skill.", "Body of gamma skill."}) {
    EXPECT_NE(prompt.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(prompt.find("Body of zeta skill."), std::string::npos) << "only skillInlineMax skills in full";
  EXPECT_NE(prompt.find("- **zeta**"), std::string::npos) << "but every skill is listed";

  app.OnShutdown();
}

}  // namespace
}  // namespace kelvanto::app
