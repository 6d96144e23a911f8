// The proof that two papers are one publication, case by case, each pair in both orders.
#include "literature/sameness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "base/text.h"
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
  const PublicationFields recorded{.title = "Fens", .authors = "Ingrid Holm, Rui Sato; Petra Varga",
                                   .date = "2021", .fileName = "copy.pdf", .doi = "10.5555/fen.1"};
  PublicationFields no_authors = recorded, glued = recorded, cover_year = recorded, file_titled = recorded,
                    initials = recorded, one_more = recorded;
  no_authors.authors = "";
  glued.authors = "© 2021 Ingrid Holm, Rui Sato; Petra Varga";
  cover_year.date = "2024-05-03";
  file_titled.title = "covered";
  file_titled.fileName = "covered.pdf";
  initials.authors = "I. Holm, R. Sato, P. Varga";
  one_more.authors = "Ingrid Holm, Rui Sato, Petra Varga, Ole Lund";
  const std::string cover = words(6000, 6030);
  struct FoldCase {
    const char* name;
    PublicationFields a, b;
    std::string a_text, b_text;
    Fold a_onto_b, b_onto_a;  // a uploaded while b is live, and the other way
  };
  const FoldCase cases[] = {
      {"the same text", doi, doi, whole, whole, Fold::kReplace, Fold::kReplace},
      // The stamped copy holds the plain one and more: it is the one kept.
      {"a stamp on every page", doi, doi, whole, whole + words(5000, 5008), Fold::kKeepOut, Fold::kReplace},
      {"a cover page in front", doi, doi, whole, words(6000, 6030) + whole, Fold::kKeepOut, Fold::kReplace},
      {"the first page only", doi, doi, words(0, 100), whole, Fold::kKeepOut, Fold::kReplace},
      {"two of nine pages", doi, doi, words(0, 200), whole, Fold::kKeepOut, Fold::kReplace},
      {"eight of nine pages", doi, doi, words(0, 800), whole, Fold::kKeepOut, Fold::kReplace},
      {"a page of repeated words missing", doi, doi, whole, whole + whole, Fold::kKeepOut, Fold::kReplace},
      {"a book and its review", doi, doi, whole, words(3000, 3300), Fold::kBoth, Fold::kBoth},
      {"metadata only", doi, doi, "", whole, Fold::kKeepOut, Fold::kReplace},
      // A copy without the venue never replaces the paper that has one.
      {"without the venue", doi, doi_venue, whole, whole, Fold::kKeepOut, Fold::kReplace},
      // A record read from a cover kept in front records less than the paper's own: neither
      // copy replaces the other or keeps it out. The same record, or a fuller one, folds.
      {"a cover in front, no authors read", recorded, no_authors, whole, cover + whole, Fold::kBoth, Fold::kBoth},
      {"a cover in front, its licence glued to the authors", recorded, glued, whole, cover + whole, Fold::kBoth,
       Fold::kBoth},
      {"a cover in front, its year read", recorded, cover_year, whole, cover + whole, Fold::kBoth, Fold::kBoth},
      {"a cover in front, a file's name for the title", recorded, file_titled, whole, cover + whole, Fold::kBoth,
       Fold::kBoth},
      {"a cover in front, the paper's own record", recorded, recorded, whole, cover + whole, Fold::kKeepOut,
       Fold::kReplace},
      {"a cover in front, full names for initials", initials, recorded, whole, cover + whole, Fold::kKeepOut,
       Fold::kReplace},
      {"the same text, initials for full names", recorded, initials, whole, whole, Fold::kReplace, Fold::kKeepOut},
      {"the same text, a name more", recorded, one_more, whole, whole, Fold::kKeepOut, Fold::kReplace},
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
    EXPECT_EQ(locked, TextCovers(b, a) && RecordsNoLess(c.b, c.a) ? Fold::kKeepOut : Fold::kBoth) << c.name;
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

// The words two copies are compared by: forms that print alike read alike (ligatures,
// full-width forms, capitals, composed and combining accents), the parts of a word hyphenated
// at a line's end or holding a hyphen are one word, characters that print nothing are no part
// of the text, and a dash is no hyphen.
TEST(SamenessTest, CopiesAreComparedByTheWordsTheyPrint) {
  using Words = std::vector<std::string>;
  const std::pair<std::string, Words> cases[] = {
      {"The ﬁeld ﬂows", {"the", "field", "flows"}},
      {"ＦＥＮ ２０２０ Fen 2020", {"fen", "2020", "fen", "2020"}},
      {"Cafe\xCC\x81 Café", {"café", "café"}},
      {"sam-\nple sam-  \r\n   ple sam\xC2\xAD\nple", {"sample", "sample", "sample"}},
      {"well-known well‐known well‑known", {"wellknown", "wellknown", "wellknown"}},
      {"sam\xC2\xADple sam\xE2\x80\x8Bple sam\xE2\x80\x8Dple", {"sample", "sample", "sample"}},
      {"1–9 1-9 fen — bog fen -\nbog - fen\n- bog", {"19", "19", "fen", "bog", "fen", "bog", "fen", "bog"}},
      {"long–term long-\nterm un- der fen-\tbog", {"longterm", "longterm", "under", "fenbog"}},
      {"ILIK BİR BI\xCC\x87R ılık Işık", {"IlIk", "bir", "bir", "ılık", "Işık"}},
      {"fen-\n\nbog fen-", {"fen", "bog", "fen"}},
      {"Holt's data, (2020).", {"holt", "s", "data", "2020"}},
      {"泥炭地 の 研究", {"泥", "炭", "地", "の", "研", "究"}},
      // Values are compared as printed: their signs, comparison marks, decimal marks and units.
      {"−12.4 °C (p < 0.001)", {"\xE2\x88\x92", "12.4", "°", "c", "p", "<", "0.001"}},
      {"-12.4 ±0,5 ≥3% 1,000 m² –2 1–9", {"\xE2\x88\x92", "12.4", "±", "0,5", "≥", "3", "%", "1,000", "m2",
                                            "\xE2\x88\x92", "2", "19"}},
      {"p = 0.05, n=12. Holt1,2", {"p", "=", "0.05", "n", "=", "12", "holt1", "2"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ComparedWords(text), want) << text;
}

// A text holds another only when every word of the other, counted, is in it: one page missing
// of 24, a page of words each of which occurs elsewhere too, one word misread in any letter, or
// a word read as another that is more frequent, and the text holds no longer. Only the other's
// title and author block is left to the metadata, and only at the text's head.
TEST(SamenessTest, ATextHoldsAnotherOnlyWithAllOfItsWordsCounted) {
  using testing::Joined, testing::PaperWords;
  const PublicationFields f{.title = "Root growth of alpine sedges", .authors = "Ann Holt, Bo Chen"};
  const std::vector<std::string> pages = PaperWords(24);
  const std::string body = Joined(pages);
  const std::string head = "Fen Letters 12 (2020) 1-24\nRoot Growth of Alpine Sedges\nAnn Holt 1, Bo Chen 2\n\n";
  const TextExtent whole = ExtentOf(head + body, f);
  // A page whose every word occurs on other pages: a set would not miss it, the counts do.
  const std::vector<std::string> lacking = testing::WithoutPage(pages, 11);
  std::set<std::string> other_pages(lacking.begin(), lacking.end()), page12(pages.begin() + 11 * 450,
                                                                             pages.begin() + 12 * 450);
  std::vector<std::string> common_page;
  for (const std::string& w : page12) {
    if (other_pages.contains(w)) common_page.push_back(w);
  }
  ASSERT_GT(common_page.size(), 100u);
  std::vector<std::string> without_common = pages;
  for (const std::string& w : common_page) without_common.erase(std::find(without_common.begin(), without_common.end(), w));
  std::string close_dose = body + " the dose the dose the dose the close", dosed = close_dose;
  dosed.replace(dosed.rfind("close"), 5, "dose");
  const struct {
    std::string name, text;
    bool holds_whole, held_by_whole;
  } cases[] = {
      {"the same text", head + body, true, true},
      {"the title and authors in another style",
       "Fen Letters 12 (2020) 1-24\nROOT GROWTH OF ALPINE SEDGES\nA. Holt a · B. Chen b\n" + body, true, true},
      {"a download stamp", head + body + "\nDownloaded from fens.example.org", true, false},
      {"page 12 missing", head + Joined(lacking), false, true},
      {"words of page 12 found elsewhere missing", head + Joined(without_common), false, true},
      {"one word misread", head + testing::MisreadOnce(pages, 1), false, false},
      {"letters misread at 1%", head + testing::MisreadLetters(pages, 10), false, false},
      {"look-alikes at 8%", head + testing::Misread(pages, 80), false, false},
      {"the body alone", body, false, true},
  };
  for (const auto& c : cases) {
    const TextExtent x = ExtentOf(c.text, f);
    EXPECT_EQ(TextCovers(x, whole), c.holds_whole) << c.name;
    EXPECT_EQ(TextCovers(whole, x), c.held_by_whole) << c.name;
  }
  EXPECT_FALSE(TextCovers(ExtentOf(dosed, f), ExtentOf(close_dose, f)));
  EXPECT_FALSE(TextCovers(ExtentOf(close_dose, f), ExtentOf(dosed, f)));
  EXPECT_FALSE(TextCovers(ExtentOf(""), whole));
  EXPECT_TRUE(TextCovers(whole, ExtentOf("")));

  // The block is the head's, not any line of the title's words: the same words at the end of
  // the text count.
  const TextExtent tail = ExtentOf(body + "\nRoot growth of alpine sedges\n", f);
  EXPECT_FALSE(TextCovers(ExtentOf(body, f), tail));
  EXPECT_TRUE(TextCovers(ExtentOf(body, f), ExtentOf("Root growth of alpine sedges\n" + body, f)));
  // Without the paper's title and authors there is no block: every word counts.
  EXPECT_FALSE(TextCovers(ExtentOf(body), ExtentOf("Root growth of alpine sedges\n" + body)));
  // A mark glued to a name is a mark; glued to a word of the title it makes another word.
  EXPECT_TRUE(TextCovers(ExtentOf(body, f), ExtentOf("Root growth of alpine sedges\nholt1 chen2\n" + body, f)));
  EXPECT_FALSE(TextCovers(ExtentOf(body, f), ExtentOf("Root growth of alpine sedges\nroot1 sedges2\n" + body, f)));
  // A Chinese title and names, whose characters are words alone, make a block too.
  const PublicationFields zh{.title = "高寒莎草的根系生长", .authors = "霍尔特, 陈波"};
  EXPECT_TRUE(TextCovers(ExtentOf(body, zh), ExtentOf("高寒莎草的根系生长\n霍尔特1 陈波2\n" + body, zh)));
  EXPECT_FALSE(TextCovers(ExtentOf(body, zh), ExtentOf("高寒莎草的根系生长\n霍尔特 李明\n" + body, zh)));
  // A line with other words than the title's and the names ends the block.
  EXPECT_FALSE(TextCovers(ExtentOf(body, f), ExtentOf("Ann Holt, University of the Fens\n" + body, f)));
}

// Two readings that each lack words of the other both stay, in either order, locked or not;
// the fuller copy replaces the lesser or keeps it out.
TEST(SamenessTest, OnlyACopyHoldingTheWholeTextReplacesOrKeepsOut) {
  using testing::Joined, testing::PaperWords;
  const std::vector<std::string> pages = PaperWords(20);
  const PublicationFields f{.title = "Root growth of alpine sedges", .authors = "Ann Holt, Bo Chen",
                            .venue = "Alpine Botany", .doi = "10.5555/sedge.9"};
  const TextExtent clean = ExtentOf(Joined(pages), f);
  const auto fold = [&](const TextExtent& in, const TextExtent& live, bool locked) {
    return DecideFold({.incoming = f, .live = f, .incomingCovers = TextCovers(in, live),
                       .liveCovers = TextCovers(live, in), .liveLocked = locked});
  };
  for (const int per_mille : {10, 40, 80}) {
    for (const TextExtent& noisy : {ExtentOf(testing::Misread(pages, per_mille), f),
                                    ExtentOf(testing::MisreadLetters(pages, per_mille), f)}) {
      for (const bool locked : {false, true}) {
        EXPECT_EQ(fold(noisy, clean, locked), Fold::kBoth) << per_mille;
        EXPECT_EQ(fold(clean, noisy, locked), Fold::kBoth) << per_mille;
      }
    }
  }
  const TextExtent lesser = ExtentOf(Joined(testing::WithoutPage(pages, 7)), f);
  EXPECT_EQ(fold(lesser, clean, false), Fold::kKeepOut);
  EXPECT_EQ(fold(lesser, clean, true), Fold::kKeepOut);
  EXPECT_EQ(fold(clean, lesser, false), Fold::kReplace);
  EXPECT_EQ(fold(clean, lesser, true), Fold::kBoth);  // a lock keeps its paper beside the fuller
}

// Words of a small vocabulary, so that each recurs often, as "the" and "of" do.
std::vector<std::string> RandomWords(std::mt19937& gen, size_t n, const std::vector<std::string>& vocabulary) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(vocabulary[gen() % vocabulary.size()]);
  return out;
}

std::string Spaced(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += w + " ";
  return s;
}

// Whether `b` is `a` with words taken out: the longest common subsequence is all of b.
bool Subsequence(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<size_t>> lcs(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
    }
  }
  return lcs[a.size()][b.size()] == b.size();
}

// A text holds another exactly when the other stands in it word for word and in order, with
// words inserted; a word dropped, changed or moved is missing, whatever words new to the text
// are added around it; and copies that differ only in typography hold each other.
TEST(SamenessTest, ATextHoldsAnotherOnlyWordForWordInOrder) {
  std::mt19937 gen(29);
  const std::vector<std::string> few = {"the", "of", "and", "fen", "peat", "54", "45"};
  for (int trial = 0; trial < 400; ++trial) {
    const std::vector<std::string> a = RandomWords(gen, 1 + gen() % 30, few), b = RandomWords(gen, gen() % 12, few);
    EXPECT_EQ(TextCovers(ExtentOf(Spaced(a)), ExtentOf(Spaced(b))), Subsequence(a, b))
        << Spaced(a) << "| " << Spaced(b);
  }

  const std::vector<std::string> vocabulary = {"the", "of", "and", "a", "to", "fen", "peat", "sedge", "water",
                                               "table", "54", "45", "76", "67", "roots", "grow"};
  const std::vector<std::string> added = {"downloaded", "from", "cover", "appendix", "licence", "page"};
  for (int trial = 0; trial < 600; ++trial) {
    const std::vector<std::string> original = RandomWords(gen, 20 + gen() % 200, vocabulary);
    std::vector<std::string> copy = original;
    const size_t at = gen() % copy.size();
    const int kind = trial % 3;
    if (kind == 0) {  // dropped
      copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (kind == 1) {  // changed, perhaps into a word found elsewhere in the text
      std::string other;
      do other = vocabulary[gen() % vocabulary.size()];
      while (other == copy[at]);
      copy[at] = other;
    } else {  // moved
      const std::string word = copy[at];
      copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(at));
      copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(gen() % (copy.size() + 1)), word);
      if (copy == original) continue;
    }
    // A cover, stamps and an appendix of other words, anywhere.
    for (size_t n = gen() % 40; n > 0; --n) {
      copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(gen() % (copy.size() + 1)), added[gen() % added.size()]);
    }
    EXPECT_FALSE(TextCovers(ExtentOf(Spaced(copy)), ExtentOf(Spaced(original))))
        << "kind " << kind << ": " << Spaced(original) << "| " << Spaced(copy);
  }

  // Typography only: capitals (Turkish ones too), ligatures, an en dash for a hyphen, words
  // hyphenated at a line's end or before a blank, full-width digits, other line breaks.
  const std::vector<std::string> words = {"long-term", "fire", "flow", "under", "effects", "ılık", "şişli", "bir",
                                          "içinde", "in", "is", "2020", "the", "vegetation", "seed", "banks"};
  const std::set<std::string> turkish = {"ılık", "şişli", "bir", "içinde"};
  // Capitals as each language sets them: Turkish "i" is "İ", and "ı" is "I".
  const auto upper = [&](const std::string& w) {
    if (!turkish.contains(w)) {
      std::string out = w;
      for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      return out;
    }
    std::string out;
    for (size_t i = 0; i < w.size();) {
      const unsigned char c = static_cast<unsigned char>(w[i]);
      if (w.compare(i, 2, "ı") == 0) {
        out += "I", i += 2;
      } else if (c == 'i') {
        out += "İ", ++i;
      } else if (w.compare(i, 2, "ş") == 0) {
        out += "Ş", i += 2;
      } else if (w.compare(i, 2, "ç") == 0) {
        out += "Ç", i += 2;
      } else {
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c), ++i;
      }
    }
    return out;
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::vector<std::string> text = RandomWords(gen, 10 + gen() % 80, words);
    std::string plain = Spaced(text), typeset;
    for (const std::string& word : text) {
      std::string w = word;
      // Where a word breaks at a hyphen: after two letters of a plain word.
      const bool breaks = w.size() > 3 && w.find('-') == std::string::npos &&
                          std::all_of(w.begin(), w.end(), [](char c) { return (c & 0x80) == 0; });
      switch (gen() % 8) {
        case 0: w = upper(w); break;
        case 1: w = base::ReplaceAll(base::ReplaceAll(w, "fi", "ﬁ"), "fl", "ﬂ"); break;
        case 2: w = base::ReplaceAll(w, "-", "–"); break;
        case 3: if (breaks) w = w.substr(0, 2) + "-\n" + w.substr(2); break;
        case 4: if (breaks) w = w.substr(0, 2) + "- " + w.substr(2); break;
        case 5: w = base::ReplaceAll(w, "2", "２"); break;
        case 6: w = "\n" + w; break;
        default: break;
      }
      typeset += w + " ";
    }
    EXPECT_TRUE(TextCovers(ExtentOf(typeset), ExtentOf(plain))) << plain << "| " << typeset;
    EXPECT_TRUE(TextCovers(ExtentOf(plain), ExtentOf(typeset))) << plain << "| " << typeset;
  }
  // The dotless and the dotted i are two letters: a misread one is a changed word.
  EXPECT_FALSE(TextCovers(ExtentOf("ılık bir şişli"), ExtentOf("ilik bir şişli")));
  EXPECT_FALSE(TextCovers(ExtentOf("ilik bir şişli"), ExtentOf("ılık bir şişli")));
  EXPECT_FALSE(TextCovers(ExtentOf("ILIK BİR ŞİŞLİ"), ExtentOf("ılık bır şişli")));
}

// A scan that misreads a few of a paper's common words or characters ("the" as "tbe", "ด" as
// "ค", "己" as "已") and carries an appendix in which each right spelling stands: it lacks the
// paper's words in their places, so in either order, locked or not, both stay. The clean copy
// with the appendix, beside it, holds the paper; the plain scan holds neither.
TEST(SamenessTest, AMisreadScanWithAnAppendixStaysBesideTheCleanCopy) {
  const PublicationFields f{.title = "Fens", .authors = "Ann Holt", .venue = "Fen Letters", .doi = "10.5555/fen.8"};
  const auto fold = [&](const TextExtent& in, const TextExtent& live, bool locked) {
    return DecideFold({.incoming = f, .live = f, .incomingCovers = TextCovers(in, live),
                       .liveCovers = TextCovers(live, in), .liveLocked = locked});
  };
  for (const testing::MisreadScript& sc : testing::MisreadScripts()) {
    using testing::ScriptText;
    const std::vector<std::string> paper = testing::ScriptPages(sc.tokens, sc.pages, sc.perPage, 41);
    const std::vector<std::string> appendix = testing::ScriptPages(sc.tokens, sc.appendixPages, sc.perPage, 43);
    std::map<std::string, long> misread;
    const std::vector<std::string> scanned = testing::MisreadTokens(paper, sc.misreads, 15, &misread);
    const TextExtent clean = ExtentOf(ScriptText(paper, sc.gap), f);
    const TextExtent scan = ExtentOf(ScriptText(scanned, sc.gap) + sc.gap + ScriptText(appendix, sc.gap), f);
    for (const auto& [right, wrong] : sc.misreads) {
      // Counts would hold: each right spelling the scan lacks stands in its appendix as often.
      ASSERT_GT(misread[right], 0) << sc.name << right;
      ASSERT_GE(std::count(appendix.begin(), appendix.end(), right), misread[right]) << sc.name << right;
    }
    for (const bool locked : {false, true}) {
      EXPECT_EQ(fold(scan, clean, locked), Fold::kBoth) << sc.name << locked;
      EXPECT_EQ(fold(clean, scan, locked), Fold::kBoth) << sc.name << locked;
    }
    const TextExtent with_appendix = ExtentOf(ScriptText(paper, sc.gap) + sc.gap + ScriptText(appendix, sc.gap), f);
    EXPECT_EQ(fold(with_appendix, clean, false), Fold::kReplace) << sc.name;
    EXPECT_EQ(fold(clean, with_appendix, false), Fold::kKeepOut) << sc.name;
    EXPECT_EQ(fold(ExtentOf(ScriptText(scanned, sc.gap), f), clean, false), Fold::kBoth) << sc.name;
  }
}

// A fuller copy adds whole passages: a cover, an appendix, a stamp line between pages, a
// section set inside a line. A scan strewn with stray marks after one word in five, or a word
// after every word, holds the clean text in order but is no fuller copy: in either order,
// locked or not, both stay.
TEST(SamenessTest, OnlyPassagesAddedMakeAFullerCopy) {
  using testing::Joined, testing::PaperWords;
  const PublicationFields f{.title = "Root growth of alpine sedges", .authors = "Ann Holt, Bo Chen",
                            .venue = "Fen Letters", .doi = "10.5555/fen.10"};
  const std::vector<std::string> pages = PaperWords(6, 23);
  const std::string head = "Root Growth of Alpine Sedges\nAnn Holt 1, Bo Chen 2\n\n";
  const std::string clean = head + Joined(pages);
  const auto strewn = [&](int every, const std::vector<std::string>& marks) {
    std::vector<std::string> words;
    for (size_t i = 0; i < pages.size(); ++i) {
      words.push_back(pages[i]);
      if ((i + 1) % every == 0) words.push_back(marks[i % marks.size()]);
    }
    return head + Joined(words);
  };
  std::string stamped = head;
  for (int p = 0; p < 6; ++p) {
    stamped += "Provided by the Fenland University Library\n" +
               Joined(std::vector<std::string>(pages.begin() + p * 450, pages.begin() + (p + 1) * 450)) + "\n";
  }
  const std::vector<std::string> section_words = PaperWords(1, 31);
  std::string with_section = clean;
  const size_t mid = with_section.find(' ', with_section.size() / 2);
  with_section.insert(mid, " " + Joined(std::vector<std::string>(section_words.begin(), section_words.begin() + 12)));
  const std::string appendix = Joined(std::vector<std::string>(section_words.begin() + 12, section_words.end()));
  const std::vector<std::string> marks = {"l", "i", "1", "ll", "j"};
  // The clean text with a line of its own after every `every` lines, taken in turn from `lines`.
  const auto interleaved = [&](size_t every, const std::vector<std::string>& lines) {
    std::string out = head;
    size_t n = 0;
    for (const std::string& line : base::Split(Joined(pages), "\n")) {
      out += line + "\n";
      if (++n % every == 0) out += lines[(n / every) % lines.size()] + "\n";
    }
    return out;
  };
  // Lines of nine words the paper does not use, as a translation set under each line.
  std::vector<std::string> gloss(40);
  const std::vector<std::string> other = PaperWords(1, 59);
  for (size_t i = 0; i < gloss.size() * 9; ++i) gloss[i / 9] += "qu" + other[i] + " ";
  const struct {
    std::string name, copy;
    bool fuller;
  } cases[] = {
      {"the same text", clean, true},
      {"a cover in front, the title block in another style",
       "This is a repository copy of Root growth of alpine sedges.\nVersion: Published\n"
       "ROOT GROWTH OF ALPINE SEDGES\nA. Holt a · B. Chen b\n" + Joined(pages), true},
      {"an appendix", clean + "\nAppendix A\n" + appendix, true},
      {"a stamp line on every page", stamped, true},
      {"a section set inside a line", with_section, true},
      {"stray marks after one word in five", strewn(5, marks), false},
      {"another word after every word", strewn(1, {"the", "of", "fen"}), false},
      {"a word inside a line", strewn(1000, {"peat"}), false},
      {"stray marks and an appendix", strewn(5, marks) + "\nAppendix A\n" + appendix, false},
      {"a mark on a line of its own after every third line", interleaved(3, marks), false},
      {"one mark line a page", interleaved(45, {"l"}), false},
      {"a page number on a line of its own", interleaved(45, {"7"}), false},
      {"a line of other words after every line", interleaved(1, gloss), false},
      {"a running head on every page", interleaved(45, {"Fen Letters 12 (2020)"}), true},
  };
  const TextExtent b = ExtentOf(clean, f);
  for (const auto& c : cases) {
    const TextExtent a = ExtentOf(c.copy, f);
    ASSERT_TRUE(TextCovers(a, b)) << c.name;  // each holds the clean text in order
    EXPECT_EQ(FullerCopy(a, b), c.fuller) << c.name;
    const bool same = c.name == "the same text";
    EXPECT_EQ(FullerCopy(b, a), same) << c.name;
    for (const bool locked : {false, true}) {
      const Fold in = DecideFold({.incoming = f, .live = f, .incomingCovers = FullerCopy(a, b),
                                  .liveCovers = FullerCopy(b, a), .liveLocked = locked});
      const Fold out = DecideFold({.incoming = f, .live = f, .incomingCovers = FullerCopy(b, a),
                                   .liveCovers = FullerCopy(a, b), .liveLocked = locked});
      EXPECT_EQ(in, same ? (locked ? Fold::kKeepOut : Fold::kReplace)
                         : (c.fuller && !locked ? Fold::kReplace : Fold::kBoth))
          << c.name << locked;
      EXPECT_EQ(out, same ? in : c.fuller ? Fold::kKeepOut : Fold::kBoth) << c.name << locked;
    }
  }
  // A copy differing from the other in one sign, mark or digit is never fuller, whatever
  // passages of words it adds; nor is a copy adding only single characters on lines of their
  // own. Neither replaces the other or keeps it out.
  {
    std::mt19937 vgen(41);
    const std::vector<std::string> values = {"fen", "peat", "sedge", "water", "roots", "−12.4", "12.4", "°C", "p",
                                             "<", ">", "=", "0.001", "±", "+3", "3", "%", "≤", "≥", "−0.62"};
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"−12.4", "12.4"}, {"−12.4", "-12.5"}, {"12.4", "12,4"}, {"12.4", "124"}, {"°C", "C"},  {"<", ">"},
        {"<", "="},        {"≤", "<"},         {"≥", "="},       {"±", "+"},      {"+3", "3"},  {"%", ""},
        {"0.001", "0.01"}, {"0.001", "0.00l"}, {"3", "8"},       {"−0.62", "0.62"}};
    // Passages of words that hold none of the values (one that printed the changed value right
    // where it was would put it back in its place).
    const std::vector<std::string> passages = {"Downloaded from the fens repository by guest",
                                               "Appendix A: soil and water of the fens at each site",
                                               "This is a repository copy of Root growth of alpine sedges."};
    const std::vector<std::string> specks = {"l", "1", "i", "ll", "I", "0", "°", "+", "<", "a"};
    const auto lines_of = [](const std::vector<std::string>& words) {
      std::vector<std::string> lines(1);
      for (size_t i = 0; i < words.size(); ++i) {
        lines.back() += words[i] + " ";
        if (i % 9 == 8) lines.emplace_back();
      }
      return lines;
    };
    const auto text_of = [](const std::vector<std::string>& lines) {
      std::string t;
      for (const std::string& l : lines) t += l + "\n";
      return t;
    };
    const auto neither = [&](const std::string& x, const std::string& y, const char* what) {
      const TextExtent ex = ExtentOf(x, f), ey = ExtentOf(y, f);
      EXPECT_FALSE(FullerCopy(ex, ey)) << what << ": " << x << "| " << y;
      EXPECT_FALSE(FullerCopy(ey, ex)) << what << ": " << x << "| " << y;
      EXPECT_EQ(DecideFold({.incoming = f, .live = f, .incomingCovers = FullerCopy(ex, ey),
                            .liveCovers = FullerCopy(ey, ex)}),
                Fold::kBoth);
    };
    int changed = 0;
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<std::string> words = RandomWords(vgen, 20 + vgen() % 150, values);
      const std::vector<std::string> original = lines_of(words);
      const auto& [from, to] = changes[vgen() % changes.size()];
      const auto at = std::find(words.begin(), words.end(), from);
      if (at == words.end()) continue;
      *at = to;
      ++changed;
      std::vector<std::string> copy = lines_of(words);
      for (size_t n = vgen() % 4; n > 0; --n) {
        copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(vgen() % (copy.size() + 1)),
                    passages[vgen() % passages.size()]);
      }
      neither(text_of(copy), text_of(original), "one value changed");
      std::vector<std::string> specked = original;
      for (size_t n = 1 + vgen() % 6; n > 0; --n) {
        specked.insert(specked.begin() + static_cast<std::ptrdiff_t>(vgen() % (specked.size() + 1)),
                       specks[vgen() % specks.size()]);
      }
      neither(text_of(specked), text_of(original), "marks on lines of their own");
    }
    EXPECT_GT(changed, 300);
  }
  // Whatever the words, a text is a fuller copy of itself, with a title and author block or
  // not, and a fuller copy holds the other.
  std::mt19937 gen(37);
  const std::vector<std::string> few = {"root", "growth", "of", "alpine", "sedges", "ann", "holt", "bo", "chen", "peat"};
  const PublicationFields g{.title = "Root growth of alpine sedges", .authors = "Ann Holt, Bo Chen"};
  for (int trial = 0; trial < 400; ++trial) {
    std::string x, y;
    for (size_t n = 1 + gen() % 40; n > 0; --n) x += few[gen() % few.size()] + (gen() % 4 == 0 ? "\n" : " ");
    for (size_t n = gen() % 40; n > 0; --n) y += few[gen() % few.size()] + (gen() % 4 == 0 ? "\n" : " ");
    for (const PublicationFields& h : {PublicationFields{}, g}) {
      const TextExtent ex = ExtentOf(x, h), ey = ExtentOf(y, h);
      EXPECT_TRUE(FullerCopy(ex, ex)) << x;
      EXPECT_TRUE(!FullerCopy(ex, ey) || TextCovers(ex, ey)) << x << "| " << y;
    }
  }
}

// Values are read with their signs: a copy whose OCR lost the minus signs or read "<" as ">"
// or "=" is another text, with nothing else changed or with a download stamp, in either order,
// locked or not: both stay. The same copy with its signs right and a stamp folds.
TEST(SamenessTest, AValueReadWithAnotherSignIsAnotherText) {
  using testing::Joined, testing::PaperWords;
  const PublicationFields f{.title = "Root growth of alpine sedges", .authors = "Ann Holt, Bo Chen",
                            .venue = "Fen Letters", .doi = "10.5555/fen.11"};
  const std::vector<std::string> pages = PaperWords(4, 31);
  const std::string head = "Root Growth of Alpine Sedges\nAnn Holt 1, Bo Chen 2\n\n";
  const std::string before = Joined(std::vector<std::string>(pages.begin(), pages.begin() + 900));
  const std::string after = Joined(std::vector<std::string>(pages.begin() + 900, pages.end()));
  const auto paper = [&](const std::string& values) { return head + before + "\n" + values + "\n" + after; };
  const std::string right = paper("Soils froze at −12.4 °C and roots grew less (p < 0.001; r = −0.62).");
  // A running head added as a line (a passage), and a download stamp, which is no text of the
  // paper at all.
  const std::string stamp = "\nFen Letters 12 (2020) 401–412\n";
  const std::string download = "\nDownloaded from fens.example.org by University of Tromso on 03/12/24\n";
  const std::string wrong[] = {
      paper("Soils froze at 12.4 °C and roots grew less (p < 0.001; r = 0.62)."),   // minus signs lost
      paper("Soils froze at −12.4 °C and roots grew less (p > 0.001; r = −0.62)."),  // "<" read as ">"
      paper("Soils froze at −12.4 °C and roots grew less (p = 0.001; r = −0.62)."),  // "<" read as "="
      paper("Soils froze at −12.4 °C and roots grew less (p < 0.001; r = −0.62)"),   // only the full stop: the same
      paper("Soils froze at −124 °C and roots grew less (p < 0.001; r = −0.62)."),   // the decimal mark lost
      paper("Soils froze at −12.4 C and roots grew less (p < 0.001; r = −0.62)."),   // the degree sign lost
      paper("Soils froze at -12.4 °C and roots grew less (p < 0.001; r = -0.62)."),  // a hyphen for the minus
  };
  const TextExtent clean = ExtentOf(right, f);
  const auto fold = [&](const TextExtent& in, const TextExtent& live, bool locked) {
    return DecideFold({.incoming = f, .live = f, .incomingCovers = FullerCopy(in, live),
                       .liveCovers = FullerCopy(live, in), .liveLocked = locked});
  };
  for (size_t i = 0; i < std::size(wrong); ++i) {
    // The full stop and the hyphen print the same values: those copies are the paper's text.
    if (i == 3 || i == 6) {
      const TextExtent x = ExtentOf(wrong[i], f);
      EXPECT_TRUE(FullerCopy(x, clean) && FullerCopy(clean, x)) << i;
      continue;
    }
    for (const std::string& copy : {wrong[i], wrong[i] + stamp, stamp + wrong[i], wrong[i] + download}) {
      const TextExtent x = ExtentOf(copy, f);
      for (const bool locked : {false, true}) {
        EXPECT_EQ(fold(x, clean, locked), Fold::kBoth) << i << locked;
        EXPECT_EQ(fold(clean, x, locked), Fold::kBoth) << i << locked;
      }
    }
  }
  // The right values under a running head: that copy is the fuller one. Under a download
  // stamp, of any day, they are the same text: the upload takes the other's place.
  const TextExtent stamped = ExtentOf(right + stamp, f);
  EXPECT_EQ(fold(stamped, clean, false), Fold::kReplace);
  EXPECT_EQ(fold(clean, stamped, false), Fold::kKeepOut);
  const TextExtent downloaded = ExtentOf(download + right + download, f);
  const TextExtent other_day =
      ExtentOf("Downloaded from fens.example.org by Hokkaido University on 05/01/25\n" + right, f);
  EXPECT_EQ(fold(downloaded, clean, false), Fold::kReplace);
  EXPECT_EQ(fold(clean, downloaded, false), Fold::kReplace);
  EXPECT_EQ(fold(other_day, downloaded, false), Fold::kReplace);
  EXPECT_EQ(fold(downloaded, other_day, true), Fold::kKeepOut);

  // A minus set apart from its number (a hyphen, a dash or the minus sign, then a blank or a
  // line break) is the sign all the same: a copy that lost the signs holds no such paper, in
  // either order, with its stamp before or after; the same values printed with the sign close
  // to the number are the same text, and the right copy under a stamp is the fuller one.
  const std::string values = "Soils froze at {}12.4 °C and the flux changed by {}0.35 g C m⁻² d⁻¹.";
  const auto with_sign = [&](const std::string& sign) {
    return paper(base::ReplaceAll(values, "{}", sign));
  };
  const std::string lost = with_sign("");
  const TextExtent joined = ExtentOf(with_sign("−"), f);
  for (const std::string sign : {"- ", "– ", "‐ ", "‒ ", "— ", "-\n", "–  ", "− ", "-\t"}) {
    const std::string spaced = with_sign(sign);
    const TextExtent x = ExtentOf(spaced, f);
    for (const std::string& copy : {lost, lost + stamp, stamp + lost, download + lost}) {
      const TextExtent y = ExtentOf(copy, f);
      for (const bool locked : {false, true}) {
        EXPECT_EQ(fold(y, x, locked), Fold::kBoth) << "[" << sign << "]" << locked;
        EXPECT_EQ(fold(x, y, locked), Fold::kBoth) << "[" << sign << "]" << locked;
      }
    }
    EXPECT_TRUE(FullerCopy(joined, x) && FullerCopy(x, joined)) << "[" << sign << "]";
    EXPECT_EQ(fold(ExtentOf(spaced + stamp, f), x, false), Fold::kReplace) << "[" << sign << "]";
    EXPECT_EQ(fold(x, ExtentOf(stamp + spaced, f), false), Fold::kKeepOut) << "[" << sign << "]";
  }
  // A dash before a number reads as its sign, whatever it stands for there; between words, as
  // none.
  EXPECT_EQ(ComparedWords("fens – 12 of them"), (std::vector<std::string>{"fens", "−", "12", "of", "them"}));
  EXPECT_EQ(ComparedWords("fens – wet ones"), (std::vector<std::string>{"fens", "wet", "ones"}));
}

// Equal values printed in other typography are one text: units' powers as superscripts, behind
// "^" or as a signed number, a power of ten in any notation, a prime or an apostrophe, the degree
// sign or a look-alike, a thin space or a comma between thousands, a minus sign in any dash form
// and spacing. Each copy holds the other inside a paper. Values that differ stay two texts.
TEST(SamenessTest, EqualValuesInOtherTypographyAreOneText) {
  const std::pair<std::string, std::string> same[] = {
      {"flux of 2.1 g C m-2 s-1", "flux of 2.1 g C m⁻² s⁻¹"},
      {"flux of 2.1 g C m^-2 s^-1", "flux of 2.1 g C m⁻² s⁻¹"},
      {"flux of 2.1 g C m−2 s−1", "flux of 2.1 g C m⁻² s⁻¹"},
      {"flux of 2.1 g C m–2 s–1", "flux of 2.1 g C m-2 s-1"},
      {"2.1 g per m²", "2.1 g per m2"},
      {"about 10^3 cells", "about 10³ cells"},
      {"about 10^{3} cells", "about 10³ cells"},
      {"about 10^-3 mol", "about 10⁻³ mol"},
      {"at 45°30′ N", "at 45°30' N"},
      {"at 45°30′ N", "at 45°30’ N"},
      {"at 45°30′12″ N", "at 45°30'12\" N"},
      {"soils at 12 ºC", "soils at 12 °C"},
      {"soils at 12 ˚C", "soils at 12 °C"},
      {"in 12\u2009345 plots", "in 12,345 plots"},
      {"in 12\u202F345 plots", "in 12,345 plots"},
      {"froze at - 12.4 °C", "froze at −12.4 °C"},
      {"changed by – 0.35", "changed by −0.35"},
      {"changed by —0.35", "changed by −0.35"},
      {"froze at −\n12.4 °C", "froze at − 12.4 °C"},
  };
  const std::pair<std::string, std::string> other[] = {
      {"about 10³ cells", "about 103 cells"},   {"soils at 12.4 °C", "soils at −12.4 °C"},
      {"flux of 2.1 g C m2", "flux of 2.1 g C m-2"}, {"in 12 345 plots", "in 12,345 plots"},
      {"at 45°30′ N", "at 45°30 N"},             {"in 12\u2009345 plots", "in 12.345 plots"},
  };
  const std::vector<std::string> body = testing::PaperWords(2, 37);
  const std::string before = testing::Joined(std::vector<std::string>(body.begin(), body.begin() + 450));
  const std::string after = testing::Joined(std::vector<std::string>(body.begin() + 450, body.end()));
  for (const auto& [x, y] : same) {
    EXPECT_EQ(ComparedWords(x), ComparedWords(y)) << x << " / " << y;
    const TextExtent a = ExtentOf(before + "\n" + x + "\n" + after), b = ExtentOf(before + "\n" + y + "\n" + after);
    EXPECT_TRUE(FullerCopy(a, b) && FullerCopy(b, a)) << x << " / " << y;
  }
  for (const auto& [x, y] : other) {
    EXPECT_NE(ComparedWords(x), ComparedWords(y)) << x << " / " << y;
    const TextExtent a = ExtentOf(before + "\n" + x + "\n" + after), b = ExtentOf(before + "\n" + y + "\n" + after);
    EXPECT_FALSE(FullerCopy(a, b) || FullerCopy(b, a)) << x << " / " << y;
  }
}

// The same words in another order are another text: a table's transposed values, pages
// shuffled. The corrected and the uncorrected copy both stay, in either order.
TEST(SamenessTest, TheSameWordsInAnotherOrderAreAnotherText) {
  using testing::Joined, testing::PaperWords;
  const std::vector<std::string> pages = PaperWords(12, 19);
  const std::string before = Joined(std::vector<std::string>(pages.begin(), pages.begin() + 2700));
  const std::string after = Joined(std::vector<std::string>(pages.begin() + 2700, pages.end()));
  const std::string corrected = before + "\nTable 2\nsite 1 45 54 12\nsite 2 67 76 13\n" + after;
  const std::string transposed = before + "\nTable 2\nsite 1 54 45 12\nsite 2 76 67 13\n" + after;
  std::vector<std::string> shuffled_words;
  for (const int p : {0, 1, 2, 3, 4, 7, 5, 6, 8, 9, 10, 11}) {
    shuffled_words.insert(shuffled_words.end(), pages.begin() + p * 450, pages.begin() + (p + 1) * 450);
  }
  const PublicationFields f{.title = "Fens", .authors = "Ann Holt", .doi = "10.5555/fen.9"};
  const std::pair<std::string, std::string> pairs[] = {{corrected, transposed},
                                                       {Joined(pages), Joined(shuffled_words)}};
  for (const auto& [x, y] : pairs) {
    const TextExtent a = ExtentOf(x, f), b = ExtentOf(y, f);
    EXPECT_FALSE(TextCovers(a, b));
    EXPECT_FALSE(TextCovers(b, a));
    EXPECT_EQ(
        DecideFold({.incoming = f, .live = f, .incomingCovers = TextCovers(a, b), .liveCovers = TextCovers(b, a)}),
        Fold::kBoth);
  }
  // The same table with a stamp between its rows is the same text.
  const std::string stamped =
      before + "\nTable 2\nsite 1 45 54 12\nDownloaded from fens.example.org\nsite 2 67 76 13\n" + after;
  EXPECT_TRUE(TextCovers(ExtentOf(stamped, f), ExtentOf(corrected, f)));
}

// Copies of one paper whose titles and running heads differ only in typography, and Turkish
// copies that differ only in case, hold each other and are one paper.
TEST(SamenessTest, CopiesDifferingOnlyInTypographyHoldEachOther) {
  const std::vector<std::string> body = testing::PaperWords(4, 23);
  const std::pair<std::string, std::string> titles[] = {
      {"Long-term fire effects on fen vegetation", "Long–term ﬁre effects on fen vegetation"},
      {"Seed banks of restored fens", "Seed banks of restored fens."},
      {"Vole survival under snow cover in fens", "Vole survival un- der snow cover in fens"},
      {"ılık bir şişli fen suyu", "ILIK BİR ŞİŞLİ FEN SUYU"},
  };
  for (const auto& [x, y] : titles) {
    // Each page headed by the title as that copy prints it.
    const auto text = [&](const std::string& title) {
      std::string s = title + "\nAnn Holt 1, Bo Chen 2\n";
      for (int p = 0; p < 4; ++p) {
        s += "\n" + title + " " + std::to_string(p + 1) + "\n" +
             testing::Joined(std::vector<std::string>(body.begin() + p * 450, body.begin() + (p + 1) * 450));
      }
      return s;
    };
    const PublicationFields a{.title = x, .authors = "Ann Holt, Bo Chen", .doi = "10.5555/fen.10"};
    const PublicationFields b{.title = y, .authors = "Ann Holt, Bo Chen", .doi = "10.5555/fen.10"};
    EXPECT_EQ(TitleKey(x), TitleKey(y)) << x;
    EXPECT_FALSE(DifferentPublications(a, b)) << x;
    const TextExtent ta = ExtentOf(text(x), a), tb = ExtentOf(text(y), b);
    EXPECT_TRUE(TextCovers(ta, tb)) << x;
    EXPECT_TRUE(TextCovers(tb, ta)) << x;
    EXPECT_TRUE(OneDocumentUnderOneDOI(a, b, true)) << x;
  }
  EXPECT_NE(TitleKey("ılık bir şişli"), TitleKey("ılık bir şişmiş"));
}

}  // namespace
}  // namespace kelvanto::literature
