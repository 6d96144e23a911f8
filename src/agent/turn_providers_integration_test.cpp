// A streaming turn against the loopback OpenAI-compatible and Anthropic servers (real HTTP,
// real server-sent events): one tool call, then an answer streamed in pieces.
#include <gtest/gtest.h>

#include "agent/turn_test_util.h"
#include "models/anthropic.h"
#include "models/openai.h"
#include "tests/support/fake_anthropic_server.h"
#include "tests/support/fake_openai_server.h"

namespace kelvanto::agent {
namespace {

using kelvanto::testing::AnthropicFakeBlock;
using kelvanto::testing::AnthropicFakeReply;
using kelvanto::testing::FakeAnthropicServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using testing::EchoTool;
using testing::EventLog;
using testing::RegistryWith;
using testing::Shape;

// Serves as both the script the fake servers stream and the text expected back, so an edit here
// changes both sides and the pieces' order matters.
const std::vector<std::string> kAnswerPieces = {"回声工具已经把你的问候原样送了回来，", "说明整条调用链路",
                                                "从请求到结果都是通的，", "可以放心继续下一步。"};

std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// RunTurn holds the checks that don't depend on the wire format, and each test then looks at the
// request bodies in its server's own format. GoogleTest builds a new fixture for each test, so
// `events_` starts empty.
class ProviderTurnTest : public ::testing::Test {
 protected:
  // Runs the turn with `provider` as the only back-end and checks what every provider must
  // give the same way.
  void RunTurn(models::ProviderPtr provider) {
    auto manager = models::NewModelManager("prov/m", {});
    manager->RegisterProviderAs("prov", std::move(provider));
    auto agent = New(testing::TestConfig(), RegistryWith({EchoTool()}), manager);
    agent->SetTimeSource(clock_, FixedTimeZone("CST", testing::kZoneHours * 3600));

    ChatMessage msg;
    msg.Body = "用回声工具说你好";
    msg.SessionKey = "bot-b-s1";
    msg.Model = "prov/m";
    Status st = agent->ProcessMessageStream(Context::Background(), msg, events_.Emitter());
    // A failed ASSERT leaves this method but not the test that called it, whose own checks still
    // run.
    ASSERT_TRUE(st) << st.error().text();

    auto calls = events_.Steps("tool_call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["toolName"], "echo");
    // The tests send these arguments in two fragments, `{"word":` and `"你好"}`, so this equality
    // shows that they were joined before the call was reported.
    EXPECT_EQ(calls[0]["toolParams"], R"({"word":"你好"})");
    auto results = events_.Steps("tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["content"], R"({"echoed":{"word":"你好"}})");

    // The answer went out live, piece by piece as it grew, and "chat:done" closes with it.
    std::string streamed;
    size_t answer_deltas = 0;
    // Text sent before the tool result isn't part of the final answer, so counting starts after
    // it.
    bool after_tools = false;
    for (const auto& [event, payload] : events_.Events()) {
      if (event == "chat:step" && payload["type"] == "tool_result") after_tools = true;
      // A delta with `clear` is skipped whole, content included, so a take-back adds nothing to
      // the joined text.
      if (event != "chat:delta" || !after_tools || !payload.contains("content") || payload.contains("clear")) continue;
      const std::string piece = payload["content"];
      if (piece.empty()) continue;
      streamed += piece;
      ++answer_deltas;
    }
    EXPECT_EQ(streamed, Joined(kAnswerPieces));
    // The answer is scripted in four pieces but may be merged on the way, since its start can be
    // held back; two deltas are enough to show it didn't go out in one lump.
    EXPECT_GE(answer_deltas, 2u);
    auto done = events_.Of("chat:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["content"], Joined(kAnswerPieces));
    EXPECT_EQ(done[0]["model"], "prov/m");
    EXPECT_GT(done[0]["tokensUsed"].get<int64_t>(), 0);

    auto session = agent->GetSession("bot-b-s1");
    ASSERT_NE(session, nullptr);
    auto shape = Shape(session->Messages());
    // Four messages: the question, the two of the tool round and the answer. The middle two are
    // counted but not compared.
    ASSERT_EQ(shape.size(), 4u);
    EXPECT_EQ(shape[0], "user:用回声工具说你好");
    EXPECT_EQ(shape[3], "assistant:" + Joined(kAnswerPieces));
  }

  base::ManualClock clock_{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
  EventLog events_;
};

TEST_F(ProviderTurnTest, OpenAICompatibleServer) {
  FakeOpenAIServer server("sk-test");
  server.Enqueue(OpenAIReply().ToolCall(0, "call_1", "echo", R"({"word":)").ToolArguments(0, R"("你好"})").Usage(40, 6));
  OpenAIReply answer;
  for (const auto& piece : kAnswerPieces) answer.Content(piece);
  server.Enqueue(answer.Usage(60, 20));

  RunTurn(models::NewOpenAIProvider("sk-test", server.BaseURL(), "m"));
  EXPECT_TRUE(server.Problems().empty()) << server.Problems().front();
  auto bodies = server.ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["stream"], true);
  // The OpenAI format returns a tool's result as a message of role `tool`, tied to the call by its
  // id.
  EXPECT_EQ(bodies[1]["messages"].back()["role"], "tool");
  EXPECT_EQ(bodies[1]["messages"].back()["tool_call_id"], "call_1");
}

TEST_F(ProviderTurnTest, AnthropicServer) {
  FakeAnthropicServer server("sk-test");
  server.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::ToolUse("toolu_1", "echo", {R"({"word":)", R"("你好"})"})}));
  server.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text(kAnswerPieces)}));

  RunTurn(models::NewAnthropicProvider("sk-test", server.BaseURL(), "m"));
  EXPECT_TRUE(server.problems().empty()) << server.problems().front();
  auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["stream"], true);
  const auto& last = bodies[1]["messages"].back();
  // In Anthropic's format a tool result travels as a content block inside a user message, so the
  // role here is `user`.
  EXPECT_EQ(last["role"], "user");
  EXPECT_EQ(last["content"][0]["type"], "tool_result");
  EXPECT_EQ(last["content"][0]["tool_use_id"], "toolu_1");
}

}  // namespace
}  // namespace kelvanto::agent
