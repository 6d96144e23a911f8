// A messaging channel through the real kelvanto-host and the platform's loopback stand-in:
// whatever a sender's id looks like (dots, at signs, blanks, non-ASCII text, the platform's
// own "$:LWCP_v1:$..." ids), its conversation is stored as a session of the bot with both
// messages, and a plain id keeps the session earlier versions made for it.
#include <gtest/gtest.h>

#include <filesystem>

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

  // Connects to the host, makes a bot bound to the platform and starts its channel.
  void StartBoundBot(HostProcess& host, BridgeClient& client, std::string& bot) {
    ASSERT_TRUE(host.ok()) << host.line();
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    bot = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
    const fs::path profile = chat::BotDirForUser(user_, bot) / "bot.json";
    Json cfg = base::ParseJson(*base::ReadFile(profile)).value();
    cfg["channelBindings"] = Json::array(
        {Json{{"channel", "dingtalk"}, {"credentials", {{"CLIENT_ID", "cid"}, {"CLIENT_SECRET", "csecret"}}}, {"enabled", true}}});
    ASSERT_TRUE(base::WriteFile(profile, cfg.dump(2)));
    client.Result("StartBotChannel", Json::array({bot, "dingtalk"}));
    ASSERT_TRUE(platform_.WaitConnections(1));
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

}  // namespace
}  // namespace kelvanto::bridge
