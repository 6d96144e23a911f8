// The post-turn summary: title and description under the name lock, the daily memory note,
// the live-session fallback, and "sessions:refresh" whatever happened.
#include <gtest/gtest.h>

#include "base/files.h"
#include "chat/layout.h"
#include "chatturn/post_turn.h"
#include "chatturn/turn_test_fixture.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chatturn {
namespace {

using base::Json;
namespace fs = std::filesystem;
using chat::testing::ReadText;
using chat::testing::WriteText;

// The three keys are the ones the summary reads out of the model's answer. An empty value stands
// for a model that had nothing to say on that point, and the tests use it to see what stays
// untouched.
std::string Summary(std::string title, std::string desc, std::string note) {
  return Json{{"title", title}, {"desc", desc}, {"daily_note", note}}.dump();
}

class PostTurnTest : public testing::ChatTurnTest {
 protected:
  PostTurnTest() {
    Build();
    bot_ = MakeBot().id;
    session_ = MakeSession(bot_, "原标题").id;
  }
  // Stores one question and one answer, which is enough for the summary to read the stored
  // conversation; a single message is not. A failed ASSERT_TRUE leaves only this helper, and the
  // test that called it goes on.
  void Exchange(const std::string& bot, const std::string& session) {
    for (const char* role : {"user", "assistant"}) {
      chat::ChatMessageRecord r;
      r.role = role;
      r.content = std::string(role) + " says hi";
      ASSERT_TRUE(chat_->messages().SaveChatMessage(bot, session, r));
    }
  }
  chat::ChatSessionConfig Session(const std::string& bot, const std::string& session) {
    return SessionConfig(bot, session);
  }
  // The date in the name comes from the fixture's clock, so a test that moves the clock past
  // midnight would have to look for another file.
  fs::path Memory(const std::string& bot) const { return chat::BotDirForUser(user_, bot) / "memory" / "2026-05-01.md"; }
  // The default key names no live session, so a test that leaves it out depends on the stored
  // messages alone. The call returns when the summary is done, so its effects can be checked on
  // the next line.
  void Summarize(const std::string& bot, const std::string& session, const std::string& key = "none") {
    summary_.postTurnSummarize(Context::Background(), bot, session, key);
  }

  // Members are initialised before the constructor's body, so chat_ must be set before Build()
  // runs. The agent is fetched through the lambda instead, which lets a test replace or clear
  // agent_ later and have the next summary see it.
  PostTurnSummary summary_{*chat_, [this] { return agent_; }, clock_};
  std::string bot_, session_;
};

TEST_F(PostTurnTest, TwoTurnsOfOneDayAppendTwoNotesAndTheTitleFollows) {
  Exchange(bot_, session_);
  // The answer has to be scripted before Summarize, which asks the model during the call.
  provider_->Answer({Summary("第一个标题", "第一个描述", "第一条笔记")});
  Summarize(bot_, session_);
  // The first note is headed 10:00, so 90 minutes later gives 11:30 on the same day, and both
  // notes land in one file.
  clock_.Advance(std::chrono::minutes(90));
  provider_->Answer({Summary("第二个标题", "", "第二条笔记")});
  Summarize(bot_, session_);

  // Each entry ends with a blank line, so the second heading follows the first note without any
  // separator of its own.
  EXPECT_EQ(ReadText(Memory(bot_)), "### 10:00\n第一条笔记\n\n### 11:30\n第二条笔记\n\n");
  auto s = Session(bot_, session_);
  EXPECT_EQ(s.title, "第二个标题");
  EXPECT_EQ(s.desc, "第一个描述") << "an empty description keeps the stored one";
  EXPECT_EQ(recorder_.Of("sessions:refresh").size(), 2u);
  // The summary read the stored conversation.
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The text comes from the messages Exchange saved, so finding it in the request shows that the
  // stored conversation was sent.
  EXPECT_NE(base::DumpJson(Json(requests[0])).find("user says hi"), std::string::npos);
}

TEST_F(PostTurnTest, ALockedNameKeepsItsTitle) {
  Exchange(bot_, session_);
  chat::UpdateSessionParams lock;
  lock.bot_id = bot_;
  lock.session_id = session_;
  lock.title = "我的名字";
  lock.desc = "旧描述";
  lock.name_locked = true;
  ASSERT_TRUE(chat_->sessions().UpdateChatSession(lock));

  provider_->Answer({Summary("新标题", "", "")});
  Summarize(bot_, session_);
  EXPECT_EQ(Session(bot_, session_).title, "我的名字");
  EXPECT_EQ(Session(bot_, session_).desc, "旧描述") << "nothing changes without a description";

  // The lock covers the title only: with a description in the answer, the description is replaced
  // while the title stays.
  provider_->Answer({Summary("新标题", "新描述", "")});
  Summarize(bot_, session_);
  EXPECT_EQ(Session(bot_, session_).title, "我的名字");
  EXPECT_EQ(Session(bot_, session_).desc, "新描述");
  EXPECT_TRUE(Session(bot_, session_).name_locked);
  EXPECT_FALSE(fs::exists(Memory(bot_))) << "an empty note writes no memory entry";
}

TEST_F(PostTurnTest, TooFewStoredMessagesFallBackToTheLiveSession) {
  chat::ChatMessageRecord only;
  only.role = "user";
  only.content = "unsaved answer follows";
  ASSERT_TRUE(chat_->messages().SaveChatMessage(bot_, session_, only));
  // The live session must be seeded under the same key that Summarize gets, or the fallback would
  // find nothing.
  const std::string key = AgentSessionKey(bot_, session_);
  std::vector<models::Message> live(2);
  live[0].Role = "user";
  live[0].Content = "live question";
  live[1].Role = "assistant";
  live[1].Content = "live answer";
  agent_->GetOrCreateSessionWithContext(key, "", nullptr, live);
  provider_->Answer({Summary("来自会话", "d", "")});
  Summarize(bot_, session_, key);
  EXPECT_EQ(Session(bot_, session_).title, "来自会话");
  EXPECT_NE(base::DumpJson(Json(provider_->Requests().at(0))).find("live answer"), std::string::npos);

  // A rebuilt agent has no sessions: no summary, and the page still reloads the list.
  agent_->ResetSession(key);
  Summarize(bot_, session_, key);
  // The count is still 1, so the second call asked the model nothing, while the refresh count
  // below went from 1 to 2.
  EXPECT_EQ(provider_->Requests().size(), 1u);
  EXPECT_EQ(recorder_.Of("sessions:refresh").size(), 2u);

  // With no agent at all the fallback has nowhere to look; the call must still return and send its
  // refresh.
  agent_ = nullptr;
  Summarize(bot_, session_, key);
  EXPECT_EQ(recorder_.Of("sessions:refresh").size(), 3u);
}

TEST_F(PostTurnTest, AManagedCodeProjectGetsTitleAndDescriptionButNoDailyNote) {
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  const fs::path code_dir = Special() / std::string(specialassistants::kCodeAssistantID);
  // This entry is what ties the bot id pb-1 to a project; the test makes no ordinary bot of that
  // name.
  WriteText(code_dir / "projects" / "projects.json",
            Json{{"version", 1},
                 {"projects", Json::array({Json{{"id", "p-1"}, {"bot_id", "pb-1"}, {"name", "Site"},
                                                {"repo_path", UserDir().string()}}})}}
                .dump());
  const std::string session = MakeSession("pb-1").id;
  ASSERT_FALSE(session.empty());
  Exchange("pb-1", session);
  provider_->Answer({Summary("代码任务", "修复构建", "不应写入")});
  Summarize("pb-1", session);
  EXPECT_EQ(Session("pb-1", session).title, "代码任务");
  EXPECT_EQ(Session("pb-1", session).desc, "修复构建");
  // Both places are checked: the project bot's own folder and the code assistant's folder that
  // holds the project list.
  EXPECT_FALSE(fs::exists(Memory("pb-1")));
  EXPECT_FALSE(fs::exists(code_dir / "memory" / "2026-05-01.md"));
}

}  // namespace
}  // namespace kelvanto::chatturn
