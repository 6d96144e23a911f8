/*
 * Tests the one-time PATH extension and the program checks against real processes. The Init cases
 * run in child processes that report through their exit code, because the extension happens once
 * per process. The check cases stay in this process: they call Init first, then point PATH at a
 * temporary folder of small shell scripts standing in for npm and git, and compare what Check
 * returns.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "shellenv/shellenv.h"
#include "tests/support/temp_home.h"

namespace kelvanto::shellenv {
namespace {

namespace fs = std::filesystem;

std::string Getenv(const char* name) { return base::CurrentEnv()->Get(name).value_or("(unset)"); }

// Changes the snapshot's process layer and not the C environment, which lets the first test below
// show that Init leaves getenv's PATH alone.
void SetProcessVar(const char* name, const char* value) {
  base::UpdateProcessEnv([&](const base::EnvSnapshot& env) { return env.With(name, value); });
}

// Init's latch lives as long as the process, so each case runs in a fresh copy of this test
// program ("threadsafe" death tests re-execute the binary) whatever ran before it here.
// The body reports mismatches on stderr and exits 0 only when all held.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Returns 0 or 1 so that a test body can add up its mismatches and turn the sum into an exit code.
// A failed EXPECT inside the child process would not be counted by the parent.
int Mismatch(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return 0;
  fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what.c_str(), got.c_str(), want.c_str());
  return 1;
}

TEST_F(InitTest, ExtendsPathOnceAndLaterCallsChangeNothing) {
  const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "(unset)";
  // PATH already holds /kv-home/.npm-global/bin/ with a trailing slash; it equals the first folder
  // once normalised, so only /kv-home/.local/bin and /usr/local/bin are appended. PATH is then
  // replaced by /bin, and the second Init must leave that as it is.
  EXPECT_EXIT(
      {
        SetProcessVar("HOME", "/kv-home");
        SetProcessVar("PATH", "/usr/bin:/kv-home/.npm-global/bin/");
        (void)base::SetEnvFileValues({{"KV_FROM_FILE", "x"}});
        Init();
        int bad = Mismatch("after Init", Getenv("PATH"),
                           "/usr/bin:/kv-home/.npm-global/bin/:/kv-home/.local/bin:/usr/local/bin");
        bad += Mismatch("file values kept", Getenv("KV_FROM_FILE"), "x");
        bad += Mismatch("C environment untouched", std::getenv("PATH") ? std::getenv("PATH") : "(unset)",
                        original_path);
        SetProcessVar("PATH", "/bin");
        Init();
        bad += Mismatch("after second Init", Getenv("PATH"), "/bin");
        std::vector<std::string> env = Environ();
        bool listed = std::find(env.begin(), env.end(), "PATH=/bin") != env.end();
        bad += Mismatch("Environ lists PATH", listed ? "yes" : "no", "yes");
        bool file_value = std::find(env.begin(), env.end(), "KV_FROM_FILE=x") != env.end();
        bad += Mismatch("Environ lists the file values", file_value ? "yes" : "no", "yes");
        std::_Exit(bad == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The first folder must be added without a leading ":", since an empty PATH entry conventionally
// means the current directory.
TEST_F(InitTest, EmptyPathBecomesTheFoldersAlone) {
  EXPECT_EXIT(
      {
        SetProcessVar("HOME", "/kv-home");
        SetProcessVar("PATH", "");
        std::vector<std::string> env = Environ();  // Environ runs Init first
        bool listed =
            std::find(env.begin(), env.end(), "PATH=/kv-home/.npm-global/bin:/kv-home/.local/bin:/usr/local/bin") !=
            env.end();
        std::_Exit(Mismatch("Environ lists the extended PATH", listed ? "yes" : "no", "yes"));
      },
      ::testing::ExitedWithCode(0), "");
}

void WriteScript(const fs::path& p, const std::string& body) {
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(base::WriteFile(p, "#!/bin/sh\n" + body, base::kExecFileMode));
}

TEST(CheckTest, ReportsMissingFailingAndWorkingPrograms) {
  testing::TempHome home;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  // The padding and blank line check the trimming: "  10.2.0 \n\n" must come back as "10.2.0". The
  // scripts need only /bin/sh and its builtins, so they still run when PATH holds nothing but this
  // folder.
  WriteScript(bin / "npm", "printf '  10.2.0 \\n\\n'\n");
  // Prints a plausible version but exits 1: the exit status decides, and the printed text must not
  // appear in the result.
  WriteScript(bin / "git", "echo 'git version 2.0'; exit 1\n");
  Init();  // latch now, so that Check keeps exactly the PATH set below
  // With /usr/local/bin still on PATH, a Node.js installed on the test machine could be found and
  // spoil the "not found" cases.
  testing::ScopedSnapshotEnv path("PATH", bin.string());

  CheckResult got = Check();
  base::Json want = {
      {"pass", true},
      {"items",
       {
           {{"name", "Node.js"}, {"ok", false}, {"required", false}, {"version", ""}, {"path", ""},
            {"hint", "未找到 node。安装方式: 访问 https://nodejs.org/ 下载安装包"}},
           {{"name", "npm"}, {"ok", true}, {"required", false}, {"version", "10.2.0"},
            {"path", (bin / "npm").string()}, {"hint", "随 Node.js 一起安装"}},
           {{"name", "npx"}, {"ok", false}, {"required", false}, {"version", ""}, {"path", ""},
            {"hint", "未找到 npx。随 npm 一起安装，升级 npm: npm install -g npm@latest"}},
           {{"name", "git"}, {"ok", false}, {"required", false},
            {"version", "(installed but version check failed)"}, {"path", (bin / "git").string()},
            {"hint", "安装方式: 访问 https://git-scm.com/ 下载安装包"}},
       }},
  };
  // Comparing the dumped text covers the to_json functions along with Check itself.
  EXPECT_EQ(base::DumpJson(base::Json(got), 2), base::DumpJson(want, 2));
}

TEST(CheckTest, TheCallersContextEndsTheVersionRuns) {
  testing::TempHome home;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  // It would answer at once: only the cancelled context makes its check fail.
  WriteScript(bin / "npm", "echo 10.2.0\n");
  Init();
  testing::ScopedSnapshotEnv path("PATH", bin.string());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before Check starts, so the outcome does not depend on timing.
  cancel();

  CheckResult got = Check(ctx);
  // An ASSERT, because the lines below index into items; npm is the second entry.
  ASSERT_EQ(got.items.size(), 4u);
  // The lookup takes no context, so the path is filled in even though the version run fails.
  EXPECT_EQ(got.items[1].path, (bin / "npm").string());
  EXPECT_FALSE(got.items[1].ok);
  EXPECT_EQ(got.items[1].version, "(installed but version check failed)");
  // The same script passes without the cancelled context, which rules out a broken script or PATH
  // as the cause above.
  EXPECT_TRUE(Check().items[1].ok);
}

}  // namespace
}  // namespace kelvanto::shellenv
