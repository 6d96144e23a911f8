#include "channels/channel_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "chat/chat_test_fixture.h"
#include "chat/ids.h"
#include "chat/layout.h"

namespace kelvanto::channels {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ChannelHandlerTest : public chat::testing::ChatTest {
 protected:
  ChannelHandlerTest() {
    chat::CreateBotParams p;
    p.name = "B";
    auto bot = chat_->bots().CreateBot(p);
    EXPECT_TRUE(bot) << bot.error().text();
    bot_ = bot ? bot->id : "";
    bot_dir_ = chat::BotDirForUser(user_, bot_);
  }
  ChannelHandlers Handlers(std::function<std::shared_ptr<agent::Agent>()> agent = {}) {
    ChannelHandlerDeps d;
    d.chat = chat_.get();
    d.agent = std::move(agent);
    d.clock = &clock_;
    return ChannelHandlers(std::move(d));
  }
  fs::path SessionDir(const std::string& id) { return chat::BotSessionDirForUser(user_, bot_, id); }
  Json Session(const std::string& id) { return Json::parse(*base::ReadFile(SessionDir(id) / "session.json")); }

  std::string bot_;
  fs::path bot_dir_;
};

TEST_F(ChannelHandlerTest, WithoutAnAgentEveryMessageFailsAndNothingIsCreated) {
  auto h = Handlers();
  for (const char* text : {"你好", "/new", "/list", "/choice x"}) {
    auto r = h.Handle(Context::Background(), bot_, bot_dir_, "s1", "Ann", text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "agent not initialized");
  }
  EXPECT_FALSE(fs::exists(SessionDir("ch-s1")));
}

TEST_F(ChannelHandlerTest, ChannelSessionsAreCreatedOnceAndSenderIdsCannotLeaveTheSessionsFolder) {
  auto h = Handlers();
  ASSERT_TRUE(h.ensureChannelSession(bot_, "ch-s1", ""));
  Json s = Session("ch-s1");
  EXPECT_EQ(s["title"], "ch-s1");  // no nickname: the identifier
  EXPECT_EQ(s["desc"], "来自渠道的对话");
  EXPECT_EQ(s["model"], "openai/gpt-a");
  EXPECT_EQ(s["created_at"], s["updated_at"]);
  ASSERT_TRUE(h.ensureChannelSession(bot_, "ch-s1", "Other"));
  EXPECT_EQ(Session("ch-s1")["title"], "ch-s1");  // an existing session is left alone

  EXPECT_FALSE(h.ensureChannelSession(bot_, "ch-../../../escaped", "x"));
  EXPECT_FALSE(fs::exists(chat::BotSessionsDirForUser(user_, bot_).parent_path().parent_path() / "escaped"));
}

TEST_F(ChannelHandlerTest, NewClosesOffTheBoundSessionAndTwoInOneSecondShareTheirId) {
  auto h = Handlers();
  ASSERT_TRUE(h.ensureChannelSession(bot_, "ch-s1", "Ann"));
  std::string text;
  for (int i = 0; i < 4; ++i) text += "一二三四五六七八九十";
  chat::ChatMessageRecord m;
  m.role = "user";
  m.content = text;
  ASSERT_TRUE(chat_->messages().SaveChatMessage(bot_, "ch-s1", m));

  const int64_t secs = base::UnixMilli(clock_.Now()) / 1000;
  const std::string next = "ch-s1--" + std::to_string(secs);
  EXPECT_EQ(h.handleChannelCommandNew(bot_, "s1", "Ann"),
            "✅ 当前对话已归档。新对话已创建 (ID: " + next + ")，请继续发送消息。");
  EXPECT_EQ(Session("ch-s1")["title"], "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(Session("ch-s1")["desc"], "1 条消息");
  EXPECT_EQ(h.getChannelSenderSession(bot_, "s1"), next);

  // Within the same second: the same identifier, found present, bound again.
  EXPECT_THAT(h.handleChannelCommandNew(bot_, "s1", "Ann"), HasSubstr("(ID: " + next + ")"));
  EXPECT_EQ(Session(next)["desc"], "来自渠道的对话");  // empty history: not closed off
  EXPECT_EQ(h.getChannelSenderSession(bot_, "s1"), next);
  EXPECT_EQ(h.getChannelSenderSession(bot_, "s2"), "ch-s2");
}

// The platform's sender ids are outside text; each must still get a session of its own that a
// later message (and a restart) finds again, and ids earlier versions could store keep theirs.
TEST_F(ChannelHandlerTest, EverySenderIdMapsToOneStableSessionThatCanBeStored) {
  auto h = Handlers();
  const std::string long_valid(125, 'x');
  const std::vector<std::string> senders = {
      "zhang.san", "user@corp.com", "名字", "$:LWCP_v1:$abc+/=", "$:LWCP_v1:$abd+/=", "Ann Lee", "../../etc",
      "staff-1",   long_valid,      ""};
  std::set<std::string> ids;
  for (const std::string& sender : senders) {
    const std::string id = ChannelSessionID(sender);
    EXPECT_TRUE(chat::IsValidIdentifier(id)) << sender << " -> " << id;
    EXPECT_EQ(ChannelSessionID(sender), id) << sender;
    EXPECT_EQ(h.getChannelSenderSession(bot_, sender), id) << sender;
    ids.insert(id);
    ASSERT_TRUE(h.ensureChannelSession(bot_, id, "Nick", sender)) << sender;
    EXPECT_EQ(Session(id).value("channel_sender", ""), sender) << sender;

    const std::string fresh = ChannelNewSessionID(sender, 1700000000);
    EXPECT_TRUE(chat::IsValidIdentifier(fresh)) << sender << " -> " << fresh;
    EXPECT_NE(fresh, id) << sender;
  }
  EXPECT_EQ(ids.size(), senders.size()) << "two senders share a session";

  // Ids that were already valid keep what earlier versions stored; the others stay readable.
  EXPECT_EQ(ChannelSessionID("staff-1"), "ch-staff-1");
  EXPECT_EQ(ChannelNewSessionID("staff-1", 1700000000), "ch-staff-1--1700000000");
  EXPECT_EQ(ChannelSessionID(long_valid), "ch-" + long_valid);
  EXPECT_TRUE(ChannelSessionID("zhang.san").starts_with("ch-zhang_san-"));
  EXPECT_TRUE(ChannelSessionID("$:LWCP_v1:$abc+/=").starts_with("ch-LWCP_v1_abc-"));
  EXPECT_FALSE(fs::exists(chat::BotSessionsDirForUser(user_, bot_).parent_path().parent_path() / "etc"));

  // "/new" for such a sender makes a stored session too and binds the sender to it.
  const std::string reply = h.handleChannelCommandNew(bot_, "user@corp.com", "Bo");
  const std::string next = h.getChannelSenderSession(bot_, "user@corp.com");
  EXPECT_THAT(reply, HasSubstr("(ID: " + next + ")"));
  EXPECT_EQ(Session(next)["channel_sender"], "user@corp.com");
}

// A sender may pick an id that spells another sender's session (their hashed id, their "/new"
// session): every id, default or "/new", belongs to one sender only.
TEST(ChannelSessionIDTest, NoSenderCanSpellAnotherSendersSession) {
  const std::string long_valid(125, 'x');
  std::vector<std::string> senders = {"a b", "alice", "名字", "zhang.san", "-", "staff-1", "a--1", long_valid};
  // Each id of those, less its "ch-", taken as a sender of its own.
  const size_t first = senders.size();
  for (size_t i = 0; i < first; ++i) {
    senders.push_back(ChannelSessionID(senders[i]).substr(3));
    senders.push_back(ChannelNewSessionID(senders[i], 1797381305).substr(3));
  }
  // What earlier versions gave the first two of these.
  EXPECT_EQ(senders[first], "a_b-c8687a08aa5d6ed2");
  EXPECT_EQ(ChannelSessionID("a_b-c8687a08aa5d6ed2").substr(3, 4), "a_b-");
  std::map<std::string, std::string> owner;
  for (const std::string& sender : senders) {
    for (const std::string& id : {ChannelSessionID(sender), ChannelNewSessionID(sender, 1797381305),
                                  ChannelNewSessionID(sender, 1797381306)}) {
      EXPECT_TRUE(chat::IsValidIdentifier(id)) << sender << " -> " << id;
      auto [it, fresh] = owner.emplace(id, sender);
      EXPECT_TRUE(fresh || it->second == sender) << id << " is both " << it->second << "'s and " << sender << "'s";
    }
  }
  EXPECT_EQ(ChannelSessionID("alice"), "ch-alice");
  EXPECT_NE(ChannelSessionID("alice-1797381305"), ChannelNewSessionID("alice", 1797381305));
  EXPECT_EQ(ChannelSessionID("alice-1797381305"), "ch-alice-1797381305");
  // A sender with nothing readable keeps the id earlier versions stored for it.
  EXPECT_EQ(ChannelSessionID("名字"), "ch-" + base::Sha256Hex("名字").substr(0, 16));
}

TEST_F(ChannelHandlerTest, ListAndChoiceOverEveryBotSession) {
  auto h = Handlers();
  EXPECT_EQ(h.handleChannelCommandList(bot_), "暂无对话记录。");
  auto desktop = chat_->sessions().CreateChatSession(chat::CreateSessionParams{bot_, "桌面", ""});
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(h.ensureChannelSession(bot_, "ch-s1", "Ann"));
  std::string list = h.handleChannelCommandList(bot_);
  EXPECT_THAT(list, ::testing::StartsWith("📋 共 2 个对话：\n1. **"));
  EXPECT_THAT(list, HasSubstr("**桌面** (ID: " + desktop->id + ")\n   "));
  EXPECT_THAT(list, HasSubstr("**Ann** (ID: ch-s1)\n   来自渠道的对话 | "));

  EXPECT_EQ(h.handleChannelCommandChoice(bot_, "s1", desktop->id),
            "✅ 已切换到对话「桌面」(ID: " + desktop->id + ")");
  EXPECT_EQ(h.getChannelSenderSession(bot_, "s1"), desktop->id);
  EXPECT_EQ(h.handleChannelCommandChoice(bot_, "s1", "CH-S1"), "❌ 对话 CH-S1 不存在。使用 /list 查看可用对话。");
  EXPECT_EQ(h.getChannelSenderSession(bot_, "s1"), desktop->id);  // unchanged
}

TEST_F(ChannelHandlerTest, TheSessionsMcpSelectionIsCleanedAndStoredBack) {
  auto h = Handlers();
  ASSERT_TRUE(h.ensureChannelSession(bot_, "ch-s1", "Ann"));
  // A new channel session has no selection: an ordinary bot's default, written back.
  auto chosen = h.channelSessionMcpServers(bot_, "ch-s1");
  EXPECT_EQ(chosen, chat_->sessions().DefaultMcpServersForNewSession(bot_, false));
  EXPECT_FALSE(chosen.empty());
  EXPECT_EQ(Session("ch-s1")["mcpServers"].get<std::vector<std::string>>(), chosen);

  Json s = Session("ch-s1");
  s["mcpServers"] = Json::array({" filesystem ", "gone", "filesystem"});
  ASSERT_TRUE(base::WriteFile(SessionDir("ch-s1") / "session.json", s.dump(2)));
  EXPECT_THAT(h.channelSessionMcpServers(bot_, "ch-s1"), ElementsAre("filesystem"));
  EXPECT_THAT(Session("ch-s1")["mcpServers"].get<std::vector<std::string>>(), ElementsAre("filesystem"));
  EXPECT_TRUE(h.channelSessionMcpServers(bot_, "missing").empty());
  EXPECT_TRUE(h.channelSessionMcpServers(" ", "ch-s1").empty());
}

}  // namespace
}  // namespace kelvanto::channels
