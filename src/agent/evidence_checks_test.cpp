/*
 * Checks the citation, uncertainty, source-list and heading rules with small tables of answers.
 * Most ledgers come from ledgerOf, which runs real records through appendEvidence so that they
 * carry the numbers S1 and S2 the answers cite. The citation test also builds one by hand, to
 * reach S10 without going through the append rules.
 */
#include "agent/evidence_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvanto::agent {
namespace {

EvidenceLedger ledgerOf(std::vector<std::string> urls) {
  std::vector<Evidence> records;
  for (std::string& u : urls) {
    Evidence e;
    e.SourceURL = std::move(u);
    // Reads the address from the record because `u` has just been moved from. It also gives each
    // address an excerpt of its own.
    e.Excerpt = "excerpt of " + e.SourceURL;
    records.push_back(std::move(e));
  }
  return appendEvidence({}, records, "2026-05-01T10:00:00+08:00");
}

TEST(EvidenceChecksTest, Citations) {
  const EvidenceLedger two = ledgerOf({"https://a.example/x", "https://b.example/y"});
  EvidenceLedger ten_up;  // S1 and S10, with addresses that no answer below mentions
  // Aggregate initialisation fills ID and then SourceURL by position, so a change in the field
  // order of Evidence would break these records.
  for (int i = 1; i <= 10; ++i) ten_up.push_back(Evidence{"S" + std::to_string(i), "https://s" + std::to_string(i) + ".example/"});
  const EvidenceLedger only_s1 = {ten_up[0]};
  struct Case {
    std::string name;
    std::string text;
    // Points at ledgers declared above in the test body, which outlive the table.
    const EvidenceLedger* ledger;
    bool want;
  };
  const std::vector<Case> cases = {
      {"bracketed S2", "金价上涨了 [S2]。", &two, true},
      {"only S3", "金价上涨了 [S3]。", &two, false},
      {"bare S1 without brackets", "see S1", &two, false},
      {"address cited", "来自 https://b.example/y 的数据", &two, true},
      {"S1 is not inside S10", "见 [S10]", &only_s1, false},
      {"S10 itself", "见 [S10]", &ten_up, true},
      {"S1 next to S10", "见 [S10][S1]", &only_s1, true},
      {"blank text", "  ", &two, false},
  };
  for (const auto& c : cases) EXPECT_EQ(finalHasValidEvidenceCitation(c.text, *c.ledger), c.want) << c.name;
}

TEST(EvidenceChecksTest, EvidencePolicy) {
  const EvidenceLedger two = ledgerOf({"https://a.example/x", "https://b.example/y"});
  const EvidenceLedger none;
  EXPECT_TRUE(finalSatisfiesEvidencePolicy("结论如下 [S1]", two));
  EXPECT_FALSE(finalSatisfiesEvidencePolicy("结论如下", two));
  // Passes without a citation although the ledger has records: "证据不足" alone is enough.
  EXPECT_TRUE(finalSatisfiesEvidencePolicy("这一点证据不足，无法给出结论。", two));
  EXPECT_FALSE(finalSatisfiesEvidencePolicy("结论如下 [S1]", none));  // nothing to cite
  EXPECT_TRUE(finalSatisfiesEvidencePolicy("I CANNOT CONFIRM this.", none));
  EXPECT_TRUE(finalHasUncertaintyMarker("  Insufficient Evidence so far "));
  // Shares "确认" with several markers but holds none of them whole.
  EXPECT_FALSE(finalHasUncertaintyMarker("已确认"));
}

TEST(EvidenceChecksTest, SourceListPolicy) {
  const EvidenceLedger two = ledgerOf({"https://a.example/x", "https://b.example/y"});
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"heading and a cited bullet", "金价上涨。\n\n来源：\n- [S1] 某网站", true},
      {"markdown heading, address", "Answer.\n\n## Sources\n- https://b.example/y\n", true},
      {"citation only under a later heading", "Answer.\n\n## Sources\n- none\n\n# Appendix\n[S1]", false},
      {"citation before the heading only", "Answer [S1].\n\n## Sources\n- see above", false},
      {"second sources section cites", "## 参考资料\n- none\n# Other\n## References\n- [S2]", true},
      {"no heading", "Answer [S1]", false},
      {"heading words inside a line", "The sources are [S1]", false},
      {"empty", "  ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finalHasSourceList(c.text, two), c.want) << c.name;
    // The policy can share the expected value only because `two` is not empty and no text in the
    // table holds an uncertainty marker. A new case with such a marker would need its own check.
    EXPECT_EQ(finalSatisfiesToolSourceListPolicy(c.text, two), c.want) << c.name;
  }
  // An empty ledger always satisfies the source-list check; uncertainty does too.
  EXPECT_TRUE(finalSatisfiesToolSourceListPolicy("no sources at all", {}));
  EXPECT_TRUE(finalSatisfiesToolSourceListPolicy("未查到相关信息", two));
}

TEST(EvidenceChecksTest, NextMarkdownHeadingIndex) {
  // "a\n" and "b\n" take bytes 0 to 3. The result is 4, the start of the heading's line, and not
  // 6, where the "#" stands after two blanks.
  EXPECT_EQ(nextMarkdownHeadingIndex("a\nb\n  # c\n# d"), 4);
  EXPECT_EQ(nextMarkdownHeadingIndex("# first"), 0);
  EXPECT_EQ(nextMarkdownHeadingIndex("no heading\nhere"), -1);
  EXPECT_EQ(nextMarkdownHeadingIndex(""), -1);
}

}  // namespace
}  // namespace kelvanto::agent
