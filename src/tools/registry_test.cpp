/*
 * Checks the tool registry through its public interface with three stub tools: one that echoes its
 * arguments, one that passes as an MCP tool and one that fails. The listing, filtering and runtime
 * tests build the same set of 31 tools and compare complete results, so a missing, extra or
 * misplaced name fails them. The remaining tests fill small registries of their own. No test
 * shares a registry with another, so they can run in any order. The last test runs calls and
 * listings on worker threads while a writer keeps changing the table.
 */
#include "tools/registry.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace kelvanto::tools {
namespace {

// A tool that echoes its arguments under "args" together with its own name.
class EchoTool : public Tool {
 public:
  explicit EchoTool(std::string name, std::string description = "")
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string Description() const override { return description_; }
  Result<Json> Execute(const Context&, const Json& args) const override {
    // Execute is const and the concurrent test calls one instance from several threads, hence the
    // mutable atomic counter.
    calls_.fetch_add(1);
    return Json{{"tool", name_}, {"args", args}};
  }
  std::string Name() const override { return name_; }
  Json Schema() const override {
    // DescriptionForms spells this schema out as text, so a change here, even in key order, has to
    // be made there too.
    return Json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
  }
  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  std::string description_;
  mutable std::atomic<int> calls_{0};
};

// Counts as an MCP tool through its base class, whatever its name, so a test can give it a "repo_"
// or a built-in name and see that the type decides.
class FakeMcpTool : public McpTool {
 public:
  FakeMcpTool(std::string name, std::string server) : name_(std::move(name)), server_(std::move(server)) {}
  std::string Description() const override { return "mcp " + name_; }
  // Answers under "mcp" where EchoTool answers under "tool", which shows a test which kind of stub
  // ran; the arguments are dropped.
  Result<Json> Execute(const Context&, const Json&) const override { return Json{{"mcp", name_}}; }
  std::string McpServerName() const override { return server_; }
  std::string Name() const override { return name_; }
  Json Schema() const override { return Json{{"type", "object"}}; }

 private:
  std::string name_;
  std::string server_;
};

// Takes the name "system_run" because both runtimes offer it: a call then gets past the runtime
// check and the error seen is the tool's own.
class FailingTool : public Tool {
 public:
  std::string Description() const override { return "fails"; }
  Result<Json> Execute(const Context&, const Json&) const override {
    return ErrKind(ErrorKind::kPermission, "permission denied: /etc/shadow");
  }
  std::string Name() const override { return "system_run"; }
  Json Schema() const override { return Json::object(); }
};

// Returns the base type, so calls() is out of reach; tests that count calls make the EchoTool
// themselves.
std::shared_ptr<Tool> Echo(std::string name) { return std::make_shared<EchoTool>(std::move(name)); }
std::shared_ptr<Tool> Mcp(std::string name, std::string server) {
  return std::make_shared<FakeMcpTool>(std::move(name), std::move(server));
}

// A name added here also belongs in the expected lists of the tests that use AppRegistry.
// "browser" is left out on purpose of those lists and has a test of its own.
const std::vector<std::string> kBuiltins = {
    "system_run",   "process_start", "process_status", "process_stop", "process_logs",
    "system_notify", "cron", "bootstrap_complete", "memory_write", "artifact_set_output_dir",
    "artifact_write", "workspace_write", "workspace_read", "channel_install", "channel_list",
    "channel_remove", "skill_create", "skill_install", "skill_list", "skill_remove",
    "repo_status", "repo_read", "repo_write", "repo_verify"};
const std::vector<std::string> kLiterature = {"literature_search", "literature_file_search",
                                              "literature_tree_search", "literature_rag"};

// The application's kind of tool set, registered in a scrambled order.
std::shared_ptr<Registry> AppRegistry() {
  std::vector<std::shared_ptr<Tool>> tools;
  for (const auto& n : kBuiltins) tools.push_back(Echo(n));
  for (const auto& n : kLiterature) tools.push_back(Mcp(n, "literature-library"));
  tools.push_back(Mcp("schedule", "schedule_mcp"));
  tools.push_back(Mcp("repo_remote_fetch", "gitsrv"));  // bridged tool with a "repo_" name
  tools.push_back(Mcp("alpha", "gitsrv"));
  // The fixed seed makes the scrambled order repeat from run to run, so a failure can be
  // reproduced. Since the tools go in unsorted, an ordered listing has to come from the registry.
  std::shuffle(tools.begin(), tools.end(), std::mt19937(7));
  auto reg = NewRegistry();
  for (auto& t : tools) reg->Register(t);
  return reg;
}

TEST(RegistryTest, ListsInPresentationOrder) {
  auto reg = AppRegistry();
  // The groups hold 7, 4, 7 and 13 names, which adds up to the 31 registered. "repo_remote_fetch"
  // stands before "repo_read" because its MCP type outranks its prefix.
  const std::vector<std::string> want = {
      // MCP tools whatever their names, by name
      "alpha", "literature_file_search", "literature_rag", "literature_search",
      "literature_tree_search", "repo_remote_fetch", "schedule",
      // repository tools
      "repo_read", "repo_status", "repo_verify", "repo_write",
      // skill, workspace and artifact_write
      "artifact_write", "skill_create", "skill_install", "skill_list", "skill_remove",
      "workspace_read", "workspace_write",
      // the rest; artifact_set_output_dir is not in the group above
      "artifact_set_output_dir", "bootstrap_complete", "channel_install", "channel_list",
      "channel_remove", "cron", "memory_write", "process_logs", "process_start", "process_status",
      "process_stop", "system_notify", "system_run"};
  EXPECT_EQ(reg->List(), want);
}

// Each row is checked against the name list, the request's tool objects and the single-name
// predicate, so the three cannot drift apart unnoticed.
TEST(RegistryTest, ListForRuntimeFiltersByRuntimeAndEnabledServices) {
  auto reg = AppRegistry();
  struct Case {
    std::string runtime;
    std::vector<std::string> enabled;
    std::vector<std::string> want;
  };
  // The full listing without its 7 MCP and 4 "repo_*" names: 20 names that need no enabled
  // service.
  const std::vector<std::string> assistant_rest = {
      "artifact_write", "skill_create", "skill_install", "skill_list", "skill_remove",
      "workspace_read", "workspace_write", "artifact_set_output_dir", "bootstrap_complete",
      "channel_install", "channel_list", "channel_remove", "cron", "memory_write", "process_logs",
      "process_start", "process_status", "process_stop", "system_notify", "system_run"};
  // Puts the MCP names in front, where presentation order wants them. The head is taken by value,
  // so the shared tail lists stay unchanged from row to row.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The 4 "repo_*" tools come first, then 6 of the names that the code runtime lists one by one;
  // the seventh, "browser", is not registered here.
  const std::vector<std::string> code_rest = {"repo_read", "repo_status", "repo_verify", "repo_write",
                                              "process_logs", "process_start", "process_status",
                                              "process_stop", "system_notify", "system_run"};
  const std::vector<Case> cases = {
      {"assistant", {}, assistant_rest},
      {"assistant",
       {"literature-library", "schedule_mcp"},
       with({"literature_file_search", "literature_rag", "literature_search",
             "literature_tree_search", "schedule"},
            assistant_rest)},
      // a bridged "repo_" tool is offered in the assistant runtime when its server is enabled
      {"assistant", {"gitsrv"}, with({"alpha", "repo_remote_fetch"}, assistant_rest)},
      // only exact, case-sensitive service names count
      {"assistant", {"Schedule_mcp", " schedule_mcp", ""}, assistant_rest},
      {"code", {}, code_rest},
      {"code", {"schedule_mcp"}, with({"schedule"}, code_rest)},
      // anything but exactly "code" is the assistant runtime
      {"Code", {}, assistant_rest},
      {" code", {}, assistant_rest},
      {"", {}, assistant_rest},
      {"CODE", {"schedule_mcp"}, with({"schedule"}, assistant_rest)},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the EXPECT checks below carry on to later rows.
    SCOPED_TRACE("runtime=\"" + c.runtime + "\" enabled=" + std::to_string(c.enabled.size()));
    EXPECT_EQ(reg->ListForRuntime(c.runtime, c.enabled), c.want);
    // the request's tool list names the same tools in the same order
    std::vector<std::string> names;
    for (const auto& t : reg->FilteredOpenAIToolsForRuntime(c.runtime, c.enabled)) {
      names.push_back(t["function"]["name"].get<std::string>());
    }
    EXPECT_EQ(names, c.want);
    for (const auto& n : c.want) EXPECT_TRUE(reg->ToolAllowedForRuntime(n, c.runtime, c.enabled)) << n;
    // The complement of the loop above: each registered name that is not wanted must be refused.
    // For "code" with nothing enabled that makes 10 names allowed and 21 refused.
    for (const auto& n : reg->List()) {
      if (std::find(c.want.begin(), c.want.end(), n) == c.want.end()) {
        EXPECT_FALSE(reg->ToolAllowedForRuntime(n, c.runtime, c.enabled)) << n;
      }
    }
  }
}

TEST(RegistryTest, BrowserIsOfferedToCodeOnlyWhenRegistered) {
  auto reg = NewRegistry();
  reg->Register(Echo("repo_read"));
  // The code runtime's rule covers "browser", yet the answer is false until a tool of that name
  // exists: the predicate needs both.
  EXPECT_FALSE(reg->ToolAllowedForRuntime("browser", "code", {}));
  EXPECT_EQ(reg->ListForRuntime("code", {}), std::vector<std::string>{"repo_read"});
  reg->Register(Echo("browser"));
  EXPECT_TRUE(reg->ToolAllowedForRuntime("browser", "code", {}));
  EXPECT_TRUE(reg->ToolAllowedForRuntime("browser", "assistant", {}));
  // "browser" sorts before "repo_read" by bytes but belongs to the last group, so it is listed
  // second.
  EXPECT_EQ(reg->ListForRuntime("code", {}), (std::vector<std::string>{"repo_read", "browser"}));
}

TEST(RegistryTest, ExecuteForRuntimeChecksTheRuntime) {
  auto reg = AppRegistry();
  const Context ctx = Context::Background();
  struct Case {
    std::string runtime;
    std::string name;
    std::string want_error;  // empty: the tool runs
  };
  // The rows with "Code", " code" and "" expect the word "assistant" in the message, which shows
  // that the runtime is normalised before the text is built. The last row has quotes and a newline
  // in the name, and the message must show them escaped.
  const std::vector<Case> cases = {
      {"assistant", "workspace_read", ""},
      {"code", "workspace_read", "tool \"workspace_read\" is not available for code runtime"},
      {"code", "memory_write", "tool \"memory_write\" is not available for code runtime"},
      {"code", "artifact_write", "tool \"artifact_write\" is not available for code runtime"},
      {"code", "repo_read", ""},
      {"code", "system_run", ""},
      {"assistant", "repo_read", "tool \"repo_read\" is not available for assistant runtime"},
      {"Code", "repo_write", "tool \"repo_write\" is not available for assistant runtime"},
      {" code", "repo_write", "tool \"repo_write\" is not available for assistant runtime"},
      {"", "repo_status", "tool \"repo_status\" is not available for assistant runtime"},
      // MCP tools run by name in either runtime although no service is enabled
      {"assistant", "schedule", ""},
      {"code", "literature_rag", ""},
      {"assistant", "repo_remote_fetch", ""},
      {"code", "nope", "tool \"nope\" not found"},
      {"assistant", "say \"hi\"\n", "tool \"say \\\"hi\\\"\\n\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime + "/" + c.name);
    Result<Json> got = reg->ExecuteForRuntime(ctx, c.runtime, c.name, Json::object());
    if (c.want_error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which a failed result
      // does not have.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // "tool" comes from an EchoTool and "mcp" from a FakeMcpTool; either one proves that a stub
      // really ran.
      EXPECT_TRUE(got->contains("tool") || got->contains("mcp"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
  // An MCP tool that no enabled list offers is still not "allowed"; running it by name works.
  EXPECT_FALSE(reg->ToolAllowedForRuntime("schedule", "assistant", {}));
}

TEST(RegistryTest, ExecutePassesArgumentsAndResultsThrough) {
  auto reg = NewRegistry();
  auto echo = std::make_shared<EchoTool>("workspace_read");
  reg->Register(echo);
  reg->Register(std::make_shared<FailingTool>());
  const Context ctx = Context::Background();

  // A string, a number and an object holding an array, so that a change at any depth would break
  // the comparison below.
  Json args = {{"file", "MEMORY.md"}, {"n", 3}, {"nested", {{"a", Json::array({1, 2})}}}};
  Result<Json> got = reg->Execute(ctx, "workspace_read", args);
  ASSERT_TRUE(got.has_value());
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*got, (Json{{"tool", "workspace_read"}, {"args", args}}));

  // Execute does no runtime check: a "repo_" tool would be refused only by ExecuteForRuntime.
  reg->Register(Echo("repo_read"));
  EXPECT_TRUE(reg->Execute(ctx, "repo_read", Json::object()).has_value());

  // The tool's error is neither wrapped nor re-kinded.
  for (std::string_view rt : {"assistant", "code"}) {
    // Both runtimes offer "system_run", so each pass reaches the tool and brings back its error.
    Result<Json> failed = reg->ExecuteForRuntime(ctx, rt, "system_run", Json::object());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "permission denied: /etc/shadow");
    EXPECT_TRUE(is(failed.error(), ErrorKind::kPermission));
  }

  Result<Json> missing = reg->Execute(ctx, "workspace_write", Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "tool \"workspace_write\" not found");
  // The kind lets a caller tell an unknown tool from a failing one without reading the message.
  EXPECT_TRUE(is(missing.error(), ErrorKind::kNotExist));
}

TEST(RegistryTest, ArgumentsMustBeAnObject) {
  auto reg = NewRegistry();
  auto echo = std::make_shared<EchoTool>("system_run");
  reg->Register(echo);
  const Context ctx = Context::Background();
  struct Case {
    Json args;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {Json::array({"ls"}), "tool \"system_run\" arguments must be a JSON object, got array"},
      {Json("ls -la"), "tool \"system_run\" arguments must be a JSON object, got string"},
      {Json(42), "tool \"system_run\" arguments must be a JSON object, got number"},
      {Json(true), "tool \"system_run\" arguments must be a JSON object, got bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Both entry points must give the same answer. "system_run" is offered to the code runtime, so
    // the second pass gets through the runtime check and reaches the argument check.
    for (bool runtime : {false, true}) {
      Result<Json> got = runtime ? reg->ExecuteForRuntime(ctx, "code", "system_run", c.args)
                                 : reg->Execute(ctx, "system_run", c.args);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want_error);
      EXPECT_TRUE(is(got.error(), ErrorKind::kInvalid));
    }
  }
  // The 4 cases through 2 entry points made 8 calls, and none may have reached the tool. This has
  // to stand before the null call below, which does run it.
  EXPECT_EQ(echo->calls(), 0);
  // Absent arguments (null) reach the tool as an empty object.
  Result<Json> got = reg->Execute(ctx, "system_run", Json());
  ASSERT_TRUE(got.has_value());
  // The echo shows what the tool was handed: {} and not null, so a tool can look up keys without a
  // null check.
  EXPECT_EQ((*got)["args"], Json::object());
  // An unknown name is reported before the arguments are looked at.
  EXPECT_EQ(reg->Execute(ctx, "x", Json::array()).error().text(), "tool \"x\" not found");
}

TEST(RegistryTest, LaterRegistrationReplacesEarlier) {
  auto reg = NewRegistry();
  auto first = std::make_shared<EchoTool>("cron", "first");
  auto second = std::make_shared<EchoTool>("cron", "second");
  reg->Register(first);
  reg->Register(second);
  // Compares pointers, so it is the very object registered last that must come back, not just one
  // of the same name.
  EXPECT_EQ(reg->Get("cron"), second);
  EXPECT_EQ(reg->List(), std::vector<std::string>{"cron"});

  // RegisterAll: the later duplicate in the list wins.
  auto third = std::make_shared<EchoTool>("cron", "third");
  // "cron" occurs first and last in this list. The last one, `first`, must win over `third` and
  // also over `second`, which was stored before the call.
  reg->RegisterAll({third, Echo("memory_write"), first});
  EXPECT_EQ(reg->Get("cron"), first);
  EXPECT_EQ(reg->List(), (std::vector<std::string>{"cron", "memory_write"}));

  // A bridged MCP tool with a built-in name replaces the built-in and is then gated by its service.
  reg->Register(Mcp("memory_write", "notes"));
  // The temporary shared_ptr ends with this statement; that does no harm because the cast pointer
  // is only compared with null.
  EXPECT_NE(dynamic_cast<McpTool*>(reg->Get("memory_write").get()), nullptr);
  // "memory_write" has moved ahead of "cron": as an MCP tool it now belongs to the first group,
  // whereas the echo tool of that name came second.
  EXPECT_EQ(reg->List(), (std::vector<std::string>{"memory_write", "cron"}));
  EXPECT_EQ(reg->ListForRuntime("assistant", {}), std::vector<std::string>{"cron"});
  EXPECT_EQ(reg->ListForRuntime("assistant", {"notes"}),
            (std::vector<std::string>{"memory_write", "cron"}));

  reg->Unregister("memory_write");
  reg->Unregister("memory_write");  // unknown now: no error
  reg->Register(nullptr);
  EXPECT_EQ(reg->Get("memory_write"), nullptr);
  // The built-in that was replaced does not come back with Unregister, so the name is unknown and
  // enabling "notes" makes no difference.
  EXPECT_FALSE(reg->ToolAllowedForRuntime("memory_write", "assistant", {"notes"}));
  EXPECT_EQ(reg->List(), std::vector<std::string>{"cron"});
}

TEST(RegistryTest, DescriptionForms) {
  auto reg = NewRegistry();
  // Registered before "schedule" but expected after it below, because the MCP tool leads the list.
  reg->Register(std::make_shared<EchoTool>("workspace_read", "Read a workspace file."));
  reg->Register(Mcp("schedule", "schedule_mcp"));

  const std::string schema = R"({"type":"object","properties":{"x":{"type":"string"}}})";
  std::vector<Json> tools = reg->OpenAITools();
  // Must stop the test on a wrong size, as the lines below index both elements.
  ASSERT_EQ(tools.size(), 2u);
  // Comparing dumped text pins the key order as well as the values: "type" before "function" and
  // "name" before "description" is not alphabetical.
  EXPECT_EQ(tools[0].dump(),
            R"({"type":"function","function":{"name":"schedule","description":"mcp schedule","parameters":{"type":"object"}}})");
  EXPECT_EQ(tools[1].dump(), R"({"type":"function","function":{"name":"workspace_read","description":"Read a workspace file.","parameters":)" +
                                 schema + "}}");

  std::vector<Json> schemas = reg->AllSchemas();
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[1].dump(),
            R"({"name":"workspace_read","description":"Read a workspace file.","parameters":)" + schema + "}");

  // FilteredOpenAITools is the assistant runtime's list.
  EXPECT_EQ(reg->FilteredOpenAITools({}), std::vector<Json>{tools[1]});
  // With the service enabled both tools are offered, so the filtered list equals the unfiltered
  // one, element by element.
  EXPECT_EQ(reg->FilteredOpenAITools({"schedule_mcp"}), tools);
  // Empty for two separate reasons: "workspace_read" is not a code tool, and the service of
  // "schedule" is not enabled.
  EXPECT_TRUE(reg->FilteredOpenAIToolsForRuntime("code", {}).empty());
}

// With no tools stored each listing form is empty and not an error, even when a service is
// enabled.
TEST(RegistryTest, EmptyRegistryListsNothing) {
  auto reg = NewRegistry();
  EXPECT_TRUE(reg->List().empty());
  EXPECT_TRUE(reg->ListForRuntime("code", {"schedule_mcp"}).empty());
  EXPECT_TRUE(reg->OpenAITools().empty());
  EXPECT_TRUE(reg->AllSchemas().empty());
  EXPECT_TRUE(reg->FilteredOpenAIToolsForRuntime("assistant", {"schedule_mcp"}).empty());
  EXPECT_EQ(reg->Get("system_run"), nullptr);
}

// Tool calls run on several threads while an MCP server's tools come and go. A server's tools
// arrive together (RegisterAll) and leave one by one (Unregister, in list order), so a reader
// may see only a tail of the list, never a head; every call must reach the right tool.
TEST(RegistryTest, ConcurrentExecuteWhileToolsChange) {
  auto reg = NewRegistry();
  auto stable = std::make_shared<EchoTool>("system_run");
  reg->Register(stable);
  // Must stay in byte order. The writer removes the names in this order and List sorts them the
  // same way; the tail check below depends on both.
  const std::vector<std::string> bridged_names = {"srv_a", "srv_b", "srv_c"};
  std::vector<std::shared_ptr<Tool>> bridged;
  for (const auto& n : bridged_names) bridged.push_back(Mcp(n, "srv"));

  constexpr int kRounds = 500;
  constexpr int kWorkers = 4;
  std::atomic<bool> stop{false};
  // Workers only count mismatches here; the counters are compared with zero after all threads have
  // been joined.
  std::atomic<int> partial_views{0};
  std::atomic<int> wrong_results{0};

  // The threads hold references to the locals of this test, so they must be joined before it
  // returns.
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      reg->RegisterAll(bridged);
      for (const auto& n : bridged_names) reg->Unregister(n);
    }
    // Each round ends with the bridged tools removed, so this last call sets the known final state
    // that the closing check relies on. `stop` is set only after it.
    reg->RegisterAll(bridged);
    stop = true;
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // `w` is captured by value, because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, w] {
      const Context ctx = Context::Background();
      int i = 0;
      // At least 50 rounds even if the writer is done before this worker starts; the lower bound
      // on calls() at the end rests on it.
      while (!stop.load() || i < 50) {
        ++i;
        // Worker and round number make each argument object unique, so a result that belongs to
        // another call would be noticed.
        Json args = {{"worker", w}, {"i", i}};
        Result<Json> r = reg->ExecuteForRuntime(ctx, "code", "system_run", args);
        if (!r || (*r)["args"] != args) wrong_results++;
        // "srv_b" comes and goes, so both a result and a "not found" error are right here; any
        // other error text counts as wrong. No enabled list is needed to run an MCP tool by name.
        Result<Json> b = reg->ExecuteForRuntime(ctx, "assistant", "srv_b", args);
        if (b) {
          if ((*b)["mcp"] != "srv_b") wrong_results++;
        } else if (b.error().text() != "tool \"srv_b\" not found") {
          wrong_results++;
        }
        auto names = reg->List();
        std::vector<std::string> seen;
        std::copy_if(names.begin(), names.end(), std::back_inserter(seen),
                     [](const std::string& n) { return n.starts_with("srv_"); });
        // Takes as many names from the end of the list as were seen. Seeing only "srv_c" matches,
        // while seeing "srv_a" and "srv_b" is compared with "srv_b" and "srv_c" and counts as a
        // partial view. At most three names can be seen, so the iterator stays in range.
        std::vector<std::string> tail(bridged_names.end() - seen.size(), bridged_names.end());
        if (seen != tail) partial_views++;
        // The writer never touches "system_run", so it has to be in each listing.
        if (std::find(names.begin(), names.end(), "system_run") == names.end()) wrong_results++;
      }
    });
  }
  writer.join();
  for (auto& t : workers) t.join();

  EXPECT_EQ(wrong_results.load(), 0);
  EXPECT_EQ(partial_views.load(), 0);
  // 4 workers with at least 50 calls each give 200 or more; the exact number depends on how long
  // the writer takes.
  EXPECT_GE(stable->calls(), kWorkers * 50);
  // After the writer's last RegisterAll every bridged tool is present and runs.
  EXPECT_EQ(reg->ListForRuntime("code", {"srv"}),
            (std::vector<std::string>{"srv_a", "srv_b", "srv_c", "system_run"}));
}

}  // namespace
}  // namespace kelvanto::tools
