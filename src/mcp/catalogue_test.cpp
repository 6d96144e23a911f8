#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelvanto::mcp {
namespace {

using base::Json;

config::Config Empty() { return config::Config{}; }

config::McpServerConfig Server(bool enabled) {
  config::McpServerConfig s;
  s.command = "node";
  s.enabled = enabled;
  return s;
}

TEST(EnsureMcpServiceDefaults, FillsBothSectionsOnceAndMigratesTheLegacyKey) {
  EXPECT_FALSE(ensureMcpServiceDefaults(nullptr));
  config::Config c = Empty();
  EXPECT_TRUE(ensureMcpServiceDefaults(&c));
  EXPECT_EQ(c.mcpServers.at("exa"), config::DefaultExaServer());
  const config::McpServiceConfig builtin{.enabled = true, .autoStart = true, .visibility = "public", .timeoutMs = 0};
  EXPECT_EQ(c.mcpServices.at("schedule_mcp"), builtin);
  EXPECT_EQ(c.mcpServices.at("literature-library"), builtin);
  EXPECT_FALSE(ensureMcpServiceDefaults(&c)) << "a second call changes nothing";

  // A switched-off "exa" stays off.
  c.mcpServers["exa"].enabled = false;
  EXPECT_FALSE(ensureMcpServiceDefaults(&c));
  EXPECT_FALSE(c.mcpServers["exa"].enabled);

  struct Case {
    const char* name;
    std::optional<config::McpServiceConfig> legacy, current;
    config::McpServiceConfig want;
  } cases[] = {
      {"legacy alone is copied",
       config::McpServiceConfig{.enabled = false, .visibility = "private", .timeoutMs = 5}, std::nullopt,
       config::McpServiceConfig{.enabled = false, .visibility = "private", .timeoutMs = 5}},
      {"an enabled legacy switches on a disabled current, which keeps its own fields",
       config::McpServiceConfig{.enabled = true, .visibility = "public"},
       config::McpServiceConfig{.enabled = false, .visibility = "team", .timeoutMs = 9},
       config::McpServiceConfig{.enabled = true, .visibility = "team", .timeoutMs = 9}},
      {"a disabled legacy leaves an enabled current alone",
       config::McpServiceConfig{.enabled = false},
       config::McpServiceConfig{.enabled = true, .visibility = "x"},
       config::McpServiceConfig{.enabled = true, .visibility = "x"}},
  };
  for (const auto& tc : cases) {
    config::Config m = Empty();
    m.mcpServers["exa"] = config::DefaultExaServer();
    m.mcpServices["schedule_mcp"] = builtin;
    if (tc.legacy) m.mcpServices["literature_mcp"] = *tc.legacy;
    if (tc.current) m.mcpServices["literature-library"] = *tc.current;
    EXPECT_TRUE(ensureMcpServiceDefaults(&m)) << tc.name;
    EXPECT_FALSE(m.mcpServices.contains("literature_mcp")) << tc.name;
    EXPECT_EQ(m.mcpServices.at("literature-library"), tc.want) << tc.name;
  }
}

TEST(McpServiceDescriptor, BuiltinsServersAndTheLegacyKey) {
  config::Config c = Empty();
  c.mcpServices["schedule_mcp"] = {.enabled = false};
  c.mcpServers["files"] = Server(true);
  // Switches under a server's name (a time limit of its own) leave it an external service,
  // switched by its own "enabled" alone; a server named like a built-in stays the built-in.
  c.mcpServers["timed"] = Server(true);
  c.mcpServices["timed"] = {.enabled = false, .timeoutMs = 5000};
  c.mcpServers["schedule_mcp"] = Server(true);
  c.mcpServices["switches-only"] = {.enabled = true};
  struct Case {
    std::string key, canonical, source;
    bool enabled, found;
  } cases[] = {
      {" schedule_mcp ", "schedule_mcp", "builtin", false, true},
      {"literature_mcp", "literature-library", "builtin", true, true},
      {"files", "files", "external", true, true},
      {"timed", "timed", "external", true, true},
      {"switches-only", "switches-only", "builtin", true, true},
      {"nothing", "nothing", "", false, false},
      {"  ", "", "", false, false},
  };
  for (const auto& tc : cases) {
    auto d = mcpServiceDescriptor(&c, tc.key);
    EXPECT_EQ(d.key, tc.canonical) << tc.key;
    EXPECT_EQ(d.source, tc.source) << tc.key;
    EXPECT_EQ(d.enabled, tc.enabled) << tc.key;
    EXPECT_EQ(d.found, tc.found) << tc.key;
  }
  EXPECT_FALSE(mcpServiceDescriptor(nullptr, "files").found);
  auto external = externalMcpServerConfigs(c);
  ASSERT_EQ(external.size(), 2u);
  EXPECT_TRUE(external.contains("files"));
  EXPECT_TRUE(external.contains("timed"));
}

TEST(ServiceStatusRecord, ShapesAndRuntime) {
  config::Config c = Empty();
  ensureMcpServiceDefaults(&c);
  c.mcpServers["files"] = Server(true);
  RuntimeFacts facts;
  facts.agent = true;
  facts.literature_open = true;
  facts.servers = {{" files ", " error ", " spawn failed ", {}}};

  EXPECT_EQ(serviceStatusRecord(&c, facts, " "),
            (Json{{"key", ""}, {"status", "stopped"}, {"error", "service key is empty"}}));
  EXPECT_EQ(serviceStatusRecord(&c, facts, "ghost"),
            (Json{{"key", "ghost"}, {"status", "stopped"}, {"error", "service not found"}}));
  // The legacy key answers as the canonical one.
  EXPECT_EQ(serviceStatusRecord(&c, facts, "literature_mcp"),
            (Json{{"key", "literature-library"}, {"name", "literature-library"}, {"type", "virtual"},
                  {"source", "builtin"}, {"enabled", true}, {"status", "running"}, {"running", true}, {"error", ""}}));
  // Without an access token the schedule service is stopped, with one it runs.
  EXPECT_EQ(serviceStatusRecord(&c, facts, "schedule_mcp")["status"], "stopped");
  facts.access_token = "tok";
  EXPECT_EQ(serviceStatusRecord(&c, facts, "schedule_mcp")["running"], true);
  // Disabled while its condition holds: reported stopped.
  c.mcpServices["schedule_mcp"].enabled = false;
  Json off = serviceStatusRecord(&c, facts, "schedule_mcp");
  EXPECT_EQ(off["status"], "stopped");
  EXPECT_EQ(off["running"], false);
  // A server's row, trimmed.
  Json files = serviceStatusRecord(&c, facts, "files");
  EXPECT_EQ(files["type"], "server");
  EXPECT_EQ(files["status"], "error");
  EXPECT_EQ(files["error"], "spawn failed");
  EXPECT_EQ(serviceStatusRecord(&c, facts, "exa")["status"], "stopped") << "no manager row";
}

TEST(EffectiveMcpForBot, ReasonsFirstMatchWins) {
  config::Config c = Empty();
  ensureMcpServiceDefaults(&c);
  c.mcpServers["on"] = Server(true);
  c.mcpServers["off"] = Server(false);
  c.mcpServers["down"] = Server(true);
  RuntimeFacts facts;
  facts.agent = true;
  facts.servers = {{"on", "running", "", {"t"}}, {"off", "running", "", {}}, {"down", "error", "boom", {}}};
  std::map<std::string, std::string> policy = {{"on", " DENY "}, {"off", "deny"}, {"down", "allow"}};
  Json rows = effectiveMcpForBot(c, facts, {"down", "ghost", "off", "on", "schedule_mcp"}, policy);
  ASSERT_EQ(rows.size(), 4u) << "an unknown key has no record";
  struct Want {
    const char* key;
    const char* policy;
    const char* reason;
  } want[] = {{"down", "allow", "SERVICE_OFFLINE"},
              {"off", "deny", "GLOBAL_DISABLED"},
              {"on", "deny", "BOT_DENY"},
              {"schedule_mcp", "inherit", "SERVICE_OFFLINE"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i]["key"], want[i].key);
    EXPECT_EQ(rows[i]["policy"], want[i].policy) << want[i].key;
    EXPECT_EQ(rows[i]["reason"], want[i].reason) << want[i].key;
    EXPECT_EQ(rows[i]["effectiveEnabled"], false) << want[i].key;
  }
  EXPECT_EQ(rows[0]["error"], "boom");
  policy["on"] = "allow";
  EXPECT_EQ(effectiveMcpForBot(c, facts, {"on"}, policy)[0]["reason"], "allowed");
  EXPECT_EQ(normalizeMcpPolicyValue(" DENY "), "deny");
  EXPECT_EQ(normalizeMcpPolicyValue("maybe"), "inherit");
  EXPECT_EQ(normalizeMcpPolicyValue(""), "inherit");
}

TEST(ResolveEffectiveMcpForTurn, SelectionRowsAndSummary) {
  config::Config c = Empty();
  ensureMcpServiceDefaults(&c);
  c.mcpServers["exa"].enabled = false;
  c.mcpServers["files"] = Server(true);
  RuntimeFacts facts;
  facts.agent = true;
  facts.access_token = "tok";
  facts.literature_open = true;
  facts.servers = {{"files", "error", "spawn failed", {}}};

  // Nothing selected: both lists absent, no summary.
  for (const auto& sel : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
    TurnMcp none = resolveEffectiveMcpForTurn(&c, facts, sel);
    EXPECT_FALSE(none.allowed.has_value());
    EXPECT_FALSE(none.rows.has_value());
  }
  EXPECT_EQ(mcpSummaryText({}), "");

  // The example of two lines: an allowed built-in and a disabled server.
  TurnMcp two = resolveEffectiveMcpForTurn(&c, facts, {"schedule_mcp", " schedule_mcp ", "nobody", "exa"});
  ASSERT_TRUE(two.allowed.has_value());
  EXPECT_EQ(*two.allowed, std::vector<std::string>{"schedule_mcp"});
  ASSERT_EQ(two.rows->size(), 2u) << "repeat and unknown key leave no row";
  EXPECT_EQ(mcpSummaryText(*two.rows),
            "- schedule_mcp: runtime=running, policy=session, effective=true, reason=allowed\n"
            "- exa: runtime=stopped, policy=session, effective=false, reason=GLOBAL_DISABLED");

  // An enabled server in error is offline, with the manager's text.
  TurnMcp err = resolveEffectiveMcpForTurn(&c, facts, {"files"});
  EXPECT_TRUE(err.allowed->empty());
  EXPECT_EQ((*err.rows)[0]["reason"], "SERVICE_OFFLINE");
  EXPECT_EQ((*err.rows)[0]["runtimeStatus"], "error");
  EXPECT_EQ((*err.rows)[0]["error"], "spawn failed");

  // A legacy selection is allowed under the canonical key; its row keeps the key as given.
  TurnMcp legacy = resolveEffectiveMcpForTurn(&c, facts, {" literature_mcp "});
  EXPECT_EQ(*legacy.allowed, std::vector<std::string>{"literature-library"});
  EXPECT_EQ((*legacy.rows)[0]["key"], "literature_mcp");

  // No sign-in: the schedule service is offline.
  facts.access_token = "  ";
  TurnMcp signed_out = resolveEffectiveMcpForTurn(&c, facts, {"schedule_mcp"});
  EXPECT_TRUE(signed_out.allowed->empty());
  EXPECT_EQ((*signed_out.rows)[0]["reason"], "SERVICE_OFFLINE");
}

// The built-in literature service is allowed exactly while an agent exists, the library is
// open and its switch is on; an absent switch counts as on.
TEST(ResolveEffectiveMcpForTurn, LiteratureLibraryFollowsTheOpenLibraryAndItsSwitch) {
  struct Case {
    std::string name;
    std::optional<bool> enabled;  // the "mcpServices" entry; none: absent
    bool agent, open;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"open", true, true, true,
       "- literature-library: runtime=running, policy=session, effective=true, reason=allowed"},
      {"no entry is the enabled default", std::nullopt, true, true,
       "- literature-library: runtime=running, policy=session, effective=true, reason=allowed"},
      {"closed", true, true, false,
       "- literature-library: runtime=stopped, policy=session, effective=false, reason=SERVICE_OFFLINE"},
      {"no agent", true, false, true,
       "- literature-library: runtime=stopped, policy=session, effective=false, reason=SERVICE_OFFLINE"},
      {"switched off", false, true, true,
       "- literature-library: runtime=running, policy=session, effective=false, reason=GLOBAL_DISABLED"},
  };
  for (const Case& c : cases) {
    config::Config cfg = Empty();
    if (c.enabled) cfg.mcpServices["literature-library"] = {.enabled = *c.enabled};
    RuntimeFacts facts;
    facts.agent = c.agent;
    facts.literature_open = c.open;
    TurnMcp t = resolveEffectiveMcpForTurn(&cfg, facts, {"literature-library", "no-such-service"});
    ASSERT_TRUE(t.allowed && t.rows) << c.name;
    ASSERT_EQ(t.rows->size(), 1u) << c.name << ": the unknown key has no row";
    EXPECT_EQ(mcpSummaryText(*t.rows), c.line) << c.name;
    const bool allowed = c.line.ends_with("reason=allowed");
    EXPECT_EQ(*t.allowed, allowed ? std::vector<std::string>{"literature-library"} : std::vector<std::string>{})
        << c.name;
    // The legacy key gives the same decision under the canonical key.
    TurnMcp legacy = resolveEffectiveMcpForTurn(&cfg, facts, {"literature_mcp"});
    EXPECT_EQ(*legacy.allowed, *t.allowed) << c.name;
    EXPECT_EQ((*legacy.rows)[0]["reason"], (*t.rows)[0]["reason"]) << c.name;
  }
}

TEST(McpSummaryText, DefaultsForOddRows) {
  std::vector<Json> rows = {
      Json{{"key", "  "}, {"runtimeStatus", "running"}},
      Json{{"key", " a "}, {"effectiveEnabled", "true"}},
      Json{{"key", 7}, {"runtimeStatus", "running"}, {"policy", "allow"}, {"reason", "x"}, {"effectiveEnabled", true}},
  };
  EXPECT_EQ(mcpSummaryText(rows),
            "- a: runtime=unknown, policy=inherit, effective=false, reason=allowed\n"
            "- 7: runtime=running, policy=allow, effective=true, reason=x");
}

}  // namespace
}  // namespace kelvanto::mcp
