/*
 * Runs the four skill tools against a real temporary folder and compares the returned JSON, the
 * error texts and the exact bytes of the files left behind. The fixture supplies a bot workspace
 * and a context that points to it, and the tests call Execute through it. Expected blocks are
 * built with the skills module's own formatters, so these tests fix where a block goes and what it
 * holds, not its markers.
 */
#include "tools/skill/skill_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "skills/skill_files.h"
#include "skills/skill_format.h"
#include "tests/support/py_zip.h"
#include "tests/support/temp_home.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::skill {
namespace {

namespace fs = std::filesystem;
namespace ws = ::kelvanto::workspace;
using base::Json;

// Gives each test its own workspace, so files written by one test are not seen by another. The
// context carries the workspace path just as a turn would.
class SkillToolsTest : public ::testing::Test {
 protected:
  SkillToolsTest()
      : bot_(MakeDirs(dir_.path())), ctx_(ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, bot_.string())) {}
  // Static because it runs while bot_ is being initialised, before ctx_ exists. It makes no skills
  // folder, which the listing test depends on.
  static fs::path MakeDirs(const fs::path& root) {
    fs::create_directories(root / "bot");
    fs::create_directories(root / "tmp");
    return root / "bot";
  }
  // A file that cannot be read yields "<missing>", so the comparison fails with a readable text
  // and the test does not stop on an empty result.
  std::string Slurp(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }
  Result<Json> Run(const Tool& tool, const Json& args) { return tool.Execute(ctx_, args); }
  // Returns "<ok>" on success, so a call that should have failed shows up as a plain text
  // mismatch. Passing ctx replaces the fixture's context, for the cases without a workspace.
  std::string ErrorOf(const Tool& tool, const Json& args, const Context* ctx = nullptr) {
    auto r = tool.Execute(ctx ? *ctx : ctx_, args);
    return r ? "<ok>" : r.error().text();
  }
  SkillInstallTool Installer() { return SkillInstallTool(skills::InstallOptions{{}, dir_.path() / "tmp"}); }

  // The order of these three members matters: they are initialised as declared, bot_ is built from
  // dir_, and ctx_ from bot_.
  testing::TempDir dir_;
  fs::path bot_;
  Context ctx_;
};

TEST_F(SkillToolsTest, CreateWritesTheSkillIndexAndBlocksAndUpdatesInPlace) {
  SkillCreateTool create;
  auto r = Run(create, {{"name", "  Daily Report  "}, {"description", "d1"}, {"trigger", "t1"}, {"content", "Body"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["name"], "daily-report");
  EXPECT_EQ((*r)["path"], (bot_ / "skills/daily-report/SKILL.md").string());
  EXPECT_EQ((*r)["message"], "Skill 'daily-report' installed at skills/daily-report/SKILL.md");
  EXPECT_EQ(Slurp(bot_ / "skills/daily-report/SKILL.md"), skills::FormatSkillMd("daily-report", "d1", "t1", "Body"));
  struct stat st {};
  ASSERT_EQ(::stat((bot_ / "skills/daily-report").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(Run(create, {{"name", "other"}, {"description", "o"}, {"content", "x"}}));
  // Folds to "daily-report" like the first call, so this is an update: the index must hold two
  // entries, not three, and the trigger t1 must be gone because this call gives none.
  ASSERT_TRUE(Run(create, {{"name", "daily_report"}, {"description", "d2"}, {"content", "Body2"}}));
  const std::vector<skills::SkillIndexEntry> want = {{"daily-report", "d2", ""}, {"other", "o", ""}};
  EXPECT_EQ(*skills::LoadSkillsIndex(bot_), want);
  EXPECT_EQ(Slurp(bot_ / "AGENTS.md"), skills::SkillsListBlock(want) + "\n");
  EXPECT_EQ(Slurp(bot_ / "skills/daily-report/SKILL.md").find("trigger:"), std::string::npos);
}

TEST_F(SkillToolsTest, CreateAndRemoveErrors) {
  SkillCreateTool create;
  SkillRemoveTool remove;
  // A context without the workspace value. The arguments are empty as well, so these cases also
  // show that the workspace is checked first.
  const Context no_ws = Context::Background();
  EXPECT_EQ(ErrorOf(create, Json::object(), &no_ws), "workspace directory not set in context");
  EXPECT_EQ(ErrorOf(remove, Json::object(), &no_ws), "workspace directory not set in context");
  EXPECT_EQ(ErrorOf(SkillListTool(), Json::object(), &no_ws), "workspace directory not set in context");
  EXPECT_EQ(ErrorOf(create, {{"name", "../"}, {"description", "d"}, {"content", "c"}}),
            "skill name is required (kebab-case, e.g. 'code-review')");
  EXPECT_EQ(ErrorOf(create, {{"name", "."}, {"description", "d"}, {"content", "c"}}),
            "skill name is required (kebab-case, e.g. 'code-review')");
  EXPECT_EQ(ErrorOf(create, {{"name", "x"}, {"description", ""}, {"content", "c"}}), "skill description is required");
  // A number where a string belongs is treated like missing content.
  EXPECT_EQ(ErrorOf(create, {{"name", "x"}, {"description", "d"}, {"content", 5}}), "skill content is required");

  ASSERT_TRUE(Run(create, {{"name", "keep"}, {"description", "d"}, {"content", "c"}}));
  // Each name but one leaves nothing usable. ". ." becomes ".-.", which is a possible folder name,
  // so it gets as far as the lookup and fails there.
  for (std::string_view name : {".", "...", "../", ". .", ""}) {
    const std::string err = ErrorOf(remove, {{"name", name}});
    if (name == ". .") {
      EXPECT_EQ(err, "skill '.-.' not found");
    } else {
      EXPECT_EQ(err, "skill name is required") << name;
    }
    // Checked after every name, since one that resolved to the skills folder would take this skill
    // with it.
    EXPECT_TRUE(fs::exists(bot_ / "skills/keep/SKILL.md")) << name;
  }
  EXPECT_EQ(ErrorOf(remove, {{"name", "nope"}}), "skill 'nope' not found");
}

TEST_F(SkillToolsTest, RemoveCleansBothFilesAndSaysSo) {
  SkillCreateTool create;
  fs::create_directories(bot_);
  // Text the user already had; it must come back byte for byte once the skill is gone.
  base::WriteFile(bot_ / "TOOLS.md", "# Tools\n", 0644).value();
  ASSERT_TRUE(Run(create, {{"name", "s"},
                           {"description", "d"},
                           {"content", "c"},
                           {"tools_doc", "use t"},
                           {"agents_doc", "be a"}}));
  EXPECT_EQ(Slurp(bot_ / "TOOLS.md"), "# Tools\n\n" + skills::SkillDocBlock("s", "use t") + "\n");
  // Created as "s" and removed as "S".
  auto r = Run(SkillRemoveTool(), {{"name", "S"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["message"], "Skill 's' has been removed (also cleaned references from TOOLS.md, AGENTS.md)");
  // The blank line that was put in front of the block has gone as well.
  EXPECT_EQ(Slurp(bot_ / "TOOLS.md"), "# Tools\n");
  // The doc block is removed, but the managed skill list stays in the file with no entries.
  EXPECT_EQ(Slurp(bot_ / "AGENTS.md"), skills::SkillsListBlock({}) + "\n");
  EXPECT_FALSE(fs::exists(bot_ / "skills/s"));
  EXPECT_EQ(Slurp(bot_ / "skills/skills.json"), "[]");
}

TEST_F(SkillToolsTest, ListFromIndexFromScanAndWithoutFolder) {
  SkillListTool list;
  // No skills folder exists yet, so the answer has no "source" key at all.
  EXPECT_EQ(*Run(list, Json::object()), (Json{{"skills", Json::array()}, {"count", 0}}));

  ASSERT_TRUE(Run(SkillCreateTool(), {{"name", "a"}, {"description", "da"}, {"trigger", "ta"}, {"content", "c"}}));
  auto r = Run(list, Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source"], "index");
  EXPECT_EQ((*r)["skills"][0], (Json{{"status", "ok"},
                                     {"name", "a"},
                                     {"path", (bot_ / "skills/a/SKILL.md").string()},
                                     {"description", "da"},
                                     {"trigger", "ta"}}));

  // An index that does not parse forces the scan, and the folder without SKILL.md gives it
  // something incomplete to report.
  base::WriteFile(bot_ / "skills/skills.json", "not json", 0644).value();
  fs::create_directories(bot_ / "skills/empty");
  r = Run(list, Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source"], "scan");
  // Two folders, "a" and "empty"; skills.json lies beside them and is not counted.
  EXPECT_EQ((*r)["count"], 2);
  EXPECT_EQ((*r)["skills"][0]["name"], "a");
  EXPECT_EQ((*r)["skills"][0]["description"], "da");
  EXPECT_EQ((*r)["skills"][1], (Json{{"name", "empty"},
                                     {"path", (bot_ / "skills/empty/SKILL.md").string()},
                                     {"status", "missing SKILL.md"}}));
}

TEST_F(SkillToolsTest, InstallWritesPackageIndexAndBlocksFromTheFrontMatter) {
  // Has no final newline, yet the block must still be set apart by one blank line.
  base::WriteFile(bot_ / "TOOLS.md", "# Tools", 0644).value();
  const fs::path zip = dir_.path() / "pkg.zip";
  // The files sit in a "pkg" folder inside the archive, and the name needs sanitising. The result
  // must be skills/code-review, with neither "pkg" nor the original spelling in the path.
  testing::PyZip()
      .File("pkg/SKILL.md",
            "---\nname: Code Review\ndescription: reviews code\ntrigger: on review\ntools_doc: |\n  ## Review tool\n"
            "  Run it.\n\nagents_doc: Be strict.\n---\nbody\n")
      .Write(zip);
  auto r = Run(Installer(), {{"source", "zip"}, {"url", zip.string()}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Json{{"status", "ok"},
                      {"name", "code-review"},
                      {"path", (bot_ / "skills/code-review").string()},
                      {"source", "zip"},
                      {"message", "Installed skill 'code-review' from zip"},
                      {"security", {{"blocked", false}, {"warnings", Json::array()}, {"summary", "PASSED: no security issues found"}}}}));
  EXPECT_TRUE(fs::exists(bot_ / "skills/code-review/SKILL.md"));
  EXPECT_EQ(*skills::LoadSkillsIndex(bot_),
            (std::vector<skills::SkillIndexEntry>{{"code-review", "reviews code", "on review"}}));
  // The two-space indent of the front matter's block text and its trailing blank line are not part
  // of the stored doc.
  EXPECT_EQ(Slurp(bot_ / "TOOLS.md"), "# Tools\n\n" + skills::SkillDocBlock("code-review", "## Review tool\nRun it.") + "\n");
  EXPECT_EQ(Slurp(bot_ / "AGENTS.md"), skills::SkillsListBlock({{"code-review", "reviews code", "on review"}}) + "\n\n" +
                                           skills::SkillDocBlock("code-review", "Be strict.") + "\n");
}

TEST_F(SkillToolsTest, InstallFailuresTouchNoIndexOrBlocks) {
  const fs::path zip = dir_.path() / "bad.zip";
  // The front matter is acceptable; x.exe is what gets the package refused.
  testing::PyZip().File("SKILL.md", "---\nname: bad\n---\n").File("x.exe", "MZ").Write(zip);
  SkillInstallTool install = Installer();
  EXPECT_EQ(ErrorOf(install, {{"source", "zip"}, {"url", zip.string()}}),
            "install failed: security check failed: BLOCKED: 1 security issue(s) found");
  // "svn" passes the tool's own check and is refused by skills::Install, hence the prefix. The two
  // cases after it are refused by the tool itself and have none.
  EXPECT_EQ(ErrorOf(install, {{"source", "svn"}, {"url", "x"}}), "install failed: unknown source: svn");
  EXPECT_EQ(ErrorOf(install, {{"url", "x"}}), "source is required: 'tarselhub', 'github', or 'zip'");
  EXPECT_EQ(ErrorOf(install, {{"source", "zip"}, {"url", 3}}), "url is required");
  // Neither file existed before, so finding one would mean that a failed install had gone on to
  // the recording steps.
  EXPECT_FALSE(fs::exists(bot_ / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(bot_ / "skills/skills.json"));
}

}  // namespace
}  // namespace kelvanto::tools::skill
