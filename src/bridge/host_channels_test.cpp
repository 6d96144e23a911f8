// A messaging channel through the real kelvanto-host and the platform's loopback stand-in:
// whatever a sender's id looks like (dots, at signs, blanks, non-ASCII text, the platform's
// own "$:LWCP_v1:$..." ids), its conversation is stored as a session of the bot with both
// messages; a sender keeps the conversation they were in across upgrades, restarts and a
// crash in the middle of their turn.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "bridge/test_bridge_client.h"
#include "chat/layout.h"
#include "tests/support/fake_dingtalk_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BotMessageData;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::FakeDingTalkServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;
namespace fs = std::filesystem;

class HostChannelsTest : public ::testing::Test {
 protected:
  HostChannelsTest() { user_ = kelvanto::testing::SetUpHome(app::testing::FakeServerConfig(server_, "sk-test")); }

  // Connects to the host, makes a bot bound to the platform (unless `bot` names one already)
  // and starts its channel.
  void StartBoundBot(HostProcess& host, BridgeClient& client, std::string& bot) {
    ASSERT_TRUE(host.ok()) << host.line();
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    const size_t connections = platform_.Connections();
    if (!bot.empty()) {
      client.Result("StartBotChannel", Json::array({bot, "dingtalk"}));
      ASSERT_TRUE(platform_.WaitConnections(connections + 1));
      return;
    }
    bot = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
    const fs::path profile = chat::BotDirForUser(user_, bot) / "bot.json";
    Json cfg = base::ParseJson(*base::ReadFile(profile)).value();
    cfg["channelBindings"] = Json::array(
        {Json{{"channel", "dingtalk"}, {"credentials", {{"CLIENT_ID", "cid"}, {"CLIENT_SECRET", "csecret"}}}, {"enabled", true}}});
    ASSERT_TRUE(base::WriteFile(profile, cfg.dump(2)));
    client.Result("StartBotChannel", Json::array({bot, "dingtalk"}));
    ASSERT_TRUE(platform_.WaitConnections(connections + 1));
  }

  // Sends one message and returns the text posted to its webhook.
  std::string Say(const std::string& sender, const std::string& text, const std::string& hook) {
    platform_.SendBotMessage(BotMessageData(text, sender, "Nick", platform_.WebhookURL(hook)));
    for (size_t n = platform_.WebhookPosts().size() + 1;; ++n) {
      const auto posts = platform_.WaitWebhookPosts(n);
      if (posts.size() < n) return "";
      for (const auto& post : posts) {
        if (post.path == "/webhook/" + hook) return post.body["text"]["content"];
      }
    }
  }

  // A channel session as an earlier version stored it, with one question and its answer.
  void WriteEarlierSession(const std::string& bot, const std::string& id, const std::string& sender) {
    const fs::path dir = chat::BotSessionDirForUser(user_, bot, id);
    fs::create_directories(dir);
    const Json session = {{"id", id}, {"bot_id", bot}, {"title", "Nick"}, {"desc", "来自渠道的对话"},
                          {"model", "m"}, {"created_at", "2026-01-02T03:04:05+08:00"},
                          {"updated_at", "2026-01-02T03:04:06+08:00"}, {"channel_sender", sender}};
    ASSERT_TRUE(base::WriteFile(dir / "session.json", session.dump(2)));
    const Json messages = Json::array({Json{{"id", "u-1"}, {"role", "user"}, {"content", "旧问"}, {"timestamp", 1}},
                                       Json{{"id", "a-2"}, {"role", "assistant"}, {"content", "旧答"}, {"timestamp", 2}}});
    ASSERT_TRUE(base::WriteFile(dir / "messages.json", messages.dump(2)));
  }

  // How many stored sessions of the bot record this sender.
  int SessionsOf(const std::string& bot, const std::string& sender) const {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(chat::BotSessionsDirForUser(user_, bot), ec), end; !ec && it != end; it.increment(ec)) {
      auto record = base::ParseJson(base::ReadFile(it->path() / "session.json").value_or("{}"));
      n += record && record->value("channel_sender", "") == sender;
    }
    return n;
  }

  // The session folder whose record keeps this sender, or an empty path.
  fs::path SessionOf(const std::string& bot, const std::string& sender) const {
    std::error_code ec;
    for (fs::directory_iterator it(chat::BotSessionsDirForUser(user_, bot), ec), end; !ec && it != end; it.increment(ec)) {
      auto text = base::ReadFile(it->path() / "session.json");
      if (!text) continue;
      auto record = base::ParseJson(*text);
      if (record && record->value("channel_sender", "") == sender) return it->path();
    }
    return {};
  }

  kelvanto::testing::TempHome home_;
  FakeOpenAIServer server_{"sk-test"};
  FakeDingTalkServer platform_{"cid", "csecret"};
  kelvanto::testing::ScopedEnv api_{"KELVANTO_DINGTALK_API_URL", platform_.APIURL()};
  std::string user_;
};

TEST_F(HostChannelsTest, EverySenderGetsAStoredSessionWithBothMessages) {
  HostProcess host;
  BridgeClient client;
  std::string bot;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());

  struct Sender {
    std::string staff_id;  // empty: the platform gives only its own sender id
    std::string sender_id;
    std::string nick;
  };
  const std::vector<Sender> senders = {
      {"zhang.san", "", "张三"},
      {"user@corp.com", "", "User"},
      {"名字", "", "名字"},
      {"", "$:LWCP_v1:$k2Jd+/Qa8==", "无工号"},
      {"Ann Lee", "", "Ann"},
      {"staff-1", "", "老用户"},
  };
  for (size_t i = 0; i < senders.size(); ++i) {
    const Sender& s = senders[i];
    const std::string n = std::to_string(i);
    server_.Enqueue(OpenAIReply().Content("答" + n));
    Json data = BotMessageData("问" + n, s.staff_id, s.nick, platform_.WebhookURL("h" + n));
    if (!s.sender_id.empty()) data["senderId"] = s.sender_id;
    platform_.SendBotMessage(data);
    std::string reply;
    for (const auto& post : platform_.WaitWebhookPosts(i + 1)) {
      if (post.path == "/webhook/h" + n) reply = post.body["text"]["content"];
    }
    EXPECT_EQ(reply, "答" + n) << s.staff_id << s.sender_id;
  }

  const Json listed = client.Result("ListChatSessions", Json::array({bot}));
  for (size_t i = 0; i < senders.size(); ++i) {
    const std::string sender = senders[i].staff_id.empty() ? senders[i].sender_id : senders[i].staff_id;
    SCOPED_TRACE(sender);
    const fs::path dir = SessionOf(bot, sender);
    ASSERT_FALSE(dir.empty()) << "no stored session keeps this sender";
    const std::string id = dir.filename().string();
    bool found = false;
    for (const auto& s : listed) found = found || (s["id"] == id && s["title"] == senders[i].nick);
    EXPECT_TRUE(found) << id << " is not listed: " << listed.dump();
    const Json messages = client.Result("LoadChatMessages", Json::array({bot, id}));
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"], "问" + std::to_string(i));
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["content"], "答" + std::to_string(i));
  }
  EXPECT_EQ(SessionOf(bot, "staff-1").filename(), "ch-staff-1");
  client.Result("StopBotChannel", Json::array({bot, "dingtalk"}));
}

// A turn that fails (the provider refuses the key and quotes it back) answers the outside
// sender with the fixed message only; the error goes to the log, masked.
TEST_F(HostChannelsTest, ASenderWhoseTurnFailsGetsNoKeyAndNoInternalText) {
  server_.SetResponder([](const nlohmann::ordered_json&) {
    return OpenAIReply::Status(401, R"({"error":{"message":"Incorrect API key provided: sk-test","type":"invalid_request_error"}})");
  });
  HostProcess host;
  BridgeClient client;
  std::string bot;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());

  platform_.SendBotMessage(BotMessageData("你好", "outsider", "Out", platform_.WebhookURL("fail")));
  const auto posts = platform_.WaitWebhookPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  const std::string reply = posts[0].body["text"]["content"];
  EXPECT_EQ(reply, "处理消息时出错，请稍后再试。");

  const std::string log_dir = client.Result("GetLogPath", Json::array());
  client.Result("StopBotChannel", Json::array({bot, "dingtalk"}));
  std::string log;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) log += base::ReadFile(entry.path()).value_or("");
  const size_t at = log.find("handler error");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string record = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
  EXPECT_NE(record.find("401"), std::string::npos) << record;
  EXPECT_NE(record.find("Incorrect API key provided: xxxxx"), std::string::npos) << record;
  EXPECT_EQ(log.find("sk-test"), std::string::npos) << log;
}

// The previous version bound these senders to "ch-" and the id; today's rule hashes ids of
// these shapes. Each sender goes on in the conversation they had, and has no second one.
TEST_F(HostChannelsTest, SendersGoOnInTheSessionsAnEarlierVersionStored) {
  HostProcess host;
  BridgeClient client;
  std::string bot;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> senders = {"0123456789012345", "deadbeefdeadbeef", "user-0123456789abcdef", "ab--12",
                                            "staff-1"};
  for (const std::string& sender : senders) WriteEarlierSession(bot, "ch-" + sender, sender);
  ASSERT_FALSE(HasFatalFailure());

  for (size_t i = 0; i < senders.size(); ++i) {
    const std::string sender = senders[i];
    SCOPED_TRACE(sender);
    server_.Enqueue(OpenAIReply().Content("新答" + sender));
    EXPECT_EQ(Say(sender, "新问", "h" + std::to_string(i)), "新答" + sender);
    const Json messages = client.Result("LoadChatMessages", Json::array({bot, "ch-" + sender}));
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[0]["content"], "旧问");
    EXPECT_EQ(messages[2]["content"], "新问");
    EXPECT_EQ(messages[3]["content"], "新答" + sender);
    EXPECT_EQ(SessionsOf(bot, sender), 1);
  }
  // A sender seen for the first time still gets a session of their own.
  server_.Enqueue(OpenAIReply().Content("你好"));
  EXPECT_EQ(Say("0000000000000000", "第一次", "first"), "你好");
  EXPECT_EQ(SessionsOf(bot, "0000000000000000"), 1);
  EXPECT_EQ(client.Result("ListChatSessions", Json::array({bot})).size(), senders.size() + 1);
}

// "/new" and "/choice" move a sender; the move holds after the host starts again.
TEST_F(HostChannelsTest, ANewOrChosenConversationOutlivesARestart) {
  std::string bot, made, chosen;
  {
    HostProcess host;
    BridgeClient client;
    StartBoundBot(host, client, bot);
    ASSERT_FALSE(HasFatalFailure());
    chosen = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot}}}))["id"];
    const std::string reply = Say("staff-1", "/new", "new");
    const size_t at = reply.find("(ID: ");
    ASSERT_NE(at, std::string::npos) << reply;
    made = reply.substr(at + 5, reply.find(')', at) - at - 5);
    EXPECT_NE(Say("staff-2", "/choice " + chosen, "choice").find(chosen), std::string::npos);
    const int status = host.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
  }
  HostProcess host;
  BridgeClient client;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [sender, session] : {std::pair{std::string("staff-1"), made}, std::pair{std::string("staff-2"), chosen}}) {
    SCOPED_TRACE(sender);
    server_.Enqueue(OpenAIReply().Content("接着答"));
    EXPECT_EQ(Say(sender, "接着问", "after-" + sender), "接着答");
    const Json messages = client.Result("LoadChatMessages", Json::array({bot, session}));
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[0]["content"], "接着问");
  }
}

// The platform's frame was acknowledged and the message stored when the host died; the sender
// gets the fixed failure answer once the channel runs again, and only once.
TEST_F(HostChannelsTest, AMessageACrashLeftUnansweredGetsTheFailureAnswerAtTheNextStart) {
  std::string bot;
  server_.Enqueue(OpenAIReply().Content("不会送到"));  // held until the host is gone
  server_.Hold();
  {
    HostProcess host;
    BridgeClient client;
    StartBoundBot(host, client, bot);
    ASSERT_FALSE(HasFatalFailure());
    platform_.SendBotMessage(BotMessageData("问到一半", "staff-1", "Nick", platform_.WebhookURL("cut")));
    server_.WaitInFlight(1);
    const int status = host.Stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  server_.Release();
  ASSERT_TRUE(platform_.WebhookPosts().empty());
  {
    HostProcess host;
    BridgeClient client;
    StartBoundBot(host, client, bot);
    ASSERT_FALSE(HasFatalFailure());
    const auto posts = platform_.WaitWebhookPosts(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/webhook/cut");
    EXPECT_EQ(posts[0].body["text"]["content"], "处理消息时出错，请稍后再试。");
    // The question cut off is marked as a desktop turn's is, so it does not look unanswered.
    const Json messages = client.Result("LoadChatMessages", Json::array({bot, "ch-staff-1"}));
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[0]["content"], "问到一半");
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["content"], "[已中断]");
    // An ordinary message later is answered as usual; the old one is not answered again.
    server_.Enqueue(OpenAIReply().Content("好的"));
    EXPECT_EQ(Say("staff-1", "再问", "again"), "好的");
    client.Result("StopBotChannel", Json::array({bot, "dingtalk"}));
  }
  HostProcess host;
  BridgeClient client;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());
  server_.Enqueue(OpenAIReply().Content("三"));
  EXPECT_EQ(Say("staff-1", "三问", "third"), "三");
  EXPECT_EQ(platform_.WebhookPosts().size(), 3u);
}

// A quit (SIGTERM: closing the app, a log-out) in the middle of a sender's turn keeps the
// promise a crash keeps: the next start answers the sender with the failure answer, once.
TEST_F(HostChannelsTest, AMessageAQuitCutOffGetsTheFailureAnswerAtTheNextStart) {
  std::string bot;
  server_.Enqueue(OpenAIReply().Content("不会送到"));
  server_.Hold();
  {
    HostProcess host;
    BridgeClient client;
    StartBoundBot(host, client, bot);
    ASSERT_FALSE(HasFatalFailure());
    platform_.SendBotMessage(BotMessageData("问到一半", "staff-1", "Nick", platform_.WebhookURL("cut")));
    server_.WaitInFlight(1);
    const int status = host.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  server_.Release();
  ASSERT_TRUE(platform_.WebhookPosts().empty()) << platform_.WebhookPosts()[0].body.dump();
  HostProcess host;
  BridgeClient client;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());
  const auto posts = platform_.WaitWebhookPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/webhook/cut");
  EXPECT_EQ(posts[0].body["text"]["content"], "处理消息时出错，请稍后再试。");
  const Json messages = client.Result("LoadChatMessages", Json::array({bot, "ch-staff-1"}));
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["content"], "问到一半");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"], "[已中断]");
  server_.Enqueue(OpenAIReply().Content("好的"));
  EXPECT_EQ(Say("staff-1", "再问", "again"), "好的");
  EXPECT_EQ(platform_.WebhookPosts().size(), 2u);
}

// The answer reached the platform and the host died (a kill) or quit (which cuts the post
// off) before it heard back: the sender has the answer, and the next start sends no failure
// answer after it. A message still in its turn at the kill gets one
// (AMessageACrashLeftUnansweredGetsTheFailureAnswerAtTheNextStart).
TEST_F(HostChannelsTest, AnAnswerPostedJustBeforeAKillOrAQuitIsNotFollowedByTheFailureAnswer) {
  std::string bot;
  int round = 0;
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "kill" : "quit");
    const size_t before = platform_.WebhookPosts().size();
    const std::string sender = "staff-" + std::to_string(++round);
    platform_.HoldWebhooks();
    {
      HostProcess host;
      BridgeClient client;
      StartBoundBot(host, client, bot);
      ASSERT_FALSE(HasFatalFailure());
      server_.Enqueue(OpenAIReply().Content("真答"));
      platform_.SendBotMessage(BotMessageData("问", sender, "Nick", platform_.WebhookURL("answered")));
      ASSERT_EQ(platform_.WaitWebhookPosts(before + 1).size(), before + 1);
      const int status = host.Stop(sig);
      if (sig == SIGKILL) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
    platform_.ReleaseWebhooks();
    HostProcess host;
    BridgeClient client;
    StartBoundBot(host, client, bot);  // would answer what was left, in the background
    ASSERT_FALSE(HasFatalFailure());
    const auto posts = platform_.WebhookPosts();
    ASSERT_EQ(posts.size(), before + 1) << posts.back().body.dump();
    EXPECT_EQ(posts[before].body["text"]["content"], "真答");
    server_.Enqueue(OpenAIReply().Content("好的"));
    EXPECT_EQ(Say(sender, "再问", "again-" + std::to_string(round)), "好的");
    EXPECT_EQ(platform_.WebhookPosts().size(), before + 2) << "the answer posted before the stop went out again";
    client.Result("StopBotChannel", Json::array({bot, "dingtalk"}));
  }
}

// The text of the last user message of a chat request.
std::string LastQuestion(const nlohmann::ordered_json& body) {
  std::string text;
  for (const auto& m : body.value("messages", nlohmann::ordered_json::array())) {
    if (m.value("role", "") != "user") continue;
    text.clear();
    if (m["content"].is_string()) {
      text = m["content"];
    } else if (m["content"].is_array()) {
      for (const auto& part : m["content"]) text += part.value("text", "");
    }
  }
  return text;
}

// Three senders send three messages each; the answers by webhook name.
std::vector<std::string> SendThreeByThree(FakeDingTalkServer& platform, const std::string& round) {
  std::vector<std::string> hooks;
  for (int s = 0; s < 3; ++s) {
    for (int m = 0; m < 3; ++m) {
      hooks.push_back(round + "-s" + std::to_string(s) + "-q" + std::to_string(m));
      platform.SendBotMessage(BotMessageData("q" + std::to_string(m), round + "-s" + std::to_string(s), "Nick",
                                             platform.WebhookURL(hooks.back())));
    }
  }
  return hooks;
}

std::map<std::string, std::vector<std::string>> AnswersByHook(const std::vector<kelvanto::testing::WebhookPost>& posts) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& post : posts) out[post.path.substr(std::string_view("/webhook/").size())].push_back(post.body["text"]["content"]);
  return out;
}

// The ordinary burst: every message is answered with its turn's answer, once, and no note of a
// waiting message is left to answer at the next start.
TEST_F(HostChannelsTest, ABurstFromThreeSendersIsAnsweredWhole) {
  server_.SetResponder([](const nlohmann::ordered_json& body) { return OpenAIReply().Content("答" + LastQuestion(body)); });
  std::string bot;
  {
    HostProcess host;
    BridgeClient client;
    StartBoundBot(host, client, bot);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> hooks = SendThreeByThree(platform_, "burst");
    const auto answers = AnswersByHook(platform_.WaitWebhookPosts(hooks.size()));
    ASSERT_EQ(answers.size(), hooks.size());
    for (const std::string& hook : hooks) EXPECT_THAT(answers.at(hook), ::testing::ElementsAre("答" + hook.substr(hook.size() - 2))) << hook;
    const Json messages = client.Result("LoadChatMessages", Json::array({bot, "ch-burst-s1"}));
    EXPECT_EQ(messages.size(), 6u) << messages.dump();
    client.Result("StopBotChannel", Json::array({bot, "dingtalk"}));
  }
  HostProcess host;
  BridgeClient client;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(platform_.WebhookPosts().size(), 9u);
}

// Three senders send three messages each while the model holds its answers: one turn per
// sender runs and two messages of each wait behind it. Every one was acknowledged to the
// platform, so whatever stops the channel then (a kill, a quit, the channel turned off), each
// gets one answer: at the next start, or at once for a turn-off; a start after that sends
// nothing more.
TEST_F(HostChannelsTest, MessagesWaitingBehindRunningTurnsAreAnsweredOnceAfterAStop) {
  server_.SetResponder([](const nlohmann::ordered_json& body) { return OpenAIReply().Content("答" + LastQuestion(body)); });
  std::string bot;
  for (const std::string stop : {"kill", "quit", "off"}) {
    SCOPED_TRACE(stop);
    const size_t before = platform_.WebhookPosts().size();
    std::vector<std::string> hooks;
    server_.Hold();
    {
      HostProcess host;
      BridgeClient client;
      StartBoundBot(host, client, bot);
      ASSERT_FALSE(HasFatalFailure());
      hooks = SendThreeByThree(platform_, stop);
      ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
      server_.WaitInFlight(3);
      if (stop == "off") {
        client.Result("StopBotChannel", Json::array({bot, "dingtalk"}));
        server_.Release();
        // The turn-off answers what the channel acknowledged at once, in the background; the
        // channel turned on again in the same process (the first of the two starts) answers
        // whatever of it is still waiting, and nothing twice.
        client.Result("StartBotChannel", Json::array({bot, "dingtalk"}));
        EXPECT_EQ(platform_.WaitWebhookPosts(before + hooks.size()).size(), before + hooks.size());
        const int status = host.Stop(SIGTERM);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        const int status = host.Stop(stop == "kill" ? SIGKILL : SIGTERM);
        ASSERT_TRUE(stop == "kill" ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
    server_.Release();
    EXPECT_EQ(platform_.WebhookPosts().size(), before + (stop == "off" ? hooks.size() : 0));
    for (int start = 0; start < 2; ++start) {
      HostProcess host;
      BridgeClient client;
      StartBoundBot(host, client, bot);  // answers what was left, in the background
      ASSERT_FALSE(HasFatalFailure());
      if (start == 0) platform_.WaitWebhookPosts(before + hooks.size());
      client.Result("StopBotChannel", Json::array({bot, "dingtalk"}));
    }
    const auto all = platform_.WebhookPosts();
    const auto answers = AnswersByHook({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
    EXPECT_EQ(answers.size(), hooks.size());
    for (const std::string& hook : hooks) {
      EXPECT_THAT(answers.count(hook) ? answers.at(hook) : std::vector<std::string>{},
                  ::testing::ElementsAre("处理消息时出错，请稍后再试。"))
          << hook;
    }
  }
}

// A sender with the conversation the version before the last stored ("ch-" and the id) and
// a newer one of theirs, and no binding of today's version: they go on in the one they last
// used, whichever it is.
TEST_F(HostChannelsTest, ASenderWithTwoEarlierConversationsGoesOnInTheOneLastUsed) {
  HostProcess host;
  BridgeClient client;
  std::string bot;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string sender;
    std::string plain_updated, newer_updated;
    bool newer_used_last;
  };
  const std::vector<Case> cases = {{"staff-1", "2026-01-02T03:04:06+08:00", "2026-01-05T10:00:00+08:00", true},
                                   {"staff-2", "2026-01-09T10:00:00+08:00", "2026-01-05T10:00:00+08:00", false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.sender);
    const std::string plain = "ch-" + c.sender, newer = "ch-" + c.sender + "--1767578400";
    WriteEarlierSession(bot, plain, c.sender);
    WriteEarlierSession(bot, newer, c.sender);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [id, updated] : {std::pair{plain, c.plain_updated}, std::pair{newer, c.newer_updated}}) {
      const fs::path file = chat::BotSessionDirForUser(user_, bot, id) / "session.json";
      Json record = base::ParseJson(*base::ReadFile(file)).value();
      record["updated_at"] = updated;
      ASSERT_TRUE(base::WriteFile(file, record.dump(2)));
    }
    server_.Enqueue(OpenAIReply().Content("接着答"));
    EXPECT_EQ(Say(c.sender, "接着问", "h" + std::to_string(i)), "接着答");
    const std::string used = c.newer_used_last ? newer : plain, left = c.newer_used_last ? plain : newer;
    EXPECT_EQ(client.Result("LoadChatMessages", Json::array({bot, used})).size(), 4u);
    EXPECT_EQ(client.Result("LoadChatMessages", Json::array({bot, left})).size(), 2u);
  }
}

// A sender opens a conversation with "/new" and the user deletes it: the sender's next
// message starts another new conversation, not the one "/new" archived, and the model sees
// none of the archived history.
TEST_F(HostChannelsTest, DeletingTheConversationOpenedWithNewStartsAnotherOne) {
  HostProcess host;
  BridgeClient client;
  std::string bot;
  StartBoundBot(host, client, bot);
  ASSERT_FALSE(HasFatalFailure());
  server_.Enqueue(OpenAIReply().Content("旧答"));
  EXPECT_EQ(Say("staff-1", "归档前的问题", "old"), "旧答");
  const std::string reply = Say("staff-1", "/new", "new");
  const size_t at = reply.find("(ID: ");
  ASSERT_NE(at, std::string::npos) << reply;
  const std::string made = reply.substr(at + 5, reply.find(')', at) - at - 5);
  server_.Enqueue(OpenAIReply().Content("新对话的答"));
  EXPECT_EQ(Say("staff-1", "新对话的问题", "in-new"), "新对话的答");
  client.Result("DeleteChatSession", Json::array({bot, made}));

  server_.Enqueue(OpenAIReply().Content("第三个对话"));
  EXPECT_EQ(Say("staff-1", "删除后的问题", "after"), "第三个对话");
  const Json archived = client.Result("LoadChatMessages", Json::array({bot, "ch-staff-1"}));
  EXPECT_EQ(archived.size(), 2u) << archived.dump();
  std::vector<std::string> mine;
  for (const Json& s : client.Result("ListChatSessions", Json::array({bot}))) {
    const std::string id = s["id"];
    if (id != "ch-staff-1" && id != made) mine.push_back(id);
  }
  ASSERT_EQ(mine.size(), 1u) << client.Result("ListChatSessions", Json::array({bot})).dump();
  const Json fresh = client.Result("LoadChatMessages", Json::array({bot, mine[0]}));
  ASSERT_EQ(fresh.size(), 2u) << fresh.dump();
  EXPECT_EQ(fresh[0]["content"], "删除后的问题");
  const std::string asked = server_.ChatBodies().back().dump();
  EXPECT_EQ(asked.find("归档前的问题"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("新对话的问题"), std::string::npos) << asked;

  // The ordinary case: without a deletion the sender stays where they are.
  server_.Enqueue(OpenAIReply().Content("还在这里"));
  EXPECT_EQ(Say("staff-1", "再问", "stay"), "还在这里");
  EXPECT_EQ(client.Result("LoadChatMessages", Json::array({bot, mine[0]})).size(), 4u);
}

}  // namespace
}  // namespace kelvanto::bridge
