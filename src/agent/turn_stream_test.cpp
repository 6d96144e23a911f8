// Whole streaming turns: the events they send, in order, against a scripted back-end.
#include <condition_variable>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/history_shaping.h"
#include "agent/turn_test_util.h"

namespace kelvanto::agent {
namespace {

using testing::Call;
using testing::ContentDelta;
using testing::ControlTags;
using testing::DoneDelta;
using testing::EchoTool;
using testing::EventLog;
using testing::FakeMcpTool;
using testing::FakeTool;
using testing::LogRecorder;
using testing::OfferedTools;
using testing::ReasoningDelta;
using testing::RegistryWith;
using testing::ScriptedAgent;
using testing::ScriptedProvider;
using testing::Shape;
using testing::StartedDelta;
using testing::ToolAnswer;

models::Response Answer(std::string content, std::string reasoning = "") {
  models::Response r;
  r.Content = std::move(content);
  r.ReasoningContent = std::move(reasoning);
  r.InputTokens = 10;
  r.OutputTokens = 2;
  r.TokensUsed = 12;
  return r;
}

// Tool "slow" with {"n": k}: call k finishes only after call k+1 did (the last at once), so
// three calls of one response finish in reverse order.
class ReverseFinish {
 public:
  std::shared_ptr<tools::Tool> Tool(int calls) {
    return std::make_shared<FakeTool>("slow", [this, calls](const Context&, const Json& args) -> Result<Json> {
      const int n = args["n"].get<int>();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return n == calls - 1 || std::find(order_.begin(), order_.end(), n + 1) != order_.end(); });
      order_.push_back(n);
      cv_.notify_all();
      return Json{{"part", n}};
    });
  }
  std::vector<int> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> order_;
};

class StreamTurnTest : public ::testing::Test {
 protected:
  void Build(std::vector<std::shared_ptr<tools::Tool>> tools, SessionSettings settings = DefaultSessionSettings()) {
    agent_ = ScriptedAgent(clock_, provider_, testing::TestConfig(std::move(settings)), RegistryWith(std::move(tools)));
    session_ = agent_->GetOrCreateSessionWithContext("bot-b-s", "", nullptr, {});
  }
  Status Turn(std::string text, const Context& ctx = Context::Background()) {
    return session_->RunStreamWithParts(ctx, text, {}, events_.Emitter());
  }

  base::ManualClock clock_{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>("prov");
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<Session> session_;
  EventLog events_;
  LogRecorder logs_;
};

// The whole event log of a turn: live reasoning and its thinking step, three calls announced
// before any result, results in call order although the tools finish in reverse, answer text
// taken back when tool-call markup follows it, and an answer that was not streamed live
// arriving in 18-character pieces before "chat:done".
TEST_F(StreamTurnTest, GoldenEventLog) {
  ReverseFinish slow;
  Build({slow.Tool(3)});
  const std::vector<models::ToolCall> calls = {Call("c0", "slow", Json{{"n", 0}}), Call("c1", "slow", Json{{"n", 1}}),
                                               Call("c2", "slow", Json{{"n", 2}})};
  provider_->Stream({ReasoningDelta("我先读取这三个部分的内容"), ContentDelta("好的"), StartedDelta(), DoneDelta(calls)},
                    ToolAnswer(calls, "好的", "我先读取这三个部分的内容"));
  const std::string opening = "三个部分我都已经读完了，下面依次说明它们各自的要点，以及彼此之间的关系。";
  const std::string markup = "<|DSML|function_calls><|DSML|invoke name=\"slow\">";
  provider_->Stream({ContentDelta(opening), ContentDelta(markup), DoneDelta()}, Answer(opening + markup));
  const std::string answer = "三个部分内容一致，彼此之间没有冲突，可以直接合并使用。";
  provider_->Stream({ContentDelta(answer), DoneDelta()}, Answer(answer));

  ASSERT_TRUE(Turn("读取三个部分并总结"));
  EXPECT_EQ(slow.Order(), (std::vector<int>{2, 1, 0}));

  const std::string meta = R"("meta":{"toolName":"slow","success":true})";
  const std::vector<std::string> want = {
      R"(chat:delta {"reasoningContentDelta":"我先读取这三个部分的内容"})",
      R"(chat:step {"type":"thinking","content":"我先读取这三个部分的内容","toolCallId":"thinking-1"})",
      R"(chat:step {"type":"thinking","content":"好的"})",
      R"(chat:step {"type":"thinking","content":"我先读取这三个部分的内容","toolCallId":"thinking-1"})",
      R"(chat:delta {"content":"","clear":true})",
      R"(chat:step {"type":"tool_call","phase":"tool",)" + meta +
          R"(,"toolName":"slow","toolParams":"{\"n\":0}","toolCallId":"c0","intent":"调用 slow，获取完成当前任务所需的信息。"})",
      R"(chat:step {"type":"tool_call","phase":"tool",)" + meta +
          R"(,"toolName":"slow","toolParams":"{\"n\":1}","toolCallId":"c1","intent":"调用 slow，获取完成当前任务所需的信息。"})",
      R"(chat:step {"type":"tool_call","phase":"tool",)" + meta +
          R"(,"toolName":"slow","toolParams":"{\"n\":2}","toolCallId":"c2","intent":"调用 slow，获取完成当前任务所需的信息。"})",
      R"(chat:step {"type":"tool_result","content":"{\"part\":0}","phase":"tool",)" + meta +
          R"(,"toolName":"slow","toolCallId":"c0"})",
      R"(chat:step {"type":"tool_result","content":"{\"part\":1}","phase":"tool",)" + meta +
          R"(,"toolName":"slow","toolCallId":"c1"})",
      R"(chat:step {"type":"tool_result","content":"{\"part\":2}","phase":"tool",)" + meta +
          R"(,"toolName":"slow","toolCallId":"c2"})",
      R"(chat:delta {"content":""})",
      R"(chat:delta {"content":")" + opening + R"("})",
      R"(chat:delta {"content":"","clear":true})",
      R"(chat:delta {"content":"","clear":true})",
      R"(chat:delta {"content":"三个部分内容一致，彼此之间没有冲突，"})",
      R"(chat:delta {"content":"可以直接合并使用。"})",
      R"(chat:done {"content":")" + answer +
          R"(","reasoningContent":"","model":"prov/model","modelCalls":[{"provider":"prov","model":"model",)"
          R"("ref":"prov/model","fallback":false,"success":true,"inputTokens":10,"outputTokens":2,"tokensUsed":12}],)"
          R"("tokensUsed":36,"inputTokens":30,"outputTokens":6})",
  };
  EXPECT_EQ(events_.Lines(), want);
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ControlTags(requests[2]), std::vector<std::string>{"hallucination_fix"})
      << "the unparsed markup counts as a hallucinated call";
  EXPECT_EQ(Shape(session_->Messages()).back(), "assistant:" + answer);
}

// A huge tool result is kept as the model was given it: the step the history stores and the
// session's tool message are the request's cut text with its mark, not the whole output.
TEST_F(StreamTurnTest, HugeToolResultIsKeptAsTheModelGotIt) {
  SessionSettings settings = DefaultSessionSettings();
  settings.MaxToolResultChars = 1000;
  const std::string huge(2'000'000, 'x');
  Build({std::make_shared<FakeTool>("dump", [&](const Context&, const Json&) -> Result<Json> { return Json(huge); })},
        settings);
  const std::vector<models::ToolCall> calls = {Call("c0", "dump")};
  provider_->Stream({StartedDelta(), DoneDelta(calls)}, ToolAnswer(calls));
  provider_->Stream({ContentDelta("已经读完了这份很长的输出内容。"), DoneDelta()}, Answer("已经读完了这份很长的输出内容。"));
  ASSERT_TRUE(Turn("读取输出"));

  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string given;
  for (const models::Message& m : requests[1].Messages) {
    if (m.Role == "tool") given = m.Content;
  }
  ASSERT_FALSE(given.empty());
  EXPECT_LT(given.size(), 2000u);
  EXPECT_TRUE(given.ends_with(kTruncatedSuffix));

  auto results = events_.Steps("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"].get<std::string>(), given);
  for (const models::Message& m : session_->Messages()) {
    if (m.Role == "tool") { EXPECT_EQ(m.Content, given); }
  }
}

// Segments of one call each with three continuations: the warnings carry 1/3 to 3/3, each
// continuation's request carries the continuation message, the very last request is forced,
// and running out returns the error without "chat:done". Without continuations the single
// segment's last request is forced.
TEST_F(StreamTurnTest, ContinuationsAndExhaustion) {
  struct Case {
    int iterations;
    int continuations;
    std::string error;
  } cases[] = {
      {1, 3, "agent loop exceeded 4 iterations across 4 continuations"},
      {10, 0, "agent loop exceeded 10 iterations across 1 continuations"},
  };
  for (const Case& c : cases) {
    provider_ = std::make_shared<ScriptedProvider>("prov");
    EventLog events;
    SessionSettings settings = DefaultSessionSettings();
    settings.MaxIterations = c.iterations;
    settings.MaxContinuations = c.continuations;
    Build({EchoTool()}, settings);
    const int total = c.iterations * (c.continuations + 1);
    for (int i = 0; i < total; ++i) provider_->Push(ToolAnswer({Call("c" + std::to_string(i), "echo", Json{{"n", i}})}));

    Status st = session_->RunStream(Context::Background(), "一个很长的任务", events.Emitter());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(events.Of("chat:done").empty());
    std::vector<std::string> warnings;
    for (const Json& w : events.Steps("warning")) warnings.push_back(w["content"]);
    if (c.continuations == 3) {
      EXPECT_EQ(warnings, (std::vector<std::string>{"任务较复杂，自动续接执行（第 1/3 轮续接）",
                                                    "任务较复杂，自动续接执行（第 2/3 轮续接）",
                                                    "任务较复杂，自动续接执行（第 3/3 轮续接）"}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    auto requests = provider_->Requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
      const bool last = i == total - 1;
      EXPECT_EQ(requests[i].Tools.empty(), last) << "request " << i;
      const auto tags = ControlTags(requests[i]);
      const bool continued = std::find(tags.begin(), tags.end(), "continuation") != tags.end();
      EXPECT_EQ(continued, c.iterations == 1 && i > 0) << "request " << i;
    }
  }
  EXPECT_EQ(logs_.Records("agent loop exhausted all iterations and continuations").size(), 2u);
}

// A turn that runs out right after a tool asked for a reminder leaves the reminder in the
// history: the next turn sends it along and keeps it, since only a turn's own reminders are
// taken out after its model calls.
TEST_F(StreamTurnTest, ReminderLeftByAnExhaustedTurnStaysInHistory) {
  SessionSettings settings = DefaultSessionSettings();
  settings.MaxIterations = 1;
  settings.MaxContinuations = 0;
  Build({std::make_shared<FakeTool>("system_run",
                                    [](const Context&, const Json&) -> Result<Json> {
                                      return Json{{"blocked", true}, {"category", "generated_artifact"}};
                                    })},
        settings);
  provider_->Push(ToolAnswer({Call("c1", "system_run", Json{{"command", "echo hi > out.txt"}})}));
  ASSERT_FALSE(Turn("写一个文件"));
  const std::vector<std::string> left = Shape(session_->Messages());
  ASSERT_EQ(left.size(), 4u);
  ASSERT_TRUE(left.back().starts_with("user:[system:artifact_write]")) << left.back();

  provider_->Answer("好的。");
  ASSERT_TRUE(Turn("谢谢"));
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ControlTags(requests[1]), std::vector<std::string>{"artifact_write"});
  std::vector<std::string> want = left;
  want.push_back("user:谢谢");
  want.push_back("assistant:好的。");
  EXPECT_EQ(Shape(session_->Messages()), want);
}

// The user stops the turn while its tools run and one of them ignores the cancel: the turn
// returns the context's error without waiting for it, sends no result and no "chat:done", and
// the stored tool group is closed.
TEST_F(StreamTurnTest, CancelMidToolsEndsPromptly) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  Build({std::make_shared<FakeTool>("stop",
                                    [cancel = cancel, started](const Context&, const Json&) -> Result<Json> {
                                      started->wait();  // the other call is running
                                      cancel();
                                      return Json("stopping");
                                    }),
         std::make_shared<FakeTool>("stubborn", [started, release, finished](const Context&, const Json&) -> Result<Json> {
           started->count_down();
           release->wait();
           finished->count_down();
           return Json("done anyway");
         })});
  provider_->Push(ToolAnswer({Call("c1", "stop"), Call("c2", "stubborn")}));

  Status st = Turn("做两件事", ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  release->count_down();
  finished->wait();
  EXPECT_EQ(events_.Steps("tool_call").size(), 2u);
  EXPECT_TRUE(events_.Steps("tool_result").empty());
  EXPECT_TRUE(events_.Of("chat:done").empty());
  EXPECT_EQ(Shape(session_->Messages()),
            (std::vector<std::string>{"user:做两件事", "assistant(c1,c2)", "tool[c1]:Error: context canceled",
                                      "tool[c2]:Error: context canceled"}));
  EXPECT_EQ(logs_.Records("agent round token summary").size(), 1u);
}

// While the selected MCP services may still be demanded, no answer text is streamed; the
// answer that skipped them is refused with a warning step, and the retried answer arrives.
TEST_F(StreamTurnTest, McpFirstHoldsBackTheAnswer) {
  Build({std::make_shared<FakeMcpTool>("lib_search", "library")});
  const std::string skipped = "根据我已有的知识，这篇论文主要讨论了注意力机制在长文本中的作用与局限。";
  provider_->Stream({ContentDelta(skipped), DoneDelta()}, Answer(skipped));
  provider_->Stream({ContentDelta("查到了。"), DoneDelta()}, Answer("查到了。"));
  ChatMessage msg;
  msg.Body = "帮我找这篇论文的要点";
  msg.SessionKey = "bot-b-s";
  msg.AllowedMcpServers = {"library"};
  ASSERT_TRUE(agent_->ProcessMessageStream(Context::Background(), msg, events_.Emitter()));

  std::vector<std::string> lines = events_.Lines();
  const std::vector<std::string> want = {
      R"(chat:step {"type":"warning","content":"本轮已选择相关 MCP 服务，先获取工具证据后再回答。"})",
      R"(chat:delta {"content":"查到了。"})",
  };
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), want);
  EXPECT_TRUE(lines[2].starts_with("chat:done "));
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(OfferedTools(requests[0]), std::vector<std::string>{"lib_search"});
  EXPECT_EQ(ControlTags(requests[1]), std::vector<std::string>{"mcp_tool_first"});
}

// An answer given after an MCP tool ran did use the selected services: no reminder, and the
// answer streams as it comes.
TEST_F(StreamTurnTest, NoMcpFirstReminderOnceAnMcpToolRan) {
  Build({std::make_shared<FakeMcpTool>("lib_search", "library")});
  provider_->Push(ToolAnswer({Call("c1", "lib_search", Json{{"q", "论文"}})}));
  const std::string answer = "根据检索结果，这篇论文主要讨论了注意力机制在长文本中的作用与局限。";
  provider_->Stream({ContentDelta(answer), DoneDelta()}, Answer(answer));
  ChatMessage msg;
  msg.Body = "帮我找这篇论文的要点";
  msg.SessionKey = "bot-b-s";
  msg.AllowedMcpServers = {"library"};
  ASSERT_TRUE(agent_->ProcessMessageStream(Context::Background(), msg, events_.Emitter()));

  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(ControlTags(requests[1]).empty());
  EXPECT_TRUE(events_.Steps("warning").empty());
  std::vector<std::string> deltas;
  for (const std::string& l : events_.Lines()) {
    if (l.starts_with("chat:delta ")) deltas.push_back(l);
  }
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(deltas.back(), "chat:delta " + base::DumpJson(Json{{"content", answer}}));
  EXPECT_EQ(Shape(session_->Messages()).back(), "assistant:" + answer);
}

// A caller that hands over an empty callback gets its turn run, its events dropped.
TEST_F(StreamTurnTest, EmptyEmitterDropsTheEvents) {
  Build({EchoTool()});
  provider_->Answer("好的");
  Status st = session_->RunStream(Context::Background(), "你好", StreamEmitter());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Shape(session_->Messages()).back(), "assistant:好的");
}

}  // namespace
}  // namespace kelvanto::agent
