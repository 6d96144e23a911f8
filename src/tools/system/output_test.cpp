#include "tools/system/output.h"

#include <gtest/gtest.h>

namespace kelvanto::tools::system {
namespace {

TEST(LimitedBuffer, KeepsTheCapAndMarksTheCut) {
  LimitedBuffer b(10);
  b.Write(std::string(60, 'a'));
  b.Write(std::string(40, 'b'));  // dropped, the command runs on
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Text(), std::string(10, 'a') + "\n...[truncated]");

  LimitedBuffer exact(4);
  exact.Write("ab");
  exact.Write("cd");
  EXPECT_FALSE(exact.Truncated()) << "exactly the cap is not a cut";
  EXPECT_EQ(exact.Text(), "abcd");

  // Chinese text cut inside a character: the partial character goes, the rest stays UTF-8
  // (and is not mistaken for GBK by the cleaning).
  LimitedBuffer chinese(10);
  chinese.Write("你好世界");  // 12 bytes
  EXPECT_EQ(chinese.Text(), "你好世\n...[truncated]");
  EXPECT_EQ(cleanCommandOutputForRuntime(chinese.Text()), "你好世\n...[truncated]");

  LimitedBuffer none(0);  // a cap below 1 keeps nothing and flags nothing
  none.Write("hello");
  EXPECT_FALSE(none.Truncated());
  EXPECT_EQ(none.Text(), "");
}

TEST(CleanCommandOutput, DecodesGBK) {
  // "你好，世界" and "中文" in GBK.
  const std::string gbk = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7 \xD6\xD0\xCE\xC4";
  EXPECT_EQ(cleanCommandOutputForRuntime("  " + gbk + "\r\n"), "你好，世界 中文");
  // Valid UTF-8 is left alone; bytes that are neither UTF-8 nor GBK come back unchanged.
  EXPECT_EQ(decodeGBKIfNeeded("héllo 你好"), "héllo 你好");
  EXPECT_EQ(decodeGBKIfNeeded("ok \xFF\xFF"), "ok \xFF\xFF");
  EXPECT_EQ(decodeGBKIfNeeded(""), "");
}

TEST(CleanCommandOutput, CappedOutputKeepsItsEncoding) {
  // "你好，世界" in GBK: 10 bytes, each character two, the last byte of "世" is 0xC0.
  const std::string gbk = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";
  const struct {
    int64_t cap;
    std::string output;
    std::string cleaned;  // without the marker
  } cases[] = {
      {10, "你好世界", "你好世"},                   // UTF-8 cut inside a character: the part goes
      {3, "a😀", "a"},                              // inside a four-byte character
      {8, gbk, "你好，世"},                         // GBK cut on a character boundary, last byte 0xC0
      {6, gbk, "你好，"},                           // last byte 0xAC
      {7, gbk, "\xC4\xE3\xBA\xC3\xA3\xAC\xCA"},  // GBK cut inside a character: neither, unchanged
      {4, "\xFF" "ab" "\xC3\xA9", "\xFF" "ab" "\xC3"},  // not UTF-8 before the cut: nothing dropped
  };
  for (const auto& c : cases) {
    LimitedBuffer b(c.cap);
    b.Write(c.output);
    ASSERT_TRUE(b.Truncated()) << c.cleaned;
    EXPECT_EQ(cleanCommandOutputForRuntime(b.Text()), c.cleaned + "\n...[truncated]") << c.cap;
  }
}

constexpr const char* kCLIXMLWithErrors =
    "#< CLIXML\r\n"
    R"(<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/powershell/2004/04">)"
    R"(<Obj S="progress" RefId="0"><TN RefId="0"><T>System.Management.Automation.PSCustomObject</T></TN>)"
    R"(<MS><I64 N="SourceId">1</I64><PR N="Record"><AV>Preparing modules for first use.</AV><AI>0</AI></PR></MS></Obj>)"
    R"(<S S="Error">Get-Item : Cannot find path &apos;C:\nope&apos; because it does not exist._x000D__x000A_</S>)"
    R"(<S S="Error">At line:1 char:1_x000D__x000A_+ Get-Item C:\nope_x000D__x000A_</S>)"
    R"(<S S="Error">    + CategoryInfo : ObjectNotFound: (C:\nope:String) [Get-Item], ItemNotFoundException_x000D__x000A_</S>)"
    "</Objs>";

TEST(CleanCommandOutput, ReducesCLIXMLToItsErrorLines) {
  EXPECT_EQ(cleanCommandOutputForRuntime(kCLIXMLWithErrors),
            "Get-Item : Cannot find path 'C:\\nope' because it does not exist.\n"
            "At line:1 char:1\n"
            "+ Get-Item C:\\nope\n"
            "+ CategoryInfo : ObjectNotFound: (C:\\nope:String) [Get-Item], ItemNotFoundException");

  const std::string progress_only =
      "#< CLIXML\n"
      R"(<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/powershell/2004/04"><Obj S="progress" RefId="0">)"
      R"(<MS><PR N="Record"><AV>正在准备首次使用模块。</AV></PR></MS></Obj></Objs>)";
  EXPECT_EQ(cleanCommandOutputForRuntime(progress_only), "");

  // Output that is not CLIXML passes through, only trimmed.
  EXPECT_EQ(cleanCommandOutputForRuntime("\n  build ok\n  2 warnings \n"), "build ok\n  2 warnings");
}

TEST(CleanCommandOutput, LeavesTabSeparatedTextAlone) {
  // "\temp" is the damaged form of a Windows folder name; in Linux output it is a column.
  EXPECT_EQ(cleanCommandOutputForRuntime("id\temployee\n1\tmp3"), "id\temployee\n1\tmp3");
}

TEST(CLIXMLProgressLine, Recognition) {
  EXPECT_TRUE(isPowerShellCLIXMLProgressLine("#< CLIXML"));
  EXPECT_TRUE(isPowerShellCLIXMLProgressLine(
      R"(<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/powershell/2004/04"><Obj S="progress" RefId="0">)"));
  EXPECT_FALSE(isPowerShellCLIXMLProgressLine(
      R"(<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/powershell/2004/04"><S>text</S>)"));
  EXPECT_FALSE(isPowerShellCLIXMLProgressLine(R"(<Obj S="progress">)"));
}

TEST(DisplayPath, RepairsEscapesAndUsesSlashes) {
  EXPECT_EQ(displayPathForToolResult("  C:\\Users\\me\\a.txt "), "C:/Users/me/a.txt");
  EXPECT_EQ(displayPathForToolResult("C:\\work\temp\new.md"), "C:/work/temp/new.md");
  EXPECT_EQ(displayPathForToolResult("/home/me/out/report.html"), "/home/me/out/report.html");
  EXPECT_EQ(displayPathForToolResult("   "), "");
}

}  // namespace
}  // namespace kelvanto::tools::system
