// Streamed turns of the application against the loopback OpenAI-compatible server over real
// HTTP: the events the page sees, the saved messages and the summary; a stop that kills the
// turn's background process; shutdown waiting for a running turn; and answers cut off on both
// back-ends (the loopback Anthropic server beside it).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/chat_turn_test_util.h"
#include "app/streamed_app_test.h"
#include "chat/layout.h"
#include "chat/session_config.h"
#include "chatturn/test_event_recorder.h"
#include "tests/support/fake_anthropic_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::chatturn::testing::EventRecorder;
using kelvanto::testing::AnthropicFakeBlock;
using kelvanto::testing::AnthropicFakeReply;
using kelvanto::testing::FakeAnthropicServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

class ChatTurnIntegrationTest : public StreamedAppTest {
 protected:
  ChatTurnIntegrationTest() { StartWithBotAndSession(); }

  Json Send(std::string_view text) { return Call("SendChatStream", Json::array({text, "", bot_, session_, Json::array()})); }
  fs::path SessionDir() { return chat::BotSessionDirForUser(config::DefaultUserUUID().value(), bot_, session_); }
};

TEST_F(ChatTurnIntegrationTest, AStreamedTurnOverHttpIsShownSavedAndSummarised) {
  server_.Enqueue(OpenAIReply().Content("你好").Content("，").Content("我在这里。").Usage(30, 6));
  server_.Enqueue(SummaryReply("打招呼", "用户问好", "用户来打了招呼"));
  EXPECT_TRUE(Send("你好").is_null());
  ASSERT_TRUE(events_->WaitFor("sessions:refresh"));

  auto names = events_->Names();
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names.front(), "chat:stream-start");
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"chat:done", "chat:session-done", "chat:stream-end", "sessions:refresh"}));
  std::string shown;
  size_t pieces = 0;
  for (const Json& d : events_->Of("chat:delta")) {
    shown += d.value("content", "");
    pieces += d.value("content", "").empty() ? 0 : 1;
  }
  EXPECT_EQ(shown, "你好，我在这里。");
  EXPECT_LE(pieces, 3u);
  Json done = events_->Of("chat:done").at(0);
  EXPECT_EQ(done["content"], "你好，我在这里。");
  EXPECT_EQ(done["tokensUsed"], 36);

  Json saved = Call("LoadChatMessages", Json::array({bot_, session_}));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["role"], "user");
  EXPECT_EQ(saved[1]["role"], "assistant");
  EXPECT_EQ(saved[1]["content"], "你好，我在这里。");
  EXPECT_EQ(saved[1]["id"], done["messageId"]);
  Json sessions = Call("ListChatSessions", Json::array({bot_}));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["title"], "打招呼");
  EXPECT_EQ(sessions[0]["desc"], "用户问好");
  const fs::path memory = chat::BotDirForUser(config::DefaultUserUUID().value(), bot_) / "memory";
  std::string notes;
  for (const auto& e : fs::directory_iterator(memory)) notes += ReadText(e.path());
  EXPECT_NE(notes.find("用户来打了招呼\n\n"), std::string::npos) << notes;

  // Two model calls went over the wire, both well-formed; the summary's was not streamed.
  auto bodies = server_.ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["stream"], true);
  EXPECT_EQ(bodies[1].value("stream", false), false);
  EXPECT_TRUE(server_.Problems().empty());
  EXPECT_EQ(Call("GetChatStreamSnapshot", Json::array({bot_, session_})), (Json{{"active", false}}));
}

TEST_F(ChatTurnIntegrationTest, StopChatMidTurnKillsTheProcessTheTurnStarted) {
  server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", "process_start", R"({"command": "sleep 300", "name": "sleeper"})"));
  server_.Enqueue(PartialThenStall(std::string(kLongOpening)));
  Send("启动一个进程");
  ASSERT_TRUE(events_->WaitFor("chat:step", 2));
  // The turn is in its second model call when the text arrives.
  ASSERT_TRUE(events_->WaitForContent("chat:delta", kLongOpening));
  auto listed = app_.Processes().Registry()->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].OwnerKey, bot_ + ":" + session_);
  EXPECT_EQ(listed[0].Status, "running");
  const int pid = listed[0].PID;
  EXPECT_TRUE(Call("IsStreaming", Json::array({bot_, session_})).get<bool>());

  Call("StopChat", Json::array({bot_, session_}));
  EXPECT_EQ(app_.Processes().Registry()->List()[0].Status, "exited");
  EXPECT_NE(kill(pid, 0), 0) << "the process is gone";
  ASSERT_TRUE(events_->WaitFor("chat:stream-end"));
  EXPECT_EQ(events_->Of("chat:stopped").size(), 1u);
  EXPECT_EQ(events_->Of("chat:session-done").at(0)["stopped"], true);
}

// The output-folder hook the application gives the artifact tools: the model's new folder
// becomes the session's own.
TEST_F(ChatTurnIntegrationTest, TheArtifactToolMovesTheSessionsOutputFolder) {
  const fs::path moved = home_.root() / "reports";
  server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", "artifact_set_output_dir",
                                         Json{{"path", moved.string()}}.dump()));
  server_.Enqueue(OpenAIReply().Content("好了"));
  server_.Enqueue(SummaryReply("换目录", "换了输出目录", "输出目录换了"));
  Send("把输出放到 reports");
  ASSERT_TRUE(events_->WaitFor("sessions:refresh"));
  Json result;
  for (const Json& step : events_->Of("chat:step")) {
    if (step.value("type", "") == "tool_result") result = step;
  }
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["meta"]["success"], true) << result.dump();
  auto session = base::ParseJson(ReadText(SessionDir() / chat::kSessionConfigFile));
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["outputPath"], moved.string());
  EXPECT_TRUE(fs::is_directory(moved));
}

TEST_F(ChatTurnIntegrationTest, ShutdownWaitsForARunningTurnBeforeTheStoresClose) {
  server_.Enqueue(PartialThenStall(std::string(kLongOpening)));
  Send("写一篇长文");
  ASSERT_TRUE(events_->WaitForContent("chat:delta", kLongOpening));
  app_.OnShutdown();
  // The turn ended inside the shutdown step: its partial answer is saved, its end was sent.
  EXPECT_EQ(events_->Of("chat:stream-end").size(), 1u);
  EXPECT_TRUE(events_->Of("chat:stopped").empty()) << "shutdown tells the page nothing";
  auto text = base::ReadFile(SessionDir() / "messages.json");
  ASSERT_TRUE(text);
  auto saved = base::ParseJson(*text);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[1]["content"], std::string(kLongOpening) + "\n\n[已停止]");
  Json state = base::ParseJson(base::ReadFile(SessionDir() / "stream_state.json").value_or("")).value_or(Json());
  EXPECT_EQ(state["status"], "aborted");
  // The wait is a step of its own, before the stores close.
  auto messages = LogMessages();
  auto at = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("SendChatStream finished with error"), at("shutdown: closing chat store"));
}

// The application with two providers: "openai" (OpenAI-compatible) and "anthropic", each a
// loopback server speaking its wire format.
class CutAnswerTest : public StreamedAppTest {
 protected:
  CutAnswerTest() {
    Json cfg = base::ParseJson(FakeServerConfig(server_, "sk-test")).value();
    cfg["providers"]["list"].push_back(
        Json{{"name", "anthropic"}, {"baseURL", anthropic_.BaseURL()}, {"apiKey", "sk-test"}, {"models", {"claude-t"}}});
    StartWithBotAndSession(base::DumpJson(cfg, 2));
  }

  // One turn on its own session's `model`, to its end; the session.
  std::string Turn(const std::string& session, std::string_view model, std::string_view text) {
    const size_t ends = events_->Of("chat:stream-end").size();
    Call("SendChatStream", Json::array({text, model, bot_, session, Json::array()}));
    EXPECT_TRUE(events_->WaitFor("chat:stream-end", ends + 1));
    return session;
  }
  Json Stored(const std::string& session) { return Call("LoadChatMessages", Json::array({bot_, session})); }

  // The (role, text) of each message of a request body the way either API carries it.
  static std::vector<std::pair<std::string, std::string>> Conversation(const nlohmann::ordered_json& body) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : body.at("messages")) {
      if (m.value("role", "") == "system") continue;
      std::string text;
      if (m["content"].is_string()) {
        text = m["content"].get<std::string>();
      } else {
        for (const auto& part : m["content"]) text += part.value("text", "");
      }
      out.emplace_back(m.value("role", ""), text);
    }
    return out;
  }

  FakeAnthropicServer anthropic_{"sk-test"};
};

// A stream that ends before the provider said the answer ended (OpenAI-compatible: no finish
// reason and no [DONE]; Anthropic: no message_stop) after a few text deltas: the turn fails,
// the shown part is stored after the question as the cut answer with the interrupted mark and
// no model call; the next question reaches the model after it. A whole answer beside it is
// stored as ever.
TEST_F(CutAnswerTest, APartialAnswerIsStoredAsTheCutAnswerOnBothBackEnds) {
  const std::string anthropic_cut = [] {
    const std::string bytes = FakeAnthropicServer::StreamBytes(
        AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({std::string(kLongOpening), "还没说完"})}), "claude-t");
    return bytes.substr(0, bytes.find("event: content_block_stop"));
  }();
  struct Case {
    std::string model;
    std::function<void()> cut;
    std::function<void()> answer;  // the next question's answer, and the summary after it
    std::function<std::vector<nlohmann::ordered_json>()> bodies;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-a",
       [&] { server_.Enqueue(OpenAIReply().Content(std::string(kLongOpening)).Content("还没说完").Truncated()); },
       [&] {
         server_.Enqueue(OpenAIReply().Content("接着说完。"));
         server_.Enqueue(SummaryReply("续写", "接着说", "用户要求接着说"));
       },
       [&] { return server_.ChatBodies(); }, "stream ended before [DONE]"},
      {"anthropic/claude-t",
       [&] {
         AnthropicFakeReply reply;
         reply.body = anthropic_cut;
         anthropic_.Push(reply);
       },
       [&] {
         anthropic_.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"接着说完。"})}));
         server_.Enqueue(SummaryReply("续写", "接着说", "用户要求接着说"));  // on the primary model
       },
       [&] {
         std::vector<nlohmann::ordered_json> all;
         for (const auto& b : anthropic_.bodies()) all.push_back(b);
         return all;
       },
       "stream ended before message_stop"},
  };
  // Long enough to be shown while it streams: only what was shown is kept.
  const std::string kept = std::string(kLongOpening) + "还没说完\n\n[已中断]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string session = Call("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
    const size_t errors = events_->Of("chat:error").size();
    const size_t answers = events_->Of("chat:done").size();
    c.cut();
    Turn(session, c.model, "写一首诗");
    ASSERT_EQ(events_->Of("chat:error").size(), errors + 1);
    EXPECT_NE(events_->Of("chat:error").back()["error"].get<std::string>().find(c.error), std::string::npos)
        << events_->Of("chat:error").back();
    EXPECT_EQ(events_->Of("chat:done").size(), answers) << "no finished answer";
    Json saved = Stored(session);
    ASSERT_EQ(saved.size(), 2u) << saved.dump();
    EXPECT_EQ(saved[0]["content"], "写一首诗");
    EXPECT_EQ(saved[1]["role"], "assistant");
    EXPECT_EQ(saved[1]["content"], kept);
    EXPECT_EQ(saved[1]["model"], c.model);
    EXPECT_FALSE(saved[1].contains("modelCalls")) << "no call is recorded as having answered";

    // The next question: the model is asked after the cut answer, and answers in full.
    c.answer();
    const size_t sent = c.bodies().size();
    const size_t refreshed = events_->Of("sessions:refresh").size();
    Turn(session, c.model, "接着说");
    ASSERT_EQ(events_->Of("chat:done").size(), answers + 1);
    ASSERT_TRUE(events_->WaitFor("sessions:refresh", refreshed + 1)) << "the summary after it";
    const auto bodies = c.bodies();
    ASSERT_GT(bodies.size(), sent);
    EXPECT_EQ(Conversation(bodies[sent]), (std::vector<std::pair<std::string, std::string>>{
                                              {"user", "写一首诗"},
                                              {"assistant", kept},
                                              {"user", "接着说"}}));
    saved = Stored(session);
    ASSERT_EQ(saved.size(), 4u) << saved.dump();
    EXPECT_EQ(saved[3]["content"], "接着说完。");
    EXPECT_TRUE(saved[3].contains("modelCalls")) << "a finished answer records its call";
  }
  EXPECT_EQ(server_.Problems(), std::vector<std::string>{});
  EXPECT_EQ(anthropic_.problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvanto::app
