// Messaging channels end to end: a bot's stream-mode binding started through the bound methods
// against the platform's loopback stand-in, messages that run blocking turns against the fake
// model server and are answered through the session webhook, the chat commands, the sender
// allowlist, and connector processes whose output reaches the day's log with secrets masked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/chat_sessions_service.h"
#include "app/streamed_app_test.h"
#include "channels/bot_channels.h"
#include "channels/pending_replies.h"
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

  // Six messages from two senders, each to a reply address of its own, acknowledged: two turns
  // held by the model, the rest waiting behind them. Their ids.
  std::vector<std::string> SendSixHeld() {
    for (int i = 0; i < 6; ++i) server_.Enqueue(OpenAIReply().Content("答"));
    server_.Hold();
    std::vector<std::string> ids;
    for (const std::string sender : {"staff-1", "staff-2"}) {
      for (int i = 0; i < 3; ++i) ids.push_back(SendTo(sender + "-" + std::to_string(i), {}, sender));
    }
    for (const std::string& id : ids) EXPECT_TRUE(platform_.WaitAck(id)) << id;
    server_.WaitInFlight(2);
    return ids;
  }

  // Binds the bot to the platform (enabled or not) by its profile, as a save of the page does.
  void Bind(const fs::path& bot_dir, bool enabled) {
    Json bot = Json::parse(ReadText(bot_dir / "bot.json"));
    bot["channelBindings"] = Json::array({{{"channel", "dingtalk"},
                                           {"credentials", {{"CLIENT_ID", "cid"}, {"CLIENT_SECRET", "csecret"}}},
                                           {"enabled", enabled}}});
    WriteText(bot_dir / "bot.json", bot.dump(2));
  }

  // Sends a message to a reply address of its own ("<hook>") and keeps which message it is,
  // so that every answer is counted against the message it answers.
  std::string SendTo(const std::string& hook, std::string id = {}, std::string_view sender = "staff-1") {
    id = platform_.SendBotMessage(BotMessageData("问题", sender, "N", platform_.WebhookURL(hook)), std::move(id));
    std::lock_guard lock(sentMu_);
    sent_[id] = hook;
    return id;
  }
  // Every message sent so far: acknowledged by some connection → exactly one answer to its
  // reply address; never acknowledged → none. `problems` lists what breaks it.
  std::vector<std::string> Problems() {
    std::set<std::string> acked;
    for (const Json& ack : platform_.Acks()) {
      if (ack.is_object() && ack.contains("headers")) acked.insert(ack["headers"].value("messageId", ""));
    }
    std::map<std::string, size_t> answers;
    for (const auto& post : platform_.WebhookPosts()) ++answers[post.path.substr(std::string_view("/webhook/").size())];
    std::vector<std::string> problems;
    std::lock_guard lock(sentMu_);
    for (const auto& [id, hook] : sent_) {
      const size_t n = answers.contains(hook) ? answers[hook] : 0;
      const bool ack = acked.contains(id);
      if (ack ? n != 1 : n != 0) {
        problems.push_back(id + (ack ? " acknowledged, answered " : " never acknowledged, answered ") +
                           std::to_string(n) + " times");
      }
    }
    return problems;
  }
  size_t Acknowledged() {
    std::set<std::string> acked;
    for (const Json& ack : platform_.Acks()) {
      if (ack.is_object() && ack.contains("headers")) acked.insert(ack["headers"].value("messageId", ""));
    }
    std::lock_guard lock(sentMu_);
    size_t n = 0;
    for (const auto& [id, hook] : sent_) n += acked.contains(id);
    return n;
  }
  // Waits until the notes handed over in the background are answered (or a generous limit).
  void WaitHandedOverAnswered(const std::string& user) {
    const fs::path notes = channels::NotesOfDeletedBotsDir(user);
    for (int i = 0; i < 3000 && fs::exists(notes) && !fs::is_empty(notes); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits for a record of the day's log.
  bool WaitLogged(std::string_view message) {
    for (int i = 0; i < 3000; ++i) {
      if (FindRecord(message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FakeDingTalkServer platform_{"cid", "csecret"};
  kelvanto::testing::ScopedSnapshotEnv api_{"KELVANTO_DINGTALK_API_URL", platform_.APIURL()};
  size_t asked_ = 0;
  std::mutex sentMu_;
  std::map<std::string, std::string> sent_;  // message id -> its reply address
};

// A later start of the application after a quit, with bindings of its own (local, no account:
// no warm-up starts a channel).
struct LaterStart {
  explicit LaterStart(std::shared_ptr<platform::MemoryCredentialBackend> creds, FakeShell& shell)
      : app(kAppName, kAppVersion, InstantHooks(std::move(creds))) {
    app.RegisterBindings(b);
    app.OnStartup(shell);
  }
  ~LaterStart() { Quit(); }
  void Quit() {
    if (!quit) app.OnShutdown();
    quit = true;
  }
  Json Call(std::string_view method, Json args) {
    auto r = b.Call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : Json();
  }
  App app;
  rpc::Bindings b;
  bool quit = false;
};

// While alive, every write of channel notes fails as on a full disk.
struct FullDisk {
  FullDisk() { channels::PendingReplies::FailWritesForTesting(ENOSPC); }
  ~FullDisk() { End(); }
  void End() { channels::PendingReplies::FailWritesForTesting(0); }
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

  // The connection ended with the delete: a message that comes after is the platform's still.
  ASSERT_TRUE(platform_.WaitDisconnects(1));
  const std::string after = platform_.SendBotMessage(BotMessageData("还在吗", "staff-1", "N", platform_.WebhookURL("after")));
  Call("StopBotChannel", Json::array({bot_, "dingtalk"}));
  for (const Json& ack : platform_.Acks()) EXPECT_NE(ack["headers"]["messageId"], after);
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
// message once; the start after sends nothing more. A held turn the quit ends may have its
// failure answered within the quit's grace: then it is answered then, and only then.
TEST_F(ChannelsAppTest, AQuitLeavesWhatTheChannelAcknowledgedToTheNextPlainStart) {
  BindAndStart();
  for (int i = 0; i < 6; ++i) server_.Enqueue(OpenAIReply().Content("答"));
  server_.Hold();
  const std::vector<std::string> ids = SendAcknowledged({"staff-1", "staff-2"}, 3);
  ASSERT_FALSE(HasFailure());
  server_.WaitInFlight(2);
  Shutdown();
  server_.Release();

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

// The bot deleted in the middle of a flood from one sender (some messages sent twice at once
// under one id): its connection ends with the delete, so nothing is acknowledged that no one
// answers, and a new bot on the same credentials gets the platform's frames even where the
// platform picks the oldest connection. After a quit and two plain starts every acknowledged
// message has one answer and no other message has any. Beside it the ordinary flood, to the
// new bot: each message answered once, the copies included.
TEST_F(ChannelsAppTest, ADeletedBotsConnectionEndsWithTheDeleteAndEveryAcknowledgedMessageIsAnsweredOnce) {
  server_.SetResponder([](const auto&) { return OpenAIReply().Content("答"); });
  BindAndStart();
  const std::string user = User();
  const auto flood = [&](const std::string& name, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const std::string hook = name + "-" + std::to_string(i);
      ids.push_back(SendTo(hook));
      if (i % 4 == 3) SendTo(hook, ids.back());  // the same message again at once
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ids;
  };
  std::thread sender([&] { flood("first", 150); });
  for (int i = 0; i < 3000 && Acknowledged() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Call("DeleteBot", Json::array({bot_}));
  EXPECT_TRUE(platform_.WaitDisconnects(1)) << "the deleted bot's connection still runs";
  sender.join();

  platform_.RouteToOldestOpen();
  const std::string second = Call("CreateBot", Json::array({Json{{"name", "Second"}}}))["id"];
  Bind(chat::BotDirForUser(user, second), true);
  Call("StartBotChannel", Json::array({second, "dingtalk"}));
  ASSERT_TRUE(platform_.WaitConnections(2));
  const std::vector<std::string> ordinary = flood("second", 20);
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  std::set<std::string> acked;
  for (const Json& ack : platform_.Acks()) acked.insert(ack["headers"].value("messageId", ""));
  for (const std::string& id : ordinary) EXPECT_TRUE(acked.contains(id)) << id << ": the new bot takes the frames";
  const size_t all_acked = Acknowledged();
  EXPECT_EQ(platform_.WaitWebhookPosts(all_acked).size(), all_acked);
  Shutdown();
  for (int i = 0; i < 2; ++i) {
    LaterStart next(creds_, shell_);
    WaitHandedOverAnswered(user);
  }
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
  size_t second_answers = 0;
  for (const auto& post : platform_.WebhookPosts()) second_answers += post.path.starts_with("/webhook/second-");
  EXPECT_EQ(second_answers, 20u) << "the new bot answers each message of its flood once";
}

// A bot answers messages on its channel and is deleted while others wait in their turns; a new
// bot bound to the same credentials gets every one of them again from the platform (as when
// acknowledgements were lost): none is answered a second time, and its own new message is
// answered. After a quit and a plain start each acknowledged message has one answer.
TEST_F(ChannelsAppTest, ADeletedBotsMessagesSentAgainToANewBotOnTheSameCredentialsAreNotAnsweredAgain) {
  BindAndStart();
  const std::string user = User();
  server_.Enqueue(OpenAIReply().Content("答"));
  const std::string first = SendTo("first");
  ASSERT_EQ(platform_.WaitWebhookPosts(1).size(), 1u);
  for (int i = 0; i < 2; ++i) server_.Enqueue(OpenAIReply().Content("答"));
  server_.Hold();
  std::vector<std::string> ids = {first, SendTo("held-1", {}, "staff-1"), SendTo("held-2", {}, "staff-2")};
  for (const std::string& id : ids) ASSERT_TRUE(platform_.WaitAck(id)) << id;
  server_.WaitInFlight(2);
  Call("DeleteBot", Json::array({bot_}));
  server_.Release();
  ASSERT_EQ(platform_.WaitWebhookPosts(ids.size()).size(), ids.size());

  server_.SetResponder([](const auto&) { return OpenAIReply().Content("新"); });
  const std::string second = Call("CreateBot", Json::array({Json{{"name", "Second"}}}))["id"];
  Bind(chat::BotDirForUser(user, second), true);
  Call("StartBotChannel", Json::array({second, "dingtalk"}));
  ASSERT_TRUE(platform_.WaitConnections(2));
  for (const std::string& id : ids) SendTo(sent_[id], id);
  SendTo("new");
  ASSERT_EQ(platform_.WaitWebhookPosts(ids.size() + 1).size(), ids.size() + 1);
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"again"})")));
  for (const std::string& id : ids) EXPECT_TRUE(platform_.WaitAck(id));
  EXPECT_EQ(platform_.WebhookPosts().back().path, "/webhook/new");
  EXPECT_EQ(platform_.WebhookPosts().back().body["text"]["content"], "新");
  Shutdown();
  {
    LaterStart next(creds_, shell_);
    WaitHandedOverAnswered(user);
  }
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
}

// A channel acknowledged messages; the disk fills; the channel is turned off from the page.
// On a full disk their ids cannot be kept as settled, so nothing is handed over or answered
// then (the failure is logged); space returns, the application quits and starts, and the
// channel is turned on: each message is answered once, and the platform delivering the same
// messages again gets no second answer. The same with space all along answers them at the
// turn-off.
class ChannelsFullDiskTest : public ChannelsAppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChannelsFullDiskTest, ATurnOffAnswersWhatTheChannelAcknowledgedOnceAcrossARestart) {
  const bool full_disk = GetParam();
  BindAndStart();
  const std::vector<std::string> ids = SendSixHeld();
  ASSERT_FALSE(HasFailure());
  const std::string user = User();
  const std::string bot = bot_;
  {
    std::optional<FullDisk> full;
    if (full_disk) full.emplace();
    Bind(BotDir(), false);
    Call("StopBotChannel", Json::array({bot, "dingtalk"}));
    server_.Release();
    if (full_disk) {
      EXPECT_TRUE(WaitLogged("channel notes of a stopped channel not handed over"));
      EXPECT_TRUE(FindRecord("channel notes not written (is the disk full?); kept in memory and written once they can be"));
      EXPECT_TRUE(platform_.WebhookPosts().empty());
    } else {
      EXPECT_EQ(platform_.WaitWebhookPosts(ids.size()).size(), ids.size());
    }
  }
  Shutdown();
  {
    LaterStart next(creds_, shell_);
    EXPECT_EQ(platform_.WaitWebhookPosts(ids.size()).size(), ids.size());
    WaitHandedOverAnswered(user);
    Bind(chat::BotDirForUser(user, bot), true);
    next.Call("StartBotChannel", Json::array({bot, "dingtalk"}));
    ASSERT_TRUE(platform_.WaitConnections(2));
    for (size_t i = 0; i < ids.size(); ++i) SendTo(sent_[ids[i]], ids[i], i < 3 ? "staff-1" : "staff-2");
    ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"again"})")));
    for (const std::string& id : ids) EXPECT_TRUE(platform_.WaitAck(id));
  }
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
  EXPECT_EQ(platform_.WebhookPosts().size(), ids.size());
}

// The same turn-off, and space returns with the application running and the channel left off:
// each acknowledged message is answered once, without a start; turned on again, the platform
// delivering the same messages again gets no second answer, and a quit and a plain start send
// nothing more. With space all along they are answered at the turn-off.
TEST_P(ChannelsFullDiskTest, ATurnOffIsAnsweredWhenSpaceReturnsWithTheApplicationRunning) {
  const bool full_disk = GetParam();
  BindAndStart();
  const std::vector<std::string> ids = SendSixHeld();
  ASSERT_FALSE(HasFailure());
  const Json bot = Json::parse(ReadText(BotDir() / "bot.json"));
  const auto binding = [](bool enabled) {
    return Json{{"channel", "dingtalk"},
                {"credentials", {{"CLIENT_ID", "cid"}, {"CLIENT_SECRET", "csecret"}}},
                {"enabled", enabled}};
  };
  {
    std::optional<FullDisk> full;
    if (full_disk) full.emplace();
    Call("UpdateBot", Json::array({{{"id", bot_}, {"name", bot["name"]}, {"channelBindings", Json::array({binding(false)})}}}));
    Call("StopBotChannel", Json::array({bot_, "dingtalk"}));
    server_.Release();
    if (full_disk) {
      ASSERT_TRUE(WaitLogged("channel notes of a stopped channel not handed over"));
      EXPECT_TRUE(platform_.WebhookPosts().empty());
    }
  }
  auto posts = platform_.WaitWebhookPosts(ids.size());
  ASSERT_EQ(posts.size(), ids.size());
  for (const auto& post : posts) EXPECT_EQ(post.body["text"]["content"], "处理消息时出错，请稍后再试。") << post.path;
  EXPECT_THAT(Problems(), ::testing::IsEmpty());

  Call("UpdateBot", Json::array({{{"id", bot_}, {"name", bot["name"]}, {"channelBindings", Json::array({binding(true)})}}}));
  Call("StartBotChannel", Json::array({bot_, "dingtalk"}));
  ASSERT_TRUE(platform_.WaitConnections(2));
  for (size_t i = 0; i < ids.size(); ++i) SendTo(sent_[ids[i]], ids[i], i < 3 ? "staff-1" : "staff-2");
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"again"})")));
  for (const std::string& id : ids) EXPECT_TRUE(platform_.WaitAck(id));
  Shutdown();
  {
    LaterStart next(creds_, shell_);
  }
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
  EXPECT_EQ(platform_.WebhookPosts().size(), ids.size());
}

INSTANTIATE_TEST_SUITE_P(Disk, ChannelsFullDiskTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Full" : "WithSpace"; });

// Random stops while messages come: a quit and a plain start, the channel turned off and on
// from the page, the bot deleted and a new one bound to the same credentials, and a full disk
// for a while; the platform sends some messages again under their ids (as when an
// acknowledgement was lost), always to the bot they were sent to. After a last quit and two
// plain starts: every acknowledged message is answered exactly once, no other message at
// all. Seeded: a failure names its seed.
TEST_F(ChannelsAppTest, UnderRandomStopsEveryAcknowledgedMessageIsAnsweredOnce) {
  server_.SetResponder([](const auto&) { return OpenAIReply().Content("答"); });
  platform_.RouteToOldestOpen();  // the platform picks any connection of the client id
  BindAndStart();
  const std::string user = User();
  std::unique_ptr<LaterStart> later;  // the application after the first quit
  const auto call = [&](std::string_view method, Json args) {
    return later ? later->Call(method, std::move(args)) : Call(method, std::move(args));
  };
  std::string bot = bot_;
  bool on = true;
  size_t connections = 1;
  const auto turn_on = [&] {
    Bind(chat::BotDirForUser(user, bot), true);
    call("StartBotChannel", Json::array({bot, "dingtalk"}));
    ASSERT_TRUE(platform_.WaitConnections(++connections));
    on = true;
  };
  std::vector<std::string> ours;  // the current bot's messages, for sending again
  int hooks = 0;
  for (const unsigned seed : {11u, 23u, 37u, 41u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int chunk = 0; chunk < 10; ++chunk) {
      std::optional<FullDisk> full;
      if (pick(8) == 0) full.emplace();
      for (int i = 0; i < 10; ++i) {
        const std::string sender = "staff-" + std::to_string(pick(3));
        if (!ours.empty() && pick(6) == 0) {
          const std::string& id = ours[static_cast<size_t>(pick(static_cast<int>(ours.size())))];
          SendTo(sent_[id], id, sender);
        } else {
          ours.push_back(SendTo("m" + std::to_string(++hooks), {}, sender));
        }
      }
      if (on) {
        ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"chunk"})")));
      }
      switch (pick(6)) {
        case 0: {  // quit, and a plain start
          full.reset();
          if (later) {
            later->Quit();
          } else {
            Shutdown();
          }
          later = std::make_unique<LaterStart>(creds_, shell_);
          on = false;
          break;
        }
        case 1:  // turned off from the page
          if (on) {
            Bind(chat::BotDirForUser(user, bot), false);
            call("StopBotChannel", Json::array({bot, "dingtalk"}));
            on = false;
          }
          break;
        case 2: {  // deleted; a new bot on the same credentials
          call("DeleteBot", Json::array({bot}));
          if (on) {
            EXPECT_TRUE(platform_.WaitDisconnects(connections)) << "the deleted bot's connection still runs";
          }
          bot = call("CreateBot", Json::array({Json{{"name", "Next"}}}))["id"];
          ours.clear();
          on = false;
          break;
        }
        default:
          break;
      }
      full.reset();
      if (!on) turn_on();
    }
  }
  if (later) {
    later->Quit();
  } else {
    Shutdown();
  }
  for (int i = 0; i < 2; ++i) {
    LaterStart next(creds_, shell_);
    WaitHandedOverAnswered(user);
    const size_t acked = Acknowledged();
    platform_.WaitWebhookPosts(acked);
  }
  const std::vector<std::string> problems = Problems();
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_GT(Acknowledged(), 200u) << "most messages were taken";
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
