#include "skills/skill_format.h"

#include <gtest/gtest.h>

#include "base/text.h"

#include "skills/test_util.h"

#include <fstream>
#include <sstream>

namespace kelvanto::skills {
namespace {

using testutil::Fixture;

TEST(FormatSkillMd, MatchesGoldenFiles) {
  EXPECT_EQ(FormatSkillMd("daily-report", R"(Summarise the day: tasks & "notes")", "when the user asks for a report",
                          "# Daily report\n\nCollect <b>done</b> items."),
            Fixture("SKILL.with-trigger.md"));
  EXPECT_EQ(FormatSkillMd("plain", "", "", "body\n"), Fixture("SKILL.no-trigger.md"));
}

TEST(ParseInstalledSkillMetadata, Cases) {
  struct Case {
    std::string_view text, description, trigger;
  } cases[] = {
      {"---\ndescription: d\ntrigger: t\n---\nbody", "d", "t"},
      {"\n\n---\ndescription: a\ndescription: b\n---\n", "b", ""},           // later line wins
      {"intro\n---\ndescription: d\n---\n", "", ""},                          // text before the front matter stops
      {"---\ndescription: d\n---\nbody\n---\ntrigger: t\n---\n", "d", ""},    // first body line stops
      {"---\n  description:  spaced  \n:x\nDescription: no\n---\n", "spaced", ""},  // indent counts, case matters
      {"---\ntrigger: \"quoted: yes\"\n---\n", "", "\"quoted: yes\""},
      {"no front matter", "", ""},
  };
  for (const Case& c : cases) {
    SkillMetadata md = ParseInstalledSkillMetadata(c.text);
    EXPECT_EQ(md.description, c.description) << c.text;
    EXPECT_EQ(md.trigger, c.trigger) << c.text;
  }
}

TEST(ParseListingMetadata, PresenceAndOverride) {
  ListedMetadata md = ParseListingMetadata("skip: x\n---\ndescription: one\ndescription:\n---\ntrigger: after\n");
  EXPECT_EQ(md.description, std::optional<std::string>(""));  // an empty value is still a value
  EXPECT_EQ(md.trigger, std::nullopt);                        // after the closing line
  md = ParseListingMetadata("---\n  trigger:  t \n---");
  EXPECT_EQ(md.trigger, std::optional<std::string>("t"));
  EXPECT_EQ(md.description, std::nullopt);
}

TEST(ParseSkillDocSections, BlocksInlineValuesAndAccumulation) {
  const std::string text =
      "---\n"
      "name: x\n"
      "tools_doc: |\n"
      "  ## Tools\n"
      "    nested keeps two\n"
      "\tTabbed\n"
      "\n"
      "  after empty line: not in the block\n"
      "agents_doc: Be kind.\n"
      "agents_doc: >\n"
      "  Second line\n"
      " single space closes\n"
      "  ignored\n"
      "---\n"
      "tools_doc: outside\n";
  SkillDocSections docs = ParseSkillDocSections(text);
  EXPECT_EQ(docs.tools_doc, "## Tools\n  nested keeps two\nTabbed");
  EXPECT_EQ(docs.agents_doc, "Be kind.\nSecond line");
  EXPECT_EQ(ParseSkillDocSections("tools_doc: x\n").tools_doc, "");  // no front matter
}

TEST(SanitizeSkillName, Table) {
  struct Case {
    std::string_view in, skill, package;
  } cases[] = {
      {"  Daily Report  ", "daily-report", "daily-report"},
      {"code__review", "code-review", "code-review"},
      {"../notes", "notes", "notes"},
      {"../", "", ""},
      {"--", "", ""},
      {".", ".", "."},
      {"...", ".", "."},
      {"a/b\\c", "abc", "abc"},
      {"@acme/Code Review", "@acmecode-review", "acmecode-review"},
      {"ÄRGER", "ärger", "ärger"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeSkillName(c.in), c.skill) << c.in;
    EXPECT_EQ(SanitizePackageName(c.in), c.package) << c.in;
  }
}

TEST(UsableSkillName, RefusesTheSkillsFolderItselfAndItsParent) {
  for (std::string_view bad : {"", ".", "..", "...."}) EXPECT_FALSE(UsableSkillName(bad)) << bad;
  for (std::string_view good : {"a", ".-.", ".hidden", "a.b"}) EXPECT_TRUE(UsableSkillName(good)) << good;
}

// A name is a folder beside the index and the key compared in it: one that is the index, or
// that shows as another name (a NUL ends the path early, a bidi override reverses it), is no
// name at all.
TEST(UsableSkillName, RefusesTheIndexAndNamesThatShowAsAnotherName) {
  const std::string_view bad[] = {
      "skills.json", std::string_view("good\0", 5), std::string_view("\0good", 5), "good\n", "a\rb", "a\tb",
      "a b", "a\x7f", "a\xc2\x85" "b" /* NEL */, "a\xe2\x80\xae" "b" /* RLO */, "a\xe2\x81\xa6" "b" /* LRI */,
      "a\xe2\x80\x8f" "b" /* RLM */, "a\xe2\x80\x8b" "b" /* zero width space */, "a\xe2\x80\xa8" "b" /* LS */,
      "a\xef\xbb\xbf" "b" /* BOM */, "a\xd8\x9c" "b" /* ALM */, "a\xff" "b", "a\xc3"};
  for (std::string_view name : bad) EXPECT_FALSE(UsableSkillName(name)) << base::Quote(name);
  for (std::string_view good : {"skills.json.bak", "skills-json", "daily-report", "ärger", "日报", "@acme"}) {
    EXPECT_TRUE(UsableSkillName(good)) << good;
  }
}

}  // namespace
}  // namespace kelvanto::skills
