/*
 * Feeds damaged and ordinary strings through the repair and compares the whole result, covering
 * the known names as well as text that must stay unchanged.
 */
#include "tools/system/path_escapes.h"

#include <gtest/gtest.h>

namespace kelvanto::tools::system {
namespace {

TEST(RepairDecodedWindowsPathEscapes, RestoresTheKnownFolderNames) {
  const struct {
    std::string damaged, repaired;
  } cases[] = {
      {"C:\\data\file.txt", "C:\\data\\file.txt"},
      {"C:\new", "C:\\new"},
      {"D:\notes", "D:\\notes"},
      {"C:\reports", "C:\\reports"},
      {"C:\review", "C:\\review"},
      {"C:\tasks", "C:\\tasks"},
      {"C:\temp\tmp", "C:\\temp\\tmp"},
      {"C:\\Users\\me\ta.txt", "C:\\Users\\me\ta.txt"},  // a tab before other letters stays
      {"line one\nline two", "line one\nline two"},
      {"\n\new", "\n\\new"},  // one pass, no overlap
      {"", ""},
  };
  // In the "\n\new" case the first line feed matches no pair and is copied alone.
  for (const auto& c : cases) EXPECT_EQ(repairDecodedWindowsPathEscapes(c.damaged), c.repaired) << c.damaged;
}

}  // namespace
}  // namespace kelvanto::tools::system
