// What a turn keeps for itself while other callers change the session or drop the agent, and
// that turns of one session run one after another.
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_security.h"
#include "agent/turn_test_util.h"
#include "store/db.h"
#include "tests/support/temp_home.h"

namespace kelvanto::agent {
namespace {

using testing::Call;
using testing::EchoTool;
using testing::FakeMcpTool;
using testing::FakeTool;
using testing::OfferedTools;
using testing::RegistryWith;
using testing::ScriptedAgent;
using testing::ScriptedProvider;
using testing::Shape;
using testing::ToolAnswer;

std::shared_ptr<workspace::BotContext> Bot(std::string id, std::string soul, std::string level) {
  auto bot = std::make_shared<workspace::BotContext>();
  bot->BotID = std::move(id);
  bot->AgentType = "assistant";
  bot->Soul = std::move(soul);
  bot->SecurityLevel = std::move(level);
  return bot;
}

class TurnScopeTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>("prov");
};

// A second message for the same key arrives while the first turn runs (as the channel handlers
// do: find the session, set its MCP services): the running turn keeps its own bot, MCP
// services and security level; the session keeps the newer values for the next turn.
TEST_F(TurnScopeTest, BotAndMcpSelectionTravelWithTheTurn) {
  auto level = std::make_shared<FakeTool>("level", [](const Context& ctx, const Json&) -> Result<Json> {
    return Json(effectiveSecurityLevel(ctx, "", nullptr));
  });
  auto agent = ScriptedAgent(clock_, provider_, testing::TestConfig(),
                             RegistryWith({level, std::make_shared<FakeMcpTool>("a_lookup", "svcA"),
                                           std::make_shared<FakeMcpTool>("b_lookup", "svcB")}));
  auto bot_a = Bot("botA", "我是助手甲", "strict");
  auto bot_b = Bot("botB", "我是助手乙", "open");
  provider_->Push(ToolAnswer({Call("c1", "level")}));
  provider_->Answer("好了");
  int calls = 0;
  provider_->OnCall([&](const models::Request&) {
    if (calls++ > 0) return;
    auto s = agent->GetOrCreateSessionWithContext("bot-x", "other/model", bot_b, {});
    s->SetAllowedMcpServers({"svcB"});
  });

  ChatMessage msg;
  msg.Body = "看一下级别";
  msg.SessionKey = "bot-x";
  msg.BotCtx = bot_a;
  msg.AllowedMcpServers = {"svcA"};
  Result<Response> r = agent->ProcessMessage(Context::Background(), msg);
  ASSERT_TRUE(r) << r.error().text();

  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(OfferedTools(req), (std::vector<std::string>{"a_lookup", "level"}));
    EXPECT_NE(req.SystemPrompt.find("我是助手甲"), std::string::npos);
    EXPECT_EQ(req.SystemPrompt.find("我是助手乙"), std::string::npos);
  }
  EXPECT_EQ(requests[1].Messages.back().Content, "\"strict\"") << "the turn's own bot's level";
  auto s = agent->GetSession("bot-x");
  EXPECT_EQ(s->BotCtx(), bot_b) << "stored for the next turn";
  EXPECT_EQ(s->AllowedMcp(), std::vector<std::string>{"svcB"});
  EXPECT_EQ(s->Model(), "other/model");
}

// The application drops the agent mid-turn (a configuration save rebuilds it): the turn holds
// the agent it started with and finishes with its tools and prompt.
TEST_F(TurnScopeTest, AgentDroppedMidTurnStaysAliveForTheTurn) {
  auto agent = ScriptedAgent(clock_, provider_, testing::TestConfig(), RegistryWith({EchoTool()}));
  std::weak_ptr<Agent> watch = agent;
  auto session = agent->GetOrCreateSessionWithContext("dingtalk:b:u", "", nullptr, {});
  provider_->Push(ToolAnswer({Call("c1", "echo")}));
  provider_->Answer("完成");
  int calls = 0;
  provider_->OnCall([&](const models::Request&) {
    if (calls++ == 0) agent.reset();
  });

  Result<Response> r = session->RunWithParts(Context::Background(), "试试", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Content, "完成");
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(OfferedTools(requests[1]), std::vector<std::string>{"echo"});
  EXPECT_EQ(requests[1].SystemPrompt, requests[0].SystemPrompt);
  EXPECT_TRUE(watch.expired()) << "released when the turn ended";
  EXPECT_EQ(session->agent(), nullptr);
  Result<Response> late = session->RunWithParts(Context::Background(), "还在吗", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "session has no agent to run the turn");
}

// A second turn on the session waits for the first; one whose context ends while waiting
// returns at once and leaves no trace.
TEST_F(TurnScopeTest, TurnsOfOneSessionRunOneAfterAnother) {
  auto agent = ScriptedAgent(clock_, provider_);
  auto session = agent->GetOrCreateSessionWithContext("app-default", "", nullptr, {});
  provider_->Answer("一");
  provider_->Answer("二");
  std::thread second;
  Status abandoned = Ok();
  int calls = 0;
  provider_->OnCall([&](const models::Request&) {
    if (calls++ > 0) return;
    second = std::thread([&] { (void)session->RunWithParts(Context::Background(), "第二个", {}); });
    auto [gone, cancel] = Context::Background().WithCancel();
    cancel();
    std::thread third([&, gone = gone] {
      Result<Response> r = session->RunWithParts(gone, "第三个", {});
      abandoned = r ? Status(Ok()) : Status(std::unexpected(r.error()));
    });
    third.join();
  });

  Result<Response> first = session->RunWithParts(Context::Background(), "第一个", {});
  ASSERT_TRUE(first) << first.error().text();
  second.join();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().text(), "context canceled");
  EXPECT_EQ(Shape(session->Messages()),
            (std::vector<std::string>{"user:第一个", "assistant:一", "user:第二个", "assistant:二"}));
}

// With a database, the turn's user message and answer are mirrored into it and the answer's
// tokens are added to the session row.
TEST_F(TurnScopeTest, TurnsMirrorIntoTheDatabase) {
  kelvanto::testing::TempHome home;
  Result<store::DB> opened = store::Open(home.root() / "kelvanto.db");
  ASSERT_TRUE(opened) << opened.error().text();
  auto db = std::make_shared<store::DB>(std::move(*opened));
  auto agent = ScriptedAgent(clock_, provider_);
  agent->SetStore(db);
  auto session = agent->GetOrCreateSessionWithContext("app-default", "", nullptr, {});
  store::SessionRow row;
  row.ID = session->ID();
  row.AgentID = "default";
  ASSERT_TRUE(db->CreateSession(Context::Background(), row));
  provider_->Answer("答案", 20, 7);

  ASSERT_TRUE(session->RunWithParts(Context::Background(), "问题", {}));
  auto messages = db->GetMessages(Context::Background(), session->ID(), 10);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].Role, "user");
  EXPECT_EQ((*messages)[0].Body, "问题");
  EXPECT_EQ((*messages)[1].Role, "assistant");
  EXPECT_EQ((*messages)[1].Body, "答案");
  EXPECT_EQ((*messages)[1].Tokens, 27);
  auto stored = db->GetSession(Context::Background(), session->ID());
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->TokenCount, 27);
}

}  // namespace
}  // namespace kelvanto::agent
