#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "channels/bot_channels.h"
#include "channels/dingtalk_connector.h"
#include "channels/pending_replies.h"
#include "channels/stream_client.h"
#include "chat/layout.h"
#include "tests/support/fake_dingtalk_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"

namespace kelvanto::channels {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using kelvanto::testing::BotMessageData;
using kelvanto::testing::FakeDingTalkServer;
using Json = nlohmann::ordered_json;

struct Call {
  std::string sender, nick, text, conversation;
  bool group = false;
};

// A handler that records its calls and answers "echo: <text>", or fails for "fail".
class Recorder {
 public:
  MessageHandler Handler() {
    return [this](const Context&, const std::string& sender, const std::string& nick, const std::string& text,
                  const std::string& conversation, bool group) -> Result<std::string> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({sender, nick, text, conversation, group});
      }
      cv_.notify_all();
      if (text == "fail") return Err("401: Incorrect API key provided: sk-prov-0123456789 (client csecret-0123)");
      if (text == "silent") return std::string();
      return "echo: " + text;
    };
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kelvanto::testing::kPlatformWait, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class DingTalkConnectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<DingTalkConnector> Make(std::vector<std::string> allowed = {}, std::string secret = "csecret") {
    return std::make_unique<DingTalkConnector>(DingTalkConnectorOptions{.clientID = "cid",
                                                                        .clientSecret = std::move(secret),
                                                                        .botID = "bot-1",
                                                                        .handler = recorder_.Handler(),
                                                                        .allowedUsers = std::move(allowed),
                                                                        .apiURL = platform_.APIURL(),
                                                                        .firstRetry = std::chrono::milliseconds(5)});
  }

  FakeDingTalkServer platform_{"cid", "csecret"};
  Recorder recorder_;
};

TEST_F(DingTalkConnectorTest, ConnectsAcknowledgesAndRepliesThroughTheSessionWebhook) {
  auto c = Make();
  ASSERT_TRUE(c->Start(Context::Background()));
  EXPECT_TRUE(c->IsRunning());
  ASSERT_TRUE(platform_.WaitConnections(1));
  auto opens = platform_.OpenRequests();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["clientId"], "cid");
  EXPECT_EQ(opens[0]["subscriptions"][0], Json::parse(R"({"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"})"));

  auto ping = platform_.WaitAck(platform_.SendPing(R"({"opaque":"p-1"})"));
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["code"], 200);
  EXPECT_EQ((*ping)["data"], R"({"opaque":"p-1"})");

  // A picture carries no text: acknowledged, but no handler call and no reply.
  Json picture = BotMessageData("", "u1", "Ann", platform_.WebhookURL("c0"));
  EXPECT_TRUE(platform_.WaitAck(platform_.SendBotMessage(picture)));

  auto id = platform_.SendBotMessage(BotMessageData("你好", "u1", "Ann", platform_.WebhookURL("c1"), "2"));
  ASSERT_TRUE(platform_.WaitAck(id));
  auto posts = platform_.WaitWebhookPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/webhook/c1");
  EXPECT_EQ(posts[0].body, Json::parse(R"({"msgtype":"text","text":{"content":"echo: 你好"}})"));
  auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sender, "u1");
  EXPECT_EQ(calls[0].nick, "Ann");
  EXPECT_EQ(calls[0].conversation, "cid-1");
  EXPECT_TRUE(calls[0].group);

  c->Stop();
  EXPECT_FALSE(c->IsRunning());
}

// The sender of a failed message is an outsider: it gets the fixed answer, never the error,
// which may quote a key; the log gets the error with every configured secret masked.
TEST_F(DingTalkConnectorTest, AFailedMessageGetsTheFixedAnswerAndTheLogTheMaskedErrorEmptyRepliesNothing) {
  FakeDingTalkServer platform("cid", "csecret-0123");
  auto c = std::make_unique<DingTalkConnector>(DingTalkConnectorOptions{
      .clientID = "cid",
      .clientSecret = "csecret-0123",
      .botID = "bot-1",
      .handler = recorder_.Handler(),
      .secrets = [] { return base::SecretSet().Value("sk-prov-0123456789"); },
      .apiURL = platform.APIURL(),
      .firstRetry = std::chrono::milliseconds(5)});
  std::string logged;
  {
    kelvanto::testing::StderrCapture capture;
    ASSERT_TRUE(c->Start(Context::Background()));
    ASSERT_TRUE(platform.WaitConnections(1));
    platform.SendBotMessage(BotMessageData("silent", "u1", "Ann", platform.WebhookURL("quiet")));
    ASSERT_TRUE(recorder_.WaitCalls(1));
    platform.SendBotMessage(BotMessageData("fail", "u1", "Ann", platform.WebhookURL("err")));
    auto posts = platform.WaitWebhookPosts(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/webhook/err");
    EXPECT_EQ(posts[0].body["text"]["content"], kHandlerErrorReply);
    c->Stop();
    logged = capture.Text();
  }
  EXPECT_NE(logged.find("401: Incorrect API key provided: xxxxx (client xxxxx)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sk-prov-0123456789"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("csecret-0123"), std::string::npos) << logged;
}

TEST_F(DingTalkConnectorTest, SendersOutsideTheAllowListGetNothing) {
  auto c = Make({"boss"});
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  auto stranger = platform_.SendBotMessage(BotMessageData("run rm -rf", "stranger", "X", platform_.WebhookURL("s")));
  ASSERT_TRUE(platform_.WaitAck(stranger));
  platform_.SendBotMessage(BotMessageData("hi", "boss", "B", platform_.WebhookURL("b")));
  auto posts = platform_.WaitWebhookPosts(1);
  // Senders are checked on the reader thread in frame order: the stranger was dropped before the reply came.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/webhook/b");
  ASSERT_EQ(recorder_.Calls().size(), 1u);
  EXPECT_EQ(recorder_.Calls()[0].sender, "boss");
}

TEST_F(DingTalkConnectorTest, DisconnectLeadsToANewConnection) {
  auto c = Make();
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  EXPECT_TRUE(platform_.WaitAck(platform_.SendDisconnect()));
  ASSERT_TRUE(platform_.WaitConnections(2));
  EXPECT_EQ(platform_.OpenRequests().size(), 2u);
  platform_.SendBotMessage(BotMessageData("again", "u1", "Ann", platform_.WebhookURL("c2")));
  auto posts = platform_.WaitWebhookPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["text"]["content"], "echo: again");
}

// The threads of the process, from /proc.
size_t ThreadCount() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find("\nThreads:");
  return at == std::string::npos ? 0 : std::stoul(status->substr(at + 9));
}

// A handler that holds every call until opened, and counts the calls running at once.
class Gate {
 public:
  MessageHandler Handler() {
    return [this](const Context&, const std::string& sender, const std::string&, const std::string& text,
                  const std::string&, bool) -> Result<std::string> {
      std::unique_lock lock(mu_);
      calls_.push_back(sender + ":" + text);
      max_running_ = std::max(max_running_, ++running_);
      max_threads_ = std::max(max_threads_, ThreadCount());
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
      return "echo: " + text;
    };
  }
  bool WaitRunning(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kelvanto::testing::kPlatformWait, [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  size_t MaxThreads() {
    std::lock_guard lock(mu_);
    return max_threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t running_ = 0;
  size_t max_running_ = 0;
  size_t max_threads_ = 0;
  std::vector<std::string> calls_;
};

class DingTalkFloodTest : public ::testing::Test {
 protected:
  std::unique_ptr<DingTalkConnector> Make() {
    return std::make_unique<DingTalkConnector>(DingTalkConnectorOptions{.clientID = "cid",
                                                                        .clientSecret = "csecret",
                                                                        .botID = "bot-1",
                                                                        .handler = gate_.Handler(),
                                                                        .apiURL = platform_.APIURL(),
                                                                        .firstRetry = std::chrono::milliseconds(5)});
  }
  // Sends the messages, then a ping: once the ping is acknowledged every message before it
  // has been handed over.
  void Flood(const std::vector<std::pair<std::string, std::string>>& messages) {
    for (const auto& [sender, text] : messages) {
      platform_.SendBotMessage(BotMessageData(text, sender, "N", platform_.WebhookURL(sender + "-" + text)));
    }
    ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  }

  FakeDingTalkServer platform_{"cid", "csecret"};
  Gate gate_;
};

// A flood from one sender: its messages are handled one at a time in the order they came, as
// many as the queue holds; every other one is answered busy; the process's threads stay few.
TEST_F(DingTalkFloodTest, OneSendersFloodRunsInOrderAndTheRestIsAnsweredBusy) {
  auto c = Make();
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  const size_t threads_before = ThreadCount();
  std::vector<std::pair<std::string, std::string>> flood;
  for (int i = 0; i < 1000; ++i) flood.emplace_back("u1", "m" + std::to_string(i));
  Flood(flood);
  ASSERT_TRUE(gate_.WaitRunning(1));
  const size_t threads_flooded = ThreadCount();
  gate_.Open();
  auto posts = platform_.WaitWebhookPosts(1000);
  ASSERT_EQ(posts.size(), 1000u);

  std::vector<std::string> handled = gate_.Calls();
  ASSERT_FALSE(handled.empty());
  for (size_t i = 0; i < handled.size(); ++i) EXPECT_EQ(handled[i], "u1:m" + std::to_string(i)) << "in arrival order";
  EXPECT_EQ(gate_.MaxRunning(), 1u) << "one at a time";
  size_t busy = 0;
  std::set<std::string> answered;
  for (const auto& post : posts) {
    const std::string text = post.path.substr(post.path.find("-") + 1);
    answered.insert(text);
    const std::string content = post.body["text"]["content"];
    if (content == kBusyReply) {
      ++busy;
    } else {
      EXPECT_EQ(content, "echo: " + text);
    }
  }
  EXPECT_EQ(answered.size(), 1000u) << "every message got one answer";
  EXPECT_EQ(busy + handled.size(), 1000u);
  EXPECT_LT(threads_flooded, threads_before + 16) << threads_before << " threads before the flood";
  EXPECT_LT(gate_.MaxThreads(), threads_before + 16);
}

// Many senders at once: only a few handler calls run together, and every message is handled.
TEST_F(DingTalkFloodTest, ManySendersRunAFewAtATime) {
  auto c = Make();
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  std::vector<std::pair<std::string, std::string>> messages;
  for (int i = 0; i < 12; ++i) messages.emplace_back("s" + std::to_string(i), "hi");
  Flood(messages);
  ASSERT_TRUE(gate_.WaitRunning(4));
  gate_.Open();
  auto posts = platform_.WaitWebhookPosts(12);
  ASSERT_EQ(posts.size(), 12u);
  for (const auto& post : posts) EXPECT_EQ(post.body["text"]["content"], "echo: hi");
  EXPECT_EQ(gate_.Calls().size(), 12u);
  EXPECT_EQ(gate_.MaxRunning(), 4u);
}

TEST_F(DingTalkConnectorTest, WrongCredentialsFailTheStartAndAStartedConnectorRefusesASecondStart) {
  auto bad = Make({}, "wrong");
  auto st = bad->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("dingtalk stream connect failed: "));
  EXPECT_FALSE(bad->IsRunning());

  auto c = Make();
  ASSERT_TRUE(c->Start(Context::Background()));
  EXPECT_EQ(c->Start(Context::Background()).error().text(), "dingtalk connector already running");
}

// A platform that refuses the credentials may quote them back: the start's error (shown and
// logged) holds the secret masked.
TEST_F(DingTalkConnectorTest, ARefusalQuotingTheSecretIsReportedMasked) {
  kelvanto::testing::FakeHttpServer refusing([](const kelvanto::testing::RecordedRequest& req,
                                                kelvanto::testing::ResponseWriter& w) {
    w.Respond(401, R"({"message":"bad credentials","request":)" + req.body + "}");
  });
  auto c = std::make_unique<DingTalkConnector>(DingTalkConnectorOptions{
      .clientID = "cid", .clientSecret = "csecret-0123456789", .botID = "bot-1", .apiURL = refusing.BaseURL()});
  auto st = c->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("open stream connection: status 401: "));
  EXPECT_THAT(st.error().text(), HasSubstr(R"("clientSecret":"xxxxx")"));
  EXPECT_THAT(st.error().text(), Not(HasSubstr("csecret-0123456789")));
}

// ---- messages a stop leaves: noted when they arrive, answered once by the next start ----

// A handler whose turns last until the connection stops; a "late" message's turn ends with
// its answer just then, the others are cut off.
class UntilStop {
 public:
  MessageHandler Handler() {
    return [this](const Context& ctx, const std::string& sender, const std::string&, const std::string& text,
                  const std::string&, bool) -> Result<std::string> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back(sender + ":" + text);
      }
      cv_.notify_all();
      (void)ctx.SleepFor(kelvanto::testing::kPlatformWait);
      if (text.starts_with("late")) return "answer to " + text;
      return Err("turn cut off");
    };
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kelvanto::testing::kPlatformWait, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class DingTalkPendingTest : public ::testing::Test {
 protected:
  std::unique_ptr<DingTalkConnector> Make(MessageHandler handler) {
    return std::make_unique<DingTalkConnector>(DingTalkConnectorOptions{.clientID = "cid",
                                                                        .clientSecret = "csecret",
                                                                        .botID = "bot-1",
                                                                        .handler = std::move(handler),
                                                                        .apiURL = platform_.APIURL(),
                                                                        .firstRetry = std::chrono::milliseconds(5),
                                                                        .pendingDir = dir_});
  }
  // The answers posted so far, by webhook name.
  std::map<std::string, std::vector<std::string>> Answers() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& post : platform_.WebhookPosts()) {
      out[post.path.substr(std::string_view("/webhook/").size())].push_back(post.body["text"]["content"]);
    }
    return out;
  }
  // The files in the folder: notes of the earlier form and journals ("log/<name>").
  std::vector<std::string> Notes() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name != kPendingJournalDir && name != kSettledIdsFile) out.push_back(name);
    }
    for (std::filesystem::directory_iterator it(dir_ / kPendingJournalDir, ec), end; !ec && it != end;
         it.increment(ec)) {
      out.push_back(std::string(kPendingJournalDir) + "/" + it->path().filename().string());
    }
    return out;
  }
  // The messages noted in the journals and not settled yet.
  size_t OpenNotes() const {
    size_t open = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_ / kPendingJournalDir, ec), end; !ec && it != end;
         it.increment(ec)) {
      auto text = base::ReadFile(it->path());
      if (!text) continue;
      std::set<uint64_t> added;
      for (const std::string& line : base::Split(*text, "\n")) {
        Json r = Json::parse(line, nullptr, false);
        if (!r.is_object()) continue;
        if (r["op"] == "add") added.insert(r["n"].get<uint64_t>());
        if (r["op"] == "done") added.erase(r["n"].get<uint64_t>());
      }
      open += added.size();
    }
    return open;
  }

  // Sends a message under the id, webhook "<hook>"; remembers which webhook answers which id.
  std::string Send(const std::string& text, const std::string& sender, const std::string& hook, std::string id = {}) {
    id = platform_.SendBotMessage(BotMessageData(text, sender, "N", platform_.WebhookURL(hook)), std::move(id));
    std::lock_guard lock(hooksMu_);
    hooks_[id] = hook;
    return id;
  }
  // The bot messages the platform got an acknowledgement for (pings left out).
  std::set<std::string> Acknowledged() {
    std::set<std::string> out;
    std::lock_guard lock(hooksMu_);
    for (const Json& ack : platform_.Acks()) {
      const std::string id = ack["headers"].value("messageId", "");
      if (hooks_.contains(id)) out.insert(id);
    }
    return out;
  }
  std::string Hook(const std::string& id) {
    std::lock_guard lock(hooksMu_);
    return hooks_[id];
  }

  // Three messages from three senders, acknowledged, their turns held by the gate.
  std::vector<std::string> SendThreeHeld(Gate& gate, DingTalkConnector& c) {
    std::vector<std::string> ids;
    EXPECT_TRUE(c.Start(Context::Background()));
    EXPECT_TRUE(platform_.WaitConnections(1));
    for (int i = 0; i < 3; ++i) ids.push_back(Send("m", "s" + std::to_string(i), "h" + std::to_string(i)));
    for (const std::string& id : ids) EXPECT_TRUE(platform_.WaitAck(id)) << id;
    EXPECT_TRUE(gate.WaitRunning(3));
    return ids;
  }
  // Those three delivered again to a new connection beside a new message: the three keep
  // their one answer ("echo: m"), the new one gets its own.
  void ExpectNoSecondAnswerAfterARestart(const std::vector<std::string>& ids) {
    auto next = Make(recorder_.Handler());
    ASSERT_TRUE(next->Start(Context::Background()));
    ASSERT_TRUE(platform_.WaitConnections(2));
    for (size_t i = 0; i < ids.size(); ++i) Send("m", "s" + std::to_string(i), "h" + std::to_string(i), ids[i]);
    Send("new", "s1", "fresh");
    ASSERT_EQ(platform_.WaitWebhookPosts(ids.size() + 1).size(), ids.size() + 1);
    ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"later"})")));
    next->Stop();
    auto answers = Answers();
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_THAT(answers["h" + std::to_string(i)], ElementsAre("echo: m")) << i;
    }
    EXPECT_THAT(answers["fresh"], ElementsAre("echo: new"));
    EXPECT_EQ(platform_.WebhookPosts().size(), ids.size() + 1);
  }

  kelvanto::testing::TempHome home_;
  std::filesystem::path dir_ = home_.root() / "bot" / std::string(kPendingRepliesDir);
  bool bot_folder_ = base::MkdirAll(dir_.parent_path()).has_value();
  FakeDingTalkServer platform_{"cid", "csecret"};
  Recorder recorder_;
  std::mutex hooksMu_;
  std::map<std::string, std::string> hooks_;
};

// Three senders send three messages each: one turn per sender runs, two messages wait behind
// it, and the channel is turned off. Every message was acknowledged, so every one gets one
// answer when the channel starts again (the same process): the answer of the turn that ended
// at the stop, the failure answer for the rest. Nothing runs twice, nothing is sent twice.
TEST_F(DingTalkPendingTest, MessagesWaitingOrInTheirTurnAtAStopAreAnsweredOnceByTheNextStart) {
  UntilStop turns;
  auto first = Make(turns.Handler());
  ASSERT_TRUE(first->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  std::vector<std::string> hooks;
  for (const std::string sender : {"s0", "s1", "s2"}) {
    for (int i = 0; i < 3; ++i) {
      const std::string text = (sender == "s0" && i == 0) ? "late" : "m" + std::to_string(i);
      hooks.push_back(sender + "-" + text);
      platform_.SendBotMessage(BotMessageData(text, sender, "N", platform_.WebhookURL(hooks.back())));
    }
  }
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  ASSERT_TRUE(turns.WaitCalls(3));
  first->Stop();
  EXPECT_TRUE(platform_.WebhookPosts().empty());
  EXPECT_EQ(turns.Calls().size(), 3u) << "the waiting messages never ran";

  auto second = Make(recorder_.Handler());
  ASSERT_TRUE(second->Start(Context::Background()));  // answers what the first left, in the background
  ASSERT_EQ(platform_.WaitWebhookPosts(hooks.size()).size(), hooks.size());
  auto answers = Answers();
  EXPECT_EQ(answers.size(), hooks.size());
  for (const std::string& hook : hooks) {
    SCOPED_TRACE(hook);
    const std::string expected = hook == "s0-late" ? "answer to late" : std::string(kHandlerErrorReply);
    EXPECT_THAT(answers[hook], ElementsAre(expected));
  }
  EXPECT_TRUE(recorder_.Calls().empty()) << "answered, not run again";

  // The new connection answers as usual; a third start has nothing left to send.
  platform_.SendBotMessage(BotMessageData("hi", "s1", "N", platform_.WebhookURL("after")));
  ASSERT_EQ(platform_.WaitWebhookPosts(hooks.size() + 1).size(), hooks.size() + 1);
  second->Stop();
  auto third = Make(recorder_.Handler());
  ASSERT_TRUE(third->Start(Context::Background()));
  third->Stop();
  answers = Answers();
  EXPECT_THAT(answers["after"], ElementsAre("echo: hi"));
  EXPECT_EQ(platform_.WebhookPosts().size(), hooks.size() + 1);
  EXPECT_THAT(Notes(), ::testing::IsEmpty());
}

// The platform is told a message arrived only once it is noted: a message that cannot be
// noted is left unacknowledged (the platform still holds it) and starts no turn.
TEST_F(DingTalkPendingTest, AMessageThatCannotBeNotedIsNeitherAcknowledgedNorHandled) {
  // Records the texts it gets; "next" waits until released.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  bool release = false;
  auto handler = [&](const Context&, const std::string&, const std::string&, const std::string& text,
                     const std::string&, bool) -> Result<std::string> {
    std::unique_lock lock(mu);
    texts.push_back(text);
    cv.notify_all();
    if (text == "next") cv.wait(lock, [&] { return release; });
    return "echo: " + text;
  };
  ASSERT_TRUE(bot_folder_);
  ASSERT_TRUE(base::WriteFile(dir_, "a file where the folder goes"));
  auto c = Make(handler);
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  const std::string lost = platform_.SendBotMessage(BotMessageData("lost", "u1", "N", platform_.WebhookURL("lost")));
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));  // frames are read in order
  for (const Json& ack : platform_.Acks()) EXPECT_NE(ack["headers"]["messageId"], lost);

  // The ordinary case: the note is written, the message acknowledged and answered, and its
  // note goes once the answer is posted, before the sender's next message runs.
  std::filesystem::remove(dir_);
  const std::string kept = platform_.SendBotMessage(BotMessageData("hi", "u1", "N", platform_.WebhookURL("kept")));
  ASSERT_TRUE(platform_.WaitAck(kept));
  platform_.SendBotMessage(BotMessageData("next", "u1", "N", platform_.WebhookURL("next")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kelvanto::testing::kPlatformWait, [&] { return texts.size() >= 2; }));
    EXPECT_THAT(texts, ElementsAre("hi", "next")) << "the message not noted never ran";
  }
  EXPECT_EQ(OpenNotes(), 1u) << "only the message in its turn is noted";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(platform_.WaitWebhookPosts(2).size(), 2u);
  EXPECT_THAT(Answers()["kept"], ElementsAre("echo: hi"));
  c->Stop();
}

// What earlier runs left in the folder: a note of the earlier form (the address alone) gets
// the failure answer, a note with a kept answer gets that answer, and the rest gets nothing.
TEST_F(DingTalkPendingTest, TheNextStartAnswersEachNoteItFindsByWhatTheNoteHolds) {
  ASSERT_TRUE(base::MkdirAll(dir_));
  const struct {
    std::string name, text;
  } notes[] = {
      {"0badc0de-3", platform_.WebhookURL("earlier")},
      {"0badc0de-4", platform_.WebhookURL("kept") + "\nthe answer\nin two lines"},
      {"0badc0de-5.posting", platform_.WebhookURL("maybe-posted")},
      {"0badc0de-6.tmp-a1b2c3", platform_.WebhookURL("cut-write")},
      {"0badc0de-7", "file:///etc/passwd"},
  };
  for (const auto& n : notes) ASSERT_TRUE(base::WriteFile(dir_ / n.name, n.text));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // read, it would hold the start
  // A journal an earlier connection left, its last record cut off by a crash; beside it, what
  // is no journal.
  const std::filesystem::path log = dir_ / kPendingJournalDir;
  ASSERT_TRUE(base::MkdirAll(log / "folder.log"));
  ASSERT_EQ(::mkfifo((log / "fifo.log").c_str(), 0600), 0);
  const auto rec = [](Json r) { return r.dump() + "\n"; };
  std::string journal = rec({{"n", 1}, {"op", "add"}, {"id", "j1"}, {"hook", platform_.WebhookURL("j-open")}}) +
                        rec({{"n", 2}, {"op", "add"}, {"id", "j2"}, {"hook", platform_.WebhookURL("j-kept")}}) +
                        rec({{"n", 3}, {"op", "add"}, {"id", "j3"}, {"hook", platform_.WebhookURL("j-posting")}}) +
                        rec({{"n", 4}, {"op", "add"}, {"id", "j4"}, {"hook", platform_.WebhookURL("j-done")}}) +
                        rec({{"n", 2}, {"op", "answer"}, {"hook", platform_.WebhookURL("j-kept")}, {"text", "kept"}}) +
                        rec({{"n", 3}, {"op", "posting"}}) + rec({{"n", 4}, {"op", "done"}}) +
                        R"({"n":1,"op":"do)";
  ASSERT_TRUE(base::WriteFile(log / "0badc0de-000001.log", journal));

  auto c = Make(recorder_.Handler());
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_EQ(platform_.WaitWebhookPosts(4).size(), 4u);
  c->Stop();
  auto answers = Answers();
  EXPECT_EQ(answers.size(), 4u);
  EXPECT_THAT(answers["earlier"], ElementsAre(std::string(kHandlerErrorReply)));
  EXPECT_THAT(answers["kept"], ElementsAre("the answer\nin two lines"));
  EXPECT_THAT(answers["j-open"], ElementsAre(std::string(kHandlerErrorReply)));
  EXPECT_THAT(answers["j-kept"], ElementsAre("kept"));
  EXPECT_THAT(Notes(), ::testing::UnorderedElementsAre("fifo", "log/fifo.log", "log/folder.log"));
}

// 2,000 messages from 50 senders while every turn is held: what the senders' queues and the
// busy answers hold is acknowledged, the rest is left to the platform, which delivers it
// again under its id. Every acknowledged message is answered exactly once; a message
// delivered again after it was taken is acknowledged and not answered a second time.
TEST_F(DingTalkPendingTest, AFloodPastTheBoundsIsLeftToThePlatformAndEachMessageAnsweredOnce) {
  Gate gate;
  auto c = Make(gate.Handler());
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  constexpr int kMessages = 2000;
  std::vector<std::pair<std::string, std::string>> sent;  // (id, sender)
  for (int i = 0; i < kMessages; ++i) {
    const std::string sender = "s" + std::to_string(i % 50);
    sent.emplace_back(Send("m" + std::to_string(i), sender, "f" + std::to_string(i)), sender);
  }
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  const std::set<std::string> first = Acknowledged();
  EXPECT_GT(first.size(), 0u);
  EXPECT_LT(first.size(), static_cast<size_t>(kMessages)) << "the bounds hold";
  gate.Open();
  ASSERT_EQ(platform_.WaitWebhookPosts(first.size()).size(), first.size());
  for (const std::string& id : first) EXPECT_EQ(Answers()[Hook(id)].size(), 1u) << id;

  // The platform delivers again what it holds no acknowledgement for, and some of what was
  // taken (an acknowledgement it lost), until everything is acknowledged.
  size_t redelivered_taken = 0;
  for (const auto& [id, sender] : sent) {
    if (first.contains(id) && redelivered_taken++ >= 100) continue;
    Send("again", sender, Hook(id), id);
  }
  for (int round = 0; round < 50 && Acknowledged().size() < sent.size(); ++round) {
    ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"round"})")));
    const std::set<std::string> acked = Acknowledged();
    ASSERT_TRUE(platform_.WaitWebhookPosts(acked.size()).size() >= acked.size());
    for (const auto& [id, sender] : sent) {
      if (!acked.contains(id)) Send("again", sender, Hook(id), id);
    }
  }
  ASSERT_EQ(Acknowledged().size(), sent.size());
  ASSERT_EQ(platform_.WaitWebhookPosts(sent.size()).size(), sent.size());
  c->Stop();  // every post under way has ended
  const auto answers = Answers();
  EXPECT_EQ(platform_.WebhookPosts().size(), sent.size());
  for (const auto& [id, sender] : sent) EXPECT_EQ(answers.at(Hook(id)).size(), 1u) << id;
  EXPECT_EQ(OpenNotes(), 0u);
}

// The channel turned off at several points of a burst of 200 from 20 senders, then on again:
// an acknowledged message is answered once, by its turn or by the next start; one left
// unacknowledged is delivered again by the platform and answered once then. None twice.
TEST_F(DingTalkPendingTest, AStopDuringABurstAnswersEveryMessageOnceAcrossTheNextStart) {
  size_t total = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto c = Make(recorder_.Handler());
    ASSERT_TRUE(c->Start(Context::Background()));
    ASSERT_TRUE(platform_.WaitConnections(2 * round + 1));
    std::vector<std::pair<std::string, std::string>> sent;
    for (int i = 0; i < 200; ++i) {
      const std::string sender = "s" + std::to_string(i % 20);
      sent.emplace_back(Send("m", sender, fmt::format("r{}-{}", round, i)), sender);
      if (i == 40 * round) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    }
    c->Stop();
    const std::set<std::string> acked = Acknowledged();
    auto next = Make(recorder_.Handler());
    ASSERT_TRUE(next->Start(Context::Background()));
    ASSERT_TRUE(platform_.WaitConnections(2 * round + 2));
    for (const auto& [id, sender] : sent) {
      if (!acked.contains(id)) Send("m", sender, Hook(id), id);
    }
    total += sent.size();
    ASSERT_EQ(platform_.WaitWebhookPosts(total).size(), total);
    next->Stop();
    const auto answers = Answers();
    EXPECT_EQ(platform_.WebhookPosts().size(), total);
    for (const auto& [id, sender] : sent) EXPECT_EQ(answers.at(Hook(id)).size(), 1u) << Hook(id);
  }
  EXPECT_EQ(OpenNotes(), 0u);
}

// Notes an earlier start left are posted after the start returns: a platform holding the
// first post holds neither the start nor a stop. What was not posted stays noted, and the
// next start posts it; nothing is posted twice.
TEST_F(DingTalkPendingTest, LeftOverNotesArePostedInTheBackgroundAndAStopLeavesTheRestNoted) {
  ASSERT_TRUE(base::MkdirAll(dir_));
  for (const std::string name : {"l0", "l1", "l2"}) {
    ASSERT_TRUE(base::WriteFile(dir_ / ("0badc0de-" + name), platform_.WebhookURL(name)));
  }
  platform_.HoldWebhooks();
  auto c = Make(recorder_.Handler());
  auto started = std::async(std::launch::async, [&] { return c->Start(Context::Background()); });
  ASSERT_EQ(started.wait_for(kelvanto::testing::kPlatformWait), std::future_status::ready);
  ASSERT_TRUE(started.get());
  ASSERT_EQ(platform_.WaitWebhookPosts(1).size(), 1u);  // held by the platform
  auto stopped = std::async(std::launch::async, [&] { c->Stop(); });
  ASSERT_EQ(stopped.wait_for(kelvanto::testing::kPlatformWait), std::future_status::ready);
  platform_.ReleaseWebhooks();
  EXPECT_EQ(platform_.WebhookPosts().size(), 1u);

  auto next = Make(recorder_.Handler());
  ASSERT_TRUE(next->Start(Context::Background()));
  ASSERT_EQ(platform_.WaitWebhookPosts(3).size(), 3u);
  next->Stop();
  auto answers = Answers();
  EXPECT_EQ(platform_.WebhookPosts().size(), 3u);
  for (const std::string name : {"l0", "l1", "l2"}) EXPECT_THAT(answers[name], ElementsAre(std::string(kHandlerErrorReply)));
  EXPECT_THAT(Notes(), ::testing::IsEmpty());
}

// The bot deleted while its channel runs: the turns under way are cut, every message the
// connection acknowledged is answered at once, the folder moved aside is not made again, and
// the connection ends, so a message that comes after is left to the platform.
TEST_F(DingTalkPendingTest, ABotDeletedWhileItsChannelRunsAnswersWhatWasAcknowledgedAndWritesNothing) {
  UntilStop turns;
  auto c = Make(turns.Handler());
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  std::vector<std::string> hooks;
  for (const std::string sender : {"s0", "s1", "s2"}) {
    for (int i = 0; i < 3; ++i) {
      hooks.push_back(sender + "-m" + std::to_string(i));
      Send("m" + std::to_string(i), sender, hooks.back());
    }
  }
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  ASSERT_TRUE(turns.WaitCalls(3));
  const std::filesystem::path notes = home_.root() / "handed-over";
  EXPECT_TRUE(c->BotDeleted(notes));  // as the delete does, before the folder goes
  const std::filesystem::path bot = dir_.parent_path();
  std::filesystem::rename(bot, home_.root() / ".bot-deleted");
  ASSERT_EQ(platform_.WaitWebhookPosts(hooks.size()).size(), hooks.size());
  for (const std::string& hook : hooks) EXPECT_THAT(Answers()[hook], ElementsAre(std::string(kHandlerErrorReply))) << hook;
  EXPECT_EQ(turns.Calls().size(), 3u) << "the waiting messages started no turn";

  ASSERT_TRUE(platform_.WaitDisconnects(1));
  const std::string after = Send("after", "s0", "after");
  c->Stop();
  EXPECT_FALSE(Acknowledged().contains(after));
  EXPECT_EQ(platform_.Connections(), 1u) << "no new connection for a deleted bot";
  EXPECT_FALSE(std::filesystem::exists(bot));
  // Everything was answered: a later start finds nothing to send and removes the place.
  DingTalkConnector::AnswerHandedOverNotes(Context::Background(), notes);
  EXPECT_FALSE(std::filesystem::exists(notes));
  EXPECT_EQ(platform_.WebhookPosts().size(), hooks.size());
}

// The bot deleted, and the application quits before its connection posted the failure answers
// (the platform holds the first ones; the rest wait behind them in their senders' order), then
// the folder is removed. The notes were handed over before the folder went, so the next start
// answers every message that was acknowledged and not answered: each sender gets one answer,
// none two.
TEST_F(DingTalkPendingTest, AQuitRightAfterABotsDeleteLeavesItsAcknowledgedMessagesForTheNextStart) {
  UntilStop turns;
  auto c = Make(turns.Handler());
  ASSERT_TRUE(c->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  std::vector<std::string> hooks;
  for (const std::string sender : {"s0", "s1"}) {
    for (int i = 0; i < 3; ++i) {
      hooks.push_back(sender + "-m" + std::to_string(i));
      Send("m" + std::to_string(i), sender, hooks.back());
    }
  }
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  ASSERT_EQ(Acknowledged().size(), hooks.size());
  ASSERT_TRUE(turns.WaitCalls(2));
  platform_.HoldWebhooks();
  const std::filesystem::path notes = home_.root() / "handed-over";
  ASSERT_TRUE(c->BotDeleted(notes));
  // The turns cut off: their answers held by the platform (which serves two posts at a time).
  ASSERT_EQ(platform_.WaitWebhookPosts(2).size(), 2u);
  const std::filesystem::path bot = dir_.parent_path();
  std::filesystem::rename(bot, home_.root() / ".bot-deleted");
  std::filesystem::remove_all(home_.root() / ".bot-deleted");
  c->Stop();  // the quit: the held posts are cut off on their way, the rest never left
  platform_.ReleaseWebhooks();
  const size_t before = platform_.WebhookPosts().size();
  EXPECT_EQ(before, 2u);

  DingTalkConnector::AnswerHandedOverNotes(Context::Background(), notes);
  auto answers = Answers();
  for (const std::string& hook : hooks) EXPECT_THAT(answers[hook], ElementsAre(std::string(kHandlerErrorReply))) << hook;
  EXPECT_EQ(platform_.WebhookPosts().size(), hooks.size()) << "one answer per acknowledged message";
  EXPECT_FALSE(std::filesystem::exists(notes));
  EXPECT_FALSE(std::filesystem::exists(bot));
}

// A refusal (a passing 500) is no answer: the note waits and the next start posts it again,
// until the platform takes it. Only an address the platform no longer takes (404, 410) ends a
// note unanswered. Beside it the ordinary case: a live answer refused with a 500 is kept and
// posted by the next start once the platform is well.
TEST_F(DingTalkPendingTest, ARefusedAnswerWaitsForTheNextStartAndAGoneAddressEndsItsNote) {
  platform_.SetWebhookStatus("live", 500);
  auto first = Make(recorder_.Handler());
  ASSERT_TRUE(first->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  Send("hi", "s0", "live");
  ASSERT_EQ(platform_.WaitWebhookPosts(1).size(), 1u);
  first->Stop();  // its turn has ended: the refused answer is kept

  // What a crash left: notes to addresses that refuse for now, are gone, or take the answer.
  const auto rec = [](Json r) { return r.dump() + "\n"; };
  std::string journal;
  int n = 0;
  for (const std::string hook : {"passing", "gone", "gone-410", "well"}) {
    journal += rec({{"n", ++n}, {"op", "add"}, {"id", hook}, {"hook", platform_.WebhookURL(hook)}});
  }
  ASSERT_TRUE(base::WriteFile(dir_ / kPendingJournalDir / "0badc0de-000001.log", journal));
  platform_.SetWebhookStatus("passing", 500);
  platform_.SetWebhookStatus("gone", 404);
  platform_.SetWebhookStatus("gone-410", 410);
  auto second = Make(recorder_.Handler());
  ASSERT_TRUE(second->Start(Context::Background()));
  ASSERT_EQ(platform_.WaitWebhookPosts(6).size(), 6u);
  second->Stop();

  platform_.SetWebhookStatus("live", 200);
  platform_.SetWebhookStatus("passing", 200);
  auto third = Make(recorder_.Handler());
  ASSERT_TRUE(third->Start(Context::Background()));
  ASSERT_EQ(platform_.WaitWebhookPosts(8).size(), 8u);
  third->Stop();
  auto fourth = Make(recorder_.Handler());
  ASSERT_TRUE(fourth->Start(Context::Background()));
  fourth->Stop();

  const std::string failed(kHandlerErrorReply);
  auto answers = Answers();
  EXPECT_THAT(answers["live"], ElementsAre("echo: hi", "echo: hi", "echo: hi"));
  EXPECT_THAT(answers["passing"], ElementsAre(failed, failed));
  EXPECT_THAT(answers["gone"], ElementsAre(failed));
  EXPECT_THAT(answers["gone-410"], ElementsAre(failed));
  EXPECT_THAT(answers["well"], ElementsAre(failed));
  EXPECT_EQ(platform_.WebhookPosts().size(), 8u);
  EXPECT_EQ(recorder_.Calls().size(), 1u) << "answered from the note, never run again";
  EXPECT_THAT(Notes(), ::testing::IsEmpty());
}

// A message the platform delivers again after it was answered (its acknowledgement lost) is
// acknowledged and not answered a second time, also by the channel's next connection. A new
// message beside it is answered as usual.
TEST_F(DingTalkPendingTest, AnAnsweredMessageDeliveredAgainAfterARestartIsNotAnsweredAgain) {
  auto first = Make(recorder_.Handler());
  ASSERT_TRUE(first->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  const std::string id = Send("hi", "s0", "first");
  ASSERT_EQ(platform_.WaitWebhookPosts(1).size(), 1u);
  first->Stop();

  auto second = Make(recorder_.Handler());
  ASSERT_TRUE(second->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(2));
  Send("hi", "s0", "first", id);
  Send("new", "s1", "fresh");
  ASSERT_EQ(platform_.WaitWebhookPosts(2).size(), 2u);
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  second->Stop();
  size_t acks = 0;
  for (const Json& ack : platform_.Acks()) acks += ack["headers"].value("messageId", "") == id;
  EXPECT_EQ(acks, 2u) << "acknowledged again";
  auto answers = Answers();
  EXPECT_THAT(answers["first"], ElementsAre("echo: hi"));
  EXPECT_THAT(answers["fresh"], ElementsAre("echo: new"));
  EXPECT_EQ(platform_.WebhookPosts().size(), 2u);
}

// Settled ids are kept for the platform's re-delivery window, not for the last few thousand
// answers, and across a restart; one kept past the window, or withdrawn (never acknowledged),
// is not known. What aged out leaves the file.
TEST_F(DingTalkPendingTest, SettledIdsAreKnownForTheWindowAndAcrossARestart) {
  ASSERT_TRUE(base::MkdirAll(dir_));
  {
    PendingReplies pending(dir_);
    EXPECT_TRUE(pending.LeftOver().empty());
    std::vector<PendingReplies::Arrival> arrivals;
    for (int i = 0; i < 6000; ++i) arrivals.push_back({"id-" + std::to_string(i), "http://127.0.0.1:1/w"});
    auto notes = pending.AddGroup(arrivals);
    ASSERT_TRUE(notes);
    for (const auto& note : *notes) pending.Remove(note);
    auto withdrawn = pending.AddGroup({{"withdrawn", "http://127.0.0.1:1/w"}});
    ASSERT_TRUE(withdrawn);
    pending.Withdraw(withdrawn->at(0));
    for (const std::string id : {"id-0", "id-5999"}) EXPECT_TRUE(pending.Known(id)) << id;
    for (const std::string id : {"id-6000", "withdrawn", ""}) EXPECT_FALSE(pending.Known(id)) << id;
    pending.Close();
  }
  const auto ms = [](std::chrono::hours ago) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() - ago).time_since_epoch())
        .count();
  };
  std::string more = Json{{"id", "aged"}, {"t", ms(std::chrono::hours(25))}}.dump() + "\n" +
                     Json{{"id", "lately"}, {"t", ms(std::chrono::hours(23))}}.dump() + "\nnot a record\n" +
                     std::string(1 << 20, '[') + "\n" + Json{{"id", "after a long line"}, {"t", ms(std::chrono::hours(1))}}.dump() +
                     "\n";
  auto text = base::ReadFile(dir_ / kSettledIdsFile);
  ASSERT_TRUE(text);
  ASSERT_TRUE(base::WriteFile(dir_ / kSettledIdsFile, *text + more));

  PendingReplies next(dir_);
  EXPECT_TRUE(next.LeftOver().empty());
  for (const std::string id : {"id-0", "id-5999", "lately", "after a long line"}) EXPECT_TRUE(next.Known(id)) << id;
  for (const std::string id : {"aged", "withdrawn"}) EXPECT_FALSE(next.Known(id)) << id;
  text = base::ReadFile(dir_ / kSettledIdsFile);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, Not(HasSubstr("aged")));
  EXPECT_THAT(*text, Not(HasSubstr("not a record")));
  EXPECT_THAT(*text, Not(HasSubstr("[[[")));
  EXPECT_THAT(*text, HasSubstr("lately"));
}

// While set, every write of channel notes in this process fails as on a full disk.
class FullDisk {
 public:
  FullDisk() { PendingReplies::FailWritesForTesting(ENOSPC); }
  ~FullDisk() { End(); }
  void End() { PendingReplies::FailWritesForTesting(0); }
};

// Messages answered while the disk is full: neither their notes' ends nor their ids can be
// written. They are written once the disk takes writes again (here at the stop), so the
// platform delivering the same messages to the next connection gets no second answer; the
// failure is logged. A message that comes while the disk is full is not noted, so it is left
// to the platform. Beside them a new message is answered as usual.
TEST_F(DingTalkPendingTest, IdsSettledWhileTheDiskIsFullAreWrittenOnceItTakesWritesAgain) {
  Gate gate;
  auto first = Make(gate.Handler());
  const std::vector<std::string> ids = SendThreeHeld(gate, *first);
  ASSERT_FALSE(HasFailure());
  kelvanto::testing::StderrCapture capture;
  FullDisk full;
  gate.Open();
  ASSERT_EQ(platform_.WaitWebhookPosts(3).size(), 3u);
  const std::string lost = Send("m", "s9", "lost");
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  EXPECT_FALSE(Acknowledged().contains(lost));
  full.End();
  first->Stop();
  const std::string logged = capture.Text();
  EXPECT_THAT(logged, HasSubstr("channel notes not written"));
  EXPECT_THAT(logged, HasSubstr("channel notes written again"));
  ExpectNoSecondAnswerAfterARestart(ids);
  EXPECT_TRUE(Acknowledged().contains(ids[0])) << "a message answered before is taken again";
}

// Messages answered while the disk is full, and their connection stopped before the disk
// takes writes again: what their notes are owed is written by the next connection before it
// reads them, so none is answered a second time, and their ids stay known.
TEST_F(DingTalkPendingTest, WhatAConnectionStoppedOnAFullDiskOwesItsNotesIsWrittenByTheNext) {
  Gate gate;
  auto first = Make(gate.Handler());
  const std::vector<std::string> ids = SendThreeHeld(gate, *first);
  ASSERT_FALSE(HasFailure());
  {
    FullDisk full;
    gate.Open();
    ASSERT_EQ(platform_.WaitWebhookPosts(3).size(), 3u);
    first->Stop();  // its turns have ended: their notes are settled, on a full disk
  }
  ExpectNoSecondAnswerAfterARestart(ids);
}

// The file of settled ids replaced by a folder while the channel runs: the failure to write
// it is logged, the folder is left alone, and the ids stay known across a restart (their
// journal stays), so the platform's next delivery of an answered message is not answered.
TEST_F(DingTalkPendingTest, ASettledFileReplacedByAFolderIsSaidAndItsIdsStayKnown) {
  auto first = Make(recorder_.Handler());
  ASSERT_TRUE(first->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(1));
  const std::string one = Send("one", "s0", "one");
  ASSERT_EQ(platform_.WaitWebhookPosts(1).size(), 1u);
  // Settled once its answer was taken.
  for (int i = 0; i < 3000 && !std::filesystem::is_regular_file(dir_ / kSettledIdsFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(dir_ / kSettledIdsFile));
  std::filesystem::remove(dir_ / kSettledIdsFile);
  std::filesystem::create_directory(dir_ / kSettledIdsFile);
  kelvanto::testing::StderrCapture capture;
  const std::string two = Send("two", "s1", "two");
  ASSERT_EQ(platform_.WaitWebhookPosts(2).size(), 2u);
  first->Stop();
  EXPECT_THAT(capture.Text(), HasSubstr("channel notes not written"));

  auto second = Make(recorder_.Handler());
  ASSERT_TRUE(second->Start(Context::Background()));
  ASSERT_TRUE(platform_.WaitConnections(2));
  Send("one", "s0", "one", one);
  Send("two", "s1", "two", two);
  Send("three", "s2", "three");
  ASSERT_EQ(platform_.WaitWebhookPosts(3).size(), 3u);
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"later"})")));
  second->Stop();
  auto answers = Answers();
  EXPECT_THAT(answers["one"], ElementsAre("echo: one"));
  EXPECT_THAT(answers["two"], ElementsAre("echo: two"));
  EXPECT_THAT(answers["three"], ElementsAre("echo: three"));
  EXPECT_EQ(platform_.WebhookPosts().size(), 3u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / kSettledIdsFile)) << "the folder is left alone";
}

// Two copies of one message read together: the second is acknowledged only with the first.
// Where the message cannot be kept (its note not written) neither copy is acknowledged, so the
// platform still holds it; where it is kept both are, and it is handled once. The reader is
// held in the group before, so both copies are likely waiting when it reads again; rounds
// that read them apart keep the same promise.
TEST(StreamClientTest, ASecondCopyReadWithItsFirstIsAcknowledgedOnlyWithIt) {
  FakeDingTalkServer platform("cid", "csecret");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reads;  // what the reader did, in order: accepted texts, "|" per keep
  std::multiset<std::string> handled;
  std::set<std::string> kept;
  bool held = false, open = false;
  StreamClientOptions options{.api_url = platform.APIURL(), .client_id = "cid", .client_secret = "csecret"};
  options.on_bot_message = [&](const Context&, BotMessage m, std::string) {
    std::lock_guard lock(mu);
    handled.insert(m.text);
    cv.notify_all();
  };
  options.accept = [&](const BotMessage& m) {
    std::lock_guard lock(mu);
    reads.push_back(m.text);
    return true;
  };
  options.keep = [&](const std::vector<Arrival>& arrivals) -> Result<std::vector<std::string>> {
    std::unique_lock lock(mu);
    reads.push_back("|");
    if (arrivals.size() == 1 && arrivals[0].id.starts_with("gate-")) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      held = open = false;
    }
    for (const Arrival& a : arrivals) {
      if (a.id.starts_with("lost-")) return Err("no space left on device");
    }
    for (const Arrival& a : arrivals) kept.insert(a.id);
    return std::vector<std::string>(arrivals.size(), "note");
  };
  options.known = [&](const std::string& id) {
    std::lock_guard lock(mu);
    return kept.contains(id);
  };
  StreamClient client(std::move(options));
  ASSERT_TRUE(client.Connect(Context::Background(), Context::Background()));
  ASSERT_TRUE(platform.WaitConnections(1));
  size_t together[2] = {0, 0};  // rounds whose copies were read together: kept, not kept
  for (int round = 0; round < 40 && (together[0] < 2 || together[1] < 2); ++round) {
    const bool lose = round % 2 == 1;
    const std::string id = (lose ? "lost-" : "kept-") + std::to_string(round);
    const std::string gate = "gate-" + std::to_string(round);
    {
      std::lock_guard lock(mu);
      reads.clear();
    }
    platform.SendBotMessage(BotMessageData(gate, "s1", "N", platform.WebhookURL(gate)), gate);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kelvanto::testing::kPlatformWait, [&] { return held; }));
    }
    const auto data = BotMessageData(id, "s0", "N", platform.WebhookURL(id));
    platform.SendBotMessage(data, id);
    platform.SendBotMessage(data, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // for both to arrive; not a check
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(platform.WaitAck(platform.SendPing(R"({"opaque":"round"})")));
    size_t acks = 0;
    for (const Json& ack : platform.Acks()) acks += ack["headers"].value("messageId", "") == id;
    std::unique_lock lock(mu);
    SCOPED_TRACE(id);
    if (!lose) cv.wait_for(lock, kelvanto::testing::kPlatformWait, [&] { return handled.contains(id); });
    if (reads == std::vector<std::string>{gate, "|", id, id, "|"}) ++together[lose ? 1 : 0];
    EXPECT_EQ(acks, lose ? 0u : 2u);
    EXPECT_EQ(handled.count(id), lose ? 0u : 1u);
  }
  client.Close();
  // The promise above was checked where it matters: copies read together.
  EXPECT_GE(together[1], 1u) << "no round read both copies of a message that could not be kept";
  EXPECT_GE(together[0], 1u);
}

// ---- bot channels over a bot's bindings ----

class BotChannelsTest : public ::testing::Test {
 protected:
  BotChannelsTest() {
    deps_.current_user = [] { return Result<std::string>("u1"); };
    deps_.make_handler = [this](const std::string&, const std::filesystem::path&) { return recorder_.Handler(); };
    deps_.connectors = [this] { return &processes_; };
    deps_.first_retry = std::chrono::milliseconds(5);
    channels_ = std::make_unique<BotChannels>(deps_);
  }
  void WriteBot(const std::string& id, Json bindings) {
    auto dir = chat::BotDirForUser("u1", id);
    ASSERT_TRUE(base::MkdirAll(dir));
    Json bot = {{"id", id}, {"name", "B"}, {"type", "third-party"}, {"channelBindings", bindings}};
    ASSERT_TRUE(base::WriteFile(dir / "bot.json", bot.dump(2)));
  }
  // Two messages from each of three senders, acknowledged; one turn a sender runs, held.
  std::vector<std::string> SendSixHeld(UntilStop& turns) {
    std::vector<std::string> ids;
    for (const std::string sender : {"s0", "s1", "s2"}) {
      for (int i = 0; i < 2; ++i) {
        ids.push_back(platform_.SendBotMessage(
            BotMessageData("m", sender, "N", platform_.WebhookURL(sender + "-" + std::to_string(i)))));
      }
    }
    for (const std::string& id : ids) EXPECT_TRUE(platform_.WaitAck(id)) << id;
    EXPECT_TRUE(turns.WaitCalls(3));
    return ids;
  }
  // Waits until the log says it (or a generous limit passes).
  static bool WaitSaid(kelvanto::testing::StderrCapture& capture, std::string_view text) {
    for (int i = 0; i < 3000 && capture.Text().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return capture.Text().find(text) != std::string::npos;
  }
  // The page turns the bot's channel off: the binding saved disabled, then the stop.
  void TurnOff(BotChannels& channels, const std::string& bot) {
    auto off = DingTalk();
    off["enabled"] = false;
    WriteBot(bot, Json::array({off}));
    ASSERT_TRUE(channels.StopBotChannel(bot, "dingtalk"));
  }
  // Every one of `ids` gets one answer, the failure answer.
  void ExpectEachAnsweredOnceWithTheFailureAnswer(const std::vector<std::string>& ids) {
    auto posts = platform_.WaitWebhookPosts(ids.size());
    ASSERT_EQ(posts.size(), ids.size());
    std::set<std::string> answered;
    for (const auto& post : posts) {
      answered.insert(post.path);
      EXPECT_EQ(post.body["text"]["content"], std::string(kHandlerErrorReply)) << post.path;
    }
    EXPECT_EQ(answered.size(), ids.size());
  }
  // The channel turned on again (its `connections`th connection) gets `ids` again and a new
  // message: only the new one is answered. Stops the channels.
  void ExpectOnAgainAnswersOnlyTheNew(BotChannels& channels, const std::string& bot, const std::vector<std::string>& ids,
                                      size_t connections) {
    WriteBot(bot, Json::array({DingTalk()}));
    ASSERT_TRUE(channels.StartBotChannel(bot, "dingtalk"));
    ASSERT_TRUE(platform_.WaitConnections(connections));
    for (const std::string& id : ids) {
      platform_.SendBotMessage(BotMessageData("m", "s0", "N", platform_.WebhookURL("again")), id);
    }
    platform_.SendBotMessage(BotMessageData("hi", "s1", "N", platform_.WebhookURL("after")));
    ASSERT_EQ(platform_.WaitWebhookPosts(ids.size() + 1).size(), ids.size() + 1);
    ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
    channels.StopAll();
    EXPECT_EQ(platform_.WebhookPosts().size(), ids.size() + 1);
    EXPECT_EQ(platform_.WebhookPosts().back().body["text"]["content"], "echo: hi");
  }
  static Json DingTalk(std::string secret = "csecret") {
    return {{"channel", "dingtalk"},
            {"credentials", {{"CLIENT_ID", " cid "}, {"CLIENT_SECRET", secret}}},
            {"enabled", true}};
  }

  kelvanto::testing::TempHome home_;
  FakeDingTalkServer platform_{"cid", "csecret"};
  kelvanto::testing::ScopedSnapshotEnv api_{std::string(kDingTalkAPIURLEnv), platform_.APIURL()};
  Recorder recorder_;
  ConnectorManager processes_;
  BotChannelsDeps deps_;
  std::unique_ptr<BotChannels> channels_;
};

TEST_F(BotChannelsTest, StartChecksInOrder) {
  WriteBot("b1", Json::array({{{"channel", "wecom"}, {"credentials", {{"CORP_ID", "x"}}}, {"enabled", true}},
                              {{"channel", "slack"}, {"enabled", true}},
                              {{"channel", "dingtalk"}, {"credentials", {{"CLIENT_ID", "cid"}}}, {"enabled", true}}}));
  auto text = [&](std::string_view bot, std::string_view ch) { return channels_->StartBotChannel(bot, ch).error().text(); };
  EXPECT_THAT(text("missing", "dingtalk"), HasSubstr("bot not found: "));
  EXPECT_THAT(text("../u1", "dingtalk"), HasSubstr("bot not found: "));
  // Starting all of a bot's channels reads its folder: an id that leaves the workspace, even one
  // that comes back to a real bot, is no bot.
  for (std::string_view id : {"../workspace/b1", "/etc", ""}) {
    auto all = channels_->StartAllBotChannels(id);
    ASSERT_FALSE(all) << id;
    EXPECT_THAT(all.error().text(), HasSubstr("bot not found: ")) << id;
  }
  EXPECT_EQ(text("b1", "feishu"), "channel \"feishu\" not bound to bot b1");
  EXPECT_EQ(text("b1", "slack"), "unknown channel plugin: slack");
  EXPECT_EQ(text("b1", "wecom"), "channel \"wecom\" does not have a built-in connector yet");
  EXPECT_EQ(text("b1", "dingtalk"), "dingtalk requires CLIENT_ID and CLIENT_SECRET");
  auto dir = chat::BotDirForUser("u1", "b2");
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(dir / "bot.json", "{broken"));
  EXPECT_THAT(text("b2", "dingtalk"), HasSubstr("unmarshal bot config: "));
  EXPECT_TRUE(channels_->GetAllBotChannelStatus().empty());
}

TEST_F(BotChannelsTest, StatusKeepsBotIdsWithDashesAndARestartReplacesTheConnection) {
  const std::string uuid = "0f8e6c1a-3b2d-4c5e-9f70-1a2b3c4d5e6f";
  WriteBot(uuid, Json::array({DingTalk()}));
  WriteBot("plain", Json::array({DingTalk()}));
  ASSERT_TRUE(channels_->StartBotChannel(uuid, "dingtalk"));
  ASSERT_TRUE(channels_->StartBotChannel("plain", "dingtalk"));
  auto all = channels_->GetAllBotChannelStatus();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[uuid], ElementsAre(ChannelStatus{"dingtalk", "running"}));
  EXPECT_THAT(all["plain"], ElementsAre(ChannelStatus{"dingtalk", "running"}));
  EXPECT_THAT(channels_->GetBotChannelStatus(uuid), ElementsAre(ChannelStatus{"dingtalk", "running"}));

  ASSERT_TRUE(channels_->StartBotChannel(uuid, "dingtalk"));  // the old one closes first
  ASSERT_TRUE(platform_.WaitConnections(3));
  EXPECT_THAT(channels_->GetBotChannelStatus(uuid), ElementsAre(ChannelStatus{"dingtalk", "running"}));

  ASSERT_TRUE(channels_->StopBotChannel(uuid, "dingtalk"));
  EXPECT_TRUE(channels_->GetBotChannelStatus(uuid).empty());
  // Nothing registered any more: the connector processes answer for the key.
  EXPECT_EQ(channels_->StopBotChannel(uuid, "dingtalk").error().text(),
            "connector \"" + uuid + "-dingtalk\" not found");
}

TEST_F(BotChannelsTest, AFailedStartLeavesTheKeyUnregistered) {
  WriteBot("b", Json::array({DingTalk("wrong")}));
  auto st = channels_->StartBotChannel("b", "dingtalk");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("start dingtalk connector: dingtalk stream connect failed: "));
  EXPECT_TRUE(channels_->GetBotChannelStatus("b").empty());
}

TEST_F(BotChannelsTest, AutoStartTakesEnabledBindingsOfThirdPartyBotsOnly) {
  WriteBot("third", Json::array({DingTalk()}));
  auto off = DingTalk();
  off["enabled"] = false;
  WriteBot("disabled", Json::array({off}));
  auto dir = chat::BotDirForUser("u1", "ordinary");
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(dir / "bot.json",
                              Json{{"id", "ordinary"}, {"type", "bot"}, {"channelBindings", Json::array({DingTalk()})}}
                                  .dump()));
  channels_->AutoStart("u1");
  auto all = channels_->GetAllBotChannelStatus();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.contains("third"));
}

// Notes an earlier connection left in a bot whose channel is off: deleting the bot hands them
// over, and they are answered (the answer a turn kept, else the failure answer) though the
// folder is gone. Another bot's notes are answered by its own channel while that runs, once;
// a bot without notes leaves nothing behind.
TEST_F(BotChannelsTest, ADeletedBotsLeftNotesAreAnsweredAndARunningChannelKeepsItsOwn) {
  const auto journal = [&](const std::string& bot, const std::string& records) {
    const auto log = chat::BotDirForUser("u1", bot) / std::string(kPendingRepliesDir) / std::string(kPendingJournalDir);
    ASSERT_TRUE(base::MkdirAll(log));
    ASSERT_TRUE(base::WriteFile(log / "0a1b2c3d-000001.log", records));
  };
  WriteBot("gone", Json::array({DingTalk()}));
  WriteBot("kept", Json::array({DingTalk()}));
  WriteBot("plain", Json::array({DingTalk()}));
  const auto add = [&](int n, const std::string& hook) {
    return Json{{"n", n}, {"op", "add"}, {"id", hook}, {"hook", platform_.WebhookURL(hook)}}.dump() + "\n";
  };
  journal("gone", add(1, "g1") + add(2, "g2") +
                      Json{{"n", 2}, {"op", "answer"}, {"hook", platform_.WebhookURL("g2")}, {"text", "kept answer"}}.dump() +
                      "\n" + add(3, "g3") + Json{{"n", 3}, {"op", "done"}}.dump() + "\n");
  journal("kept", add(1, "k1"));
  platform_.HoldWebhooks();  // the running channel is still answering its note during the delete
  ASSERT_TRUE(channels_->StartBotChannel("kept", "dingtalk"));
  ASSERT_EQ(platform_.WaitWebhookPosts(1).size(), 1u);

  channels_->BotDeleted("gone");
  std::filesystem::remove_all(chat::BotDirForUser("u1", "gone"));  // as the delete's removal does
  channels_->BotDeleted("plain");
  platform_.ReleaseWebhooks();
  auto posts = platform_.WaitWebhookPosts(3);
  ASSERT_EQ(posts.size(), 3u);
  std::map<std::string, std::string> answers;
  for (const auto& post : posts) answers[post.path] = post.body["text"]["content"];
  EXPECT_EQ(answers["/webhook/k1"], std::string(kHandlerErrorReply));
  EXPECT_EQ(answers["/webhook/g1"], std::string(kHandlerErrorReply));
  EXPECT_EQ(answers["/webhook/g2"], "kept answer");
  channels_->StopAll();  // joins the poster
  EXPECT_EQ(platform_.WebhookPosts().size(), 3u) << "the settled message is not answered, nothing twice";
  const auto root = NotesOfDeletedBotsDir("u1");
  EXPECT_TRUE(!std::filesystem::exists(root) || std::filesystem::is_empty(root));
  EXPECT_FALSE(std::filesystem::exists(chat::BotDirForUser("u1", "plain") / std::string(kPendingRepliesDir)));
}

// The page turns a channel off (the binding saved disabled, then StopBotChannel) while turns
// run and messages wait behind them: every message the channel acknowledged is answered at
// once, not by a start of the channel that may never come. Turned on again, nothing is
// answered twice and a new message is answered as usual.
TEST_F(BotChannelsTest, AChannelTurnedOffAnswersWhatItAcknowledgedAndOnAgainNothingTwice) {
  UntilStop turns;
  std::atomic<bool> hold{true};
  deps_.make_handler = [&](const std::string&, const std::filesystem::path&) {
    return hold ? turns.Handler() : recorder_.Handler();
  };
  BotChannels channels(deps_);
  WriteBot("b", Json::array({DingTalk()}));
  ASSERT_TRUE(channels.StartBotChannel("b", "dingtalk"));
  ASSERT_TRUE(platform_.WaitConnections(1));
  const std::vector<std::string> ids = SendSixHeld(turns);
  ASSERT_FALSE(HasFailure());
  TurnOff(channels, "b");
  ExpectEachAnsweredOnceWithTheFailureAnswer(ids);

  hold = false;
  ExpectOnAgainAnswersOnlyTheNew(channels, "b", ids, 2);
  EXPECT_EQ(turns.Calls().size(), 3u) << "the messages waiting started no turn";
}

// The channel turned off while the disk is full: the ids of what it acknowledged cannot be
// kept as settled, so its notes are not handed over nor answered (the failure is logged). Once
// the disk takes writes again the next start answers each message once, and the platform
// delivering them again to the channel turned on gets no second answer.
TEST_F(BotChannelsTest, ATurnOffOnAFullDiskHandsNothingOverAndTheNextStartAnswersEachOnce) {
  UntilStop turns;
  std::atomic<bool> hold{true};
  deps_.make_handler = [&](const std::string&, const std::filesystem::path&) {
    return hold ? turns.Handler() : recorder_.Handler();
  };
  std::vector<std::string> ids;
  {
    BotChannels channels(deps_);
    WriteBot("b", Json::array({DingTalk()}));
    ASSERT_TRUE(channels.StartBotChannel("b", "dingtalk"));
    ASSERT_TRUE(platform_.WaitConnections(1));
    ids = SendSixHeld(turns);
    ASSERT_FALSE(HasFailure());
    kelvanto::testing::StderrCapture capture;
    FullDisk full;
    TurnOff(channels, "b");
    // The hand-over in the background tries and fails.
    EXPECT_TRUE(WaitSaid(capture, "not handed over"));
    EXPECT_THAT(capture.Text(), HasSubstr("channel notes not written"));
    channels.StopAll();
    EXPECT_TRUE(platform_.WebhookPosts().empty());
  }

  hold = false;
  BotChannels next(deps_);
  next.AnswerLeftNotes();  // a plain start
  ExpectEachAnsweredOnceWithTheFailureAnswer(ids);
  ExpectOnAgainAnswersOnlyTheNew(next, "b", ids, 2);
}

// The same turn-off on a full disk, and the disk takes writes again while the application runs
// on with the channel off: each acknowledged message is answered once without any start, and
// the platform delivering them again to the channel turned on gets no second answer. (The
// turn-off with space all along answers at once: above.)
TEST_F(BotChannelsTest, ATurnOffOnAFullDiskIsAnsweredOnceTheDiskTakesWritesAgainWithoutAStart) {
  UntilStop turns;
  std::atomic<bool> hold{true};
  deps_.make_handler = [&](const std::string&, const std::filesystem::path&) {
    return hold ? turns.Handler() : recorder_.Handler();
  };
  BotChannels channels(deps_);
  WriteBot("b", Json::array({DingTalk()}));
  ASSERT_TRUE(channels.StartBotChannel("b", "dingtalk"));
  ASSERT_TRUE(platform_.WaitConnections(1));
  const std::vector<std::string> ids = SendSixHeld(turns);
  ASSERT_FALSE(HasFailure());
  {
    kelvanto::testing::StderrCapture capture;
    FullDisk full;
    TurnOff(channels, "b");
    ASSERT_TRUE(WaitSaid(capture, "not handed over"));
    EXPECT_TRUE(platform_.WebhookPosts().empty()) << "answered before their ids could be kept";
  }
  ExpectEachAnsweredOnceWithTheFailureAnswer(ids);
  hold = false;
  ExpectOnAgainAnswersOnlyTheNew(channels, "b", ids, 2);
}

// A bot answers a message and is deleted; the platform delivers that message again to another
// bot on the same client id, one running already and one started after the delete: it is
// acknowledged and not answered twice, and a new message is answered. A bot on another client
// id answers a message of the same id.
TEST_F(BotChannelsTest, ADeletedBotsAnsweredMessageIsNotAnsweredAgainByAnotherBotOnTheSameClientId) {
  WriteBot("old", Json::array({DingTalk()}));
  ASSERT_TRUE(channels_->StartBotChannel("old", "dingtalk"));
  ASSERT_TRUE(platform_.WaitConnections(1));
  const std::string answered = platform_.SendBotMessage(BotMessageData("m", "s0", "N", platform_.WebhookURL("first")));
  ASSERT_EQ(platform_.WaitWebhookPosts(1).size(), 1u);
  auto same = DingTalk();
  same["credentials"]["CLIENT_ID"] = "cid";  // the same id, written without the spaces
  WriteBot("twin", Json::array({same}));
  ASSERT_TRUE(channels_->StartBotChannel("twin", "dingtalk"));  // frames go to it from now on
  ASSERT_TRUE(platform_.WaitConnections(2));
  channels_->BotDeleted("old");
  std::filesystem::remove_all(chat::BotDirForUser("u1", "old"));  // as the delete's removal does
  platform_.SendBotMessage(BotMessageData("m", "s0", "N", platform_.WebhookURL("again")), answered);
  ASSERT_TRUE(platform_.WaitAck(answered));

  WriteBot("new", Json::array({same}));
  ASSERT_TRUE(channels_->StartBotChannel("new", "dingtalk"));
  ASSERT_TRUE(platform_.WaitConnections(3));
  platform_.SendBotMessage(BotMessageData("m", "s0", "N", platform_.WebhookURL("again")), answered);
  platform_.SendBotMessage(BotMessageData("hi", "s1", "N", platform_.WebhookURL("after")));
  ASSERT_EQ(platform_.WaitWebhookPosts(2).size(), 2u);
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  channels_->StopAll();
  size_t acks = 0;
  for (const Json& ack : platform_.Acks()) acks += ack["headers"].value("messageId", "") == answered;
  EXPECT_EQ(acks, 3u);
  ASSERT_EQ(platform_.WebhookPosts().size(), 2u) << "answered twice";
  EXPECT_EQ(platform_.WebhookPosts()[1].path, "/webhook/after");

  FakeDingTalkServer other{"cid2", "csecret"};
  kelvanto::testing::ScopedSnapshotEnv api{std::string(kDingTalkAPIURLEnv), other.APIURL()};
  auto elsewhere = DingTalk();
  elsewhere["credentials"]["CLIENT_ID"] = "cid2";
  WriteBot("third", Json::array({elsewhere}));
  BotChannels channels(deps_);
  ASSERT_TRUE(channels.StartBotChannel("third", "dingtalk"));
  ASSERT_TRUE(other.WaitConnections(1));
  other.SendBotMessage(BotMessageData("m", "s0", "N", other.WebhookURL("again")), answered);
  ASSERT_EQ(other.WaitWebhookPosts(1).size(), 1u);
  EXPECT_EQ(other.WebhookPosts()[0].body["text"]["content"], "echo: m");
  channels.StopAll();
}

// A plain start, with no warm-up, answers every note no connection owns: those handed over at
// a bot's delete and those a quit or a crash left in a bot whose channel does not run. Their
// ids stay known to the bot's next connection; a note the platform refuses waits for the
// start after.
TEST_F(BotChannelsTest, APlainStartAnswersWhatNoConnectionOwns) {
  const auto add = [&](int n, const std::string& hook) {
    return Json{{"n", n}, {"op", "add"}, {"id", hook}, {"hook", platform_.WebhookURL(hook)}}.dump() + "\n";
  };
  auto off = DingTalk();
  off["enabled"] = false;
  WriteBot("off", Json::array({off}));
  const auto left = chat::BotDirForUser("u1", "off") / std::string(kPendingRepliesDir) / std::string(kPendingJournalDir);
  ASSERT_TRUE(base::MkdirAll(left));
  ASSERT_TRUE(base::WriteFile(left / "0a1b2c3d-000001.log",
                              add(1, "o1") + add(2, "o2") +
                                  Json{{"n", 2}, {"op", "answer"}, {"hook", platform_.WebhookURL("o2")}, {"text", "kept"}}
                                      .dump() +
                                  "\n" + add(3, "o3")));
  const auto handed = NotesOfDeletedBotsDir("u1") / "gone-0a1b2c" / std::string(kPendingJournalDir);
  ASSERT_TRUE(base::MkdirAll(handed));
  ASSERT_TRUE(base::WriteFile(handed / "0a1b2c3d-000001.log", add(1, "g1")));
  platform_.SetWebhookStatus("o3", 500);

  const auto root = NotesOfDeletedBotsDir("u1");
  // Until the poster is through: only the folder of the refused note is left, and that note
  // waits again.
  const auto until = [](auto done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  const auto refused_waits = [&] {
    std::vector<std::filesystem::path> left;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
    if (left.size() != 1) return false;
    for (std::filesystem::directory_iterator it(left[0] / std::string(kPendingJournalDir), ec), end; !ec && it != end;
         it.increment(ec)) {
      auto text = base::ReadFile(it->path());
      if (text && text->ends_with(R"({"n":3,"op":"waiting"})" "\n")) return true;
    }
    return false;
  };
  {
    BotChannels start(deps_);
    start.AnswerLeftNotes();
    ASSERT_EQ(platform_.WaitWebhookPosts(4).size(), 4u);
    ASSERT_TRUE(until(refused_waits));
    start.StopAll();
  }
  auto answers = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& post : platform_.WebhookPosts()) out[post.path].push_back(post.body["text"]["content"]);
    return out;
  };
  const std::string failed(kHandlerErrorReply);
  EXPECT_THAT(answers()["/webhook/o1"], ElementsAre(failed));
  EXPECT_THAT(answers()["/webhook/o2"], ElementsAre("kept"));
  EXPECT_THAT(answers()["/webhook/g1"], ElementsAre(failed));
  EXPECT_EQ(answers()["/webhook/o3"].size(), 1u);

  // The next start posts what the platform refused; the bot's channel, turned on, knows the
  // ids of what was answered for it.
  platform_.SetWebhookStatus("o3", 200);
  BotChannels next(deps_);
  next.AnswerLeftNotes();
  ASSERT_EQ(platform_.WaitWebhookPosts(5).size(), 5u);
  EXPECT_TRUE(until([&] { return std::filesystem::is_empty(root); }));
  WriteBot("off", Json::array({DingTalk()}));
  ASSERT_TRUE(next.StartBotChannel("off", "dingtalk"));
  ASSERT_TRUE(platform_.WaitConnections(1));
  platform_.SendBotMessage(BotMessageData("m", "s0", "N", platform_.WebhookURL("o1")), "o1");
  ASSERT_TRUE(platform_.WaitAck("o1"));
  ASSERT_TRUE(platform_.WaitAck(platform_.SendPing(R"({"opaque":"after"})")));
  next.StopAll();
  EXPECT_THAT(answers()["/webhook/o3"], ElementsAre(failed, failed));
  EXPECT_EQ(platform_.WebhookPosts().size(), 5u) << "nothing answered twice";
  EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(BotChannelsTest, PluginsAreMarkedFromTheConnectorTable) {
  auto cfg = std::make_shared<config::Config>();
  config::ChannelConnectorConfig wecom;
  wecom.command = "npx";
  wecom.enabled = true;
  cfg->channelConnectors["wecom"] = wecom;
  deps_.config = [cfg] { return cfg; };
  BotChannels channels(deps_);
  auto plugins = channels.GetChannelPlugins();
  ASSERT_EQ(plugins.size(), 5u);
  EXPECT_EQ(plugins[0].name, "dingtalk");
  EXPECT_FALSE(plugins[0].installed);
  EXPECT_EQ(plugins[1].name, "wecom");
  EXPECT_TRUE(plugins[1].installed);
  EXPECT_TRUE(plugins[1].enabled);
  bool dingtalk_lists_allowed_users = false;
  for (const auto& f : plugins[0].fields) dingtalk_lists_allowed_users |= f.key == "ALLOWED_USERS" && !f.required;
  EXPECT_TRUE(dingtalk_lists_allowed_users);
}

}  // namespace
}  // namespace kelvanto::channels
