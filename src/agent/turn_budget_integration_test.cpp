// Turns whose own tool results pass the model's budget, against the loopback OpenAI-compatible
// and Anthropic servers: the next request still carries the user's question, the results are
// cut with a mark so it fits, and the page is told.
#include <gtest/gtest.h>

#include "agent/context_budget.h"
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
using testing::EventLog;
using testing::FakeTool;
using testing::RegistryWith;

constexpr std::string_view kQuestion = "把这个日志里的错误找出来";
constexpr std::string_view kMark = "[truncated to fit the model's context:";

// "dump": prints `size` bytes of its argument's letter, as a command printing a large log does.
std::shared_ptr<tools::Tool> DumpTool() {
  return std::make_shared<FakeTool>("dump", [](const Context&, const Json& args) -> Result<Json> {
    const std::string letter = args.value("letter", "x");
    return Json(std::string(args.value("size", 0), letter.empty() ? 'x' : letter[0]));
  });
}

// The settings the application starts with: results up to 400,000 characters, and a model
// without a built-in profile (a budget of about 288,000 characters).
SessionSettings AppDefaults() {
  SessionSettings s = DefaultSessionSettings();
  s.MaxToolResultChars = 400000;
  s.DefaultContextTokens = 1000000;
  return s;
}

class TurnBudgetTest : public ::testing::Test {
 protected:
  void RunTurn(models::ProviderPtr provider, EventLog& events) {
    auto manager = models::NewModelManager("prov/m", {});
    manager->RegisterProviderAs("prov", std::move(provider));
    auto agent = New(testing::TestConfig(AppDefaults()), RegistryWith({DumpTool()}), manager);
    agent->SetTimeSource(clock_, FixedTimeZone("CST", testing::kZoneHours * 3600));
    ChatMessage msg;
    msg.Body = std::string(kQuestion);
    msg.SessionKey = "bot-b-s1";
    msg.Model = "prov/m";
    Status st = agent->ProcessMessageStream(Context::Background(), msg, events.Emitter());
    ASSERT_TRUE(st) << st.error().text();
  }

  // The page was told, once, how many results were cut.
  static void ExpectCutNoted(const EventLog& events, int cut) {
    int noted = 0;
    for (const Json& w : events.Steps("warning")) {
      if (!w.contains("meta") || !w["meta"].contains("resultCut")) continue;
      ++noted;
      EXPECT_EQ(w["meta"]["resultCut"], cut);
    }
    EXPECT_EQ(noted, 1);
  }

  base::ManualClock clock_{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
};

std::string ToolCallArgs(size_t size, char letter) {
  return base::DumpJson(Json{{"size", size}, {"letter", std::string(1, letter)}});
}

// The text of an OpenAI message (a string, or parts of type "text").
std::string OpenAIText(const nlohmann::ordered_json& m) {
  if (m["content"].is_string()) return m["content"].get<std::string>();
  std::string out;
  if (m["content"].is_array()) {
    for (const auto& p : m["content"]) {
      if (p.value("type", "") == "text") out += p.value("text", "");
    }
  }
  return out;
}

// Each request after the first: the question is its first message after the system prompt,
// every result of the turn is still there, the large ones end with the mark, and the whole
// stays within the budget's characters.
void ExpectOpenAIRequestKeepsQuestion(const nlohmann::ordered_json& body, size_t results, size_t marked) {
  const auto& messages = body["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(OpenAIText(messages[1]), kQuestion);
  size_t seen = 0;
  size_t cut = 0;
  size_t chars = 0;
  for (const auto& m : messages) {
    if (m["role"] == "system") continue;
    chars += OpenAIText(m).size();
    if (m["role"] != "tool") continue;
    ++seen;
    if (OpenAIText(m).find(kMark) != std::string::npos) ++cut;
  }
  EXPECT_EQ(seen, results);
  EXPECT_EQ(cut, marked);
  EXPECT_LT(chars, 96000u * 3);
}

TEST_F(TurnBudgetTest, OneLargeResultOverTheBudgetKeepsTheQuestion) {
  FakeOpenAIServer server("sk-test");
  server.Enqueue(OpenAIReply().ToolCall(0, "call_1", "dump", ToolCallArgs(290184, 'x')).Usage(40, 6));
  server.Enqueue(OpenAIReply().Content("日志第 3 行有错误。").Usage(60, 20));
  EventLog events;
  RunTurn(models::NewOpenAIProvider("sk-test", server.BaseURL(), "m"), events);
  EXPECT_TRUE(server.Problems().empty()) << server.Problems().front();
  auto bodies = server.ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  ExpectOpenAIRequestKeepsQuestion(bodies[1], 1, 1);
  ExpectCutNoted(events, 1);
}

TEST_F(TurnBudgetTest, ParallelResultsAndTwoRoundsKeepTheQuestion) {
  {
    SCOPED_TRACE("three parallel results of 100k");
    FakeOpenAIServer server("sk-test");
    server.Enqueue(OpenAIReply()
                       .ToolCall(0, "call_1", "dump", ToolCallArgs(100000, 'a'))
                       .ToolCall(1, "call_2", "dump", ToolCallArgs(100000, 'b'))
                       .ToolCall(2, "call_3", "dump", ToolCallArgs(100000, 'c'))
                       .Usage(40, 6));
    server.Enqueue(OpenAIReply().Content("done").Usage(60, 20));
    EventLog events;
    RunTurn(models::NewOpenAIProvider("sk-test", server.BaseURL(), "m"), events);
    auto bodies = server.ChatBodies();
    ASSERT_EQ(bodies.size(), 2u);
    ExpectOpenAIRequestKeepsQuestion(bodies[1], 3, 3);
    ExpectCutNoted(events, 3);
  }
  {
    SCOPED_TRACE("two rounds of 150k");
    FakeOpenAIServer server("sk-test");
    server.Enqueue(OpenAIReply().ToolCall(0, "call_1", "dump", ToolCallArgs(150000, 'a')).Usage(40, 6));
    server.Enqueue(OpenAIReply().ToolCall(0, "call_2", "dump", ToolCallArgs(150000, 'b')).Usage(40, 6));
    server.Enqueue(OpenAIReply().Content("done").Usage(60, 20));
    EventLog events;
    RunTurn(models::NewOpenAIProvider("sk-test", server.BaseURL(), "m"), events);
    auto bodies = server.ChatBodies();
    ASSERT_EQ(bodies.size(), 3u);
    ExpectOpenAIRequestKeepsQuestion(bodies[1], 1, 0);  // 150k fits alone
    ExpectOpenAIRequestKeepsQuestion(bodies[2], 2, 2);
    ExpectCutNoted(events, 2);
  }
}

TEST_F(TurnBudgetTest, AnthropicRequestOpensWithTheQuestion) {
  FakeAnthropicServer server("sk-test");
  server.Push(AnthropicFakeReply::Blocks(
      {AnthropicFakeBlock::ToolUse("toolu_1", "dump", {ToolCallArgs(290184, 'x')})}));
  server.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"日志第 3 行有错误。"})}));
  EventLog events;
  RunTurn(models::NewAnthropicProvider("sk-test", server.BaseURL(), "m"), events);
  EXPECT_TRUE(server.problems().empty()) << server.problems().front();
  auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto& messages = bodies[1]["messages"];
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0]["role"], "user");
  const std::string first = base::DumpJson(messages[0]["content"]);
  EXPECT_NE(first.find(kQuestion), std::string::npos) << first.substr(0, 300);
  EXPECT_EQ(messages[1]["role"], "assistant");
  const std::string result = base::DumpJson(messages.back()["content"]);
  EXPECT_NE(result.find("tool_result"), std::string::npos);
  EXPECT_NE(result.find(kMark), std::string::npos);
  EXPECT_LT(result.size(), 96000u * 3);
  ExpectCutNoted(events, 1);
}

}  // namespace
}  // namespace kelvanto::agent
