// Which uploads are one paper, through the real kelvanto-host with the OCR service, the
// Markdown model and the embeddings as loopback fakes: a preprint and its journal article are
// two papers in either order and whichever is locked; two corrigenda of one article sharing
// the publisher's template are two notices; ordinary copies of one paper still fold.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "bridge/test_literature_duplicates.h"

namespace kelvanto::bridge {
namespace {

const std::string kTitle = "Warming Shifts the Phenology of Alpine Grasses";
const std::string kArticleDoi = "10.1007/s10584-020-02655-1";

// The paper's text as the model writes it, with the reading noise of another scan: the
// preprint's differs from the article's in a word of every fifteen.
std::string Body(int noise) {
  std::string s;
  for (int i = 0; i < 60; ++i) s += (noise > 0 && i % 15 == 0 ? "ocrnoise" + std::to_string(noise) : "alpine") +
                                    std::to_string(100 + i) + " ";
  return s;
}

// The journal article: its journal and DOI in every page's header; a repository's copy has
// its download stamp above them.
std::string ArticlePdf(bool repository = false) {
  std::vector<std::string> headers = {"Climatic Change (2020) 158:123-145", "https://doi.org/" + kArticleDoi};
  if (repository) headers.insert(headers.begin(), "Downloaded from fens.example.org");
  return Pdf(headers, kTitle, {"Ann Holt, Bo Chen", "## Abstract", "Warming advances flowering in alpine grasses."});
}

// The preprint: arXiv's stamp, or bioRxiv's, read at the head of its first page.
std::string PreprintPdf(const std::string& server) {
  const std::string stamp =
      server == "arXiv" ? "arXiv:2003.01234v2 [q-bio.PE] 12 Mar 2020"
                        : "bioRxiv preprint doi: https://doi.org/10.1101/2020.03.02.972935; this version posted "
                          "March 3, 2020.";
  PdfPage page = Page({}, kTitle, {"Ann Holt, Bo Chen", "## Abstract", "Warming advances flowering in alpine grasses."});
  page.lines.insert(page.lines.begin(), {stamp, kelvanto::testing::kPdfMarginSize});
  return kelvanto::testing::MakePdf(PdfDocument{.pages = {page}});
}

// server, the preprint uploaded first, the first upload locked.
class HostPreprintTest : public HostDuplicatesTest,
                         public ::testing::WithParamInterface<std::tuple<std::string, bool, bool>> {};

TEST_P(HostPreprintTest, APreprintAndItsArticleAreTwoPapers) {
  const auto& [server, preprint_first, lock_first] = GetParam();
  papers_ = {{"article.pdf", {kTitle, "", Body(0), "Ann Holt, Bo Chen", "Climatic Change"}},
             {"article-again.pdf", {kTitle, "", Body(0), "Ann Holt, Bo Chen", "Climatic Change"}},
             {"preprint.pdf", {kTitle, "", Body(1), "Ann Holt, Bo Chen"}}};
  Connect();
  const std::vector<std::pair<std::string, std::string>> uploads =
      preprint_first ? std::vector<std::pair<std::string, std::string>>{{"preprint.pdf", PreprintPdf(server)},
                                                                          {"article.pdf", ArticlePdf()}}
                     : std::vector<std::pair<std::string, std::string>>{{"article.pdf", ArticlePdf()},
                                                                          {"preprint.pdf", PreprintPdf(server)}};
  ASSERT_EQ(Ingest(uploads[0].first, uploads[0].second), "completed");
  if (lock_first) {
    const Json first = Result("ListLiteraturePapers", Json::array({"local", 10}));
    ASSERT_EQ(first.size(), 1u) << first;
    Result("SetLiteraturePaperLocked", Json::array({first[0]["id"], true}));
  }
  EXPECT_EQ(Ingest(uploads[1].first, uploads[1].second), "completed");

  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 2u) << papers;
  int articles = 0;
  for (const Json& p : papers) {
    EXPECT_FALSE(p["metadata"].contains("deduplicatedPaperIds")) << p;
    if (p.value("doi", "") == "https://doi.org/" + kArticleDoi) {
      ++articles;
      EXPECT_TRUE(p.value("journal", "").starts_with("Climatic Change")) << p;
    }
  }
  EXPECT_EQ(articles, 1) << papers;
  // Uploaded again, the article replaces only its own copy.
  EXPECT_EQ(Ingest("article-again.pdf", ArticlePdf(true)), lock_first && !preprint_first ? "skipped" : "completed");
  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 10})).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ServersOrdersLocks, HostPreprintTest,
                         ::testing::Combine(::testing::Values("arXiv", "bioRxiv"), ::testing::Bool(),
                                            ::testing::Bool()));

// Two corrigenda of one article: the original's title and authors, the publisher's template
// with one phrase of their own, each one's DOI only in its foot block. Both stay, also with
// the first locked.
class HostCorrigendaTest : public HostDuplicatesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostCorrigendaTest, TwoCorrigendaOfOneArticleBothStay) {
  const bool lock_first = GetParam();
  const std::string title = "Corrigendum to \"" + kTitle + "\"";
  const std::string tmpl = Words("corrtpl", 50);
  papers_ = {{"corr-1.pdf", {title, "", tmpl + Words("firstfix", 3), "Ann Holt, Bo Chen", "Science of the Fens"}},
             {"corr-2.pdf", {title, "", tmpl + Words("secondfix", 3), "Ann Holt, Bo Chen", "Science of the Fens"}}};
  Connect();
  for (const std::string n : {"1", "2"}) {
    // Elsevier's foot block, read with its lines joined: the DOI of the original article,
    // then the notice's own DOI beside its dates.
    const std::string pdf =
        Pdf({"Science of the Fens 771 (2021) 145001"}, title,
            {"Ann Holt, Bo Chen", "The authors regret an error in the first table.",
             "DOI of original article: https://doi.org/10.5555/j.fens.2020.134567",
             "https://doi.org/10.5555/j.fens.2021.14500" + n + " Available online 5 March 2021"});
    ASSERT_EQ(Ingest("corr-" + n + ".pdf", pdf), "completed") << n;
    if (lock_first && n == "1") {
      const Json first = Result("ListLiteraturePapers", Json::array({"local", 10}));
      ASSERT_EQ(first.size(), 1u) << first;
      Result("SetLiteraturePaperLocked", Json::array({first[0]["id"], true}));
    }
  }
  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 2u) << papers;
  for (const Json& p : papers) EXPECT_FALSE(p["metadata"].contains("deduplicatedPaperIds")) << p;
}

INSTANTIATE_TEST_SUITE_P(LockedOrNot, HostCorrigendaTest, ::testing::Bool());

}  // namespace
}  // namespace kelvanto::bridge
