// The turn's event sender: how "chat:done" becomes the saved answer, what a stopped turn
// still records, and the lenient payload readers.
#include <gtest/gtest.h>

#include "chatturn/event_reader.h"
#include "chatturn/turn_sender.h"
#include "chatturn/turn_test_fixture.h"

namespace kelvanto::chatturn {
namespace {

using base::Json;

TEST(EventReaders, ReadValuesOfOtherTypesLeniently) {
  struct IntCase {
    Json value;
    int64_t want;
  } ints[] = {
      {Json(42), 42},          {Json(uint64_t{7}), 7},      {Json(41.9), 41},   {Json(-41.9), -41},
      {Json(" 42 "), 42},      {Json("\t-3\n"), -3},        {Json(" 12.7 "), 12}, {Json("1e3"), 1000},
      {Json("forty"), 0},      {Json(true), 0},             {Json(nullptr), 0}, {Json::array({1}), 0},
      {Json(1e300), INT64_MAX},
  };
  for (const auto& c : ints) EXPECT_EQ(eventInt(Json{{"n", c.value}}, "n"), c.want) << c.value.dump();
  EXPECT_EQ(eventInt(Json{{"other", 1}}, "n"), 0);
  EXPECT_EQ(eventInt(Json::array({1}), "n"), 0) << "a payload that is no object";

  EXPECT_EQ(eventString(Json{{"s", "text"}}, "s"), "text");
  EXPECT_EQ(eventString(Json{{"s", nullptr}}, "s"), "");
  EXPECT_EQ(eventString(Json{{"s", 3}}, "s"), "3");
  EXPECT_EQ(eventString(Json{{"s", false}}, "s"), "false");
  EXPECT_EQ(eventString(Json::object(), "s"), "");

  EXPECT_EQ(eventMeta(Json{{"meta", {{"a", 1}}}}, "meta"), (Json{{"a", 1}}));
  EXPECT_TRUE(eventMeta(Json{{"meta", "text"}}, "meta").is_null());
  EXPECT_TRUE(eventMeta(Json::object(), "meta").is_null());

  auto calls = eventModelCalls(Json{{"modelCalls", Json::array({{{"model", "m"}, {"success", true}}})}}, "modelCalls");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].Model, "m");
  EXPECT_FALSE(eventModelCalls(Json{{"modelCalls", "many"}}, "modelCalls"));
  EXPECT_FALSE(eventModelCalls(Json::object(), "modelCalls"));
}

TEST(CompletedAssistantContent, TakesTheFirstRuleThatApplies) {
  chat::ChatMessageStep text_step, tool_step, intent_step, bare_step;
  text_step.type = "thinking";
  text_step.content = "想一想";
  tool_step.type = "tool_call";
  tool_step.toolName = "lookup";
  intent_step.type = "tool_call";
  intent_step.intent = "查找";
  bare_step.type = "warning";
  const std::vector<models::ModelCall> one_call(1);
  const std::string steps_kept = "本轮模型没有返回可见正文；已保留执行过程，请查看上方步骤。";
  const std::string tools_kept = "本轮模型没有返回可见正文；已保留工具调用过程，请查看上方步骤。";
  struct Case {
    std::string content, streamed, reasoning;
    std::vector<chat::ChatMessageStep> steps;
    std::vector<models::ModelCall> calls;
    std::string want;
  } cases[] = {
      {" answer ", "streamed", "r", {text_step}, one_call, " answer "},
      {"  ", "streamed", "r", {text_step}, one_call, "streamed"},
      {"", " ", "r", {bare_step, tool_step, text_step}, one_call, tools_kept},
      {"", "", "", {bare_step, text_step}, {}, steps_kept},
      {"", "", "", {intent_step}, {}, tools_kept},
      {"", "", " 推理 ", {bare_step}, one_call, "本轮模型只返回了推理内容，没有返回可见正文。"},
      {"", "", "", {}, one_call, "本轮模型调用已完成，但没有返回可见正文。"},
      {"", "", "  ", {bare_step}, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completedAssistantContent(c.content, c.streamed, c.reasoning, c.steps, c.calls), c.want)
        << "content " << c.content << " streamed " << c.streamed;
  }
}

class SenderTest : public testing::ChatTurnTest {
 protected:
  SenderTest() {
    bot_ = MakeBot().id;
    session_ = MakeSession(bot_).id;
  }
  std::unique_ptr<ChatStreamEventSender> Sender(std::string bot, std::string session) {
    live_ = std::make_shared<stream::ChatStreamState>(bot, session, "openai/gpt-a", clock_);
    return std::make_unique<ChatStreamEventSender>(TurnIdentity{bot, session, "openai/gpt-a", 1000}, *chat_,
                                                   recorder_, live_, control_, clock_);
  }
  std::vector<chat::ChatMessageRecord> Saved() { return chat_->messages().LoadChatMessages(bot_, session_).value(); }
  chat::ChatSessionConfig Session() { return SessionConfig(bot_, session_); }

  std::string bot_, session_;
  std::shared_ptr<stream::ChatStreamState> live_;
  std::shared_ptr<chat::ChatStreamControl> control_ = std::make_shared<chat::ChatStreamControl>(nullptr);
};

TEST_F(SenderTest, DoneBecomesTheSavedAnswerWithTheTurnsRecord) {
  auto sender = Sender(bot_, session_);
  sender->Emit("chat:delta", Json{{"content", "流式"}, {"reasoningContentDelta", "先想"}});
  sender->Emit("chat:delta", Json{{"content", "正文"}});
  sender->Emit("chat:step", Json{{"type", "tool_call"}, {"toolName", "lookup"}, {"toolCallId", "c1"}, {"meta", 5}});
  sender->Emit("chat:step", Json{{"type", "tool_call"}, {"toolName", "lookup"}, {"toolCallId", "c1"}, {"content", "x"}});
  sender->Emit("chat:done", Json{{"content", "  "},
                                 {"model", ""},
                                 {"modelCalls", Json::array({{{"model", "gpt-a"}}})},
                                 {"tokensUsed", " 42 "},
                                 {"inputTokens", 40.9},
                                 {"outputTokens", true}});

  EXPECT_EQ(sender->StreamedText(), "流式正文");
  EXPECT_EQ(sender->RawSteps().size(), 2u) << "the raw list keeps every step as it came";
  auto saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  const chat::ChatMessageRecord& a = saved[0];
  EXPECT_EQ(a.role, "assistant");
  EXPECT_EQ(a.content, "流式正文") << "a blank done takes the streamed text";
  EXPECT_EQ(a.reasoningContent, "先想");
  EXPECT_EQ(a.model, "openai/gpt-a") << "the turn's model when the done names none";
  EXPECT_EQ(a.startedAt, 1000);
  EXPECT_EQ(a.completedAt, base::UnixMilli(clock_.Now()));
  EXPECT_EQ(a.durationMs, a.completedAt - 1000);
  EXPECT_EQ(std::make_tuple(a.tokensUsed, a.inputTokens, a.outputTokens), std::make_tuple(42, 40, 0));
  ASSERT_EQ(a.steps.size(), 1u) << "the saved steps are the merged timeline";
  EXPECT_EQ(a.steps[0].content, "x");
  EXPECT_EQ(a.id, "a-" + std::to_string(a.completedAt));
  EXPECT_EQ(Session().response_total, 1);
  EXPECT_EQ(Session().token_total, 42);

  auto done = recorder_.Of("chat:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], "流式正文");
  EXPECT_EQ(done[0]["messageId"], a.id);
  EXPECT_EQ(done[0]["id"], a.id);
  EXPECT_EQ(done[0]["_botId"], bot_);
  EXPECT_EQ(done[0]["_sessionId"], session_);
  EXPECT_EQ(done[0]["steps"].size(), 1u);
  EXPECT_EQ(recorder_.Names().back(), "chat:session-done");
  // The live state a reloaded page reads got the same.
  Json snap = live_->snapshot();
  EXPECT_EQ(snap["content"], "流式正文");
  EXPECT_EQ(snap["modelCalls"].size(), 1u);
}

TEST_F(SenderTest, AClearedTextFallsBackToTheStepsAndNothingAnsweredSavesNothing) {
  auto sender = Sender(bot_, session_);
  sender->Emit("chat:delta", Json{{"content", "会被收回"}});
  sender->Emit("chat:delta", Json{{"content", ""}, {"clear", true}});
  sender->Emit("chat:step", Json{{"type", "tool_call"}, {"toolName", "lookup"}});
  sender->Emit("chat:done", Json{{"content", ""}});
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0].content, "本轮模型没有返回可见正文；已保留工具调用过程，请查看上方步骤。");

  // A second turn with no text, steps, reasoning or model calls: nothing saved or counted.
  auto empty = Sender(bot_, session_);
  empty->Emit("chat:done", Json{{"content", ""}, {"tokensUsed", 9}});
  EXPECT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Session().response_total, 1);
  EXPECT_FALSE(recorder_.Of("chat:done").back().contains("messageId"));
}

TEST_F(SenderTest, AStoppedTurnStillSavesItsAnswerButShowsNothing) {
  auto sender = Sender(bot_, session_);
  sender->Emit("chat:delta", Json{{"content", "看得到"}});
  control_->stop();
  sender->Emit("chat:delta", Json{{"content", "看不到"}});
  sender->Emit("chat:step", Json{{"type", "warning"}, {"content", "w"}});
  sender->Emit("chat:done", Json{{"content", "完整答案"}});
  sender->Emit("chat:custom", Json{{"k", 1}});
  EXPECT_EQ(recorder_.Names(), (std::vector<std::string>{"chat:delta", "chat:custom"}));
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0].content, "完整答案");
  EXPECT_EQ(Session().response_total, 1);
  EXPECT_EQ(sender->StreamedText(), "看得到看不到");
}

TEST_F(SenderTest, PayloadsThatAreNoObjectAndTurnsWithoutASessionPassThrough) {
  auto sender = Sender(bot_, "");
  sender->Emit("chat:delta", Json("raw"));
  sender->Emit("chat:done", Json{{"content", "答案"}});
  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, Json("raw"));
  EXPECT_EQ(events[1].second, (Json{{"content", "答案"}, {"_botId", bot_}, {"_sessionId", ""}}));
  EXPECT_EQ(events[2], (std::pair<std::string, Json>{"chat:session-done", Json{{"botId", bot_}, {"sessionId", ""}}}));
  EXPECT_TRUE(Saved().empty());
}

}  // namespace
}  // namespace kelvanto::chatturn
