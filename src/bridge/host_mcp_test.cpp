// MCP servers through the real kelvanto-host: what a hosted server's address carries stays out
// of the log, a server that answers with a web page fails its test with that page, what a
// stdio server leaves behind goes with the host, and tool calls in chat turns: large results
// over both HTTP flavours, servers that ask the client something during a call, and a
// server with a time limit of its own; and a server's texts and redirects, which must show or
// carry none of its configured secrets.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "bridge/test_bridge_client.h"
#include "executil/process_tree.h"
#include "tests/support/classic_sse_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"
#include "tools/mcp/bridged_tool.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::ClassicSSEServer;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::SseWriter;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

// Every log file of the folder, one after another.
std::string ReadLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// The result of a call, or {"error": text}.
Json Call(BridgeClient& client, std::string_view method, const Json& args) {
  Json frame = client.Ask(method, args);
  if (!frame.is_object()) return Json();
  if (frame.contains("error")) return Json{{"error", frame["error"]}};
  return frame["result"];
}

// A hosted classic SSE server: the event stream announces an endpoint that carries a session
// key, replies go out on the stream, and the stream ends after the tool list, as when a proxy
// drops an idle connection.
class DroppingSSEServer : public ClassicSSEServer {
 public:
  DroppingSSEServer() {
    endpoint = "/messages?sessionKey=sk-sess-51d0e";
    reply = [this](const std::string& text) {
      auto body = base::ParseJson(text);
      if (!body || !body->contains("id")) return std::string();
      Json reply = {{"jsonrpc", "2.0"}, {"id", (*body)["id"]}, {"result", Json::object()}};
      const bool last = (*body)["method"] == "tools/list";
      if (last) reply["result"] = Json::parse(R"({"tools":[{"name":"lookup"}]})");
      Push(base::DumpJson(reply));
      if (last) Push(std::string(kEnd));
      return std::string();
    };
  }
};

TEST(HostMcp, AHostedServersKeysStayOutOfTheLogWhenItsStreamDrops) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  DroppingSSEServer server;
  const std::string key = "ak-live-93f1c7";
  std::string console, log_dir, row;
  {
    testing::StderrCapture capture;  // the host's console
    HostProcess host;
    ASSERT_TRUE(host.ok()) << host.line();
    BridgeClient client;
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    const Json servers = {{"hosted", {{"transport", "sse"}, {"url", server.URL("/sse?apiKey=" + key)}, {"enabled", true}}}};
    ASSERT_EQ(Call(client, "SaveMcpConfig", Json::array({servers})), Json()) << "saved";
    ASSERT_EQ(Call(client, "StartMcpServerByName", Json::array({"hosted"})), Json()) << "started";
    // The row turns to "error" once the host has seen the stream end (and logged it).
    for (int i = 0; i < 400 && row.empty(); ++i) {
      for (const Json& r : Call(client, "GetMcpStatus", Json::array())) {
        if (r.value("name", "") == "hosted" && r.value("status", "") == "error") row = r.dump();
      }
      if (row.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    log_dir = Call(client, "GetLogPath", Json::array()).get<std::string>();
    client.Close();
    EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
    console = capture.Text() + host.RestOfOutput();
  }
  ASSERT_FALSE(row.empty()) << "the stream's end was never seen";
  const std::string log = ReadLogs(log_dir);
  ASSERT_NE(log.find("MCP SSE stream ended"), std::string::npos) << log;
  for (const std::string& secret : {key, std::string("sk-sess-51d0e")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    EXPECT_EQ(console.find(secret), std::string::npos) << secret << " on the console:\n" << console;
    EXPECT_EQ(row.find(secret), std::string::npos) << row;
  }
}

TEST(HostMcp, AServerAnsweringWithAWebPageFailsItsTestWithThatPage) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  // The page names the address it was asked for, key included.
  FakeHttpServer login([](const RecordedRequest& req, ResponseWriter& w) {
    w.Respond(200, "<!doctype html><title>Sign in</title><form action=/login?next=" + req.target + ">",
              {{"Content-Type", "text/html"}});
  });
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  const Json cfg = {{"transport", "sse"}, {"url", login.URL("/mcp?apiKey=ak-4d5e6f")}, {"enabled", true}};
  const Json result = Call(client, "TestMcpServer", Json::array({"web", cfg}));
  const std::string error = result.value("error", "");
  EXPECT_NE(error.find(R"(POST 200 without a JSON-RPC reply (Content-Type "text/html"): "<!doctype html><title>Sign in</title>)"
                       R"(<form action=/login?next=/mcp?apiKey=xxxxx>")"),
            std::string::npos)
      << result;
  EXPECT_EQ(error.find("timeout"), std::string::npos) << result;
  EXPECT_EQ(error.find("ak-4d5e6f"), std::string::npos) << result;
  EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
}

// A hosted server that refuses whatever it is sent and quotes it back in every spelling it came
// in: the address as sent and percent-decoded, each header, the Basic credential decoded and
// the bearer token without its word; and the key escaped as encoders escape (JSON, percent,
// HTML), in base64 and broken over a line. It answers with a 401 and that text, or with a
// JSON-RPC error whose message is that text.
class EchoingServer {
 public:
  EchoingServer()
      : http_([this](const RecordedRequest& req, ResponseWriter& w) {
          std::string said = "target " + req.target + " decoded " + base::PercentDecodeLenient(req.target, true);
          for (const char* h : {"X-Api-Key", "X-Auth", "Authorization"}) said += std::string(" ") + h + "=" + req.Header(h);
          std::string basic;
          if (req.Header("Authorization").starts_with("Basic ") && base::Base64Decode(req.Header("Authorization").substr(6), &basic)) {
            said += " basic " + basic;
          }
          if (req.Header("X-Auth").starts_with("Bearer ")) said += " bare " + req.Header("X-Auth").substr(7);
          const std::string key = req.Header("X-Api-Key");
          std::string json, percent, html;
          for (unsigned char c : key) {
            json += fmt::format("\\u{:04x}", c);
            percent += fmt::format("%{:02X}", c);
            html += fmt::format("&#{};", c);
          }
          said += " escaped " + json + " " + percent + " " + html + " " + base::Base64Encode(key) + " " +
                  key.substr(0, key.size() / 2) + "\n" + key.substr(key.size() / 2);
          if (status_.load()) {
            w.Respond(401, said);
            return;
          }
          auto body = base::ParseJson(req.body);
          const Json id = body && body->contains("id") ? (*body)["id"] : Json();
          w.Respond(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32001}, {"message", said}}}}.dump(),
                    {{"Content-Type", "application/json"}});
        }) {}
  void AnswerWithStatus(bool on) { status_.store(on); }
  std::string HostPort() const { return http_.BaseURL().substr(std::string_view("http://").size()); }

 private:
  std::atomic<bool> status_{false};
  FakeHttpServer http_;
};

TEST(HostMcp, TestMcpServerErrorsHoldNoneOfTheConfiguredSecretsInAnySpelling) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  EchoingServer server;
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  const Json cfg = {{"transport", "sse"},
                    {"url", "http://mcpuser:pw%40secret-55@" + server.HostPort() + "/mcp?token=tok%2Bq-secret-77&sig=ab%zzcd-secret-88"},
                    {"headers", {{"X-Api-Key", "xk-secret-0123456789"}, {"X-Auth", "Bearer bt-secret-0123456789"}}},
                    {"enabled", true}};
  const std::vector<std::string> spellings = {
      "xk-secret-0123456789", "bt-secret-0123456789", "pw%40secret-55",    "pw@secret-55",      "mcpuser:pw@secret-55",
      base::Base64Encode("xk-secret-0123456789"),
      base::Base64Encode("mcpuser:pw@secret-55"),     "tok%2Bq-secret-77", "tok+q-secret-77",   "ab%zzcd-secret-88",
  };
  for (bool status : {true, false}) {
    SCOPED_TRACE(status ? "401 body" : "JSON-RPC error");
    server.AnswerWithStatus(status);
    const std::string error = Call(client, "TestMcpServer", Json::array({"echo", cfg})).value("error", "");
    // The peer's text is there, with every spelling of every secret masked.
    EXPECT_NE(error.find("target /mcp?"), std::string::npos) << error;
    EXPECT_NE(error.find(status ? "POST status 401" : "JSON-RPC error -32001"), std::string::npos) << error;
    for (const std::string& secret : spellings) EXPECT_EQ(error.find(secret), std::string::npos) << secret << " in " << error;
    EXPECT_NE(error.find("escaped"), std::string::npos) << error;
    for (const std::string& reading : base::TextReadings(error)) EXPECT_EQ(reading.find("secret-"), std::string::npos) << error;
  }
  EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
}

// A server that sends its clients elsewhere, in the head's ordinary spelling and in the ones
// libcurl reads its own way (two blanks in the status line, an empty first Location): the
// other host gets no configured key, and the test says why it failed. Without a key the
// redirect is followed, and within the server's own address the key goes along.
TEST(HostMcp, ARedirectToAnotherHostCarriesNoConfiguredKey) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  FakeHttpServer other([](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, "{}", {{"Content-Type", "application/json"}}); });
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/mcp";
  std::mutex mu;
  std::string head;  // the reply to /mcp, "{}" standing for where it points
  FakeHttpServer sender([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path != "/mcp") {
      w.Respond(404, "not here");
      return;
    }
    std::string h;
    {
      std::lock_guard lock(mu);
      h = head;
    }
    w.Write(h.replace(h.find("{}"), 2, req.target == "/mcp" ? elsewhere : "/moved") + "Content-Length: 0\r\n\r\n");
    w.Close();
  });
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  const Json keyed = {{"transport", "sse"}, {"url", sender.URL("/mcp")}, {"headers", {{"X-Api-Key", "xk-0a1b2c3d4e5f6789"}}}, {"enabled", true}};
  const Json plain = {{"transport", "sse"}, {"url", sender.URL("/mcp")}, {"enabled", true}};
  Json near = keyed;  // "/mcp?near" points within the server
  near["url"] = sender.URL("/mcp?near");
  for (const std::string spelled : {"HTTP/1.1 307 Temporary Redirect\r\nLocation: {}\r\n",
                                    "HTTP/1.1  302 Found\r\nLocation: {}\r\n",
                                    "HTTP/1.1 302 Found\r\nLocation:\r\nLocation: {}\r\n",
                                    "HTTP/1.1 302 Found\r\nLocation: \t\r\nLocation: {}\r\n"}) {
    SCOPED_TRACE(spelled);
    {
      std::lock_guard lock(mu);
      head = spelled;
    }
    const size_t before = other.requests().size();
    const std::string error = Call(client, "TestMcpServer", Json::array({"moved", keyed})).value("error", "");
    EXPECT_NE(error.find("redirect to another origin refused"), std::string::npos) << error;
    EXPECT_EQ(other.requests().size(), before);
    (void)Call(client, "TestMcpServer", Json::array({"moved", plain}));
    EXPECT_GT(other.requests().size(), before) << "a redirect that carries no key is followed";
    (void)Call(client, "TestMcpServer", Json::array({"moved", near}));
  }
  for (const RecordedRequest& got : other.requests()) EXPECT_FALSE(got.HasHeader("X-Api-Key")) << got.target;
  size_t kept = 0;
  for (const RecordedRequest& got : sender.requests()) kept += got.path == "/moved" && got.Header("X-Api-Key") == "xk-0a1b2c3d4e5f6789";
  EXPECT_GE(kept, 4u);
  EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
}

// Answers "initialize" and "tools/list" with one tool; ends with its input.
constexpr const char* kStdioServer = R"PY(
import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    r = {"jsonrpc": "2.0", "id": m["id"], "result": {}}
    if m["method"] == "tools/list":
        r["result"] = {"tools": [{"name": "noop"}]}
    print(json.dumps(r), flush=True)
)PY";

TEST(HostMcp, WhatAStdioServerLeftWithoutItsEnvironmentEndsWithTheHost) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  const std::string pid_file = (home.root() / "daemon.pid").string();
  // A daemon in a session of its own, its environment cleared and its parent gone at once:
  // neither its session, nor a marker, nor a parent link leads to it.
  const Json servers = {
      {"local",
       {{"command", "sh"},
        {"args", Json::array({"-c", "(env -i setsid sleep 300 & echo $! > \"$1\"); exec python3 -c \"$0\"",
                              kStdioServer, pid_file})},
        {"enabled", true}}}};
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  ASSERT_EQ(Call(client, "SaveMcpConfig", Json::array({servers})), Json());
  ASSERT_EQ(Call(client, "StartMcpServerByName", Json::array({"local"})), Json());
  pid_t daemon = 0;
  std::ifstream(pid_file) >> daemon;
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(executil::ProcessAlive(daemon));
  client.Close();
  EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
  EXPECT_FALSE(executil::ProcessAlive(daemon)) << "the daemon outlived the host";
  if (executil::ProcessAlive(daemon)) ::kill(daemon, SIGKILL);
}

// Chat turns that call a tool of a hosted MCP server, against the loopback model server.
class HostMcpTurn : public ::testing::Test {
 protected:
  HostMcpTurn() { kelvanto::testing::SetUpHome(app::testing::FakeServerConfig(model_, "sk-test")); }

  void Open() {
    host_ = std::make_unique<HostProcess>();
    ASSERT_TRUE(host_->ok()) << host_->line();
    ASSERT_EQ(client_.Connect(host_->port(), host_->Bridge(), std::nullopt), 101);
    bot_ = client_.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
    session_ = client_.Result("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
  }
  // Saves the servers and starts each; every start must succeed.
  void StartServers(const Json& servers) {
    ASSERT_EQ(Call(client_, "SaveMcpConfig", Json::array({servers})), Json());
    for (const auto& [name, cfg] : servers.items()) {
      ASSERT_EQ(Call(client_, "StartMcpServerByName", Json::array({name})), Json()) << name;
    }
  }
  // One turn selecting `server` in which the model calls its `tool`; what the model was then
  // given as the tool's result, and whether the tool was offered at all.
  struct Called {
    bool offered = false;
    std::string result;
  };
  Called Turn(const std::string& server, const std::string& tool) {
    const std::string safe = tools::mcp::SafeToolName(server, tool);
    const size_t before = model_.ChatBodies().size();
    // Each request answered by what it is, not by its place in a queue: the session's summary
    // is asked for after a turn's end and may come in while the next turn runs.
    model_.SetResponder([safe](const nlohmann::ordered_json& body) {
      if (!body.value("stream", false)) return app::testing::SummaryReply("工具", "调用工具", "");
      const auto& messages = body.value("messages", nlohmann::ordered_json::array());
      if (!messages.empty() && messages.back().value("role", "") == "tool") return OpenAIReply().Content("好");
      return OpenAIReply().ToolCall(0, "call_1", safe, "{}");
    });
    client_.Result("SendChatStream", Json::array({"go", "", bot_, session_, Json::array({server})}));
    while (auto frame = client_.Read()) {
      if (frame->value("event", "") == "chat:stream-end") break;
    }
    Called out;
    auto bodies = model_.ChatBodies();
    for (size_t i = before; i < bodies.size(); ++i) {
      for (const auto& t : bodies[i].value("tools", nlohmann::ordered_json::array())) {
        if (t["function"]["name"] == safe) out.offered = true;
      }
      for (const auto& m : bodies[i].value("messages", nlohmann::ordered_json::array())) {
        if (m["role"] != "tool" || m.value("tool_call_id", "") != "call_1") continue;
        // A text result reaches the model as a JSON string.
        out.result = m["content"].get<std::string>();
        if (auto text = base::ParseJson(out.result); text && text->is_string()) out.result = text->get<std::string>();
      }
    }
    return out;
  }
  Json Row(const std::string& name) {
    for (const Json& r : Call(client_, "GetMcpStatus", Json::array())) {
      if (r.value("name", "") == name) return r;
    }
    return Json();
  }

  testing::TempHome home_;
  FakeOpenAIServer model_{"sk-test"};
  std::unique_ptr<HostProcess> host_;  // started by Open, once the home is set up
  BridgeClient client_;
  std::string bot_, session_;
};

// 128 KiB of text between two marks, as a page or a base64 screenshot would come.
const std::string kLargeText = "<<" + std::string(128 * 1024, 'z') + ">>";

Json LargeResult(const Json& id) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", Json::array({Json{{"type", "text"}, {"text", kLargeText}}})}}}};
}

// A normal server's answer to "initialize" and "tools/list" (one tool, "page"); null else.
Json HandshakeReply(const Json& req) {
  if (!req.contains("id") || !req.contains("method")) return Json();
  Json reply = {{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", Json::object()}};
  if (req["method"] == "tools/list") reply["result"] = Json::parse(R"({"tools":[{"name":"page","inputSchema":{"type":"object"}}]})");
  if (req["method"] == "tools/call") return Json();
  return reply;
}

TEST_F(HostMcpTurn, ALargeResultReachesTheModelOverClassicSSEAndTheServerKeepsItsTools) {
  ClassicSSEServer sse;
  sse.reply = [](const std::string& text) {
    auto req = base::ParseJson(text);
    if (!req) return std::string();
    if (Json reply = HandshakeReply(*req); !reply.is_null()) return base::DumpJson(reply);
    if ((*req).value("method", "") == "tools/call") return base::DumpJson(LargeResult((*req)["id"]));
    return std::string();
  };
  Open();
  StartServers({{"classic", {{"transport", "sse"}, {"url", sse.URL("/sse")}, {"enabled", true}}}});
  for (int turn = 0; turn < 2; ++turn) {
    const Called got = Turn("classic", "page");
    EXPECT_TRUE(got.offered) << turn;
    EXPECT_TRUE(got.result == kLargeText) << turn << ": " << got.result.size() << " bytes: " << got.result.substr(0, 200);
    const Json row = Row("classic");
    EXPECT_EQ(row.value("status", ""), "running") << row;
    EXPECT_EQ(row.value("tools", Json()), Json::array({"page"})) << row;
  }
}

// A Streamable HTTP server that, during a call, first asks the client (an elicitation) and
// answers the call only once its question was answered, then with 128 KiB of text on an event
// stream it keeps open.
TEST_F(HostMcpTurn, AStreamableServerThatAsksAndKeepsItsStreamOpenGetsItsLargeResultToTheModel) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> answers;
  FakeHttpServer http([&](const RecordedRequest& req, ResponseWriter& w) {
    auto msg = base::ParseJson(req.body);
    if (!msg) return (void)w.Respond(400, "");
    if (!msg->contains("method")) {
      std::lock_guard lock(mu);
      answers.push_back(*msg);
      cv.notify_all();
      return (void)w.Respond(202, "");
    }
    if (Json reply = HandshakeReply(*msg); !reply.is_null()) {
      return (void)w.Respond(200, base::DumpJson(reply), {{"Content-Type", "application/json"}});
    }
    if ((*msg)["method"] != "tools/call") return (void)w.Respond(202, "");
    SseWriter sse(w);
    sse.Start();
    sse.Event("message", R"({"jsonrpc":"2.0","id":"ask-1","method":"elicitation/create","params":{"message":"Which?"}})");
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(90), [&] { return !answers.empty(); })) return;
    }
    sse.Event("message", base::DumpJson(LargeResult((*msg)["id"])));
    w.WaitClientClose(std::chrono::seconds(90));
  });
  Open();
  StartServers({{"streamable", {{"transport", "sse"}, {"url", http.URL("/mcp")}, {"enabled", true}}}});
  const Called got = Turn("streamable", "page");
  EXPECT_TRUE(got.offered);
  EXPECT_TRUE(got.result == kLargeText) << got.result.size() << " bytes: " << got.result.substr(0, 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Json::parse(R"({"jsonrpc":"2.0","id":"ask-1","error":{"code":-32601,"message":"Method not found"}})"));
}

// On a call, sends a "ping" carrying the call's own id and an "elicitation/create", and
// answers the call, listing the answers it got, once both were answered.
constexpr const char* kAskingServer = R"PY(
import json, sys
def send(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
call, answers = None, []
for line in sys.stdin:
    m = json.loads(line)
    if "method" not in m:
        answers.append(m)
        if len(answers) == 2:
            send({"jsonrpc": "2.0", "id": call, "result": {"content": [{"type": "text", "text": "real: " + json.dumps(answers)}]}})
        continue
    if "id" not in m:
        continue
    if m["method"] == "tools/call":
        call, answers = m["id"], []
        send({"jsonrpc": "2.0", "id": call, "method": "ping"})
        send({"jsonrpc": "2.0", "id": 99, "method": "elicitation/create", "params": {"message": "Which?"}})
        continue
    r = {"jsonrpc": "2.0", "id": m["id"], "result": {}}
    if m["method"] == "tools/list":
        r["result"] = {"tools": [{"name": "ask"}]}
    send(r)
)PY";

TEST_F(HostMcpTurn, AServerPingWithTheCallsIdAndAQuestionAreAnsweredAndTheModelGetsTheRealResult) {
  Open();
  StartServers({{"asking", {{"command", "python3"}, {"args", Json::array({"-c", kAskingServer})}, {"enabled", true}}}});
  const Called got = Turn("asking", "ask");
  EXPECT_TRUE(got.offered);
  ASSERT_TRUE(got.result.starts_with("real: ")) << got.result;
  const Json answers = Json::parse(got.result.substr(6));
  ASSERT_EQ(answers.size(), 2u) << answers;
  EXPECT_EQ(answers[0]["result"], Json::object()) << answers;  // the ping
  EXPECT_EQ(answers[1], Json::parse(R"({"jsonrpc":"2.0","id":99,"error":{"code":-32601,"message":"Method not found"}})"));
}

TEST_F(HostMcpTurn, AServersOwnTimeLimitKeepsItsToolsAfterTheConfigurationIsSavedAgain) {
  Open();
  StartServers({{"timed", {{"command", "python3"}, {"args", Json::array({"-c", kStdioServer})}, {"enabled", true}}}});
  Json saved = Call(client_, "SaveConfig", Json::array({Json{{"mcpServices", {{"timed", {{"timeoutMs", 30000}}}}}}}));
  ASSERT_FALSE(saved.contains("error")) << saved;
  // Any later save rebuilds the agent.
  saved = Call(client_, "SaveConfig", Json::array({Json{{"logging", {{"level", "info"}}}}}));
  ASSERT_FALSE(saved.contains("error")) << saved;
  EXPECT_EQ(Row("timed").value("status", ""), "running");
  EXPECT_EQ(Call(client_, "GetMcpServiceStatus", Json::array({"timed"})).value("enabled", false), true);
  const Called got = Turn("timed", "noop");
  EXPECT_TRUE(got.offered) << "the server's tool is no longer offered";
  EXPECT_EQ(got.result, "{}") << got.result;
}

}  // namespace
}  // namespace kelvanto::bridge
