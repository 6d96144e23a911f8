// The agent the App builds from its configuration, rebuilt on save and reload, and the
// bound methods of the application's own chat session.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "agent/agent_security.h"
#include "app/app.h"
#include "app/app_agent.h"
#include "app/app_test_fixture.h"
#include "tests/support/stderr_capture.h"
#include "workspace/bot_context.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// The numbers in the session block all differ from one another, so a value copied into the wrong
// field shows up in the comparison. The spaces and capitals in "policyMode" show whether the text
// is changed on the way.
constexpr const char* kFile = R"({
  "providers": {"list": [{"name": "local", "baseURL": "http://127.0.0.1:9/v1", "models": ["m1"]}]},
  "agents": {"defaults": {
    "model": {"primary": "local/m1", "fallbacks": ["local/m2"]},
    "skillInlineMax": 2,
    "prompt": {"policyMode": " Tool_First "}
  }},
  "session": {
    "reset": {"mode": "idle", "atHour": 7, "idleMinutes": 45},
    "retention": {"maxMessagesPerSession": 300},
    "compact": {"autoEnabled": false, "triggerTokens": 9000, "targetTokens": 3000, "preserveRecent": 6,
                "maxIterations": 40, "maxContinuations": 2, "maxTurnTokens": 7000,
                "maxToolResultChars": 1500, "defaultContextTokens": 64000,
                "modelProfiles": {"local/m1": {"name": "mine", "contextWindow": 32000, "compactTrigger": 20000}}}
  },
  "tools": {"securityLevel": "confirm"}
})";

// Sets only the role and the text; a test that needs image parts adds them afterwards.
models::Message Msg(std::string role, std::string content) {
  models::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A tool that only has a name: enough to see which slots were registered.
class NamedTool : public tools::Tool {
 public:
  // The description tells two tools of the same name apart, which is how a test sees which one the
  // registry kept.
  NamedTool(std::string name, std::string description) : name_(std::move(name)), desc_(std::move(description)) {}
  std::string Description() const override { return desc_; }
  Result<Json> Execute(const Context&, const Json&) const override { return Json::object(); }
  std::string Name() const override { return name_; }
  Json Schema() const override { return Json{{"type", "object"}}; }

 private:
  std::string name_;
  std::string desc_;
};

// An App whose live configuration was read from kFile, its agent built by that reload.
class AgentAssemblyTest : public ::testing::Test {
 protected:
  // The member initializers have already run here, so creds_ is ready. Start returns void and may
  // therefore use ASSERT; a fatal failure during construction makes the test framework skip the
  // test body.
  AgentAssemblyTest() { Start(InstantHooks(creds_)); }
  ~AgentAssemblyTest() override { log::Reset(); }

  // Brings up an App without OnStartup, so the agent comes from the reload alone. A test may call
  // it again with other hooks: the new App and bindings then replace the ones the constructor
  // made, and pointers taken from the earlier App no longer describe app_.
  void Start(AppHooks hooks) {
    app_ = std::make_unique<App>(kAppName, kAppVersion, std::move(hooks));
    b_ = std::make_unique<rpc::Bindings>();
    app_->RegisterBindings(*b_);
    // The file must be in place before ReloadConfig, which reads it and builds the model manager
    // and the agent from it.
    WriteText(ConfigFile(), kFile);
    auto loaded = b_->Call("ReloadConfig", Json::array());
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_NE(app_->Agent(), nullptr);
  }
  // Looks up only the given keys, with GetSession, which returns null for a missing session; a
  // session under a key outside the list goes unnoticed.
  std::set<std::string> SessionKeys(const agent::Agent& a, const std::vector<std::string>& keys) {
    std::set<std::string> out;
    for (const auto& k : keys) {
      if (a.GetSession(k)) out.insert(k);
    }
    return out;
  }

  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  std::unique_ptr<App> app_;
  std::unique_ptr<rpc::Bindings> b_;
};

TEST_F(AgentAssemblyTest, AgentSettingsAreCopiedFromTheConfigurationAsWritten) {
  auto a = app_->Agent();
  const agent::AgentConfig& got = a->Config();
  EXPECT_EQ(a->ID(), "default");
  // BuildAgentConfig sets no workspace, so the field keeps its empty default.
  EXPECT_EQ(got.Workspace, "");
  EXPECT_EQ(got.Model.Primary, "local/m1");
  EXPECT_EQ(got.Model.Fallbacks, std::vector<std::string>{"local/m2"});
  EXPECT_EQ(got.SkillInlineMax, 2);
  // Config() hands back the raw text while PolicyMode() gives the trimmed, lower-case form, so
  // code that compares modes needs the latter.
  EXPECT_EQ(got.PolicyMode, " Tool_First ") << "copied as written";
  EXPECT_EQ(a->PolicyMode(), "tool_first");

  agent::SessionSettings want;
  want.ResetMode = "idle";
  want.ResetAtHour = 7;
  want.IdleMinutes = 45;
  want.MaxMessages = 300;
  want.CompactAuto = false;
  want.CompactTrigger = 9000;
  want.CompactTarget = 3000;
  want.PreserveRecent = 6;
  want.MaxIterations = 40;  // out of range, still copied: the agent clamps it per turn
  want.MaxContinuations = 2;
  want.MaxTurnTokens = 7000;
  want.MaxToolResultChars = 1500;
  want.DefaultContextTokens = 64000;
  agent::ModelContextProfile profile;
  profile.Name = "mine";
  profile.ContextWindow = 32000;
  profile.CompactTrigger = 20000;
  // Profiles are keyed by the full model reference, provider and model, not by the profile's own
  // name "mine".
  want.ModelProfiles["local/m1"] = profile;
  EXPECT_TRUE(got.Session == want);

  EXPECT_EQ(a->Models(), app_->Models()) << "the agent uses the manager built just before it";
  EXPECT_NE(err_.Text().find("agent initialized"), std::string::npos);
}

TEST_F(AgentAssemblyTest, SaveAndReloadBuildAFreshAgentWithoutSessions) {
  auto old_agent = app_->Agent();
  // Puts a session on the old agent, so the checks below can tell a new agent from a reused one.
  old_agent->GetOrCreateSessionWithContext("app-default", "", nullptr, {Msg("user", "hi")});

  // The patch names a single setting and is merged over the live configuration.
  auto saved = b_->Call("SaveConfig", Json::array({Json{{"agents", {{"defaults", {{"skillInlineMax", 5}}}}}}}));
  ASSERT_TRUE(saved) << saved.error().text();
  auto after_save = app_->Agent();
  // The test still holds old_agent, so its address cannot be reused and different pointers really
  // mean different agents. The same holds for after_save below.
  ASSERT_NE(after_save, old_agent);
  EXPECT_EQ(after_save->GetSession("app-default"), nullptr) << "sessions start afresh";
  EXPECT_EQ(after_save->Config().SkillInlineMax, 5);
  EXPECT_NE(after_save->Tools(), old_agent->Tools()) << "a new registry";
  EXPECT_EQ(after_save->Models(), app_->Models());
  EXPECT_NE(old_agent->GetSession("app-default"), nullptr) << "a holder of the old agent keeps its sessions";

  auto reloaded = b_->Call("ReloadConfig", Json::array());
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  auto after_reload = app_->Agent();
  EXPECT_NE(after_reload, after_save);
  // The file first held 2, so reading 5 proves that SaveConfig wrote the change to disk and not
  // just to memory.
  EXPECT_EQ(after_reload->Config().SkillInlineMax, 5) << "the saved file was read back";
}

TEST_F(AgentAssemblyTest, FailedSaveOrReloadKeepsTheAgent) {
  auto before = app_->Agent();
  before->GetOrCreateSessionWithContext("app-default", "", nullptr, {Msg("user", "hi")});

  // This is valid JSON with a text where the hour must be a number, so the save fails on the type
  // of a field; the reload below fails earlier, on text that is not JSON at all.
  auto bad_patch = b_->Call("SaveConfig", Json::array({Json::parse(R"({"session": {"reset": {"atHour": "x"}}})")}));
  ASSERT_FALSE(bad_patch);
  EXPECT_EQ(app_->Agent(), before);

  WriteText(ConfigFile(), "{ not json");
  auto bad_file = b_->Call("ReloadConfig", Json::array());
  ASSERT_FALSE(bad_file);
  EXPECT_EQ(app_->Agent(), before);
  // The same pointer with its session still present shows that a failed reload neither swaps the
  // agent nor clears it.
  EXPECT_NE(before->GetSession("app-default"), nullptr);
}

TEST_F(AgentAssemblyTest, ResetChatForgetsOnlyTheSessionOfThatBot) {
  // "bot-" is the key that simply joining the prefix and an empty identifier would give. It must
  // survive the reset with an empty identifier, which belongs to "app-default" instead.
  const std::vector<std::string> keys = {"app-default", "bot-b1", "bot-b1-s1", "bot-b2", "bot-"};
  struct Case {
    const char* bot_id;
    std::set<std::string> left;
  } cases[] = {
      {"", {"bot-b1", "bot-b1-s1", "bot-b2", "bot-"}},
      {"b1", {"app-default", "bot-b1-s1", "bot-b2", "bot-"}},
      {"b1-s1", {"app-default", "bot-b1", "bot-b2", "bot-"}},  // the key is composed, not matched
      {"unknown", {"app-default", "bot-b1", "bot-b1-s1", "bot-b2", "bot-"}},
  };
  // Every round fills in all five sessions again, so a key removed by one case is back for the
  // next and the cases do not depend on their order.
  for (const Case& c : cases) {
    auto a = app_->Agent();
    for (const auto& k : keys) {
      a->GetOrCreateSessionWithContext(k, "", nullptr, {Msg("user", "hello")});
    }
    auto r = b_->Call("ResetChat", Json::array({c.bot_id}));
    ASSERT_TRUE(r) << r.error().text();
    // The method returns null in every case, also for "unknown", where no session existed;
    // resetting a missing session is not an error.
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(SessionKeys(*a, keys), c.left) << "bot id \"" << c.bot_id << "\"";
  }
}

TEST_F(AgentAssemblyTest, SessionInfoCountsTheApplicationSessionOnly) {
  // A lambda that returns a value cannot use ASSERT, so a failed call is recorded with EXPECT and
  // yields an empty value, which then fails the caller's comparison too.
  auto info = [&] {
    auto r = b_->Call("SessionInfo", Json::array());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  };
  EXPECT_EQ(info(), (Json{{"messages", 0}, {"tokens", 0}})) << "no session yet";

  auto a = app_->Agent();
  models::Message picture = Msg("user", "what is on this photo?");  // 22 bytes: 7
  models::MessagePart image;
  image.Type = "image_url";
  image.URL = "https://example.com/p.png";
  picture.Parts = {image};
  a->GetOrCreateSessionWithContext("app-default", "", nullptr,
                                   {picture, Msg("assistant", std::string(90, 'a')), Msg("user", "")});
  // A bot's session that must stay out of the count: its 900 bytes would add 300 tokens and 4 for
  // the message.
  a->GetOrCreateSessionWithContext("bot-b1", "", nullptr, {Msg("user", std::string(900, 'b'))});
  // The estimate is a third of the bytes, rounded down, plus 4 for each message and 1200 for an
  // image. The photo message gives 22 / 3 = 7, so 1211; the 90-byte answer gives 34; the empty
  // message still costs 4. The total is 1249.
  EXPECT_EQ(info(), (Json{{"messages", 3}, {"tokens", (7 + 4 + 1200) + (30 + 4) + 4}}));

  ASSERT_TRUE(b_->Call("ResetChat", Json::array({""})));
  EXPECT_EQ(info(), (Json{{"messages", 0}, {"tokens", 0}}));
}

// Neither OnStartup nor ReloadConfig runs here, so no agent exists. The bound methods must still
// succeed, since the page may call them in that state: a reset does nothing and the counts are
// zero.
TEST(AgentAssemblyBeforeStart, ChatMethodsDoNothingWithoutAnAgent) {
  TempHome home;
  auto creds = std::make_shared<platform::MemoryCredentialBackend>();
  App app(kAppName, kAppVersion, InstantHooks(creds));
  rpc::Bindings b;
  app.RegisterBindings(b);
  EXPECT_EQ(app.Agent(), nullptr);
  auto reset = b.Call("ResetChat", Json::array({"b1"}));
  ASSERT_TRUE(reset) << reset.error().text();
  auto info = b.Call("SessionInfo", Json::array());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (Json{{"messages", 0}, {"tokens", 0}}));
  EXPECT_FALSE(b.Call("ResetChat", Json::array({42}))) << "a bot identifier is a text";
}

// Each named slot of the built-in table makes a tool from `deps`, under the slot's name.
void ExpectSlotsMakeTheirTools(std::initializer_list<std::string_view> names, const BuiltinToolDeps& deps) {
  // The first bad slot ends the loop through ASSERT, so the names after it are not checked in that
  // run.
  for (std::string_view name : names) {
    auto slot = std::find_if(BuiltinTools().begin(), BuiltinTools().end(),
                             [&](const BuiltinTool& t) { return t.name == name; });
    ASSERT_NE(slot, BuiltinTools().end()) << name;
    // An empty factory marks a slot whose tool is not built yet. Testing for it first gives a
    // named failure instead of a call through an empty function.
    ASSERT_TRUE(slot->make) << name;
    auto tool = slot->make(deps);
    ASSERT_NE(tool, nullptr) << name;
    // The table is searched by the slot's name but the registry lists tools by their own, so the
    // two must agree.
    EXPECT_EQ(tool->Name(), name);
  }
}

TEST(BuiltinToolTable, FiftyTwoDistinctSlotsAndNoBrowser) {
  const auto& table = BuiltinTools();
  EXPECT_EQ(table.size(), 52u);
  // The set refuses duplicates, so its size equals the table's only when every name is different.
  std::set<std::string_view> names;
  for (const auto& slot : table) names.insert(slot.name);
  EXPECT_EQ(names.size(), table.size()) << "a name appears twice";
  EXPECT_FALSE(names.contains("browser"));
  // Pins both ends of the registration order; a slot added before the first or after the last one
  // fails here.
  EXPECT_EQ(table.front().name, "system_run");
  EXPECT_EQ(table.back().name, "channel_remove");
}

// These tools read their folders from the turn's context, so a build with no services
// still makes them, each under the name of its slot.
TEST(BuiltinToolTable, PersonaMemoryAndArtifactSlotsNeedNoServices) {
  // The empty record has a null configuration and no services, so these factories must not touch
  // either while making the tool.
  ExpectSlotsMakeTheirTools({"bootstrap_complete", "memory_write", "artifact_set_output_dir", "artifact_write",
                             "workspace_write", "workspace_read"},
                            BuiltinToolDeps{});
}

// The read-only repository tools read the repository from the turn's context too.
TEST(BuiltinToolTable, ReadOnlyRepositorySlotsNeedNoServices) {
  // As above, making the tool must work from an empty record; nothing is executed, so no
  // repository is needed.
  ExpectSlotsMakeTheirTools({"repo_status", "repo_tree", "repo_glob", "repo_stats", "repo_outline", "repo_symbols",
                             "repo_definition", "repo_references", "repo_lsp_definition", "repo_lsp_references",
                             "repo_search", "repo_diff", "repo_task_classify"},
                            BuiltinToolDeps{});
}

// The verification and diagnostics tools run the repository's commands; none needs a service.
TEST(BuiltinToolTable, VerificationAndDiagnosticsSlotsAreFilled) {
  BuiltinToolDeps deps;
  deps.security_level = "strict";
  ExpectSlotsMakeTheirTools({"repo_verify", "repo_diagnostics", "repo_lsp_diagnostics"}, deps);
}

// A table given through the hooks shows how tools of later issues slot in, and what they are
// handed: the build-time level and the level function for turns without a bot.
TEST_F(AgentAssemblyTest, ToolsAreMadeInTableOrderWithTheSecurityLevelsWired) {
  // Keeps a copy of what each call of the first factory received, for the checks after the build.
  std::vector<BuiltinToolDeps> seen;
  AppHooks hooks = InstantHooks(creds_);
  // Four slots cover the three cases of registration: a plain tool, a slot without a factory, and
  // a name that occurs twice.
  hooks.builtin_tools = std::vector<BuiltinTool>{
      {"first", [&](const BuiltinToolDeps& d) {
         // The factory refers to a local of this test while the App lives in the fixture, so no
         // agent may be built once the test body has ended.
         seen.push_back(d);
         return std::make_shared<NamedTool>("first", "early");
       }},
      {"pending", nullptr},
      {"second", [](const BuiltinToolDeps&) { return std::make_shared<NamedTool>("second", "x"); }},
      {"first", [](const BuiltinToolDeps&) { return std::make_shared<NamedTool>("first", "late"); }},
  };
  // The fixture's constructor has already started an App with the built-in table; this call
  // replaces it with one that uses the table above.
  Start(std::move(hooks));
  auto a = app_->Agent();
  // Three tools are made but two are listed: the second "first" takes over the existing name, and
  // "pending" leaves no entry.
  EXPECT_EQ(a->Tools()->List(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(a->Tools()->Get("first")->Description(), "late") << "a later slot of the same name wins";
  EXPECT_NE(err_.Text().find("agent initialized"), std::string::npos);

  // One reload is one agent build and makes each slot's tool once.
  ASSERT_EQ(seen.size(), 1u);
  const BuiltinToolDeps& deps = seen[0];
  EXPECT_EQ(deps.security_level, "confirm");
  // The same pointer, not just equal contents: the tools are made from the very configuration that
  // the App publishes as live.
  EXPECT_EQ(deps.config, app_->LiveConfig());
  ASSERT_TRUE(deps.security_level_func);

  // The function reads the live configuration at call time; the build-time level stays.
  app_->Config().UpdateLiveConfig([](config::Config& c) { c.tools.securityLevel = "strict"; });
  // No agent was rebuilt, so the tools already made see the new level only through these
  // functions; their copied text still says "confirm".
  EXPECT_EQ(deps.security_level_func(), "strict");
  EXPECT_EQ(deps.live_config()->tools.securityLevel, "strict");
  EXPECT_EQ(deps.security_level, "confirm");

  // Turns without a bot take the configured level, never the level of another turn's bot;
  // a bot turn keeps its own level, and a bot without one falls back to the configured level.
  const Context plain = Context::Background();
  // A context without a turn level takes the function's answer, the live "strict", ahead of the
  // build-time "confirm".
  EXPECT_EQ(agent::effectiveSecurityLevel(plain, deps.security_level, deps.security_level_func), "strict");
  workspace::BotContext strict_bot;
  strict_bot.SecurityLevel = "strict";
  EXPECT_EQ(agent::effectiveSecurityLevel(agent::WithTurnSecurityLevel(plain, &strict_bot), deps.security_level,
                                          deps.security_level_func),
            "strict");
  workspace::BotContext open_bot;
  open_bot.SecurityLevel = "open";
  (void)agent::WithTurnSecurityLevel(plain, &open_bot);  // another bot's turn changes nothing shared
  // WithTurnSecurityLevel returns a new context and leaves the one passed in alone, so "open"
  // stays with the discarded result.
  EXPECT_EQ(agent::effectiveSecurityLevel(plain, deps.security_level, deps.security_level_func), "strict");
  workspace::BotContext bare_bot;
  // A bot turn without a level of its own gets the build-time "confirm", although the live level
  // is "strict" by now. The function serves only turns that carry no bot, so the two fallbacks can
  // differ until the agent is rebuilt.
  EXPECT_EQ(agent::effectiveSecurityLevel(agent::WithTurnSecurityLevel(plain, &bare_bot), deps.security_level,
                                          deps.security_level_func),
            "confirm");

  // Without a configured level the default is "open".
  app_->Config().UpdateLiveConfig([](config::Config& c) { c.tools.securityLevel = ""; });
  EXPECT_EQ(deps.security_level_func(), "open");
}

}  // namespace
}  // namespace kelvanto::app
