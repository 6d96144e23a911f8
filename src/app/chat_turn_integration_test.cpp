// Streamed turns of the application against the loopback OpenAI-compatible server over real
// HTTP: the events the page sees, the saved messages and the summary; a stop that kills the
// turn's background process; and shutdown waiting for a running turn.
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
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::chatturn::testing::EventRecorder;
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

}  // namespace
}  // namespace kelvanto::app
