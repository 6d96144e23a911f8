// An upload never makes the library poorer, through the real kelvanto-host with the OCR
// service, the Markdown model and the embeddings as loopback fakes: pairs of uploads in both
// orders, the first locked or not. Distinct works both stay; of a partial copy and the whole
// paper only the whole one is kept; a copy with a repository's cover page is the same paper;
// and a replaced paper comes back with Restore.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/test_literature_duplicates.h"
#include "literature/misread_test_util.h"

namespace kelvanto::bridge {
namespace replacement_test {

// One upload: the PDF, and what the model answers for it.
struct Upload {
  std::string file;
  std::string pdf;
  ModelPaper model;
  std::string lastWord;  // the last word of its text: a whole copy still holds it
};

enum class Want {
  kBoth,    // two works: both stay
  kFuller,  // the second listed is the whole paper, the first a part of it
  kOne,     // two copies of one paper: one stays, with the whole text
};

struct PairCase {
  std::string name;
  Upload a, b;
  Want want;
};

const std::string kAuthors = "Ann Holt, Bo Chen";

// A journal's page: its own DOI in the header (none for ""), the title, the authors. `venue`
// puts the journal's line above the DOI; without it no venue is read, as in an upload without
// a Markdown model.
std::string JournalPage(const std::string& doi, const std::string& title, bool venue = true,
                        std::vector<std::string> lines = {}) {
  std::vector<std::string> headers;
  if (venue) headers.push_back("Fen Letters 12 (2020) 1-9");
  if (!doi.empty()) headers.push_back("https://doi.org/" + doi);
  lines.insert(lines.begin(), kAuthors);
  lines.push_back("## Abstract");
  lines.push_back("We study fens.");
  return Pdf(headers, title, lines);
}

// `pages` pages, each with the DOI's header.
std::string LongPdf(const std::string& doi, const std::string& title, int pages) {
  PdfDocument doc;
  for (int i = 0; i < pages; ++i) {
    doc.pages.push_back(Page({"Fen Letters 12 (2020) 1-9", "https://doi.org/" + doi}, i == 0 ? title : "",
                             {i == 0 ? kAuthors : "", "Page text " + std::to_string(i + 1)}, std::to_string(i + 1)));
  }
  return kelvanto::testing::MakePdf(doc);
}

// `n` words of a stem, numbered from 100.
std::string Last(const std::string& stem, int n) { return stem + std::to_string(99 + n); }

std::vector<PairCase> Cases() {
  std::vector<PairCase> cases;
  {
    // A review whose head is the book's citation, taken for its DOI by the model too.
    const std::string doi = "10.1007/978-3-030-22223-8", title = "Fen Ecology";
    cases.push_back(
        {"book and its review",
         {"book.pdf", JournalPage(doi, title), {title, doi, Words("book", 600), "Luca Ferro"}, Last("book", 600)},
         {"review.pdf",
          Pdf({"Fen Letters 12 (2020) 40-41"}, title,
              {"Luca Ferro. Springer, Cham, 2019. 298 pp. ISBN 978-3-030-22222-1. https://doi.org/" + doi,
               "Reviewed by Ann Holt", "This book surveys fens."}),
          {title, doi, Words("review", 150)},
          Last("review", 150)},
         Want::kBoth});
  }
  {
    // Read without a venue, as an upload without a Markdown model is.
    const std::string title = "Sedge Roots and Peat Formation";
    cases.push_back({"article and its accepted manuscript",
                     {"article.pdf", JournalPage("10.5555/fen.2020.12", title, false), {title, "", Words("sedge", 600), kAuthors},
                      Last("sedge", 600)},
                     {"manuscript.pdf", Pdf({}, title, {kAuthors, "Accepted manuscript", "## Abstract", "We study fens."}),
                      {title, "", Words("sedge", 590) + Words("amnote", 10), kAuthors}, Last("amnote", 10)},
                     Want::kBoth});
  }
  {
    // The preprint's DOI stands in ChemRxiv's stamp; the article's was not read.
    const std::string title = "Iron Binding in Fen Waters";
    cases.push_back(
        {"article without its DOI and a ChemRxiv preprint",
         {"fen-iron.pdf", JournalPage("", title, false), {title, "", Words("iron", 600), kAuthors}, Last("iron", 600)},
         {"chemrxiv.pdf",
          Pdf({"https://doi.org/10.26434/chemrxiv-2023-x1b2c Content not peer-reviewed by ChemRxiv. License: CC BY 4.0"},
              title, {kAuthors, "## Abstract", "We study fens."}),
          {title, "", Words("iron", 590) + Words("ironpre", 10), kAuthors}, Last("ironpre", 10)},
         Want::kBoth});
  }
  {
    // EarthArXiv (an OSF server) and arXiv preprints whose marks were not read: no DOI at all.
    for (const std::string server : {"EarthArXiv", "arXiv"}) {
      const std::string title = "Peat Subsidence under Drainage " + server;
      cases.push_back({"article and a preprint on " + server + " without a DOI",
                       {"article-" + server + ".pdf", JournalPage("10.5555/fen.2020." + server, title, false),
                        {title, "", Words("subs", 600), kAuthors}, Last("subs", 600)},
                       {"preprint-" + server + ".pdf", Pdf({}, title, {kAuthors, "## Abstract", "We study fens."}),
                        {title, "", Words("subs", 590) + Words("subspre", 10), kAuthors}, Last("subspre", 10)},
                       Want::kBoth});
    }
  }
  {
    const std::string doi = "10.5555/fen.2020.9", title = "Nine Pages on Fen Hydrology";
    cases.push_back({"the first page and the whole paper",
                     {"first-page.pdf", LongPdf(doi, title, 1), {title, "", Words("nine", 100), kAuthors}, Last("nine", 100)},
                     {"nine-pages.pdf", LongPdf(doi, title, 9), {title, "", Words("nine", 900), kAuthors}, Last("nine", 900)},
                     Want::kFuller});
  }
  {
    // No DOI: the OCR read two of nine pages, whose words recur in the rest.
    const std::string title = "Moss Growth in Two Fens", part = Words("moss", 300);
    cases.push_back({"two of nine pages and the whole paper",
                     {"two-pages.pdf", Pdf({}, title, {kAuthors, "## Abstract", "We study fens."}),
                      {title, "", part, kAuthors}, Last("moss", 300)},
                     {"all-pages.pdf", Pdf({}, title, {kAuthors, "## Abstract", "We study fens.", "Page 9"}),
                      {title, "", part + part + part + Words("mosslate", 40), kAuthors}, Last("mosslate", 40)},
                     Want::kFuller});
  }
  {
    // A repository's cover page in front of the publisher's PDF: the model reads the venue
    // and the date from the cover's line, with the month the repository gives. The covered copy
    // holds the other and a page more, but it records another year: it neither replaces the
    // publisher's copy nor is kept out by it, and both stay.
    const std::string doi = "10.5555/fen.2019.77", title = "Alder Carr Succession in Fens";
    const std::vector<std::string> cover = {
        "See discussions, stats, and author profiles for this publication at: "
        "https://www.researchgate.net/publication/338000001",
        "Article in Fen Letters · December 2019", "DOI: 10.5555/fen.2019.77", "CITATIONS 3 READS 120",
        "All content following this page was uploaded by Ann Holt on 05 January 2020."};
    PdfDocument with_cover;
    with_cover.pages.push_back(Page({}, title, cover));
    with_cover.pages.push_back(Page({"Fen Letters 12 (2020) 1-9", "https://doi.org/" + doi}, title,
                                    {kAuthors, "## Abstract", "We study fens."}, "1"));
    std::string cover_text;
    for (const std::string& l : cover) cover_text += l + "\n";
    cases.push_back({"the publisher's PDF and a copy with a cover page",
                     {"publisher.pdf", JournalPage(doi, title),
                      {title, "", Words("alder", 800), kAuthors, "Fen Letters", "2020"}, Last("alder", 800)},
                     {"with-cover.pdf", kelvanto::testing::MakePdf(with_cover),
                      {title, "", cover_text + "\n" + Words("alder", 800), kAuthors, "Fen Letters · December 2019",
                       "December 2019"},
                      Last("alder", 800)},
                     Want::kBoth});
  }
  {
    // Scans of the same pages misread in other places, at 1 to 8 per cent of their words, against
    // the clean reading: look-alikes ("l" as "1", "m" as "rn"), letters of every kind ("e" as
    // "c", "a" as "o", "n" as "h", …), misread words that each occur once, and one word read as
    // a more frequent one ("close" as "dose"). Each lacks words of the other: both stay.
    const std::string doi = "10.5555/fen.2020.31", title = "Root Growth of Alpine Sedges";
    const std::vector<std::string> pages = literature::testing::PaperWords(20);
    const std::string clean = literature::testing::Joined(pages);
    const auto scan_pair = [&](const std::string& name, const std::string& key, const std::string& scan,
                               const std::string& clean_text) {
      return PairCase{name,
                      {"scan-" + key + ".pdf", JournalPage(doi, title, true, {"Scanned copy " + key}),
                       {title, "", scan, kAuthors}, ""},
                      {"clean-" + key + ".pdf", JournalPage(doi, title), {title, "", clean_text, kAuthors}, pages.back()},
                      Want::kBoth};
    };
    for (const int per_mille : {10, 40, 80}) {
      const std::string rate = std::to_string(per_mille);
      cases.push_back(scan_pair("a scan with look-alikes misread at " + rate + " per mille and the clean copy",
                                "alike-" + rate, literature::testing::Misread(pages, per_mille), clean));
      cases.push_back(scan_pair("a scan with letters misread at " + rate + " per mille and the clean copy",
                                "letters-" + rate, literature::testing::MisreadLetters(pages, per_mille), clean));
    }
    cases.push_back(scan_pair("a scan whose misread words each occur once and the clean copy", "once",
                              literature::testing::MisreadOnce(pages, 49), clean));
    std::string doses;
    for (int i = 0; i < 40; ++i) doses += "the dose was raised ";
    const std::string with_close = doses + "at the close of the season " + clean;
    std::string dosed = with_close;
    dosed.replace(dosed.find("close"), 5, "dose");
    cases.push_back(scan_pair("a scan reading close as dose and the clean copy", "dose", dosed, with_close));
  }
  {
    // A copy lacking one page of 24, and one with a page the OCR did not read, against the
    // whole paper: the whole one is the fuller.
    const std::string doi = "10.5555/fen.2020.24", title = "Twenty-Four Pages on Sedge Roots";
    const std::vector<std::string> pages = literature::testing::PaperWords(24, 13);
    const auto paged = [&](int unread, bool numbered) {
      std::string s;
      for (int p = 0; p < 24; ++p) {
        if (p == unread && !numbered) continue;
        s += "\nPage " + std::to_string(p + 1) + "\n";
        if (p == unread) continue;
        s += literature::testing::Joined(std::vector<std::string>(pages.begin() + p * 450, pages.begin() + (p + 1) * 450));
      }
      return s + "\nsedgeroot";
    };
    cases.push_back({"a copy lacking page 12 of 24 and the whole paper",
                     {"lacking-page.pdf", LongPdf(doi, title, 23), {title, "", paged(11, false), kAuthors}, "sedgeroot"},
                     {"whole-24.pdf", LongPdf(doi, title, 24), {title, "", paged(-1, true), kAuthors}, "sedgeroot"},
                     Want::kFuller});
    cases.push_back({"a copy with page 5 of 24 unread and the whole paper",
                     {"unread-page.pdf", JournalPage(doi, title, true, {"Page 5 unread"}),
                      {title, "", paged(4, true), kAuthors}, "sedgeroot"},
                     {"whole-24b.pdf", JournalPage(doi, title, true, {"Whole"}), {title, "", paged(-1, true), kAuthors},
                      "sedgeroot"},
                     Want::kFuller});
  }
  {
    // Ordinary copies that fold: a library's line on every page and the first page printed
    // before the whole paper hold the plain copy and more; a download stamp of any day is no
    // text of the paper; ligatures, full-width digits and capitals are the same words; the same
    // bytes under another name are the same file.
    const std::string doi = "10.5555/fen.2020.44", title = "Sedge Litter in Cold Fens";
    const std::vector<std::string> pages = literature::testing::PaperWords(12, 17);
    std::string plain, stamped, one_day, other_day;
    for (int p = 0; p < 12; ++p) {
      const std::string page = "Fen Letters 12 (2020) " + std::to_string(p + 1) + "\n" +
                               literature::testing::Joined(std::vector<std::string>(
                                   pages.begin() + p * 450, pages.begin() + (p + 1) * 450));
      plain += page;
      stamped += "Provided by the Fenland University Library to its members under licence\n" + page;
      one_day += "\nDownloaded from https://fens.example.org by University of Tromso on 03/12/24\n" + page;
      other_day += "\nDownloaded from https://fens.example.org by Hokkaido University on 05/01/25\n" + page;
    }
    plain += "\nlitterend";
    stamped += "\nlitterend";
    one_day += "\nlitterend";
    other_day += "\nlitterend";
    std::string typeset = base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(plain, "fi", "ﬁ"), "fl", "ﬂ"), "ma", "MA");
    for (char d = '0'; d <= '9'; ++d) {
      typeset = base::ReplaceAll(typeset, std::string(1, d),
                                 "\xEF\xBC" + std::string(1, static_cast<char>('\x90' + (d - '0'))));
    }
    const std::string first_page = plain.substr(0, plain.find("Fen Letters 12 (2020) 2\n"));
    cases.push_back({"a copy with a library's line on every page and the plain copy",
                     {"plain.pdf", JournalPage(doi, title), {title, "", plain, kAuthors}, "litterend"},
                     {"stamped.pdf", JournalPage(doi, title, true, {"Provided by the Fenland University Library"}),
                      {title, "", stamped, kAuthors}, "litterend"},
                     Want::kFuller});
    cases.push_back({"the paper downloaded on two days, its stamp read as text",
                     {"one-day.pdf", JournalPage(doi, title, true, {"Downloaded on one day"}),
                      {title, "", one_day, kAuthors}, "litterend"},
                     {"other-day.pdf", JournalPage(doi, title, true, {"Downloaded on another day"}),
                      {title, "", other_day, kAuthors}, "litterend"},
                     Want::kOne});
    cases.push_back({"the first page followed by the whole paper and the paper",
                     {"paper.pdf", JournalPage(doi, title), {title, "", plain, kAuthors}, "litterend"},
                     {"first-then-whole.pdf", JournalPage(doi, title, true, {"First page, then the paper"}),
                      {title, "", first_page + "\n" + plain, kAuthors}, "litterend"},
                     Want::kFuller});
    // Both read with the year (the full-width digits would give none, and a copy recording less
    // keeps no copy out).
    cases.push_back({"a copy set with ligatures and full-width digits and the plain copy",
                     {"plain-type.pdf", JournalPage(doi, title), {title, "", plain, kAuthors, "", "2020"},
                      "litterend"},
                     {"typeset.pdf", JournalPage(doi, title, true, {"Typeset"}),
                      {title, "", typeset, kAuthors, "", "2020"}, "litterend"},
                     Want::kOne});
    cases.push_back({"the same bytes under another name",
                     {"sedge-litter.pdf", JournalPage(doi, title), {title, "", plain, kAuthors}, "litterend"},
                     {"renamed.pdf", JournalPage(doi, title), {title, "", plain, kAuthors}, "litterend"},
                     Want::kOne});
  }
  {
    // A scan misreading a few of the paper's most common words or characters ("the" as "tbe",
    // "ด" as "ค", "己" as "已", "シ" as "ツ", "을" as "울") that carries an appendix in which each
    // right spelling stands, and the clean copy: the scan lacks the paper's words in their
    // places, so both stay. The clean copy with the appendix holds the paper and is kept.
    using literature::testing::ScriptText;
    for (const literature::testing::MisreadScript& sc : literature::testing::MisreadScripts()) {
      const std::string name = sc.name, doi = "10.5555/fen.2021." + name, title = "Misread Scan in " + name;
      const std::vector<std::string> paper = literature::testing::ScriptPages(sc.tokens, sc.pages, sc.perPage, 41);
      const std::vector<std::string> appendix =
          literature::testing::ScriptPages(sc.tokens, sc.appendixPages, sc.perPage, 43);
      const std::string clean = ScriptText(paper, sc.gap) + "\npaperend\n",
                        with_appendix = clean + ScriptText(appendix, sc.gap) + "\nappendixend",
                        scan = ScriptText(literature::testing::MisreadTokens(paper, sc.misreads, 15, nullptr), sc.gap) +
                               "\npaperend\n" + ScriptText(appendix, sc.gap) + "\nappendixend";
      cases.push_back({"a scan in " + name + " misreading common words, with its appendix, and the clean copy",
                       {"scan-appendix-" + name + ".pdf", JournalPage(doi, title, true, {"Scanned copy"}),
                        {title, "", scan, kAuthors}, "appendixend"},
                       {"clean-" + name + ".pdf", JournalPage(doi, title), {title, "", clean, kAuthors}, "paperend"},
                       Want::kBoth});
      if (name == "English") {
        cases.push_back({"the clean copy and the clean copy with its appendix",
                         {"clean-only.pdf", JournalPage(doi, title), {title, "", clean, kAuthors}, "paperend"},
                         {"clean-appendix.pdf", JournalPage(doi, title, true, {"With the appendix"}),
                          {title, "", with_appendix, kAuthors}, "appendixend"},
                         Want::kFuller});
      }
    }
  }
  {
    // The same words in another order: Table 2 with its transposed values mended and not, and
    // a scan whose middle pages are shuffled. Both stay.
    const std::string doi = "10.5555/fen.2021.2", title = "Water Tables of Two Fens";
    const std::vector<std::string> pages = literature::testing::PaperWords(12, 19);
    using literature::testing::Joined;
    const std::string before = Joined(std::vector<std::string>(pages.begin(), pages.begin() + 2700));
    const std::string after = Joined(std::vector<std::string>(pages.begin() + 2700, pages.end()));
    cases.push_back({"the corrected copy and the copy with Table 2's values transposed",
                     {"corrected.pdf", JournalPage(doi, title, true, {"Corrected"}),
                      {title, "", before + "\nTable 2\nsite 1 45 54\nsite 2 67 76\n" + after + " tableend", kAuthors},
                      "tableend"},
                     {"transposed.pdf", JournalPage(doi, title),
                      {title, "", before + "\nTable 2\nsite 1 54 45\nsite 2 76 67\n" + after + " tableend", kAuthors},
                      "tableend"},
                     Want::kBoth});
    std::vector<std::string> shuffled;
    for (const int p : {0, 1, 2, 3, 4, 7, 5, 6, 8, 9, 10, 11}) {
      shuffled.insert(shuffled.end(), pages.begin() + p * 450, pages.begin() + (p + 1) * 450);
    }
    cases.push_back({"a paper and a scan with its middle pages shuffled",
                     {"in-order.pdf", JournalPage(doi, title, true, {"In order"}),
                      {title, "", Joined(pages), kAuthors}, pages.back()},
                     {"shuffled.pdf", JournalPage(doi, title, true, {"Shuffled"}),
                      {title, "", Joined(shuffled), kAuthors}, pages.back()},
                     Want::kBoth});
  }
  {
    // Ordinary copies under one DOI whose titles, also printed over every page, differ only in
    // typography, and Turkish copies that differ only in case: one paper, one copy stays.
    const std::vector<std::string> body = literature::testing::PaperWords(4, 23);
    const auto text = [&](const std::string& title) {
      std::string s;
      for (int p = 0; p < 4; ++p) {
        const std::vector<std::string> page(body.begin() + p * 450, body.begin() + (p + 1) * 450);
        s += "\n" + title + " " + std::to_string(p + 1) + "\n" + literature::testing::Joined(page);
      }
      return s + "\ntypoend";
    };
    const std::pair<std::string, std::string> titles[] = {
        {"Long-term fire effects on fen vegetation", "Long–term ﬁre effects on fen vegetation"},
        {"Seed banks of restored fens", "Seed banks of restored fens."},
        {"Vole survival under snow cover in fens", "Vole survival un- der snow cover in fens"},
        {"ılık bir şişli fen suyu", "ILIK BİR ŞİŞLİ FEN SUYU"},
    };
    int n = 0;
    for (const auto& [plain, typeset] : titles) {
      const std::string doi = "10.5555/fen.2021.typo" + std::to_string(++n), key = std::to_string(n);
      cases.push_back({"copies titled " + plain + " and " + typeset,
                       {"typo-plain-" + key + ".pdf", JournalPage(doi, plain), {plain, "", text(plain), kAuthors},
                        "typoend"},
                       {"typo-set-" + key + ".pdf", JournalPage(doi, typeset), {typeset, "", text(typeset), kAuthors},
                        "typoend"},
                       Want::kOne});
    }
  }
  return cases;
}

// The paper as stored: its Markdown (or text).
std::string StoredText(const Json& paper) {
  const std::string md = paper.value("contentMarkdown", "");
  return md.empty() ? paper.value("contentText", "") : md;
}

// case index, the second listed uploaded first, the first upload locked.
class HostReplacementTest : public HostDuplicatesTest,
                            public ::testing::WithParamInterface<std::tuple<size_t, bool, bool>> {
 protected:
  // The live local paper stored from `file`, or null.
  Json LiveFrom(const std::string& file) {
    for (const Json& p : Result("ListLiteraturePapers", Json::array({"local", 50}))) {
      if (p.value("fileName", "") == file) return Result("GetLiteraturePaper", Json::array({p["id"]}));
    }
    return Json();
  }
};

TEST_P(HostReplacementTest, NoWorkIsLostAndOnlyTheFullerCopyIsKept) {
  const auto& [index, reversed, lock_first] = GetParam();
  const PairCase c = Cases()[index];
  papers_ = {{c.a.file, c.a.model}, {c.b.file, c.b.model}};
  Connect();
  const Upload& first = reversed ? c.b : c.a;
  const Upload& second = reversed ? c.a : c.b;
  ASSERT_EQ(Ingest(first.file, first.pdf), "completed") << c.name;
  const Json stored_first = LiveFrom(first.file);
  ASSERT_TRUE(stored_first.is_object()) << c.name;
  if (lock_first) Result("SetLiteraturePaperLocked", Json::array({stored_first["id"], true}));
  const std::string status = Ingest(second.file, second.pdf);

  const Json a = LiveFrom(c.a.file), b = LiveFrom(c.b.file);
  const std::string trace = c.name + (reversed ? ", reversed" : "") + (lock_first ? ", locked" : "");
  switch (c.want) {
    case Want::kBoth:
      EXPECT_EQ(status, "completed") << trace;
      ASSERT_TRUE(a.is_object()) << trace;
      ASSERT_TRUE(b.is_object()) << trace;
      EXPECT_NE(StoredText(a).find(c.a.lastWord), std::string::npos) << trace;
      EXPECT_NE(StoredText(b).find(c.b.lastWord), std::string::npos) << trace;
      break;
    case Want::kFuller: {
      // The whole paper is live with its whole text, whichever came first.
      ASSERT_TRUE(b.is_object()) << trace;
      EXPECT_NE(StoredText(b).find(c.b.lastWord), std::string::npos) << trace;
      // The part stays only as the locked paper; uploaded after the whole one it is kept out,
      // and its task says so.
      EXPECT_EQ(a.is_object(), !reversed && lock_first) << trace;
      EXPECT_EQ(status, reversed ? "skipped" : "completed") << trace;
      if (reversed) {
        EXPECT_EQ(lastTask_.value("paperId", ""), b["id"]) << trace;
        EXPECT_NE(lastTask_.value("error", "").find(lock_first ? "锁定" : "更完整"), std::string::npos)
            << trace << lastTask_;
      }
      break;
    }
    case Want::kOne: {
      EXPECT_EQ(a.is_object() + b.is_object(), 1) << trace;
      const Json& live = a.is_object() ? a : b;
      ASSERT_TRUE(live.is_object()) << trace;
      EXPECT_NE(StoredText(live).find(c.b.lastWord), std::string::npos) << trace;
      if (lock_first) {
        EXPECT_EQ(status, "skipped") << trace;
      }
      break;
    }
  }
  EXPECT_EQ(ocr_.Problems(), std::vector<std::string>{}) << trace;
}

INSTANTIATE_TEST_SUITE_P(PairsOrdersLocks, HostReplacementTest,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()), ::testing::Bool(),
                                            ::testing::Bool()));

// A replacement undone: the first page is replaced by the whole paper, then restored; it is
// live again with its whole text, found by keyword, chunk, tree and vector search, and the
// whole paper stays but no longer lists it. Only a replaced paper can be restored.
TEST_F(HostDuplicatesTest, ARestoredPaperIsLiveAndSearchableBesideItsReplacement) {
  const PairCase c = Cases()[5];
  ASSERT_EQ(c.a.file, "first-page.pdf");
  papers_ = {{c.a.file, c.a.model}, {c.b.file, c.b.model}};
  Connect();
  ASSERT_EQ(Ingest(c.a.file, c.a.pdf), "completed");
  const Json first = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0]["id"];
  ASSERT_EQ(Ingest(c.b.file, c.b.pdf), "completed");
  Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 1u);
  const std::string whole = papers[0]["id"];
  EXPECT_EQ(papers[0]["metadata"]["deduplicatedPaperIds"], Json::array({id}));
  EXPECT_EQ(papers[0]["metadata"]["deduplicatedPaperNames"][id], "first-page.pdf");
  EXPECT_TRUE(Result("GetLiteraturePaper", Json::array({id})).is_null());

  const Json restored = Result("RestoreLiteraturePaper", Json::array({" " + id + " "}));
  EXPECT_EQ(restored["id"], id);
  EXPECT_EQ(restored["status"], "ready");
  const Json back = Result("GetLiteraturePaper", Json::array({id}));
  ASSERT_TRUE(back.is_object());
  EXPECT_NE(StoredText(back).find(c.a.lastWord), std::string::npos);
  EXPECT_FALSE(back["metadata"].contains("replacementPaperId")) << back;
  papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 2u);
  for (const Json& p : papers) {
    if (p["id"] == whole) {
      EXPECT_FALSE(p["metadata"].contains("deduplicatedPaperIds")) << p;
    }
  }
  const auto finds = [&](const Json& hits, const std::function<std::string(const Json&)>& paper_of) {
    for (const Json& h : hits) {
      if (paper_of(h) == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(finds(Result("SearchLiterature", Json::array({Json{{"query", "nine150"}}})),
                    [](const Json& h) { return h["paper"].value("id", ""); }));
  EXPECT_TRUE(finds(Result("RAGLiterature", Json::array({"nine150", 10})),
                    [](const Json& h) { return h.value("paperId", ""); }));
  EXPECT_TRUE(finds(Result("TreeSearchLiterature", Json::array({"nine150", 10})),
                    [](const Json& h) { return h["node"].value("paperId", ""); }));
  const Json hybrid = Result("HybridSearchLiterature",
                             Json::array({Json{{"query", "nine150"}, {"limit", 10}, {"useVector", true}}}));
  bool vector_hit = false;
  for (const Json& h : hybrid) vector_hit = vector_hit || (h["source"] == "vector" && h["paper"]["id"] == id);
  EXPECT_TRUE(vector_hit) << hybrid;

  // Live now, it is no replaced paper; nor is an unknown one or a paper the user deleted.
  EXPECT_EQ(client_.Ask("RestoreLiteraturePaper", Json::array({id}), &events_).value("error", ""),
            "paper was not replaced by an upload");
  EXPECT_EQ(client_.Ask("RestoreLiteraturePaper", Json::array({"missing"}), &events_).value("error", ""),
            "paper not found");
  EXPECT_EQ(client_.Ask("RestoreLiteraturePaper", Json::array({"  "}), &events_).value("error", ""),
            "paper id is required");
  Result("DeleteLiteraturePaper", Json::array({id}));
  EXPECT_EQ(client_.Ask("RestoreLiteraturePaper", Json::array({id}), &events_).value("error", ""),
            "paper was not replaced by an upload");
  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 10})).size(), 1u);
}

// A Restore cut between its commit and its vector points, by a quit (SIGTERM) or a crash
// (SIGKILL), while the embeddings service holds its request: the next start makes the points,
// so a vector-only search finds the restored paper after the first restart and still after the
// second, and the paper no longer waits for them.
class HostRestoreCutTest : public HostDuplicatesTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostRestoreCutTest, ARestoreCutByAQuitOrACrashIsMadeWholeAtTheNextStart) {
  const int sig = GetParam();
  const PairCase c = Cases()[5];
  ASSERT_EQ(c.a.file, "first-page.pdf");
  papers_ = {{c.a.file, c.a.model}, {c.b.file, c.b.model}};
  // The embeddings service answers at once, or holds each request until released (then refuses).
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, released = false;
  int held = 0, answered_held = 0;
  embeddings_.SetHandler([&](const kelvanto::testing::RecordedRequest&, kelvanto::testing::ResponseWriter& w) {
    std::unique_lock lock(mu);
    if (hold) {
      ++held;
      cv.notify_all();
      // Two minutes also bound a host that waits for the answer: it then ends late, and
      // answered_held says so.
      cv.wait_for(lock, std::chrono::minutes(2), [&] { return released; });
      ++answered_held;
      lock.unlock();
      w.Respond(503, R"({"error":{"message":"going away"}})");
      return;
    }
    lock.unlock();
    std::vector<float> v(1024, 0.0f);
    v[0] = 1;
    w.Respond(200, base::DumpJson(Json{{"data", {{{"embedding", v}}}}}));
  });
  Connect();
  ASSERT_EQ(Ingest(c.a.file, c.a.pdf), "completed");
  const std::string id = Result("ListLiteraturePapers", Json::array({"local", 10}))[0]["id"];
  ASSERT_EQ(Ingest(c.b.file, c.b.pdf), "completed");
  ASSERT_TRUE(Result("GetLiteraturePaper", Json::array({id})).is_null());

  {
    std::lock_guard lock(mu);
    hold = true;
  }
  client_.Call(900, "RestoreLiteraturePaper", Json::array({id}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return held > 0; }));
  }
  if (sig == SIGTERM) ::kill(host_->pid(), SIGTERM);
  const auto release = [&] {
    std::lock_guard lock(mu);
    hold = false;
    released = true;
    cv.notify_all();
  };
  // The quit cancels the held request itself: the host ends while the service still holds it.
  host_->Stop(sig);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answered_held, 0) << "the host waited for the embeddings service's answer";
  }
  release();
  host_.reset();

  // The vector hits of a search that reads vectors alone.
  const auto vector_hit = [&](BridgeClient& client) {
    const Json hits = client.Result(
        "HybridSearchLiterature", Json::array({Json{{"query", c.a.lastWord}, {"limit", 50}, {"useVector", true}}}));
    for (const Json& h : hits) {
      if (h.value("source", "") == "vector" && h["paper"].value("id", "") == id) return true;
    }
    return false;
  };
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    HostProcess host;
    ASSERT_TRUE(host.ok()) << host.line();
    BridgeClient client;
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    const Json paper = client.Result("GetLiteraturePaper", Json::array({id}));
    ASSERT_TRUE(paper.is_object()) << "the restore was committed before the cut";
    if (start == 1) {
      // The start makes the points on a worker of its own: the search finds them once made.
      bool found = false;
      for (int i = 0; i < 600 && !(found = vector_hit(client)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(found);
    } else {
      EXPECT_TRUE(vector_hit(client));
      EXPECT_FALSE(paper["metadata"].contains("vectorPointsPending")) << paper;
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(QuitOrCrash, HostRestoreCutTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == SIGTERM ? "quit" : "crash"; });

}  // namespace replacement_test
}  // namespace kelvanto::bridge
