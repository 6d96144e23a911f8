// The proof that two papers are one publication, case by case, each pair in both orders.
#include "literature/sameness.h"

#include <gtest/gtest.h>

namespace kelvanto::literature {
namespace {

const Sameness kDoi{.doi = true}, kText{.similarity = 0.95}, kBytes{.fileHash = true};

const std::string kTemplate =
    "In the original article, the authors regret that an error appeared in the affiliations, and the "
    "publisher apologises for any inconvenience caused";

struct Case {
  const char* name;
  PublicationFields a, b;
  Sameness found;
  bool doi, text;  // what is proven
};

void Check(const Case& c) {
  for (const bool swap : {false, true}) {
    const Sameness s = swap ? ProvenSameness(c.b, c.a, c.found) : ProvenSameness(c.a, c.b, c.found);
    EXPECT_EQ(s.doi, c.doi) << c.name << (swap ? " (swapped)" : "");
    EXPECT_EQ(s.similarity > 0, c.text) << c.name << (swap ? " (swapped)" : "");
    EXPECT_EQ(s.Proven(), c.doi || c.text) << c.name << (swap ? " (swapped)" : "");
  }
}

// Article-type titles, titles that are the file's name and a template taken for authors prove
// nothing, and whatever tells the papers apart keeps both.
TEST(SamenessTest, OnlyAgreeingMetadataMakesAlikePapersOne) {
  const Case cases[] = {
      {"same title and DOI", {.title = "Deep learning"}, {.title = "DEEP  learning"}, kDoi, true, false},
      {"same DOI, other title", {.title = "Sediment transport in braided rivers"},
       {.title = "Protein folding kinetics of lysozyme"}, kDoi, false, false},
      {"same DOI, both editorials", {.title = "Editorial"}, {.title = "Editorial"}, kDoi, false, false},
      {"same DOI, both erratum notices", {.title = "Erratum:"}, {.title = "erratum"}, kDoi, false, false},
      {"same DOI, Chinese notices", {.title = "更正"}, {.title = "更正"}, kDoi, false, false},
      {"same DOI, titles from the file name", {.title = "fulltext", .fileName = "fulltext.pdf"},
       {.title = "fulltext", .fileName = "fulltext.pdf"}, kDoi, false, false},
      {"same DOI, editorials by one author", {.title = "Editorial", .authors = "Ann Smith"},
       {.title = "Editorial", .authors = "A. Smith"}, kDoi, true, false},
      {"alike text, same names", {.title = "Membranes", .authors = "Ann Smith; Bo Li"},
       {.title = "Membranes", .authors = "A. Smith, B. Li"}, kText, false, true},
      {"alike text, no authors", {.title = "Membranes"}, {.title = "Membranes"}, kText, false, false},
      {"alike text, a template as authors", {.title = "Erratum", .authors = kTemplate},
       {.title = "Erratum", .authors = kTemplate}, kText, false, false},
      {"alike text, other years", {.title = "Membranes", .authors = "Ann Smith", .date = "2020"},
       {.title = "Membranes", .authors = "Ann Smith", .date = "2021"}, kText, false, false},
      {"alike text, the next report", {.title = "Situation report 51", .authors = "Ann Smith"},
       {.title = "Situation report 52", .authors = "Ann Smith"}, kText, false, false},
      {"alike text, other venues", {.title = "Membranes", .authors = "Ann Smith", .venue = "Nature"},
       {.title = "Membranes", .authors = "Ann Smith", .venue = "Nature Medicine"}, kText, false, false},
  };
  for (const Case& c : cases) Check(c);
  // The same bytes are one file whatever the fields say.
  EXPECT_TRUE(ProvenSameness({.title = "Editorial"}, {.title = "Other"}, kBytes).fileHash);
  EXPECT_TRUE(ProvenSameness({.title = "A", .doi = "10.1/a", .preprint = true}, {.title = "A", .doi = "10.1/b"}, kBytes)
                  .fileHash);
}

// A preprint and its journal version, two own DOIs, and a notice's template are two papers
// however alike their texts; a paper with its DOI and venue is never one with a copy lacking a
// DOI. Copies of one preprint, and copies with the journal's DOI, still are one.
TEST(SamenessTest, PreprintsOwnDoisAndNoticesKeepBothPapers) {
  const std::string title = "Warming shifts the phenology of alpine grasses";
  const std::string authors = "Ann Holt; Bo Chen";
  const PublicationFields article{.title = title, .authors = authors, .venue = "Climatic Change",
                                  .date = "2020", .doi = "https://doi.org/10.1007/s10584-020-02655-1"};
  const PublicationFields bare{.title = title, .authors = authors};  // no DOI, no venue, no mark
  const PublicationFields arxiv{.title = title, .authors = authors, .date = "2020", .preprint = true};
  const PublicationFields biorxiv_doi{.title = title, .authors = authors, .doi = "10.1101/2020.03.02.972935"};
  const PublicationFields biorxiv_venue{.title = title, .authors = authors, .venue = "bioRxiv"};
  const PublicationFields ssrn_doi{.title = title, .authors = authors, .doi = "10.2139/ssrn.3551234"};
  PublicationFields article_no_venue = article;
  article_no_venue.venue = "";
  const std::string corr = "Corrigendum to \"" + title + "\"", retraction = "Retraction Note: " + title;
  const Case cases[] = {
      {"arXiv preprint and its article", arxiv, article, kText, false, false},
      {"arXiv preprint and an unmarked copy", arxiv, bare, kText, false, false},
      {"bioRxiv DOI and the article's DOI", biorxiv_doi, article, kText, false, false},
      {"bioRxiv DOI and a copy without one", biorxiv_doi, bare, kText, false, false},
      {"bioRxiv as the venue", biorxiv_venue, article_no_venue, kText, false, false},
      {"SSRN DOI and the article", ssrn_doi, article, kText, false, false},
      {"two copies of the arXiv preprint", arxiv, arxiv, kText, false, true},
      {"two copies of the bioRxiv preprint", biorxiv_doi, biorxiv_doi, kDoi, true, false},
      {"article and a copy without DOI or venue", article, bare, kText, false, false},
      {"article and a copy without DOI", article, {.title = title, .authors = authors, .venue = "Climatic Change"},
       kText, false, false},
      {"a paper with a DOI but no venue and a bare copy", article_no_venue, bare, kText, false, true},
      {"two copies of the article", article, article, {.doi = true, .similarity = 0.95}, true, true},
      {"two own DOIs", {.title = title, .authors = authors, .doi = "10.1016/j.x.2020.1"},
       {.title = title, .authors = authors, .doi = "10.1016/j.x.2020.2"}, kText, false, false},
      {"two corrigenda without DOIs", {.title = corr, .authors = authors}, {.title = corr, .authors = authors}, kText,
       false, false},
      {"two corrigenda, other own DOIs", {.title = corr, .authors = authors, .doi = "10.1016/j.x.2021.7"},
       {.title = corr, .authors = authors, .doi = "10.1016/j.x.2021.8"}, {.doi = false, .similarity = 0.97}, false,
       false},
      {"one corrigendum twice, its DOI agreeing", {.title = corr, .authors = authors, .doi = "10.1016/j.x.2021.7"},
       {.title = corr, .authors = authors, .doi = "10.1016/J.X.2021.7"}, {.doi = true, .similarity = 0.97}, true,
       false},
      {"two retraction notes", {.title = retraction, .authors = authors}, {.title = retraction, .authors = authors},
       kText, false, false},
  };
  for (const Case& c : cases) Check(c);
}

// Everyday copies: titles set with other typography, author lines with marks and other
// separators, are one paper.
TEST(SamenessTest, TypographyAndAuthorLineStylesMakeNoDifference) {
  const std::pair<const char*, const char*> titles[] = {
      {"Darwin's finches revisited", "Darwin’s finches revisited"},
      {"Long-term soil carbon under grazing", "Long–term soil carbon under grazing"},
      {"Peat fire regimes of the boreal zone", "Peat ﬁre regimes of the boreal zone"},
      {"Peat fire regimes of the boreal zone.", "Peat fire regimes of the boreal zone"},
      {"Grazing and soil carbon: a review", "Grazing and soil carbon - A Review"},
      {"Carbon un- der grazing", "Carbon under grazing"},
      {"“Quoted” title", "\"Quoted\" title"},
  };
  for (const auto& [x, y] : titles) {
    EXPECT_EQ(TitleKey(x), TitleKey(y)) << x;
    Check({x, {.title = x, .authors = "Ann Holt, Bo Chen"}, {.title = y, .authors = "Ann Holt; Bo Chen"}, kText, false,
           true});
    Check({x, {.title = x}, {.title = y}, kDoi, true, false});
  }
  EXPECT_NE(TitleKey("Situation report 51"), TitleKey("Situation report 52"));
  EXPECT_NE(TitleKey("Peat Cores, Part 1"), TitleKey("Peat Cores, Part 2"));

  const char* plain = "Ann Holt, Bo Chen";
  for (const char* styled : {"Ann Holt 1 · Bo Chen 2", "Ann Holt1,2 · Bo Chen2", "Ann Holt 1 | Bo Chen 2",
                             "Ann Holt a,b, Bo Chen b", "Ann Holt a, b, *, Bo Chen b", "Ann Holt & Bo Chen"}) {
    EXPECT_TRUE(LooksLikeNameList(styled)) << styled;
    Check({styled, {.title = "Grazing", .authors = styled}, {.title = "Grazing", .authors = plain}, kText, false, true});
  }
  // Another team is still another paper.
  Check({"other authors", {.title = "Grazing", .authors = "Ann Holt 1 · Bo Chen 2"},
         {.title = "Grazing", .authors = "Cy Dunn 1 · Di Evans 2"}, kText, false, false});
}

TEST(SamenessTest, TitlesAndNameLists) {
  EXPECT_TRUE(InformativeTitle("Deep learning", "deep-learning-2015.pdf"));
  EXPECT_TRUE(InformativeTitle("Editorial: Ten years of fen ecology", ""));
  EXPECT_FALSE(InformativeTitle("Editor's note", ""));
  EXPECT_FALSE(InformativeTitle("Book Review", ""));
  EXPECT_FALSE(InformativeTitle("fulltext (1)", "fulltext (1).pdf"));
  EXPECT_FALSE(InformativeTitle("  ", ""));

  const std::pair<const char*, bool> notices[] = {
      {"Corrigendum to \"Grazing and soil carbon\"", true},
      {"Correction: Grazing and soil carbon", true},
      {"Correction to: Grazing and soil carbon", true},
      {"Erratum", true},
      {"Author Correction: Grazing", true},
      {"Retraction Note: Grazing", true},
      {"Expression of Concern: Grazing", true},
      {"更正：放牧与土壤碳", true},
      {"Correction of motion artefacts in fen imagery", false},
      {"Retractions of glaciers since 1850", false},
      {"Grazing and soil carbon", false},
      {"", false},
  };
  for (const auto& [title, want] : notices) EXPECT_EQ(NoticeTitle(title), want) << title;

  EXPECT_TRUE(LooksLikeNameList("Ann Smith1,2, Bo Li*"));
  EXPECT_TRUE(LooksLikeNameList("Yann LeCun; Yoshua Bengio and Geoffrey Hinton"));
  EXPECT_TRUE(LooksLikeNameList("张三、李四"));
  EXPECT_FALSE(LooksLikeNameList(kTemplate));
  EXPECT_FALSE(LooksLikeNameList(""));
  EXPECT_FALSE(LooksLikeNameList("a, b, 1"));
}

// The marks preprint servers stamp on their copies, read where they stand: the page stamps and
// the head of the first page. A cited preprint, in the text or the references, is no mark.
TEST(SamenessTest, PreprintMarksAreReadFromStampsAndTheHead) {
  const std::string header = "[OCR-METADATA-ONLY page-header] ", footer = "[OCR-METADATA-ONLY page-footer] ";
  const std::string body(7000, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"arXiv:2003.01234v2 [q-bio.PE] 12 Mar 2020\n# Warming shifts phenology\nAnn Holt", "arXiv:2003.01234"},
      {"# Warming shifts phenology\nAnn Holt\narXiv:2003.01234 [q-bio.PE]\n## Abstract", "arXiv:2003.01234"},
      {"arXiv:hep-th/9901001v1 5 Jan 1999\n# Strings", "arXiv:hep-th/9901001"},
      {header + "bioRxiv preprint doi: https://doi.org/10.1101/2020.03.02.972935; this version posted March 3, 2020. "
                "The copyright holder for this preprint is the author/funder.\n# Gut microbes",
       "bioRxiv"},
      {"# Gut microbes\n" + body + "\n" + footer +
           "medRxiv preprint doi: https://doi.org/10.1101/2020.04.01.20050001; this version posted April 3, 2020.",
       "medRxiv"},
      {header + "doi: https://doi.org/10.1101/2020.03.02.972935; this version posted March 3, 2020.", "bioRxiv"},
      {footer + "Electronic copy available at: https://ssrn.com/abstract=3551234", "SSRN"},
      {"# Fen carbon\nPosted Date: March 4th, 2021\nDOI: https://doi.org/10.21203/rs.3.rs-276562/v1",
       "Research Square"},
      // Not marks: a header naming arXiv without its stamp, a cited preprint, a reference.
      {header + "arXiv preprint, June 2022\n# Sampling graph signals", ""},
      {"# Warming\nAnn Holt\n## Abstract\nAs shown earlier (arXiv:1706.03762), warming shifts.", ""},
      {"# Warming\n## References\n[1] A. Vaswani. Attention. arXiv:1706.03762v5 [cs.CL], 2017.", ""},
      {"# Warming\n" + body + "\narXiv:1706.03762v5 [cs.CL]", ""},
      {"# Warming\nSee the preprint at bioRxiv.", ""},
      {"# Warming\nAn earlier version is on Research Square.", ""},
      {"# Warming\n" + footer + "Research Square", "Research Square"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PreprintMark(text), want) << text.substr(0, 80);

  for (const char* doi : {"10.1101/2020.03.02.972935", "https://doi.org/10.48550/arXiv.2003.01234",
                          "doi:10.2139/ssrn.3551234", "10.21203/rs.3.rs-276562/v1"}) {
    EXPECT_TRUE(PreprintDOI(doi)) << doi;
  }
  EXPECT_FALSE(PreprintDOI("10.1038/s41564-020-0001-1"));
  EXPECT_FALSE(PreprintDOI(""));
  EXPECT_TRUE(PreprintVenue("bioRxiv"));
  EXPECT_TRUE(PreprintVenue("SSRN Electronic Journal"));
  EXPECT_TRUE(PreprintVenue("arXiv preprint arXiv:2003.01234"));
  EXPECT_FALSE(PreprintVenue("Nature Microbiology"));
  EXPECT_FALSE(PreprintVenue(""));
}

}  // namespace
}  // namespace kelvanto::literature
