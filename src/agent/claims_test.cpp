/*
 * Pins down what the claim patterns match, through tables of texts that are mostly near misses and
 * boundary cases. Each table goes through the public helper functions rather than the raw
 * patterns, so the trimming of command addresses and the byte ranges of headings are covered as
 * well. A last test calls the helpers from several threads at once, since they share the compiled
 * patterns.
 */
#include "agent/claims.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvanto::agent {
namespace {

TEST(ClaimsTest, PatternTextsAreTheCompiledOnes) {
  EXPECT_EQ(completionClaimPattern().Pattern(), kCompletionClaimPattern);
  EXPECT_EQ(artifactClaimPattern().Pattern(), kArtifactClaimPattern);
  EXPECT_EQ(evidenceURLPattern().Pattern(), kEvidenceURLPattern);
  EXPECT_EQ(sourceHeadingPattern().Pattern(), kSourceHeadingPattern);
  // Equal addresses show that repeated calls return the same object.
  EXPECT_EQ(&completionClaimPattern(), &completionClaimPattern());  // compiled once
}

TEST(ClaimsTest, CompletionClaim) {
  struct Case {
    std::string text;
    bool match;
  };
  // Case is ignored, but the word form counts: "fixed" and "implemented" match, while "fix" and
  // "Implementation" do not.
  const std::vector<Case> cases = {
      {"All tests pass. Done.", true},
      {"DONE", true},
      {"Fixed the null check in parser.go", true},
      {"I have IMPLEMENTED the endpoint", true},
      {"The task was abandoned", true},  // found inside a longer word
      {"修改已完成，请查看", true},
      {"已修复登录问题", true},
      {"我已经修改了配置", true},
      {"按钮已添加到左侧", true},
      {"报告已生成", true},
      {"已删除临时文件", true},
      {"完成", false},  // every Chinese alternative starts with 已
      {"修改了配置", false},
      {"已经处理", false},
      {"I will fix it next", false},
      {"Implementation plan below", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasCompletionClaim(c.text), c.match) << c.text;
  }
}

TEST(ClaimsTest, ArtifactClaim) {
  struct Case {
    std::string text;
    bool match;
  };
  // The noun must come first with the verb after it on the same line. The gap may have any length,
  // including none, and the two words may be in different languages.
  const std::vector<Case> cases = {
      {"The report has been generated at /tmp/r.md", true},
      {"File saved.", true},
      {"ARTIFACT was CREATED", true},
      {"document updated", true},
      {"filewritten", true},  // no word boundaries
      {"报告已生成：/home/u/out/r.md", true},
      {"文件已保存到桌面", true},
      {"路径如下，产物已写入", true},
      {"The report, after a long review of every section, was finally written", true},
      {"文档 has been updated", true},
      {"The file is ready\nIt was generated yesterday", false},  // noun and verb on different lines
      {"generated the report", false},                           // verb before the noun
      {"文件已完成", false},
      {"saved", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasArtifactClaim(c.text), c.match) << c.text;
  }
}

TEST(ClaimsTest, EvidenceURL) {
  struct Case {
    std::string text;
    std::optional<std::string> url;      // first match as the evidence records take it
    std::optional<std::string> command;  // the shell-command form
  };
  // The two expected values differ only where the address ends in punctuation. In the row with the
  // long tail, thirteen characters are stripped one at a time, ASCII and full-width alike, until
  // the "a" stops the loop. A closing bracket is not among them and stays, and a pipe does not end
  // an address, so "|jq" is still part of it.
  const std::vector<Case> cases = {
      {"see https://example.com/a?b=1, then", "https://example.com/a?b=1,", "https://example.com/a?b=1"},
      {"curl -sL http://x.test/p.json|jq .", "http://x.test/p.json|jq", "http://x.test/p.json|jq"},
      {"<a href=\"https://x.test/q\">", "https://x.test/q", "https://x.test/q"},
      {"'https://x.test/s'", "https://x.test/s", "https://x.test/s"},
      {"<https://x.test/t>", "https://x.test/t", "https://x.test/t"},
      {"HTTPS://x.test", std::nullopt, std::nullopt},  // the scheme is case-sensitive
      {"ftp://x.test/file", std::nullopt, std::nullopt},
      {"https:// x", std::nullopt, std::nullopt},
      {"来源：https://x.test/新闻。", "https://x.test/新闻。", "https://x.test/新闻"},
      {"open https://x.test/a.!?;:\\，。；：、！？\tnext", "https://x.test/a.!?;:\\，。；：、！？",
       "https://x.test/a"},
      {"two: http://a.test/1 and https://b.test/2", "http://a.test/1", "http://a.test/1"},
      {"https://x.test/a)", "https://x.test/a)", "https://x.test/a)"},
      {"https://x.test/\u00e9\u3000more", "https://x.test/\u00e9\u3000more",
       "https://x.test/\u00e9\u3000more"},  // only ASCII white space ends the address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FirstEvidenceURL(c.text), c.url);
    EXPECT_EQ(FirstCommandURL(c.text), c.command);
  }
}

TEST(ClaimsTest, SourceHeading) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // the matched texts
  };
  // The blanks allowed after a heading include line feeds. In "## Sources\n\n- [S1] x" the match
  // takes the first line feed and stops before the second, where a line ends; it cannot take both,
  // because the list item follows. At most one colon is accepted, so a doubled one fails.
  const std::vector<Case> cases = {
      {"## Sources:", {"## Sources:"}},
      {"参考资料：", {"参考资料："}},
      {"references", {"references"}},
      {"REFERENCES  ", {"REFERENCES  "}},
      {"   ###### 来源", {"   ###### 来源"}},
      {"#来源 :", {"#来源 :"}},
      // "$" stops before the line feed; the leading \s{0,3} may start on the blank line above
      {"Answer text.\n\n### 证据来源\n- [S1] https://x.test\n", {"\n### 证据来源"}},
      {"## Sources\n\n- [S1] x", {"## Sources\n"}},
      {"Sources: https://x.test", {}},  // the list continues on the heading line
      {"    Sources", {}},              // four blanks
      {"####### Sources", {}},          // seven '#'
      {"## Source", {}},
      {"See the sources", {}},
      {"来源：：", {}},
      {"# 资料来源\n中间\n引用来源：", {"# 资料来源", "引用来源："}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    // The helper returns begin and end offsets in bytes, so the length is their difference; this
    // also holds for the Chinese headings, whose characters take several bytes.
    for (auto [b, e] : SourceHeadingMatches(c.text)) got.emplace_back(c.text.substr(b, e - b));
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ClaimsTest, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  // Threads only count failures here, and the single assertion runs after the join. The counter is
  // atomic because all four may raise it.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!HasCompletionClaim("已完成")) wrong++;
        if (HasArtifactClaim("file\nsaved")) wrong++;
        // An empty optional compares unequal to a text, so a missed address is counted as wrong
        // just like a badly trimmed one.
        if (FirstCommandURL("x https://a.test/b.") != "https://a.test/b") wrong++;
        if (SourceHeadingMatches("x\n## Sources\n").size() != 1) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelvanto::agent
