// Spacing, broken unit math and reference lists.
#include "ingest/markdown_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvanto::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MarkdownCleanup, EmptyLineRuns) {
  // Seven line breaks shrink to three, that is two empty lines, and the outer white space goes.
  EXPECT_EQ(cleanupMarkdownSpacing("\n a\n\n\n\n\n\n\nb \n"), "a\n\n\nb");
  // Three line breaks are the longest run left untouched.
  EXPECT_EQ(cleanupMarkdownSpacing("a\n\n\nb"), "a\n\n\nb");
  // No four line feeds touch here until the CRLF pairs are rewritten, so this fails if the squeeze
  // runs first.
  EXPECT_EQ(cleanupMarkdownSpacing("a\r\n\r\n\r\n\r\n\r\nb"), "a\n\n\nb");
}

// Covers a dollar sign missing in front, misplaced behind the unit, or lacking a blank after it,
// along with inputs that must come back unchanged.
TEST(MarkdownCleanup, BrokenUnitMath) {
  struct Case {
    std::string in, want;
  };
  // In the two-unit case the first pass consumes the "m" of the second "mL" as the following
  // character, and the "L" left over is not at a word boundary. The second pass repairs it. The
  // prices stay because no exponent follows their dollar signs.
  const std::vector<Case> cases = {
      {"rate 100 s$^{-1}$ and", "rate 100 $s^{-1}$ and"},
      {"in mL$^{-1}", "in $mL^{-1}$"},
      {"in $s^{-1}$ here", "in $s^{-1}$ here"},  // already well-formed
      {"mL$^{-1}HUVECs", "$mL^{-1}$ HUVECs"},
      {"10 mg mL$^{-1})", "10 mg $mL^{-1}$)"},
      {"5 mg mL$^{-1}μg", "5 mg $mL^{-1}$μg"},
      {"5 °C min^{-1}$ ramp", "5 °C $min^{-1}$ ramp"},
      {"at least10^8$ cells", "at least $10^8$ cells"},
      {"10^8$ copies", "$10^8$ copies"},
      {"$mL^{-1}$HUVECs were", "$mL^{-1}$ HUVECs were"},
      {"40 ng mL$^{-1}HUVECs", "40 ng $mL^{-1}$ HUVECs"},
      {"mg$^{-1}$mL$^{-1}$ x", "$mg^{-1}$$mL^{-1}$ x"},  // second unit in a later pass
      {"cost $5 and $6", "cost $5 and $6"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeBrokenUnitMathMarkdown(c.in), c.want) << c.in;
  EXPECT_TRUE(isUnitMathBoundary(0));
  EXPECT_TRUE(isUnitMathBoundary(U'μ'));
  // A digit or a dollar sign does not count as the end of a unit.
  EXPECT_FALSE(isUnitMathBoundary('7'));
  EXPECT_FALSE(isUnitMathBoundary('$'));
}

// A paragraph is cut only where at least two markers form a plausible run; otherwise it comes back
// whole.
TEST(MarkdownCleanup, InlineReferenceEntries) {
  struct Case {
    std::string paragraph;
    std::vector<std::string> want;
  };
  // "[1] Alpha. [2] Beta." stays whole because no year, DOI or link follows the second marker.
  // From [1] to [5] the step is 4, above the limit of 3. Blank input gives no entries, not one
  // empty entry.
  const std::vector<Case> cases = {
      {"[1] Smith J. Nature, 2019. [2] Doe K. Cell 2020; 10:1-5. [3] Roe P. Third, doi:10.1/x",
       {"[1] Smith J. Nature, 2019.", "[2] Doe K. Cell 2020; 10:1-5.", "[3] Roe P. Third, doi:10.1/x"}},
      {"[1] Alpha. [2] Beta.", {"[1] Alpha. [2] Beta."}},
      // The year in the third entry lies within 420 bytes of the second marker.
      {"[1] Alpha. [2] Beta. [3] Gamma 2001.", {"[1] Alpha.", "[2] Beta.", "[3] Gamma 2001."}},
      {"[1] A 2019. [5] B 2020.", {"[1] A 2019. [5] B 2020."}},
      {"Smith J, 2019. [2] Jones, 2020. [3] Roe, 2021.",
       {"Smith J, 2019.", "[2] Jones, 2020.", "[3] Roe, 2021."}},
      {"1. A 2001. 2) B 2002.", {"1. A 2001. 2) B 2002."}},  // styles differ
      {"  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitInlineReferenceEntries(c.paragraph), c.want) << c.paragraph;
  // Number 0 is skipped, which leaves a single marker, too few for a list.
  EXPECT_THAT(referenceMarkerCandidates("[0] x 2001. [1] y 2002."), IsEmpty());
}

// Expected texts show the whole output, so they also pin which lines pass through untouched.
TEST(MarkdownCleanup, ReferenceSections) {
  struct Case {
    std::string name, in, want;
  };
  // The plain label counts as level 1, so the level 2 heading below it does not end the section.
  // In the Appendix case both headings have level 2, so "x" and "y" stay on separate lines instead
  // of being joined.
  const std::vector<Case> cases = {
      {"run-together paragraph",
       "## References\n[1] Smith J. Nature, 2019. [2] Doe K. Cell 2020; 10:1-5. [3] Roe P. Third, doi:10.1/x",
       "## References\n[1] Smith J. Nature, 2019.\n[2] Doe K. Cell 2020; 10:1-5.\n[3] Roe P. Third, doi:10.1/x"},
      {"wrapped paren entry", "## References\n12) Lee, 2018, J.\nwrapped line",
       "## References\n12. Lee, 2018, J. wrapped line"},
      {"empty lines squeezed", "# Bibliography\n1. A, 2001.\n\n\n\n2. B, 2002.\n\n\n",
       "# Bibliography\n1. A, 2001.\n\n2. B, 2002."},
      {"plain label, deeper heading goes on",
       "References\n1. A, 2001.\n2. B, 2002.\n## Acknowledgements\nWe thank X.",
       "References\n1. A, 2001.\n2. B, 2002.\n## Acknowledgements\nWe thank X."},
      {"same-level heading ends the section", "## References\n1. A, 2001.\n## Appendix\nx\ny",
       "## References\n1. A, 2001.\n## Appendix\nx\ny"},
      {"bullets without numbers join", "## 参考文献\n- Smith 2020\n- Jones 2021", "## 参考文献\n- Smith 2020 - Jones 2021"},
      {"numbered heading word", "## 7. REFERENCES\n1) A 2001", "## 7. REFERENCES\n1. A 2001"},
      {"outside a section nothing changes", "Intro\n12) Lee\nwrapped", "Intro\n12) Lee\nwrapped"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeReferenceListMarkdown(c.in), c.want) << c.name;
  EXPECT_EQ(normalizeReferenceHeading(" 7. REFERENCES "), "references");
  // Colons and emphasis marks are kept, so neither this form nor the next equals a known reference
  // heading.
  EXPECT_EQ(normalizeReferenceHeading("References:"), "references:");
  EXPECT_EQ(normalizeReferenceHeading("**References**"), "**references**");
  // The two inner empty lines become one; those at the ends vanish.
  EXPECT_THAT(normalizeReferenceSectionLines({"", "a", "", "", "b", ""}), ElementsAre("a", "", "b"));
}

}  // namespace
}  // namespace kelvanto::ingest
