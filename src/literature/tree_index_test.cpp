// The heading-tree index on a real database: rebuilt on upsert, searched, read by id, and
// switched off.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "literature/test_util.h"

namespace kelvanto::literature {
namespace {

using testing::LibraryTest;

// Stores papers with Put and checks what TreeSearch and GetNode give back, so tree building,
// stored rows and queries are tested as one path. Steps within a test depend on each other: a
// later Put with the same ID replaces the paper, and the switch and options stay set until
// changed. The sample text uses "augers" and "third" in one section each, so a search for either
// word points to a known node. The NodeSnippet test needs no database.
constexpr const char* kMarkdown =
    "# Soil carbon under drought\n"
    "Intro text.\n"
    "## 2. Materials and Methods\n"
    "Plots were sampled with augers.\n"
    "## Results\n"
    "Carbon fell by a third.\n"
    "### Table 2 Summary\n"
    "| a | b |\n|---|---|\n| 1 | 2 |\n";

class TreeIndexTest : public LibraryTest {};

TEST_F(TreeIndexTest, UpsertStoresTheTreeAndSearchFindsItsNodes) {
  // The blank lines around the text test the trimming, and the two different DOIs test which one
  // reaches the root node.
  Put({.ID = "p1", .Title = "Soil", .DOI = "10.1/x", .ContentMarkdown = std::string("\n\n") + kMarkdown + "\n",
       .Metadata = base::Json{{"pages", 12}, {"open", true}, {"tags", {"a", "b"}}, {"doi", " 10.9/meta "}}});
  auto hits = lib_->TreeSearch(ctx_, "augers", 10);
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  const TreeSearchResult& h = (*hits)[0];
  EXPECT_EQ(h.Node.Kind, "methods");
  EXPECT_EQ(h.Node.Path, "Soil > Soil carbon under drought > 2. Materials and Methods");
  // The heading is the third line of kMarkdown; counted with the two leading line breaks it would
  // be 5.
  EXPECT_EQ(h.Node.StartLine, 3);  // lines of the trimmed Markdown
  EXPECT_EQ(h.Node.EndLine, 4);
  EXPECT_EQ(h.Node.TextPreview, "Plots were sampled with augers.");
  EXPECT_EQ(h.Paper.ID, "p1");
  EXPECT_EQ(h.Paper.Title, "Soil");
  EXPECT_EQ(h.Why, std::vector<std::string>{"node_fts"});
  // Only the open range from 0 to 1 is checked, as the exact score depends on the bm25 rank.
  EXPECT_GT(h.Score, 0);
  EXPECT_LT(h.Score, 1);
  EXPECT_EQ(h.Snippet, "Plots were sampled with augers.");

  auto kinds = lib_->TreeSearch(ctx_, "Summary", 10);
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 2u);  // the heading and its parent, whose summary lists it
  // The order of the two hits is left open, so the table node is picked by its kind.
  const DocNode& table = (*kinds)[0].Node.Kind == "table" ? (*kinds)[0].Node : (*kinds)[1].Node;
  EXPECT_EQ(table.Kind, "table");
  EXPECT_EQ(table.Path, "Soil > Soil carbon under drought > Results > Table 2 Summary");

  // The root carries the paper's metadata as text; the padded id still finds it.
  auto root = lib_->GetNode(ctx_, "  " + h.Node.ParentID + "\n");
  ASSERT_TRUE(root && *root);
  // `root` holds the level 1 heading, the parent of the methods node; one more step up reaches the
  // document node, which has the paper's metadata. The heading's own metadata is the empty object
  // checked below.
  auto parent = lib_->GetNode(ctx_, (*root)->ParentID);
  ASSERT_TRUE(parent && *parent);
  const base::Json& meta = (*parent)->Metadata;
  EXPECT_EQ(meta.at("doi"), "10.9/meta");
  EXPECT_EQ(meta.at("pages"), "12");
  EXPECT_EQ(meta.at("open"), "true");
  EXPECT_EQ(meta.at("tags"), "[a b]");
  // The paper has no authors, yet the key is present with an empty text.
  EXPECT_EQ(meta.at("authors"), "");
  EXPECT_EQ((*parent)->Kind, "document");
  EXPECT_EQ((*root)->Metadata.get(), base::Json::object());
  // An unknown id is a successful read without a node, not an error.
  auto unknown = lib_->GetNode(ctx_, "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A rebuild keeps the ids; two words find nodes holding either.
  Put({.ID = "p1", .Title = "Soil", .ContentMarkdown = kMarkdown});
  // "augers" stands only under Methods and "third" only under Results, so two hits show that one
  // matching word is enough. Their order is not fixed, hence the test of both places for the old
  // id.
  auto again = lib_->TreeSearch(ctx_, "augers third", 10);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_TRUE((*again)[0].Node.ID == h.Node.ID || (*again)[1].Node.ID == h.Node.ID);

  // A soft-deleted paper's nodes are gone from both reads.
  ASSERT_TRUE(lib_->DeletePaper(ctx_, "p1"));
  auto gone = lib_->TreeSearch(ctx_, "augers", 10);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  auto gone_node = lib_->GetNode(ctx_, h.Node.ID);
  ASSERT_TRUE(gone_node);
  EXPECT_FALSE(*gone_node);
}

TEST_F(TreeIndexTest, SourceTextFallsBackAndBlankPapersKeepTheirTree) {
  // With Markdown and text empty the abstract is the source. It has no headings, so all of it
  // lands in the document node.
  Put({.ID = "a", .Title = "Only abstract", .Abstract = "We study **zebrafish** (Danio)."});
  auto hits = lib_->TreeSearch(ctx_, "zebrafish", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Node.Kind, "document");
  EXPECT_EQ((*hits)[0].Node.TextPreview, "We study zebrafish .");

  // Markdown, text and abstract all blank: the stored nodes stay.
  Put({.ID = "a", .Title = "Only abstract", .Abstract = "  "});
  hits = lib_->TreeSearch(ctx_, "zebrafish", 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);

  // A long node text is stored cut to 1200 characters; the summary as the builder made it.
  std::string long_text;
  // Each character takes three bytes, 3900 in all, so a cut that counted bytes would keep only 400
  // characters and fail the check.
  for (int i = 0; i < 1300; ++i) long_text += "碳";
  Put({.ID = "b", .Title = "Long", .ContentMarkdown = "# Heading\n" + long_text});
  hits = lib_->TreeSearch(ctx_, "Heading", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);  // the heading and the root that lists it as a child
  const auto& h = (*hits)[0].Node.Title == "Heading" ? (*hits)[0] : (*hits)[1];
  EXPECT_EQ(h.Node.Title, "Heading");
  EXPECT_EQ(h.Node.TextPreview, base::TruncateRunes(long_text, 1200) + "...");
  // Preview and summary have separate limits, 1200 and 500 characters, each followed by three
  // dots.
  EXPECT_EQ(h.Node.Summary, base::TruncateRunes(long_text, 500) + "...");
}

TEST_F(TreeIndexTest, SwitchedOffTheIndexReadsNothingAndUpsertsRemoveNodes) {
  Put({.ID = "p", .Title = "T", .ContentMarkdown = kMarkdown});
  auto hit = lib_->TreeSearch(ctx_, "augers", 10);
  ASSERT_TRUE(hit && hit->size() == 1u);
  // The rows are still stored at this point; the empty results below come from the switch alone.
  lib_->SetTreeIndexEnabled(false);
  auto off = lib_->TreeSearch(ctx_, "augers", 10);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->empty());
  auto node = lib_->GetNode(ctx_, (*hit)[0].Node.ID);
  ASSERT_TRUE(node);
  EXPECT_FALSE(*node);
  Put({.ID = "p", .Title = "T", .ContentMarkdown = kMarkdown});
  // Switched on again before the search, or an empty result would not tell removed rows from
  // hidden ones.
  lib_->SetTreeIndexEnabled(true);
  auto after = lib_->TreeSearch(ctx_, "augers", 10);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());  // removed by the upsert while off

  // Options: a blank root title means the defaults; others are used (kinds off here).
  lib_->SetTreeIndexOptions({.rootTitle = "Root", .summaryChars = 10});
  Put({.ID = "q", .Title = "Q", .ContentMarkdown = "# Results\nCarbon fell by a third."});
  auto plain = lib_->TreeSearch(ctx_, "Results", 10);
  ASSERT_TRUE(plain && !plain->empty());
  EXPECT_EQ((*plain)[0].Node.Kind, "section");
  // Ten characters of "Carbon fell by a third." and the dots, which shows that summaryChars was
  // taken over.
  EXPECT_EQ((*plain)[0].Node.Summary, "Carbon fel...");
}

TEST_F(TreeIndexTest, LimitsAndEmptyQueries) {
  std::string md;
  // 35 headings are more than the highest limit of 30, so the limit and not the supply decides
  // each count.
  for (int i = 0; i < 35; ++i) md += "## Alpha " + std::to_string(i) + "\n";
  Put({.ID = "many", .Title = "Many", .ContentMarkdown = md});
  // 0, 31 and 100 lie outside the range and give the default 10; 30 is the largest value used as
  // given.
  for (const auto& [limit, want] : std::vector<std::pair<int, size_t>>{{0, 10}, {31, 10}, {100, 10}, {30, 30}, {3, 3}}) {
    auto hits = lib_->TreeSearch(ctx_, "alpha", limit);
    ASSERT_TRUE(hits) << hits.error().text();
    EXPECT_EQ(hits->size(), want) << limit;
  }
  auto blank = lib_->TreeSearch(ctx_, " \t", 10);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // Quotes, a star and an open NEAR( have a meaning in full-text syntax, and the last text holds a
  // zero byte, kept by giving its length. Only success is required; the number of hits is not
  // checked.
  for (const std::string& q : std::vector<std::string>{"\"", "NEAR(", "*", "alpha\"", std::string("a\0b", 3)}) {
    EXPECT_TRUE(lib_->TreeSearch(ctx_, q, 10)) << q;
  }
}

TEST(NodeSnippet, WindowsStayOnCharacterBoundaries) {
  // 600 bytes stand before the match and 600 behind its 9. The plain window would run from byte
  // 530 to 749, and both ends fall inside a three-byte character.
  std::string summary;
  for (int i = 0; i < 100; ++i) summary += "土壤";
  summary += "碳储量";
  for (int i = 0; i < 100; ++i) summary += "下降";
  DocNode node{.Title = "t", .Summary = summary};
  const std::string s = NodeSnippet("碳储量", node);
  EXPECT_TRUE(base::ValidUTF8(s));
  EXPECT_NE(s.find("碳储量"), std::string::npos);
  EXPECT_LE(s.size(), 70u + 9 + 140);
  // Moving both ends inward to 531 and 747 leaves 216 bytes, within the 213 to 219 allowed here.
  EXPECT_GE(s.size(), 70u + 9 + 140 - 6);

  // The blank summary is passed over, and "zzz" is not in the preview, so the cut starts at its
  // beginning.
  node.Summary = " ";
  node.TextPreview = std::string(300, 'x');
  EXPECT_EQ(NodeSnippet("zzz", node), std::string(220, 'x') + "...");
  node.TextPreview = "";
  // A text shorter than the limit comes back whole, without dots.
  EXPECT_EQ(NodeSnippet("zzz", node), "t");
  node.Title = "";
  EXPECT_EQ(NodeSnippet("zzz", node), "");
}

}  // namespace
}  // namespace kelvanto::literature
