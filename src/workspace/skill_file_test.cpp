/*
 * Checks how a skill file's text is split into front matter fields and a body. The table-driven
 * suite runs ParseBotSkill on whole texts and compares all four text fields exactly, so lost or
 * extra whitespace fails a case. The separate test calls ScanSkillFrontMatter on lines that are
 * already split and looks at the indexes where the block opens and closes.
 */
#include "workspace/skill_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvanto::workspace {
namespace {

// The views point at string literals, which outlive the tests, so copying a case is cheap and
// leaves nothing dangling. The label becomes the test name's suffix, so it must be unique and hold
// only letters, digits or underscores.
struct SkillCase {
  const char* label;
  std::string_view text;
  std::string_view name;
  std::string_view description;
  std::string_view trigger;
  std::string_view content;
};

class ParseBotSkillTest : public ::testing::TestWithParam<SkillCase> {};

TEST_P(ParseBotSkillTest, FieldsAndBody) {
  const SkillCase& c = GetParam();
  BotSkill skill = ParseBotSkill(c.text);
  EXPECT_EQ(skill.Name, c.name);
  EXPECT_EQ(skill.Description, c.description);
  EXPECT_EQ(skill.Trigger, c.trigger);
  EXPECT_EQ(skill.Content, c.content);
}

// A body exists only when a line follows the closing rule. "---\nname: n\n---\n" has an empty last
// line and gives empty content, while the same kind of block without that final line feed keeps
// the whole text as content, though its keys are still read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBotSkillTest,
    ::testing::Values(
        SkillCase{"NoFrontMatter", "\n  Just a body.\nSecond line.\n\n", "", "", "",
                  "Just a body.\nSecond line."},
        SkillCase{"FrontMatterAndBody",
                  "---\nname: deploy\ndescription: Ship it\ntrigger: /deploy\n---\n\n# Steps\n1. Go\n",
                  "deploy", "Ship it", "/deploy", "# Steps\n1. Go"},
        SkillCase{"ClosedOnLastLineKeepsWholeText", "---\nname: n\ndescription: d\n---", "n", "d",
                  "", "---\nname: n\ndescription: d\n---"},
        SkillCase{"ClosedBeforeEmptyLastLineHasEmptyBody", "---\nname: n\n---\n", "n", "", "", ""},
        SkillCase{"NeverClosedKeepsWholeText", "---\nname: n\nbody text\n", "n", "", "",
                  "---\nname: n\nbody text"},
        SkillCase{"TextBeforeOpeningIsDropped", "intro\n---\nname: n\n---\nbody", "n", "", "",
                  "body"},
        SkillCase{"LaterRulesAreBody", "---\nname: n\n---\na\n---\nb: c\n", "n", "", "",
                  "a\n---\nb: c"},
        SkillCase{"QuotesAndColonsStayInValue",
                  "---\nname: \"My: skill\"\ndescription: 'single'\ntrigger:  when: asked  \n---\nx",
                  "\"My: skill\"", "'single'", "when: asked", "x"},
        SkillCase{"OddKeyLines",
                  // Leading colon, wrong case, unknown key and no colon are ignored; a
                  // repeated key keeps its last value; an empty value is empty.
                  "---\n: name\nName: upper\nother: x\nno colon here\nname: first\nname: second\n"
                  "description:\n---\nbody",
                  "second", "", "", "body"},
        SkillCase{"IndentedRuleLines", "  ---  \n  name :  spaced  \n\t---\nbody", "spaced", "",
                  "", "body"},
        SkillCase{"CrlfLineEnds", "---\r\nname: n\r\ndescription: d\r\n---\r\nline1\r\nline2\r\n",
                  "n", "d", "", "line1\r\nline2"},
        SkillCase{"EmptyFile", "", "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Line indexes count from zero. Here the block opens at 1 and closes at 3, and the further "---"
// at 4 does not move the close.
TEST(ScanSkillFrontMatterTest, ReportsWhereTheBlockOpensAndCloses) {
  std::vector<std::string_view> closed = {"intro", "---", "name: a", "---", "---"};
  SkillFrontMatter fm = ScanSkillFrontMatter(closed);
  EXPECT_EQ(fm.open_line, 1u);
  EXPECT_EQ(fm.close_line, 3u);
  EXPECT_EQ(fm.name, "a");

  // A block that never closes still yields its keys, and only close_line stays unset.
  std::vector<std::string_view> open = {"---", "name: a", "description: b"};
  fm = ScanSkillFrontMatter(open);
  EXPECT_EQ(fm.open_line, 0u);
  EXPECT_FALSE(fm.close_line.has_value());
  EXPECT_EQ(fm.description, "b");

  std::vector<std::string_view> none = {"name: a"};
  fm = ScanSkillFrontMatter(none);
  EXPECT_FALSE(fm.open_line.has_value());
  EXPECT_EQ(fm.name, "");  // keys count only inside the block
}

}  // namespace
}  // namespace kelvanto::workspace
