// The proof that two papers are one publication, case by case, each pair in both orders.
#include "literature/sameness.h"

#include <gtest/gtest.h>

#include "literature/misread_test_util.h"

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
// however alike their texts; a paper with its own DOI is never one with a copy lacking a DOI,
// venue or not. Copies of one preprint, and copies with the journal's DOI, still are one.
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
      {"a paper with a DOI but no venue and a bare copy", article_no_venue, bare, kText, false, false},
      {"ChemRxiv DOI and the article without one", {.title = title, .authors = authors, .doi = "10.26434/chemrxiv-2023-x1b2c"},
       bare, kText, false, false},
      {"EarthArXiv DOI and the article without one", {.title = title, .authors = authors, .doi = "10.31223/X5ZK5V"},
       bare, kText, false, false},
      {"EarthArXiv DOI and the article's DOI", {.title = title, .authors = authors, .doi = "10.31223/X5ZK5V"},
       article, kDoi, false, false},
      {"ChemRxiv as the venue", {.title = title, .authors = authors, .venue = "ChemRxiv"}, bare, kText, false, false},
      {"a Genome Research article and a copy", {.title = title, .authors = authors, .doi = "10.1101/gr.123456.120"},
       {.title = title, .authors = authors, .doi = "10.1101/gr.123456.120"}, kDoi, true, false},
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

  // The registrant tells a preprint server's DOI.
  for (const char* doi : {"10.1101/2020.03.02.972935", "10.1101/068049", "https://doi.org/10.48550/arXiv.2003.01234",
                          "doi:10.2139/ssrn.3551234", "10.21203/rs.3.rs-276562/v1", "10.26434/chemrxiv-2023-x1b2c",
                          "10.20944/preprints202003.0001.v1", "10.36227/techrxiv.12345678", "10.22541/au.158",
                          "10.31219/osf.io/abcde", "10.31222/osf.io/x", "10.31223/X5ZK5V", "10.31224/osf.io/x",
                          "10.31234/osf.io/x", "10.31235/osf.io/x", "10.35542/osf.io/x"}) {
    EXPECT_TRUE(PreprintDOI(doi)) << doi;
  }
  // 10.1101's journals, other registrants, and a prefix alone are none.
  for (const char* doi : {"10.1038/s41564-020-0001-1", "10.1101/gr.123456.120", "10.1101/gad.1234", "10.26434/",
                          "10.312230/x", ""}) {
    EXPECT_FALSE(PreprintDOI(doi)) << doi;
  }
  // A stamp carrying such a DOI is the server's mark; the DOI cited in the text is none.
  EXPECT_EQ(PreprintMark(footer + "https://doi.org/10.26434/chemrxiv-2023-x1b2c ORCID: https://orcid.org/0000-0002 "
                                  "Content not peer-reviewed by ChemRxiv. License: CC BY 4.0"),
            "ChemRxiv");
  EXPECT_EQ(PreprintMark(header + "https://doi.org/10.31223/X5ZK5V"), "EarthArXiv");
  EXPECT_EQ(PreprintMark("# Warming\nOur data: https://doi.org/10.31223/X5ZK5V"), "");
  EXPECT_TRUE(PreprintVenue("ChemRxiv"));
  EXPECT_TRUE(PreprintVenue("EarthArXiv"));
  EXPECT_TRUE(PreprintVenue("Preprints.org"));
  EXPECT_TRUE(PreprintVenue("bioRxiv"));
  EXPECT_TRUE(PreprintVenue("SSRN Electronic Journal"));
  EXPECT_TRUE(PreprintVenue("arXiv preprint arXiv:2003.01234"));
  EXPECT_FALSE(PreprintVenue("Nature Microbiology"));
  EXPECT_FALSE(PreprintVenue(""));
}

// An upload replaces a paper proven the same only when it is at least as complete: its text
// holds the other's and it carries every identifier the other has; the fuller paper keeps a
// partial copy out; where neither holds the other, both stay. Each case in both orders.
TEST(SamenessTest, OnlyTheFullerCopyIsKept) {
  const auto words = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "w" + std::to_string(1000 + i) + " ";
    return s;
  };
  const std::string whole = words(0, 900);
  const PublicationFields doi{.title = "Fens", .doi = "10.5555/fen.1"};
  const PublicationFields doi_venue{.title = "Fens", .venue = "Fen Letters", .doi = "10.5555/fen.1"};
  struct FoldCase {
    const char* name;
    PublicationFields a, b;
    std::string a_text, b_text;
    Fold a_onto_b, b_onto_a;  // a uploaded while b is live, and the other way
  };
  const FoldCase cases[] = {
      {"the same text", doi, doi, whole, whole, Fold::kReplace, Fold::kReplace},
      {"a stamp on every page", doi, doi, whole, whole + words(5000, 5008), Fold::kReplace, Fold::kReplace},
      {"a cover page in front", doi, doi, whole, words(6000, 6030) + whole, Fold::kReplace, Fold::kReplace},
      {"the first page only", doi, doi, words(0, 100), whole, Fold::kKeepOut, Fold::kReplace},
      {"two of nine pages", doi, doi, words(0, 200), whole, Fold::kKeepOut, Fold::kReplace},
      {"eight of nine pages", doi, doi, words(0, 800), whole, Fold::kKeepOut, Fold::kReplace},
      {"a page of repeated words missing", doi, doi, whole, whole + whole, Fold::kKeepOut, Fold::kReplace},
      {"a book and its review", doi, doi, whole, words(3000, 3300), Fold::kBoth, Fold::kBoth},
      {"metadata only", doi, doi, "", whole, Fold::kKeepOut, Fold::kReplace},
      // A copy without the venue never replaces the paper that has one.
      {"without the venue", doi, doi_venue, whole, whole, Fold::kKeepOut, Fold::kReplace},
  };
  for (const FoldCase& c : cases) {
    const TextExtent a = ExtentOf(c.a_text), b = ExtentOf(c.b_text);
    EXPECT_EQ(DecideFold({.incoming = c.a, .live = c.b, .incomingCovers = TextCovers(a, b),
                          .liveCovers = TextCovers(b, a)}),
              c.a_onto_b)
        << c.name;
    EXPECT_EQ(DecideFold({.incoming = c.b, .live = c.a, .incomingCovers = TextCovers(b, a),
                          .liveCovers = TextCovers(a, b)}),
              c.b_onto_a)
        << c.name << " (swapped)";
    // A lock keeps its paper: it keeps out what it holds, and stays beside a fuller copy.
    const Fold locked = DecideFold({.incoming = c.a, .live = c.b, .incomingCovers = TextCovers(a, b),
                                    .liveCovers = TextCovers(b, a), .liveLocked = true});
    EXPECT_EQ(locked, TextCovers(b, a) && CarriesIdentifiers(c.b, c.a) ? Fold::kKeepOut : Fold::kBoth) << c.name;
  }
}

// A cover page's month and venue line do not keep a copy apart from the paper under its DOI
// when one text holds the other; without that, or with another title, a mark or a notice, they
// still do.
TEST(SamenessTest, ACopyUnderItsDoiIsOneDocumentDespiteItsCover) {
  const PublicationFields publisher{.title = "Alder carr succession", .authors = "Ann Holt, Bo Chen",
                                    .venue = "Fen Letters", .date = "2020", .doi = "10.5555/fen.77"};
  PublicationFields cover = publisher;
  cover.venue = "Fen Letters · December 2019";
  cover.date = "2019-12";
  EXPECT_FALSE(ProvenSameness(publisher, cover, kDoi).Proven());  // the readings disagree
  EXPECT_TRUE(OneDocumentUnderOneDOI(publisher, cover, true));
  EXPECT_TRUE(OneDocumentUnderOneDOI(cover, publisher, true));
  EXPECT_FALSE(OneDocumentUnderOneDOI(publisher, cover, false));
  PublicationFields other = cover;
  other.title = "A review of alder carr succession";
  EXPECT_FALSE(OneDocumentUnderOneDOI(publisher, other, true));
  other = cover;
  other.preprint = true;
  EXPECT_FALSE(OneDocumentUnderOneDOI(publisher, other, true));
  other = cover;
  other.doi = "10.5555/fen.78";
  EXPECT_FALSE(OneDocumentUnderOneDOI(publisher, other, true));
  other = cover;
  other.title = "Corrigendum to \"Alder carr succession\"";
  EXPECT_FALSE(OneDocumentUnderOneDOI(other, other, true));
}

// Nine pages read cleanly and the same pages read with look-alike misreadings ("l" as "1", "m"
// as "rn") at several rates: a different reading of the same pages is not more of the paper.
// The cleaner reading replaces the noisier one or keeps it out, never the other way, a lock
// included; two readings each with misreadings of their own both stay; and a misread copy of
// only part of the pages still holds less than the paper.
TEST(SamenessTest, ANoisierReadingOfTheSamePagesIsNotMoreComplete) {
  using testing::Joined, testing::Misread, testing::PaperWords;
  const std::vector<std::string> pages = PaperWords(9);
  const TextExtent clean = ExtentOf(Joined(pages));
  const PublicationFields f{.title = "Root growth of alpine sedges", .authors = "Ann Holt, Bo Chen",
                            .venue = "Alpine Botany", .doi = "10.5555/sedge.9"};
  for (const int per_mille : {10, 30, 50, 70, 100}) {
    const TextExtent noisy = ExtentOf(Misread(pages, per_mille));
    const std::string at = std::to_string(per_mille) + "‰";
    // The misread words hold no more of the paper, and the clean text holds them.
    EXPECT_TRUE(TextCovers(clean, noisy)) << at;
    EXPECT_TRUE(TextCovers(noisy, clean)) << at;
    EXPECT_EQ(CompareReadings(clean, noisy), Reading::kFirstCleaner) << at;
    EXPECT_EQ(CompareReadings(noisy, clean), Reading::kSecondCleaner) << at;
    const auto fold = [&](const TextExtent& in, const TextExtent& live, bool locked) {
      return DecideFold({.incoming = f, .live = f, .incomingCovers = TextCovers(in, live),
                         .liveCovers = TextCovers(live, in), .liveLocked = locked,
                         .reading = CompareReadings(in, live)});
    };
    EXPECT_EQ(fold(noisy, clean, false), Fold::kKeepOut) << at;
    EXPECT_EQ(fold(noisy, clean, true), Fold::kKeepOut) << at;
    EXPECT_EQ(fold(clean, noisy, false), Fold::kReplace) << at;
    EXPECT_EQ(fold(clean, noisy, true), Fold::kBoth) << at;  // a lock never keeps the cleaner out
    // Two scans misread in other places: neither is known to be the cleaner, so both stay.
    const TextExtent other = ExtentOf(Misread(pages, per_mille, 99));
    EXPECT_EQ(CompareReadings(noisy, other), Reading::kUnsure) << at;
    EXPECT_EQ(fold(noisy, other, false), Fold::kBoth) << at;
    EXPECT_EQ(fold(other, noisy, false), Fold::kBoth) << at;
    // Eight of the nine pages, misread, hold less than the clean paper.
    const std::vector<std::string> eight(pages.begin(), pages.begin() + 8 * 450);
    const TextExtent part = ExtentOf(Misread(eight, per_mille));
    EXPECT_FALSE(TextCovers(part, clean)) << at;
    EXPECT_EQ(fold(part, clean, false), Fold::kKeepOut) << at;
  }
  // The same reading twice is no difference of readings.
  EXPECT_EQ(CompareReadings(clean, clean), Reading::kSame);
  EXPECT_EQ(LookAlikeShape("1abel"), LookAlikeShape("label"));
  EXPECT_EQ(LookAlikeShape("rnodel"), LookAlikeShape("model"));
  EXPECT_NE(LookAlikeShape("model"), LookAlikeShape("modal"));
}

}  // namespace
}  // namespace kelvanto::literature
