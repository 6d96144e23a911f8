// Metadata from a Markdown body and from OCR text, without a model.
#include "ingest/metadata_heuristics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace kelvanto::ingest {
namespace {

TEST(MetadataHeuristics, LabelledValues) {
  struct Case {
    std::string body;
    std::string MarkdownMetadata::*field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Keywords: a; b", &MarkdownMetadata::keywords, "a; b"},
      {"关键词：甲；乙", &MarkdownMetadata::keywords, "甲；乙"},
      {"Keywords\nalpha\nbeta\n## Introduction", &MarkdownMetadata::keywords, "alpha"},
      {"**Keywords:** a", &MarkdownMetadata::keywords, "** a"},
      {"Keywords\n## Next\nKey words: late", &MarkdownMetadata::keywords, "late"},
      {"Published date: 2020-01-05", &MarkdownMetadata::publishedAt, "2020-01-05"},
      {"## Journal: Nature", &MarkdownMetadata::journal, "Nature"},
      {"作者：张三", &MarkdownMetadata::authors, "张三"},
      {"Article type: Letter", &MarkdownMetadata::articleType, "Letter"},
      {"Intro\nPublisher: ACME", &MarkdownMetadata::publisher, "ACME"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractMarkdownBodyMetadata(c.body).*c.field, c.want) << c.body;
  // The same keyword block as an OCR hint takes every line up to the heading.
  EXPECT_EQ(extractOCRMetadataHints("Keywords\nalpha\nbeta\n## Introduction").keywords, "alpha; beta");
  EXPECT_EQ(extractOCRMetadataHints("Key words\na\n[OCR-METADATA-ONLY page-footer] x\nb").keywords, "a");
}

// A journal name that runs on into a DOI keeps only the name; a Chinese name has no ASCII
// letter and is a journal all the same. The labelled DOI behind the name in a running header
// is the paper's: that is where journals print it (an issue's DOI beside its volume and issue
// is none, see below).
TEST(MetadataHeuristics, JournalRunningIntoItsDOI) {
  struct Case {
    std::string text, journal, doi;
  };
  const std::vector<Case> header_cases = {
      {"[OCR-METADATA-ONLY page-header] 中国计算机学报 DOI 10.5555/zh.2026.7", "中国计算机学报", "10.5555/zh.2026.7"},
      {"[OCR-METADATA-ONLY page-header] 中国计算机学报DOI：10.5555/zh.2026.7", "中国计算机学报", "10.5555/zh.2026.7"},
      {"[OCR-METADATA-ONLY page-footer] Journal of Examples, doi:10.1000/abc.1", "Journal of Examples", "10.1000/abc.1"},
      {"[OCR-METADATA-ONLY page-header] DOI 10.5555/zh.2026.7\n[OCR-METADATA-ONLY page-footer] 计算机学报",
       "计算机学报", "10.5555/zh.2026.7"},
      {"[OCR-METADATA-ONLY page-header] Soil Biology 12 (2020) 1-9", "Soil Biology", ""},
  };
  for (const Case& c : header_cases) {
    const MarkdownMetadata m = extractOCRMetadataHints(c.text);
    EXPECT_EQ(m.journal, c.journal) << c.text;
    EXPECT_EQ(m.doi, c.doi) << c.text;
  }
  const std::vector<Case> body_cases = {
      {"# 深度学习\n\n期刊：中国计算机学报 DOI 10.5555/zh.2026.7", "中国计算机学报", "10.5555/zh.2026.7"},
      {"Journal: Nature Physics | https://doi.org/10.1038/nphys1", "Nature Physics", "10.1038/nphys1"},
      {"Journal: Nature 12 (2020)", "Nature 12 (2020)", ""},
  };
  for (const Case& c : body_cases) {
    const MarkdownMetadata m = extractMarkdownBodyMetadata(c.text);
    EXPECT_EQ(m.journal, c.journal) << c.text;
    EXPECT_EQ(m.doi, c.doi) << c.text;
  }
}

TEST(MetadataHeuristics, Dates) {
  EXPECT_EQ(extractPreferredPublicationDate("Available online 5 March 2021"), "2021-03-05");
  EXPECT_EQ(extractPreferredPublicationDate("Published: 31 Feb 2020"), "2020-02-31");
  EXPECT_EQ(extractPreferredPublicationDate("Available online 5 Mars 2021"), "");
  EXPECT_EQ(extractPreferredPublicationDate("Available online 5 Mars 2021. Published online: 7 sept 2022"),
            "2022-09-07");
  EXPECT_EQ(parseEnglishDate("32 May 2020"), "");
  EXPECT_EQ(parseEnglishDate(" 1 DEC 1999 "), "1999-12-01");
  // Only a received date: the body takes the bare year, the OCR hints nothing.
  EXPECT_EQ(extractMarkdownBodyMetadata("Received 1 Jan 2020").publishedAt, "2020");
  EXPECT_EQ(extractOCRMetadataHints("Received 1 Jan 2020").publishedAt, "");
  EXPECT_EQ(extractPublicationDate("in 2019/3/4 or 2018-01-02"), "2018-01-02");
}

TEST(MetadataHeuristics, DOIPublisherTypeAbstract) {
  EXPECT_EQ(extractDOI("https://doi.org/10.1016/j.x.2020.01.002."), "10.1016/j.x.2020.01.002");
  EXPECT_EQ(extractDOI("(doi 10.1000/ABC);"), "10.1000/ABC");
  EXPECT_EQ(extractDOI("10.12/short"), "");
  EXPECT_EQ(extractPublisher("© 2021 Example Press Ltd. All rights reserved."), "Example Press Ltd");
  EXPECT_EQ(extractPublisher("Published by Example House."), "Example House");
  EXPECT_EQ(inferArticleType("A Review Article on soils"), "review");
  EXPECT_EQ(inferArticleType("Data Descriptor"), "data");
  EXPECT_EQ(extractAbstract("# T\n## Abstract\nFirst  line\nsecond.\n## Intro\nx"), "First line second.");
  EXPECT_EQ(extractAbstract("ABSTRACT\n\nBody text\nKeywords: a"), "Body text");
  const std::string long_abstract = "Abstract\n" + std::string(2000, 'w');
  EXPECT_EQ(extractAbstract(long_abstract), std::string(1600, 'w') + "...");
}

// The DOI of a paper is the one that labels its front or its page stamps; a cited one, the
// one of the article a correction is about, or the article's DOI in its supplement or an
// issue's contents is none of its own.
TEST(MetadataHeuristics, OnlyTheDOIThatLabelsThePaperIsItsDOI) {
  const std::string refs = "\n## References\n[1] C. Roe. Tidal work. J. X. 2019. doi:10.5555/cited.1\n"
                           "2. D. Poe, Other, https://doi.org/10.5555/cited.2\n";
  const struct {
    const char* name;
    std::string text, doi;
  } cases[] = {
      {"front label", "# Sparse Signals\nAnn Smith, Bo Li\nDOI: 10.1234/jex.2021.0042\n## Abstract\nWe sample." + refs,
       "10.1234/jex.2021.0042"},
      {"page stamp after the abstract",
       "# Sparse Signals\n## Abstract\nWe sample.\n[OCR-METADATA-ONLY page-footer] https://doi.org/10.1234/jex.9" +
           refs,
       "10.1234/jex.9"},
      {"preprint citing in prose and references",
       "# A Preprint\nAnn Smith\nAbstract\nWe extend Roe (doi:10.5555/cited.1).\n## 1 Introduction\n"
       "As https://doi.org/10.5555/cited.2 shows." + refs,
       ""},
      {"reference entries before any heading", "A Thesis\n[1] C. Roe. doi:10.5555/cited.1\n12. D. Poe doi:10.5555/c.2", ""},
      {"correction naming the original above its own",
       "# Correction to: Sparse signals\nAnn Smith\nThe original article can be found online at "
       "https://doi.org/10.1234/jex.2020.0007.\nDOI: 10.1234/jex.2021.0099\nCorrection\nIn the original...",
       "10.1234/jex.2021.0099"},
      {"the original's address on the next line of its sentence",
       "Correction to: Sparse signals\nThe original article can be found online\n\nat https://doi.org/10.1234/jex.7.\n"
       "DOI: 10.1234/jex.9\nIn the original...",
       "10.1234/jex.9"},
      {"correction line with the original's address",
       "Correction to: Nature Medicine https://doi.org/10.1038/s41591-020-0820-9, published 2 March 2020.\n"
       "https://doi.org/10.1038/s41591-020-0900-x\nIn the version of this article...",
       "10.1038/s41591-020-0900-x"},
      {"supplementary information",
       "Supplementary Information for\n# Sparse Signals\nAnn Smith\nhttps://doi.org/10.1234/jex.2021.0042\n"
       "Supplementary Figure 1",
       ""},
      {"supporting information in a page header",
       "[OCR-METADATA-ONLY page-header] Supporting Information\n# Sparse Signals\nDOI: 10.1234/jex.2021.0042", ""},
      {"table of contents",
       "# Journal of Examples\nVolume 12, Issue 3\nContents\nSparse Signals 1\nhttps://doi.org/10.1234/jex.2021.0042",
       ""},
      {"two labels", "# Notice\nDOI: 10.1234/a.1\nDOI: 10.1234/b.2\n## Abstract", ""},
      {"one DOI twice", "# Paper\ndoi:10.1234/A.1\n[OCR-METADATA-ONLY page-header] https://doi.org/10.1234/a.1", "10.1234/A.1"},
      {"unlabelled number in the front", "# Paper\n10.1234/jex.2021.0042\n## Abstract", ""},
      {"SICI whole, prose stop removed",
       "# Climate\nDOI: 10.1175/1520-0442(1997)010<1004:MOOTBO>2.0.CO;2.\n## Abstract",
       "10.1175/1520-0442(1997)010<1004:MOOTBO>2.0.CO;2"},
      {"Wiley SICI in brackets",
       "# Implants\n(doi:10.1002/(SICI)1097-4636(199709)36:3<321::AID-JBM4>3.0.CO;2-N)\n## Abstract",
       "10.1002/(SICI)1097-4636(199709)36:3<321::AID-JBM4>3.0.CO;2-N"},
      {"angle brackets around a DOI", "# Paper\nDOI: <10.1234/x.1>\n", "10.1234/x.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractDOI(c.text), c.doi) << c.name;
  EXPECT_EQ(extractOCRMetadataHints(cases[2].text).doi, "");

  // What a model answers counts where the front names it, labelled or not.
  const std::string paper = "# Paper\n10.1234/jex.2021.0042\n## Abstract\nText." + refs;
  EXPECT_TRUE(doiInFrontMatter(paper, "https://doi.org/10.1234/JEX.2021.0042"));
  EXPECT_FALSE(doiInFrontMatter(paper, "10.5555/cited.1"));
  EXPECT_FALSE(doiInFrontMatter(paper, "10.9999/model.made.up"));
  EXPECT_FALSE(doiInFrontMatter(paper, ""));
}

// Written the other way round: a DOI is the paper's own only where it labels the paper. One
// behind words in any language that lead to another work, one a line leads into (across a
// heading or a citation's full stop), a funder's or a data set's is another work's; a second
// label elsewhere does not erase the own one.
TEST(MetadataHeuristics, ADoiIsThePapersOwnOnlyWhereItLabelsIt) {
  const std::string own = "\nDOI: 10.5555/own.1\n## Abstract\nWe report.";
  const struct {
    const char* name;
    std::string text, doi;
  } cases[] = {
      {"see also", "# Fens\nAnn Smith\nSee also: https://doi.org/10.5555/other.1\n## Abstract", ""},
      {"German", "# Moore\nAnn Smith\nSiehe auch: https://doi.org/10.5555/other.1\n## Abstract", ""},
      {"Chinese", "# 泥炭地\n张三\n参见：https://doi.org/10.5555/other.1\n## 摘要", ""},
      {"French, the DOI on the next line", "# Tourbières\nAnn Smith\nVoir aussi\nhttps://doi.org/10.5555/other.1\n",
       ""},
      {"cited in", "# Fens\nCited in: doi:10.5555/other.1" + own, "10.5555/own.1"},
      {"commentary", "# A comment\nCommentary on: Roe C. Tidal heating. doi:10.5555/orig.1\n## Abstract", ""},
      {"erratum", "# Erratum\nErratum for the article doi:10.5555/orig.1\nThe figure was wrong.", ""},
      {"book chapter", "# Fen hydrology\nAnn Smith\nIn: Handbook of Fens. Springer. https://doi.org/10.5555/book.1\n",
       ""},
      {"data set", "# Fens\nData availability: the data are at doi:10.5281/zenodo.123" + own, "10.5555/own.1"},
      {"data set on its own line", "# Fens\nhttps://doi.org/10.5281/zenodo.123\n## Abstract", ""},
      {"no-break space", "# Reply\nOriginal\u00a0article: https://doi.org/10.5555/orig.1\n## Abstract", ""},
      {"double blanks", "# Reply\nOriginal  article:\nhttps://doi.org/10.5555/orig.1\n## Abstract", ""},
      {"a heading between the cue and the DOI",
       "# A comment\nCommentary on:\n## Tidal heating of icy moons\ndoi:10.5555/orig.1\n## Abstract", ""},
      {"a citation's full stop between the cue and the DOI",
       "# Reply\nOriginal article: Roe C. Tidal heating. J Ex. 2020.\nhttps://doi.org/10.5555/orig.1" + own,
       "10.5555/own.1"},
      {"retraction notice", "# Retraction: Tidal heating of icy moons\nhttps://doi.org/10.5555/orig.1\n", ""},
      {"a book's citation over two lines", "# Fen hydrology\nIn: Handbook of Fens. Springer,\nCham.\n"
       "https://doi.org/10.5555/book.1\n## Abstract", ""},
      {"a title on the line after the cue", "# Fens\nSee also:\nTidal Heating of Icy Moons\n"
       "https://doi.org/10.5555/other.1\n## Abstract", ""},
      {"a notice's authors, then its own label", "Correction to: Sparse signals\nAnn Smith, Bo Li\n"
       "DOI: 10.5555/own.1\nIn the original article...", "10.5555/own.1"},
      {"funder footer", "# Preprint\nAnn Smith\n## Abstract\nText.\n"
       "[OCR-METADATA-ONLY page-footer] https://doi.org/10.13039/501100001659", ""},
      {"own label beside a funder footer", "# Preprint" + own +
       "\n[OCR-METADATA-ONLY page-footer] https://doi.org/10.13039/501100001659", "10.5555/own.1"},
      {"an issue's DOI behind the journal", "# Editorial\n## Editorial\nWelcome.\n"
       "[OCR-METADATA-ONLY page-footer] Fen Ecology Letters 12(3) https://doi.org/10.5555/fel.12.3", ""},
      {"the next article on the last page",
       "[OCR-METADATA-ONLY page-header] Fen Ecology Letters\n# Letter\nAnn Smith\nDOI: 10.5555/own.1\nWe write.\n"
       "[OCR-METADATA-ONLY page-footer] Fen Ecology Letters 12(3)\nMore text.\n# Next letter\nDOI: 10.5555/next.2\n",
       "10.5555/own.1"},
      {"the next article's stamp on the last page",
       "[OCR-METADATA-ONLY page-header] DOI: 10.5555/own.1\n# Letter\n## Abstract\nText.\n"
       "[OCR-METADATA-ONLY page-header] DOI: 10.5555/own.1\nMore.\n[OCR-METADATA-ONLY page-footer] DOI: 10.5555/next.2",
       "10.5555/own.1"},
      {"cite this article", "# Sparse Signals\nAnn Smith\nCite this article as: Smith A. Sparse signals. J Ex 12, 1 "
       "(2021).\nhttps://doi.org/10.5555/own.3\n## Abstract", "10.5555/own.3"},
      {"cite this article in one line", "# Sparse Signals\nCite this article: Smith A (2021) Sparse. "
       "https://doi.org/10.5555/own.3\n## Abstract", "10.5555/own.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractDOI(c.text), c.doi) << c.name;
  // A DOI that a line leads into is no DOI a model may answer either.
  EXPECT_FALSE(doiInFrontMatter(cases[3].text, "10.5555/other.1"));

  // An arXiv identifier dates nothing, and a download stamp is no venue.
  EXPECT_EQ(extractPublicationDate("Preprint, arXiv:2001.01234v2 [cs.LG]"), "");
  EXPECT_EQ(extractPublicationDate("arXiv:2001.01234, June 2022"), "2022");
  EXPECT_EQ(extractJournalFromOCRMetadataLines({"[OCR-METADATA-ONLY page-footer] Downloaded from fens.example.org",
                                                "[OCR-METADATA-ONLY page-header] Fen Ecology Letters"}),
            "Fen Ecology Letters");
  // A notice's template is no list of authors.
  EXPECT_EQ(inferAuthorsAfterTitle({"Erratum", "In the original article, the authors regret that an error appeared, "
                                                "and the publisher apologises for any inconvenience caused."},
                                   "Erratum"),
            "");
}

TEST(MetadataHeuristics, JournalFromPageHeaders) {
  const std::vector<std::string> lines = {
      "[OCR-METADATA-ONLY page-header] Journal of Examples 100 (2019) 1-10",
      "[OCR-METADATA-ONLY page-header] Contents lists available at the publisher site",
      "Research Paper",  // not a header line
  };
  EXPECT_EQ(extractJournalFromOCRMetadataLines(lines), "Journal of Examples");
  std::vector<std::string> with_short = lines;
  with_short.push_back("[OCR-METADATA-ONLY page-footer] Research Paper");
  EXPECT_EQ(extractJournalFromOCRMetadataLines(with_short), "Research Paper");
  EXPECT_EQ(extractJournalFromOCRMetadataLines({"[OCR-METADATA-ONLY page-header] © 2020 X"}), "");
}

TEST(MetadataHeuristics, TitleAndAuthors) {
  EXPECT_EQ(firstMarkdownHeading("text\n  ### Deep  Title #\nx"), "Deep  Title #");
  EXPECT_EQ(firstMarkdownHeading("no heading"), "");
  EXPECT_EQ(extractMarkdownBodyMetadata("# My Title\nJ. Smith, K. Doe\nAbstract").authors, "J. Smith, K. Doe");
  EXPECT_EQ(extractMarkdownBodyMetadata("# My Title\nAbstract\nJ. Smith, K. Doe").authors, "");
  // The title matches ignoring case; lines without a separator are passed over.
  const std::vector<std::string> lines = {"my title", "x", "Ann and Bo"};
  EXPECT_EQ(inferAuthorsAfterTitle(lines, " My Title "), "Ann and Bo");
  EXPECT_EQ(inferAuthorsAfterTitle(lines, ""), "");
}

// The year of a paper comes from its own lines, not from a DOI's digits, a web address, a
// reference, a repository's download stamp or its cover page.
TEST(MetadataHeuristics, YearsOnlyFromWhatDatesThePaper) {
  const std::string cover =
      "See discussions, stats, and author profiles for this publication at: "
      "https://www.researchgate.net/publication/338000001\n"
      "Article in Climatic Change · December 2019\nDOI: 10.1007/s10584-019-02600-1\nCITATIONS 12 READS 345\n"
      "All content following this page was uploaded by Ann Holt on 05 January 2020.\n";
  const std::pair<std::string, std::string> cases[] = {
      {"# Grazing\nhttps://doi.org/10.1111/2041-210X.13400\nAnn Holt\n## Abstract\nWe graze.", ""},
      {"# Grazing\nDOI: 10.1111/2041-210X.13400\nMethods Ecol Evol. 2020;11:1-9", "2020"},
      {"# Grazing\nAnn Holt\n## Abstract\nWe graze.\n## References\n1. Chen B. Soils. 2015.", ""},
      {"# Grazing\nAnn Holt\n[1] Chen B. Soils. 2015.\nPublished 2020", "2020"},
      {"Downloaded from https://academic.example.org/ on 2024-03-01\n# Grazing\nClimatic Change (2020) 158:1-9",
       "2020"},
      {"# Grazing\nDownloaded by guest on 01 March 2024\n", ""},
      {cover + "# Grazing\nClimatic Change (2020) 158:123-145", "2020"},
      {"# Grazing\nSee https://www.example.org/2019/data\nReceived 1 Jan 2020", "2020"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extractPublicationDate(text), want) << text;
}

// Author lines as publishers set them: names with affiliation marks and a dot or a bar
// between them are read, and given plain.
TEST(MetadataHeuristics, AuthorLinesOfEveryStyle) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ann Holt 1 · Bo Chen 2", "Ann Holt, Bo Chen"},       // Springer
      {"Ann Holt1,2 · Bo Chen2", "Ann Holt, Bo Chen"},
      {"Ann Holt 1 | Bo Chen 2", "Ann Holt, Bo Chen"},       // Wiley
      {"Ann Holt a,b, Bo Chen b", "Ann Holt, Bo Chen"},      // Elsevier
      {"Ann Holt a, *, Bo Chen b", "Ann Holt, Bo Chen"},
      {"Ann Holt, Bo Chen", "Ann Holt, Bo Chen"},            // kept as it stands
      {"Ann Holt and Bo Chen", "Ann Holt and Bo Chen"},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(inferAuthorsAfterTitle({"Grazing and soil carbon", line, "Abstract"}, "Grazing and soil carbon"), want)
        << line;
    EXPECT_EQ(extractMarkdownBodyMetadata(std::string("# Grazing and soil carbon\n") + line + "\n## Abstract").authors,
              want)
        << line;
  }
}

// A repository's cover page in front of the paper, its labels set as headings or as lines:
// the title, the authors and the venue come from the paper's own first page, the DOI the
// cover prints under its label is still read (the one ending its citation is a citation's,
// none). A paper that only uses a cover's words is read as it stands.
TEST(MetadataHeuristics, ARepositoryCoverNamesNothingOfThePaper) {
  for (const std::string mark : {"## ", ""}) {
    const std::string cover =
        "This is a repository copy of Alder carr succession in fens.\n\n"
        "White Rose Research Online URL for this paper:\nhttps://eprints.whiterose.ac.uk/123456/\n\n"
        "Version: Published Version\n\n" + mark + "Article:\n\n"
        "Holt, A. and Chen, B. (2020) Alder carr succession in fens. Fen Letters, 12. pp. 1-9.\n\n"
        "DOI: 10.5555/fen.2020.77\n\n" + mark + "Reuse\n\nThis article is distributed under CC BY.\n\n" +
        mark + "Takedown\n\nIf you consider content in White Rose Research Online to be in breach of UK law, "
        "please notify us by emailing eprints@whiterose.ac.uk with the reason for the withdrawal request.\n\n"
        "[OCR-METADATA-ONLY page-footer] eprints@whiterose.ac.uk\n\n";
    const std::string paper =
        "[OCR-METADATA-ONLY page-header] Fen Letters 12 (2020) 1-9\n\n# Alder Carr Succession in Fens\n\n"
        "Ann Holt 1 · Bo Chen 2\n\n## Abstract\n\nAlders follow sedges.\n\nKeywords: alder; fen\n";
    const MarkdownMetadata body = extractMarkdownBodyMetadata(cover + paper);
    EXPECT_EQ(body.title, "Alder Carr Succession in Fens") << mark;
    EXPECT_EQ(body.authors, "Ann Holt, Bo Chen") << mark;
    EXPECT_EQ(body.keywords, "alder; fen") << mark;
    EXPECT_EQ(body.doi, "10.5555/fen.2020.77") << mark;
    EXPECT_EQ(firstMarkdownHeading(cover + paper), "Alder Carr Succession in Fens") << mark;
    const MarkdownMetadata hints = extractOCRMetadataHints(cover + paper);
    EXPECT_EQ(hints.journal, "Fen Letters") << mark;
    EXPECT_EQ(hints.abstract, "Alders follow sedges.") << mark;
    EXPECT_EQ(withoutRepositoryCover(cover + paper), paper) << mark;
    // Behind a front matter too.
    EXPECT_EQ(withoutRepositoryCover("---\ntitle: \"x\"\n---\n" + cover + paper), paper) << mark;
    // Its DOI only ending the citation: none, as any citation's.
    EXPECT_EQ(extractMarkdownBodyMetadata(base::ReplaceAll(cover, "pp. 1-9.\n\nDOI: ", "pp. 1-9.\nhttps://doi.org/") +
                                          paper)
                  .doi,
              "")
        << mark;
  }
  // Ordinary first pages that use some of a cover's words.
  for (const std::string text : {
           std::string("# Water Reuse in Fens\n\nAnn Holt, Bo Chen\n\nVersion: 2\n\nReuse of water is old.\n"),
           std::string("## Takedown\n\n# Grazing\n\nAnn Holt\n"),
           std::string("# Grazing\n\nAnn Holt\n\nData are deposited in the Fen repository.\n")}) {
    EXPECT_EQ(withoutRepositoryCover(text), text);
  }
}

// An article-type label or a journal's masthead set as a heading above the title block, beside
// the same label set as plain text: the title and the authors are the title block's.
TEST(MetadataHeuristics, AShortLabelHeadingAboveTheTitleBlockIsNotTheTitle) {
  const std::string title = "Alder carr succession in drained fens", rest =
      "Ann Holt1, Bo Chen2\n\n## Abstract\n\nAlders follow sedges.\n";
  for (const std::string label : {"Article", "Research Paper", "Original Research", "Review", "Letter",
                                  "RESEARCH ARTICLE", "Review Article", "BRAIN"}) {
    for (const std::string set : {"## ", "# ", ""}) {
      for (const std::string title_mark : {"## ", "# "}) {
        // A heading larger than the one under it is a title over its subtitle (below).
        if (set == "# " && title_mark == "## ") continue;
        const std::string body = set + label + "\n\n" + title_mark + title + "\n\n" + rest;
        const MarkdownMetadata m = extractMarkdownBodyMetadata(body);
        EXPECT_EQ(m.title, title) << body;
        EXPECT_EQ(m.authors, "Ann Holt, Bo Chen") << body;
        EXPECT_EQ(firstMarkdownHeading(body), title) << body;
      }
    }
  }
  // A journal's masthead over the article's type, both headings: past any number of them.
  for (const std::vector<std::string>& labels : std::vector<std::vector<std::string>>{
           {"GEOLOGY", "RESEARCH"}, {"Polar Biology", "Article"}, {"Fen Letters", "Open Access", "Review"}}) {
    for (const std::string set : {"## ", "# "}) {
      std::string body;
      for (const std::string& l : labels) body += set + l + "\n\n";
      body += "# " + title + "\n\n" + rest;
      const MarkdownMetadata m = extractMarkdownBodyMetadata(body);
      EXPECT_EQ(m.title, title) << body;
      EXPECT_EQ(m.authors, "Ann Holt, Bo Chen") << body;
      EXPECT_EQ(firstMarkdownHeading(body), title) << body;
    }
  }
  // A masthead or an article's label of four words or more, set no smaller or larger than the
  // title, over the title block in any shape of author line: the title block's own title.
  const std::string author_lines[] = {"Ingrid Holm", "Ingrid Holm, Rui Sato and Petra Varga",
                                      "The Fen Survey Consortium", "INGRID HOLM, RUI SATO",
                                      "Ingrid van der Holm, Rui de Sato", "Ingrid Holm PhD, Rui Sato MSc",
                                      "Ingrid Holm 1,2, Rui Sato 2*", "霍尔姆, 佐藤瑞", "Ingrid Holm a , Rui Sato b"};
  for (const std::string masthead : {"Journal of Northern Heath Studies", "Open Access Research Article",
                                     "Research Article | Open Access"}) {
    for (const std::string set : {"## ", "# ", ""}) {
      for (const std::string title_mark : {"## ", "# "}) {
        for (const std::string& authors : author_lines) {
          const std::string body = set + masthead + "\n\n" + title_mark + title + "\n\n" + authors +
                                   "\n\n## Abstract\n\nAlders follow sedges.\n";
          EXPECT_EQ(extractMarkdownBodyMetadata(body).title, title) << body;
          EXPECT_EQ(firstMarkdownHeading(body), title) << body;
        }
      }
    }
  }
  // Ordinary title blocks: a short title, a title over a smaller subtitle, a title with its
  // abstract's heading under it and no authors, two short headings over a smaller subtitle.
  const struct {
    std::string body, title;
  } ordinary[] = {
      {"# Fen Water\n\nAnn Holt, Bo Chen\n\n## Abstract\n\nWater.\n", "Fen Water"},
      {"# Fen Water\n\n## How alder roots find it in dry years\n\nAnn Holt, Bo Chen\n\nText.\n", "Fen Water"},
      {"# Fen Water\n\n## Abstract\n\nWater.\n", "Fen Water"},
      {"## Review\n\nAnn Holt, Bo Chen\n\n## Methods\n\nWe read.\n", "Review"},
      {"# Fen Water\n\n# Alder Roots\n\n## How they find it in dry years\n\nAnn Holt, Bo Chen\n\nText.\n",
       "Fen Water"},
  };
  for (const auto& c : ordinary) EXPECT_EQ(extractMarkdownBodyMetadata(c.body).title, c.title) << c.body;
}

// Label pages and a meeting's cover in front of the title block are passed over, and only they:
// the title is the heading above the paper's own authors, else the first heading that is no label;
// a page of nothing but labels gives none. A title that names a meeting, or labels under the
// title, change nothing.
TEST(MetadataHeuristics, LabelPagesAndAMeetingsCoverAreNoTitle) {
  const struct {
    std::string body, title, authors;
  } cases[] = {
      {"# Graphical Abstract\n\nA figure.\n\n## HIGHLIGHTS:\n\n• Ice thins.\n\n## Fen Ice\n\nIngrid Holm, Rui Sato\n",
       "Fen Ice", "Ingrid Holm, Rui Sato"},
      {"## Key Points\n\n• Ice thins.\n\n## Fen Ice Under Snow\n\n## Abstract\n\nIce thins.\n", "Fen Ice Under Snow",
       ""},
      {"# Highlights\n\n• Ice thins.\n", "", ""},
      {"# 4th Fen Symposium\n\nOulu, Finland, June 3-5, 2019\n\n## Session B\n\n## Fen Ice\n\nIngrid Holm, Rui Sato\n",
       "Fen Ice", "Ingrid Holm, Rui Sato"},
      {"# What the Fen Conference Taught Us\n\nIngrid Holm, Rui Sato\n\n## Highlights\n\n• Ice thins.\n",
       "What the Fen Conference Taught Us", "Ingrid Holm, Rui Sato"},
      {"# Fen Ice\n\nIngrid Holm, Rui Sato\n\n## Plain Language Summary\n\nIce thins.\n", "Fen Ice",
       "Ingrid Holm, Rui Sato"},
  };
  for (const auto& c : cases) {
    const MarkdownMetadata m = extractMarkdownBodyMetadata(c.body);
    EXPECT_EQ(m.title, c.title) << c.body;
    EXPECT_EQ(m.authors, c.authors) << c.body;
  }
}

// Covers in front of a paper's own first page, their labels set as headings or as lines: the
// title, authors and DOI are the paper's, read from its own first page, and the text after the
// cover is the paper's, its page header with it.
TEST(MetadataHeuristics, ACoverThatNamesThePaperIsNoPartOfIt) {
  const std::string title = "Alder Carr Succession in Fens";
  const std::string paper =
      "[OCR-METADATA-ONLY page-header] Fen Letters 12 (2020) 1-9\n\n"
      "[OCR-METADATA-ONLY page-header] https://doi.org/10.5555/fen.2020.77\n\n# " + title + "\n\n"
      "Ann Holt 1 · Bo Chen 2\n\n## Abstract\n\nAlders follow sedges.\n\nKeywords: alder; fen\n";
  for (const std::string mark : {"# ", "## ", ""}) {
    const struct {
      const char* name;
      std::string cover;
    } covers[] = {
        {"a thesis repository's",
         "http://www.diva-portal.org\n\n" + mark +
             "This is the published version of a paper published in Fen Letters.\n\n"
             "Citation for the original published paper (version of record):\n\n"
             "Holt, A., Chen, B. (2020)\n" + title + "\nFen Letters, 12: 1-9\nhttps://doi.org/10.5555/fen.2020.77\n\n"
             "Access to the published version may require subscription.\n\n"
             "N.B. When citing this work, cite the original published paper.\n\n"
             "Permanent link to this version:\nhttp://urn.kb.se/resolve?urn=urn:nbn:se:fen:diva-123456\n\n"},
        {"a university library's",
         "UC Fenland\n\nUC Fenland Previously Published Works\n\n" + mark + "Title\n\n" + title + "\n\n" + mark +
             "Permalink\n\nhttps://escholarship.org/uc/item/12ab34cd\n\n" + mark + "Journal\n\nFen Letters, 12(3)\n\n" +
             mark + "Authors\n\nHolt, Ann\nChen, Bo\n\n" + mark + "Publication Date\n\n2020\n\n" + mark +
             "DOI\n\n10.5555/fen.2020.77\n\nPeer reviewed\n\n"
             "[OCR-METADATA-ONLY page-footer] eScholarship.org Powered by the California Digital Library\n\n"},
        {"a publisher's download page",
         "This article was downloaded by: [Fenland University]\nOn: 3 May 2021, At: 01:23\n"
         "Publisher: Fen & Marsh\n\n" + mark + "Fen Letters\n\n"
         "Publication details, including instructions for authors and subscription information:\n"
         "http://www.fenmarsh.example/loi/fen20\n\n" + title + "\n\nAnn Holt & Bo Chen\n\n"
         "Published online: 3 May 2020.\n\n"
         "To cite this article: Ann Holt & Bo Chen (2020) " + title + ", Fen Letters, 12:3, 1-9, DOI: "
         "10.5555/fen.2020.77\n\nTo link to this article: https://doi.org/10.5555/fen.2020.77\n\n"
         "PLEASE SCROLL DOWN FOR ARTICLE\n\n"
         "Fen & Marsh makes every effort to ensure the accuracy of all the information (the Content) contained in "
         "the publications on our platform.\n\n"},
    };
    for (const auto& c : covers) {
      const std::string text = c.cover + paper;
      const MarkdownMetadata m = extractMarkdownBodyMetadata(text);
      EXPECT_EQ(m.title, title) << c.name << " / " << mark << "\n" << text;
      EXPECT_EQ(m.authors, "Ann Holt, Bo Chen") << c.name << " / " << mark;
      EXPECT_EQ(m.doi, "10.5555/fen.2020.77") << c.name << " / " << mark;
      EXPECT_EQ(withoutRepositoryCover(text), paper) << c.name << " / " << mark;
      EXPECT_EQ(extractOCRMetadataHints(text).journal, "Fen Letters") << c.name << " / " << mark;
    }
  }
  // The paper alone, and first pages whose body names a later heading: nothing is cut.
  EXPECT_EQ(withoutRepositoryCover(paper), paper);
  for (const std::string text :
       {"# Fen Water in Spring\n\nAnn Holt, Bo Chen\n\n## Abstract\n\nWe compare fen water in autumn.\n\n"
        "## Fen Water in Autumn\n\nCarla Ruiz, Dan Roe\n\nText.\n",
        "## Article\n\n# Fen Water in Spring\n\nAnn Holt, Bo Chen\n\nFen water in spring.\n"}) {
    EXPECT_EQ(withoutRepositoryCover(text), text);
  }
}

// Covers that print the paper's title above its authors, as a title block of their own (a
// research portal's, a figshare or preprint server's, a social network's, a society archive's
// terms of use, a publisher's download page), in front of the paper's own first page: they are
// dropped, and the title and authors are the paper's.
TEST(MetadataHeuristics, ACoverWithTheTitleAboveTheAuthorsIsDropped) {
  const std::string title = "Alder Carr Succession in Fens";
  const std::string paper =
      "[OCR-METADATA-ONLY page-header] Fen Letters 12 (2020) 1-9\n\n# " + title + "\n\n"
      "Ann Holt 1 · Bo Chen 2\n\n## Abstract\n\nAlders follow sedges.\n";
  const struct {
    const char* name;
    std::string cover;
  } covers[] = {
      {"a research portal's",
       "[OCR-METADATA-ONLY page-header] Fenland University Research Portal\n\n# " + title +
           "\n\nHolt, Ann; Chen, Bo\n\nPublished in:\nFen Letters\n\nDOI:\n10.5555/fen.2020.77\n\n"
           "Publication date:\n2020\n\nDocument Version\nPublisher's PDF, also known as Version of record\n\n"
           "## Citation for published version (APA):\n\nHolt, A., & Chen, B. (2020). " + title +
           ". Fen Letters, 12, 1-9. https://doi.org/10.5555/fen.2020.77\n\n## General rights\n\n"
           "Copyright and moral rights for the publications made accessible in the public portal are retained by "
           "the authors and/or other copyright owners and it is a condition of accessing publications that users "
           "recognise and abide by the legal requirements associated with these rights.\n\n"
           "• Users may download and print one copy of any publication from the public portal for the purpose of "
           "private study or research.\n• You may not further distribute the material or use it for any "
           "profit-making activity or commercial gain\n\n## Take down policy\n\nIf you believe that this "
           "document breaches copyright please contact us providing details, and we will remove access to the "
           "work immediately and investigate your claim.\n\n"
           "[OCR-METADATA-ONLY page-footer] Download date: 03. May. 2021\n\n"},
      {"figshare's",
       "# " + title + "\n\nAnn Holt, Bo Chen\n\nSubmitted date 03/05/2020 • Posted date 05/05/2020\n\n"
           "Licence CC BY 4.0\n\nCitation information: Holt, Ann; Chen, Bo (2020): " + title +
           ". Fen Letters. Journal contribution. https://doi.org/10.6084/m9.figshare.123\n\n"},
      {"a preprint server's",
       "OSF Preprints\n\n# " + title + "\n\nAnn Holt and Bo Chen\n\nLicense: CC-By Attribution 4.0 "
           "International\n\nDownloaded from https://osf.io/abcde on 3 May 2021\n\n"},
      {"a social network's",
       "See discussions, stats, and author profiles for this publication at: "
           "https://www.researchgate.net/publication/123456\n\n# " + title +
           "\n\nAnn Holt, Bo Chen\n\nArticle in Fen Letters · May 2020\n\nDOI: 10.5555/fen.2020.77\n\n"
           "CITATIONS 12 READS 345\n\n2 authors:\n\nAnn Holt\nFenland University\n23 PUBLICATIONS 120 "
           "CITATIONS\nSEE PROFILE\n\nAll content following this page was uploaded by Ann Holt on 3 May 2020.\n\n"
           "The user has requested enhancement of the downloaded file.\n\n"},
      {"a society archive's terms of use",
       "# " + title + "\n\nAnn Holt and Bo Chen\n\nSource: Fen Letters, 12(3):1-9.\n\nPublished By: Fen "
           "Society\n\nURL: https://doi.org/10.5555/fen.2020.77\n\nBioOne Complete (complete.BioOne.org) is a "
           "full-text database of 200 subscribed and open-access titles in the biological, ecological, and "
           "environmental sciences published by nonprofit societies, associations, museums, institutions, and "
           "presses.\n\nYour use of this PDF, the BioOne Complete website, and all posted and associated content "
           "indicates your acceptance of BioOne's Terms of Use, available at www.bioone.org/terms-of-use.\n\n"
           "Usage of BioOne Complete content is strictly limited to personal, educational, and non-commercial use. "
           "Commercial inquiries or rights and permissions requests should be directed to the individual "
           "publisher as copyright holder.\n\n"},
      {"a publisher's download page",
       "This article was downloaded by: [Fenland University]\nOn: 3 May 2021, At: 01:23\nPublisher: Fen & "
           "Marsh\n\n## Fen Letters\n\nPublication details, including instructions for authors and subscription "
           "information:\nhttp://www.fenmarsh.example/loi/fen20\n\n# " + title + "\n\nAnn Holt & Bo Chen\n\n"
           "Published online: 3 May 2020.\n\nTo cite this article: Ann Holt & Bo Chen (2020) " + title +
           ", Fen Letters, 12:3, 1-9, DOI: 10.5555/fen.2020.77\n\nPLEASE SCROLL DOWN FOR ARTICLE\n\n"
           "Fen & Marsh makes every effort to ensure the accuracy of all the information (the “Content”) "
           "contained in the publications on our platform. However, Fen & Marsh, our agents, and our licensors "
           "make no representations or warranties whatsoever as to the accuracy, completeness, or suitability "
           "for any purpose of the Content.\n\nThis article may be used for research, teaching, and private "
           "study purposes. Any substantial or systematic reproduction, redistribution, reselling, loan, "
           "sub-licensing, systematic supply, or distribution in any form to anyone is expressly forbidden. Terms "
           "& Conditions of access and use can be found at http://www.fenmarsh.example/page/terms\n\n"},
  };
  for (const auto& c : covers) {
    const std::string text = c.cover + paper;
    EXPECT_EQ(withoutRepositoryCover(text), paper) << c.name;
    const MarkdownMetadata m = extractMarkdownBodyMetadata(text);
    EXPECT_EQ(m.title, title) << c.name;
    EXPECT_EQ(m.authors, "Ann Holt, Bo Chen") << c.name;
  }
  // The paper alone, and the paper's own first page before a later page that repeats its title
  // block (a paper in two parts): nothing is cut.
  EXPECT_EQ(withoutRepositoryCover(paper), paper);
  const std::string twice = "# " + title + "\n\nAnn Holt, Bo Chen\n\n## Abstract\n\nAlders follow sedges "
                            "in drained fens, and their shade ends the sedge meadows within two decades of the "
                            "first drain.\n\n# " + title + "\n\nAnn Holt, Bo Chen\n\nPart two.\n";
  EXPECT_EQ(withoutRepositoryCover(twice), twice);
}

// A page in front of the paper's own first page that names the paper and holds words of the
// paper's own (an editor's summary, a plain-language summary), a licence line beside them or
// not: it is text of the paper, never dropped as a cover.
TEST(MetadataHeuristics, APageOfThePapersOwnInFrontIsNoCover) {
  const std::string title = "Alder Carr Succession in Fens";
  const std::string paper =
      "[OCR-METADATA-ONLY page-header] Fen Letters 12 (2020) 1-9\n\n# " + title + "\n\n"
      "Ann Holt 1 · Bo Chen 2\n\n## Abstract\n\nAlders follow sedges.\n";
  std::string summary;
  for (int i = 0; summary.size() < 1400; ++i) {
    summary += "Alders spread into drained fens once the water table falls, and within two decades their shade "
               "ends the sedge meadows that held " + std::to_string(30 + i) + " species of beetles and spiders. ";
  }
  const std::string licence = "This article is distributed under the terms of the Creative Commons Attribution "
                              "License.\n\n";
  for (const std::string& front : {
           "Featured article: " + title + "\n\n" + summary + "\n\n",
           "Featured article: " + title + "\n\n" + summary + "\n\n" + licence,
           "## Plain language summary\n\n" + title + "\n\n" + summary + "\n\n",
           "# Editor's summary\n\n" + title + ". " + summary + "\n\n" + licence}) {
    const std::string text = front + paper;
    EXPECT_EQ(withoutRepositoryCover(text), text) << front;
  }
}

// Each block's lines joined by blanks instead of line breaks, as some layouts give them.
std::string BlocksOnOneLine(const std::string& text) {
  std::vector<std::string> blocks = base::Split(text, "\n\n");
  for (std::string& b : blocks) b = base::ReplaceAll(b, "\n", " ");
  return base::Join(blocks, "\n\n");
}

// Covers judged by what they hold, not by the words they are written in: a publisher's accepted
// manuscript cover (its identifiers, "To appear in" and dates, its citation, its note on the
// version), a conference's cover (its name over its place and dates, the session, the title
// above the authors, where it was reprinted from) and a download page whose author block holds
// affiliation marks are dropped, each block's lines joined either way; an editor's summary in
// the words of publishing (deposit, repository, the publisher's version, licences) in front of
// a paper about them is the paper's own.
TEST(MetadataHeuristics, APageInFrontIsACoverByWhatItHolds) {
  const std::string title = "Open-access mandates and deposit rates in institutional repositories";
  const std::string paper =
      "[OCR-METADATA-ONLY page-header] Fen Letters 12 (2021) 401-412\n\n# " + title + "\n\n"
      "Ingrid Holm 1, Rui Sato 2\n\n## Abstract\n\nWe follow articles under funders' mandates to the "
      "repositories where they were deposited.\n";
  const struct {
    const char* name;
    std::string cover;
  } covers[] = {
      {"an accepted manuscript's",
       "Accepted Manuscript\n\n" + title + "\n\nIngrid Holm, Rui Sato\n\n"
       "PII: S0048-9697(21)30001-1\nDOI: https://doi.org/10.5555/fen.2021.401\nReference: FENL 401\n\n"
       "To appear in: Fen Letters\n\nReceived date: 3 March 2020\nRevised date: 2 June 2020\n"
       "Accepted date: 4 July 2020\n\nPlease cite this article as: I. Holm and R. Sato, " + title +
       ", Fen Letters (2021), https://doi.org/10.5555/fen.2021.401\n\n"
       "This is a PDF file of an article that has undergone enhancements after acceptance, such as the "
       "addition of a cover page and metadata, and formatting for readability, but it is not yet the "
       "definitive version of record. This version will undergo additional copyediting, typesetting and "
       "review before it is published in its final form, but we are providing this version to give early "
       "visibility of the article. Please note that, during the production process, errors may be "
       "discovered which could affect the content, and all legal disclaimers that apply to the journal "
       "pertain.\n\n© 2021 Published by Elsevier B.V.\n\n"},
      {"a conference's",
       "## 12th International Conference on Open Repositories (OR 2021)\n\nTromso, Norway, 14-18 June 2021\n\n"
       "Session 4: Institutional repositories and mandates\n\n## " + title + "\n\nIngrid Holm, Rui Sato\n\n"
       "Reprinted from Fen Letters, 12(3), 401-412, https://doi.org/10.5555/fen.2021.401\n\n"},
      {"a download page with affiliation marks",
       "This article was downloaded by: [University of Oslo]\nOn: 12 March 2024, At: 10:11\n"
       "Publisher: Fen & Marsh\nRegistered in England and Wales Registered Number: 1072954 Registered "
       "office: 37-41 Mortimer Street, London W1T 3JH, UK\n\n## Fen Letters\n\n## " + title + "\n\n"
       "Ingrid Holm a , Rui Sato b\na University of Oslo, Norway\nb University of Tromso, Norway\n\n"
       "To cite this article: Ingrid Holm & Rui Sato (2021) " + title + ", Fen Letters, 12:3, 401-412\n\n"
       "PLEASE SCROLL DOWN FOR ARTICLE\n\nFen & Marsh makes every effort to ensure the accuracy of all the "
       "information (the Content) contained in the publications on our platform.\n\n"},
  };
  for (const auto& c : covers) {
    for (const std::string& cover : {c.cover, BlocksOnOneLine(c.cover)}) {
      EXPECT_EQ(withoutRepositoryCover(cover + paper), paper) << c.name << "\n" << cover;
      const MarkdownMetadata m = extractMarkdownBodyMetadata(cover + paper);
      EXPECT_EQ(m.title, title) << c.name;
      EXPECT_EQ(m.authors, "Ingrid Holm, Rui Sato") << c.name;
    }
  }
  const std::string summary =
      "# Editor's summary\n\nFeatured article: \"" + title + "\"\n\n"
      "Funders and universities increasingly require authors to deposit their accepted manuscripts in an "
      "open repository. Holm and Sato follow 4,200 articles from 38 funders and ask whether such mandates "
      "change what is deposited, and when. Articles under a mandate were deposited three times as often, "
      "and most often as the accepted manuscript rather than the publisher's version, since publishers' "
      "licences rarely allow the final version to be shared. Deposit rates were highest where the "
      "institutional repository checked compliance and lowest where authors were left to act alone.\n"
      "Embargo periods, the authors argue, matter less than the effort a deposit asks of a researcher. "
      "The study is a reminder that open-access policies work through infrastructure as much as through "
      "rules: a mandate without a repository that is easy to use, and without someone who follows up, "
      "changes little. The findings will interest funders reviewing their policies and the librarians who "
      "run the repositories.\n\n"
      "This article is distributed under the terms of the Creative Commons Attribution License.\n\n";
  for (const std::string& front : {summary, BlocksOnOneLine(summary)}) {
    EXPECT_EQ(withoutRepositoryCover(front + paper), front + paper) << front;
  }
}

// A page in front that cites the paper the way a cover does but says more of its own (a
// publisher's statement of retraction, an expression of concern, a correction notice, an
// editor's summary and a plain-language summary in words none of the title's) is the paper's:
// only a page recognised whole as a cover is dropped. Beside them, repository covers whose
// notices are known (a research archive portal's, a university's) still are, each block's
// lines joined either way.
TEST(MetadataHeuristics, OnlyAPageRecognisedWholeAsACoverIsDropped) {
  const std::string title = "Alder Carr Succession in Fens";
  const std::string paper =
      "[OCR-METADATA-ONLY page-header] Fen Letters 12 (2020) 1-9\n\n# " + title + "\n\n"
      "Ann Holt 1 · Bo Chen 2\n\n## Abstract\n\nAlders follow sedges.\n";
  const std::string citation = "Holt, A. and Chen, B. (2020) " + title + ". Fen Letters, 12, 1-9. "
                               "https://doi.org/10.5555/fen.2020.77";
  const struct {
    const char* name;
    std::string front;
  } papers_own[] = {
      {"a statement of retraction",
       "## Statement of Retraction\n\nWe, the Editors and Publisher of Fen Letters, have retracted the following "
       "article: " + citation + "\n\nFollowing publication, concerns were raised about the integrity of the data "
       "reported. An investigation by the publisher found that several figures had been duplicated from earlier "
       "work and that the underlying records could not be produced when requested. The authors did not respond "
       "to our correspondence.\n\nThe retracted article will remain online to maintain the scholarly record.\n\n"},
      {"an expression of concern",
       "## Expression of Concern\n\nExpression of concern for: " + citation + "\n\nThe Editors of Fen Letters are "
       "issuing this Expression of Concern to alert readers that questions have been raised about the reliability "
       "of the measurements reported in Table 2. The institution of the authors has opened an inquiry, which is "
       "still under way. We will update readers when the inquiry is complete.\n\n"},
      {"a correction notice",
       "## Correction to: " + title + "\n\nCorrection to: " + citation + "\n\nIn the original publication of this "
       "article, the second author's affiliation was given incorrectly, and the values in the third row of Table 1 "
       "were transposed. The correct affiliation and the corrected table are given below.\n\n"},
      {"an editor's summary",
       "Featured article: \"" + title + "\"\n\nWhere drainage lowers the water table, woody shrubs move into open "
       "wetland within two decades. Holt and Chen mapped twelve sites over thirty years and show that the shade of "
       "the new canopy, not the drier soil, ends the sedge meadows and the beetles and spiders that lived in them. "
       "Restoring the water table alone brings few of them back; cutting the shrubs as well does. The work will "
       "interest managers deciding where to spend scarce restoration money.\n\n"},
      {"a plain-language summary",
       "## PLAIN LANGUAGE SUMMARY\n\nWhat this article, \"" + title + "\", found:\n\nWhen farmers drain a wet "
       "meadow, shrubs soon grow where grasses stood. Over thirty years of visits to twelve sites the shade of "
       "those shrubs, more than the drier ground, pushed out the plants and insects of the open meadow. Raising "
       "the water again did not bring them back unless the shrubs were also cut.\n\n"},
  };
  for (const auto& c : papers_own) {
    for (const std::string& front : {c.front, BlocksOnOneLine(c.front)}) {
      EXPECT_EQ(withoutRepositoryCover(front + paper), front + paper) << c.name << "\n" << front;
      EXPECT_EQ(firstMarkdownHeading(front + paper), title) << c.name;
    }
  }
  const struct {
    const char* name;
    std::string cover;
  } covers[] = {
      {"a research archive portal's",
       "Permanent WRAP URL:\nhttp://wrap.warwick.ac.uk/123456\n\nCopyright and reuse:\n\nThe Warwick Research "
       "Archive Portal (WRAP) makes this work by researchers of the University of Warwick available open access "
       "under the following conditions. Copies of full items can be used for personal research or study, "
       "educational, or not-for-profit purposes without prior permission or charge. Provided that the authors, "
       "title and full bibliographic details are credited, a hyperlink and/or URL is given for the original "
       "metadata page and the content is not changed in any way.\n\nA note on versions:\n\nThe version presented "
       "here may differ from the published version or, version of record, if you wish to cite this item you are "
       "advised to consult the publisher's version. Please see the 'permanent WRAP URL' above for details on "
       "accessing the published version and note that access may require a subscription.\n\n"
       "Original citation: " + citation + "\n\n"},
      {"a university's",
       "Holt, A. and Chen, B. (2020) " + title + ". Fen Letters, 12. pp. 1-9.\n\n"
       "http://eprints.gla.ac.uk/123456/\n\nCopyright and moral rights for this work are retained by the author. A "
       "copy can be downloaded for personal non-commercial research or study, without prior permission or charge. "
       "Content must not be changed in any way or reproduced in any format or medium without the formal permission "
       "of the copyright holder(s). When referring to this work, full bibliographic details must be given.\n\n"
       "Enlighten – Research publications by members of the University of Glasgow\nhttp://eprints.gla.ac.uk\n\n"},
  };
  for (const auto& c : covers) {
    for (const std::string& cover : {c.cover, BlocksOnOneLine(c.cover)}) {
      EXPECT_EQ(withoutRepositoryCover(cover + paper), paper) << c.name << "\n" << cover;
      EXPECT_EQ(firstMarkdownHeading(cover + paper), title) << c.name;
    }
  }
}

// The title is the heading over the paper's own authors where the paper begins: a label box of
// any wording over its text or a page of them in front (with the authors under its label or not),
// a journal's name heading a download page kept with the paper, and a title that speaks of a
// repository or of research online, alone, give way to it or are it, and the abstract is read.
// Beside them, ordinary first pages (a sparse one, a title over its subtitle, a label above the
// title) keep their titles.
TEST(MetadataHeuristics, TheTitleIsTheHeadingOverThePapersOwnAuthors) {
  const std::string title = "Alder Carr Succession in Fens";
  const std::string block = "# " + title + "\n\nIngrid Holm 1, Rui Sato 2\n\n## Abstract\n\nAlders follow sedges.\n\n"
                            "## 1 Introduction\n\nText.\n\n## 2 Discussion\n\nMore text.\n";
  const struct {
    const char* name;
    std::string front;
  } labels[] = {
      {"TOC Graphic", "## TOC Graphic\n\nA map of twelve drained sites.\n\n"},
      {"Research in context", "# Research in context\n\n## Evidence before this study\n\nWe searched three "
                              "databases for studies of drained wetlands.\n\n## Added value of this study\n\n"
                              "Thirty years of records.\n\n"},
      {"Key messages", "## Key messages\n\n• Shade ends the meadows.\n• Raising the water is not enough.\n\n"},
      {"What is already known", "## WHAT IS ALREADY KNOWN ON THIS TOPIC\n\n⇒ Drainage lets shrubs in.\n\n"
                                "## WHAT THIS STUDY ADDS\n\n⇒ Shade, not dry soil, ends the meadows.\n\n"},
      {"Significance", "## Significance\n\nDrained wetlands lose their meadows within two decades, and raising the "
                       "water table again does not bring them back.\n\n"},
      {"a plain-language summary of publication with its authors",
       "# PLAIN LANGUAGE SUMMARY OF PUBLICATION\n\nIngrid Holm, Rui Sato\n\nWhen farmers drain a wet meadow, shrubs "
       "soon grow where grasses stood.\n\n"},
      {"a download page kept with the paper",
       "This article was downloaded by: [University of Oslo]\nOn: 12 March 2024, At: 10:11\n"
       "Publisher: Taylor & Francis\n\n## Cold Regions Science\n\nPublication details, including instructions for "
       "authors and subscription information:\nhttp://www.tandfonline.com/loi/ucrs20\n\n## " + title + "\n\n"
       "Ingrid Holm a , Rui Sato b\na University of Oslo, Norway\nb University of Tromso, Norway\n\n"
       "Alder carr succession in drained fens ends the sedge meadows within two decades of the first drain: "
       "the shade of the alders, not the drier soil, ends them.\n\nCorrespondence: Ingrid Holm, "
       "ingrid.holm@uio.example\n\n"},
  };
  for (const auto& c : labels) {
    for (const std::string& text : {c.front + block, BlocksOnOneLine(c.front + block)}) {
      const MarkdownMetadata m = extractMarkdownBodyMetadata(text);
      EXPECT_EQ(m.title, title) << c.name << "\n" << text;
      EXPECT_EQ(firstMarkdownHeading(text), title) << c.name;
    }
  }
  // A cover's own words never give the record: a repository's name set as a heading over its
  // institution's line, or over its own description, with the cover's lines joined either way.
  const std::string paper = "# " + title + "\n\nIngrid Holm, Rui Sato\n\n## Abstract\n\nAlders follow sedges.\n\n"
                            "## 1 Introduction\n\nText.\n";
  const std::string citation = "Holm, I. and Sato, R. (2021). " + title + ". Fen Letters, 12(3), pp. 401-412.";
  const struct {
    const char* name;
    std::string cover;
  } named_covers[] = {
      {"City Research Online",
       "# City Research Online\n\nCity, University of London Institutional Repository\n\nCitation: " + citation +
           " doi: 10.5555/fen.2021.401\n\nThis is the published version of the paper.\n\nThis version of the "
           "publication may differ from the final published version.\n\nPermanent repository link: "
           "https://openaccess.city.ac.uk/id/eprint/12345/\n\nCopyright: City Research Online aims to make "
           "research outputs of City, University of London available to a wider audience. Copyright and Moral "
           "Rights remain with the author(s) and/or copyright holders.\n\nCity Research Online: "
           "http://openaccess.city.ac.uk/ publications@city.ac.uk\n\n"},
      {"Open Research Online",
       "# Open Research Online\n\nThe Open University's repository of research publications and other research "
       "outputs\n\n## " + title + "\n\nJournal Item\n\nHow to cite:\n\n" + citation + "\n\nFor guidance on "
       "citations see FAQs.\n\n© 2021 The Authors\n\nVersion: Version of Record\n\n"},
      {"a university's commons",
       "# University of Fenland - Oxbridge\n\nDigitalCommons@University of Fenland - Oxbridge\n\n"
       "## Fen Letters\n\nFen Studies Department\n\n2021\n\n" + title + "\n\nIngrid Holm\n\nRui Sato\n\n"
       "Follow this and additional works at: https://digitalcommons.fenland.edu/fen\n\n"},
  };
  for (const auto& c : named_covers) {
    for (const std::string& text : {c.cover + paper, BlocksOnOneLine(c.cover) + paper}) {
      const MarkdownMetadata m = extractMarkdownBodyMetadata(text);
      EXPECT_EQ(m.title, title) << c.name << "\n" << text;
      EXPECT_EQ(m.authors, "Ingrid Holm, Rui Sato") << c.name << "\n" << text;
    }
  }
  // Beside them, an author line with its affiliation, or with a consortium, heads its title
  // block still (a later heading over other names is no title).
  for (const std::string authors : {"Ingrid Holm, University of Oslo", "The Fen Survey Consortium, Rui Sato"}) {
    const std::string text = "# " + title + "\n\n" + authors + "\n\n## Notes From the Field\n\nOle Lund, Eva Berg\n\n"
                             "## Abstract\n\nAlders follow sedges.\n";
    EXPECT_EQ(firstMarkdownHeading(text), title) << authors;
    EXPECT_EQ(extractMarkdownBodyMetadata(text).authors, authors) << authors;
  }
  // Titles in a cover's words, uploaded alone: nothing is cut, and the abstract is the paper's.
  for (const std::string own : {"Deposit and reuse of research data in an institutional repository",
                                "Consent and withdrawal when conducting research online with adolescents",
                                "This version is available: a sparse note"}) {
    const std::string text = "# " + own + "\n\nIngrid Holm, Rui Sato\n\n## Abstract\n\nWe asked 40 researchers "
                             "how they share their data.\n\n## 1 Introduction\n\nText.\n\n## 2 Discussion\n\nMore.\n";
    EXPECT_EQ(withoutRepositoryCover(text), text) << own;
    const MarkdownMetadata m = extractMarkdownBodyMetadata(text);
    EXPECT_EQ(m.title, own);
    EXPECT_EQ(m.abstract, "We asked 40 researchers how they share their data.") << own;
  }
  // Ordinary first pages.
  const struct {
    std::string body, title;
  } ordinary[] = {
      {"# A Short Letter on Fens\n\nAnn Holt\n\nOne paragraph of the letter.\n", "A Short Letter on Fens"},
      {"# Fen Water\n\n## How alder roots find it in dry years\n\nAnn Holt, Bo Chen\n\nText.\n", "Fen Water"},
      {"## Research Article\n\n# " + title + "\n\nAnn Holt, Bo Chen\n\nText.\n", title},
      {"# " + title + "\n\n## Abstract\n\nAlders follow sedges.\n", title},
      {"# " + title + "\n\nby the Fen Survey Group\n\n## Correspondence\n\nIngrid Holm\n\n## Abstract\n\nText.\n",
       title},
  };
  for (const auto& c : ordinary) EXPECT_EQ(extractMarkdownBodyMetadata(c.body).title, c.title) << c.body;
}

}  // namespace
}  // namespace kelvanto::ingest
