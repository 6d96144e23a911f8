/*
 * Runs hand-written Markdown through Build and compares the resulting node list with expected
 * values. The nodes vector holds the root at index 0 and then the headings in document order, so
 * the tests address headings by position. StableID, InferKind and NormalizeHeading are first
 * checked alone, then through whole trees, where kinds, paths, ranges, summaries and ids meet.
 * Line numbers and byte offsets are written out as literals, so a change to an input string means
 * working out those numbers again.
 */
#include "treeindex/tree.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kelvanto::treeindex {
namespace {

// For inputs that must build: the document needs a non-blank id. The options default to the
// academic profile that most expectations here rely on.
Tree MustBuild(const Document& doc, BuildOptions opts = DefaultBuildOptions()) {
  auto tree = Build(doc, opts);
  EXPECT_TRUE(tree.has_value());
  // Tree owns its nodes through unique_ptr and cannot be copied, so it is moved out. The nodes
  // stay where they are on the heap, which keeps root and children pointers valid.
  return std::move(*tree);
}

// Ids in node order, so two trees with the same headings can be compared index by index.
std::vector<std::string> Ids(const Tree& t) {
  std::vector<std::string> out;
  for (const auto& n : t.nodes) out.push_back(n->id);
  return out;
}

constexpr std::string_view kTreePaper =
    "Preamble line.\n"
    "\n"
    "# Soil carbon\n"
    "## Abstract\n"
    "Carbon fell (a lot).\n"
    "## 2. Materials and Methods\n"
    "Plots were sampled.\n"
    "### Figure 3 Plot layout\n"
    "![layout](f3.png)\n"
    "## Results\n"
    "---\n"
    "\n"
    "---\n"
    "## 三、结论\n"
    "好。\n";

TEST(StableID, HashesTrimmedPartsEachFollowedByNul) {
  EXPECT_EQ(StableID({" a ", "b"}), StableID({"a", "b"}));
  EXPECT_EQ(StableID({"a", "b"}).size(), 20u);
  // The NUL after each part keeps boundaries apart: "ab", NUL, NUL against "a", NUL, "b", NUL.
  // Plain joining would hash "ab" for both.
  EXPECT_NE(StableID({"ab", ""}), StableID({"a", "b"}));
  EXPECT_EQ(StableID({}), "da39a3ee5e6b4b0d3255");  // SHA-1 of nothing
}

// Keywords win over the figure and table prefixes: "Table 2 Summary of results" is "results",
// while "Table 1 Sites" has no keyword and falls back to "table". Numbering and letter case do not
// matter.
TEST(InferKind, Table) {
  const BuildOptions opts = DefaultBuildOptions();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2. Materials and Methods", "methods"},
      {"三、结论", "conclusion"},
      {"Figure 3 Plot layout", "figure"},
      {"Fig 2", "figure"},
      {"图 4 样地", "figure"},
      {"表 2", "table"},
      {"Table 2 Summary of results", "results"},
      {"Table 1 Sites", "table"},
      {"Acknowledgements", "section"},
      {"1.2 INTRODUCTION", "introduction"},
      {"Data Availability Statement", "data_availability"},
      {"参考文献", "reference"},
      {"Figures", "section"},  // no space after "figure"
  };
  for (const auto& [heading, kind] : cases) EXPECT_EQ(InferKind(heading, 2, opts), kind) << heading;
  // Level 0 gives "document" whatever the heading says.
  EXPECT_EQ(InferKind("Acknowledgements", 0, opts), "document");
  BuildOptions plain = opts;
  plain.academicProfile = false;
  // Without the academic profile even a keyword heading is a plain section.
  EXPECT_EQ(InferKind("Results", 1, plain), "section");
}

TEST(NormalizeHeading, StripsOrdinalsNumbersAndSpaces) {
  // Ordinals are removed repeatedly, here two of them, before the section number "3.1" goes.
  EXPECT_EQ(NormalizeHeading("  一、二、 3.1  Data   Sets "), "data sets");
  EXPECT_EQ(NormalizeHeading("2.  Results"), "results");
}

TEST(Build, RealisticPaperTree) {
  const Tree t = MustBuild({.id = "p1", .title = "Soil", .markdown = std::string(kTreePaper),
                            .metadata = {{"doi", "10.1/x"}}});
  std::vector<std::string> kinds, paths;
  for (const auto& n : t.nodes) {
    kinds.push_back(n->kind);
    paths.push_back(n->path);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"document", "section", "abstract", "methods", "figure", "results",
                                             "conclusion"}));
  // Paths keep the titles as written, with the "2." that NormalizeHeading would remove.
  EXPECT_EQ(paths[4], "Soil > Soil carbon > 2. Materials and Methods > Figure 3 Plot layout");
  const Node& root = *t.root;
  EXPECT_EQ(root.text, "Preamble line.");  // content before the first heading
  EXPECT_EQ(root.metadata.at("doi"), "10.1/x");
  // The end offset is exclusive and leaves out the final newline, hence size minus 1.
  EXPECT_EQ(root.range, (Range{1, 15, 0, static_cast<int>(kTreePaper.size()) - 1}));
  ASSERT_EQ(root.children.size(), 1u);
  const Node& h1 = *root.children[0];
  // Only direct children are listed, so the figure under Methods is absent. This heading has no
  // text of its own, so the summary starts with the list.
  EXPECT_EQ(h1.summary, "Children: Abstract; 2. Materials and Methods; Results; 三、结论");
  EXPECT_EQ(h1.range.startLine, 3);
  EXPECT_EQ(h1.range.endLine, 15);
  const Node& methods = *t.nodes[3];
  EXPECT_EQ(methods.text, "Plots were sampled.");
  EXPECT_EQ(methods.range.endLine, 9);  // widened by its figure child
  EXPECT_EQ(methods.summary, "Plots were sampled.\nChildren: Figure 3 Plot layout");
  EXPECT_EQ(t.nodes[2]->text, "Carbon fell .");  // the remark goes, its space stays
  // Thematic breaks under Results add no text and do not widen its range.
  EXPECT_EQ(t.nodes[5]->text, "");
  // The nine lines before "## Results" take 154 bytes. The heading is 10 bytes long, so the range
  // ends at 164, before its newline.
  EXPECT_EQ(t.nodes[5]->range, (Range{10, 10, 154, 164}));
  EXPECT_EQ(t.nodes[5]->summary, "");
  // The document carries no academic metadata here, yet the node still gets a section code from
  // its heading.
  EXPECT_EQ(t.nodes[6]->academic->sectionCode, "conclusion");

  // Same ids on rebuild and for CR LF; a new title changes every id; a line inserted above a
  // heading changes that heading's id and those after it.
  EXPECT_EQ(Ids(MustBuild({.id = "p1", .title = "Soil", .markdown = std::string(kTreePaper)})), Ids(t));
  // Each CR adds a byte, so the ids cannot depend on offsets into the raw input.
  EXPECT_EQ(Ids(MustBuild({.id = "p1", .title = "Soil",
                           .markdown = base::ReplaceAll(kTreePaper, "\n", "\r\n")})),
            Ids(t));
  for (const auto& id : Ids(t)) {
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  const auto retitled = Ids(MustBuild({.id = "p1", .title = "Soil 2", .markdown = std::string(kTreePaper)}));
  for (size_t i = 0; i < retitled.size(); ++i) EXPECT_NE(retitled[i], Ids(t)[i]);
  std::string shifted(kTreePaper);
  // The new line lands after the image, in the body of the Figure 3 node (index 4). That node's id
  // must still match, so an id does not depend on a node's own text or on where its range ends.
  shifted.insert(shifted.find("## Results"), "extra line\n");
  const auto moved = Ids(MustBuild({.id = "p1", .title = "Soil", .markdown = shifted}));
  const auto ids = Ids(t);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(moved[i], ids[i]) << i;
  EXPECT_NE(moved[5], ids[5]);
  EXPECT_NE(moved[6], ids[6]);
}

TEST(Build, LevelStack) {
  const Tree t = MustBuild({.id = "d", .markdown = "# A\n### B\n## C\n# D\n## E\n## E"});
  // Title of the parent of node i, found by id. The root has an empty parentId, which matches no
  // node, and would give "-".
  const auto parent_title = [&](size_t i) {
    for (const auto& n : t.nodes) {
      if (n->id == t.nodes[i]->parentId) return n->title;
    }
    return std::string("-");
  };
  EXPECT_EQ(t.root->title, "Document");
  EXPECT_EQ(parent_title(2), "A");  // level 3 under level 1
  // C closes B, whose level 3 is deeper, and stops at A, whose level 1 is lower than its own 2.
  EXPECT_EQ(parent_title(3), "A");  // level 2 is B's sibling
  EXPECT_EQ(parent_title(4), "Document");
  EXPECT_EQ(parent_title(5), "D");
  EXPECT_NE(t.nodes[5]->id, t.nodes[6]->id);  // same title and parent, other line

  // A level 2 heading with nothing above it hangs from the root, and a later level 1 heading does
  // not adopt it.
  const Tree t2 = MustBuild({.id = "d", .markdown = "## Two\n# One"});
  EXPECT_EQ(t2.nodes[1]->parentId, t2.root->id);
  EXPECT_EQ(t2.nodes[2]->parentId, t2.root->id);
}

TEST(Build, EdgeCases) {
  auto missing = Build({.id = "  ", .markdown = "# A"}, DefaultBuildOptions());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "document id is required");
  // Two nodes, the root and A: the blank id that stops Build is accepted here.
  EXPECT_EQ(BuildFromBlocks({.id = ""}, ParseMarkdown("# A"), DefaultBuildOptions()).nodes.size(), 2u);

  const Tree empty = MustBuild({.id = "d"});
  ASSERT_EQ(empty.nodes.size(), 1u);
  EXPECT_EQ(empty.root->range, Range{});
  EXPECT_EQ(empty.root->text, "");
  EXPECT_EQ(empty.root->summary, "");

  const Tree flat = MustBuild({.id = "d", .markdown = "one\n\ntwo *x*\n\n```\ncode\n```"});
  ASSERT_EQ(flat.nodes.size(), 1u);
  // Blocks are joined by a blank line. Inline emphasis marks are dropped, but the code block keeps
  // its fences.
  EXPECT_EQ(flat.root->text, "one\n\ntwo x\n\n```\ncode\n```");
  EXPECT_EQ(flat.root->range, (Range{1, 7, 0, 26}));

  BuildOptions no_academic = DefaultBuildOptions();
  no_academic.academicProfile = false;
  const Tree sections = MustBuild({.id = "d", .markdown = "# Abstract\n# Figure 1 x"}, no_academic);
  EXPECT_EQ(sections.nodes[1]->kind, "section");
  EXPECT_EQ(sections.nodes[2]->kind, "section");

  // An empty root title takes the defaults for the root title and summary length.
  const std::string long_text(600, 'x');
  // A summaryChars of 0 would normally mean no limit; with rootTitle empty too, it is replaced by
  // the default of 500, so 600 characters are cut and "..." is added. The text field is not cut.
  const Tree summarized = MustBuild({.id = "d", .markdown = "# H\n" + long_text}, BuildOptions{});
  EXPECT_EQ(summarized.root->title, "Document");
  EXPECT_EQ(summarized.nodes[1]->kind, "section");  // flags stay as given
  EXPECT_EQ(summarized.nodes[1]->summary, std::string(500, 'x') + "...");
  EXPECT_EQ(summarized.nodes[1]->text, long_text);
  BuildOptions unlimited = DefaultBuildOptions();
  unlimited.summaryChars = -1;
  EXPECT_EQ(MustBuild({.id = "d", .markdown = "# H\n" + long_text}, unlimited).nodes[1]->summary, long_text);
  // Characters, not bytes.
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8. 501 of them exceed the limit by one, so
  // 500 remain and the three dots make 503; a cut at 500 bytes would leave far fewer.
  for (int i = 0; i < 501; ++i) cjk += "文";
  EXPECT_EQ(base::RuneCount(MustBuild({.id = "d", .markdown = cjk}).root->summary), 503u);
}

TEST(Build, AcademicMetadataOnNodes) {
  AcademicMetadata a;
  a.journal = JournalMetadata{};
  // The stray spaces, the upper-case scheme and the blank doi value below are deliberate: they
  // exercise trimming, matching and skipping.
  a.identifiers = {{"ISSN", "1"}, {" DOI ", " 10.5/y "}};
  a.dataPaper = DataPaperMetadata{.datasetTitle = "Soil set",
                                  .datasetIdentifiers = {{"doi", " "}, {"accession", " ds-1 "}},
                                  .accessUrl = "https://d",
                                  .variables = {{.name = "soc"}}};
  a.funding = {{.agency = "NSF"}, {.agency = "NSFC"}};
  a.ethics = EthicsMetadata{.approval = "yes"};
  const Tree t = MustBuild(
      {.id = "d", .title = "T", .markdown = "# Data sets\n# Funding\n# Ethics\n# Other", .academic = a});
  const NodeMetadata& root = *t.root->academic;
  EXPECT_EQ(root.sectionTitle, "T");
  ASSERT_EQ(root.identifiers.size(), 3u);
  // The DOI comes first although the ISSN was given before it, and its value is trimmed.
  EXPECT_EQ(root.identifiers[0].value, "10.5/y");
  // The blank doi is passed over, so the accession number becomes the dataset id.
  EXPECT_EQ(root.datasetId, "ds-1");
  const NodeMetadata& ds = *t.nodes[1]->academic;
  EXPECT_EQ(ds.sectionCode, "dataset");
  EXPECT_EQ(ds.datasetTitle, "Soil set");
  EXPECT_EQ(ds.extra.at("accessUrl"), "https://d");
  // A license that was not given leaves no key at all, unlike the ethics committee below, whose
  // key is present with an empty value.
  EXPECT_FALSE(ds.extra.contains("license"));
  EXPECT_EQ(ds.variables.size(), 1u);
  EXPECT_EQ(t.nodes[2]->academic->extra.at("fundingCount"), "2");
  EXPECT_EQ(t.nodes[3]->academic->extra.at("committee"), "");
  EXPECT_TRUE(t.nodes[4]->academic->extra.empty());
}

}  // namespace
}  // namespace kelvanto::treeindex
