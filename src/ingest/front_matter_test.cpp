// The fixed front matter: writing, reading back (also freer model output), merge rules and
// the preamble step.
#include "ingest/front_matter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvanto::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The input mixes separators on purpose. "and" parts Doe from Roe while the commas inside names
// stay; the keywords split into a, b, A and c, and A falls out as a repeat of a. The article type
// must not show up in the output.
TEST(FrontMatter, WritesTheFixedLayout) {
  MarkdownMetadata m{.title = "A < B & C",
                     .authors = "Smith, J.; Doe, K. and Roe, P.",
                     .journal = "J. Ex.",
                     .doi = "10.1000/XYZ",
                     .keywords = "a, b; A | c",
                     .publisher = "Press",
                     .articleType = "review",
                     .publishedAt = "2020-01-05",
                     .abstract = "Line \"one\"\nand \\alpha"};
  EXPECT_EQ(buildFixedMarkdownFrontMatter(m),
            "---\n"
            "title: \"A \\u003c B \\u0026 C\"\n"
            "authors:\n  - \"Smith, J.\"\n  - \"Doe, K.\"\n  - \"Roe, P.\"\n"
            "doi: \"https://doi.org/10.1000/xyz\"\n"
            "journal: \"J. Ex.\"\n"
            "publisher: \"Press\"\n"
            "published_at: \"2020-01-05\"\n"
            "abstract: \"Line \\\"one\\\"\\nand \\\\alpha\"\n"
            "keywords:\n  - \"a\"\n  - \"b\"\n  - \"c\"\n"
            "---");
  // Read back, every value is what was written (the DOI in its URL form).
  const MarkdownMetadata back = parseMarkdownFrontMatterMetadata(splitMarkdownFrontMatter(
      buildFixedMarkdownFrontMatter(m) + "\n\nbody").front_matter);
  EXPECT_EQ(back.title, "A < B & C");
  EXPECT_EQ(back.authors, "Smith, J.; Doe, K.; Roe, P.");
  EXPECT_EQ(back.doi, "https://doi.org/10.1000/xyz");
  EXPECT_EQ(back.keywords, "a; b; c");
  // Covers the quotes, the line break and the backslash, each escaped on writing and decoded again
  // on reading.
  EXPECT_EQ(back.abstract, m.abstract);
  EXPECT_EQ(back.articleType, "");

  EXPECT_EQ(buildFixedMarkdownFrontMatter({}), "");
  EXPECT_EQ(buildFixedMarkdownFrontMatter({.articleType = "review"}), "");
  // Two spaces are not empty, so the key is written, but yamlQuoted trims the value to "".
  EXPECT_EQ(buildFixedMarkdownFrontMatter({.title = "  "}), "---\ntitle: \"\"\n---");
}

TEST(FrontMatter, QuotingAndDOI) {
  // The outer spaces are trimmed, the tab has a short escape, 0x01 has none and takes the
  // four-digit form, and U+2028 is escaped although JSON would allow it raw.
  EXPECT_EQ(yamlQuoted(" a\tb\x01\u2028c "), R"("a\tb\u0001\u2028c")");
  // A lone 0xff is not valid UTF-8 and becomes the replacement character before quoting.
  EXPECT_EQ(yamlQuoted("caf\xff"), "\"caf\uFFFD\"");
  // Multi-byte characters are copied as they are; only ">" is escaped.
  EXPECT_EQ(yamlQuoted("中文>"), R"("中文\u003e")");
  struct Case {
    std::string in, want;
  };
  // Bare and "doi:" forms become resolver URLs, a URL keeps its case, and blank input stays empty.
  // The pair of quotes has nothing left after normalizing, so it is returned unchanged.
  for (const Case& c : std::vector<Case>{{"10.1000/XYZ", "https://doi.org/10.1000/xyz"},
                                         {"doi:10.1/abc", "https://doi.org/10.1/abc"},
                                         {"HTTPS://Doi.org/10.1/ABC", "HTTPS://Doi.org/10.1/ABC"},
                                         {" ", ""},
                                         {"\"\"", "\"\""}}) {
    EXPECT_EQ(markdownDOIURL(c.in), c.want) << c.in;
  }
}

TEST(FrontMatter, TolerantReader) {
  struct Case {
    std::string name, front_matter;
    MarkdownMetadata want;
  };
  // Each case is one freedom the reader allows. In "inline list" the same brackets give one author
  // entry, "Ann, Bo", but three keywords. In "unbalanced quotes" the last quote is trimmed as an
  // outer one, which leaves its backslash behind, while the inner \" is unescaped. In "keys
  // folded" the last two lines have no usable key and are skipped.
  const std::vector<Case> cases = {
      {"item lines", "authors:\n  - \"X\"\n\n  - Y\ntitle: T", {.title = "T", .authors = "X; Y"}},
      {"empty list then items", "Authors: []\n- A\n- B", {.authors = "A; B"}},
      {"inline list", "keywords: [a, b, 'c']\nauthor: [Ann, Bo]", {.authors = "Ann, Bo", .keywords = "a; b; c"}},
      {"block abstract", "abstract: |\n  first\n\n  second\njournal: J", {.journal = "J", .abstract = "first\n\nsecond"}},
      {"folded abstract", "abstract: >\n\tone\nx: y", {.abstract = "one"}},
      {"empty abstract value", "abstract:\n  only\n\n", {.abstract = "only"}},
      {"blank block", "abstract: |\n  \n\ntitle: t", {.title = "t"}},
      {"null title", "title: null\ndoi: ~", {}},
      {"single quotes", "title: 'It''s'", {.title = "It''s"}},
      {"escaped quotes", R"(title: \"quoted\" word)", {.title = "\"quoted\" word"}},
      {"unbalanced quotes", R"(title: a \"b\")", {.title = "a \"b\\"}},
      {"keys folded, later wins", "TITLE: one\nPublication Date: 2020\ntitle: two\n: x\nno colon",
       {.title = "two", .publishedAt = "2020"}},
      {"comments and stray items", "# c\n- x: y\nkey words: k1、k2", {.keywords = "k1; k2"}},
  };
  // Compares whole structs, so a value that lands in a wrong field fails as well.
  for (const Case& c : cases) EXPECT_EQ(parseMarkdownFrontMatterMetadata(c.front_matter), c.want) << c.name;

  // After the separators are mapped the text is "a;b, c;c ; A": the comma stays without
  // split_commas, and A is dropped as a repeat of a.
  EXPECT_THAT(splitMetadataList("a and b, c；c | A", false), ElementsAre("a", "b, c", "c"));
  // Neither name is cut, as the "and" inside them has no white space around it.
  EXPECT_THAT(splitMetadataList("Anderson; Band", true), ElementsAre("Anderson", "Band"));
  EXPECT_THAT(splitMetadataList(" ", true), IsEmpty());
  EXPECT_EQ(yamlScalarValue("[ \"x\" ]"), "x");
}

TEST(FrontMatter, Splitting) {
  // One input for several allowances: a blank line before the block, Windows line breaks, "..." as
  // the closing line and blank lines around the body.
  auto s = splitMarkdownFrontMatter("\r\n---\r\ntitle: x\r\n...\r\n\r\nBody\r\n");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.front_matter, "title: x");
  EXPECT_EQ(s.body, "Body");
  auto open = splitMarkdownFrontMatter("---\ntitle: x\nno close");
  EXPECT_FALSE(open.found);
  EXPECT_EQ(open.body, "---\ntitle: x\nno close");
  // A lone "---" has no line break after it, so it does not open a block.
  EXPECT_FALSE(splitMarkdownFrontMatter("---").found);
}

TEST(FrontMatter, MergeAndOverlay) {
  // The DOI is blank but not empty, which is where the two rules differ: merge leaves it alone,
  // and overlay replaces it with D. The blank title in the overlay must not erase T.
  MarkdownMetadata t{.title = "T", .doi = " "};
  mergeMarkdownMetadata(t, {.title = "X", .journal = "J", .doi = "D"});
  EXPECT_EQ(t, (MarkdownMetadata{.title = "T", .journal = "J", .doi = " "}));
  overlayMarkdownMetadata(t, {.title = " ", .journal = "K", .doi = "D"});
  EXPECT_EQ(t, (MarkdownMetadata{.title = "T", .journal = "K", .doi = "D"}));
}

TEST(FrontMatter, PreambleStep) {
  // The caller's metadata beats the document's own front matter, which beats the body.
  const std::string doc =
      "---\ntitle: Own\njournal: Own J\n---\n# Heading\n\nAbstract\n\nText.\n\n\n\n\nKeywords: k1; k2\nJournal: Body J";
  // The title comes from the caller, the journal from the front matter although the body names
  // another, and abstract and keywords from the body. The clean-up also shortens the five line
  // breaks before "Keywords" to three.
  const std::string out = ensureMarkdownMetadataPreambleWithMetadata(doc, {.title = "Given"});
  EXPECT_EQ(out,
            "---\ntitle: \"Given\"\njournal: \"Own J\"\nabstract: \"Text.\"\nkeywords:\n  - \"k1\"\n  - \"k2\"\n---\n\n"
            "# Heading\n\nAbstract\n\nText.\n\n\nKeywords: k1; k2\nJournal: Body J");
  // Idempotent, also for an abstract with LaTeX backslashes.
  const std::string latex = ensureMarkdownMetadataPreambleWithMetadata("# T\n\nAbstract\n\n$\\alpha \\nabla$ x\n", {});
  std::string again = latex;
  // Each round feeds the last output back in, so a backslash gained or lost on any pass would show
  // in the comparison.
  for (int i = 0; i < 3; ++i) again = ensureMarkdownMetadataPreambleWithMetadata(again, {});
  EXPECT_EQ(again, latex);
  EXPECT_EQ(extractMarkdownMetadata(latex).abstract, "$\\alpha \\nabla$ x");

  // Nothing known: the cleaned body alone.
  EXPECT_EQ(ensureMarkdownMetadataPreambleWithMetadata("  plain words\n\n\n\n\nmore ", {}), "plain words\n\n\nmore");
  // Only an article type: no front matter either.
  EXPECT_EQ(ensureMarkdownMetadataPreambleWithMetadata("A review article here", {}), "A review article here");
  // An unclosed "---" stays in the body.
  EXPECT_EQ(ensureMarkdownMetadataPreambleWithMetadata("---\n# T\nx", {}), "---\ntitle: \"T\"\n---\n\n---\n# T\nx");
  // title: null falls back to the first heading.
  EXPECT_EQ(ensureMarkdownMetadataPreambleWithMetadata("---\ntitle: null\n---\n## Real", {}),
            "---\ntitle: \"Real\"\n---\n\n## Real");
  // An empty front matter followed by a "---" block: that block is body, on every pass.
  for (const char* doc : {"---\n---\n---\ntitle: x\n---\nbody", "---\n\n...\n---\ntitle: x\n...\nbody"}) {
    // No field is known here, and the remaining body opens with a block of its own. An empty "---"
    // pair is therefore written before it, and the next read closes at that pair with an empty
    // front matter instead of taking title: x.
    const std::string once = ensureMarkdownMetadataPreambleWithMetadata(doc, {});
    EXPECT_EQ(splitMarkdownFrontMatter(once).front_matter, "") << doc;
    EXPECT_EQ(extractMarkdownMetadata(once).title, "") << doc;
    EXPECT_EQ(ensureMarkdownMetadataPreambleWithMetadata(once, {}), once) << doc;
  }
  // An empty front matter before a plain body is dropped.
  EXPECT_EQ(ensureMarkdownMetadataPreambleWithMetadata("---\n---\nplain", {}), "plain");
}

TEST(FrontMatter, ExtractMetadata) {
  // The title is not given, so it comes from the "# Paper" heading.
  const std::string doc = ensureMarkdownMetadataPreambleWithMetadata(
      "# Paper\n\nA research article.", {.authors = "Ann; Bo", .doi = "10.5555/ABC", .publishedAt = "2021-03-05"});
  const MarkdownMetadata m = extractMarkdownMetadata(doc);
  EXPECT_EQ(m.title, "Paper");
  EXPECT_EQ(m.authors, "Ann; Bo");
  // The DOI reads back in the URL form that was written, not as the caller passed it.
  EXPECT_EQ(m.doi, "https://doi.org/10.5555/abc");
  EXPECT_EQ(m.publishedAt, "2021-03-05");
  // The type has no key in the front matter, so it is worked out from the body on each read.
  EXPECT_EQ(m.articleType, "research");
}

}  // namespace
}  // namespace kelvanto::ingest
