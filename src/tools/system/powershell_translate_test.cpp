/*
 * Runs one table of Unix commands with the expected PowerShell text through
 * translateCommonUnixCommandForPowerShell, so the helper functions are reached only through that
 * entry. Besides the plain rewrites, the rows pin what stays as it was: a second pipe, pwd with an
 * argument, mkdir -p without a path, a quoted touch path and blank input.
 */
#include "tools/system/powershell_translate.h"

#include <gtest/gtest.h>

namespace kelvanto::tools::system {
namespace {

TEST(TranslateUnixCommandForPowerShell, Table) {
  const struct {
    const char* unix_command;
    const char* powershell;
  } cases[] = {
      {"rm -rf build", "Remove-Item -Recurse -Force build"},
      {"rm -r -f a b", "Remove-Item -Recurse -Force a b"},
      {"cp -R src   dst", "Copy-Item -Recurse src dst"},
      {"mv -f a b", "Move-Item -Force a b"},
      {"ls -l", "Get-ChildItem"},
      {"ls -la src", "Get-ChildItem -Force src"},
      {"ls -la | grep foo", "Get-ChildItem -Force | Select-String foo"},
      {"cat a.txt | grep -i err", "Get-Content a.txt | Select-String -i err"},
      {"echo a | grep b | sort", "echo a | grep b | sort"},  // two pipes: unchanged
      {"ls | grep a;b", "Get-ChildItem | grep a;b"},         // pattern with ";": first word decides
      {"cat  a.txt", "Get-Content a.txt"},
      {"cat", "Get-Content"},
      {"which node", "Get-Command node"},
      {"pwd", "Get-Location"},
      {"pwd -P", "pwd -P"},
      {"mkdir -p a/b", "New-Item -ItemType Directory -Force a/b"},
      {"mkdir -p", "mkdir -p"},
      {"mkdir out", "New-Item -ItemType Directory out"},
      {"touch a.txt",
       "if (Test-Path a.txt) { (Get-Item a.txt).LastWriteTime = Get-Date } else { New-Item -ItemType File a.txt | "
       "Out-Null }"},
      {"touch 'a b.txt'", "touch 'a b.txt'"},
      {"touch  a   b", "touch a b"},
      {"git status", "git status"},
      {"  ", "  "},
  };
  // EXPECT_EQ lets the later rows run after a mismatch, and the streamed command names the row
  // that failed.
  for (const auto& c : cases) EXPECT_EQ(translateCommonUnixCommandForPowerShell(c.unix_command), c.powershell) << c.unix_command;
}

}  // namespace
}  // namespace kelvanto::tools::system
