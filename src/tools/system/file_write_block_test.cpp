/*
 * Pins down which shell commands are refused and what the refusal contains. A table of commands
 * runs through classifyBlockedShellFileWrite and compares categories, with allowed commands placed
 * among the blocked ones to mark the border of each rule. Further tests take the redirect rule,
 * the full result map and the command-word matcher on their own. The functions are pure, so the
 * tests need no set-up and may run in any order.
 */
#include "tools/system/file_write_block.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::tools::system {
namespace {

// Repeats the production wording on purpose, so that a change to the message must be made here
// too. The map test expects it twice, under "error" and "stderr".
constexpr const char* kArtifactMessage =
    "Generated file writes through shell commands are blocked. Do not try heredoc, echo/printf chunks, base64 decode, "
    "or Python/Node one-liners for HTML/Markdown/text artifacts; use artifact_write so the app writes UTF-8 bytes "
    "directly.";

// data() is usable as a C string only because category views a whole string literal; it also
// outlives the local optional for that reason. An unblocked command gives "", which matches the
// empty category in the table.
const char* CategoryOf(std::string_view command) {
  auto block = classifyBlockedShellFileWrite(command);
  return block ? block->category.data() : "";
}

TEST(ShellFileWriteBlock, ClassifiesCommands) {
  struct Case {
    std::string command;
    std::string category;  // empty: not blocked
  } cases[] = {
      {"Set-Content -Path a.txt -Value x", "encoding"},
      {"echo x | OUT-FILE a.txt", "encoding"},
      {"bash -c 'x' ; add-content log y", "encoding"},
      {"cat << 'EOF' > report.html\n<html><body>hi</body></html>\nEOF", "generated_artifact"},
      {"cat <<EOF >notes.md\n# Title\nEOF", "generated_artifact"},
      {"echo PGh0bWw+ | base64 -d > page.html", "generated_artifact"},
      {"echo hi > a.txt", ""},
      {"echo '<div class=\"x\">' > a.html", "generated_artifact"},  // rich echo
      {"echo line >> notes.txt", "generated_artifact"},            // appending in chunks
      {"printf '%s' \"" + std::string(300, 'a') + "\" > a.txt", "generated_artifact"},
      {"python3 -c \"open('a.html','w').write('<p>x</p>')\"", "generated_artifact"},
      {"python3 << EOF\nfrom pathlib import Path\nPath('x').write_text(1)\nopen('a.md','w')\nEOF", "generated_artifact"},
      {"node -e \"require('fs').writeFileSync('out', 'x')\"", ""},  // scripted, but no extension
      {"ls -la > listing", ""},
      {"go test ./... 2>&1 | tee test.log", ""},
      {"cat a.json | jq . > b.json", ""},  // plain redirect of short ASCII
      {"echo 你好 > a.txt", "generated_artifact"},  // non-ASCII is rich
      {"make >/dev/null 2>&1", ""},
      // "</" is HTML only as a closing tag; before a path it redirects input.
      {"nohup python3 app.py </dev/null >/dev/null 2>&1 &", ""},
      {"cc -o x main.c </dev/null >build.log", ""},
      {"sort </data >out.txt", ""},
      {"echo '</p>' > a.html", "generated_artifact"},
      {"echo '</h1>' > a.html", "generated_artifact"},
      {"cat <<EOF > page.html </dev/null\nhi\nEOF", "generated_artifact"},
      {"   ", ""},
  };
  // The command is printed on failure, since the loop alone would not tell which row broke.
  for (const auto& c : cases) EXPECT_STREQ(CategoryOf(c.command), c.category.c_str()) << c.command;
}

TEST(ShellFileWriteBlock, RedirectDetection) {
  // "=>" and "2>&1" are not writes into a file; a long rich command with a real redirect is.
  std::string arrow = "node -e \"const f = () => 1\" " + std::string(5000, ' ') + " a.js";
  // Over 5000 bytes with ".js" in it, so the size limits are passed and only the missing redirect
  // keeps it allowed: the '>' of "=>" is skipped. "node -e" does not count as a scripted write
  // either, as no file-access marker follows.
  EXPECT_STREQ(CategoryOf(arrow), "");
  std::string rich_redirect = "some-generator --title '<div>' " + std::string(100, 'x') + " > out.html";
  // This 142-byte command is neither echo, printf nor a script, so only the last rule can block
  // it, and it does so through "<div" and not through size.
  EXPECT_STREQ(CategoryOf(rich_redirect), "generated_artifact");
}

TEST(ShellFileWriteBlock, BlockedResultMap) {
  auto blocked = blockWindowsShellFileWrite("cat <<EOF > index.html\n<!doctype html>\nEOF");
  ASSERT_TRUE(blocked.has_value());
  // Comparing the serialized text fixes the order of the keys and the types of the values, not
  // only their content.
  EXPECT_EQ(base::DumpJson(*blocked),
            std::string(R"({"error":")") + kArtifactMessage +
                R"(","blocked":true,"reason":"generated artifact shell write is fragile and may corrupt or truncate UTF-8 content",)"
                R"("category":"generated_artifact","exitCode":-1,"stdout":"","stderr":")" +
                kArtifactMessage +
                R"(","stdoutTruncated":false,"stderrTruncated":false,)"
                R"("environmentHint":"For assistant-generated files, call artifact_write with the target path and full content. For code repository files, use repo_write/repo_patch. Use system_run only to verify files after structured writing.",)"
                R"("recommendedTool":"artifact_write or repo_write",)"
                R"x("recommendedUsage":"artifact_write(path=\"wcup_final.html\", content=\"<!doctype html>...\", mode=\"overwrite\", createDirs=true)"})x");

  // There is no redirect in this command, so the artifact rules could not block it; the PowerShell
  // name alone does.
  auto encoding = blockWindowsShellFileWrite("Set-Content x.txt y");
  ASSERT_TRUE(encoding.has_value());
  EXPECT_EQ((*encoding)["reason"], "windows PowerShell file write may corrupt UTF-8 text");
  EXPECT_EQ((*encoding)["environmentHint"],
            "Do not retry with Set-Content, Add-Content, or Out-File. For generated HTML/Markdown/text, call "
            "artifact_write with the full UTF-8 content; in Code Agent runtime, use repo_write/repo_patch.");
  // An empty command yields no map at all, not a map with "blocked" set to false.
  EXPECT_FALSE(blockWindowsShellFileWrite("").has_value());
}

TEST(ShellFileWriteBlock, CommandWordPattern) {
  EXPECT_TRUE(shellWriteCommandPattern("echo a", "echo"));
  // Leading blanks are trimmed before the start is checked, and a tab ends the word as well as a
  // space.
  EXPECT_TRUE(shellWriteCommandPattern("  echo\ta", "echo"));
  EXPECT_TRUE(shellWriteCommandPattern("cd x\necho a", "echo"));
  EXPECT_TRUE(shellWriteCommandPattern("cd x && echo a", "echo"));
  EXPECT_TRUE(shellWriteCommandPattern("false || printf a", "printf"));
  // Here "echo" is inside an argument, neither at the start nor after a separator; in the next
  // line the word runs on, so no blank follows it.
  EXPECT_FALSE(shellWriteCommandPattern("cat echo.txt", "echo"));
  EXPECT_FALSE(shellWriteCommandPattern("echoes a", "echo"));
}

}  // namespace
}  // namespace kelvanto::tools::system
