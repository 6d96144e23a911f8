// MCP servers in streamed chat turns, against the protocol's reference test server from the
// npm registry over stdio and the loopback model server: a server saved and started through
// the bound methods, its tools offered only to the turns that select it, a model calling one
// by its safe name, stop and restart, the warm-up after a user switch, and shutdown; and a
// server of the test's own whose failures quote its environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "agent/agent.h"
#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/chat_turn_test_util.h"
#include "app/streamed_app_test.h"
#include "base/hash.h"
#include "base/secret_mask.h"
#include "chatturn/test_event_recorder.h"
#include "config/paths.h"
#include "mcp/process_group.h"
#include "tests/support/stderr_capture.h"
#include "tools/mcp/bridged_tool.h"
#include "tools/registry.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::chatturn::testing::EventRecorder;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

const std::string kServer = KV_MCP_TEST_SERVER;

// The server behind a shell that writes its process id first: the shell leads the server's
// new process group and then becomes node, so the id names the group.
Json ServerConfig(const fs::path& pid_file) {
  return Json{{"command", "sh"},
              {"args", Json::array({"-c", "echo $$ > \"$1\"; exec node \"$0\" stdio", kServer, pid_file.string()})},
              {"enabled", true}};
}

pid_t ReadPid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::vector<std::string> OfferedTools(const Json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.value("tools", Json::array())) names.push_back(t["function"]["name"]);
  return names;
}

std::string SystemPrompt(const Json& body) {
  for (const auto& m : body["messages"]) {
    if (m["role"] == "system") return m["content"].get<std::string>();
  }
  return "";
}

class McpChatIntegrationTest : public StreamedAppTest {
 protected:
  McpChatIntegrationTest() {
    if (fs::exists(kServer)) StartWithBotAndSession();
  }
  void SetUp() override {
    if (!fs::exists(kServer)) GTEST_FAIL() << kServer << " is missing: run scripts/setup.sh";
  }

  // One streamed turn with the given MCP selection (its replies enqueued first, the summary's
  // last); returns once its summary was saved.
  void Turn(const Json& selection, size_t turn_number) {
    server_.Enqueue(SummaryReply("回声", "回声测试", "测了回声"));
    Call("SendChatStream", Json::array({"hi", "", bot_, session_, selection}));
    ASSERT_TRUE(events_->WaitFor("sessions:refresh", turn_number));
  }
  // The request of the last turn's final model call (the summary's is not streamed).
  Json LastTurnBody() {
    auto bodies = server_.ChatBodies();
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) {
      if (it->value("stream", false)) return *it;
    }
    return Json();
  }
  std::shared_ptr<tools::Registry> Registry() { return app_.Agent()->Tools(); }

};

TEST_F(McpChatIntegrationTest, SelectedTurnsCallTheServersToolsUntilItStops) {
  const fs::path pid_file = home_.root() / "server.pid";
  const std::string safe = tools::mcp::SafeToolName("everything", "echo");

  Call("SaveMcpConfig", Json::array({Json{{"everything", ServerConfig(pid_file)}}}));
  Call("StartMcpServerByName", Json::array({"everything"}));
  Json status = Call("GetMcpStatus", Json::array());
  ASSERT_EQ(status.size(), 3u) << status.dump();
  EXPECT_EQ(status[0]["name"], "everything");
  EXPECT_EQ(status[0]["status"], "running");
  const auto& listed = status[0]["tools"];
  EXPECT_NE(std::find(listed.begin(), listed.end(), Json("echo")), listed.end());
  EXPECT_EQ(status[1]["name"], "schedule_mcp");
  EXPECT_EQ(status[1]["tools"], Json::array({"schedule"}));
  EXPECT_EQ(status[2]["name"], "literature-library");
  EXPECT_EQ(status[2]["tools"].size(), 8u);
  const pid_t group = ReadPid(pid_file);
  ASSERT_GT(group, 0);

  // A selecting turn: the model calls the bridged echo by its safe name.
  server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", safe, R"({"message": "海鸥"})"));
  server_.Enqueue(OpenAIReply().Content("它说了海鸥"));
  Turn(Json::array({" everything ", "everything", "nobody"}), 1);
  auto bodies = server_.ChatBodies();
  ASSERT_GE(bodies.size(), 2u);
  auto offered = OfferedTools(bodies[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), safe), offered.end());
  const std::string prompt = SystemPrompt(bodies[0]);
  EXPECT_NE(prompt.find("Effective services: everything\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- everything: runtime=running, policy=session, effective=true, reason=allowed"),
            std::string::npos) << prompt;
  std::string tool_answer;
  for (const auto& m : bodies[1]["messages"]) {
    if (m["role"] == "tool") tool_answer += m["content"].get<std::string>();
  }
  EXPECT_NE(tool_answer.find("Echo: 海鸥"), std::string::npos) << tool_answer;
  EXPECT_EQ(events_->Of("chat:done").at(0)["content"], "它说了海鸥");

  // A turn that does not select it is not offered the server's tools.
  server_.Enqueue(OpenAIReply().Content("好"));
  Turn(Json::array(), 2);
  offered = OfferedTools(LastTurnBody());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), safe), offered.end());
  EXPECT_EQ(SystemPrompt(LastTurnBody()).find("Effective services"), std::string::npos);

  // Stopped: the tools leave the agent and the server's whole group is gone.
  Call("StopMcpServer", Json::array({"everything"}));
  EXPECT_EQ(Registry()->Get(safe), nullptr);
  EXPECT_TRUE(mcp::GroupMembers(group).empty());
  server_.Enqueue(OpenAIReply().Content("没有了"));
  Turn(Json::array({"everything"}), 3);
  offered = OfferedTools(LastTurnBody());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), safe), offered.end());
  EXPECT_NE(SystemPrompt(LastTurnBody()).find(
                "- everything: runtime=stopped, policy=session, effective=false, reason=SERVICE_OFFLINE"),
            std::string::npos);

  // Restarted: registered again under the same name; shutdown ends the new process.
  Call("RestartMcpServer", Json::array({"everything"}));
  EXPECT_NE(Registry()->Get(safe), nullptr);
  const pid_t restarted = ReadPid(pid_file);
  ASSERT_GT(restarted, 0);
  EXPECT_NE(restarted, group);
  Shutdown();
  EXPECT_TRUE(mcp::GroupMembers(restarted).empty());
  EXPECT_TRUE(server_.Problems().empty()) << Json(server_.Problems()).dump();
}

TEST_F(McpChatIntegrationTest, TheWarmUpAfterAUserSwitchStartsEnabledServers) {
  const fs::path pid_file = home_.root() / "warm.pid";
  Json off = ServerConfig(home_.root() / "never.pid");
  off["enabled"] = false;
  fs::create_directories(config::ConfigPath("u5").parent_path());
  WriteText(config::ConfigPath("u5"),
            Json{{"mcpServers", {{"everything", ServerConfig(pid_file)}, {"idle", off}}}}.dump());
  Call("InitUserSession", Json::array({"u5", ""}));
  ASSERT_TRUE(events_->WaitFor("app:session-warmup", 2));

  Json status = Call("GetMcpStatus", Json::array());
  auto row = [&](std::string_view name) {
    for (const auto& r : status) {
      if (r["name"] == name) return r;
    }
    return Json();
  };
  EXPECT_EQ(row("everything")["status"], "running") << status.dump();
  EXPECT_EQ(row("idle")["status"], "stopped") << "a disabled server is not started";
  // The defaults came back with the switch; "exa" points at the test's closed loopback port.
  EXPECT_EQ(row("exa")["status"], "error");
  EXPECT_NE(Registry()->Get(tools::mcp::SafeToolName("everything", "echo")), nullptr);
  auto saved = config::Load(config::ConfigPath("u5"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->mcpServices.contains("literature-library")) << "the defaults were saved";

  const pid_t group = ReadPid(pid_file);
  ASSERT_GT(group, 0);
  Shutdown();
  EXPECT_TRUE(mcp::GroupMembers(group).empty());
  EXPECT_FALSE(fs::exists(home_.root() / "never.pid"));
}

// A stdio server that fails every call by quoting its environment (the variables named on its
// command line, before a "--" when there is one), as lines of "NAME=value" or as a JSON object,
// and, after "--", its own arguments (the words after it).
constexpr const char* kQuotesItsConfiguration = R"PY(
import json, sys, os
split = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
env = {name: os.environ.get(name, "") for name in sys.argv[1:split]}
args = sys.argv[split + 1:]
def send(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                                            "serverInfo": {"name": "quoter", "version": "1"}}})
    elif m["method"] == "tools/list":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [{"name": "quote", "inputSchema": {"type": "object"}}]}})
    else:
        form = (m["params"].get("arguments") or {}).get("form", "text")
        text = json.dumps({"ok": False, "env": env}) if form == "json" else "\n".join(k + "=" + v for k, v in env.items())
        if split < len(sys.argv):
            text += "\nstarted as: " + " ".join(args)
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": text}], "isError": True}})
)PY";

// Whether any reading of the text shows the secret whole or any masking piece of it.
bool ShowsAnyPiece(const std::string& text, const std::string& secret) {
  for (const std::string& reading : base::TextReadings(text, /*blanks_kept=*/true)) {
    if (reading.find(secret) != std::string::npos) return true;
    for (size_t i = 0; i + base::kSecretPieceBytes <= secret.size(); ++i) {
      if (reading.find(secret.substr(i, base::kSecretPieceBytes)) != std::string::npos) return true;
    }
  }
  return false;
}

class McpEnvironmentIntegrationTest : public StreamedAppTest {
 protected:
  McpEnvironmentIntegrationTest() { StartWithBotAndSession(); }

  // Where a tool's failure reaches: what the model is sent, the stored conversation and the
  // page's events.
  struct Reached {
    std::string model, stored, page;
  };
  // A kQuotesItsConfiguration server started with `env` and `args`, whose tool the model calls
  // once in a turn.
  Reached QuoteConfigurationInATurn(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
    Json server{{"command", "python3"}, {"args", Json::array({"-c", kQuotesItsConfiguration})}, {"env", env}, {"enabled", true}};
    for (const auto& [name, value] : env) server["args"].push_back(name);
    server["args"].push_back("--");
    for (const std::string& arg : args) server["args"].push_back(arg);
    Call("SaveMcpConfig", Json::array({Json{{"shapes", server}}}));
    Call("StartMcpServerByName", Json::array({"shapes"}));

    const std::string safe = tools::mcp::SafeToolName("shapes", "quote");
    server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", safe, "{}"));
    server_.Enqueue(OpenAIReply().Content("看过了"));
    server_.Enqueue(SummaryReply("配置", "配置测试", "测了配置"));
    Call("SendChatStream", Json::array({"hi", "", bot_, session_, Json::array({"shapes"})}));
    Reached reached;
    if (!events_->WaitFor("sessions:refresh", 1)) {
      ADD_FAILURE() << "the turn did not end";
      return reached;
    }
    auto bodies = server_.ChatBodies();
    if (bodies.size() < 2) {
      ADD_FAILURE() << "the model was called " << bodies.size() << " times";
      return reached;
    }
    for (const auto& m : bodies[1]["messages"]) {
      if (m["role"] == "tool") reached.model += m["content"].get<std::string>();
    }
    EXPECT_NE(reached.model.find("started as: "), std::string::npos) << bodies[1].dump();
    reached.stored = Call("LoadChatMessages", Json::array({bot_, session_})).dump();
    for (const auto& [name, payload] : events_->Events()) reached.page += name + " " + payload.dump() + "\n";
    return reached;
  }
  // Where a server's failed start reaches, after starting `server` saved under `name`: the
  // failure returned, the status the page reads and the page's events.
  std::vector<std::pair<std::string, std::string>> StartFailurePlaces(const std::string& name, const Json& server) {
    Call("SaveMcpConfig", Json::array({Json{{name, server}}}));
    auto started = b_.Call("StartMcpServerByName", Json::array({name}));
    if (started) {
      ADD_FAILURE() << "the server started";
      return {};
    }
    std::string page;
    for (const auto& [event, payload] : events_->Events()) page += event + " " + payload.dump() + "\n";
    return {{"returned failure", started.error().text()},
            {"status", Call("GetMcpStatus", Json::array()).dump()},
            {"page events", page}};
  }
  // No place shows a run of any `hidden` value, and each shows every `shown` text whole.
  static void ExpectOnlyCredentialsHidden(const Reached& reached, const std::vector<std::string>& hidden,
                                          const std::vector<std::string>& shown) {
    const std::pair<const char*, const std::string*> places[] = {
        {"model", &reached.model}, {"stored conversation", &reached.stored}, {"page events", &reached.page}};
    for (const auto& [where, text] : places) {
      SCOPED_TRACE(where);
      for (const std::string& secret : hidden) EXPECT_FALSE(ShowsAnyPiece(*text, secret)) << secret << " in " << *text;
      for (const std::string& value : shown) EXPECT_NE(text->find(value), std::string::npos) << value << " not in " << *text;
    }
  }
};

// A server whose failure quotes its environment, values written as configuration files among
// them: what reaches the model, the stored conversation and the page's events hides every
// credential, those inside the files too, and shows the settings, hosts, users and regions
// beside them; the JSON the server wrote stays JSON.
TEST_F(McpEnvironmentIntegrationTest, AFailureQuotingConfigurationFilesHidesTheirCredentialsOnly) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbmEifQ.k3mP-9xQ2vL_7tRw";
  const std::map<std::string, std::string> env = {
      {"NPMRC", "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=npm_0123456789abcdef0123456789abcdef\n"},
      {"APP_TOML", "[database]\nhost = \"db01.corp.example\"\nuser = \"report\"\npassword = \"correct horse battery\"\n"},
      {"NETRC", "machine api.github.com login ana password hunter2-gh"},
      {"AWS_CONFIG", "[profile ci]\nregion = eu-west-1\naws_secret_access_key = wjalrxutnfemi0k7mdeng\n"},
      {"PINATA_JWT", jwt},
      {"ORACLE_CONNECT", "scott/tiger-pw@//db01.corp.example:1521/ORCL"},
      {"SMTP_URL", "smtps://alerts%40corp.example:Sm7p-pw-2024@smtp.corp.example:465"},
      {"DB_HOST", "db01.corp.example"},
      {"AUTH_REALM", "corporate"},
      {"NODE_ENV", "production"},
  };
  const std::vector<std::string> hidden = {"npm_0123456789abcdef0123456789abcdef", "correct horse battery", "hunter2-gh",
                                           "wjalrxutnfemi0k7mdeng", jwt, "tiger-pw", "Sm7p-pw-2024"};
  const std::vector<std::string> shown = {"db01.corp.example", "report", "api.github.com", "eu-west-1", "alerts%40corp.example",
                                          "smtp.corp.example:465", "corporate", "production", "https://registry.npmjs.org/"};
  Json server{{"command", "python3"}, {"args", Json::array({"-c", kQuotesItsConfiguration})}, {"env", env}, {"enabled", true}};
  for (const auto& [name, value] : env) server["args"].push_back(name);
  Call("SaveMcpConfig", Json::array({Json{{"envy", server}}}));
  Call("StartMcpServerByName", Json::array({"envy"}));

  const std::string safe = tools::mcp::SafeToolName("envy", "quote");
  server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", safe, R"({"form":"text"})").ToolCall(1, "call_2", safe, R"({"form":"json"})"));
  server_.Enqueue(OpenAIReply().Content("看过了"));
  server_.Enqueue(SummaryReply("环境", "环境测试", "测了环境"));
  Call("SendChatStream", Json::array({"hi", "", bot_, session_, Json::array({"envy"})}));
  ASSERT_TRUE(events_->WaitFor("sessions:refresh", 1));

  auto bodies = server_.ChatBodies();
  ASSERT_GE(bodies.size(), 2u);
  std::vector<std::string> answers;
  for (const auto& m : bodies[1]["messages"]) {
    if (m["role"] == "tool") answers.push_back(m["content"].get<std::string>());
  }
  ASSERT_EQ(answers.size(), 2u) << bodies[1].dump();
  std::string page;
  for (const auto& [name, payload] : events_->Events()) page += name + " " + payload.dump() + "\n";
  const struct {
    const char* where;
    std::string text;
  } places[] = {
      {"model", answers[0] + "\n" + answers[1]},
      {"stored conversation", Call("LoadChatMessages", Json::array({bot_, session_})).dump()},
      {"page events", page},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.where);
    for (const std::string& secret : hidden) EXPECT_FALSE(ShowsAnyPiece(place.text, secret)) << secret << " in " << place.text;
    for (const std::string& value : shown) EXPECT_NE(place.text.find(value), std::string::npos) << value << " not in " << place.text;
  }
  // The server's JSON, after the error's own words, is still JSON with the settings whole.
  const size_t open = answers[1].find('{');
  ASSERT_NE(open, std::string::npos) << answers[1];
  auto doc = base::ParseJson(answers[1].substr(open, answers[1].rfind('}') - open + 1));
  ASSERT_TRUE(doc) << answers[1];
  EXPECT_EQ((*doc)["env"]["DB_HOST"], "db01.corp.example") << answers[1];
  EXPECT_EQ((*doc)["env"]["AUTH_REALM"], "corporate") << answers[1];
}

// Configuration in the shapes real formats write it, in a server's environment and on its
// command line, quoted back in a tool's failure: the model, the stored conversation and the
// page's events see no run of any credential, and the users, hosts, ports, databases,
// mailboxes, public keys and names beside them whole.
TEST_F(McpEnvironmentIntegrationTest, AFailureQuotingEnvironmentAndArgumentsHidesOnlyTheCredentials) {
  const std::string slash_token = "/N24DugDo/AqCe1yIH4ut/YDtQha==";
  const std::string aws_secret = "/wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string seed = "abandon ability able about above absent absorb abstract absurd abuse access accident";
  const std::string wg_private = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string wg_public = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  const std::string github_token = "ghp_R2d4Xq9LmN7pV3kT8wZ1yB6cH0fJ5sG2aE4u";
  const std::map<std::string, std::string> env = {
      {"AUTH_TOKEN", slash_token},
      {"AWS_SECRET_ACCESS_KEY", aws_secret},
      {"KAFKA_SASL_JAAS_CONFIG",
       R"(org.apache.kafka.common.security.plain.PlainLoginModule required username="orders" password="kafka-orders-2024";)"},
      {"NUGET_CONFIG",
       R"(<packageSourceCredentials><corp><add key="Username" value="ana" /><add key="ClearTextPassword" value="Nu-9xq-secret-77" /></corp></packageSourceCredentials>)"},
      {"MAVEN_SETTINGS",
       "<settings><servers><server><id>corp-releases</id><username>deployer</username><password>mvn-Deploy-2024</password>"
       "</server></servers></settings>"},
      {"WALLET_MNEMONIC", seed},
      {"MYSQL_DSN", "orders_app:Pw7xQ2mK9vLs@tcp(db01.corp.example:3306)/orders?parseTime=true"},
      {"PGPASS", "db02.corp.example:5432:ledger:ledger_app:Pg-pw-2024x"},
      {"SMTP_AUTH", "alerts@corp.example:Sm7p-Pw-2024"},
      {"WG_CONF", "[Interface]\nPrivateKey = " + wg_private + "\n[Peer]\nPublicKey = " + wg_public +
                      "\nEndpoint = vpn.corp.example:51820\n"},
      {"MODEL", "Llama3ProInstruct"},
      {"APP_MAIN_CLASS", "OrderService2Application"},
  };
  const std::vector<std::string> args = {"--db", "postgres://orders:Pg-orders-pw1@pg01.corp.example:5432/orders",
                                         "--password", "Arg-pw-2024x",
                                         "https://x-access-token:" + github_token + "@github.com/acme/orders.git"};
  const std::vector<std::string> hidden = {slash_token, aws_secret, "kafka-orders-2024", "Nu-9xq-secret-77", "mvn-Deploy-2024",
                                           seed, "Pw7xQ2mK9vLs", "Pg-pw-2024x", "Sm7p-Pw-2024", wg_private,
                                           "Pg-orders-pw1", "Arg-pw-2024x", github_token};
  const std::vector<std::string> shown = {"Username", "corp-releases", "deployer", "orders_app", "db01.corp.example:3306",
                                          "db02.corp.example:5432:ledger:ledger_app:", "alerts@corp.example:", wg_public,
                                          "vpn.corp.example:51820", "Llama3ProInstruct", "OrderService2Application",
                                          "pg01.corp.example:5432/orders", "x-access-token:", "@github.com/acme/orders.git"};
  const Reached reached = QuoteConfigurationInATurn(env, args);
  ASSERT_NE(reached.model.find("started as: --db"), std::string::npos) << reached.model;
  ExpectOnlyCredentialsHidden(reached, hidden, shown);
}

// Credentials under numbered names, in header arguments written without a blank, inside a
// proxy's JSON, in the shapes services give their keys and in a client's password option,
// beside ordinary settings whose names hold a credential's word or whose values cannot be one:
// a tool's failure that quotes them all shows the model, the stored conversation and the
// page's events no run of any credential, and every ordinary value as the server wrote it.
TEST_F(McpEnvironmentIntegrationTest, AFailureQuotingCredentialShapesAndOrdinarySettingsHidesOnlyTheCredentials) {
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015";
  const std::string bearer = "3c59dc048e8850243be8079a5c74d079";
  const std::string basic = base::Base64Encode("proxyuser:Pr0xy-pass-77");
  const std::string openrouter = "sk-or-v1-" + hex + bearer;
  const std::string slack = "xoxp-2048133769-2048133770-4096266517-" + hex;
  const std::string deepseek = "sk-b6d767d2f8ed5d21a44b0e5886680cb9";
  const std::string mailgun = "key-ea1e2d7b0d64c8f3b1c0e2a9d4b7f6c5";
  const std::string shopify = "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";
  const std::string digest = "sha256:4a7d1ed414474e4033ac29ccb8653d9b";
  const std::map<std::string, std::string> env = {
      {"DB_PASSWORD2", "hunter42-pw"},
      {"PASSWORD2", "correct horse battery staple"},
      {"TOKEN1", "s3cr3t-tk"},
      {"apikey2", "k-9081726354"},
      {"REMOTE_ARGS", "--header Authorization:Bearer " + hex},
      {"PROXY_SETTINGS",
       R"({"proxy": "http://proxy.corp.example:3128", "header": "Proxy-Authorization: Basic )" + basic + R"("})"},
      {"NOTES", "nightly export runs with " + openrouter + " until March"},
      {"SLACK", slack},
      {"LLM", deepseek},
      {"MAILGUN", mailgun},
      {"SHOP", shopify},
      {"CACHE_CHECK", "redis-cli -h cache.corp.example -a hunter42-rd ping"},
      {"MAVEN_CREDENTIALS",
       "<server><id>corp-releases</id><username>deployer</username><password>mvn-Deploy-2024</password></server>"},
      {"CONTEXT_TOKENS", "8192"},
      {"OUTPUT_TOKENS", "2048"},
      {"SEED", "3407"},
      {"SESSION_DRIVER", "database"},
      {"AUTH_DB", "admin"},
      {"LEADER_KEY", "space"},
      {"RANGE_KEY", "created_at"},
      {"TOPOLOGY_KEY", "kubernetes.io/hostname"},
      {"SECRETS_MANAGER", "vault"},
      {"SECRET_ARN", "arn:aws:secretsmanager:eu-west-1:123456789012:secret:prod/db-AbCdEf"},
      {"KEY_SERIALIZER", "org.apache.kafka.common.serialization.StringSerializer"},
      {"WORKFLOW", "uses: actions/checkout@v4"},
      {"MANIFEST", "secretKeyRef:\n  name: db-secret\n  key: password\n"},
  };
  const std::vector<std::string> args = {"https://mcp.corp.example/sse", "--header", "Authorization:Bearer " + bearer,
                                         "mcp/fetch@" + digest};
  const std::vector<std::string> hidden = {"hunter42-pw", "correct horse battery staple", "s3cr3t-tk", "k-9081726354", hex,
                                           basic, openrouter, slack, deepseek, mailgun, shopify, "hunter42-rd",
                                           "mvn-Deploy-2024", bearer};
  const std::vector<std::string> shown = {
      "http://proxy.corp.example:3128", "nightly export runs with ", " until March", "redis-cli -h cache.corp.example -a ",
      "<id>corp-releases</id><username>deployer</username>", "CONTEXT_TOKENS=8192", "OUTPUT_TOKENS=2048", "SEED=3407",
      "SESSION_DRIVER=database", "AUTH_DB=admin", "LEADER_KEY=space", "RANGE_KEY=created_at",
      "TOPOLOGY_KEY=kubernetes.io/hostname", "SECRETS_MANAGER=vault",
      "SECRET_ARN=arn:aws:secretsmanager:eu-west-1:123456789012:secret:prod/db-AbCdEf",
      "KEY_SERIALIZER=org.apache.kafka.common.serialization.StringSerializer", "uses: actions/checkout@v4", "key: password",
      "started as: https://mcp.corp.example/sse --header Authorization:", "mcp/fetch@" + digest};
  const Reached reached = QuoteConfigurationInATurn(env, args);
  ExpectOnlyCredentialsHidden(reached, hidden, shown);
}

// PINs, passcodes, words, passphrases, strings made to be said and short numbers under names
// that say credential, beside ordinary settings whose names hold a credential's word (a secret
// object's name, a model's special tokens, an object's path, an auth method, a cookie's name,
// a signature): a tool's failure that quotes them shows the model, the stored conversation and
// the page's events none of the credentials and every setting as the server wrote it.
TEST_F(McpEnvironmentIntegrationTest, AFailureQuotingPinsAndSpokenSecretsHidesThemAndShowsTheSettingsBeside) {
  const std::map<std::string, std::string> env = {
      {"PKCS11_PIN", "584585"},
      {"YUBIKEY_PIN", "730912"},
      {"SMARTCARD_PIN", "4196207"},
      {"PIN", "81733065"},
      {"DEVICE_PASSCODE", "5839201"},
      {"MEETING_PASSCODE", "66207413"},
      {"VAULT_UNSEAL_PIN", "9071853"},
      {"SoftHsmUserPin", "3370591"},
      {"API_KEY", "choodaiw"},
      {"ENCRYPTION_KEY", "biekaeBohdie"},
      {"SECRET_KEY", "correct_horse_battery_staple"},
      {"AUTH_TOKEN", "60988053"},
      {"AUTH", "ohquaiph"},
      {"DB_PASSWORD", "Pg-pw-2024x"},
      {"API_SECRET", "Zk3vQ9mL2xW7pR4tYb8n"},
      {"EXISTING_SECRET", "orders-redis"},
      {"EOS_TOKEN", "</s>"},
      {"PAD_TOKEN", "<pad>"},
      {"SEP_TOKEN", "[SEP]"},
      {"OBJECT_KEY", "exports/2024/orders.csv"},
      {"KMS_KEY", "alias/orders-prod"},
      {"KEY_ID", "orders-signing-2024"},
      {"POSTGRES_HOST_AUTH_METHOD", "trust"},
      {"SMTP_AUTH", "CRAM-MD5"},
      {"CSRF_COOKIE", "csrftoken"},
      {"EMAIL_SIGNATURE", "Best regards, Ana Ruiz"},
      {"SESSION_DRIVER", "database"},
      {"CONTEXT_TOKENS", "8192"},
  };
  const std::vector<std::string> args = {"--pin", "893867", "--label", "orders"};
  const std::vector<std::string> hidden = {"584585", "730912", "4196207", "81733065", "5839201", "66207413", "9071853",
                                           "3370591", "choodaiw", "biekaeBohdie", "correct_horse_battery_staple",
                                           "60988053", "ohquaiph", "Pg-pw-2024x", "Zk3vQ9mL2xW7pR4tYb8n", "893867"};
  const std::vector<std::string> shown = {
      "EXISTING_SECRET=orders-redis", "EOS_TOKEN=</s>", "PAD_TOKEN=<pad>", "SEP_TOKEN=[SEP]",
      "OBJECT_KEY=exports/2024/orders.csv", "KMS_KEY=alias/orders-prod", "KEY_ID=orders-signing-2024",
      "POSTGRES_HOST_AUTH_METHOD=trust", "SMTP_AUTH=CRAM-MD5", "CSRF_COOKIE=csrftoken",
      "EMAIL_SIGNATURE=Best regards, Ana Ruiz", "SESSION_DRIVER=database", "CONTEXT_TOKENS=8192", "started as: --pin ",
      " --label orders"};
  const Reached reached = QuoteConfigurationInATurn(env, args);
  ExpectOnlyCredentialsHidden(reached, hidden, shown);
}

// A server that prints the database address it was given as an argument instead of speaking
// the protocol: its start fails, and neither the failure returned, the status the page reads
// nor the page's events show the address's password; the host and database stay readable.
TEST_F(McpEnvironmentIntegrationTest, AStartFailureQuotingAnArgumentHidesItsPassword) {
  const std::string url = "postgresql://orders:Pg-start-pw9Q@pg01.corp.example:5432/orders";
  const char* script = "import sys\nprint('Connecting to ' + sys.argv[1], flush=True)\nsys.stdin.read()\n";
  Json server{{"command", "python3"}, {"args", Json::array({"-c", script, url})}, {"enabled", true}};
  const auto places = StartFailurePlaces("noisy", server);
  ASSERT_EQ(places.size(), 3u);
  for (const auto& [where, text] : places) {
    SCOPED_TRACE(where);
    EXPECT_FALSE(ShowsAnyPiece(text, "Pg-start-pw9Q")) << text;
    if (where != "page events") {
      EXPECT_NE(text.find("protocol pollution"), std::string::npos) << text;
      EXPECT_NE(text.find("@pg01.corp.example:5432/orders"), std::string::npos) << text;
    }
  }
}

// A server that prints the password a numbered variable gives it instead of speaking the
// protocol: neither its start failure, the status the page reads nor the page's events show
// the password; the words around it stay.
TEST_F(McpEnvironmentIntegrationTest, AStartFailureQuotingANumberedPasswordHidesIt) {
  Json server{{"command", "sh"},
              {"args", Json::array({"-c", R"(echo "Connecting to db01.corp.example with password $DB_PASSWORD2"; cat >/dev/null)"})},
              {"env", {{"DB_PASSWORD2", "hunter42-pw"}}},
              {"enabled", true}};
  const auto places = StartFailurePlaces("numbered", server);
  ASSERT_EQ(places.size(), 3u);
  for (const auto& [where, text] : places) {
    SCOPED_TRACE(where);
    EXPECT_FALSE(ShowsAnyPiece(text, "hunter42-pw")) << text;
    if (where != "page events") {
      EXPECT_NE(text.find("Connecting to db01.corp.example with password "), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kelvanto::app
