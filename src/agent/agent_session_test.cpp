/*
 * Drives an agent's session table from outside: sessions are created, looked up, updated and
 * dropped by key, first directly and then through whole turns. Those turns fail at the model call,
 * since the fixture's manager has no back-end, so the tests can read what a turn leaves in its
 * session before a model answers. The later tests cover the JSON form of a response and the
 * swapping of the token recorder and the skills while a reader still holds the old ones. Shared
 * pointers carry most of these checks: equal pointers mean the same session.
 */
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_fixture.h"
#include "base/json.h"

namespace kelvanto::agent {
namespace {

using testing::Msg;
using testing::TestAgent;

std::shared_ptr<const workspace::BotContext> Bot(std::string id, std::string agent_type = "assistant") {
  auto bot = std::make_shared<workspace::BotContext>();
  bot->BotID = std::move(id);
  bot->AgentType = std::move(agent_type);
  return bot;
}

// GoogleTest builds a new fixture object for each test, so each has its own agent and a key such
// as "k" can be reused without meeting another test's session.
class AgentSessionTest : public ::testing::Test {
 protected:
  // Must stay above agent_, whose initialiser takes the clock by reference: members are built in
  // this order and destroyed in reverse. The start is 10:00 at UTC+8, which is 02:00 UTC.
  base::ManualClock clock_{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
  std::shared_ptr<Agent> agent_ = TestAgent(clock_);
};

TEST_F(AgentSessionTest, NewSessionTakesWhatTheMessageBrings) {
  std::vector<models::Message> history = {Msg("user", "hi"), Msg("assistant", "hello")};
  auto bot = Bot("b1");
  auto seeded = agent_->GetOrCreateSessionWithContext("bot-b1", "", bot, history);
  EXPECT_EQ(seeded->AgentID(), "default");
  EXPECT_EQ(seeded->ID().size(), 36u);
  EXPECT_EQ(seeded->Model(), "prov/primary") << "no model given: the configured primary";
  EXPECT_EQ(seeded->BotCtx(), bot);
  ASSERT_EQ(seeded->MessageCount(), 2u);
  EXPECT_EQ(seeded->Messages()[1].Content, "hello");
  EXPECT_EQ(seeded->CreatedAt(), clock_.Now());
  EXPECT_EQ(seeded->LastActive(), clock_.Now()) << "history seeds LastActive";

  auto fresh = agent_->GetOrCreateSessionWithContext("app-default", "p/m", nullptr, {});
  EXPECT_NE(fresh->ID(), seeded->ID());
  EXPECT_EQ(fresh->Model(), "p/m");
  EXPECT_EQ(fresh->BotCtx(), nullptr);
  EXPECT_EQ(fresh->MessageCount(), 0u);
  EXPECT_FALSE(fresh->LastActive().has_value()) << "no history: unset until the first append";
  // Moving to 10:00:05 separates the time of the append from the creation time; without the step
  // both would read 10:00:00 and the check below could not tell them apart.
  clock_.Advance(std::chrono::seconds(5));
  fresh->AppendMessage(Msg("user", "x"));
  EXPECT_EQ(fresh->LastActive(), clock_.Now());
}

TEST_F(AgentSessionTest, ExistingSessionTakesModelAndBotButNeverHistory) {
  auto bot1 = Bot("b1");
  auto s = agent_->GetOrCreateSessionWithContext("k", "p/one", bot1, {Msg("user", "old")});

  // Three messages against the one stored: replacing the history would give a count of 3 and
  // appending it 4, so a count of 1 shows it was ignored.
  auto again = agent_->GetOrCreateSessionWithContext("k", "", nullptr,
                                                     {Msg("user", "a"), Msg("user", "b"), Msg("user", "c")});
  EXPECT_EQ(again, s);
  EXPECT_EQ(s->Model(), "p/one") << "empty model keeps the session's";
  EXPECT_EQ(s->BotCtx(), bot1) << "no bot context keeps the session's";
  EXPECT_EQ(s->MessageCount(), 1u) << "a longer history is ignored";

  // Same BotID but another object. The check compares pointers, so it passes only if the session
  // took the new context even though the ID did not change.
  auto bot2 = Bot("b1");
  agent_->GetOrCreateSessionWithContext("k", "p/two", bot2, {});
  EXPECT_EQ(s->Model(), "p/two");
  EXPECT_EQ(s->BotCtx(), bot2);

  // Only removing the key lets a history seed the session again.
  agent_->ResetSession("k");
  EXPECT_EQ(agent_->GetSession("k"), nullptr);
  // The reset dropped the key, so this call creates a session: two messages instead of one, and
  // the configured primary instead of "p/two".
  auto reseeded = agent_->GetOrCreateSessionWithContext("k", "", nullptr, {Msg("user", "a"), Msg("user", "b")});
  EXPECT_NE(reseeded->ID(), s->ID());
  EXPECT_EQ(reseeded->MessageCount(), 2u);
  EXPECT_EQ(reseeded->Model(), "prov/primary");

  // The detached session still works for a turn that was running on it.
  s->AppendMessage(Msg("assistant", "late answer"));
  EXPECT_EQ(s->lastAssistantContent(), "late answer");
  EXPECT_EQ(reseeded->MessageCount(), 2u);
}

TEST_F(AgentSessionTest, MissingKeysAreHarmless) {
  EXPECT_EQ(agent_->GetSession("nope"), nullptr);
  agent_->ResetSession("nope");
  EXPECT_EQ(agent_->GetSession("nope"), nullptr) << "look-up never creates";
}

// Concurrent first messages for one key must end in one shared session, seeded once.
TEST_F(AgentSessionTest, SixteenThreadsRacingOnOneKeyGetOneSession) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    // A new key each round makes the threads race on creation; a reused key would turn the later
    // rounds into plain look-ups.
    const std::string key = "race-" + std::to_string(round);
    // Sized up front so that each thread writes only its own element, which needs no lock.
    std::vector<std::shared_ptr<Session>> got(kThreads);
    // A latch works once, so each round needs its own.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, which holds because the threads are joined before the round's locals go
      // away.
      threads.emplace_back([&, i] {
        // Thread i brings a history of i+1 messages, all reading its number.
        std::vector<models::Message> history(i + 1, Msg("user", std::to_string(i)));
        // The history is built before the wait, so that the calls themselves overlap as closely as
        // possible.
        start.arrive_and_wait();
        got[i] = agent_->GetOrCreateSessionWithContext(key, "", nullptr, history);
      });
    }
    // Joining makes the writes to got visible here, and no thread is left running if an assertion
    // below ends the test.
    for (auto& t : threads) t.join();
    auto stored = agent_->GetSession(key);
    ASSERT_NE(stored, nullptr);
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ(got[i], stored) << "round " << round << " thread " << i;
    // The history of exactly one caller seeded it.
    auto messages = stored->Messages();
    ASSERT_FALSE(messages.empty());
    const std::string winner = messages.front().Content;
    // If thread 4 won, there are five messages, all reading "4". Seeding by threads 4 and 6
    // together would leave 12 messages and fail both this count and the content check.
    EXPECT_EQ(messages.size(), static_cast<size_t>(std::stoi(winner) + 1));
    for (const auto& m : messages) EXPECT_EQ(m.Content, winner);
  }
}

TEST_F(AgentSessionTest, EntryPointsSeedTheSessionAndReturnTheTurnsError) {
  ChatMessage msg;
  msg.Body = "hello";
  msg.SessionKey = "bot-b1-s1";
  msg.Model = "p/m";
  msg.BotCtx = Bot("b1");
  msg.HistoryMessages = {Msg("user", "earlier")};
  msg.AllowedMcpServers = {"schedule_mcp"};
  Result<Response> r = agent_->ProcessMessage(Context::Background(), msg);
  ASSERT_FALSE(r.has_value()) << "the manager has no back-end, so the model call fails";
  EXPECT_EQ(r.error().text(), "LLM call failed (iteration 1): all 2 providers exhausted, last error: provider prov not found");

  // The failed turn leaves its session in the table, so the caller's model, bot and history can be
  // read back.
  auto s = agent_->GetSession("bot-b1-s1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Model(), "p/m");
  EXPECT_EQ(s->BotCtx(), msg.BotCtx);
  ASSERT_EQ(s->MessageCount(), 2u) << "the seeded history and the turn's user message";
  EXPECT_EQ(s->Messages()[1].Content, "hello");
  EXPECT_EQ(s->AllowedMcp(), std::vector<std::string>{"schedule_mcp"});

  // An existing session takes the new list; an empty list clears it.
  ChatMessage next = msg;
  // The copied message still carries its history, but the session exists by now, so only the list
  // and the bot matter to it.
  next.AllowedMcpServers = {};
  next.BotCtx = Bot("b1", "code");
  // The streaming form returns its failure as a Status; the callback ignores the events because
  // only the error and the session are checked.
  Status st = agent_->ProcessMessageStream(Context::Background(), next, [](const models::TurnEvent&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("error in node call_model: LLM call failed (iteration 1): "))
      << "a code bot's turn runs through the code turn graph: " << st.error().text();
  EXPECT_TRUE(s->AllowedMcp().empty());
  EXPECT_EQ(s->BotCtx(), next.BotCtx);
}

TEST_F(AgentSessionTest, ChannelMessagesAreKeyedByBotChannelAndSender) {
  ChannelMessage msg{"dingtalk", "u1", "hi"};
  EXPECT_EQ(ChannelSessionKey(msg, nullptr), "dingtalk:u1");
  auto bot = Bot("b9");
  // The bot's ID goes in front, so one sender talking to two bots on a channel gets two sessions.
  EXPECT_EQ(ChannelSessionKey(msg, bot.get()), "b9:dingtalk:u1");

  // Created under the expected key before the turn. Finding the bot on this same object afterwards
  // shows that the channel entry point computes that key and reuses the session.
  auto pre = agent_->GetOrCreateSessionWithContext("b9:dingtalk:u1", "p/x", nullptr, {});
  pre->SetAllowedMcpServers({"svc"});
  EXPECT_FALSE(agent_->ProcessChannelMessage(Context::Background(), msg, bot).has_value());
  EXPECT_EQ(pre->BotCtx(), bot);
  EXPECT_EQ(pre->Model(), "p/x");
  EXPECT_EQ(pre->AllowedMcp(), std::vector<std::string>{"svc"}) << "channel turns leave the MCP list alone";

  // Without a bot the key is "dingtalk:u1", so this turn opens a second session with the primary
  // model rather than "p/x".
  EXPECT_FALSE(agent_->ProcessChannelMessage(Context::Background(), msg, nullptr).has_value());
  auto plain = agent_->GetSession("dingtalk:u1");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Model(), "prov/primary");
}

TEST_F(AgentSessionTest, ConfiguredSettingsComeBackUnchanged) {
  SessionSettings configured;  // all zero, as a file may say
  configured.ResetMode = "idle";
  auto agent = TestAgent(clock_, testing::TestConfig(configured));
  EXPECT_EQ(agent->SessionSettings(), configured) << "no defaults applied here";
  auto s = agent->GetOrCreateSessionWithContext("k", "", nullptr, {});
  // The agent hands back the raw settings while the session fills the gaps: MaxIterations is not
  // set above, yet reads 10 here.
  EXPECT_EQ(s->settings().MaxIterations, 10) << "the session's effective settings apply them";
  EXPECT_EQ(agent->SystemPromptVersion(), "2026-06-policy-v13");
}

TEST(ResponseJson, KeysInOrderAndEmptyListsLeftOut) {
  Response r;
  r.Content = "hi";
  r.TokensUsed = 3;
  r.Model = "p/m";
  // Comparing the whole text pins the key order too. Counts of zero are written, while the three
  // empty lists leave no key behind.
  EXPECT_EQ(Json(r).dump(), R"({"content":"hi","tokensUsed":3,"inputTokens":0,"outputTokens":0,"model":"p/m"})");

  models::MessageStep thinking;
  thinking.type = "thinking";
  thinking.content = "checking";
  thinking.toolCallId = "thinking-1";
  thinking.meta = Json::object();
  r.Steps = {thinking};
  r.ModelCalls = {models::ModelCall{"prov", "m", "prov/m", false, true, 1, 2, 3}};
  Json j = r;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "tokensUsed", "inputTokens", "outputTokens", "model",
                                            "modelCalls", "steps"}));
  // The empty meta object set above leaves no key in the step's JSON.
  EXPECT_EQ(j["steps"][0].dump(), R"({"type":"thinking","content":"checking","toolCallId":"thinking-1"})");
}

TokenUsageRecord Usage(int64_t total) {
  TokenUsageRecord r;
  r.TotalTokens = total;
  return r;
}

// The total is a plain integer, so one recorder may be reported to from one thread at a time; in
// the concurrent test below only the reader reports.
class CountingRecorder : public TokenRecorder {
 public:
  void Report(const TokenUsageRecord& r) override { total += r.TotalTokens; }
  int64_t total = 0;
};

TEST_F(AgentSessionTest, TokenRecorderSwapKeepsTheOldOneAliveForItsHolder) {
  auto first = std::make_shared<CountingRecorder>();
  agent_->SetTokenRecorder(first);
  std::shared_ptr<TokenRecorder> held = agent_->GetTokenRecorder();
  std::weak_ptr<CountingRecorder> watch = first;
  // From here only the agent and held own the recorder, and watch observes it without adding an
  // owner. Clearing the agent's pointer next leaves held as the last owner.
  first.reset();

  agent_->SetTokenRecorder(nullptr);  // the application stops reporting mid-turn
  EXPECT_EQ(agent_->GetTokenRecorder(), nullptr);
  ASSERT_FALSE(watch.expired()) << "a turn that read the recorder keeps it until it reported";
  held->Report(Usage(7));
  EXPECT_EQ(watch.lock()->total, 7);
}

TEST_F(AgentSessionTest, SwappingRecorderAndSkillsWhileReading) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Odd rounds install a new recorder and even rounds clear it, so the reader can meet both
      // states and the old recorder is released while it reads.
      agent_->SetTokenRecorder(i % 2 ? std::make_shared<CountingRecorder>() : nullptr);
      Skill skill;
      skill.Name = "s" + std::to_string(i);
      agent_->SetSkills({skill});
    }
    stop = true;
  });
  // Every snapshot a reader gets is whole; under the sanitizer build a torn read or a recorder
  // freed while in use shows up here.
  do {
    // The local copy owns the recorder through Report, even if the writer replaces it between the
    // two steps.
    if (auto r = agent_->GetTokenRecorder()) r->Report(Usage(1));
    if (auto skills = agent_->Skills()) {
      // Each list the writer publishes holds one skill named "s" plus a number, so another size or
      // first letter would mean a mixed-up list.
      ASSERT_EQ(skills->size(), 1u);
      ASSERT_EQ(skills->front().Name[0], 's');
    }
  } while (!stop);
  writer.join();
}

}  // namespace
}  // namespace kelvanto::agent
