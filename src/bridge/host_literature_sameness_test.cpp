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

// Everyday copies of one paper without a DOI fold: titles set with other typography, author
// lines in Springer's, Wiley's or Elsevier's style, a repository's download stamp and a cover
// page that would date the copy otherwise.
TEST_F(HostDuplicatesTest, OrdinaryCopiesInOtherTypographyFold) {
  const std::string cover =
      "See discussions, stats, and author profiles for this publication at: "
      "https://www.researchgate.net/publication/338000001\nArticle in Fen Letters · December 2019\n"
      "All content following this page was uploaded by Ann Holt on 05 January 2020.\n";
  struct Copy {
    std::string title, authors, head;
  };
  const std::string plain = "Ann Holt, Bo Chen";
  const std::vector<std::pair<Copy, Copy>> cases = {
      {{"Darwin's Finches of the Fens", plain, ""}, {"Darwin’s Finches of the Fens.", plain, ""}},
      {{"Long-term Peat fire Regimes", plain, ""}, {"Long–term Peat ﬁre Regimes", plain, ""}},
      {{"Grazing and Soil Carbon: a Review", plain, ""}, {"Grazing and Soil Carbon - A Review", plain, ""}},
      {{"Sedge Meadows of the North", plain, ""}, {"Sedge Meadows of the North", "Ann Holt 1 · Bo Chen 2", ""}},
      {{"Reed Beds in Winter", plain, ""}, {"Reed Beds in Winter", "Ann Holt 1 | Bo Chen 2", ""}},
      {{"Moss Carpets and Water Tables", plain, ""}, {"Moss Carpets and Water Tables", "Ann Holt a,b, Bo Chen b", ""}},
      {{"Fen Water Chemistry", plain, "Fen Letters 12 (2020) 1-9\n"},
       {"Fen Water Chemistry", plain, "Downloaded from https://fens.example.org on 2024-03-01\nFen Letters 12 (2020) 1-9\n"}},
      {{"Alder Carr Succession", plain, "Fen Letters 12 (2020) 1-9\n"},
       {"Alder Carr Succession", plain, cover + "Fen Letters 12 (2020) 1-9\n"}},
  };
  const auto file = [](size_t i, const char* copy) { return "copy-" + std::to_string(i) + copy + ".pdf"; };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A paper long enough that a cover page does not outweigh it.
    const std::string body = Words("case" + std::to_string(i), 200);
    for (const auto& [copy, name] : {std::pair{cases[i].first, "a"}, std::pair{cases[i].second, "b"}}) {
      papers_[file(i, name)] = {copy.title, "", copy.head + body, copy.authors};
    }
  }
  Connect();
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const auto& [copy, name] : {std::pair{cases[i].first, "a"}, std::pair{cases[i].second, "b"}}) {
      std::vector<std::string> lines = base::Split(copy.head, "\n");
      lines.push_back(copy.authors);
      lines.push_back("## Abstract");
      lines.push_back("We study fens.");
      ASSERT_EQ(Ingest(file(i, name), Pdf({}, copy.title, lines)), "completed") << file(i, name);
    }
  }
  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 50}));
  EXPECT_EQ(papers.size(), cases.size()) << papers;
  for (size_t i = 0; i < cases.size(); ++i) {
    int live = 0;
    for (const Json& p : papers) {
      const std::string t = p["title"];
      if (t != cases[i].first.title && t != cases[i].second.title) continue;
      ++live;
      EXPECT_TRUE(p["metadata"].contains("deduplicatedPaperIds")) << p;
    }
    EXPECT_EQ(live, 1) << cases[i].first.title;
  }
}

}  // namespace
}  // namespace kelvanto::bridge
