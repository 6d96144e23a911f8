// Whole streamed turns against a scripted model: the events the page sees and their order,
// what is saved, the summary afterwards, replacing and stopping turns, failures, and the
// values the turn's tools find on their context.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/files.h"
#include "chat/layout.h"
#include "codestate/manager.h"
#include "specialassistants/specialassistants.h"
#include "chatturn/turn_test_fixture.h"
#include "stream/live_state.h"
#include "tools/artifact/output_dir_updater.h"
#include "tools/process/registry.h"
#include "tools/system/system_run.h"
#include "workspace/turn_context.h"

namespace kelvanto::chatturn {
namespace {

using base::Json;
namespace fs = std::filesystem;
using chat::testing::ReadText;
using chat::testing::WriteText;
using testing::ChatTurnTest;
using FnTool = agent::testing::FakeTool;
using agent::testing::Call;

std::string SummaryAnswer() {
  return Json{{"title", "问候"}, {"desc", "简短问候"}, {"daily_note", "用户打了招呼"}}.dump();
}

class ChatTurnsTest : public ChatTurnTest {
 protected:
  void SetUp() override {
    bot_ = MakeBot().id;
    session_ = MakeSession(bot_).id;
  }
  std::vector<chat::ChatMessageRecord> Saved() { return chat_->messages().LoadChatMessages(bot_, session_).value(); }
  Json StreamState() { return ReadJson(SessionDir(bot_, session_) / "stream_state.json"); }
  size_t Count(std::string_view event) { return recorder_.Of(event).size(); }

  std::string bot_, session_;
};

TEST_F(ChatTurnsTest, AStreamedTurnFromStartToItsSummary) {
  Build({std::make_shared<FnTool>("lookup", [](const Context&, const Json&) -> Result<Json> { return Json{{"found", 1}}; })});
  provider_->CallTools({Call("c1", "lookup", Json{{"q", "x"}})});
  provider_->Answer({"你好，", "这是", "答案。"});
  provider_->Answer({SummaryAnswer()});
  ASSERT_TRUE(turns_->SendChatStream("你好", "", bot_, session_, {}));
  ASSERT_TRUE(recorder_.WaitFor("sessions:refresh"));

  // The order the page sees: start, the steps, the answer's pieces merged into one delta, the
  // done with the saved message's identifier, the session's end, the stream's end, and the
  // refresh of the summary last.
  std::vector<std::string> names = recorder_.Names();
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names.front(), "chat:stream-start");
  EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
            (std::vector<std::string>{"chat:delta", "chat:done", "chat:session-done", "chat:stream-end",
                                      "sessions:refresh"}));
  std::vector<std::string> texts;
  for (const Json& d : recorder_.Of("chat:delta")) {
    if (!d.value("content", "").empty()) texts.push_back(d["content"]);
  }
  EXPECT_EQ(texts, std::vector<std::string>{"你好，这是答案。"}) << "three pieces, one event";
  const auto first_done = std::find(names.begin(), names.end(), "chat:done");
  EXPECT_EQ(std::count(names.begin(), first_done, "chat:step"), 2) << "tool call and result before the done";
  for (const auto& [event, payload] : recorder_.Events()) {
    if (event == "chat:delta" || event == "chat:step" || event == "chat:done") {
      EXPECT_EQ(payload["_botId"], bot_) << event;
      EXPECT_EQ(payload["_sessionId"], session_) << event;
    }
  }
  EXPECT_EQ(recorder_.Of("chat:stream-start")[0], (Json{{"botId", bot_}, {"sessionId", session_}}));

  // Both messages are saved, the answer with its steps and the done's identifier.
  auto saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].role, "user");
  EXPECT_EQ(saved[0].content, "你好");
  EXPECT_EQ(saved[1].role, "assistant");
  EXPECT_EQ(saved[1].content, "你好，这是答案。");
  EXPECT_EQ(saved[1].model, "openai/gpt-a");
  ASSERT_EQ(saved[1].steps.size(), 2u);
  EXPECT_EQ(saved[1].steps[0].type, "tool_call");
  EXPECT_EQ(saved[1].steps[1].type, "tool_result");
  EXPECT_EQ(recorder_.Of("chat:done")[0]["messageId"], saved[1].id);

  // The summary titled the session and wrote the day's note; the stream state is idle.
  auto cfg = SessionConfig(bot_, session_);
  EXPECT_EQ(cfg.title, "问候");
  EXPECT_EQ(cfg.desc, "简短问候");
  EXPECT_EQ(cfg.response_total, 1);
  EXPECT_EQ(ReadText(chat::BotDirForUser(user_, bot_) / "memory" / "2026-05-01.md"), "### 10:00\n用户打了招呼\n\n");
  Json state = StreamState();
  EXPECT_EQ(state["status"], "idle");
  EXPECT_TRUE(state.contains("ended_at"));
  EXPECT_FALSE(state.contains("started_at"));
  EXPECT_FALSE(state.contains("last_error"));

  EXPECT_EQ(turns_->GetChatStreamSnapshot(bot_, session_), (Json{{"active", false}}));
  EXPECT_FALSE(chat_->turns().IsStreaming(bot_, session_).value());
  // The agent's history of the next turn is the file's; the request carried the user text.
  EXPECT_NE(base::DumpJson(Json(provider_->Requests().at(0))).find("你好"), std::string::npos);
}

// An answer that thinks inline: the block grows piece by piece, and what the page is shown
// and what is stored is the block once, not the block repeated for every piece.
TEST_F(ChatTurnsTest, InlineThinkingIsShownAndStoredOnce) {
  Build();
  const std::vector<std::string> thought = {"我先", "想一想", "这个问题", "的各个方面，", "再", "给出答案"};
  std::vector<std::string> pieces = {"<think>"};
  std::string block;
  for (const std::string& t : thought) {
    pieces.push_back(t);
    block += t;
  }
  pieces.insert(pieces.end(), {"</think>", "答案是", "四十二。"});
  provider_->Answer(pieces);
  provider_->Answer({SummaryAnswer()});
  ASSERT_TRUE(turns_->SendChatStream("问题", "", bot_, session_, {}));
  ASSERT_TRUE(recorder_.WaitFor("sessions:refresh"));

  std::string shown;
  for (const Json& step : recorder_.Of("chat:step")) {
    if (step.value("type", "") == "thinking" && step.value("toolCallId", "").starts_with("thinking-")) {
      shown = stream::mergeThinking(shown, step.value("content", ""));
    }
  }
  EXPECT_EQ(shown, block);
  auto saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].content, "答案是四十二。");
  std::vector<std::string> stored;
  for (const auto& step : saved[1].steps) {
    if (step.type == "thinking") stored.push_back(step.content);
  }
  EXPECT_EQ(stored, std::vector<std::string>{block});
}

// The moment the page learns a turn ended, a reload must not find it still running: the
// snapshot is read while the end event is being delivered, for an answer and for a failure.
TEST_F(ChatTurnsTest, TheSnapshotIsInactiveWhenThePageSeesTheEnd) {
  Build();
  struct Case {
    std::string end_event;
    std::function<void()> script;
  };
  const std::vector<Case> cases = {
      {"chat:done", [&] { provider_->Answer({"完整的", "答案"}); provider_->Answer({SummaryAnswer()}); }},
      {"chat:error", [&] { provider_->Fail("model exploded"); }},
  };
  for (const Case& c : cases) {
    recorder_.HoldAt(c.end_event);
    struct ReleaseOnExit {
      testing::EventRecorder& r;
      ~ReleaseOnExit() { r.Release(); }
    } release{recorder_};
    const std::string session = MakeSession(bot_).id;
    const size_t refreshed = Count("sessions:refresh");
    c.script();
    ASSERT_TRUE(turns_->SendChatStream("问", "", bot_, session, {}));
    ASSERT_TRUE(recorder_.WaitFor(c.end_event));
    // The turn's thread waits inside the delivery of the end event.
    EXPECT_EQ(turns_->GetChatStreamSnapshot(bot_, session), (Json{{"active", false}})) << c.end_event;
    recorder_.Release();
    // Both ends refresh the sessions, an answer after its summary has taken its reply.
    ASSERT_TRUE(recorder_.WaitFor("sessions:refresh", refreshed + 1));
  }
}

// A second message to a running session stops the first turn quietly: it saves what it had
// with the stop marker and ends beside the new one, whose registration and live state stay.
// Then StopChat ends the second turn with its own "chat:stopped".
TEST_F(ChatTurnsTest, ASecondMessageReplacesTheRunningTurnAndStopChatEndsTheNext) {
  Build();
  provider_->Hold({"部分", "答案"});
  ASSERT_TRUE(turns_->SendChatStream("第一个问题", "", bot_, session_, {}));
  ASSERT_TRUE(provider_->WaitHolding(1));
  FireTimers(0);
  Json snap = turns_->GetChatStreamSnapshot(bot_, session_);
  EXPECT_EQ(snap["active"], true);
  EXPECT_EQ(snap["content"], "部分答案");
  EXPECT_EQ(snap["model"], "openai/gpt-a");
  EXPECT_TRUE(snap["modelCalls"].is_null());
  EXPECT_EQ(StreamState()["status"], "running");

  provider_->Hold({"第二段"});
  ASSERT_TRUE(turns_->SendChatStream("第二个问题", "", bot_, session_, {}));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end", 1));
  ASSERT_TRUE(provider_->WaitHolding(2));
  EXPECT_EQ(Count("chat:stopped"), 0u) << "a replaced turn tells the page nothing";
  auto ends = recorder_.Of("chat:session-done");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (Json{{"botId", bot_}, {"sessionId", session_}, {"stopped", true}}));
  EXPECT_TRUE(chat_->turns().IsStreaming(bot_, session_).value()) << "the new turn stays registered";
  FireTimers(1);
  EXPECT_EQ(turns_->GetChatStreamSnapshot(bot_, session_)["content"], "第二段") << "and keeps its live state";
  EXPECT_TRUE(StoppedOwners().empty()) << "a replacement stops no processes";

  ASSERT_TRUE(chat_->turns().StopChat(bot_, session_));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end", 2));
  auto stopped = recorder_.Of("chat:stopped");
  ASSERT_EQ(stopped.size(), 1u) << "only StopChat's own event";
  EXPECT_EQ(stopped[0]["immediate"], true);
  EXPECT_EQ(StoppedOwners(), std::vector<std::string>{bot_ + ":" + session_ + "!"}) << "forced";
  EXPECT_EQ(recorder_.Of("chat:session-done").back()["stopped"], true);
  EXPECT_EQ(Count("sessions:refresh"), 2u);
  EXPECT_TRUE(turns_->StopAllAndWait(testing::kHangGuard));  // both threads have ended
  EXPECT_FALSE(chat_->turns().IsStreaming(bot_, session_).value());

  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& m : Saved()) saved.emplace_back(m.role, m.content);
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{{"assistant", "第二段\n\n[已停止]"},
                                                                     {"assistant", "部分答案\n\n[已停止]"},
                                                                     {"user", "第一个问题"},
                                                                     {"user", "第二个问题"}}));
  Json state = StreamState();
  EXPECT_EQ(state["status"], "aborted");
  EXPECT_EQ(state["last_error"], "context canceled");
}

// The user's message is on disk when the call returns, whatever its turn thread does; a
// burst of sends to one session stores the messages in the order of the calls.
TEST_F(ChatTurnsTest, TheMessageIsStoredBeforeTheCallReturnsAndABurstKeepsItsOrder) {
  Build();
  for (int i = 0; i < 5; ++i) provider_->Hold({});
  recorder_.HoldAt("chat:stream-start");  // every turn thread waits at its first event
  struct ReleaseOnExit {
    testing::EventRecorder& r;
    ~ReleaseOnExit() { r.Release(); }
  } release{recorder_};
  std::vector<std::string> sent;
  for (int i = 1; i <= 5; ++i) {
    sent.push_back("m-" + std::to_string(i));
    ASSERT_TRUE(turns_->SendChatStreamWithClientMessageID("问题 " + std::to_string(i), "", bot_, session_, {},
                                                          sent.back()));
    std::vector<std::string> stored;
    for (const auto& m : Saved()) stored.push_back(m.id);
    ASSERT_EQ(stored, sent) << "after call " << i;
  }
  recorder_.Release();
  ASSERT_TRUE(chat_->turns().StopChat(bot_, session_));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end", 5));
  EXPECT_TRUE(turns_->StopAllAndWait(testing::kHangGuard));
  std::vector<std::string> stored;
  for (const auto& m : Saved()) stored.push_back(m.id);
  EXPECT_EQ(stored, sent);
}

// A user message that cannot be stored (here a history that cannot be read, so the turn is
// refused before the save) fails the call and starts no turn; an answer that cannot be
// stored still reaches the page, and "chat:error" tells why it was not kept.
TEST_F(ChatTurnsTest, FailedSavesAreReportedNotSwallowed) {
  const fs::path file = SessionDir(bot_, session_) / "messages.json";
  auto damage = [file]() -> Result<Json> {
    EXPECT_TRUE(base::WriteFile(file, "{\"not\": \"a history\"}"));
    return Json{{"ok", true}};
  };
  Build({std::make_shared<FnTool>("damage", [&](const Context&, const Json&) { return damage(); })});
  ASSERT_TRUE(damage());
  Status refused = turns_->SendChatStream("问", "", bot_, session_, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("parse messages"), std::string::npos) << refused.error().text();
  EXPECT_EQ(ReadText(file), "{\"not\": \"a history\"}");
  EXPECT_TRUE(recorder_.Events().empty()) << "no turn started";
  EXPECT_FALSE(chat_->turns().IsStreaming(bot_, session_).value());

  ASSERT_TRUE(base::WriteFile(file, "[]"));
  provider_->CallTools({Call("c1", "damage", Json::object())});
  provider_->Answer({"答案"});
  ASSERT_TRUE(turns_->SendChatStream("问", "", bot_, session_, {}));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end"));
  auto done = recorder_.Of("chat:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], "答案") << "the page still shows the answer";
  EXPECT_FALSE(done[0].contains("messageId"));
  auto errors = recorder_.Of("chat:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["_botId"], bot_);
  EXPECT_EQ(errors[0]["_sessionId"], session_);
  const std::string text = errors[0]["error"];
  EXPECT_NE(text.find("write messages.json: parse messages"), std::string::npos) << text;
}

TEST_F(ChatTurnsTest, AStopBeforeAnyTextSavesNoAnswer) {
  Build();
  provider_->Hold({});
  ASSERT_TRUE(turns_->SendChatStream("问", "", bot_, session_, {}));
  ASSERT_TRUE(provider_->WaitHolding(1));
  ASSERT_TRUE(chat_->turns().StopChat(bot_, session_));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end"));
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0].role, "user");
  EXPECT_EQ(recorder_.Of("chat:session-done").at(0)["stopped"], true);
}

// The code panel reads the task's stored state; a stopped turn must not leave it working.
TEST_F(ChatTurnsTest, AStoppedCodeTurnLeavesItsTaskStopped) {
  auto tasks = std::make_shared<codestate::Manager>(codestate::kDefaultMaxCheckpoints, &clock_);
  code_task_ = [&](const Context& ctx, std::string_view bot_id, std::string_view session_id,
                   const workspace::BotContext* bot, const std::string& turn_id) {
    Context out = tools::WithCodeTaskRecorder(ctx, tasks);
    if (!bot || bot->AgentType != "code") return out;
    out = tools::WithCodeTaskSession(out, codestate::SessionRef{std::string(bot_id), std::string(session_id), "",
                                                                SessionDir(std::string(bot_id), std::string(session_id)).string(),
                                                                bot->RepoPath, turn_id});
    tools::beginCodeTurn(out);
    return out;
  };
  Build();
  const std::string coder = MakeBot("Coder", "code").id;
  const std::string session = MakeSession(coder).id;
  const codestate::SessionRef ref{coder, session, "", SessionDir(coder, session).string(), "", ""};
  provider_->Answer({"not a classification"});  // the preparation's question falls back
  provider_->Hold({});
  ASSERT_TRUE(turns_->SendChatStream("fix the build", "", coder, session, {}));
  ASSERT_TRUE(provider_->WaitHolding(1));
  ASSERT_EQ(tasks->GetState(ref).value().status, "working");

  ASSERT_TRUE(chat_->turns().StopChat(coder, session));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end"));
  ASSERT_TRUE(turns_->StopAllAndWait(testing::kHangGuard));
  codestate::Manager reloaded;
  auto stored = reloaded.GetState(ref);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->status, "stopped");
}

TEST_F(ChatTurnsTest, AFailingAgentEndsTheTurnAsFailed) {
  Build();
  provider_->Fail("model exploded");
  ASSERT_TRUE(turns_->SendChatStream("问", "", bot_, session_, {}));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end"));

  auto names = recorder_.Names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"chat:error", "chat:session-done", "sessions:refresh", "chat:stream-end"}));
  Json err = recorder_.Of("chat:error")[0];
  EXPECT_EQ(err["_botId"], bot_);
  EXPECT_EQ(err["_sessionId"], session_);
  EXPECT_NE(err["error"].get<std::string>().find("model exploded"), std::string::npos) << err;
  EXPECT_EQ(recorder_.Of("chat:session-done")[0]["failed"], true);
  Json state = StreamState();
  EXPECT_EQ(state["status"], "aborted");
  EXPECT_EQ(state["last_error"], err["error"]);
  EXPECT_EQ(Saved().size(), 1u) << "only the user's message";
  EXPECT_EQ(provider_->Requests().size(), 1u) << "no summary after a failure";
}

// An answer that fails after part of it was shown keeps that part as the cut answer: stored
// after the question with the interrupted mark, before the page learns of the failure, with no
// model call recorded for it; the next turn's history holds it as stored. With no visible text
// only the question stays, as after any failure.
TEST_F(ChatTurnsTest, AnAnswerCutAfterSomeTextIsKeptAsTheCutAnswer) {
  Build();
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string kept;  // the stored answer; empty: none
  };
  const std::vector<Case> cases = {
      {"cut after some text", {"前半段，", "还没说完"}, "前半段，还没说完\n\n[已中断]"},
      {"cut after blank text", {"  ", "\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = MakeSession(bot_).id;
    const size_t errors = Count("chat:error");
    const size_t ends = Count("chat:stream-end");
    const size_t answers = Count("chat:done");
    provider_->Cut(c.pieces, "stream ended before message_stop");
    recorder_.HoldAt("chat:error");
    struct ReleaseOnExit {
      testing::EventRecorder& r;
      ~ReleaseOnExit() { r.Release(); }
    } release{recorder_};
    ASSERT_TRUE(turns_->SendChatStreamWithClientMessageID("第一个问题", "", bot_, session, {}, "u-1"));
    ASSERT_TRUE(recorder_.WaitFor("chat:error", errors + 1));
    auto saved = chat_->messages().LoadChatMessages(bot_, session).value();
    recorder_.Release();
    ASSERT_TRUE(recorder_.WaitFor("chat:stream-end", ends + 1));

    const Json error = recorder_.Of("chat:error").back();
    EXPECT_NE(error["error"].get<std::string>().find("stream ended before message_stop"), std::string::npos) << error;
    EXPECT_EQ(recorder_.Of("chat:session-done").back()["failed"], true);
    EXPECT_EQ(Count("chat:done"), answers) << "a cut is no finished answer";
    ASSERT_EQ(saved.size(), c.kept.empty() ? 1u : 2u) << "stored when the page learns of the failure";
    EXPECT_EQ(saved[0].id, "u-1");
    if (c.kept.empty()) continue;
    const chat::ChatMessageRecord& cut = saved[1];
    EXPECT_EQ(cut.role, "assistant");
    EXPECT_EQ(cut.content, c.kept);
    EXPECT_EQ(cut.model, "openai/gpt-a");
    EXPECT_TRUE(cut.modelCalls.empty()) << "no call is recorded as answering";
    EXPECT_EQ(cut.tokensUsed, 0);
    EXPECT_EQ(ReadJson(SessionDir(bot_, session) / "stream_state.json")["status"], "aborted");

    // The next question is asked after the cut answer, as the model last left it.
    provider_->Answer({"接着说完。"});
    provider_->Answer({SummaryAnswer()});
    const size_t asked = provider_->Requests().size();
    ASSERT_TRUE(turns_->SendChatStream("接着说", "", bot_, session, {}));
    ASSERT_TRUE(recorder_.WaitFor("chat:stream-end", ends + 2));
    const std::vector<models::Request> requests = provider_->Requests();
    ASSERT_GT(requests.size(), asked);
    std::vector<std::pair<std::string, std::string>> history;
    for (const models::Message& m : requests[asked].Messages) {
      if (m.Role != "system") history.emplace_back(m.Role, m.Content);
    }
    EXPECT_EQ(history, (std::vector<std::pair<std::string, std::string>>{
                           {"user", "第一个问题"}, {"assistant", c.kept}, {"user", "接着说"}}));
  }
}

// A conversation damaged in its middle: the turn carries every message that reads, the page
// is told what did not, and the summary after the turn reads the same. Its undamaged twin
// carries every message, with nothing said.
TEST_F(ChatTurnsTest, ATurnCarriesEveryMessageOfItsHistoryThatReads) {
  Build();
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged in its middle" : "undamaged");
    const std::string session = MakeSession(bot_).id;
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < 6; ++i) {
      chat::ChatMessageRecord r;
      r.role = i % 2 ? "assistant" : "user";
      r.content = "note " + std::to_string(i);
      ASSERT_TRUE(chat_->messages().SaveChatMessage(bot_, session, r));
      if (!damaged || i != 3) want.emplace_back(r.role, r.content);
    }
    if (damaged) {
      const fs::path file = SessionDir(bot_, session) / "messages.json";
      std::string text = ReadText(file);
      const size_t at = text.find("\"note 3\"");
      ASSERT_NE(at, std::string::npos);
      text[at + 3] = '"';  // a quote inside the text: the record no longer reads
      WriteText(file, text);
    }
    const size_t asked = provider_->Requests().size();
    const size_t starts = Count("chat:stream-start");
    const size_t refreshes = Count("sessions:refresh");
    provider_->Answer({"答案"});
    provider_->Answer({SummaryAnswer()});
    ASSERT_TRUE(turns_->SendChatStream("问题", "", bot_, session, {}));
    ASSERT_TRUE(recorder_.WaitFor("sessions:refresh", refreshes + 1));

    const std::vector<models::Request> requests = provider_->Requests();
    ASSERT_EQ(requests.size(), asked + 2) << "the turn's call and the summary's";
    std::vector<std::pair<std::string, std::string>> sent;
    for (const models::Message& m : requests[asked].Messages) {
      if (m.Role != "system") sent.emplace_back(m.Role, m.Content);
    }
    want.emplace_back("user", "问题");
    EXPECT_EQ(sent, want);
    const Json start = recorder_.Of("chat:stream-start").at(starts);
    if (damaged) {
      EXPECT_NE(start.value("damaged", "").find("1 damaged place"), std::string::npos) << start;
    } else {
      EXPECT_EQ(start, (Json{{"botId", bot_}, {"sessionId", session}}));
    }
    const std::string summarised = base::DumpJson(Json(requests[asked + 1]));
    for (const char* text : {"note 0", "note 5", "答案"}) {
      EXPECT_NE(summarised.find(text), std::string::npos) << "the summary left out " << text;
    }
    EXPECT_EQ(SessionConfig(bot_, session).title, "问候");
  }
}

TEST_F(ChatTurnsTest, WithoutAnAgentOnlyAnErrorIsSentAndBadIdentifiersAreRefused) {
  Build();
  agent_ = nullptr;
  ASSERT_TRUE(turns_->SendChatStream("问", "", bot_, session_, {}));
  EXPECT_EQ(recorder_.Events(), (std::vector<std::pair<std::string, Json>>{
                                    {"chat:error", Json{{"error", "agent not initialized"}}}}));
  EXPECT_FALSE(chat_->turns().IsStreaming(bot_, session_).value());

  for (auto [bot, session] : {std::pair<std::string, std::string>{"../x", session_}, {bot_, "a/b"}, {bot_, ".."}}) {
    EXPECT_FALSE(turns_->SendChatStream("问", "", bot, session, {})) << bot << " " << session;
  }
  EXPECT_EQ(recorder_.Events().size(), 1u);
}

TEST_F(ChatTurnsTest, ATurnWithoutABotOrSessionSavesNothing) {
  Build();
  provider_->Answer({"应用自己的答案"});
  ASSERT_TRUE(turns_->SendChatStream("问", "", "", "", {}));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end"));
  EXPECT_EQ(recorder_.Of("chat:stream-start")[0], (Json{{"botId", ""}, {"sessionId", ""}}));
  EXPECT_EQ(recorder_.Of("chat:done")[0]["content"], "应用自己的答案");
  EXPECT_TRUE(agent_->GetSession("app-default"));

  provider_->Answer({"机器人的答案"});
  ASSERT_TRUE(turns_->SendChatStream("问", "", bot_, "", {}));
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end", 2));
  EXPECT_TRUE(agent_->GetSession("bot-" + bot_));
  EXPECT_TRUE(turns_->StopAllAndWait(testing::kHangGuard));
  EXPECT_EQ(Count("sessions:refresh"), 0u);
  EXPECT_FALSE(fs::exists(SessionDir(bot_, "") / "stream_state.json"));
  EXPECT_EQ(provider_->Requests().size(), 2u) << "no summary without a session";
}

// What the turn's tools find on their context, and the output-folder hook at work.
TEST_F(ChatTurnsTest, TheToolsOfATurnFindItsValues) {
  struct Seen {
    std::string workspace, output, owner, level;
    std::optional<bool> code_mode;
    bool updater = false;
    Result<std::string> moved = std::string();
    std::string output_after;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  const fs::path elsewhere = home_.root() / "elsewhere";
  Build({std::make_shared<FnTool>("inspect", [&](const Context& ctx, const Json&) -> Result<Json> {
    Seen s;
    if (auto* w = workspace::CtxValue<std::string>(ctx, workspace::kWorkspaceDirKey)) s.workspace = *w;
    if (auto* l = workspace::CtxValue<std::string>(ctx, workspace::kSecurityLevelKey)) s.level = *l;
    if (auto* c = workspace::CtxValue<bool>(ctx, workspace::kCodeModeKey)) s.code_mode = *c;
    s.output = workspace::OutputPathFromContext(ctx);
    s.owner = tools::process::processOwnerFromContext(ctx);
    if (auto updater = tools::artifact::ArtifactOutputDirUpdaterFromContext(ctx)) {
      s.updater = true;
      s.moved = updater->SetArtifactOutputDir(ctx, elsewhere.string());
      s.output_after = workspace::OutputPathFromContext(ctx);
    }
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    return Json("ok");
  })});
  Json bot_json = ReadJson(chat::BotDirForUser(user_, bot_) / "bot.json");
  bot_json["securityLevel"] = " strict ";
  chat::testing::WriteText(chat::BotDirForUser(user_, bot_) / "bot.json", bot_json.dump());
  const std::string before = SessionConfig(bot_, session_).outputPath;

  for (const std::string& session : {session_, std::string()}) {
    provider_->CallTools({Call("c1", "inspect")});
    provider_->Answer({"好了"});
    if (!session.empty()) provider_->Answer({SummaryAnswer()});
    ASSERT_TRUE(turns_->SendChatStream("看看", "", bot_, session, {}));
    ASSERT_TRUE(recorder_.WaitFor(session.empty() ? "chat:stream-end" : "sessions:refresh"));
  }
  ASSERT_TRUE(recorder_.WaitFor("chat:stream-end", 2));
  ASSERT_EQ(seen.size(), 2u);
  // A bot session: every value, and the hook that moves the session's output folder.
  EXPECT_EQ(seen[0].workspace, chat::BotRuntimeDirForUser(user_, bot_).string());
  EXPECT_EQ(seen[0].level, "strict");
  ASSERT_TRUE(seen[0].code_mode);
  EXPECT_FALSE(*seen[0].code_mode);
  EXPECT_EQ(seen[0].output, before);
  EXPECT_EQ(seen[0].owner, bot_ + ":" + session_);
  ASSERT_TRUE(seen[0].updater);
  ASSERT_TRUE(seen[0].moved) << seen[0].moved.error().text();
  EXPECT_EQ(*seen[0].moved, elsewhere.string());
  EXPECT_EQ(seen[0].output_after, elsewhere.string()) << "the rest of the turn writes there";
  EXPECT_EQ(SessionConfig(bot_, session_).outputPath, elsewhere.string()) << "and so do later turns";
  // A bot without a session: the bot's values but no hook and no output folder.
  EXPECT_EQ(seen[1].workspace, seen[0].workspace);
  EXPECT_FALSE(seen[1].updater);
  EXPECT_EQ(seen[1].output, "");
  EXPECT_EQ(seen[1].owner, bot_ + ":");
}

// Strict in Settings (the level every command tool is built with) reaches the special
// assistants, whose shipped "open" is no choice of the user's; a level the user set in the
// bot editor still wins.
TEST_F(ChatTurnsTest, SettingsLevelReachesTheSpecialAssistantsUnlessTheUserSetOne) {
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  auto run = std::make_shared<tools::system::SystemRunTool>("strict", [] { return std::string("strict"); });
  std::mutex mu;
  std::vector<Json> results;
  Build({std::make_shared<FnTool>("system_run", [&](const Context& ctx, const Json& args) -> Result<Json> {
    Result<Json> r = run->Execute(ctx, args);
    std::lock_guard lock(mu);
    results.push_back(r ? *r : Json(r.error().text()));
    return r;
  })});
  const std::string schedule(specialassistants::kScheduleAssistantID);
  auto set_level = [&](const std::string& id, std::string level) {
    chat::UpdateBotParams p;
    p.id = id;
    p.fields.name = "Bot";
    p.fields.securityLevel = std::move(level);
    ASSERT_TRUE(chat_->bots().UpdateBot(p));
  };
  struct Case {
    const char* label;
    std::string bot;
    std::optional<std::string> user_level;  // set in the editor before the turn
    bool blocked;
  } cases[] = {
      {"schedule assistant as shipped", schedule, std::nullopt, true},
      {"ordinary bot without a level", bot_, std::nullopt, true},
      {"schedule assistant the user set to open", schedule, "open", false},
      {"schedule assistant back to Settings", schedule, "", true},
  };
  size_t turns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.user_level) set_level(c.bot, *c.user_level);
    const std::string session = MakeSession(c.bot).id;
    provider_->CallTools({Call("c1", "system_run", Json{{"command", "su -c 'true'"}})});
    provider_->Answer({"好了"});
    provider_->Answer({SummaryAnswer()});
    ASSERT_TRUE(turns_->SendChatStream("run it", "", c.bot, session, {}));
    ASSERT_TRUE(recorder_.WaitFor("sessions:refresh", ++turns));
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), turns);
    const Json& r = results.back();
    EXPECT_EQ(r.value("blocked", false), c.blocked) << r;
    if (!c.blocked) {
      EXPECT_EQ(r["exitCode"], 0) << r;
    }
  }
}

TEST_F(ChatTurnsTest, PartsWithABlankTextSaveTheirPlainTextUnderTheTrimmedClientIdentifier) {
  Build();
  provider_->Answer({"看到了"});
  provider_->Answer({SummaryAnswer()});
  models::MessagePart part;
  part.Type = "text";
  part.Text = "请看这段文字";
  ASSERT_TRUE(turns_->SendChatStreamWithPartsAndClientMessageID("  ", "", bot_, session_, {}, {part}, " cid-1 "));
  ASSERT_TRUE(recorder_.WaitFor("sessions:refresh"));
  auto saved = Saved();
  ASSERT_GE(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "cid-1");
  EXPECT_EQ(saved[0].content, models::PartsToPlainText({part}));
  ASSERT_EQ(saved[0].parts.size(), 1u);
}

TEST_F(ChatTurnsTest, SendChatRunsABlockingTurnOfTheApplicationSession) {
  Build({std::make_shared<FnTool>("lookup", [](const Context&, const Json&) -> Result<Json> { return Json("ok"); })});
  provider_->CallTools({Call("c1", "lookup")});
  provider_->Answer({"阻塞的答案"});
  auto r = turns_->SendChat(Context::Background(), "问");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["content"], "阻塞的答案");
  EXPECT_EQ((*r)["model"], "openai/gpt-a");
  EXPECT_EQ((*r)["modelCalls"].size(), 1u) << "one entry per model";
  EXPECT_EQ((*r)["tokensUsed"], 24);
  ASSERT_FALSE((*r)["steps"].empty());
  for (const Json& step : (*r)["steps"]) {
    std::vector<std::string> keys;
    for (const auto& item : step.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "content", "phase", "meta", "toolName", "toolParams",
                                               "toolCallId", "intent"}));
  }
  EXPECT_TRUE(agent_->GetSession("app-default"));
  EXPECT_TRUE(recorder_.Events().empty()) << "nothing emitted";

  provider_->Fail("down");
  auto failed = turns_->SendChat(Context::Background(), "问");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("agent error: ")) << failed.error().text();
  agent_ = nullptr;
  EXPECT_EQ(turns_->SendChat(Context::Background(), "问").error().text(), "agent not initialized");
}

// An answer is saved as soon as it is complete: the compaction after it (work that grows
// with the conversation, and a model call) is still running while the answer is already
// stored, so a quit that cannot wait for that work loses no answer. The quit then ends the
// compaction, and the answer stays stored once.
TEST_F(ChatTurnsTest, TheAnswerIsSavedBeforeTheCompactionThatFollowsIt) {
  session_settings_.CompactTrigger = 1;  // every answer is followed by a compaction
  session_settings_.PreserveRecent = 1;
  Build();
  for (const char* role : {"user", "assistant", "user", "assistant"}) {
    chat::ChatMessageRecord r;
    r.role = role;
    r.content = std::string("earlier ") + role;
    ASSERT_TRUE(chat_->messages().SaveChatMessage(bot_, session_, r));
  }
  provider_->Answer({"答", "案"});
  provider_->Hold({});  // the compaction's summary call
  ASSERT_TRUE(turns_->SendChatStream("问", "", bot_, session_, {}));
  ASSERT_TRUE(provider_->WaitHolding(1)) << "no compaction followed the answer";
  std::vector<chat::ChatMessageRecord> saved = Saved();
  ASSERT_EQ(saved.size(), 6u);
  EXPECT_EQ(saved[4].content, "问");
  EXPECT_EQ(saved.back().role, "assistant");
  EXPECT_EQ(saved.back().content, "答案") << "the answer waited for the compaction";

  EXPECT_TRUE(turns_->StopAllAndWait(testing::kHangGuard));
  saved = Saved();
  EXPECT_EQ(std::count_if(saved.begin(), saved.end(), [](const auto& r) { return r.content == "答案"; }), 1);
  EXPECT_EQ(saved.size(), 6u);
}

TEST_F(ChatTurnsTest, ShutdownStopsEveryTurnAndWaitsForItsEnd) {
  Build();
  const std::string other = MakeSession(bot_).id;
  provider_->Hold({"甲"});
  provider_->Hold({"乙"});
  ASSERT_TRUE(turns_->SendChatStream("一", "", bot_, session_, {}));
  ASSERT_TRUE(turns_->SendChatStream("二", "", bot_, other, {}));
  ASSERT_TRUE(provider_->WaitHolding(2));
  EXPECT_TRUE(turns_->StopAllAndWait(testing::kHangGuard));
  // Both ended whole before the wait returned: nothing told the page they were stopped.
  EXPECT_EQ(Count("chat:stream-end"), 2u);
  EXPECT_EQ(Count("chat:stopped"), 0u);
  EXPECT_EQ(StreamState()["status"], "aborted");
  // Later messages start nothing.
  EXPECT_FALSE(turns_->SendChatStream("三", "", bot_, session_, {}));
  EXPECT_FALSE(chat_->turns().IsStreaming(bot_, session_).value());
}

}  // namespace
}  // namespace kelvanto::chatturn
