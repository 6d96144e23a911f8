#include "mcp/manager.h"
#include "mcp/test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/json.h"

namespace kelvanto::mcp {
namespace {

using config::McpServerConfig;

// A transport whose handshake can be held back; counts its traffic.
struct FakeTransport : Transport {
  std::atomic<int> initializes{0}, lists{0}, calls{0};
  std::atomic<bool> closed{false}, alive{true};
  bool silent = false;  // Initialize waits for the context to end
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // Initialize waits until released
  bool entered = false;
  bool hang_calls = false;  // CallTool waits for its context to end
  std::string failure;      // what Failure reports
  std::string call_error;   // when set, every call fails with this text, as a server's error
  // What the last call's context carried: whether it had a deadline, and the request limit.
  std::atomic<bool> call_had_deadline{false};
  std::atomic<int64_t> call_limit_ms{-1};

  bool Alive() const override { return alive && !closed; }
  std::string Failure() const override { return failure; }
  Result<Json> CallTool(const Context& ctx, std::string_view name, const Json&) override {
    ++calls;
    call_had_deadline = ctx.Deadline().has_value();
    const auto* limit = ctx.Value<std::chrono::milliseconds>(kRequestLimitKey);
    call_limit_ms = limit ? limit->count() : -1;
    if (!call_error.empty()) return Err("tools/call {}: tool error: {}", name, call_error);
    if (hang_calls) {
      (void)ctx.SleepFor(std::chrono::hours(1));  // returns when the context ends
      return Wrap(ctx.Err().error(), "tools/call {}", name);
    }
    return Json(std::string(name));
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  Status Initialize(const Context& ctx) override {
    ++initializes;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (silent) {
      (void)ctx.SleepFor(std::chrono::hours(1));  // returns when the context ends
      return Wrap(ctx.Err().error(), "initialize");
    }
    return Ok();
  }
  Result<std::vector<ToolSchema>> ListTools(const Context&) override {
    ++lists;
    return std::vector<ToolSchema>{{"t1", "", std::nullopt}, {"t2", "", std::nullopt}};
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

struct Harness {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTransport>> made;
  std::function<void(FakeTransport&)> setup = [](FakeTransport&) {};
  ManagerOptions Options() {
    ManagerOptions o;
    o.factory = [this](const std::string&, const std::string&, const McpServerConfig&) -> Result<std::shared_ptr<Transport>> {
      auto t = std::make_shared<FakeTransport>();
      setup(*t);
      std::lock_guard lock(mu);
      made.push_back(t);
      return std::shared_ptr<Transport>(t);
    };
    return o;
  }
  std::shared_ptr<FakeTransport> At(size_t i) {
    std::lock_guard lock(mu);
    return made.at(i);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return made.size();
  }
};

McpServerConfig Stdio(std::string command = "srv") {
  McpServerConfig c;
  c.command = std::move(command);
  c.enabled = true;
  return c;
}

ServerStatus StatusOf(const Manager& m, const std::string& name) {
  for (const ServerStatus& s : m.AllStatus()) {
    if (s.name == name) return s;
  }
  return {};
}

TEST(Manager, ChecksComeFirstWithExactTexts) {
  Harness h;
  Manager m(h.Options());
  struct Case {
    McpServerConfig cfg;
    std::string want, status, err;
  };
  McpServerConfig blank_cmd = Stdio(" \t");
  McpServerConfig blank_url;
  blank_url.transport = "websocket";
  McpServerConfig upper;
  upper.transport = "SSE";
  upper.url = "http://h";
  for (const Case& tc : {Case{blank_cmd, R"(server "a": command is empty)", "error", "command is empty"},
                         Case{blank_url, R"(server "a": url is empty)", "error", "url is empty"},
                         Case{upper, R"(server "a": unknown transport "SSE")", "error", "url is empty"}}) {
    Status st = m.StartServer(Context::Background(), "a", tc.cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
    // An unknown transport changes nothing: the entry keeps the previous case's record.
    EXPECT_EQ(StatusOf(m, "a").status, tc.status);
    EXPECT_EQ(StatusOf(m, "a").error, tc.err);
  }
  EXPECT_EQ(h.count(), 0u);
  auto call = m.CallTool(Context::Background(), "a", "t", Json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(), R"(mcp server "a" is not running)");
  auto missing = m.CallTool(Context::Background(), "zz", "t", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(mcp server "zz" not found)");
  EXPECT_EQ(m.StopServer("zz").error().text(), R"(server "zz" not found)");
  EXPECT_EQ(m.RestartServer(Context::Background(), "zz").error().text(), R"(server "zz" not found)");
}

TEST(Manager, ReuseWithoutTrafficAndRestartOnAChangedVariable) {
  Harness h;
  Manager m(h.Options());
  McpServerConfig cfg = Stdio();
  cfg.env["A"] = "1";
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", cfg));
  EXPECT_EQ(StatusOf(m, "s"), (ServerStatus{"s", "running", "", {"t1", "t2"}}));
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", cfg));
  ASSERT_EQ(h.count(), 1u);
  EXPECT_EQ(h.At(0)->initializes, 1);
  EXPECT_EQ(h.At(0)->lists, 1);

  cfg.env["A"] = "2";
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", cfg));
  ASSERT_EQ(h.count(), 2u);
  EXPECT_TRUE(h.At(0)->closed);
  EXPECT_FALSE(h.At(1)->closed);
  auto out = m.CallTool(Context::Background(), "s", "t1", Json::object());
  ASSERT_TRUE(out);
  EXPECT_EQ(h.At(1)->calls, 1);

  // A dead connection with the same configuration is replaced.
  h.At(1)->alive = false;
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", cfg));
  EXPECT_EQ(h.count(), 3u);
  EXPECT_EQ(m.AllTools().size(), 2u);
  EXPECT_EQ(m.ServerToolSchemas("s").size(), 2u);
}

TEST(Manager, AConfiguredCallLimitBoundsACallThatNeverEnds) {
  Harness h;
  h.setup = [](FakeTransport& t) { t.hang_calls = true; };
  ManagerOptions o = h.Options();
  o.call_limit = [](const std::string& server) {
    return server == "slow" ? std::chrono::milliseconds(20) : std::chrono::milliseconds(0);
  };
  Manager m(o);
  ASSERT_TRUE(m.StartServer(Context::Background(), "slow", Stdio()));
  auto r = m.CallTool(Context::Background(), "slow", "t1", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tools/call t1: timeout waiting for response");
  EXPECT_EQ(h.At(0)->call_limit_ms, 20);  // the transport bounds its own steps the same

  // The caller's own end keeps its own error; a server without a limit gets none added.
  h.setup = [](FakeTransport&) {};
  ASSERT_TRUE(m.StartServer(Context::Background(), "free", Stdio("other")));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  h.At(0)->calls = 0;
  auto cancelled = m.CallTool(ctx, "slow", "t1", Json::object());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "tools/call t1: context canceled");
  ASSERT_TRUE(m.CallTool(Context::Background(), "free", "t2", Json::object()));
  EXPECT_FALSE(h.At(1)->call_had_deadline);
  EXPECT_EQ(h.At(1)->call_limit_ms, -1);
}

TEST(Manager, ARunningServerWhoseConnectionEndedIsShownFailed) {
  Harness h;
  Manager m(h.Options());
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", Stdio()));
  ASSERT_TRUE(m.StartServer(Context::Background(), "t", Stdio("other")));
  h.At(0)->failure = "read: EOF";
  h.At(0)->alive = false;
  h.At(1)->alive = false;  // a carrier that cannot say why
  EXPECT_EQ(StatusOf(m, "s"), (ServerStatus{"s", "error", "read: EOF", {}}));
  EXPECT_EQ(StatusOf(m, "t"), (ServerStatus{"t", "error", "connection ended", {}}));
  // The next start with the same configuration replaces it.
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", Stdio()));
  EXPECT_EQ(StatusOf(m, "s"), (ServerStatus{"s", "running", "", {"t1", "t2"}}));
}

// A tool's error reaches the model and the stored conversation with the server's credentials
// hidden in every spelling, and its ordinary settings (and words that spell them across a
// blank) left whole, a JSON text still JSON.
TEST(Manager, AToolsErrorHidesTheCredentialsAndKeepsTheSettings) {
  const std::string key = "sk-live-4f9a8b7c6d5e";
  McpServerConfig cfg = Stdio();
  cfg.env = {{"NODE_ENV", "production"}, {"DEBUG", "true"}, {"ALLOWED_DIR", "/home/user"}, {"PORT", "3000"},
             {"LANG_MODE", "test"}, {"API_KEY", key}};
  cfg.headers = {{"Authorization", "Bearer tok-9q8y7z6w5v"}, {"X-Org", "acme-research"}};
  cfg.url = "http://robot:pa55w0rd-2024@h.example/mcp?apiKey=q-1a2b3c4d5e&lang=en-GB";
  const std::string ordinary =
      "expected production but got false at /home/user/project/src/parse.test.js:3000:12 "
      R"({"ok":true,"port":3000,"debug":true,"dir":"/home/user"} at rue Royale, product ion, the best estimate, )"
      "org acme-research lang en-GB; ";
  struct Spelling {
    const char* name;
    std::string text;
  };
  const std::vector<Spelling> spellings = {
      {"as written", key},
      {"JSON \\u", R"(\u0073\u006b-live-4f9a8b7c6d5e)"},
      {"percent", "sk%2Dlive%2D4f9a8b7c6d5e"},
      {"HTML entity", "sk&#45;live-4f9a8b7c6d5e"},
      {"base64", "c2stbGl2ZS00ZjlhOGI3YzZkNWU="},
      {"line break", "sk-live-4f9a\n  8b7c6d5e"},
      {"bearer token", "tok-9q8y7z6w5v"},
      {"address password", "pa55w0rd-2024"},
      {"query key", "q-1a2b3c4d5e"},
  };
  for (const Spelling& sp : spellings) {
    SCOPED_TRACE(sp.name);
    Harness h;
    h.setup = [&](FakeTransport& t) { t.call_error = ordinary + "key " + sp.text + " refused"; };
    Manager m(h.Options());
    ASSERT_TRUE(m.StartServer(Context::Background(), "s", cfg));
    auto out = m.CallTool(Context::Background(), "s", "parse", Json::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "tools/call parse: tool error: " + ordinary + "key xxxxx refused");
  }
  // A JSON error that holds a credential as a number stays JSON.
  cfg.env["PIN_SECRET"] = "48151623";
  Harness h;
  h.setup = [](FakeTransport& t) { t.call_error = R"({"ok":false,"pin":48151623,"port":3000})"; };
  Manager m(h.Options());
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", cfg));
  auto out = m.CallTool(Context::Background(), "s", "parse", Json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), R"(tools/call parse: tool error: {"ok":false,"pin":"xxxxx","port":3000})");
}

// Settings named after a credential (a count, a switch, a mode, a path, a time-out) stay in a
// tool's error; the credentials beside them are hidden, also inside a Basic credential the
// server built from its user and password, and a JSON error stays JSON whatever bytes the
// credentials hold.
TEST(Manager, AToolsErrorShowsSettingsNamedAfterCredentials) {
  const std::string key = "sk-live-x!9a8b7c6d5e";  // holds both "x" and "!"
  const std::string password = "db-Pw-7f3e2d1c";
  McpServerConfig cfg = Stdio();
  cfg.env = {{"MAX_TOKENS", "4096"}, {"SESSION_TIMEOUT", "3600"}, {"ENABLE_AUTH", "true"},
             {"SORT_KEY", "created_at"}, {"AUTH_MODE", "oauth"}, {"SSH_KEY_PATH", "/home/user/.ssh/id_ed25519"},
             {"PORT", "3000"}, {"DATA_DIR", "/srv/data"}, {"DB_USER", "report"}, {"DB_PASSWORD", password},
             {"API_KEY", key}};
  const std::string settings =
      "max_tokens=4096 session_timeout=3600 enable_auth=true sort_key=created_at auth_mode=oauth "
      "ssh_key_path=/home/user/.ssh/id_ed25519 port=3000 data_dir=/srv/data user=report";
  const std::string basic = base::Base64Encode("report:" + password);
  Harness h;
  h.setup = [&](FakeTransport& t) {
    t.call_error = settings + "; api_key=" + key + " password=" + password + " sent Authorization: Basic " + basic;
  };
  Manager m(h.Options());
  ASSERT_TRUE(m.StartServer(Context::Background(), "s", cfg));
  auto out = m.CallTool(Context::Background(), "s", "parse", Json::object());
  ASSERT_FALSE(out);
  const std::string text = out.error().text();
  EXPECT_TRUE(text.starts_with("tools/call parse: tool error: " + settings + "; api_key=")) << text;
  for (const std::string& hidden : {key, password, basic.substr(12, 8)}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }

  Harness json;
  json.setup = [&](FakeTransport& t) { t.call_error = R"({"error":"key )" + key + R"( refused","port":3000})"; };
  Manager jm(json.Options());
  ASSERT_TRUE(jm.StartServer(Context::Background(), "s", cfg));
  auto jout = jm.CallTool(Context::Background(), "s", "parse", Json::object());
  ASSERT_FALSE(jout);
  const std::string prefix = "tools/call parse: tool error: ";
  ASSERT_TRUE(jout.error().text().starts_with(prefix)) << jout.error().text();
  auto doc = base::ParseJson(jout.error().text().substr(prefix.size()));
  ASSERT_TRUE(doc) << jout.error().text();
  EXPECT_EQ((*doc)["port"], 3000);
  EXPECT_EQ((*doc)["error"].get<std::string>().find(key.substr(0, 8)), std::string::npos) << jout.error().text();
}

TEST(Manager, AStopDuringAStartLeavesStoppedAndTheNewConnectionClosed) {
  Harness h;
  h.setup = [](FakeTransport& t) { t.hold = true; };
  Manager m(h.Options());
  Status result;
  std::thread start([&] { result = m.StartServer(Context::Background(), "s", Stdio()); });
  while (h.count() == 0) std::this_thread::yield();
  h.At(0)->WaitEntered();
  EXPECT_EQ(StatusOf(m, "s").status, "starting");
  // A duplicate start returns at once without waiting.
  EXPECT_TRUE(m.StartServer(Context::Background(), "s", Stdio()));
  EXPECT_TRUE(m.StopServer("s"));
  h.At(0)->Release();
  start.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(StatusOf(m, "s"), (ServerStatus{"s", "stopped", "", {}}));
  EXPECT_TRUE(h.At(0)->closed);
  EXPECT_EQ(h.count(), 1u);
}

TEST(Manager, ASilentHandshakeEndsInErrorAfterTheStartLimit) {
  Harness h;
  h.setup = [](FakeTransport& t) { t.silent = true; };
  ManagerOptions o = h.Options();
  o.start_limit = std::chrono::milliseconds(1);
  Manager m(o);
  Status st = m.StartServer(Context::Background(), "s", Stdio());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "initialize s: initialize: context deadline exceeded");
  ServerStatus s = StatusOf(m, "s");
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "initialize failed: initialize: context deadline exceeded");
  EXPECT_TRUE(h.At(0)->closed);
}

TEST(Manager, ConnectFailureIsRecorded) {
  ManagerOptions o;
  o.factory = [](const std::string&, const std::string&, const McpServerConfig&) -> Result<std::shared_ptr<Transport>> {
    return Err("ws dial: refused");
  };
  Manager m(o);
  McpServerConfig ws;
  ws.transport = "websocket";
  ws.url = "ws://127.0.0.1:1";
  Status st = m.StartServer(Context::Background(), "w", ws);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connect w: ws dial: refused");
  EXPECT_EQ(StatusOf(m, "w").error, "connect failed: ws dial: refused");
}

TEST(Manager, StartAllStopsDisabledServersAndStopAllKeepsEntries) {
  Harness h;
  Manager m(h.Options());
  ASSERT_TRUE(m.StartServer(Context::Background(), "a", Stdio()));
  McpServerConfig off = Stdio();
  off.enabled = false;
  McpServerConfig b = Stdio("other");
  m.StartAll(Context::Background(), {{"a", off}, {"b", b}});
  EXPECT_EQ(StatusOf(m, "a").status, "stopped");
  EXPECT_TRUE(h.At(0)->closed);
  EXPECT_EQ(StatusOf(m, "b").status, "running");
  EXPECT_TRUE(m.ServerToolSchemas("a").empty());

  ASSERT_TRUE(m.RestartServer(Context::Background(), "a"));  // the recorded configuration
  EXPECT_EQ(StatusOf(m, "a").status, "running");
  m.StopAll();
  EXPECT_EQ(m.AllStatus().size(), 2u);
  for (const ServerStatus& s : m.AllStatus()) EXPECT_EQ(s.status, "stopped");
  EXPECT_TRUE(m.AllTools().empty());
}

TEST(Manager, SameServerRuntimeConfig) {
  McpServerConfig a = Stdio(" node ");
  McpServerConfig b = Stdio("node");
  a.transport = "stdio";
  EXPECT_TRUE(sameServerRuntimeConfig(a, b));
  for (auto change : std::vector<std::function<void(McpServerConfig&)>>{
           [](McpServerConfig& c) { c.args = {"x"}; }, [](McpServerConfig& c) { c.headers["h"] = "1"; },
           [](McpServerConfig& c) { c.env["E"] = "1"; }, [](McpServerConfig& c) { c.enabled = false; },
           [](McpServerConfig& c) { c.url = "http://h"; }, [](McpServerConfig& c) { c.transport = "sse"; }}) {
    McpServerConfig c = b;
    change(c);
    EXPECT_FALSE(sameServerRuntimeConfig(a, c));
  }
}

}  // namespace
}  // namespace kelvanto::mcp

namespace kelvanto::mcp {
namespace {

TEST(TestServer, AnswersAndStopsItsThrowAwayManager) {
  auto empty = TestServer(Context::Background(), "x", Json{{"command", "  "}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::DumpJson(*empty), R"({"error":"server \"x\": command is empty"})");

  auto bad = TestServer(Context::Background(), "x", Json{{"args", 5}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse config: ")) << bad.error().text();

  std::shared_ptr<FakeTransport> made;
  ManagerOptions o;
  o.factory = [&](const std::string&, const std::string&, const McpServerConfig&) -> Result<std::shared_ptr<Transport>> {
    made = std::make_shared<FakeTransport>();
    return std::shared_ptr<Transport>(made);
  };
  auto ok = TestServer(Context::Background(), "x", Json{{"command", "srv"}}, o);
  ASSERT_TRUE(ok);
  EXPECT_EQ(base::DumpJson(*ok), R"({"tools":["t1","t2"],"status":"running"})");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->closed);
}

}  // namespace
}  // namespace kelvanto::mcp
