#include <gtest/gtest.h>

#include "shellenv/shellenv.h"

namespace kelvanto::shellenv {
namespace {

TEST(AppendUniquePathEntryTest, Table) {
  struct Case {
    std::string path, folder, want;
  } cases[] = {
      {"/usr/bin", "/h/.local/bin", "/usr/bin:/h/.local/bin"},
      // Already present, written differently on either side.
      {"/usr/bin:/h/.local/bin/", "/h/.local/bin", "/usr/bin:/h/.local/bin/"},
      {"/usr/bin:/h/.local/bin", "/h/.local/bin/", "/usr/bin:/h/.local/bin"},
      {"/usr/bin:/h/./x/../.local//bin", "/h/.local/bin", "/usr/bin:/h/./x/../.local//bin"},
      {"/usr/bin:/", "//", "/usr/bin:/"},
      // Appended in normalised form.
      {"/usr/bin", "/h/./a/../.local//bin/", "/usr/bin:/h/.local/bin"},
      {"/usr/bin", "//", "/usr/bin:/"},
      {"/usr/bin", "..", "/usr/bin:.."},
      // Empty PATH: the folder alone.
      {"", "/usr/local/bin/", "/usr/local/bin"},
      // Nothing to add.
      {"/usr/bin", "", "/usr/bin"},
      {"/usr/bin", ".", "/usr/bin"},
      {"/usr/bin", "./", "/usr/bin"},
      {"/usr/bin", "a/..", "/usr/bin"},
      {"", ".", ""},
      // Letter case counts on Linux.
      {"/Usr/Local/Bin", "/usr/local/bin", "/Usr/Local/Bin:/usr/local/bin"},
      // Empty entries match nothing and stay where they are.
      {"/usr/bin::", "/opt/x", "/usr/bin:::/opt/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=\"" + c.path + "\" folder=\"" + c.folder + "\"");
    EXPECT_EQ(appendUniquePathEntry(c.path, c.folder), c.want);
  }
}

TEST(ExtendPathTest, AppendsTheFoldersInOrderOnlyWhenMissing) {
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"", "/h", "/h/.npm-global/bin:/h/.local/bin:/usr/local/bin"},
      {"/usr/bin:/h/.npm-global/bin/", "/h", "/usr/bin:/h/.npm-global/bin/:/h/.local/bin:/usr/local/bin"},
      {"/usr/bin", "/h/", "/usr/bin:/h/.npm-global/bin:/h/.local/bin:/usr/local/bin"},
      // Home unknown: only the system folder, and never twice.
      {"/usr/bin", std::nullopt, "/usr/bin:/usr/local/bin"},
      {"/usr/local/bin:/usr/bin", std::nullopt, "/usr/local/bin:/usr/bin"},
      {"/usr/local/bin:/usr/bin", "", "/usr/local/bin:/usr/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=\"" + c.path + "\" home=" + c.home.value_or("(none)"));
    EXPECT_EQ(extendPath(c.path, c.home), c.want);
  }
}

}  // namespace
}  // namespace kelvanto::shellenv
