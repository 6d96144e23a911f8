/*
 * Checks how a bot folder on disk turns into a BotContext: persona files, bot.json settings, daily
 * notes, skills and repository rules, and how DeleteBootstrap removes the first-run file.
 * BotFolderTest gives each test its own temporary root, a UTC time zone and a manual clock; a test
 * writes files with Put, then calls Load and compares fields. Settings and daily notes are
 * table-driven through fixtures derived from it. Files and clock have to be set before Load, since
 * the returned context is a plain value that the tests compare afterwards.
 */
#include "workspace/bot_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "specialassistants/specialassistants.h"
#include "tests/support/temp_home.h"
#include "workspace/test_files.h"

namespace kelvanto::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testfiles::MakeDir;
using testfiles::Put;
using ::testing::ElementsAre;

// Runs with a fixed local time zone, so dates do not depend on the machine's zone.
class ScopedTimeZone {
 public:
  // The variable must be set before tzset() runs, because tzset() is what makes the C library take
  // over the new TZ value for local time conversions.
  explicit ScopedTimeZone(const std::string& tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() {
    // The override has to end before tzset(), or the C library would read the temporary zone again
    // and keep it for later tests.
    env_.reset();
    ::tzset();
  }

 private:
  // Held in an optional so the destructor can end the override early. A plain member would be
  // destroyed after the destructor's body, too late for the tzset() call there.
  std::optional<testing::ScopedEnv> env_;
};

// Builds a UTC instant by adding the time of day to a calendar day. No part is range-checked, so
// callers pass real dates; Utc(2026, 3, 1, 9, 0, 0) is 09:00 UTC on 1 March 2026.
base::SysTime Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// Shared fixture. GoogleTest builds a new one for each test and each parameter case, so folders
// and clock changes do not carry over between them.
class BotFolderTest : public ::testing::Test {
 protected:
  // The folder name matters, because the loader takes the bot's identifier from it. Repeated calls
  // with one name in a test give the same path.
  fs::path Bot(const std::string& name = "bot-1") {
    fs::path dir = tmp_.path() / name;
    MakeDir(dir);
    return dir;
  }
  // For tests that expect success. A failed load is recorded and an empty context returned, so the
  // test runs on to its other checks instead of reading a missing value; error() is evaluated just
  // when the expectation fails. Tests of failing loads call LoadBotContext directly.
  BotContext Load(const fs::path& dir) {
    Result<BotContext> ctx = LoadBotContext(dir.string(), clock_);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().text();
    return ctx ? *ctx : BotContext{};
  }

  testing::TempDir tmp_;
  ScopedTimeZone tz_{"UTC"};
  base::ManualClock clock_{Utc(2026, 3, 1, 9, 0, 0)};
};

// Fixes the defaults: with no files at all, loading succeeds, text fields are empty and the agent
// type is "assistant" with code mode off.
TEST_F(BotFolderTest, EmptyFolderLoadsAsPlainAssistant) {
  fs::path dir = Bot("my-bot");
  BotContext ctx = Load(dir);
  EXPECT_EQ(ctx.BotID, "my-bot");
  EXPECT_EQ(ctx.WorkDir, dir.string());
  for (const std::string* text : {&ctx.Soul, &ctx.Identity, &ctx.User, &ctx.Agents, &ctx.Tools,
                                  &ctx.Heartbeat, &ctx.Boot, &ctx.Bootstrap, &ctx.Memory,
                                  &ctx.DailyMemory, &ctx.SecurityLevel, &ctx.RepoPath,
                                  &ctx.RepoRules}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_TRUE(ctx.Skills.empty());
  EXPECT_TRUE(ctx.RepoRuleFiles.empty());
  EXPECT_EQ(ctx.AgentType, "assistant");
  EXPECT_FALSE(ctx.CodeMode);

  // A trailing slash does not change the identifier; the folder is kept as given.
  BotContext slashed = Load(dir.string() + "//");
  EXPECT_EQ(slashed.BotID, "my-bot");
  EXPECT_EQ(slashed.WorkDir, dir.string() + "//");
}

// Three ways to have no usable folder: a missing path, a regular file and a blank path. Each gives
// the same message, ending with the path exactly as passed.
TEST_F(BotFolderTest, UnreachableFolderIsTheOnlyError) {
  Put(tmp_.path() / "plain-file", "not a folder");
  for (const std::string& dir : {(tmp_.path() / "missing").string(),
                                 (tmp_.path() / "plain-file").string(), std::string()}) {
    Result<BotContext> ctx = LoadBotContext(dir, clock_);
    ASSERT_FALSE(ctx.has_value()) << "folder " << dir;
    EXPECT_EQ(ctx.error().text(), "bot workspace not found: " + dir);
  }
}

TEST_F(BotFolderTest, FolderWithoutSearchPermissionIsNotFound) {
  // Root passes permission checks, so the mode change below would block nothing and the load would
  // succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not block access";
  fs::path dir = Bot("locked");
  Put(dir / "SOUL.md", "soul");
  ::chmod(dir.c_str(), 0);
  // The load runs while the folder has mode 0. Access is given back right after it and before the
  // assertions, since a failing ASSERT leaves the test at once and the temporary folder must still
  // be removable.
  Result<BotContext> ctx = LoadBotContext(dir.string(), clock_);
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().text(), "bot workspace not found: " + dir.string());
}

// Each file holds different text, so a mix-up of two fields would show. Whitespace goes from both
// ends, including "\r\n" and tabs, while inner line breaks and indentation stay: "bootstrap\n
// line two  " loses just its last two spaces.
TEST_F(BotFolderTest, PersonaFilesFillTheirOwnFieldsTrimmed) {
  fs::path dir = Bot();
  Put(dir / "SOUL.md", "\n  soul text \n\n");
  Put(dir / "IDENTITY.md", "identity");
  Put(dir / "USER.md", "user\r\n");
  Put(dir / "AGENTS.md", "agents");
  Put(dir / "TOOLS.md", "\ttools");
  Put(dir / "HEARTBEAT.md", "heartbeat");
  Put(dir / "BOOT.md", "boot");
  Put(dir / "BOOTSTRAP.md", "bootstrap\n  line two  ");
  Put(dir / "MEMORY.md", "memory");
  BotContext ctx = Load(dir);
  EXPECT_EQ(ctx.Soul, "soul text");
  EXPECT_EQ(ctx.Identity, "identity");
  EXPECT_EQ(ctx.User, "user");
  EXPECT_EQ(ctx.Agents, "agents");
  EXPECT_EQ(ctx.Tools, "tools");
  EXPECT_EQ(ctx.Heartbeat, "heartbeat");
  EXPECT_EQ(ctx.Boot, "boot");
  EXPECT_EQ(ctx.Bootstrap, "bootstrap\n  line two");
  EXPECT_EQ(ctx.Memory, "memory");
}

// One unusable persona file must not fail the load or hide the others: MEMORY.md is written beside
// the bad ones and still has to arrive.
TEST_F(BotFolderTest, UnreadablePersonaFilesCountAsEmpty) {
  fs::path dir = Bot();
  Put(dir / "SOUL.md", " \n\t ");                     // blank
  Put(dir / "USER.md", "");                           // empty
  MakeDir(dir / "AGENTS.md");                         // a folder under the file's name
  ASSERT_EQ(::mkfifo((dir / "IDENTITY.md").c_str(), 0600), 0);  // must not block the loader
  fs::create_symlink(dir / "nowhere.md", dir / "TOOLS.md");      // dangling link
  Put(dir / "MEMORY.md", "still read");
  // As root the file would be readable despite mode 0, so it is not created then. The check on
  // Boot below holds either way, as a missing file is empty too.
  if (::geteuid() != 0) {
    Put(dir / "BOOT.md", "no permission");
    ::chmod((dir / "BOOT.md").c_str(), 0);
  }
  BotContext ctx = Load(dir);
  EXPECT_EQ(ctx.Soul, "");
  EXPECT_EQ(ctx.User, "");
  EXPECT_EQ(ctx.Agents, "");
  EXPECT_EQ(ctx.Identity, "");
  EXPECT_EQ(ctx.Tools, "");
  EXPECT_EQ(ctx.Boot, "");
  EXPECT_EQ(ctx.Memory, "still read");
}

// One bot.json and the fields expected from it. The views point at string literals, which outlive
// the stored parameters.
struct SettingsCase {
  const char* label;
  std::optional<std::string_view> bot_json;  // nullopt: no file
  std::string_view security_level;
  std::string_view agent_type;
  std::string_view repo_path;
};

class BotSettingsTest : public BotFolderTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(BotSettingsTest, ReadsThreeKeysOfBotJson) {
  const SettingsCase& c = GetParam();
  fs::path dir = Bot();
  // Without a value no file is written, which differs from the "null" case, where the file exists
  // but holds no object.
  if (c.bot_json) Put(dir / "bot.json", *c.bot_json);
  BotContext ctx = Load(dir);
  EXPECT_EQ(ctx.SecurityLevel, c.security_level);
  EXPECT_EQ(ctx.AgentType, c.agent_type);
  // Code mode has no key of its own in these cases; it is expected exactly when the resulting
  // agent type is "code".
  EXPECT_EQ(ctx.CodeMode, c.agent_type == "code");
  EXPECT_EQ(ctx.RepoPath, c.repo_path);
}

// The keys are cleaned differently: " high " keeps its spaces, " Code " becomes "code", and the
// repository path is trimmed, including the newline from the JSON escape. An agent type other than
// code, such as "coder", falls back to "assistant". One value of the wrong type drops the valid
// keys beside it as well, so {"securityLevel":3,"agentType":"code"} loads as a plain assistant.
INSTANTIATE_TEST_SUITE_P(
    Cases, BotSettingsTest,
    ::testing::Values(
        SettingsCase{"Missing", std::nullopt, "", "assistant", ""},
        SettingsCase{"AllKeys",
                     R"({"id":"x","securityLevel":" high ","agentType":" Code ","repoPath":"  /no/such/repo \n"})",
                     " high ", "code", "/no/such/repo"},
        SettingsCase{"OtherAgentType", R"({"agentType":"coder","securityLevel":"low"})", "low",
                     "assistant", ""},
        SettingsCase{"KeysMatchIgnoringCase", R"({"AGENTTYPE":"CODE","RepoPath":"/r"})", "", "code",
                     "/r"},
        SettingsCase{"NullDocument", "null", "", "assistant", ""},
        SettingsCase{"NotJson", R"({"agentType":"code",)", "", "assistant", ""},
        SettingsCase{"NotAnObject", R"(["code"])", "", "assistant", ""},
        SettingsCase{"WrongTypeDiscardsAll", R"({"securityLevel":3,"agentType":"code","repoPath":"/r"})",
                     "", "assistant", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A special assistant is written with "open" that the user never chose: it sets no level
// (Settings' applies) until the user sets one in the bot editor. Any other level, and every
// level of an ordinary bot, is the bot's own.
TEST_F(BotFolderTest, ASpecialAssistantsShippedLevelIsNoChoice) {
  const std::string schedule(specialassistants::kScheduleAssistantID);
  // The folder name decides whether a bot is special, so the same "open" gives an empty level
  // under the schedule assistant's name and "open" under "bot-1". Padding does not turn it into a
  // choice: " open " is dropped too.
  struct Case {
    std::string folder;
    std::string bot_json;
    std::string_view want;
  } cases[] = {
      {schedule, R"({"securityLevel":"open"})", ""},
      {schedule, R"({"securityLevel":" open "})", ""},
      {schedule, R"({"securityLevel":"open","securityLevelSetByUser":true})", "open"},
      {schedule, R"({"securityLevel":"strict"})", "strict"},
      {std::string(specialassistants::kCodeAssistantID), R"({"securityLevel":"open","agentType":"code"})", ""},
      {"bot-1", R"({"securityLevel":"open"})", "open"},
  };
  // The schedule cases share one folder, so each Put has to replace the bot.json of the case
  // before it.
  for (const Case& c : cases) {
    fs::path dir = Bot(c.folder);
    Put(dir / "bot.json", c.bot_json);
    EXPECT_EQ(Load(dir).SecurityLevel, c.want) << c.folder << " " << c.bot_json;
  }
}

// A moment, the notes on disk and the exact text expected. The label becomes the test's name
// suffix, so it must be unique and made of letters, digits or underscores.
struct DailyCase {
  const char* label;
  base::SysTime now;
  std::map<std::string, std::string> notes;  // date -> file content
  std::string_view expected;
};

class DailyMemoryTest : public BotFolderTest, public ::testing::WithParamInterface<DailyCase> {};

TEST_P(DailyMemoryTest, YesterdayThenToday) {
  const DailyCase& c = GetParam();
  fs::path dir = Bot();
  for (const auto& [date, text] : c.notes) Put(dir / "memory" / (date + ".md"), text);
  // The clock must be moved before Load, since the loader picks the two dates from it.
  clock_.Set(c.now);
  EXPECT_EQ(Load(dir).DailyMemory, c.expected);
}

// Two dates count, today's and the day before, with the older first. In "Both" the note for 11 May
// is ignored because the clock says 10 May. A blank note leaves out its heading as well. "LeapDay"
// and "NewYear" need real calendar arithmetic: the day before 2024-03-01 is 2024-02-29, and the
// day before 2026-01-01 falls in another year.
INSTANTIATE_TEST_SUITE_P(
    Cases, DailyMemoryTest,
    ::testing::Values(
        DailyCase{"OnlyToday", Utc(2026, 5, 10, 12, 0, 0),
                  {{"2026-05-10", "\n today note \n"}, {"2026-05-08", "too old"}},
                  "### 2026-05-10\ntoday note"},
        DailyCase{"Both", Utc(2026, 5, 10, 12, 0, 0),
                  {{"2026-05-10", "today"}, {"2026-05-09", "yesterday"}, {"2026-05-11", "tomorrow"}},
                  "### 2026-05-09\nyesterday\n\n### 2026-05-10\ntoday"},
        DailyCase{"OnlyYesterday", Utc(2026, 5, 10, 0, 0, 0), {{"2026-05-09", "y"}},
                  "### 2026-05-09\ny"},
        DailyCase{"BlankNoteSkipped", Utc(2026, 5, 10, 12, 0, 0),
                  {{"2026-05-09", "  \n"}, {"2026-05-10", "t"}}, "### 2026-05-10\nt"},
        DailyCase{"LeapDay", Utc(2024, 3, 1, 23, 59, 59),
                  {{"2024-02-29", "leap"}, {"2024-03-01", "march"}},
                  "### 2024-02-29\nleap\n\n### 2024-03-01\nmarch"},
        DailyCase{"NewYear", Utc(2026, 1, 1, 0, 0, 1), {{"2025-12-31", "eve"}},
                  "### 2025-12-31\neve"},
        DailyCase{"None", Utc(2026, 5, 10, 12, 0, 0), {}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Two loads of the same folder must follow the clock rather than keep the first result. From
// 23:59:59 on 28 February, two seconds lead to 00:00:01 on 1 March, 2026 having no leap day; the
// 27th then drops out and the 1st comes in.
TEST_F(BotFolderTest, DailyNotesFollowTheClockAcrossMidnight) {
  fs::path dir = Bot();
  Put(dir / "memory" / "2026-02-27.md", "27th");
  Put(dir / "memory" / "2026-02-28.md", "28th");
  Put(dir / "memory" / "2026-03-01.md", "1st");
  clock_.Set(Utc(2026, 2, 28, 23, 59, 59));
  EXPECT_EQ(Load(dir).DailyMemory, "### 2026-02-27\n27th\n\n### 2026-02-28\n28th");
  clock_.Advance(seconds(2));
  EXPECT_EQ(Load(dir).DailyMemory, "### 2026-02-28\n28th\n\n### 2026-03-01\n1st");
}

TEST_F(BotFolderTest, DailyNotesUseTheLocalDate) {
  // POSIX zone strings count the offset westward, so "-8" lies east of UTC. This object is
  // destroyed at the end of the test body, before the fixture's tz_, so the two overrides are
  // undone in reverse order.
  ScopedTimeZone plus8("XST-8");  // eight hours ahead of UTC, no zone database needed
  fs::path dir = Bot();
  Put(dir / "memory" / "2026-03-01.md", "local yesterday");
  Put(dir / "memory" / "2026-03-02.md", "local today");
  clock_.Set(Utc(2026, 3, 1, 20, 0, 0));  // 04:00 on 2 March local time
  // By the UTC date, still 1 March, the note of 2 March would be missing here.
  EXPECT_EQ(Load(dir).DailyMemory, "### 2026-03-01\nlocal yesterday\n\n### 2026-03-02\nlocal today");
}

// Skills are ordered by folder name, not by the name in the front matter: "deploy" comes third
// because its folder is b-deploy. Bytes are compared, so "Z-upper" precedes "a-plain". The last
// three entries have no readable SKILL.md in a folder of their own and yield no skill.
TEST_F(BotFolderTest, SkillsFromSkillFoldersInNameOrder) {
  fs::path dir = Bot();
  fs::path skills = dir / "skills";
  Put(skills / "b-deploy" / "SKILL.md",
      "---\nname: deploy\ndescription: Ship a release\ntrigger: /ship\n---\n\nRun the steps.\n");
  Put(skills / "a-plain" / "SKILL.md", "\nNo front matter here.\n");
  Put(skills / "c-quoted" / "SKILL.md", "---\nname: \"Quoted: yes\"\n---\nbody\n");
  Put(skills / "d-crlf" / "SKILL.md", "---\r\nname: crlf\r\ndescription: d\r\n---\r\nx\r\ny\r\n");
  Put(skills / "e-noname" / "SKILL.md", "---\ndescription: nameless\n---\nz\n");
  Put(skills / "Z-upper" / "SKILL.md", "upper first in byte order");
  MakeDir(skills / "f-empty");                 // no SKILL.md
  MakeDir(skills / "g-folder" / "SKILL.md");   // SKILL.md is a folder
  Put(skills / "loose.md", "a file directly in skills");

  BotContext ctx = Load(dir);
  std::vector<std::string> names;
  for (const BotSkill& s : ctx.Skills) names.push_back(s.Name);
  // A skill without a name in its front matter takes its folder's name, as "e-noname" does. Quotes
  // are kept, and the second colon in "Quoted: yes" belongs to the value.
  EXPECT_THAT(names,
              ElementsAre("Z-upper", "a-plain", "deploy", "\"Quoted: yes\"", "crlf", "e-noname"));
  // Must be an ASSERT: the lines below index into the list, which would be out of bounds if it
  // were shorter.
  ASSERT_EQ(ctx.Skills.size(), 6u);
  EXPECT_EQ(ctx.Skills[1].Content, "No front matter here.");
  EXPECT_EQ(ctx.Skills[1].Description, "");
  EXPECT_EQ(ctx.Skills[2].Description, "Ship a release");
  EXPECT_EQ(ctx.Skills[2].Trigger, "/ship");
  EXPECT_EQ(ctx.Skills[2].Content, "Run the steps.");
  EXPECT_EQ(ctx.Skills[4].Description, "d");
  // Lines are split at "\n" alone, so the inner "\r" survives and just the final "\r\n" is
  // trimmed.
  EXPECT_EQ(ctx.Skills[4].Content, "x\r\ny");
  EXPECT_EQ(ctx.Skills[5].Description, "nameless");
}

// Rules are read when the agent type is "code" and the repository exists. The spaces around the
// first path show that the trimmed path is both stored and used.
TEST_F(BotFolderTest, CodeBotLoadsRepositoryRules) {
  testing::TempDir repo;
  Put(repo.path() / "AGENTS.md", "Run the tests first.");
  Put(repo.path() / "CONTRIBUTING.md", "Small commits.");

  fs::path code = Bot("coder");
  Put(code / "bot.json",
      R"({"agentType":"code","repoPath":" )" + repo.path().string() + R"( "})");
  BotContext ctx = Load(code);
  EXPECT_TRUE(ctx.CodeMode);
  EXPECT_EQ(ctx.RepoPath, repo.path().string());
  EXPECT_EQ(ctx.RepoRules, "### AGENTS.md\nRun the tests first.\n\n### CONTRIBUTING.md\nSmall commits.");
  EXPECT_THAT(ctx.RepoRuleFiles, ElementsAre("AGENTS.md", "CONTRIBUTING.md"));

  // An ordinary bot keeps its repository path but reads no rules.
  fs::path plain = Bot("helper");
  Put(plain / "bot.json", R"({"repoPath":")" + repo.path().string() + R"("})");
  BotContext helper = Load(plain);
  EXPECT_EQ(helper.RepoPath, repo.path().string());
  EXPECT_EQ(helper.RepoRules, "");
  EXPECT_TRUE(helper.RepoRuleFiles.empty());

  // A code bot whose repository is missing still loads, without rules.
  fs::path lost = Bot("lost");
  Put(lost / "bot.json", R"({"agentType":"code","repoPath":")" +
                             (repo.path() / "gone").string() + R"("})");
  BotContext lost_ctx = Load(lost);
  EXPECT_TRUE(lost_ctx.CodeMode);
  EXPECT_EQ(lost_ctx.RepoRules, "");
}

TEST_F(BotFolderTest, DeleteBootstrap) {
  fs::path dir = Bot();
  Put(dir / "BOOTSTRAP.md", "first run");
  Put(dir / "SOUL.md", "kept");
  ASSERT_TRUE(DeleteBootstrap(dir.string()).has_value());
  EXPECT_FALSE(fs::exists(dir / "BOOTSTRAP.md"));
  EXPECT_TRUE(fs::exists(dir / "SOUL.md"));

  // Already gone: no error.
  EXPECT_TRUE(DeleteBootstrap(dir.string()).has_value());

  // Any other failure is reported.
  Put(dir / "BOOTSTRAP.md" / "inside", "a folder under the file's name");
  // A folder with a file inside cannot be removed by a plain remove, which gives a failure that
  // even root meets. The file must survive, so deletion may not be recursive.
  Status st = DeleteBootstrap(dir.string());
  ASSERT_FALSE(st.has_value());
  // Just the start is compared, because the system's own error text follows the last colon.
  EXPECT_THAT(st.error().text(),
              ::testing::StartsWith("remove BOOTSTRAP.md: remove " + (dir / "BOOTSTRAP.md").string() + ": "));
  EXPECT_TRUE(fs::exists(dir / "BOOTSTRAP.md" / "inside"));
}

}  // namespace
}  // namespace kelvanto::workspace
