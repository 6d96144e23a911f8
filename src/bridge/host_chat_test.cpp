// A chat through the real kelvanto-host: a client sends a message over the bridge and reads
// the streamed answer the loopback model server gives; and a host killed in the middle of a
// turn leaves readable files and a stream state the next start marks aborted; a provider's
// redirect or refusal carries or shows none of its key.
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "base/secret_mask.h"
#include "chat/layout.h"
#include "chat/messages.h"
#include "config/paths.h"
#include "stream/stream_state.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_home.h"
#include "bridge/test_bridge_client.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;
namespace fs = std::filesystem;

class HostChatTest : public ::testing::Test {
 protected:
  HostChatTest() {
    user_ = kelvanto::testing::SetUpHome(app::testing::FakeServerConfig(server_, "sk-test"));
  }

  // Connects to the host and makes a bot with a session.
  void Open(HostProcess& host, BridgeClient& client) {
    ASSERT_TRUE(host.ok()) << host.line();
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    if (bot_.empty()) {
      bot_ = Result(client, "CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
      session_ = Result(client, "CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
    }
  }
  // Calls and returns the result; events that arrive meanwhile are kept.
  Json Result(BridgeClient& client, std::string_view method, Json args) { return client.Result(method, args, &events_); }
  // Reads events until one named `name` whose "content" holds `text` arrived.
  bool ReadUntil(BridgeClient& client, std::string_view name, std::string_view text = "") {
    for (const Json& e : events_) {
      if (e["event"] == name && e["payload"].value("content", "").find(text) != std::string::npos) return true;
    }
    while (auto frame = client.Read()) {
      if (!frame->contains("event")) continue;
      events_.push_back(*frame);
      const Json& p = (*frame)["payload"];
      if ((*frame)["event"] == name && (text.empty() || (p.is_object() && p.value("content", "").find(text) != std::string::npos)))
        return true;
    }
    return false;
  }
  fs::path SessionDir() const { return chat::BotSessionDirForUser(user_, bot_, session_); }
  std::optional<Json> ParsedFile(const fs::path& p) const {
    auto text = base::ReadFile(p);
    if (!text) return std::nullopt;
    auto json = base::ParseJson(*text);
    return json ? std::optional<Json>(*json) : std::nullopt;
  }

  kelvanto::testing::TempHome home_;
  FakeOpenAIServer server_{"sk-test"};
  std::string user_, bot_, session_;
  std::vector<Json> events_;
};

TEST_F(HostChatTest, AClientSendsAMessageAndReceivesTheStreamedAnswer) {
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  server_.Enqueue(OpenAIReply().Content("桥上").Content("的回答").Usage(12, 3));
  server_.Enqueue(app::testing::SummaryReply("桥", "经由桥的对话", ""));
  EXPECT_TRUE(Result(client, "SendChatStream", Json::array({"你好", "", bot_, session_, Json::array()})).is_null());
  ASSERT_TRUE(ReadUntil(client, "chat:stream-end"));

  std::vector<std::string> names;
  std::string shown;
  Json done;
  for (const Json& e : events_) {
    names.push_back(e["event"]);
    if (e["event"] == "chat:delta") shown += e["payload"].value("content", "");
    if (e["event"] == "chat:done") done = e["payload"];
  }
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), "chat:stream-start");
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"chat:done", "chat:session-done", "chat:stream-end"}));
  EXPECT_EQ(shown, "桥上的回答");
  EXPECT_EQ(done["content"], "桥上的回答");
  EXPECT_EQ(done["_sessionId"], session_);
  Json saved = Result(client, "LoadChatMessages", Json::array({bot_, session_}));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["id"], done["messageId"]);
  EXPECT_TRUE(server_.Problems().empty());
}

TEST_F(HostChatTest, AHostKilledMidStreamLeavesReadableFilesAndTheNextStartMarksTheStreamAborted) {
  {
    HostProcess host;
    BridgeClient client;
    Open(host, client);
    server_.Enqueue(app::testing::PartialThenStall(std::string(app::testing::kLongOpening)));
    Result(client, "SendChatStream", Json::array({"写一篇长文", "", bot_, session_, Json::array()}));
    ASSERT_TRUE(ReadUntil(client, "chat:delta", app::testing::kLongOpening));
    const int status = host.Stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  auto messages = ParsedFile(SessionDir() / "messages.json");
  ASSERT_TRUE(messages) << "messages.json is readable after the kill";
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0]["content"], "写一篇长文");
  ASSERT_TRUE(ParsedFile(SessionDir() / "session.json")) << "session.json is readable after the kill";
  auto state = ParsedFile(SessionDir() / "stream_state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "running");

  HostProcess next;
  BridgeClient client;
  Open(next, client);
  EXPECT_EQ(Result(client, "GetChatStreamSnapshot", Json::array({bot_, session_})), (Json{{"active", false}}));
  EXPECT_EQ(Result(client, "IsStreaming", Json::array({bot_, session_})), false);
  state = ParsedFile(SessionDir() / "stream_state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "aborted");
  EXPECT_EQ((*state)["last_error"], stream::kStreamInterrupted);
  EXPECT_TRUE(state->contains("ended_at"));
}

// A turn cut off before it answered anything, by a crash (SIGKILL) or by a quit (SIGTERM:
// closing the app, a log-out): after the next start both read the same, the question and the
// interrupted mark after it, once.
TEST_F(HostChatTest, ATurnCutOffByAQuitGetsTheInterruptedMarkAsACrashDoes) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string session;
    server_.Hold();
    {
      HostProcess host;
      BridgeClient client;
      Open(host, client);
      ASSERT_FALSE(HasFatalFailure());
      session = Result(client, "CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
      server_.Enqueue(OpenAIReply().Content("不会送到"));
      Result(client, "SendChatStream", Json::array({"没答完的问题", "", bot_, session, Json::array()}));
      server_.WaitInFlight(1);
      const int status = host.Stop(sig);
      ASSERT_TRUE(sig == SIGKILL ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    server_.Release();
    while (server_.InFlight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    HostProcess host;
    BridgeClient client;
    Open(host, client);
    ASSERT_FALSE(HasFatalFailure());
    const Json messages = Result(client, "LoadChatMessages", Json::array({bot_, session}));
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[0]["content"], "没答完的问题");
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["content"], "[已中断]");
    auto state = ParsedFile(chat::BotSessionDirForUser(user_, bot_, session) / "stream_state.json");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["status"], "aborted");
  }
}

// The reply to SendChatStream acknowledges the message: a host killed the moment the reply
// arrives has it in the session's file already.
TEST_F(HostChatTest, AMessageIsOnDiskWhenItsReplyArrives) {
  std::vector<std::string> sent;
  for (int round = 1; round <= 3; ++round) {
    HostProcess host;
    BridgeClient client;
    Open(host, client);
    server_.Enqueue(app::testing::PartialThenStall(std::string(app::testing::kLongOpening)));
    sent.push_back("msg-" + std::to_string(round));
    Result(client, "SendChatStreamWithClientMessageID",
           Json::array({"第" + std::to_string(round) + "条", "", bot_, session_, Json::array(), sent.back()}));
    const int status = host.Stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto messages = ParsedFile(SessionDir() / "messages.json");
    ASSERT_TRUE(messages) << "round " << round;
    std::vector<std::string> users;
    for (const Json& m : *messages) {
      if (m["role"] == "user") users.push_back(m["id"]);
    }
    EXPECT_EQ(users, sent) << "round " << round;
  }
}

// Sends made without waiting for their replies are stored in the order they were sent.
TEST_F(HostChatTest, PipelinedSendsAreStoredInOrder) {
  server_.SetResponder([](const nlohmann::ordered_json&) { return OpenAIReply().Content("收到").Usage(5, 1); });
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  std::vector<std::string> sent;
  int id = 10000;
  for (int burst = 0; burst < 40; ++burst) {
    std::set<int> waiting;
    for (int k = 0; k < 5; ++k) {
      sent.push_back("m" + std::to_string(burst) + "-" + std::to_string(k));
      waiting.insert(++id);
      client.Call(id, "SendChatStreamWithClientMessageID",
                  Json::array({"消息 " + sent.back(), "", bot_, session_, Json::array(), sent.back()}));
    }
    while (!waiting.empty()) {
      auto frame = client.Read();
      ASSERT_TRUE(frame) << "connection ended in burst " << burst;
      if (!frame->contains("id")) continue;
      EXPECT_FALSE(frame->contains("error")) << frame->dump();
      waiting.erase((*frame)["id"].get<int>());
    }
  }
  while (Result(client, "IsStreaming", Json::array({bot_, session_})) == true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> stored;
  for (const Json& m : Result(client, "LoadChatMessages", Json::array({bot_, session_}))) {
    if (m["role"] == "user") stored.push_back(m["id"]);
  }
  EXPECT_EQ(stored, sent);
}

// A history holding four 20 MB tool results still opens: each page the host sends stays
// within the frame cap, with every message present and the huge ones shortened with a mark.
TEST_F(HostChatTest, ASessionWithHugeToolResultsOpens) {
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  Json records = Json::array();
  for (int i = 0; i < 4; ++i) {
    records.push_back(Json{{"id", "u" + std::to_string(i)}, {"role", "user"}, {"content", "读取第" + std::to_string(i) + "份"},
                           {"timestamp", 1000 + 2 * i}});
    Json steps = Json::array({Json{{"type", "tool_result"}, {"content", std::string(20u << 20, 'a' + i)},
                                   {"toolName", "dump"}, {"toolCallId", "c" + std::to_string(i)}}});
    records.push_back(Json{{"id", "a" + std::to_string(i)}, {"role", "assistant"}, {"content", "读完了"},
                           {"timestamp", 1001 + 2 * i}, {"steps", steps}});
  }
  ASSERT_TRUE(base::WriteFile(SessionDir() / "messages.json", base::DumpJson(records)));
  records = Json();

  const std::vector<std::pair<std::string, Json>> calls = {
      {"LoadRecentChatMessages", Json::array({bot_, session_, 50})},
      {"LoadChatMessages", Json::array({bot_, session_})},
  };
  for (const auto& [method, args] : calls) {
    Json page = Result(client, method, args);
    ASSERT_EQ(page.size(), 8u) << method;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(page[2 * i]["id"], "u" + std::to_string(i)) << method;
      const Json& answer = page[2 * i + 1];
      EXPECT_EQ(answer["id"], "a" + std::to_string(i)) << method;
      EXPECT_EQ(answer["content"], "读完了") << method;
      const std::string shown = answer["steps"][0]["content"];
      EXPECT_LT(shown.size(), 4u << 20) << method;
      EXPECT_TRUE(shown.ends_with(chat::kShortenedMark)) << method;
      EXPECT_EQ(shown.front(), 'a' + i) << method;
    }
  }
  EXPECT_EQ(Result(client, "IsStreaming", Json::array({bot_, session_})), false) << "the connection is still usable";
}

// The provider named "anthropic" sends its key in a header of its own, which a followed
// redirect would repeat: a redirect to another host gets no key, whether its head is spelled
// the ordinary way or in one libcurl reads its own way (two blanks in the status line, an
// empty first Location). A redirect within the provider's own address keeps the key.
TEST(HostChatRedirect, AnAnthropicRedirectToAnotherHostCarriesNoKey) {
  kelvanto::testing::TempHome home;
  using kelvanto::testing::FakeHttpServer;
  using kelvanto::testing::RecordedRequest;
  using kelvanto::testing::ResponseWriter;
  FakeHttpServer other([](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, "{}", {{"Content-Type", "application/json"}}); });
  std::mutex mu;
  std::string head;  // the reply, "{}" standing for where it points
  bool near = false;
  FakeHttpServer sender([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path.starts_with("/moved")) {
      w.Respond(400, "{}", {{"Content-Type", "application/json"}});
      return;
    }
    std::lock_guard lock(mu);
    std::string h = head;
    const std::string to = near ? "/moved" + req.target : "http://localhost:" + std::to_string(other.port()) + req.target;
    w.Write(h.replace(h.find("{}"), 2, to) + "Content-Length: 0\r\n\r\n");
    w.Close();
  });
  const Json cfg = {{"providers",
                     {{"list", Json::array({{{"name", "anthropic"},
                                             {"baseURL", sender.BaseURL()},
                                             {"apiKey", "sk-ant-redirect-0123456789"},
                                             {"models", Json::array({"claude-a"})}}})}}},
                    {"agents", {{"defaults", {{"model", {{"primary", "anthropic/claude-a"}}}}}}}};
  kelvanto::testing::SetUpHome(base::DumpJson(cfg, 2));
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  std::vector<Json> events;
  const std::string bot = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}), &events)["id"];
  const std::string session = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot}}}), &events)["id"];
  auto turn = [&] {
    events.clear();
    client.Result("SendChatStream", Json::array({"你好", "", bot, session, Json::array()}), &events);
    bool ended = false;
    for (const Json& e : events) ended = ended || e.value("event", "") == "chat:stream-end";
    while (!ended) {
      auto frame = client.Read();
      if (!frame) break;
      ended = frame->value("event", "") == "chat:stream-end";
    }
    return ended;
  };
  for (const bool within : {false, true}) {
    for (const std::string spelled : {"HTTP/1.1 307 Temporary Redirect\r\nLocation: {}\r\n",
                                      "HTTP/1.1  307 Temporary Redirect\r\nLocation: {}\r\n",
                                      "HTTP/1.1 307 Temporary Redirect\r\nLocation:\r\nLocation: {}\r\n"}) {
      SCOPED_TRACE(spelled + (within ? " within" : " elsewhere"));
      {
        std::lock_guard lock(mu);
        head = spelled;
        near = within;
      }
      const size_t before = sender.requests().size();
      ASSERT_TRUE(turn());
      const auto got = sender.requests();
      ASSERT_GT(got.size(), before);
      EXPECT_EQ(got[before].Header("x-api-key"), "sk-ant-redirect-0123456789");
      if (within) {
        EXPECT_TRUE(got.back().path.starts_with("/moved"));
        EXPECT_EQ(got.back().Header("x-api-key"), "sk-ant-redirect-0123456789");
      }
    }
  }
  EXPECT_TRUE(other.requests().empty()) << "the key reached another host";
}

// "Fetch models" with the stored key, from a provider that refuses it and quotes it back as
// written and escaped: the page is told of the refusal and never shown the key that GetConfig
// hides. A key typed into the form is masked the same way.
TEST(HostProviders, AModelListRefusalShowsNoKey) {
  kelvanto::testing::TempHome home;
  using kelvanto::testing::FakeHttpServer;
  using kelvanto::testing::RecordedRequest;
  using kelvanto::testing::ResponseWriter;
  FakeHttpServer provider([](const RecordedRequest& req, ResponseWriter& w) {
    const std::string key = req.HasHeader("x-api-key") ? req.Header("x-api-key") : req.Header("Authorization").substr(7);
    std::string escaped, percent;
    for (char c : key) {
      escaped += c == '/' ? std::string("\\/") : std::string(1, c);
      percent += c == '/' ? std::string("%2F") : c == '+' ? std::string("%2B") : std::string(1, c);
    }
    w.Respond(401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"(","echo":")" + escaped +
                       R"(","url":")" + percent + R"("}})");
  });
  const Json cfg = {{"providers",
                     {{"list", Json::array({{{"name", "custom"}, {"baseURL", provider.BaseURL()}, {"apiKey", "sk-disc/0123+456789abcdef"}, {"models", Json::array({"m"})}},
                                            {{"name", "anthropic"}, {"baseURL", provider.BaseURL()}, {"apiKey", "sk-ant/0123+456789abcdef"}, {"models", Json::array({"m"})}}})}}}};
  kelvanto::testing::SetUpHome(base::DumpJson(cfg, 2));
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  struct Case {
    std::string provider, base, typed, key;
  };
  // A typed key goes to the address typed with it (a blank one would be the public default).
  for (const Case& c : {Case{"custom", "", "", "sk-disc/0123+456789abcdef"}, Case{"anthropic", "", "", "sk-ant/0123+456789abcdef"},
                        Case{"custom", provider.BaseURL(), "sk-typed/0123+456789", "sk-typed/0123+456789"}}) {
    SCOPED_TRACE(c.provider + " " + c.typed);
    const Json answer = client.Ask("DiscoverProviderModels", Json::array({c.provider, c.base, c.typed}));
    const std::string error = answer.value("error", "");
    EXPECT_NE(error.find("request failed: status 401"), std::string::npos) << answer;
    EXPECT_NE(error.find("Incorrect API key provided"), std::string::npos) << error;
    for (const std::string& reading : base::TextReadings(error)) {
      EXPECT_EQ(reading.find(c.key.substr(3, 8)), std::string::npos) << error;
      EXPECT_EQ(reading.find(c.key.substr(c.key.size() - 8)), std::string::npos) << error;
    }
  }
  EXPECT_EQ(provider.requests().size(), 3u);
}

// Settings say Strict. A bot without a level of its own runs under it, and the model is told
// so; a bot with its own level is told that one.
TEST_F(HostChatTest, TheModelIsToldTheSecurityLevelThatApplies) {
  Json cfg = base::ParseJson(app::testing::FakeServerConfig(server_, "sk-test")).value();
  cfg["tools"] = Json{{"securityLevel", "strict"}};
  kelvanto::testing::SetUpHome(cfg.dump(2));
  HostProcess host;
  BridgeClient client;
  Open(host, client);
  const std::string open_bot =
      Result(client, "CreateBot", Json::array({Json{{"name", "Open"}, {"securityLevel", "open"}}}))["id"];
  const std::string open_session = Result(client, "CreateChatSession", Json::array({Json{{"bot_id", open_bot}}}))["id"];
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {bot_, session_, "**Mode: Safe Sandbox**"}, {open_bot, open_session, "**Mode: Autonomous Execution**"}};
  for (const auto& [bot, session, mode] : cases) {
    SCOPED_TRACE(mode);
    const size_t asked = server_.Requests().size();
    server_.Enqueue(OpenAIReply().Content("好"));
    server_.Enqueue(app::testing::SummaryReply("好", "好", ""));
    events_.clear();
    const std::string question = "你好，" + mode;
    Result(client, "SendChatStream", Json::array({question, "", bot, session, Json::array()}));
    ASSERT_TRUE(ReadUntil(client, "chat:stream-end"));
    // The turn's request (the previous turn's summary may come in between).
    std::string system;
    const auto requests = server_.Requests();
    for (size_t i = asked; i < requests.size() && system.empty(); ++i) {
      if (!requests[i].path.ends_with("/chat/completions")) continue;
      const Json body = base::ParseJson(requests[i].body).value();
      if (body["messages"].back().value("content", Json()).dump().find(question) == std::string::npos) continue;
      system = body["messages"][0]["content"].get<std::string>();
    }
    ASSERT_NE(system.find("## Command Safety"), std::string::npos) << system;
    EXPECT_NE(system.find("## Command Safety\n" + mode), std::string::npos) << system.substr(system.find("## Command Safety"), 200);
    EXPECT_EQ(system.find("Standard Collaboration"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvanto::bridge
