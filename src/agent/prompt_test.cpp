/*
 * Builds system prompts through an agent that holds fake tools and a hand-set clock, then checks
 * the resulting text for which sections appear, in what order and with what spacing. The fixture
 * fills one tool registry and gives it to the agents it makes, while two builder functions supply
 * a filled-in assistant bot and a filled-in code bot. A test usually takes one of these bots,
 * changes a few fields or the agent's config, builds the prompt and searches it for expected and
 * forbidden strings. The last test calls the small text helpers for time zone, date, hash and path
 * directly, without an agent.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_fixture.h"
#include "agent/prompt.h"
#include "base/files.h"
#include "base/json.h"
#include "specialassistants/specialassistants.h"
#include "tests/support/temp_home.h"

namespace kelvanto::agent {
namespace {

namespace fs = std::filesystem;
using testing::kZoneHours;
using testing::LocalTime;
using testing::TestAgent;
using testing::TestConfig;

// The description is derived from the name, so a tool's line in the prompt can be predicted:
// workspace_read must show up as "- **workspace_read**: does workspace_read". Execute returns an
// empty object because the tests only look at how tools are listed.
class FakeTool : public tools::Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "does " + name_; }
  Result<Json> Execute(const Context&, const Json&) const override { return Json::object(); }
  std::string Name() const override { return name_; }
  Json Schema() const override { return Json{{"type", "object"}}; }

 private:
  std::string name_;
};

// Carries a server name apart from the tool name, since a bot context lists effective servers, not
// tools. The "mcp " prefix in the description tells its line apart from that of a plain fake tool.
class FakeMcpTool : public tools::McpTool {
 public:
  FakeMcpTool(std::string name, std::string server) : name_(std::move(name)), server_(std::move(server)) {}
  std::string Description() const override { return "mcp " + name_; }
  Result<Json> Execute(const Context&, const Json&) const override { return Json::object(); }
  std::string McpServerName() const override { return server_; }
  std::string Name() const override { return name_; }
  Json Schema() const override { return Json{{"type", "object"}}; }

 private:
  std::string name_, server_;
};

// Makes a skill for Agent::SetSkills, as opposed to the skills a bot context carries. The two
// kinds are treated differently in the prompt, which the bot tests rely on.
Skill GlobalSkill(std::string name, std::string description, std::string content) {
  Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Content = std::move(content);
  return s;
}

// Asserts that every needle occurs, each after the previous one.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  // The search for a needle starts where the previous match ended, so matches cannot overlap. Two
  // neighbouring needles that both claim the same newline would fail, which is why some sections
  // are checked as one long needle.
  size_t pos = 0;
  for (const std::string& n : needles) {
    size_t at = text.find(n, pos);
    // A fatal assertion leaves only this helper, which must therefore return void. The calling
    // test carries on with its next check.
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << n << "\n--- prompt ---\n" << text;
    pos = at + n.size();
  }
}

// Uses a non-fatal check, so one run reports all the unwanted strings and not just the first.
void ExpectAbsent(const std::string& text, const std::vector<std::string>& needles) {
  for (const std::string& n : needles) EXPECT_EQ(text.find(n), std::string::npos) << "unexpected: " << n;
}

// Every section ends with one blank line: never two in a row, and headings start after one.
void ExpectSectionSpacing(const std::string& text) {
  EXPECT_TRUE(text.ends_with("\n\n")) << text.substr(text.size() - 40);
  // Three newlines in a row would mean two blank lines.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  size_t pos = 0;
  // The pattern's newline is the one that ends the line above the heading, so the character before
  // it must be a newline too. Deeper headings such as "### Skill: a" do not match, because a third
  // # stands where the pattern has a space.
  while ((pos = text.find("\n## ", pos)) != std::string::npos) {
    EXPECT_EQ(text.substr(pos - 1, 1), "\n") << "heading not after a blank line at " << text.substr(pos, 40);
    // Steps off the current match; without this the same heading would be found for ever.
    ++pos;
  }
}

// GoogleTest builds a new fixture for each test, so advancing the clock in one test does not reach
// another. The leading :: is needed because plain testing here finds the project's own namespace
// first.
class PromptTest : public ::testing::Test {
 protected:
  // registry_ is declared further down but already set, since member initialisers run before the
  // constructor body. The registration order differs from the order expected in the assistant
  // prompt, where schedule precedes workspace_read and system_run comes last.
  PromptTest() {
    registry_->Register(std::make_shared<FakeTool>("system_run"));
    registry_->Register(std::make_shared<FakeTool>("workspace_read"));
    registry_->Register(std::make_shared<FakeTool>("repo_read"));
    registry_->Register(std::make_shared<FakeMcpTool>("schedule", "schedule_mcp"));
  }
  // The agent works with the fixture's clock, so a test can advance clock_ after making the agent
  // and the next prompt shows the new date. Agents made within one test share the registry.
  std::shared_ptr<Agent> MakeAgent(AgentConfig cfg = TestConfig()) { return TestAgent(clock_, std::move(cfg), registry_); }

  // Nearly every field gets its own recognisable text, so a string found in the prompt points to
  // one field. Tests that need a variation change their own copy.
  static workspace::BotContext AssistantBot() {
    workspace::BotContext b;
    b.BotID = "b1";
    b.AgentType = "assistant";
    // Padded on purpose: the prompt must show the path as /home/u/bots/b1.
    b.WorkDir = "  /home/u/bots/b1 ";
    b.Identity = "I am Bo.";
    b.Soul = "Calm.";
    b.User = "Likes tea.";
    b.Agents = "Be kind.";
    b.Tools = "Use the shell carefully.";
    b.Heartbeat = "Check mail.";
    b.Boot = "BOOT TEXT";
    b.Bootstrap = "Ask the user's name.";
    // The two memory texts and the boot text are markers that must not reach the prompt. Memory is
    // only announced, in the Memory Availability section.
    b.Memory = "SECRET LONG-TERM MEMORY";
    b.DailyMemory = "SECRET DAILY NOTE";
    b.SecurityLevel = "strict";
    b.OutputPath = "/home/u/out";
    b.OutputGitBranch = "feature";
    b.McpStatusSummary = "schedule_mcp: online";
    // No registered tool belongs to "other", yet it must still be listed among the effective
    // services.
    b.McpEffective = {"schedule_mcp", "other"};
    // The description is left blank so that the skill list has to fall back to "(no description)".
    b.Skills = {{"notes", "", "", "NOTES BODY"}};
    return b;
  }

  // Soul, memory and a skill are filled in although the code prompt must leave them out. Their
  // absence then proves that the agent type decides, not a lack of data.
  static workspace::BotContext CodeBot() {
    workspace::BotContext b;
    b.BotID = "c1";
    b.AgentType = "code";
    b.CodeMode = true;
    b.WorkDir = "/home/u/bots/c1";
    b.Soul = "SOUL OF CODE BOT";
    b.Memory = "memory";
    b.Skills = {{"lint", "runs lint", "", "LINT BODY"}};
    // The capital letter matters: levels are matched by case, so "Open" is not "open" and the
    // prompt must show the standard mode, not the autonomous one.
    b.SecurityLevel = "Open";
    b.RepoPath = "/src/app";
    b.RepoGitBranch = "main";
    b.RepoGitDirty = true;
    b.RepoRules = "Use tabs.";
    b.RepoRuleFiles = {"AGENTS.md", ".cursor/rules/a.md"};
    b.TaskClassification = "kind: edit";
    b.McpStatusSummary = "schedule_mcp: online";
    b.McpEffective = {"schedule_mcp"};
    return b;
  }

  // Starts at 10:00 local time on 15 March. Adding 13 hours gives 23:00 on the same day, and 2
  // more give 01:00 on the 16th, which is how the day test crosses midnight.
  base::ManualClock clock_{LocalTime(2026, 3, 15, 10, 0, 0, kZoneHours)};
  std::shared_ptr<tools::Registry> registry_ = tools::NewRegistry();
};

// With a null bot context the prompt falls back to the built-in introduction and has no workspace,
// skill or memory section.
TEST_F(PromptTest, WithoutBotContext) {
  auto agent = MakeAgent();
  std::string p = agent->BuildSystemPrompt(nullptr, "prov/m");
  ExpectInOrder(p, {"## Time Handling\n",
                    "Current user-local date: `2026-03-15`\n",
                    "User local timezone: `CST (UTC+08:00)`\n",
                    "\n\nYou are Kelvanto, a helpful AI assistant.\n\n## Command Tool Runtime Environment\n",
                    "- Command execution host OS: `linux`\n",
                    "- User local timezone for date/time interpretation: `CST (UTC+08:00)`\n",
                    "- Command generation rule: ",
                    "## Available Tools\nYou can use the following tools by calling them via function calls.\n\n",
                    "- **workspace_read**: does workspace_read\n",
                    "## Behavioral Guardrails\n1. **No fabrication**",
                    "10. **Transparency**",
                    "## Evidence Protocol\n",
                    "## Command Safety\n**Mode: Autonomous Execution**\n",
                    "## Output Format\n",
                    "## Problem Solving Strategy\n1. Plan briefly, then execute with tools.\n"});
  EXPECT_TRUE(p.starts_with("## Time Handling\n")) << "the time section comes first";
  // schedule and repo_read are registered, so their absence shows that the tool list is filtered
  // when there is no bot. The bold form of schedule matches a list entry and not a mere mention of
  // the word.
  ExpectAbsent(p, {"## Workspace", "## Code Agent Contract", "## Built-in Assistant Profile", "## Available Skills",
                   "## Memory Availability", "## MCP 工具使用边界", "**schedule**", "repo_read", "windows",
                   "PowerShell middleware"});
  ExpectSectionSpacing(p);
}

TEST_F(PromptTest, AssistantBot) {
  auto agent = MakeAgent();
  // A global skill is listed by name and description, ahead of the bot's own skills, but its body
  // is not inlined. GLOBAL BODY must therefore be absent while NOTES BODY is present.
  agent->SetSkills({GlobalSkill("web", "search the web", "GLOBAL BODY")});
  const workspace::BotContext bot = AssistantBot();
  std::string p = agent->BuildSystemPrompt(&bot, "");
  // Sections joined in one needle must follow each other directly; separate needles allow other
  // text in between.
  ExpectInOrder(p, {"## Time Handling\n",
                    "\n\n## Identity\nI am Bo.\n\n## Soul\nCalm.\n\n## About the User\nLikes tea.\n\n"
                    "## Agent Operating Guide\nBe kind.\n\n## Tool Notes\nUse the shell carefully.\n\n",
                    "## Workspace\nYour workspace directory: /home/u/bots/b1\n\n",
                    "## Output Path\nDefault output path: /home/u/out\n",
                    "Current git branch: feature\n",
                    "## MCP Services\nUse MCP tools only when the service is effective for this turn.\n"
                    "Effective services: schedule_mcp, other\nschedule_mcp: online\n\n",
                    "### Workspace Files\n",
                    "### Memory Strategy\n",
                    "## Command Tool Runtime Environment\n",
                    "## Available Tools\n",
                    "- **schedule**: mcp schedule\n- **workspace_read**: does workspace_read\n- **system_run**",
                    "## MCP 工具使用边界\n",
                    "## Behavioral Guardrails\n",
                    "## Evidence Protocol\n",
                    "## Command Safety\n**Mode: Safe Sandbox**\n",
                    "## Output Format\n",
                    "## Problem Solving Strategy\n",
                    "## Available Skills\n- **web**: search the web\n- **notes**: (no description)\n\n",
                    "### Skill: notes\nNOTES BODY\n\n",
                    "## Memory Availability\n",
                    "## Heartbeat Checklist\nCheck mail.\n\n",
                    "## ⚡ First-Run Bootstrap\nThis is your first conversation. Follow the bootstrap instructions "
                    "below:\n\nAsk the user's name.\n\nAfter completing the bootstrap, call the `bootstrap_complete` "
                    "tool.\n\n"});
  // The bot's own identity takes the place of the built-in introduction, and the repository tool
  // stays hidden from an assistant.
  ExpectAbsent(p, {"You are Kelvanto", "SECRET LONG-TERM MEMORY", "SECRET DAILY NOTE", "BOOT TEXT",
                   "GLOBAL BODY", "## Built-in Assistant Profile", "## Code Workflow", "repo_read"});
  ExpectSectionSpacing(p);
}

TEST_F(PromptTest, CodeBot) {
  auto agent = MakeAgent();
  // Set so that the missing skills section is a real result: a code bot gets neither global skills
  // nor its own.
  agent->SetSkills({GlobalSkill("web", "search the web", "")});
  const workspace::BotContext bot = CodeBot();
  std::string p = agent->BuildSystemPrompt(&bot, "");
  ExpectInOrder(p, {"## Time Handling\n",
                    "\n\n## Code Agent Contract\nAgent type: code\nActive code repository: /src/app\n"
                    "Current git branch: main (dirty)\n",
                    "## Project Rules\nLoaded read-only rule files: AGENTS.md, .cursor/rules/a.md\n",
                    "\n\nUse tabs.\n\n## Current Task Classification\nkind: edit\n\n"
                    "## MCP Services\nEffective services: schedule_mcp\nschedule_mcp: online\n\n## Code Workflow\n",
                    "## Command Tool Runtime Environment\n",
                    "## Available Tools\nYou can use the following tools by calling them via function calls.\n"
                    "This is a Code Agent runtime. Use repository tools for source-code inspection and edits; use "
                    "verification only when it is relevant to the task risk.\n\n- **repo_read**: does repo_read\n"
                    "- **system_run**: does system_run\n\n## Behavioral Guardrails\n",
                    "## Command Safety\n**Mode: Standard Code Collaboration**\n",
                    "## Problem Solving Strategy\n"});
  // The newline after "## Workspace" matters, as the bare text would also match inside "###
  // Workspace Files". The schedule tool must stay unlisted here even though its server is
  // effective; the MCP section still names that server.
  ExpectAbsent(p, {"## Soul", "## Workspace\n", "Use MCP tools only when", "**schedule**", "workspace_read**",
                   "## MCP 工具使用边界", "## Available Skills", "LINT BODY", "## Memory Availability"});
  ExpectSectionSpacing(p);
}

// Guards the prompt against content that varies from call to call. A time of day or the model name
// in the text would make the first two prompts differ, since both inputs change between them.
TEST_F(PromptTest, SameInputsGiveTheSameBytesWithinOneDay) {
  auto agent = MakeAgent();
  const workspace::BotContext bot = AssistantBot();
  const std::string first = agent->BuildSystemPrompt(&bot, "a/b");
  clock_.Advance(std::chrono::hours(13));  // 23:00 local, same day
  const std::string later = agent->BuildSystemPrompt(&bot, "c/d");
  EXPECT_EQ(first, later);
  EXPECT_EQ(systemPromptCacheHash(first), systemPromptCacheHash(later));
  clock_.Advance(std::chrono::hours(2));  // next local day
  // Uses the same model name as the first prompt, so the new local date is the only input that
  // differs.
  const std::string tomorrow = agent->BuildSystemPrompt(&bot, "a/b");
  EXPECT_NE(tomorrow, first);
  EXPECT_NE(tomorrow.find("Current user-local date: `2026-03-16`"), std::string::npos);
}

TEST_F(PromptTest, SpecialAssistantSectionFollowsTheBotContext) {
  auto agent = MakeAgent();
  workspace::BotContext bot = AssistantBot();
  // The blanks around the ID check that it is trimmed before the lookup.
  bot.BotID = "  " + std::string(specialassistants::kScheduleAssistantID) + " ";
  auto text = specialassistants::PromptByBotID(specialassistants::kScheduleAssistantID);
  // Fatal, because the optional is dereferenced below.
  ASSERT_TRUE(text.has_value());
  std::string p = agent->BuildSystemPrompt(&bot, "");
  ExpectInOrder(p, {"### Memory Strategy\n",
                    "\n\n## Built-in Assistant Profile\nPrompt pack version: 2026-05-special-v1\n" + *text +
                        "\n\n## Command Tool Runtime Environment\n"});

  // A leading part of the ID must not select the profile; the whole ID has to match.
  bot.BotID = std::string(specialassistants::kScheduleAssistantID).substr(0, 8);
  ExpectAbsent(agent->BuildSystemPrompt(&bot, ""), {"## Built-in Assistant Profile"});
}

// The section names the level the tools apply: the bot's own (trimmed), else Settings' level
// the agent was built with, else "open"; a level the section does not know reads as the
// standard mode.
TEST_F(PromptTest, CommandSafetyFollowsTheLevelThatApplies) {
  // Holds the bot's level, the Settings level and the mode line expected for each bot type. In the
  // first row the bot's "open" wins over a stricter "strict" in Settings. In the row with " " and
  // "confirm", the blank level counts as unset, so "confirm" applies and gives the standard mode.
  struct Case {
    const char* level;
    const char* settings;
    const char* assistant;
    const char* code;
  } cases[] = {
      {"open", "strict", "**Mode: Autonomous Execution**", "**Mode: Autonomous Code Execution**"},
      {"strict", "", "**Mode: Safe Sandbox**", "**Mode: Safe Code Sandbox**"},
      {"confirm", "open", "**Mode: Standard Collaboration**", "**Mode: Standard Code Collaboration**"},
      {"Open", "", "**Mode: Standard Collaboration**", "**Mode: Standard Code Collaboration**"},
      {" strict", "", "**Mode: Safe Sandbox**", "**Mode: Safe Code Sandbox**"},
      {"", "strict", "**Mode: Safe Sandbox**", "**Mode: Safe Code Sandbox**"},
      {" ", "confirm", "**Mode: Standard Collaboration**", "**Mode: Standard Code Collaboration**"},
      {"", "", "**Mode: Autonomous Execution**", "**Mode: Autonomous Code Execution**"},
  };
  for (const Case& c : cases) {
    AgentConfig cfg = TestConfig();
    cfg.SecurityLevel = c.settings;
    auto agent = MakeAgent(cfg);
    workspace::BotContext assistant = AssistantBot();
    assistant.SecurityLevel = c.level;
    workspace::BotContext code = CodeBot();
    code.SecurityLevel = c.level;
    // Heading and mode line are searched as one string, so the mode has to be the first line of
    // its section.
    EXPECT_NE(agent->BuildSystemPrompt(&assistant, "").find(std::string("## Command Safety\n") + c.assistant + "\n"),
              std::string::npos)
        << "assistant, level '" << c.level << "', settings '" << c.settings << "'";
    EXPECT_NE(agent->BuildSystemPrompt(&code, "").find(std::string("## Command Safety\n") + c.code + "\n"),
              std::string::npos)
        << "code, level '" << c.level << "', settings '" << c.settings << "'";
  }
}

TEST_F(PromptTest, PolicyModeShapesOutputAndStrategy) {
  // Configured values are trimmed and lower-cased, so "  STRICT " becomes "strict". A spelling
  // that is not known, such as "tool-first" with a hyphen, becomes "default", as does an empty
  // value.
  struct Case {
    const char* configured;
    const char* normalised;
    const char* first_rule;
    bool strict_bullet;
  } cases[] = {
      {"  STRICT ", "strict", "1. Plan briefly, then execute in the safest reversible order.\n", true},
      {"tool_first", "tool_first", "1. Prefer available tools first when they can produce objective evidence.\n", false},
      {"Tool_First", "tool_first", "1. Prefer available tools first when they can produce objective evidence.\n", false},
      {"tool-first", "default", "1. Plan briefly, then execute with tools.\n", false},
      {"", "default", "1. Plan briefly, then execute with tools.\n", false},
  };
  for (const Case& c : cases) {
    AgentConfig cfg = TestConfig();
    cfg.PolicyMode = c.configured;
    auto agent = MakeAgent(cfg);
    EXPECT_EQ(agent->PolicyMode(), c.normalised) << c.configured;
    std::string p = agent->BuildSystemPrompt(nullptr, "");
    EXPECT_NE(p.find(std::string("## Problem Solving Strategy\n") + c.first_rule), std::string::npos) << c.configured;
    // Joined to the next heading, so the bullet counts only as the last line before the strategy
    // section.
    const std::string strict_bullet =
        "- For risky requests, clearly separate what is done from what needs the user's confirmation.\n\n"
        "## Problem Solving Strategy";
    EXPECT_EQ(p.find(strict_bullet) != std::string::npos, c.strict_bullet) << c.configured;
  }
}

TEST_F(PromptTest, SkillInlineLimit) {
  workspace::BotContext bot = AssistantBot();
  bot.Skills = {{"a", "da", "", "BODY A"}, {"b", "db", "", "BODY B"}, {"c", "dc", "", "BODY C"}};
  const std::string note =
      "**Note:** You have 3 skills installed. Full content is shown for the first 2 below. For other skills, use "
      "`workspace_read` to read `skills/<name>/SKILL.md` when needed.\n\n";
  // With three skills, a limit of 2 shows the bodies of a and b, adds the note and drops the body
  // of c. A limit of 3 or 5 covers them all and needs no note. Zero and negative values mean no
  // limit.
  struct Case {
    int64_t limit;
    bool note;
    bool body_c;
  } cases[] = {{2, true, false}, {0, false, true}, {3, false, true}, {5, false, true}, {-1, false, true}};
  for (const Case& c : cases) {
    AgentConfig cfg = TestConfig();
    cfg.SkillInlineMax = c.limit;
    std::string p = MakeAgent(cfg).get()->BuildSystemPrompt(&bot, "");
    EXPECT_EQ(p.find(note) != std::string::npos, c.note) << "limit " << c.limit;
    // The list names all three skills whatever the limit; only the bodies are cut.
    ExpectInOrder(p, {"- **a**: da\n- **b**: db\n- **c**: dc\n", "### Skill: a\nBODY A\n\n### Skill: b\nBODY B\n\n"});
    EXPECT_EQ(p.find("### Skill: c\nBODY C\n\n") != std::string::npos, c.body_c) << "limit " << c.limit;
  }

  // An empty skill shows nothing but still takes one of the inline places.
  bot.Skills = {{"empty", "", "", ""}, {"b", "db", "", "BODY B"}, {"c", "dc", "", "BODY C"}};
  AgentConfig cfg = TestConfig();
  cfg.SkillInlineMax = 2;
  std::string p = MakeAgent(cfg)->BuildSystemPrompt(&bot, "");
  // The empty skill and b use up the two places, so c is left out. The note still speaks of 3
  // installed skills and the first 2, though only one body is printed.
  ExpectInOrder(p, {"- **empty**: (no description)\n", note, "### Skill: b\nBODY B\n\n## Memory Availability"});
  ExpectAbsent(p, {"### Skill: empty", "### Skill: c"});
}

// Blank text, whether empty or only whitespace, must drop the whole section, heading included.
TEST_F(PromptTest, OptionalBotSectionsNeedTheirText) {
  workspace::BotContext bot = AssistantBot();
  bot.McpStatusSummary = " \n";  // effective services alone do not make an MCP section
  bot.OutputPath = "  ";
  bot.Identity = bot.Soul = bot.User = bot.Agents = bot.Tools = "";
  // DailyMemory keeps its text, which is enough for the memory section to remain.
  bot.Memory = bot.Heartbeat = bot.Bootstrap = "";
  bot.Skills.clear();
  std::string p = MakeAgent()->BuildSystemPrompt(&bot, "");
  ExpectAbsent(p, {"## MCP Services", "## Output Path", "## Identity", "## Soul", "## Heartbeat Checklist",
                   "## ⚡ First-Run Bootstrap", "## Available Skills"});
  ExpectInOrder(p, {"\n\n## Workspace\n", "## Problem Solving Strategy\n", "## Memory Availability\n"});
  // The memory section can be last here because the heartbeat and bootstrap sections, which
  // normally follow it, are gone.
  EXPECT_TRUE(p.ends_with("with the workspace tools.\n\n")) << "daily memory alone is announced";
}

TEST_F(PromptTest, UnreadablePersonaFileLeavesItsSectionOut) {
  kelvanto::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "bot7";
  // Also creates the bot folder itself, so it has to run before the link and USER.md are made.
  fs::create_directories(dir / "SOUL.md");  // a folder where the file should be
  // The link's target is never created, so IDENTITY.md exists as a name but cannot be read.
  fs::create_symlink(dir / "gone.md", dir / "IDENTITY.md");
  ASSERT_TRUE(base::WriteFile((dir / "USER.md").string(), "Prefers short answers.\n"));
  Result<workspace::BotContext> bot = workspace::LoadBotContext(dir.string(), clock_);
  // Loading must succeed despite the two unreadable entries; only their sections go missing.
  ASSERT_TRUE(bot.has_value()) << bot.error().text();
  std::string p = MakeAgent()->BuildSystemPrompt(&*bot, "");
  ExpectAbsent(p, {"## Soul", "## Identity"});
  // The newline that ends USER.md must not add a second blank line before the next heading.
  ExpectInOrder(p, {"## Time Handling\n", "\n\n## About the User\nPrefers short answers.\n\n## Workspace\n",
                    "Your workspace directory: " + dir.string() + "\n"});
}

TEST(PromptPieces, ZoneTextDateAndHash) {
  // The clock stands at 00:30 UTC on 2 January, so zones west of UTC by more than half an hour are
  // still on 1 January. At -03:30 it is 21:00 the day before, and at -10:00 it is 14:30.
  base::ManualClock clock(LocalTime(2026, 1, 2, 0, 30, 0, 0));
  // Offsets are in seconds east of UTC. The sign belongs to the whole offset, so -12600 seconds
  // reads as -03:30, and an empty abbreviation is shown as "Local".
  struct Case {
    const char* abbreviation;
    int offset;
    const char* want;
    const char* date;
  } cases[] = {
      {"CST", 8 * 3600, "CST (UTC+08:00)", "2026-01-02"},
      {"UTC", 0, "UTC (UTC+00:00)", "2026-01-02"},
      {"IST", 5 * 3600 + 1800, "IST (UTC+05:30)", "2026-01-02"},
      {"", -(3 * 3600 + 1800), "Local (UTC-03:30)", "2026-01-01"},
      {"HST", -10 * 3600, "HST (UTC-10:00)", "2026-01-01"},
  };
  for (const Case& c : cases) {
    auto zone = FixedTimeZone(c.abbreviation, c.offset);
    EXPECT_EQ(userLocalTimeZoneForPrompt(clock, *zone), c.want);
    EXPECT_EQ(userLocalDateForPrompt(clock, *zone), c.date) << c.want;
  }
  // Pins the exact result, sixteen hex digits, so a change of algorithm or length shows up here.
  // The day test would miss it, as it only compares two hashes with each other.
  EXPECT_EQ(systemPromptCacheHash("abc"), "ba7816bf8f01cfea");
  // Only the ends are trimmed; the blank inside the path is part of the name and stays.
  EXPECT_EQ(displayPathForPrompt("  /a b/c \n"), "/a b/c");
  EXPECT_EQ(displayPathForPrompt(" \t"), "");
}

}  // namespace
}  // namespace kelvanto::agent
