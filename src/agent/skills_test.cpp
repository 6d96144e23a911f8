/*
 * Runs the skill parser and the folder loader on real files in a temporary working folder, and
 * checks both the returned fields and the log lines. The fixture routes logging into a recording
 * sink, which lets a test see folders that were skipped without an error. Paths are relative on
 * purpose: results and error texts repeat them, so the expected strings don't depend on where the
 * temporary folder lies. The JSON test at the end needs neither files nor logs and does without
 * the fixture.
 */
#include "agent/skills.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "tests/support/temp_home.h"

namespace kelvanto::agent {
namespace {

namespace fs = std::filesystem;

// Keeps each log line that parses as JSON, in the order written, and drops other lines while still
// reporting success.
class RecordingSink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    if (auto j = base::ParseJson(line)) records.push_back(*j);
    return Ok();
  }
  std::vector<base::Json> records;
};

// The log setup is shared by the whole process, so it is reset before and after each test. Both
// members are initialised before the constructor's body runs, so the sink exists when it is
// installed.
class SkillsTest : public ::testing::Test {
 protected:
  SkillsTest() {
    log::Reset();
    log::Install(sink_);
    // Skipped folders are logged at debug level; with a higher minimum their records would not
    // reach the sink.
    log::SetMinLevel(log::Level::kDebug);
  }
  ~SkillsTest() override { log::Reset(); }

  // Writes a file below the test's working folder, creating its folders.
  static void Put(const fs::path& path, std::string_view text) {
    // A bare name such as "SKILL.md" has an empty parent path, and there is no folder to create. A
    // failed assertion here leaves only this helper; the calling test goes on.
    if (path.has_parent_path()) {
      ASSERT_TRUE(base::MkdirAll(path.parent_path()).has_value());
    }
    ASSERT_TRUE(base::WriteFile(path, text).has_value());
  }
  std::vector<base::Json> Records(std::string_view message) const {
    std::vector<base::Json> out;
    for (const auto& r : sink_->records) {
      if (r.value("message", "") == message) out.push_back(r);
    }
    return out;
  }

  kelvanto::testing::TempHome home_;  // also an empty working folder
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(SkillsTest, ParsesFrontMatterVariants) {
  struct Case {
    std::string label;
    std::string text;
    std::string name, description, trigger, content;
  };
  // The two sides of the reader's limit: a line of 65536 bytes is kept, one of 65537 ends the
  // reading.
  const std::string long_ok(64 * 1024, 'a');
  const std::string too_long(64 * 1024 + 1, 'b');
  // In "never closed" the front matter opens at index 1 and runs to the end of the five lines,
  // leaving only "Intro" as content. An overlong line inside the front matter has the same effect:
  // reading stops before the closing rule, so the content is empty.
  const std::vector<Case> cases = {
      {"full", "---\nname: pdf-tools\ndescription: Work with PDF files\ntrigger: pdf, 文档\n---\n\n# PDF\nSteps.\n",
       "pdf-tools", "Work with PDF files", "pdf, 文档", "# PDF\nSteps."},
      {"no front matter", "  # Notes\nname: not a key\n\n", "", "", "", "# Notes\nname: not a key"},
      {"empty file", "", "", "", "", ""},
      // the first "---" line opens the front matter wherever it stands
      {"text before", "Intro line\n---\nname: late\n---\nBody", "late", "", "", "Intro line\nBody"},
      {"never closed", "Intro\n---\nname: open\ndescription: d\nmore words\n", "open", "d", "", "Intro"},
      {"later rules are content", "---\nname: a\n---\nx\n---\ny\n---", "a", "", "", "x\n---\ny\n---"},
      {"value keeps later colons", "---\ndescription: see: http://x.test/a:b\n:name: skipped\n---\n",
       "", "see: http://x.test/a:b", "", ""},
      {"last value wins, quotes stay", "---\nname: one\nname: \"two\"\ntrigger:  'go'  \n---\nc",
       "\"two\"", "", "'go'", "c"},
      {"keys are exact and trimmed", "---\nName: X\n  description  :  spaced  \nnote: n\n---\nc", "",
       "spaced", "", "c"},
      {"blanks around the rule", "  ---  \nname: b\n\t---\nc", "b", "", "", "c"},
      {"CRLF", "---\r\nname: w\r\n---\r\nline1\r\nline2\r\n", "w", "", "", "line1\nline2"},
      {"line at the limit is read", "---\nname: n\n---\n" + long_ok + "\nafter", "n", "", "",
       long_ok + "\nafter"},
      {"overlong line ends the reading", "---\nname: n\n---\nkept\n" + too_long + "\nlost\n", "n", "", "",
       "kept"},
      {"overlong line inside the front matter", "---\nname: n\n" + too_long + "\ndescription: lost\n---\nbody",
       "n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same file, so the cases must run one after another.
    Put("SKILL.md", c.text);
    Result<Skill> s = parseSkillFile("SKILL.md");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->Name, c.name);
    EXPECT_EQ(s->Description, c.description);
    EXPECT_EQ(s->Trigger, c.trigger);
    EXPECT_EQ(s->Content, c.content);
    EXPECT_EQ(s->Path, "SKILL.md");
  }
}

TEST_F(SkillsTest, MissingFileIsAnError) {
  Result<Skill> s = parseSkillFile("skills/none/SKILL.md");
  ASSERT_FALSE(s.has_value());
  // The text repeats the path as it was passed, while the kind below lets callers recognise a
  // missing file without comparing text.
  EXPECT_EQ(s.error().text(), "open skills/none/SKILL.md: no such file or directory");
  EXPECT_TRUE(is(s.error(), ErrorKind::kNotExist));
}

// "b-report" is written before "a-plain", yet must come second: entries are sorted by name within
// a folder, while the folders keep the order of the argument.
TEST_F(SkillsTest, LoadsFoldersInOrder) {
  Put("skills/b-report/SKILL.md", "---\nname: report\ndescription: Write reports\n---\nUse headings.");
  Put("skills/a-plain/SKILL.md", "Just text.\n");  // no front matter: named after the folder
  Put("skills/c-no-file/README.md", "not a skill");
  Put("skills/loose.md", "---\nname: loose\n---\n");  // a file directly in the folder
  // The target is absolute because a relative one would be resolved from the link's own folder.
  // The link leads to a valid skill, so following it would load "report" twice.
  fs::create_directory_symlink(fs::absolute("skills/b-report"), "skills/d-link");
  // A name that is blank after trimming counts as missing, so the folder's name is used.
  Put("more/a-plain/SKILL.md", "---\nname: \n---\nSecond copy");

  // The empty entry and the missing folder must not stop the ones after them. "./more/" also shows
  // that paths are normalised, giving "more/a-plain/SKILL.md".
  std::vector<Skill> skills = LoadSkills({"skills", "", "missing", "./more/"});
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].Name, "a-plain");
  EXPECT_EQ(skills[0].Description, "");
  EXPECT_EQ(skills[0].Content, "Just text.");
  EXPECT_EQ(skills[0].Path, "skills/a-plain/SKILL.md");
  EXPECT_EQ(skills[1].Name, "report");
  EXPECT_EQ(skills[1].Description, "Write reports");
  EXPECT_EQ(skills[1].Content, "Use headings.");
  EXPECT_EQ(skills[1].Path, "skills/b-report/SKILL.md");
  // same name again from the next folder: kept, not merged
  EXPECT_EQ(skills[2].Name, "a-plain");
  EXPECT_EQ(skills[2].Content, "Second copy");
  EXPECT_EQ(skills[2].Path, "more/a-plain/SKILL.md");

  // One record for each skill, in load order, so index 1 is "report" here too.
  auto loaded = Records("loaded skill");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[1]["level"], "info");
  EXPECT_EQ(loaded[1]["name"], "report");
  EXPECT_EQ(loaded[1]["path"], "skills/b-report/SKILL.md");
}

TEST_F(SkillsTest, MissingFolderIsLoggedAndSkipped) {
  // A plain file where a folder is expected fails to list with a different error than a path that
  // doesn't exist, but both are skipped alike.
  Put("not-a-dir", "x");
  EXPECT_TRUE(LoadSkills({"skills"}).empty());
  EXPECT_TRUE(LoadSkills({"not-a-dir"}).empty());
  auto skipped = Records("skip skill dir");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["level"], "debug");
  EXPECT_EQ(skipped[0]["dir"], "skills");
  EXPECT_EQ(skipped[0]["error"], "open skills: no such file or directory");
  EXPECT_EQ(skipped[1]["error"], "open not-a-dir: not a directory");
  EXPECT_TRUE(Records("loaded skill").empty());
}

// Comparing the dumped text also fixes the key order: "trigger" goes between "description" and
// "content" when set, and an empty description is still written.
TEST(SkillJsonTest, TriggerLeftOutWhenEmpty) {
  Skill s{"pdf", "", "", "body", "skills/pdf/SKILL.md"};
  EXPECT_EQ(base::Json(s).dump(),
            R"({"name":"pdf","description":"","content":"body","path":"skills/pdf/SKILL.md"})");
  s.Trigger = "pdf";
  EXPECT_EQ(base::Json(s).dump(),
            R"({"name":"pdf","description":"","trigger":"pdf","content":"body","path":"skills/pdf/SKILL.md"})");
}

}  // namespace
}  // namespace kelvanto::agent
