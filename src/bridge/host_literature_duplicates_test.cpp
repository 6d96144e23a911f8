// Duplicates through the real kelvanto-host, with the OCR service, the Markdown model and the
// embeddings as loopback fakes: distinct PDFs whose model answers a placeholder DOI all stay,
// entries that share only a title stay, and a PDF uploaded again is found by vector search.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/hash.h"
#include "base/text.h"
#include "bridge/test_literature_duplicates.h"

namespace kelvanto::bridge {
namespace {

TEST_F(HostDuplicatesTest, DistinctPdfsWithAPlaceholderDoiAllStay) {
  papers_ = {{"a.pdf", {"Tidal Heating of Icy Moons", "N/A", Words("tidal", 60)}},
             {"b.pdf", {"Soil Carbon under Grazing", "N/A", Words("soil", 60)}},
             {"c.pdf", {"Protein Folding Kinetics", "https://doi.org/10.xxxx/xxxx", Words("protein", 60)}},
             {"d.pdf", {"Urban Heat Islands", "https://doi.org/10.xxxx/xxxx", Words("urban", 60)}}};
  Connect();
  for (const auto& [file, paper] : papers_) {
    kelvanto::testing::SamplePaper sample{.title = paper.title, .doi = ""};
    EXPECT_EQ(Ingest(file, kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf(sample))), "completed")
        << file;
  }
  EXPECT_EQ(ocr_.Problems(), std::vector<std::string>{});
  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  std::vector<std::string> titles;
  for (const Json& p : papers) titles.push_back(p["title"]);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Protein Folding Kinetics", "Soil Carbon under Grazing",
                                              "Tidal Heating of Icy Moons", "Urban Heat Islands"}))
      << papers;
}

TEST_F(HostDuplicatesTest, EntriesSharingOnlyATitleStay) {
  Connect();
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "lecun"},
                                                    {"title", "Deep learning"},
                                                    {"authors", "Yann LeCun; Yoshua Bengio; Geoffrey Hinton"},
                                                    {"journal", "Nature"},
                                                    {"publishedAt", "2015-05-28"}}}));
  const Json book = Result("UpsertLiteraturePaper",
                           Json::array({Json{{"id", "goodfellow"},
                                             {"title", "Deep learning"},
                                             {"authors", "Ian Goodfellow; Yoshua Bengio; Aaron Courville"},
                                             {"journal", "MIT Press"},
                                             {"publishedAt", "2016"}}}));
  EXPECT_FALSE(book["metadata"].contains("deduplicatedPaperIds")) << book;
  for (const char* id : {"lecun", "goodfellow"}) {
    const Json paper = Result("GetLiteraturePaper", Json::array({id}));
    ASSERT_FALSE(paper.is_null()) << id;
    EXPECT_NE(paper.value("status", ""), "deleted") << id;
  }
  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 10})).size(), 2u);
}

TEST_F(HostDuplicatesTest, APdfUploadedAgainIsFoundByVectorSearch) {
  papers_ = {{"again.pdf", {"Adaptive Sampling for Sparse Signals", "", Words("sparse", 60)}}};
  Connect();
  const std::string pdf = kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf());
  ASSERT_EQ(Ingest("again.pdf", pdf), "completed");
  const Json first = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(first.size(), 1u) << first;
  ASSERT_EQ(Ingest("again.pdf", pdf), "completed");

  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 1u) << papers;
  EXPECT_NE(papers[0]["id"], first[0]["id"]);  // the upload replaced the paper it was
  const Json hits = Result("HybridSearchLiterature",
                           Json::array({Json{{"query", "sparse signals"}, {"limit", 5}, {"useVector", true}}}));
  std::vector<std::string> vector_papers;
  for (const Json& h : hits) {
    if (h["source"] == "vector") vector_papers.push_back(h["paper"]["id"]);
  }
  ASSERT_FALSE(vector_papers.empty()) << hits;
  for (const std::string& id : vector_papers) EXPECT_EQ(id, papers[0]["id"]);
}

const std::string kSampleTitle = "Adaptive Sampling for Sparse Signals";
const std::string kSampleDoi = "10.1234/jex.2021.0042";

// A preprint with no DOI of its own cites a library paper; its model even answers the cited
// DOI. Both stay, and the cited paper keeps its note and its place in keyword and vector search.
TEST_F(HostDuplicatesTest, APreprintCitingALibraryPaperLeavesItLive) {
  papers_ = {{"cited.pdf", {kSampleTitle, "", Words("sparse", 60)}},
             {"preprint.pdf", {"Sampling Graph Signals on Manifolds", kSampleDoi, Words("manifold", 60)}}};
  Connect();
  ASSERT_EQ(Ingest("cited.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf())), "completed");
  const std::string cited = Papers().at(kSampleTitle)["id"];
  EXPECT_EQ(Papers().at(kSampleTitle)["doi"], "https://doi.org/" + kSampleDoi);
  Result("AddLiteratureNote", Json::array({Json{{"paperId", cited}, {"markdown", "my reading"}}}));

  const std::string preprint = Pdf({"arXiv preprint, June 2022"}, "Sampling Graph Signals on Manifolds",
                                   {"Carl Roe, Dana Poe", "## Abstract", "We carry adaptive sampling over to manifolds.",
                                    "## 1. Introduction", "Earlier work (doi:" + kSampleDoi + ") sampled flat signals.",
                                    "## References",
                                    "[1] A. Smith, B. Li. " + kSampleTitle + ". J. Ex. 12 (2021). doi:" + kSampleDoi});
  ASSERT_EQ(Ingest("preprint.pdf", preprint), "completed");

  const auto papers = Papers();
  ASSERT_EQ(papers.size(), 2u);
  EXPECT_EQ(papers.at(kSampleTitle)["id"], cited);
  EXPECT_EQ(papers.at("Sampling Graph Signals on Manifolds").value("doi", ""), "");
  EXPECT_EQ(Result("ListLiteratureNotes", Json::array({cited, 10})).size(), 1u);
  const Json hits = Result("SearchLiterature", Json::array({Json{{"query", "sparse100"}}}));
  ASSERT_EQ(hits.size(), 1u) << hits;
  EXPECT_EQ(hits[0]["paper"]["id"], cited);
  const Json vectors = Result("HybridSearchLiterature",
                              Json::array({Json{{"query", "sparse signals"}, {"limit", 10}, {"useVector", true}}}));
  std::set<std::string> found;
  for (const Json& h : vectors) found.insert(h["paper"]["id"].get<std::string>());
  EXPECT_TRUE(found.contains(cited)) << vectors;

  // Locked, the cited paper no longer throws a citing upload away either.
  Result("SetLiteraturePaperLocked", Json::array({cited, true}));
  papers_["thesis.pdf"] = {"Sampling on Graphs, a Thesis", "", Words("thesis", 60)};
  const std::string thesis = Pdf({}, "Sampling on Graphs, a Thesis",
                                 {"Eve Doe", "## Abstract", "We revisit adaptive sampling.", "## References",
                                  "[1] A. Smith. J. Ex. 12 (2021). https://doi.org/" + kSampleDoi});
  EXPECT_EQ(Ingest("thesis.pdf", thesis), "completed");
  EXPECT_EQ(Papers().size(), 3u);
}

// A correction names the original article's DOI above its own: the original stays, and the
// correction is stored with its own DOI, whether the model answers that DOI or none. (The
// settings always name a Markdown model; the document made without one is tested beside it.)
class HostCorrectionTest : public HostDuplicatesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostCorrectionTest, ACorrectionLeavesTheOriginalLiveAndKeepsItsOwnDoi) {
  const bool model_answers_the_doi = GetParam();
  kelvanto::testing::SamplePaper original{.doi = "10.1234/jex.2020.0007"};
  papers_ = {{"original.pdf", {original.title, "", Words("sparse", 60)}},
             {"correction.pdf",
              {"Correction to: " + original.title, model_answers_the_doi ? "10.1234/jex.2021.0099" : "",
               Words("erratum", 60)}}};
  Connect();
  ASSERT_EQ(Ingest("original.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf(original))),
            "completed");
  const std::string correction =
      Pdf({"Journal of Examples 13 (2022) 5"}, "Correction to: " + original.title,
          {"Ann Smith, Bo Li", "The original article can be found online at https://doi.org/" + original.doi + ".",
           "DOI: 10.1234/jex.2021.0099", "In the original article, Figure 2 showed the wrong axis."});
  ASSERT_EQ(Ingest("correction.pdf", correction), "completed");
  const auto papers = Papers();
  ASSERT_EQ(papers.size(), 2u);
  EXPECT_EQ(papers.at(original.title)["doi"], "https://doi.org/" + original.doi);
  EXPECT_EQ(papers.at("Correction to: " + original.title)["doi"], "https://doi.org/10.1234/jex.2021.0099");
}

INSTANTIATE_TEST_SUITE_P(ModelOrNot, HostCorrectionTest, ::testing::Bool());

// A model's DOI, authors and journal that the PDF holds nowhere: the paper keeps the text's,
// and the paper that really has that DOI stays.
TEST_F(HostDuplicatesTest, AModelDoiFoundNowhereInTheTextReplacesNothing) {
  papers_ = {{"plain.pdf",
              {kSampleTitle, "10.9999/model.made.up", Words("sparse", 60), "A. Fake", "Journal of Fabrication"}}};
  Connect();
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "real"},
                                                    {"title", kSampleTitle},
                                                    {"doi", "10.9999/model.made.up"},
                                                    {"contentText", Words("real", 60)}}}));
  ASSERT_EQ(Ingest("plain.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf({.doi = ""}))),
            "completed");
  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 2u) << papers;
  const Json real = Result("GetLiteraturePaper", Json::array({"real"}));
  EXPECT_EQ(real["status"], "ready");
  for (const Json& p : papers) {
    if (p["id"] == "real") continue;
    EXPECT_EQ(p.value("doi", ""), "") << p;
    EXPECT_EQ(p.value("authors", ""), "Ann Smith, Bo Li") << p;
    EXPECT_EQ(p.value("journal", ""), "Journal of Examples") << p;
  }
}

// Two papers of one journal volume with SICI DOIs: both stay, each stored with its whole DOI.
TEST_F(HostDuplicatesTest, TwoSiciDoisOfOneVolumeBothStayStoredWhole) {
  const std::string a = "10.1175/1520-0442(1997)010<1004:MOOTBO>2.0.CO;2",
                    b = "10.1175/1520-0442(1997)010<1021:TCTITW>2.0.CO;2";
  papers_ = {{"a.pdf", {"Modes of the Ocean Basin", "", Words("ocean", 60)}},
             {"b.pdf", {"The Climate Trend in the West", "", Words("climate", 60)}}};
  Connect();
  for (const auto& [file, doi] : {std::pair{"a.pdf", a}, std::pair{"b.pdf", b}}) {
    kelvanto::testing::SamplePaper sample{.title = papers_.at(file).title, .journal = "Journal of Climate 10 (1997)",
                                          .doi = doi};
    ASSERT_EQ(Ingest(file, kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf(sample))), "completed");
  }
  const auto papers = Papers();
  ASSERT_EQ(papers.size(), 2u);
  EXPECT_EQ(papers.at("Modes of the Ocean Basin")["doi"], "https://doi.org/" + base::ToLower(a));
  EXPECT_EQ(papers.at("The Climate Trend in the West")["doi"], "https://doi.org/" + base::ToLower(b));
}

// One DOI under a different title, authors, venue and year (a DOI typed or read wrong) leaves
// both papers; the same DOI with the same title is the same paper and replaces it.
TEST_F(HostDuplicatesTest, AnEqualDoiReplacesOnlyThePaperOfTheSameTitle) {
  Connect();
  const Json lecun = {{"id", "lecun"},
                      {"title", "Deep learning"},
                      {"doi", "10.1038/nature14539"},
                      {"authors", "Yann LeCun; Yoshua Bengio; Geoffrey Hinton"},
                      {"journal", "Nature"},
                      {"publishedAt", "2015-05-28"}};
  Result("UpsertLiteraturePaper", Json::array({lecun}));
  const Json typo = Result("UpsertLiteraturePaper", Json::array({Json{{"id", "vaswani"},
                                                                      {"title", "Attention is all you need"},
                                                                      {"doi", "https://doi.org/10.1038/NATURE14539"},
                                                                      {"authors", "Ashish Vaswani; Noam Shazeer"},
                                                                      {"journal", "NeurIPS"},
                                                                      {"publishedAt", "2017"}}}));
  EXPECT_FALSE(typo["metadata"].contains("deduplicatedPaperIds")) << typo;
  EXPECT_EQ(Papers().size(), 2u);
  Json again = lecun;
  again["id"] = "lecun-again";
  const Json replaced = Result("UpsertLiteraturePaper", Json::array({again}));
  EXPECT_EQ(replaced["metadata"]["deduplicatedPaperIds"], Json::array({"lecun"})) << replaced;
  EXPECT_TRUE(Result("GetLiteraturePaper", Json::array({"lecun"})).is_null());  // deleted papers are not shown
  EXPECT_EQ(Result("GetLiteraturePaper", Json::array({"vaswani"}))["status"], "ready");
}

// The next report of a series shares its boilerplate with the last one: both stay.
TEST_F(HostDuplicatesTest, ReportsOfASeriesBothStay) {
  const std::string boilerplate = Words("outbreak", 60);
  papers_ = {{"sitrep-51.pdf", {"Situation report 51", "", boilerplate + Words("week51x", 4)}},
             {"sitrep-52.pdf", {"Situation report 52", "", boilerplate + Words("week52x", 4)}}};
  Connect();
  for (const char* n : {"51", "52"}) {
    const std::string title = std::string("Situation report ") + n;
    ASSERT_EQ(Ingest(std::string("sitrep-") + n + ".pdf", Pdf({"Health Emergency Programme"}, title, {boilerplate})),
              "completed");
  }
  const auto papers = Papers();
  EXPECT_TRUE(papers.contains("Situation report 51") && papers.contains("Situation report 52")) << papers.size();
}

// After an upgrade, a preprint the previous version keyed with a DOI of its reference list is
// locked: the cited paper, uploaded later, is stored beside it with its own DOI.
TEST_F(HostDuplicatesTest, APreprintLockedUnderACitedDoiKeepsOutNoCitedPaper) {
  papers_ = {{"cited.pdf", {kSampleTitle, "", Words("sparse", 60)}}};
  Connect();
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "preprint"},
                                                    {"title", "Sampling Graph Signals on Manifolds"},
                                                    {"authors", "Carl Roe; Dana Poe"},
                                                    {"doi", kSampleDoi},
                                                    {"locked", true}}}));
  EXPECT_EQ(Ingest("cited.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf())), "completed");
  const auto papers = Papers();
  EXPECT_EQ(papers.size(), 2u);
  EXPECT_EQ(StoredDoi(papers, kSampleTitle), "https://doi.org/" + kSampleDoi);
  EXPECT_EQ(Result("GetLiteraturePaper", Json::array({"preprint"}))["status"], "ready");
}

// A locked paper keeps out no commentary and no notice that names its DOI, whatever the
// notice's wording; a copy of the paper itself is still kept out.
TEST_F(HostDuplicatesTest, ALockedPaperKeepsOutNoNoticeButItsOwnCopy) {
  const std::string doi_url = "https://doi.org/" + kSampleDoi;
  const std::vector<std::string> wordings = {
      "Retraction: " + doi_url,          "Correction: doi:" + kSampleDoi,   "Corrigendum: doi:" + kSampleDoi,
      "Expression of Concern: " + doi_url, "Related article: " + doi_url,   "Retraction Note: " + doi_url,
      "Erratum: " + doi_url};
  papers_ = {{"cited.pdf", {kSampleTitle, "", Words("sparse", 60)}},
             {"commentary.pdf", {"Why Sparse Sampling Works", "", Words("comment", 60)}}};
  for (size_t i = 0; i < wordings.size(); ++i) {
    papers_["notice-" + std::to_string(i) + ".pdf"] = {"Notice " + std::to_string(i), "", Words("notice" + std::to_string(i), 20)};
  }
  Connect();
  ASSERT_EQ(Ingest("cited.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf())), "completed");
  const std::string cited = Papers().at(kSampleTitle)["id"];
  Result("SetLiteraturePaperLocked", Json::array({cited, true}));

  const std::string commentary =
      Pdf({"Journal of Examples 13 (2022) 7"}, "Why Sparse Sampling Works",
          {"Eve Doe", "Commentary on:", "## " + kSampleTitle, "doi:" + kSampleDoi, "## Abstract", "We comment."});
  EXPECT_EQ(Ingest("commentary.pdf", commentary), "completed");
  for (size_t i = 0; i < wordings.size(); ++i) {
    const std::string notice = Pdf({"Journal of Examples 13 (2022) 9"}, "Notice " + std::to_string(i),
                                   {wordings[i], "The article is withdrawn at the authors' request."});
    EXPECT_EQ(Ingest("notice-" + std::to_string(i) + ".pdf", notice), "completed") << wordings[i];
  }
  auto papers = Papers();
  EXPECT_EQ(papers.size(), 2 + wordings.size());
  EXPECT_EQ(StoredDoi(papers, kSampleTitle), doi_url);
  EXPECT_EQ(StoredDoi(papers, "Why Sparse Sampling Works"), "");
  for (size_t i = 0; i < wordings.size(); ++i) {
    if (papers.contains("Notice " + std::to_string(i))) {
      EXPECT_EQ(StoredDoi(papers, "Notice " + std::to_string(i)), "");
    }
  }

  // The publisher's copy of the locked paper itself (other bytes) is still kept out.
  kelvanto::testing::SamplePaper copy;
  copy.journal = "Journal of Examples 12 (2021) 1-10, final version";
  papers_["copy.pdf"] = {kSampleTitle, "", Words("sparse", 60)};
  EXPECT_EQ(Ingest("copy.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf(copy))), "skipped");
  EXPECT_EQ(Papers().size(), 2 + wordings.size());
}

// A locked book keeps out no chapter whose front names the book's DOI; a locked preprint keyed
// with a data set's DOI keeps out no next preprint that names the data set; and a paper saved
// under a locked paper's DOI by hand is stored as itself.
TEST_F(HostDuplicatesTest, ALockedBookOrDatasetKeyKeepsOutNoOtherWork) {
  papers_ = {{"chapter.pdf", {"Fen Hydrology", "", Words("hydro", 60)}},
             {"part2.pdf", {"Peat Cores of the Fens, Part 2", "", Words("peat", 60)}}};
  Connect();
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "book"},
                                                    {"title", "Handbook of Fen Ecology"},
                                                    {"doi", "10.5555/book.1"},
                                                    {"locked", true}}}));
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "part1"},
                                                    {"title", "Peat Cores of the Fens, Part 1"},
                                                    {"doi", "10.5281/zenodo.777"},
                                                    {"locked", true}}}));
  const std::string chapter = Pdf({}, "Fen Hydrology",
                                  {"Ann Smith", "In: Handbook of Fen Ecology. Springer, Cham.",
                                   "https://doi.org/10.5555/book.1", "## Abstract", "Water moves slowly."});
  EXPECT_EQ(Ingest("chapter.pdf", chapter), "completed");
  const std::string part2 = Pdf({}, "Peat Cores of the Fens, Part 2",
                                {"Carl Roe", "Data availability: doi:10.5281/zenodo.777", "## Abstract", "More cores."});
  EXPECT_EQ(Ingest("part2.pdf", part2), "completed");
  auto papers = Papers();
  EXPECT_EQ(papers.size(), 4u);
  EXPECT_EQ(StoredDoi(papers, "Fen Hydrology"), "");
  EXPECT_EQ(StoredDoi(papers, "Peat Cores of the Fens, Part 2"), "");

  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "rivers"},
                                                    {"title", "Sediment transport in braided rivers"},
                                                    {"authors", "Ann Smith; Bo Li"},
                                                    {"journal", "Journal of Rivers"},
                                                    {"doi", "10.5555/lit7.a9"},
                                                    {"publishedAt", "2019"},
                                                    {"locked", true}}}));
  const Json folding = Result("UpsertLiteraturePaper", Json::array({Json{{"id", "folding"},
                                                                         {"title", "Protein folding kinetics of lysozyme"},
                                                                         {"authors", "Carl Roe"},
                                                                         {"journal", "Biophysics Letters"},
                                                                         {"doi", "10.5555/LIT7.A9"},
                                                                         {"publishedAt", "2023"}}}));
  EXPECT_EQ(folding.value("id", ""), "folding") << folding;
  EXPECT_EQ(folding.value("title", ""), "Protein folding kinetics of lysozyme");
  EXPECT_EQ(Result("GetLiteraturePaper", Json::array({"folding"}))["status"], "ready");
  EXPECT_EQ(Result("GetLiteraturePaper", Json::array({"rivers"}))["status"], "ready");
}

// Titles that name an article type or a file, an issue's DOI in every page's footer, and a
// notice's template are no proof that two papers are one: two editorials of one issue, two
// reports both saved as fulltext.pdf, and two errata of one journal all stay.
TEST_F(HostDuplicatesTest, TitlesThatSayNothingReplaceNothing) {
  const std::string issue = "https://doi.org/10.5555/fel.12.3";
  std::string tmpl;  // a publisher's erratum template: lower-case words, a comma every fifth
  for (int i = 0; i < 64; ++i) tmpl += "errtpl" + std::to_string(100 + i) + (i % 5 == 4 ? ", " : " ");
  papers_ = {{"editorial-1.pdf", {"Editorial", issue, Words("welcome", 50)}},
             {"editorial-2.pdf", {"Editorial", issue, Words("farewell", 50)}},
             {"@alpha100", {"", "", Words("alpha", 50)}},
             {"@beta100", {"", "", Words("beta", 50)}},
             {"erratum-1.pdf", {"Erratum", "", tmpl + Words("firstown", 8), tmpl, "Fen Ecology Letters"}},
             {"erratum-2.pdf", {"Erratum", "", tmpl + Words("secondown", 8), tmpl, "Fen Ecology Letters"}}};
  Connect();
  for (const char* n : {"1", "2"}) {
    const std::string pdf = Pdf({}, "Editorial", {std::string("Welcome to issue three, part ") + n + "."},
                                "Fen Ecology Letters 12(3) " + issue);
    ASSERT_EQ(Ingest(std::string("editorial-") + n + ".pdf", pdf), "completed");
  }
  for (const char* marker : {"alpha100", "beta100"}) {
    const std::string pdf = Pdf({}, "", {std::string("Technical note ") + marker + " on fen water."}, issue);
    ASSERT_EQ(Ingest("fulltext.pdf", pdf), "completed");
  }
  for (const char* n : {"1", "2"}) {
    const std::string pdf = Pdf({"Fen Ecology Letters 13 (2022) 5"}, "Erratum", {tmpl, std::string("Own line ") + n});
    ASSERT_EQ(Ingest(std::string("erratum-") + n + ".pdf", pdf), "completed");
  }
  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 50}));
  std::map<std::string, int> titles;
  for (const Json& p : papers) {
    ++titles[p["title"]];
    EXPECT_FALSE(p["metadata"].contains("deduplicatedPaperIds")) << p["title"];
  }
  EXPECT_EQ(titles, (std::map<std::string, int>{{"Editorial", 2}, {"Erratum", 2}, {"fulltext", 2}})) << papers;
  for (const Json& p : papers) {
    if (p["title"] == "Editorial") {
      EXPECT_EQ(p.value("doi", ""), "") << "an issue's DOI is no editorial's";
    }
  }
}

// A paper's own label stands beside another work's DOI named in its front in any language,
// behind a no-break space, a funder's DOI in its footer, and the next article's label on its
// last page; a funder's DOI alone is no DOI. The paper the cues name keeps its own DOI.
TEST_F(HostDuplicatesTest, APapersOwnDoiStandsBesideOtherLabels) {
  const std::string other = "https://doi.org/" + kSampleDoi, funder = "https://doi.org/10.13039/501100001659";
  const std::vector<std::pair<std::string, std::string>> cues = {
      {"see-also.pdf", "See also: " + other}, {"siehe.pdf", "Siehe auch: " + other},
      {"cankao.pdf", "参见：" + other},     {"nbsp.pdf", "Original article: " + other}};
  papers_ = {{"cited.pdf", {kSampleTitle, "", Words("sparse", 60)}},
             {"funder.pdf", {"Fen Carbon Budgets", "", Words("carbon", 60)}},
             {"funder-own.pdf", {"Fen Nitrogen Budgets", "", Words("nitrogen", 60)}},
             {"next.pdf", {"A Letter on Fens", "", Words("letter", 60)}}};
  for (size_t i = 0; i < cues.size(); ++i) papers_[cues[i].first] = {"Cue paper " + std::to_string(i), "", Words("cue" + std::to_string(i), 60)};
  Connect();
  ASSERT_EQ(Ingest("cited.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf())), "completed");
  for (size_t i = 0; i < cues.size(); ++i) {
    const std::string pdf = Pdf({}, "Cue paper " + std::to_string(i),
                                {"Ann Smith", "DOI: 10.5555/own." + std::to_string(i), cues[i].second, "## Abstract",
                                 "We study fens."});
    if (cues[i].first == "nbsp.pdf") {
      // What an OCR service gives: a no-break space between the cue's words.
      std::string layout = kelvanto::testing::FakeOCRServer::LayoutJSON(pdf, "nbsp");
      ASSERT_NE(layout.find("Original article:"), std::string::npos);
      ocr_.ResultBodyOnce(base::ReplaceAll(layout, "Original article:", "Original\u00a0article:"));
    }
    EXPECT_EQ(Ingest(cues[i].first, pdf), "completed") << cues[i].first;
  }
  ASSERT_EQ(Ingest("funder.pdf", Pdf({}, "Fen Carbon Budgets", {"Eve Doe", "## Abstract", "Carbon."}, funder)),
            "completed");
  ASSERT_EQ(Ingest("funder-own.pdf", Pdf({}, "Fen Nitrogen Budgets",
                                         {"Eve Doe", "DOI: 10.5555/own.n", "## Abstract", "Nitrogen."}, funder)),
            "completed");
  // A letter without an abstract: its last page begins the next one.
  const PdfDocument letter{.pages = {Page({}, "A Letter on Fens", {"Eve Doe", "DOI: 10.5555/own.l", "We write on fens."},
                                          "Fen Ecology Letters 12(3)"),
                                     Page({}, "", {"We end here.", "## Next Letter on Bogs", "DOI: 10.5555/next.l",
                                                   "Bogs are wet."}, "Fen Ecology Letters 12(3)")}};
  ASSERT_EQ(Ingest("next.pdf", kelvanto::testing::MakePdf(letter)), "completed");

  const auto papers = Papers();
  EXPECT_EQ(StoredDoi(papers, kSampleTitle), other);
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(StoredDoi(papers, "Cue paper " + std::to_string(i)), "https://doi.org/10.5555/own." + std::to_string(i))
        << cues[i].first;
  }
  EXPECT_EQ(StoredDoi(papers, "Fen Carbon Budgets"), "");
  EXPECT_EQ(StoredDoi(papers, "Fen Nitrogen Budgets"), "https://doi.org/10.5555/own.n");
  EXPECT_EQ(StoredDoi(papers, "A Letter on Fens"), "https://doi.org/10.5555/own.l");
}

// Ordinary copies still fold: a repository's copy of a publisher's PDF (a download stamp in its
// header, which names no venue), and a paper whose DOI stands only in its "Cite this article
// as" line, uploaded twice with other bytes.
TEST_F(HostDuplicatesTest, OrdinaryCopiesStillFold) {
  papers_ = {{"publisher.pdf", {kSampleTitle, "", Words("sparse", 60)}},
             {"repository.pdf", {kSampleTitle, "", Words("sparse", 60)}},
             {"cite-1.pdf", {"Peat Fires", "", Words("fire", 60)}},
             {"cite-2.pdf", {"Peat Fires", "", Words("fire", 60)}}};
  Connect();
  ASSERT_EQ(Ingest("publisher.pdf", kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf())), "completed");
  kelvanto::testing::PdfDocument repository = kelvanto::testing::SamplePaperPdf();
  for (PdfPage& page : repository.pages) page.headers.insert(page.headers.begin(), "Downloaded from fens.example.org");
  ASSERT_EQ(Ingest("repository.pdf", kelvanto::testing::MakePdf(repository)), "completed");
  auto papers = Papers();
  ASSERT_EQ(papers.size(), 1u);
  EXPECT_TRUE(papers.at(kSampleTitle)["metadata"].contains("deduplicatedPaperIds")) << papers.at(kSampleTitle);
  EXPECT_EQ(papers.at(kSampleTitle).value("journal", ""), "Journal of Examples");

  for (const char* n : {"1", "2"}) {
    const std::string pdf = Pdf({std::string("Fen Fire Letters, copy ") + n}, "Peat Fires",
                                {"Ann Smith, Bo Li", "Cite this article as: Smith A, Li B.",
                                 "Peat fires. Fen Fire Lett 3, 1 (2020).", "https://doi.org/10.5555/fire.3",
                                 "## Abstract", "Peat burns slowly."});
    ASSERT_EQ(Ingest(std::string("cite-") + n + ".pdf", pdf), "completed");
  }
  papers = Papers();
  ASSERT_EQ(papers.size(), 2u);
  EXPECT_EQ(StoredDoi(papers, "Peat Fires"), "https://doi.org/10.5555/fire.3");
  EXPECT_TRUE(papers.at("Peat Fires")["metadata"].contains("deduplicatedPaperIds"));
}

}  // namespace
}  // namespace kelvanto::bridge
