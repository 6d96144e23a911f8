#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_security.h"
#include "agent/agent_test_fixture.h"

namespace kelvanto::agent {
namespace {

using testing::TestAgent;

std::shared_ptr<const workspace::BotContext> BotWithLevel(std::string id, std::string level) {
  auto bot = std::make_shared<workspace::BotContext>();
  bot->BotID = std::move(id);
  bot->SecurityLevel = std::move(level);
  return bot;
}

TEST(TurnSecurityLevel, ABotTurnNeverTakesAnotherBotsLevel) {
  struct Case {
    const char* label;
    std::optional<std::string> bot_level;    // nullopt: a turn without a bot
    std::optional<std::string> caller_value;  // what the caller's context already carried
    std::string global;                        // the process-wide fallback (last streamed bot)
    std::string configured;                    // the tool's configured level
    std::string want;
  } cases[] = {
      {"strict bot, another bot streamed last", "strict", std::nullopt, "open", "", "strict"},
      {"strict bot, caller context from another bot", "strict", "open", "open", "", "strict"},
      {"bot level is trimmed", " confirm\n", std::nullopt, "open", "", "confirm"},
      {"bot without level uses the configured one", "", std::nullopt, "open", "strict", "strict"},
      {"bot without level, nothing configured", "  ", "strict", "strict", "", "open"},
      {"no bot: the global fallback", std::nullopt, std::nullopt, "strict", "open", "strict"},
      {"no bot, empty global: configured", std::nullopt, std::nullopt, "", "confirm", "confirm"},
      {"no bot, caller stored a level", std::nullopt, "confirm", "open", "", "confirm"},
      {"no bot, nothing anywhere", std::nullopt, std::nullopt, "", "", "open"},
  };
  for (const Case& c : cases) {
    Context ctx = Context::Background();
    if (c.caller_value) ctx = workspace::WithCtxValue(ctx, workspace::kSecurityLevelKey, *c.caller_value);
    auto bot = c.bot_level ? BotWithLevel("b", *c.bot_level) : nullptr;
    Context turn = WithTurnSecurityLevel(ctx, bot.get());
    const std::string global = c.global;
    EXPECT_EQ(effectiveSecurityLevel(turn, c.configured, [&] { return global; }), c.want) << c.label;
  }
}

// Two bots chat at once; the application's fallback holds the level of whichever streamed
// last. Each session's turn must still apply its own bot's level.
TEST(TurnSecurityLevel, SessionTurnsCarryTheirOwnBotsLevel) {
  base::ManualClock clock(base::SysTime{});
  auto agent = TestAgent(clock);
  std::string last_streamed = "open";
  auto global = [&] { return last_streamed; };

  auto strict = agent->GetOrCreateSessionWithContext("bot-s", "", BotWithLevel("s", "strict"), {});
  auto open = agent->GetOrCreateSessionWithContext("bot-o", "", BotWithLevel("o", "open"), {});
  auto app = agent->GetOrCreateSessionWithContext("app-default", "", nullptr, {});

  // The caller's context may even carry the other bot's value (a context reused across turns).
  Context shared = workspace::WithCtxValue(Context::Background(), workspace::kSecurityLevelKey, std::string("open"));
  EXPECT_EQ(effectiveSecurityLevel(strict->turnContext(shared), "", global), "strict");
  EXPECT_EQ(effectiveSecurityLevel(open->turnContext(Context::Background()), "", global), "open");
  last_streamed = "strict";
  EXPECT_EQ(effectiveSecurityLevel(open->turnContext(Context::Background()), "", global), "open");
  EXPECT_EQ(effectiveSecurityLevel(app->turnContext(Context::Background()), "confirm", global), "strict")
      << "a turn without a bot uses the process-wide level";

  // A later message with a new bot context changes the level of the session's next turn.
  agent->GetOrCreateSessionWithContext("bot-s", "", BotWithLevel("s", "confirm"), {});
  EXPECT_EQ(effectiveSecurityLevel(strict->turnContext(Context::Background()), "", global), "confirm");
}

}  // namespace
}  // namespace kelvanto::agent
