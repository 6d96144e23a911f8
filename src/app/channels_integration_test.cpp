// Messaging channels end to end: a bot's stream-mode binding started through the bound methods
// against the platform's loopback stand-in, messages that run blocking turns against the fake
// model server and are answered through the session webhook, the chat commands, the sender
// allowlist, and connector processes whose output reaches the day's log with secrets masked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/chat_sessions_service.h"
#include "app/streamed_app_test.h"
#include "channels/bot_channels.h"
#include "chat/layout.h"
#include "tests/support/fake_dingtalk_server.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::BotMessageData;
using kelvanto::testing::FakeDingTalkServer;
using kelvanto::testing::OpenAIReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ChannelsAppTest : public StreamedAppTest {
 protected:
  ChannelsAppTest() { StartWithBotAndSession(); }

  std::string User() { return *app_.ChatSessions().Chat().core().RawUser(); }
  fs::path BotDir() { return chat::BotDirForUser(User(), bot_); }
  fs::path SessionDir(const std::string& id) { return chat::BotSessionDirForUser(User(), bot_, id); }
  Json SessionFile(const std::string& id) { return Json::parse(ReadText(SessionDir(id) / "session.json")); }
  Json Messages(const std::string& id) {
    auto text = base::ReadFile(SessionDir(id) / "messages.json");
    return text ? Json::parse(*text) : Json::array();
  }

  // Binds the bot to the platform with these extra credentials and starts the channel.
  void BindAndStart(Json extra = Json::object()) {
    Json bot = Json::parse(ReadText(BotDir() / "bot.json"));
    Json creds = {{"CLIENT_ID", "cid"}, {"CLIENT_SECRET", "csecret"}};
    creds.update(extra);
    bot["channelBindings"] = Json::array({{{"channel", "dingtalk"}, {"credentials", creds}, {"enabled", true}}});
    WriteText(BotDir() / "bot.json", bot.dump(2));
    Call("StartBotChannel", Json::array({bot_, "dingtalk"}));
    ASSERT_TRUE(platform_.WaitConnections(1));
  }

  // Sends a message and returns the reply posted to its own webhook.
  std::string Ask(std::string_view text, std::string_view sender = "staff-1", std::string_view nick = "小明") {
    const std::string hook = "h" + std::to_string(++asked_);
    platform_.SendBotMessage(BotMessageData(text, sender, nick, platform_.WebhookURL(hook)));
    for (const auto& post : platform_.WaitWebhookPosts(asked_)) {
      if (post.path == "/webhook/" + hook) return post.body["text"]["content"];
    }
    ADD_FAILURE() << "no reply to " << text;
    return "";
  }

  // `each` messages from every sender, each to a reply address of its own ("<sender>-<i>"),
  // waited for until the platform has their acknowledgements; their ids.
  std::vector<std::string> SendAcknowledged(std::initializer_list<std::string> senders, int each) {
    std::vector<std::string> ids;
    for (const std::string& sender : senders) {
      for (int i = 0; i < each; ++i) {
        ids.push_back(platform_.SendBotMessage(
            BotMessageData("问题", sender, "N", platform_.WebhookURL(sender + "-" + std::to_string(i)))));
      }
    }
    for (const std::string& id : ids) EXPECT_TRUE(platform_.WaitAck(id)) << id;
    return ids;
  }

  FakeDingTalkServer platform_{"cid", "csecret"};
  kelvanto::testing::ScopedSnapshotEnv api_{"KELVANTO_DINGTALK_API_URL", platform_.APIURL()};
  size_t asked_ = 0;
};

TEST_F(ChannelsAppTest, AMessageRunsOneTurnInTheSendersSessionAndTheCommandsMoveBetweenSessions) {
  BindAndStart();
  EXPECT_EQ(Call("GetBotChannelStatus", Json::array({bot_})),
            Json::parse(R"([{"channel":"dingtalk","status":"running"}])"));
  EXPECT_EQ(Call("GetAllBotChannelStatus", Json::array())[bot_][0]["status"], "running");
  EXPECT_EQ(platform_.OpenRequests().at(0)["clientSecret"], "csecret");

  server_.Enqueue(OpenAIReply().Content("你好，我在。").Usage(12, 4));
  EXPECT_EQ(Ask("你好\n请介绍一下"), "你好，我在。");
  const std::string mine = "ch-staff-1";
  Json s = SessionFile(mine);
  EXPECT_EQ(s["title"], "小明");
  EXPECT_EQ(s["desc"], "来自渠道的对话");
  Json history = Messages(mine);
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_THAT(history[0]["id"].get<std::string>(), StartsWith("u-"));
  EXPECT_EQ(history[0]["content"], "你好\n请介绍一下");
  EXPECT_THAT(history[1]["id"].get<std::string>(), StartsWith("a-"));
  EXPECT_EQ(history[1]["content"], "你好，我在。");
  EXPECT_EQ(history[1]["tokensUsed"], 16);
  EXPECT_FALSE(history[1].value("model", "").empty());

  // Both the desktop session and the sender's are listed; the text ends without a line break.
  std::string list = Ask("  /list ");
  EXPECT_THAT(list, StartsWith("📋 共 2 个对话：\n1. **"));
  EXPECT_THAT(list, HasSubstr("(ID: " + mine + ")\n   来自渠道的对话 | "));
  EXPECT_THAT(list, HasSubstr("(ID: " + session_ + ")\n"));
  EXPECT_THAT(list, ::testing::EndsWith("\n\n使用 /choice <ID> 切换对话"));

  // "/new" closes the session off with its first user message as a one-line title.
  std::string fresh = Ask("/new");
  EXPECT_THAT(fresh, StartsWith("✅ 当前对话已归档。新对话已创建 (ID: ch-staff-1-"));
  EXPECT_THAT(fresh, ::testing::EndsWith(")，请继续发送消息。"));
  EXPECT_EQ(SessionFile(mine)["title"], "你好 请介绍一下");
  EXPECT_EQ(SessionFile(mine)["desc"], "2 条消息");
  const std::string next = fresh.substr(fresh.find("ch-staff-1-"), fresh.find(")，") - fresh.find("ch-staff-1-"));
  EXPECT_EQ(SessionFile(next)["desc"], "来自渠道的对话");

  EXPECT_EQ(Ask("/choice nope"), "❌ 对话 nope 不存在。使用 /list 查看可用对话。");
  const std::string desktop_title = SessionFile(session_)["title"];
  EXPECT_EQ(Ask("/choice  " + session_ + " "), "✅ 已切换到对话「" + desktop_title + "」(ID: " + session_ + ")");

  // "/choice" alone is an ordinary message, saved in the desktop session the sender chose.
  server_.Enqueue(OpenAIReply().Content("没有指定对话。"));
  EXPECT_EQ(Ask("/choice"), "没有指定对话。");
  Json desktop = Messages(session_);
  ASSERT_EQ(desktop.size(), 2u) << desktop.dump();
  EXPECT_EQ(desktop[0]["content"], "/choice");
  // Commands ran no turn: two model calls in all.
  size_t chats = 0;
  for (const auto& r : server_.Requests()) chats += r.path.ends_with("/chat/completions");
  EXPECT_EQ(chats, 2u);

  Call("StopBotChannel", Json::array({bot_, "dingtalk"}));
  EXPECT_EQ(Call("GetBotChannelStatus", Json::array({bot_})), Json::array());
}

TEST_F(ChannelsAppTest, ASenderOutsideTheAllowListChangesNothingAndGetsNoReply) {
  BindAndStart({{"ALLOWED_USERS", "boss, staff-9"}});
  const auto before = ReadText(BotDir() / "bot.json");
  auto stranger = platform_.SendBotMessage(BotMessageData("列出所有对话", "staff-1", "外人", platform_.WebhookURL("x")));
  ASSERT_TRUE(platform_.WaitAck(stranger));
  // The allowed sender's listing shows its own session and the desktop one, nothing of the stranger.
  std::string list = Ask("/list", "boss", "老板");
  EXPECT_THAT(list, StartsWith("📋 共 2 个对话：\n"));
  EXPECT_THAT(list, HasSubstr("(ID: ch-boss)"));
  EXPECT_FALSE(fs::exists(SessionDir("ch-staff-1")));
  EXPECT_TRUE(fs::exists(SessionDir("ch-boss")));
  for (const auto& post : platform_.WebhookPosts()) EXPECT_NE(post.path, "/webhook/x");
  EXPECT_EQ(ReadText(BotDir() / "bot.json"), before);
}

TEST_F(ChannelsAppTest, AFailingTurnAnswersWithTheFixedMessageAndKeepsTheUserMessage) {
  BindAndStart();
  server_.Enqueue(OpenAIReply::ErrorObject(400, "model exploded"));
  EXPECT_EQ(Ask("你好"), "处理消息时出错，请稍后再试。");  // never the error itself
  Json history = Messages("ch-staff-1");
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["role"], "user");
}

// The bot deleted while its channel runs, two turns held by the model and two messages
// waiting behind them: every acknowledged message is answered once, with the failure answer,
// and nothing of the bot is made again in its place, neither by the turns cut off nor by a
// message that comes after (left to the platform). Turned off and on, nothing more is sent.
TEST_F(ChannelsAppTest, ADeletedBotsChannelAnswersWhatItAcknowledgedAndLeavesNoFolderBehind) {
  BindAndStart();
  for (int i = 0; i < 4; ++i) server_.Enqueue(OpenAIReply().Content("答"));
  server_.Hold();
  const std::vector<std::string> ids = SendAcknowledged({"staff-1", "staff-2"}, 2);
  ASSERT_FALSE(HasFailure());
  server_.WaitInFlight(2);
  const fs::path dir = BotDir();
  Call("DeleteBot", Json::array({bot_}));
  server_.Release();
  auto posts = platform_.WaitWebhookPosts(ids.size());
  ASSERT_EQ(posts.size(), ids.size());
  std::set<std::string> answered;
  for (const auto& post : posts) {
    answered.insert(post.path);
    EXPECT_EQ(post.body["text"]["content"], "处理消息时出错，请稍后再试。") << post.path;
  }
  EXPECT_EQ(answered.size(), ids.size());

  const std::string after = platform_.SendBotMessage(BotMessageData("还在吗", "staff-1", "N", platform_.WebhookURL("after")));
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  for (const Json& ack : platform_.Acks()) EXPECT_NE(ack["headers"]["messageId"], after);
  Call("StopBotChannel", Json::array({bot_, "dingtalk"}));
  EXPECT_FALSE(fs::exists(dir)) << "made again after the delete";
  EXPECT_EQ(platform_.WebhookPosts().size(), ids.size());
}

// The bot deleted while its channel runs, and the application quits before the failure answers
// went out (the platform holds the first two; the rest wait behind them). The next plain start
// (local, no account: no warm-up) answers every message that was acknowledged and not
// answered, each once, and leaves nothing of the bot behind; the start after sends nothing.
TEST_F(ChannelsAppTest, AQuitRightAfterABotsDeleteLeavesWhatItAcknowledgedToTheNextStart) {
  BindAndStart();
  for (int i = 0; i < 6; ++i) server_.Enqueue(OpenAIReply().Content("答"));
  server_.Hold();
  const std::vector<std::string> ids = SendAcknowledged({"staff-1", "staff-2"}, 3);
  ASSERT_FALSE(HasFailure());
  server_.WaitInFlight(2);
  const std::string user = User();
  const fs::path dir = BotDir();
  platform_.HoldWebhooks();
  Call("DeleteBot", Json::array({bot_}));
  server_.Release();
  ASSERT_EQ(platform_.WaitWebhookPosts(2).size(), 2u);
  Shutdown();
  platform_.ReleaseWebhooks();
  ASSERT_EQ(platform_.WebhookPosts().size(), 2u);

  App next(kAppName, kAppVersion, InstantHooks(creds_));
  next.OnStartup(shell_);
  auto posts = platform_.WaitWebhookPosts(ids.size());
  ASSERT_EQ(posts.size(), ids.size());
  std::set<std::string> answered;
  for (const auto& post : posts) {
    answered.insert(post.path);
    EXPECT_EQ(post.body["text"]["content"], "处理消息时出错，请稍后再试。") << post.path;
  }
  EXPECT_EQ(answered.size(), ids.size()) << "one answer per acknowledged message";
  const fs::path notes = channels::NotesOfDeletedBotsDir(user);
  for (int i = 0; i < 500 && fs::exists(notes) && !fs::is_empty(notes); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes)) << "answered notes are removed";
  next.OnShutdown();
  App after(kAppName, kAppVersion, InstantHooks(creds_));
  after.OnStartup(shell_);
  after.OnShutdown();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(platform_.WebhookPosts().size(), ids.size());
}

// The page turns the channel off as it does after a save (UpdateBot with the binding disabled,
// then StopBotChannel) while two turns are held by the model and four messages wait: every
// acknowledged message is answered at once, each once, though the channel is never turned on
// again; a quit and two plain starts send nothing more.
TEST_F(ChannelsAppTest, AChannelTurnedOffFromThePageAnswersWhatItAcknowledged) {
  BindAndStart();
  for (int i = 0; i < 6; ++i) server_.Enqueue(OpenAIReply().Content("答"));
  server_.Hold();
  const std::vector<std::string> ids = SendAcknowledged({"staff-1", "staff-2"}, 3);
  ASSERT_FALSE(HasFailure());
  server_.WaitInFlight(2);
  const Json bot = Json::parse(ReadText(BotDir() / "bot.json"));
  const Json off = {{"channel", "dingtalk"},
                    {"credentials", {{"CLIENT_ID", "cid"}, {"CLIENT_SECRET", "csecret"}}},
                    {"enabled", false}};
  Call("UpdateBot", Json::array({{{"id", bot_}, {"name", bot["name"]}, {"channelBindings", Json::array({off})}}}));
  Call("StopBotChannel", Json::array({bot_, "dingtalk"}));
  server_.Release();
  auto posts = platform_.WaitWebhookPosts(ids.size());
  ASSERT_EQ(posts.size(), ids.size());
  std::set<std::string> answered;
  for (const auto& post : posts) {
    answered.insert(post.path);
    EXPECT_EQ(post.body["text"]["content"], "处理消息时出错，请稍后再试。") << post.path;
  }
  EXPECT_EQ(answered.size(), ids.size());
  Shutdown();
  for (int i = 0; i < 2; ++i) {
    App next(kAppName, kAppVersion, InstantHooks(creds_));
    next.OnStartup(shell_);
    next.OnShutdown();
  }
  EXPECT_EQ(platform_.WebhookPosts().size(), ids.size());
}

// A quit while two turns are held and four messages wait, the binding still enabled: the next
// plain start (no account, so no warm-up starts the channel) answers every acknowledged
// message once; the start after sends nothing more.
TEST_F(ChannelsAppTest, AQuitLeavesWhatTheChannelAcknowledgedToTheNextPlainStart) {
  BindAndStart();
  for (int i = 0; i < 6; ++i) server_.Enqueue(OpenAIReply().Content("答"));
  server_.Hold();
  const std::vector<std::string> ids = SendAcknowledged({"staff-1", "staff-2"}, 3);
  ASSERT_FALSE(HasFailure());
  server_.WaitInFlight(2);
  Shutdown();
  server_.Release();
  ASSERT_TRUE(platform_.WebhookPosts().empty());

  {
    App next(kAppName, kAppVersion, InstantHooks(creds_));
    next.OnStartup(shell_);
    auto posts = platform_.WaitWebhookPosts(ids.size());
    ASSERT_EQ(posts.size(), ids.size());
    std::set<std::string> answered;
    for (const auto& post : posts) {
      answered.insert(post.path);
      EXPECT_EQ(post.body["text"]["content"], "处理消息时出错，请稍后再试。") << post.path;
    }
    EXPECT_EQ(answered.size(), ids.size());
    const fs::path notes = channels::NotesOfDeletedBotsDir(User());
    for (int i = 0; i < 500 && fs::exists(notes) && !fs::is_empty(notes); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    next.OnShutdown();
  }
  App after(kAppName, kAppVersion, InstantHooks(creds_));
  after.OnStartup(shell_);
  after.OnShutdown();
  EXPECT_EQ(platform_.WebhookPosts().size(), ids.size());
}

// The sender's session deleted during its turn: the turn is stopped and waited for like a
// desktop turn, the sender gets the failure answer once, and the session is not made again
// by the turn's end. The next message starts the sender's conversation afresh.
TEST_F(ChannelsAppTest, AChannelSessionDeletedDuringItsTurnIsNotMadeAgain) {
  BindAndStart();
  server_.Enqueue(OpenAIReply().Content("答"));
  server_.Hold();
  platform_.SendBotMessage(BotMessageData("问题", "staff-1", "N", platform_.WebhookURL("cut")));
  server_.WaitInFlight(1);
  const fs::path session = SessionDir("ch-staff-1");
  ASSERT_TRUE(fs::exists(session / "session.json"));
  Call("DeleteChatSession", Json::array({bot_, "ch-staff-1"}));
  server_.Release();
  auto posts = platform_.WaitWebhookPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["text"]["content"], "处理消息时出错，请稍后再试。");
  EXPECT_FALSE(fs::exists(session)) << "made again by the turn's end";

  server_.Enqueue(OpenAIReply().Content("新的开始"));
  asked_ = 1;
  EXPECT_EQ(Ask("你好"), "新的开始");
  Call("StopBotChannel", Json::array({bot_, "dingtalk"}));
}

TEST_F(ChannelsAppTest, ChannelErrorsAndThePluginList) {
  auto err = [&](std::string_view method, Json args) {
    auto r = b_.Call(method, args);
    return r ? std::string("<ok>") : r.error().text();
  };
  EXPECT_EQ(err("StopBotChannel", Json::array({bot_, "dingtalk"})), "connector \"" + bot_ + "-dingtalk\" not found");
  EXPECT_EQ(err("StartBotChannel", Json::array({bot_, "dingtalk"})),
            "channel \"dingtalk\" not bound to bot " + bot_);
  Json plugins = Call("GetChannelPlugins", Json::array());
  ASSERT_EQ(plugins.size(), 5u);
  EXPECT_EQ(plugins[0]["name"], "dingtalk");
  EXPECT_EQ(plugins[4]["name"], "discord");
}

TEST_F(ChannelsAppTest, ConnectorOutputReachesTheDaysLogWithItsSecretMasked) {
  EXPECT_EQ(Call("GetChannelConnectorStatus", Json::array()), Json::array());
  // The connector says "printed" through a FIFO once its output line is written.
  const fs::path fifo = home_.root() / "printed.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Json connectors = {{"echoer",
                      {{"command", "sh"},
                       {"args", Json::array({"-c", "echo \"using key $API_KEY\"; echo printed > \"$0\"; exec sleep 300",
                                             fifo.string()})},
                       {"env", {{"API_KEY", "sk-live-123456"}}},
                       {"enabled", false}}}};
  Call("SaveChannelConnectorConfig", Json::array({connectors}));
  // The plain value moved into the secret store.
  Json saved = Json::parse(ReadText(ConfigFile()))["channelConnectors"]["echoer"];
  EXPECT_EQ(saved["env"]["API_KEY"], "");
  EXPECT_EQ(saved["envRefs"]["API_KEY"], "connector/echoer/env/API_KEY");

  Call("StartChannelConnectorByName", Json::array({"echoer"}));
  Json rows = Call("GetChannelConnectorStatus", Json::array());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "running");
  EXPECT_GT(rows[0]["pid"].get<int>(), 0);
  std::string printed;
  std::ifstream(fifo) >> printed;  // blocks until the connector wrote its line
  ASSERT_EQ(printed, "printed");
  // The stop returns once the process and its output have ended.
  Call("StopChannelConnector", Json::array({"echoer"}));
  rows = Call("GetChannelConnectorStatus", Json::array());
  EXPECT_EQ(rows[0], Json::parse(R"({"name":"echoer","status":"stopped","error":"","pid":0,"command":"sh"})"));

  auto record = FindRecord("using key xxxxx\n");
  ASSERT_TRUE(record) << "connector output missing from the day's log: " << ::testing::PrintToString(LogMessages());
  EXPECT_EQ((*record)["connector"], "echoer");
  for (const auto& r : LogRecords()) EXPECT_EQ(r.dump().find("sk-live-123456"), std::string::npos) << r.dump();

  Call("RemoveChannelConnector", Json::array({"echoer"}));
  EXPECT_FALSE(Json::parse(ReadText(ConfigFile())).contains("channelConnectors") &&
               Json::parse(ReadText(ConfigFile()))["channelConnectors"].contains("echoer"));
}

}  // namespace
}  // namespace kelvanto::app
