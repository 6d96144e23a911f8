/*
 * Checks the text functions for the index and the Markdown blocks against golden fixtures and
 * small tables, then the file operations in a temporary workspace. The file tests run calls in
 * sequence and compare what is left on disk, so a step often builds on the file the one before it
 * wrote. Broken and missing indexes are covered too, with what must stay untouched.
 */
#include "skills/skill_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "skills/test_util.h"

namespace kelvanto::skills {
namespace {

namespace fs = std::filesystem;

using testutil::Fixture;
using testutil::Slurp;
void Put(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// Each test gets its own empty folder without a skills subfolder; tests that write the index must
// create it first, as the code under test does not.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kv-skillfiles-XXXXXX").string();
    ws_ = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(ws_); }
  fs::path ws_;
};

// Covers quotes, & and <x>, a skill with only a name, and text outside ASCII. Order and content
// must match the golden fixtures.
const std::vector<SkillIndexEntry> kEntries = {
    {"daily-report", R"(Summarise the day: tasks & "notes")", "when <x>"},
    {"plain", "", ""},
    {"中文技能", "说明 — 破折号", ""},
};

TEST(SkillsIndexFormat, GoldenAndRoundTrip) {
  EXPECT_EQ(FormatSkillsIndex(kEntries), Fixture("skills.json"));
  EXPECT_EQ(FormatSkillsIndex({}), "[]");
  auto parsed = ParseSkillsIndex(Fixture("skills.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kEntries);
  EXPECT_EQ(ParseSkillsIndex("null")->size(), 0u);
  EXPECT_FALSE(ParseSkillsIndex("{}"));
  EXPECT_FALSE(ParseSkillsIndex("[{\"name\": 3}]"));
}

TEST(SkillBlocks, Golden) {
  EXPECT_EQ(SkillsListBlock(kEntries), Fixture("skills-block.md"));
  EXPECT_EQ(SkillsListBlock({}), Fixture("skills-block-empty.md"));
  EXPECT_EQ(SkillDocBlock("daily-report", "\n  ## Report tool\n\nUse `report`.\n\n"), Fixture("skill-doc-block.md"));
}

TEST(PlaceBlock, AppendReplaceAndStrayMarkers) {
  const std::string_view b = "<!-- B -->", e = "<!-- E -->";
  // Markers count as a block only as a pair in the right order; the last two rows keep their stray
  // markers and get the block appended.
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"", "<!-- B -->x<!-- E -->\n"},
      {"# Agents", "# Agents\n\n<!-- B -->x<!-- E -->\n"},
      {"# Agents\n", "# Agents\n\n<!-- B -->x<!-- E -->\n"},
      {"top\n<!-- B -->old\n<!-- E -->\ntail", "top\n<!-- B -->x<!-- E -->\ntail"},
      {"<!-- E -->\n<!-- B -->", "<!-- E -->\n<!-- B -->\n\n<!-- B -->x<!-- E -->\n"},  // end before begin
      {"<!-- B --> only", "<!-- B --> only\n\n<!-- B -->x<!-- E -->\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlaceBlock(c.text, b, e, "<!-- B -->x<!-- E -->"), c.want) << c.text;
}

TEST(RemoveBlock, Cases) {
  const std::string_view b = "<B>", e = "<E>";
  // want tells two outcomes apart: "" when the block was the whole text, nullopt when there was no
  // block and so nothing to write.
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"<B>\nx\n<E>", ""},                          // the whole file
      {"\n  <B>x<E>\n\t\n", ""},
      {"before\n\n\n<B>x<E>\n\n after\n\n", "before\n\nafter\n"},
      {"before \t\n<B>x<E>", "before\n"},
      {"<B>x<E>\n\nafter", "after\n"},
      {"<E> <B>", std::nullopt},
      {"no markers", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveBlock(c.text, b, e), c.want) << c.text;
}

// The inputs are empty or end in exactly one newline. That is the form RemoveBlock leaves, so they
// come back byte for byte, while "# Tools" would return as "# Tools\n".
TEST(PlaceThenRemove, GivesTheTextBack) {
  for (std::string_view text : {"", "# Tools\n", "# Tools\n\nMore.\n"}) {
    const std::string block = SkillDocBlock("s", "doc");
    auto back = RemoveBlock(PlaceBlock(text, SkillBeginMarker("s"), SkillEndMarker("s"), block), SkillBeginMarker("s"),
                            SkillEndMarker("s"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
}

TEST_F(Workspace, UpdateSkillsIndexUpsertsInPlaceAndRemoves) {
  fs::create_directory(ws_ / "skills");
  ASSERT_TRUE(UpdateSkillsIndex(ws_, "a", "first", "t", false));
  ASSERT_TRUE(UpdateSkillsIndex(ws_, "b", "", "", false));
  // The second upsert of a must keep it ahead of b and replace the whole entry: the old trigger
  // "t" is gone, not kept, when the new one is empty.
  ASSERT_TRUE(UpdateSkillsIndex(ws_, "a", "newer", "", false));
  EXPECT_EQ(Slurp(ws_ / "skills/skills.json"),
            "[\n  {\n    \"name\": \"a\",\n    \"description\": \"newer\"\n  },\n  {\n    \"name\": \"b\",\n"
            "    \"description\": \"\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat((ws_ / "skills/skills.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(UpdateSkillsIndex(ws_, "a", "", "", true));
  EXPECT_EQ(*LoadSkillsIndex(ws_), (std::vector<SkillIndexEntry>{{"b", "", ""}}));
}

TEST_F(Workspace, UpdateSkillsIndexKeepsAnIndexItCannotRead) {
  EXPECT_FALSE(UpdateSkillsIndex(ws_, "a", "d", "", false));  // no skills folder: not created
  EXPECT_FALSE(fs::exists(ws_ / "skills"));
  fs::create_directory(ws_ / "skills");
  Put(ws_ / "skills/skills.json", "[{broken");
  Status st = UpdateSkillsIndex(ws_, "a", "d", "", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("parse skills.json: ")) << st.error().text();
  EXPECT_EQ(Slurp(ws_ / "skills/skills.json"), "[{broken");
  // null decodes to no entries, so the update succeeds and writes a one-entry array over it.
  Put(ws_ / "skills/skills.json", "null");
  ASSERT_TRUE(UpdateSkillsIndex(ws_, "a", "d", "", false));
  EXPECT_EQ(LoadSkillsIndex(ws_)->size(), 1u);
}

TEST_F(Workspace, SyncAgentsSkillSectionCreatesAppendsAndReplacesInPlace) {
  fs::create_directory(ws_ / "skills");
  ASSERT_TRUE(SyncAgentsSkillSection(ws_));
  EXPECT_EQ(Slurp(ws_ / "AGENTS.md"), Fixture("skills-block-empty.md") + "\n");
  // No final newline, so the append has to end this line before it adds the empty one.
  Put(ws_ / "AGENTS.md", "# Agents\nRules.");
  ASSERT_TRUE(SyncAgentsSkillSection(ws_));
  ASSERT_TRUE(UpdateSkillsIndex(ws_, "x", "does x", "", false));
  // The trailer shows that replacing keeps the text after the block. At this point the block still
  // lists no skills, since the index update does not touch AGENTS.md.
  Put(ws_ / "AGENTS.md", Slurp(ws_ / "AGENTS.md") + "Trailer\n");
  ASSERT_TRUE(SyncAgentsSkillSection(ws_));
  EXPECT_EQ(Slurp(ws_ / "AGENTS.md"), "# Agents\nRules.\n\n" + SkillsListBlock({{"x", "does x", ""}}) + "\nTrailer\n");
}

TEST_F(Workspace, DocSectionsUpsertAndRemove) {
  Put(ws_ / "TOOLS.md", "# Tools\n");
  ASSERT_TRUE(UpsertSkillDocSection(ws_, "TOOLS.md", "s", "one"));
  ASSERT_TRUE(UpsertSkillDocSection(ws_, "TOOLS.md", "s", "two"));
  EXPECT_EQ(Slurp(ws_ / "TOOLS.md"), "# Tools\n\n" + SkillDocBlock("s", "two") + "\n");
  // Removal brings back the text from before the first upsert; a second removal finds no markers
  // and returns false.
  EXPECT_TRUE(RemoveSkillDocSection(ws_, "TOOLS.md", "s"));
  EXPECT_EQ(Slurp(ws_ / "TOOLS.md"), "# Tools\n");
  EXPECT_FALSE(RemoveSkillDocSection(ws_, "TOOLS.md", "s"));
  EXPECT_FALSE(RemoveSkillDocSection(ws_, "AGENTS.md", "s"));  // missing file
}

TEST_F(Workspace, RemoveAppSkillIndex) {
  const fs::path skills = ws_ / "skills";
  fs::create_directory(skills);
  ASSERT_TRUE(RemoveAppSkillIndex(skills, "a"));
  EXPECT_FALSE(fs::exists(skills / "skills.json"));  // a missing index stays missing
  Put(skills / "skills.json", "{");
  Status st = RemoveAppSkillIndex(skills, "a");
  ASSERT_FALSE(st);
  // The prefix differs from the one UpdateSkillsIndex gives for the same broken file, "parse
  // skills.json: ".
  EXPECT_TRUE(st.error().text().starts_with("parse skills index: ")) << st.error().text();
  Put(skills / "skills.json", R"([{"name":"a","description":""},{"name":"b","description":"B"}])");
  ASSERT_TRUE(RemoveAppSkillIndex(skills, "a"));
  EXPECT_EQ(*LoadSkillsIndex(ws_), (std::vector<SkillIndexEntry>{{"b", "B", ""}}));
}

}  // namespace
}  // namespace kelvanto::skills
