/*
 * Checks LoadRepoRules against real temporary repositories: candidate order, the limits per file
 * and in total, cuts inside a character, skipped files and the cleaning of the repository path.
 * Each test writes files, loads once or more, and compares the combined text or the list of files
 * that contributed.
 */
#include "workspace/repo_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "tests/support/temp_home.h"
#include "workspace/test_files.h"

namespace kelvanto::workspace {
namespace {

using testfiles::MakeDir;
using testfiles::Put;
using ::testing::ElementsAre;

// Reaching the limit of one file must not end the walk: 20000 bytes are cut to 16384, and the next
// file still follows.
TEST(LoadRepoRulesTest, CutsALongFileAndGoesOnWithTheNext) {
  testing::TempDir repo;
  Put(repo.path() / "AGENTS.md", std::string(20000, 'a'));
  Put(repo.path() / "CONTRIBUTING.md", std::string(100, 'c'));

  RepoRules rules = LoadRepoRules(repo.path().string());
  // Three newlines follow the marker here: one belongs to the marker itself and two separate the
  // pieces.
  EXPECT_EQ(rules.text, "### AGENTS.md\n" + std::string(16384, 'a') + "\n\n[truncated]\n\n\n" +
                            "### CONTRIBUTING.md\n" + std::string(100, 'c'));
  EXPECT_THAT(rules.files, ElementsAre("AGENTS.md", "CONTRIBUTING.md"));
}

// Files are created out of order to show that the loader sets the order. Among the cursor rules,
// "A.md" and "C.MDC" precede "b.mdc" because uppercase letters have smaller byte values. The
// extension matches in either case, but the listed name keeps its own spelling.
TEST(LoadRepoRulesTest, ReadsCandidatesInOrderAndOnlyMarkdownCursorRules) {
  testing::TempDir repo;
  const auto& r = repo.path();
  Put(r / "CONTRIBUTING.md", "contributing");
  Put(r / ".github" / "copilot-instructions.md", "copilot");
  Put(r / ".cursor" / "rules" / "b.mdc", "  b rule \n");
  Put(r / ".cursor" / "rules" / "A.md", "a rule");
  Put(r / ".cursor" / "rules" / "C.MDC", "c rule");
  Put(r / ".cursor" / "rules" / "notes.txt", "not a rule");
  Put(r / ".cursor" / "rules" / "nested" / "deep.md", "not directly in rules");
  MakeDir(r / ".cursor" / "rules" / "folder.md");
  Put(r / "CLAUDE.md", "claude");
  Put(r / "AGENTS.md", "\n agents \n");
  Put(r / "README.md", "not a rule file");

  RepoRules rules = LoadRepoRules(r.string());
  EXPECT_THAT(rules.files,
              ElementsAre("AGENTS.md", "CLAUDE.md", ".cursor/rules/A.md", ".cursor/rules/C.MDC",
                          ".cursor/rules/b.mdc", ".github/copilot-instructions.md",
                          "CONTRIBUTING.md"));
  EXPECT_EQ(rules.text,
            "### AGENTS.md\nagents\n\n### CLAUDE.md\nclaude\n\n### .cursor/rules/A.md\na rule\n\n"
            "### .cursor/rules/C.MDC\nc rule\n\n### .cursor/rules/b.mdc\nb rule\n\n"
            "### .github/copilot-instructions.md\ncopilot\n\n### CONTRIBUTING.md\ncontributing");
}

// Skipped candidates leave neither a heading nor an entry in the list, so the text starts directly
// with the one usable file.
TEST(LoadRepoRulesTest, SkipsEmptyAndUnreadableCandidates) {
  testing::TempDir repo;
  const auto& r = repo.path();
  MakeDir(r / "AGENTS.md");              // a folder, not a file
  Put(r / "CLAUDE.md", "");              // empty
  Put(r / ".cursor" / "rules" / "x.md", " \n\t\n");  // blank after trimming
  Put(r / "CONTRIBUTING.md", "only this");

  RepoRules rules = LoadRepoRules(r.string());
  EXPECT_THAT(rules.files, ElementsAre("CONTRIBUTING.md"));
  EXPECT_EQ(rules.text, "### CONTRIBUTING.md\nonly this");
}

TEST(LoadRepoRulesTest, TotalBudgetShrinksTheLimitAndStopsTheWalk) {
  testing::TempDir repo;
  const auto& r = repo.path();
  Put(r / "AGENTS.md", std::string(10000, 'a'));                    // whole: 10000
  Put(r / "CLAUDE.md", std::string(20000, 'b'));                    // cut: 16384
  Put(r / ".cursor" / "rules" / "x.md", std::string(20000, 'c'));   // cut: 16384
  Put(r / ".github" / "copilot-instructions.md", std::string(7000, 'd'));  // cut to what is left
  Put(r / "CONTRIBUTING.md", "never reached");

  RepoRules rules = LoadRepoRules(r.string());
  // 49152 - 10000 - 2 * 16384 = 6384 bytes are left for the fourth file. Its 7000 bytes are cut to
  // that, the budget is then used up, and CONTRIBUTING.md is not opened.
  const size_t left = kRepoRulesMaxBytes - 10000 - 2 * kRepoRuleFileMaxBytes;
  ASSERT_EQ(left, 6384u);
  EXPECT_THAT(rules.files, ElementsAre("AGENTS.md", "CLAUDE.md", ".cursor/rules/x.md",
                                       ".github/copilot-instructions.md"));
  // The marker has no newline after it here, because it ends the whole text and the final trim
  // removes it.
  const std::string tail = "### .github/copilot-instructions.md\n" + std::string(left, 'd') +
                           "\n\n[truncated]";
  ASSERT_GE(rules.text.size(), tail.size());
  EXPECT_EQ(rules.text.substr(rules.text.size() - tail.size()), tail);
  EXPECT_EQ(rules.text.find("never reached"), std::string::npos);
}

// The single "x" shifts the two-byte characters so that each starts at an even position, counting
// from one. A cut after 16384 bytes therefore splits one, and dropping its first half leaves 1 + 2
// * 8191 = 16383 bytes.
TEST(LoadRepoRulesTest, ACutDropsAHalfCharacter) {
  testing::TempDir repo;
  std::string text = "x";
  while (text.size() < 20000) text += "\xC3\xA9";  // "é": the 16384th byte is its first half
  Put(repo.path() / "AGENTS.md", text);

  RepoRules rules = LoadRepoRules(repo.path().string());
  const std::string head = "### AGENTS.md\n";
  const std::string marker = "\n\n[truncated]";
  // Both ends are asserted first, since the length computed below would wrap around if the text
  // were shorter than head and marker together.
  ASSERT_TRUE(rules.text.starts_with(head));
  ASSERT_TRUE(rules.text.ends_with(marker));
  std::string content = rules.text.substr(head.size(),
                                          rules.text.size() - head.size() - marker.size());
  EXPECT_EQ(content.size(), 16383u);
  EXPECT_TRUE(base::ValidUTF8(content));
  EXPECT_EQ(content, text.substr(0, 16383));
}

TEST(LoadRepoRulesTest, NoRulesWithoutARepositoryFolder) {
  testing::TempDir tmp;
  Put(tmp.path() / "file" , "a file");
  // Guards the "file" case: falling back to the folder that contains the file would pick up these
  // rules.
  Put(tmp.path() / "AGENTS.md", "would be found if the parent were used");
  for (const std::string& path :
       {std::string(), std::string("  \t"), (tmp.path() / "missing").string(),
        (tmp.path() / "file").string()}) {
    RepoRules rules = LoadRepoRules(path);
    EXPECT_EQ(rules.text, "") << "path " << path;
    EXPECT_TRUE(rules.files.empty()) << "path " << path;
  }
}

TEST(LoadRepoRulesTest, TrimsAndResolvesTheRepositoryPath) {
  testing::TempHome home;  // the working folder is an empty folder of its own
  Put(home.root() / "cwd" / "repo" / "AGENTS.md", "relative");
  // Covers a relative path, resolved against the working folder, with spaces around it and a
  // trailing slash. The next check does the same for an absolute path ending in a newline.
  EXPECT_EQ(LoadRepoRules(" repo/ ").text, "### AGENTS.md\nrelative");
  EXPECT_EQ(LoadRepoRules("  " + (home.root() / "cwd" / "repo").string() + "/\n").text,
            "### AGENTS.md\nrelative");
}

}  // namespace
}  // namespace kelvanto::workspace
