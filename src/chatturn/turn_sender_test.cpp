// The turn's event sender: how "chat:done" becomes the saved answer, what a stopped turn
// still records, and the payloads the page gets.
#include <gtest/gtest.h>

#include "chatturn/turn_sender.h"
#include "chatturn/turn_test_fixture.h"

namespace kelvanto::chatturn {
namespace {

using base::Json;
using models::MessageStep;
using models::TurnDelta;
using models::TurnDone;

// Builds the agent's typed step. The call identifier decides merging: two steps that share one, as
// "c1" below, end up as a single saved step, while the raw list keeps both.
MessageStep Step(std::string type, std::string tool_name = "", std::string call_id = "", std::string content = "") {
  MessageStep s;
  s.type = std::move(type);
  s.content = std::move(content);
  s.toolName = std::move(tool_name);
  s.toolCallId = std::move(call_id);
  return s;
}

// The reasoning is optional because an absent one and an empty one shape the payload differently.
// With "" the key stays right after "content", where the agent put it; with nullopt the sender of
// a session turn adds it after "steps".
TurnDone Done(std::string content, std::optional<std::string> reasoning = std::nullopt, std::string model = "",
              int64_t tokens = 0) {
  TurnDone d;
  d.content = std::move(content);
  d.reasoningContent = std::move(reasoning);
  d.model = std::move(model);
  d.tokensUsed = tokens;
  return d;
}

// Each row blanks the inputs of the rules before the one it checks and mostly leaves later ones
// filled, so a wrong order shows as a wrong text. " answer " comes back with its spaces: blankness
// is tested on the content, but the content itself isn't trimmed.
TEST(CompletedAssistantContent, TakesTheFirstRuleThatApplies) {
  chat::ChatMessageStep text_step, tool_step, intent_step, bare_step;
  text_step.type = "thinking";
  text_step.content = "想一想";
  tool_step.type = "tool_call";
  tool_step.toolName = "lookup";
  intent_step.type = "tool_call";
  intent_step.intent = "查找";
  // Has a type but no text, tool name or intent, so it satisfies neither step rule. With reasoning
  // " 推理 " it falls through to the reasoning notice, and with blank reasoning and no calls to "".
  bare_step.type = "warning";
  // One default-made call is enough for the last notice, which needs no model name or token count
  // in it.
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

// Drives the sender directly, without Build, so no agent or model takes part. The bot and session
// are really created, because the tests read back the stored messages and the session's counters.
// The chat data and the sender share recorder_, which therefore holds the events of both in one
// order.
class SenderTest : public testing::ChatTurnTest {
 protected:
  SenderTest() {
    bot_ = MakeBot().id;
    session_ = MakeSession(bot_).id;
  }
  // Replaces live_, so a snapshot shows the state of the sender made last, while recorder_ and
  // control_ carry over between senders of one test. The start time of 1000 is what the durations
  // are measured from.
  std::unique_ptr<ChatStreamEventSender> Sender(std::string bot, std::string session) {
    live_ = std::make_shared<stream::ChatStreamState>(bot, session, "openai/gpt-a", clock_);
    return std::make_unique<ChatStreamEventSender>(TurnIdentity{bot, session, "openai/gpt-a", 1000}, *chat_,
                                                   recorder_, live_, control_, clock_);
  }
  // Looks at the fixture's own session, whatever identifiers the sender was given, so a turn
  // without a session can be checked for leaving it untouched.
  std::vector<chat::ChatMessageRecord> Saved() { return chat_->messages().LoadChatMessages(bot_, session_).value(); }
  chat::ChatSessionConfig Session() { return SessionConfig(bot_, session_); }

  std::string bot_, session_;
  std::shared_ptr<stream::ChatStreamState> live_;
  std::shared_ptr<chat::ChatStreamControl> control_ = std::make_shared<chat::ChatStreamControl>(nullptr);
};

TEST_F(SenderTest, DoneBecomesTheSavedAnswerWithTheTurnsRecord) {
  auto sender = Sender(bot_, session_);
  // One delta carries both text and reasoning, and the sender must collect each separately: the
  // saved content starts with this text and the saved reasoning is "先想".
  TurnDelta both = TurnDelta::Text("流式");
  both.reasoningContentDelta = "先想";
  sender->Emit(both);
  sender->Emit(TurnDelta::Text("正文"));
  sender->Emit(Step("tool_call", "lookup", "c1"));
  sender->Emit(Step("tool_call", "lookup", "c1", "x"));
  models::ModelCall call;
  call.Model = "gpt-a";
  // Blank content, no reasoning and no model, so the saved answer must take all three from the
  // turn's own record and identity.
  TurnDone finished = Done("  ", std::nullopt, "", 42);
  finished.modelCalls = {call};
  finished.inputTokens = 40;
  sender->Emit(finished);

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
  // Holds because nothing in the test moves clock_ between the done event and this reading.
  EXPECT_EQ(a.completedAt, base::UnixMilli(clock_.Now()));
  EXPECT_EQ(a.durationMs, a.completedAt - 1000);
  // The output count was never set and stays 0: the counts are stored as reported, not worked out
  // as 42 - 40.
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
  // The page is told that the session finished after it got the answer itself.
  EXPECT_EQ(recorder_.Names().back(), "chat:session-done");
  // The live state a reloaded page reads got the same.
  Json snap = live_->snapshot();
  EXPECT_EQ(snap["content"], "流式正文");
  EXPECT_EQ(snap["modelCalls"].size(), 1u);
}

TEST_F(SenderTest, AnAnswerStoppedAtTheLengthLimitIsMarkedWhereverItIsRead) {
  auto sender = Sender(bot_, session_);
  sender->Emit(TurnDelta::Text("第一点……第二"));
  // The agent's text carries no mark, and neither did the delta. It is added when the done event
  // is completed, before both the save and the send.
  TurnDone stopped = Done("第一点……第二", std::nullopt, "", 30);
  stopped.stoppedByLength = true;
  sender->Emit(stopped);

  auto saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  // The mark is spelled out here, so a change to kLengthLimitMarker fails this test.
  EXPECT_EQ(saved[0].content, "第一点……第二\n\n[已达长度上限]");
  auto done = recorder_.Of("chat:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], saved[0].content) << "the page gets the mark it reads after a reload";
}

TEST_F(SenderTest, AClearedTextFallsBackToTheStepsAndNothingAnsweredSavesNothing) {
  auto sender = Sender(bot_, session_);
  sender->Emit(TurnDelta::Text("会被收回"));
  // Without the clear, the second rule would save the withdrawn text; with it, the step's tool
  // name picks the notice.
  sender->Emit(TurnDelta::Clear());
  sender->Emit(Step("tool_call", "lookup"));
  sender->Emit(Done(""));
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0].content, "本轮模型没有返回可见正文；已保留工具调用过程，请查看上方步骤。");

  // A second turn with no text, steps, reasoning or model calls: nothing saved or counted.
  auto empty = Sender(bot_, session_);
  // The 9 tokens don't make it an answer: the text resolves to "", so no message is stored and the
  // response count stays at 1.
  empty->Emit(Done("", std::nullopt, "", 9));
  EXPECT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Session().response_total, 1);
  EXPECT_FALSE(recorder_.Of("chat:done").back().contains("messageId"));
}

// Stopping cuts off the page but not the record. The one "chat:delta" is from before the stop; the
// later delta, step and done are absent from the recorder, and so is "chat:session-done", yet the
// answer is saved and counted.
TEST_F(SenderTest, AStoppedTurnStillSavesItsAnswerButShowsNothing) {
  auto sender = Sender(bot_, session_);
  sender->Emit(TurnDelta::Text("看得到"));
  control_->stop();
  sender->Emit(TurnDelta::Text("看不到"));
  sender->Emit(Step("warning", "", "", "w"));
  sender->Emit(Done("完整答案"));
  EXPECT_EQ(recorder_.Names(), (std::vector<std::string>{"chat:delta"}));
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0].content, "完整答案");
  EXPECT_EQ(Session().response_total, 1);
  EXPECT_EQ(sender->StreamedText(), "看得到看不到");
}

// Without a session there is nowhere to save, so the done payload gains the two identifiers but no
// times, steps or message identifier. Comparing the dumped text also pins the order of the keys.
TEST_F(SenderTest, ATurnWithoutASessionPassesTheAgentsPayloadsOnWithItsIdentifiers) {
  auto sender = Sender(bot_, "");
  sender->Emit(TurnDelta::Reasoning("想"));
  sender->Emit(Done("答案", "", "m", 3));
  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second.dump(), R"({"reasoningContentDelta":"想","_botId":")" + bot_ + R"(","_sessionId":""})");
  EXPECT_EQ(events[1].second.dump(),
            R"({"content":"答案","reasoningContent":"","model":"m","modelCalls":[],"tokensUsed":3,"inputTokens":0,)"
            R"("outputTokens":0,"_botId":")" + bot_ + R"(","_sessionId":""})");
  EXPECT_EQ(events[2], (std::pair<std::string, Json>{"chat:session-done", Json{{"botId", bot_}, {"sessionId", ""}}}));
  EXPECT_TRUE(Saved().empty());
}

// The page's "chat:done" of a bot session, key by key: the agent's keys, the identifiers, the
// turn's times, the merged steps, the reasoning where the agent put it (or last when it
// reported none) and the saved message's identifier.
TEST_F(SenderTest, DoneReachesThePageWithItsKeysInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> reasoning;
    std::vector<std::string> keys;
  } cases[] = {
      {"plain turn", "r",
       {"content", "reasoningContent", "model", "modelCalls", "tokensUsed", "inputTokens", "outputTokens", "_botId",
        "_sessionId", "startedAt", "completedAt", "durationMs", "steps", "messageId", "id"}},
      {"code turn", std::nullopt,
       {"content", "model", "modelCalls", "tokensUsed", "inputTokens", "outputTokens", "_botId", "_sessionId",
        "startedAt", "completedAt", "durationMs", "steps", "reasoningContent", "messageId", "id"}},
  };
  // Both cases run in the same session and recorder, so back() picks the done event of the current
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = Sender(bot_, session_);
    sender->Emit(Done("答", c.reasoning, "m"));
    Json done = recorder_.Of("chat:done").back();
    std::vector<std::string> keys;
    for (auto it = done.begin(); it != done.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.keys);
    // The page finds the key in both cases; reasoning that was never reported arrives as "".
    EXPECT_EQ(done["reasoningContent"], c.reasoning.value_or(""));
  }
}

}  // namespace
}  // namespace kelvanto::chatturn
