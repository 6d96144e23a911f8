// The whole road of a real PDF: the fake OCR service reads it, the pipeline stores the paper
// and indexes it with vectors from a fake embeddings server; and a process killed while its
// upload is held leaves a task file the next start can recover.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "ingest/pipeline.h"
#include "literature/embedding.h"
#include "literature/text.h"
#include "literature/llm_clients.h"
#include "literature/vector_store_index.h"
#include "models/openai.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/fake_ocr_server.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace kelvanto::ingest {
namespace {

using ::testing::IsEmpty;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::FakeOCRServer;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

constexpr int kDim = 64;

class Seen {
 public:
  PipelineNotifier Notifier() {
    return [this](PipelineTask t) {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(t));
      cv_.notify_all();
    };
  }
  bool Wait(const std::string& id, const std::string& status) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] {
      return std::any_of(tasks_.begin(), tasks_.end(), [&](auto& t) { return t.ID == id && t.Status == status; });
    });
  }
  std::vector<PipelineTask> Of(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<PipelineTask> out;
    for (const auto& t : tasks_) {
      if (t.ID == id) out.push_back(t);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PipelineTask> tasks_;
};

// A two-page paper: the first page with its headers, title, lines and footer.
kelvanto::testing::PdfDocument FirstPagePdf(std::vector<std::string> headers, std::string title,
                                            std::vector<std::string> lines, std::string footer) {
  using kelvanto::testing::PdfDocument, kelvanto::testing::PdfPage;
  PdfPage first{.headers = std::move(headers), .footer = std::move(footer)};
  first.lines.push_back({title, kelvanto::testing::kPdfTitleSize});
  for (std::string& l : lines) first.lines.push_back({std::move(l)});
  first.lines.push_back({"Its text is about " + title + ", and nothing else."});
  PdfPage second{.footer = "2", .lines = {{"More about " + title + "."}}};
  return PdfDocument{.pages = {std::move(first), std::move(second)}};
}

// The layout result of pages given as [category, text] blocks, in the OCR service's shape; with
// `blanks` each block's lines are joined by blanks, as some layouts give them.
std::string LayoutOfBlocks(const base::Json& pages, bool blanks) {
  base::Json results = base::Json::array();
  for (size_t i = 0; i < pages.size(); ++i) {
    base::Json blocks = base::Json::array();
    for (const base::Json& b : pages[i]) {
      std::string text = b[1].get<std::string>();
      if (blanks) text = base::ReplaceAll(text, "\n", " ");
      blocks.push_back(base::Json{{"bbox", {0, 0, 10, 10}}, {"category", b[0]}, {"text", std::move(text)}});
    }
    results.push_back(base::Json{{"page", i + 1}, {"width", 595}, {"height", 842}, {"result", std::move(blocks)}});
  }
  return base::Json{{"file_type", "pdf"}, {"pages", pages.size()}, {"results", std::move(results)}}.dump();
}

// A PDF of as many pages as `pages`, each naming `name` and its number: the bytes differ per copy.
kelvanto::testing::PdfDocument PagesNamed(const std::string& name, size_t pages) {
  kelvanto::testing::PdfDocument pdf;
  for (size_t i = 0; i < pages; ++i) pdf.pages.push_back({.lines = {{name + " page " + std::to_string(i + 1)}}});
  return pdf;
}

struct DOICase {
  std::string name;
  kelvanto::testing::PdfDocument pdf;
  std::string doi;
};

class IngestFlowTest : public ::testing::Test {
 protected:
  IngestFlowTest()
      : embeddings_([](const RecordedRequest& req, ResponseWriter& w) {
          // The server's vectors are the fallback embedding of the input: equal texts meet.
          auto body = base::ParseJson(req.body);
          const std::string input = body && (*body)["input"].is_string() ? (*body)["input"].get<std::string>() : "";
          base::Json reply = {{"data", {{{"embedding", deterministicEmbedding(input, kDim)}}}}};
          w.Respond(200, base::DumpJson(reply));
        }) {
    pdf_ = home_.root() / "source.pdf";
    kelvanto::testing::WritePdf(pdf_, kelvanto::testing::SamplePaperPdf());
  }

  std::shared_ptr<literature::Service> OpenLibrary() {
    auto lib = literature::Service::Open(home_.root() / "kelvanto.db", home_.root() / "doc");
    EXPECT_TRUE(lib) << lib.error().text();
    return lib ? *lib : nullptr;
  }
  std::shared_ptr<Pipeline> OpenPipeline(const std::shared_ptr<literature::Service>& lib) {
    // Filled member by member: g++ 12 at -O2 takes the strings of a braced temporary here
    // for uninitialised.
    PipelineConfig cfg;
    cfg.tasksPath = home_.root() / "tasks.json";
    cfg.options.OCRURL = ocr_.UploadURL();
    cfg.options.OCRToken = "ocr-token";
    cfg.notifier = seen_.Notifier();
    cfg.stages = DefaultStages(lib);
    return Pipeline::Open(lib, std::make_shared<TaskOwner>(), std::move(cfg));
  }
  // Writes `pdf` as `name`, uploads it and waits for its task to complete: the task's id, empty
  // when the upload was refused.
  std::string UploadAndWait(Pipeline& pipeline, const std::string& name, const kelvanto::testing::PdfDocument& pdf) {
    const std::filesystem::path file = home_.root() / name;
    kelvanto::testing::WritePdf(file, pdf);
    auto tasks = pipeline.SubmitPDFUploads(
        ctx_, {{.FileName = name, .FileBytesBase64 = base::Base64Encode(base::ReadFile(file).value())}});
    EXPECT_TRUE(tasks) << name;
    if (!tasks) return std::string();
    const std::string id = (*tasks)[0].ID;
    EXPECT_TRUE(seen_.Wait(id, "notify_completed")) << name;
    return id;
  }
  // Uploads a PDF of as many pages as `pages` named `name`, its OCR result those pages' blocks
  // (LayoutOfBlocks), and waits for its task to complete.
  std::string UploadPages(Pipeline& pipeline, const std::string& name, const base::Json& pages, bool blanks = false) {
    ocr_.ResultBodyOnce(LayoutOfBlocks(pages, blanks));
    return UploadAndWait(pipeline, name + ".pdf", PagesNamed(name, pages.size()));
  }
  std::vector<literature::Paper> LivePapers(literature::Service& lib) {
    auto papers = lib.ListPapers(ctx_, "local", 10);
    EXPECT_TRUE(papers) << papers.error().text();
    return papers ? *papers : std::vector<literature::Paper>{};
  }
  PDFUpload Upload(std::string name) {
    return {.FileName = std::move(name), .FileBytesBase64 = base::Base64Encode(base::ReadFile(pdf_).value())};
  }
  PipelineTask FromFile(const std::string& id) {
    const base::Json j = base::ParseJson(base::ReadFile(home_.root() / "tasks.json").value()).value();
    std::vector<PipelineTask> tasks;
    EXPECT_TRUE(base::DecodeJson(j, tasks, "tasks"));
    for (auto& t : tasks) {
      if (t.ID == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  // Each case uploaded as a PDF in turn, without a Markdown model: the stored paper's DOI
  // has the case's key.
  void ExpectStoredDOIs(const std::vector<DOICase>& cases) {
    auto lib = OpenLibrary();
    auto pipeline = OpenPipeline(lib);
    for (const auto& c : cases) {
      const std::filesystem::path file = home_.root() / (c.name + ".pdf");
      kelvanto::testing::WritePdf(file, c.pdf);
      auto tasks = pipeline->SubmitPDFUploads(
          ctx_, {{.FileName = c.name + ".pdf", .FileBytesBase64 = base::Base64Encode(base::ReadFile(file).value())}});
      ASSERT_TRUE(tasks) << c.name << ": " << tasks.error().text();
      const std::string id = (*tasks)[0].ID;
      ASSERT_TRUE(seen_.Wait(id, "notify_completed")) << c.name;
      auto stored = lib->GetPaper(ctx_, FromFile(id).PaperID);
      ASSERT_TRUE(stored && *stored) << c.name;
      EXPECT_EQ(literature::NormalizeDOIForDedupe((*stored)->DOI), literature::NormalizeDOIForDedupe(c.doi))
          << c.name;
    }
    EXPECT_THAT(ocr_.Problems(), IsEmpty());
    EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
  }

  kelvanto::testing::TempHome home_;
  FakeOCRServer ocr_{"ocr-token"};
  FakeHttpServer embeddings_;
  Seen seen_;
  std::filesystem::path pdf_;
  const Context ctx_ = Context::Background();
};

TEST_F(IngestFlowTest, RealPdfBecomesASearchablePaper) {
  auto lib = OpenLibrary();
  auto index = literature::VectorStoreIndex::Open(
      (home_.root() / "vectors.db").string(), "papers", kDim, "cosine", false, false,
      std::make_shared<literature::OpenAIEmbeddingClient>(embeddings_.BaseURL() + "/v1", "k"), "embed-1");
  ASSERT_TRUE(index) << index.error().text();
  lib->SetVectorIndex(*index);
  auto pipeline = OpenPipeline(lib);
  auto tasks = pipeline->SubmitPDFUploads(ctx_, {Upload("Sparse Paper.pdf")});
  ASSERT_TRUE(tasks) << tasks.error().text();
  const std::string id = (*tasks)[0].ID;
  ASSERT_TRUE(seen_.Wait(id, "notify_completed"));
  ASSERT_TRUE(pipeline->WaitIdle(std::chrono::minutes(1)));

  std::vector<int64_t> progress;
  int completed_notices = 0;
  for (const auto& t : seen_.Of(id)) {
    if (t.Status == kNotifyCompleted) {
      ++completed_notices;
      continue;
    }
    if (progress.empty() || progress.back() != t.Progress) progress.push_back(t.Progress);
  }
  EXPECT_EQ(progress, (std::vector<int64_t>{0, 5, 10, 25, 35, 45, 60, 64, 68, 72, 82, 86, 94, 96, 100}));
  EXPECT_EQ(completed_notices, 1);
  EXPECT_EQ(seen_.Of(id).back().Status, kNotifyCompleted);
  EXPECT_EQ(ocr_.uploads(), 1);
  EXPECT_THAT(ocr_.Problems(), IsEmpty());

  const PipelineTask t = FromFile(id);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_TRUE(std::filesystem::exists(lib->FilesDir() / id / "result.json"));
  EXPECT_EQ(std::filesystem::path(t.MarkdownPath), lib->FilesDir() / id / "Sparse Paper.md");
  auto paper = lib->GetPaper(ctx_, t.PaperID);
  ASSERT_TRUE(paper && *paper);
  EXPECT_EQ((*paper)->Title, "Adaptive Sampling for Sparse Signals");
  EXPECT_THAT((*paper)->DOI, ::testing::HasSubstr("10.1234/jex.2021.0042"));

  auto rag = lib->RAGSearch(ctx_, "Adaptive Sampling", 5);
  ASSERT_TRUE(rag) << rag.error().text();
  ASSERT_FALSE(rag->empty());
  EXPECT_EQ((*rag)[0].PaperID, t.PaperID);

  // A chunk's own text embeds to its own vector, so the vector search finds it.
  auto chunks = lib->PaperChunkTexts(ctx_, t.PaperID);
  ASSERT_TRUE(chunks && !chunks->empty());
  auto hybrid = lib->HybridSearch(ctx_, {.Query = (*chunks)[0].Text, .UseVector = true});
  ASSERT_TRUE(hybrid) << hybrid.error().text();
  ASSERT_FALSE(hybrid->empty());
  EXPECT_EQ((*hybrid)[0].Source, "vector");
  EXPECT_EQ((*hybrid)[0].Paper.ID, t.PaperID);
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

// With a Markdown model configured, the stored document is the model's: the three calls come
// in order (metadata, whole document, repair) and the repaired text is what the task saves.
TEST_F(IngestFlowTest, AConfiguredMarkdownModelWritesTheDocument) {
  kelvanto::testing::FakeOpenAIServer model("sk-md");
  model.SetResponder([](const nlohmann::ordered_json& body) {
    std::string prompt;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user") prompt = m.value("content", "");
    }
    if (prompt.starts_with("Review and repair")) {
      return kelvanto::testing::OpenAIReply().Content("# Adaptive Sampling for Sparse Signals\n\nRepaired body.\n");
    }
    if (prompt.find("We are reconstructing one complete academic paper") != std::string::npos) {
      return kelvanto::testing::OpenAIReply().Content("# Adaptive Sampling for Sparse Signals\n\nFull body.\n");
    }
    return kelvanto::testing::OpenAIReply().Content("no metadata here");
  });
  auto lib = OpenLibrary();
  lib->SetMarkdownLLMClient(std::make_shared<literature::EndpointLLMClient>(
      models::NewOpenAIProvider("sk-md", model.BaseURL(), "md-model"),
      literature::EndpointLLMClient::Options{.baseURL = model.BaseURL(), .model = "md-model", .stream = true,
                                             .name = "markdown"}));
  auto pipeline = OpenPipeline(lib);
  auto tasks = pipeline->SubmitPDFUploads(ctx_, {Upload("Sparse Paper.pdf")});
  ASSERT_TRUE(tasks) << tasks.error().text();
  const std::string id = (*tasks)[0].ID;
  ASSERT_TRUE(seen_.Wait(id, "notify_completed"));
  ASSERT_TRUE(pipeline->WaitIdle(std::chrono::minutes(1)));

  std::vector<std::string> calls;
  for (const auto& body : model.ChatBodies()) {
    std::string prompt;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user") prompt = m.value("content", "");
    }
    if (prompt.starts_with("Review and repair")) calls.push_back("repair");
    else if (prompt.find("We are reconstructing one complete academic paper") != std::string::npos) calls.push_back("full");
    else calls.push_back("metadata");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"metadata", "full", "repair"}));
  EXPECT_THAT(model.Problems(), IsEmpty());
  const PipelineTask t = FromFile(id);
  EXPECT_EQ(t.Status, "completed");
  auto saved = base::ReadFile(t.MarkdownPath);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_THAT(*saved, ::testing::HasSubstr("Repaired body."));
  EXPECT_THAT(*saved, ::testing::Not(::testing::HasSubstr("Full body.")));
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

// First pages as publishers print them, each a real PDF uploaded without a Markdown model:
// the OCR's layout blocks, its header and footer filter and the pipeline store the paper with
// its own DOI, never another work's printed beside it.
TEST_F(IngestFlowTest, APaperIsStoredWithItsOwnDOIFromItsFirstPage) {
  const auto paper = FirstPagePdf;
  const DOICase cases[] = {
      {"Wiley running head",
       paper({"Global Fen Biology (2015) 21, 1234–1245, doi: 10.1111/gfb.12789"}, "Peat Warming and Methane",
             {"Ann Holt and Bo Chen", "Abstract", "Warm peat releases methane."}, "© 2014 John Wiley & Sons Ltd"),
       "10.1111/gfb.12789"},
      {"MDPI head",
       paper({"Lakes 2019, 11, 1234; doi:10.3390/lakes11061234"}, "Fen Lakes in a Drier Climate",
             {"Ann Holt and Bo Chen", "Abstract: Lakes shrink."}, "www.mdpi.com/journal/lakes"),
       "10.3390/lakes11061234"},
      {"PNAS-style foot",
       paper({}, "Fen Carbon Across a Continent", {"Ann Holt and Bo Chen", "Fens store carbon."},
             "www.fenas.org/cgi/doi/10.1073/fenas.1912345117 FENAS | March 17, 2020 | vol. 117"),
       "10.1073/fenas.1912345117"},
      {"related research article, the own DOI in the foot",
       paper({}, "Microbes That Digest Sedges",
             {"Ann Holt", "Related research article Roe C, Poe D. 2020. Fen voles and their microbes.",
              "eLife 9:e53456. DOI: 10.7554/eLife.53456", "Voles need microbes."},
             "Holt. eLife 2020;9:e55555. DOI: https://doi.org/10.7554/eLife.55555 1 of 3"),
       "10.7554/eLife.55555"},
      {"a book review's head, the review's DOI in the foot",
       paper({}, "Water in Fens",
             {"Luca Ferro. Springer, Cham, 2019. 298 pp. ISBN 978-3-030-22222-1.",
              "https://doi.org/10.1007/978-3-030-22223-8", "Reviewed by Ann Holt", "This book is about water."},
             "Fen Reviews (2020) 12:34–35 https://doi.org/10.1007/s11111-020-00123-4"),
       "10.1007/s11111-020-00123-4"},
      {"a book review without its own DOI",
       paper({}, "Water in Bogs",
             {"Luca Ferro. Springer, Cham, 2020. 312 pp. ISBN 978-3-030-33333-1.",
              "https://doi.org/10.1007/978-3-030-33334-8", "Reviewed by Bo Chen", "This book is about bogs."},
             "1"),
       ""},
      {"a comment's DOI under the own one",
       paper({}, "Clinical Features of Fen Fever",
             {"Ann Holt, Bo Chen", "Lancet 2020; 395: 497–506", "Published Online January 24, 2020",
              "https://doi.org/10.1016/S0140-6736(20)30183-5", "See Online/Comment",
              "https://doi.org/10.1016/S0140-6736(20)30185-9", "Fen fever is mild."},
             "1"),
       "10.1016/S0140-6736(20)30183-5"},
      {"data on figshare cited on the first page",
       paper({}, "Water Tables of Boreal Fens",
             {"Ann Holt, Bo Chen", "DOI: 10.5555/fendata.2021.5",
              "Data citation: Holt A (2021) Fen water tables. figshare.",
              "https://doi.org/10.6084/m9.figshare.14567", "Wells were read weekly."},
             "1"),
       "10.5555/fendata.2021.5"},
      {"a linked comment's citation, the own DOI in the foot",
       paper({}, "Fen Fever in Adults",
             {"Ann Holt, Bo Chen", "Linked Comment: Roe C. Br J Fen 2020; 183:12-13. https://doi.org/10.1111/bjf.19123",
              "Fen fever is mild."},
             "Br J Fen 2020; 183: 1-9 https://doi.org/10.1111/bjf.19000"),
       "10.1111/bjf.19000"},
      // Without a label that says so, a citation naming the page's authors may be their other
      // work: none rather than another work's.
      {"a citation naming the page's authors in the title block",
       paper({}, "Fen Fever in Children",
             {"Ann Holt, Bo Chen", "Holt A, Chen B. Br J Fen 2020; 183: 10-19. https://doi.org/10.1111/bjf.19001",
              "Fen fever is mild in children."},
             "1"),
       ""},
      {"the own citation behind its label in the title block",
       paper({}, "Fen Fever in Infants",
             {"Ann Holt, Bo Chen",
              "Cite this article: Holt A, Chen B. Br J Fen 2020; 183: 20-29. https://doi.org/10.1111/bjf.19002",
              "Fen fever is mild in infants."},
             "1"),
       "10.1111/bjf.19002"},
  };
  ExpectStoredDOIs(std::vector<DOICase>(std::begin(cases), std::end(cases)));
}

// DOIs printed over two lines, each line a block of the OCR's, and citing lines without their
// DOI, beside the same pages printed plainly: the DOI stored is whole and the paper's own;
// where the rest of a cut DOI could be a number of its own, none is stored.
TEST_F(IngestFlowTest, ADOIPrintedOverTwoLinesIsStoredWholeAndACitingLineLendsNone) {
  const auto paper = FirstPagePdf;
  const std::string plos_footer = " June 3, 2020 1 / 14";
  ExpectStoredDOIs({
      {"PLOS box wrapped",
       paper({}, "Kelp Forests in Warm Years",
             {"Ann Holt, Bo Chen", "Citation: Holt A, Chen B (2020) Kelp forests in warm years.",
              "PLoS ONE 15(6): e0234567.", "https://doi.org/10.1371/journal.", "pone.0234567", "Kelp grows."},
             "PLOS ONE | https://doi.org/10.1371/journal.pone.0234567" + plos_footer),
       "10.1371/journal.pone.0234567"},
      {"PLOS box plain",
       paper({}, "Kelp Forests in Cold Years",
             {"Ann Holt, Bo Chen", "Citation: Holt A, Chen B (2020) Kelp forests in cold years.",
              "PLoS ONE 15(6): e0234569.", "https://doi.org/10.1371/journal.pone.0234569", "Kelp grows."},
             "PLOS ONE | https://doi.org/10.1371/journal.pone.0234569" + plos_footer),
       "10.1371/journal.pone.0234569"},
      {"Frontiers wrapped",
       paper({}, "Kelp and Urchins",
             {"Ann Holt and Bo Chen", "ORIGINAL RESEARCH", "published: 3 June 2020", "doi: 10.3389/fmars.2020.",
              "00123", "Urchins eat kelp."},
             "1"),
       "10.3389/fmars.2020.00123"},
      {"Frontiers plain",
       paper({}, "Kelp and Otters",
             {"Ann Holt and Bo Chen", "ORIGINAL RESEARCH", "published: 3 June 2020", "doi: 10.3389/fmars.2020.00124",
              "Otters eat urchins."},
             "1"),
       "10.3389/fmars.2020.00124"},
      {"hyphenated",
       paper({}, "Drought Legacies in Lowland Grasslands",
             {"Ann Holt, Bo Chen", "Climatic Dynamics (2020) 158:123-145", "https://doi.org/10.1007/s10584-",
              "019-02501-1", "Abstract", "Grasslands recover."},
             "1"),
       "10.1007/s10584-019-02501-1"},
      {"a sentence's end above a date",
       paper({}, "Fen Water in Spring",
             {"Ann Holt, Bo Chen", "Fen Letters 12 (2020) 1-9. https://doi.org/10.5555/fen.2020.12.",
              "2 February 2020", "Abstract", "Fens fill."},
             "1"),
       "10.5555/fen.2020.12"},
      {"a short rest alone on its line",
       paper({}, "Beetles of Fen Edges",
             {"Ann Holt, Bo Chen", "Received: 5 May 2019", "DOI: 10.1002/ece3.", "6002", "Abstract", "Beetles walk."},
             "1"),
       ""},
      {"citing itself above a related article",
       paper({}, "Sedges and Their Microbes",
             {"Ann Holt", "Cite this article as: eLife 2020;9:e56789",
              "Related research article Roe C, Poe D. 2020.", "Fen voles and their microbes.",
              "eLife 9:e53456. DOI: 10.7554/eLife.53456", "Voles need microbes."},
             "Holt. eLife 2020;9:e56789. DOI: https://doi.org/10.7554/eLife.56789 1 of 3"),
       "10.7554/eLife.56789"},
      {"citing itself with its DOI",
       paper({}, "Sedges and Their Fungi",
             {"Ann Holt", "Cite this article as: eLife 2020;9:e56790 DOI: 10.7554/eLife.56790",
              "Related research article Roe C, Poe D. 2020.", "Fen voles and their fungi.",
              "eLife 9:e53457. DOI: 10.7554/eLife.53457", "Voles need fungi."},
             "1"),
       "10.7554/eLife.56790"},
      {"cut after a digit, whole in the header",
       paper({"Journal of Fen Hydrology 590 (2020) 125123", "https://doi.org/10.1016/j.jfh.2020.125123"},
             "Runoff from Drained Fens", {"Ann Holt, Bo Chen", "https://doi.org/10.1016/j.jfh.2020.1251", "23",
                                          "Abstract", "Drains speed runoff."},
             "1"),
       "10.1016/j.jfh.2020.125123"},
      {"a sentence's end over an ISSN and a price",
       paper({}, "Fast Solvers for Fen Flow",
             {"Ann Holt, Bo Chen", "Abstract", "Solvers are fast.", "Digital Object Identifier 10.1109/TFF.2008.123.",
              "0162-8828/09/$25.00 © 2009 IEEE"},
             "1"),
       "10.1109/TFF.2008.123"},
      {"a correction citing itself above the original",
       paper({}, "Correction to: Drought Legacies in Alpine Grasslands",
             {"Ann Holt, Bo Chen", "Cite this article: Holt A, Chen B (2020) Correction to: Drought",
              "legacies in alpine grasslands. Clim Dyn 160:1-2",
              "The original article can be found online at https://doi.org/10.1007/s10584-019-02500-1.",
              "Fig. 2 was wrong."},
             "Climatic Dynamics (2020) 160:1-2 https://doi.org/10.1007/s10584-020-02701-x"),
       "10.1007/s10584-020-02701-x"},
  });
}

// A first page as the layout OCR returned it, kept in tests/fixtures/library: its "pages" (each
// a list of [category, text] blocks), served for an upload of a PDF of as many pages, each
// block's inner line breaks kept or made blanks.
struct LayoutCase {
  std::string name;
  base::Json pages;
};

LayoutCase ReadLayoutCase(const std::string& file) {
  auto text = base::ReadFile(std::string(KV_FIXTURES_DIR) + "/library/" + file);
  EXPECT_TRUE(text) << file;
  auto json = base::ParseJson(text ? *text : std::string("{}"));
  EXPECT_TRUE(json && (*json)["pages"].is_array()) << file;
  return {file, json && (*json)["pages"].is_array() ? (*json)["pages"] : base::Json::array()};
}

// The OCR's result for the case's pages, each block's lines joined by `join`.
std::string LayoutResult(const LayoutCase& c, std::string_view join) {
  base::Json results = base::Json::array();
  for (size_t i = 0; i < c.pages.size(); ++i) {
    base::Json blocks = base::Json::array();
    for (const base::Json& b : c.pages[i]) {
      blocks.push_back(base::Json{{"category", b[0].get<std::string>()},
                                  {"text", base::ReplaceAll(b[1].get<std::string>(), "\n", join)}});
    }
    results.push_back(base::Json{{"page", i + 1}, {"result", std::move(blocks)}});
  }
  return base::Json{{"id", c.name}, {"file_type", "pdf"}, {"pages", c.pages.size()}, {"results", std::move(results)}}
      .dump();
}

// First pages whose title block cites another work (a linked comment, the article a
// corrigendum corrects) with its DOI, their own DOI in the footer, uploaded as a user would:
// the paper is stored with its own DOI, never the cited one, whether the OCR joined a block's
// lines with line breaks or blanks.
TEST_F(IngestFlowTest, ACitedWorksDOIUnderTheAuthorsIsNeverStored) {
  using kelvanto::testing::PdfDocument, kelvanto::testing::PdfPage;
  const struct {
    const char* file;
    std::string title, own, cited;
  } cases[] = {
      {"doi-linked-comment.json", "Frostbite scars in reindeer herders", "10.1111/bjd.18912", "10.1111/bjd.19123"},
      {"doi-corrigendum-citing-the-original.json",
       "Corrigendum to “Reindeer grazing and tundra carbon” [Sci. Total Environ. 750 (2021) 141234]",
       "10.1016/j.scitotenv.2021.145999", "10.1016/j.scitotenv.2020.141234"},
  };
  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  int n = 0;
  for (const auto& c : cases) {
    const LayoutCase layout = ReadLayoutCase(c.file);
    ASSERT_FALSE(layout.pages.empty()) << c.file;
    for (std::string_view join : {"\n", " "}) {
      const std::string how = std::string(c.file) + (join == "\n" ? " (lines)" : " (blanks)");
      // A PDF of as many pages; what the OCR reads of it is the case's layout.
      PdfDocument pdf;
      for (size_t p = 0; p < layout.pages.size(); ++p) {
        pdf.pages.push_back(PdfPage{.lines = {{"Page " + std::to_string(p + 1) + " of upload " + std::to_string(++n)}}});
      }
      ocr_.ResultBodyOnce(LayoutResult(layout, join));
      const std::string id = UploadAndWait(*pipeline, "case" + std::to_string(n) + ".pdf", pdf);
      ASSERT_FALSE(id.empty()) << how;
      auto stored = lib->GetPaper(ctx_, FromFile(id).PaperID);
      ASSERT_TRUE(stored && *stored) << how;
      const std::string doi = literature::NormalizeDOIForDedupe((*stored)->DOI);
      EXPECT_NE(doi, c.cited) << how;
      EXPECT_EQ(doi, c.own) << how;
      EXPECT_EQ((*stored)->Title, c.title) << how;
    }
  }
  EXPECT_THAT(ocr_.Problems(), IsEmpty());
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

// The publisher's PDF of a paper and the same PDF behind a repository's cover page, its
// labels set as headings or as plain lines, uploaded in either order, the first locked or
// not: one live paper stays, named by the paper's own first page, the covered copy, which holds
// the other and a page more; beside a locked publisher's copy it is a second paper. (Without a
// Markdown model no venue is read.)
class IngestCoverTest : public IngestFlowTest, public ::testing::WithParamInterface<std::tuple<bool, bool, bool>> {};

TEST_P(IngestCoverTest, ACoverPageNeverNamesThePaperAndTheCopiesFold) {
  using kelvanto::testing::PdfDocument, kelvanto::testing::PdfLine, kelvanto::testing::PdfPage;
  const auto& [headings, cover_first, lock_first] = GetParam();
  const std::string title = "Alder Carr Succession in Fens";
  const double label = headings ? kelvanto::testing::kPdfHeadingSize : kelvanto::testing::kPdfBodySize;
  PdfPage first{.headers = {"Fen Letters 12 (2020) 1-9", "https://doi.org/10.5555/fen.2020.77"}, .footer = "1"};
  first.lines = {{title, kelvanto::testing::kPdfTitleSize}, {"Ann Holt, Bo Chen"}, {"Abstract"}};
  // Ten pages of 200 words each: a paper whose own words outnumber its cover's many times.
  PdfDocument publisher;
  for (int page = 0; page < 10; ++page) {
    PdfPage p = page == 0 ? first : PdfPage{.headers = {"Fen Letters 12 (2020) 1-9"}, .footer = std::to_string(page + 1)};
    for (int i = 0; i < 200; i += 10) {
      std::string line;
      for (int k = i; k < i + 10; ++k) line += "alder" + std::to_string(1000 + page * 200 + k) + " ";
      p.lines.push_back({line});
    }
    publisher.pages.push_back(std::move(p));
  }
  PdfPage cover{.footer = "eprints@whiterose.ac.uk https://eprints.whiterose.ac.uk/"};
  cover.lines = {{"This is a repository copy of " + title + "."},
                 {"White Rose Research Online URL for this paper:"},
                 {"https://eprints.whiterose.ac.uk/123456/"},
                 {"Version: Published Version"},
                 {"Article:", label},
                 {"Holt, A. and Chen, B. (2020) " + title + "."},
                 {"Fen Letters, 12. pp. 1-9. ISSN 1234-5678"},
                 {"https://doi.org/10.5555/fen.2020.77"},
                 {"Reuse", label},
                 {"This article is distributed under the terms of the Creative Commons"},
                 {"Attribution (CC BY) licence."},
                 {"Takedown", label},
                 {"If you consider content in White Rose Research Online to be in breach"},
                 {"of UK law, please notify us by emailing eprints@whiterose.ac.uk including"},
                 {"the URL of the record and the reason for the withdrawal request."}};
  PdfDocument covered = publisher;
  covered.pages.insert(covered.pages.begin(), cover);

  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  const auto upload = [&](const std::string& name, const PdfDocument& pdf) { return UploadAndWait(*pipeline, name, pdf); };
  const auto live = [&] { return LivePapers(*lib); };
  upload(cover_first ? "covered.pdf" : "publisher.pdf", cover_first ? covered : publisher);
  std::vector<literature::Paper> papers = live();
  ASSERT_EQ(papers.size(), 1u);
  EXPECT_EQ(papers[0].Title, title);
  EXPECT_THAT(papers[0].Authors, ::testing::HasSubstr("Holt"));
  if (lock_first) ASSERT_TRUE(lib->SetPaperLocked(ctx_, papers[0].ID, true));
  upload(cover_first ? "publisher.pdf" : "covered.pdf", cover_first ? publisher : covered);
  papers = live();
  ASSERT_EQ(papers.size(), lock_first && !cover_first ? 2u : 1u) << papers.size() << " live papers";
  for (const literature::Paper& p : papers) {
    EXPECT_EQ(p.Title, title);
    EXPECT_THAT(p.Authors, ::testing::HasSubstr("Holt"));
    EXPECT_EQ(literature::NormalizeDOIForDedupe(p.DOI), "10.5555/fen.2020.77");
  }
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

INSTANTIATE_TEST_SUITE_P(HeadingsOrdersLocks, IngestCoverTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool()));

// Covers that name the paper in words of their own (a thesis repository's, a university
// library's, a publisher's download page, a repository's name over its institution's line, which
// reads like a list of names, a repository's copy of the title over words of its own), their
// labels set as headings, in front of the
// publisher's PDF, uploaded in either order, the first locked or not: one live paper stays,
// titled and authored from the paper's own first page (beside a locked publisher's copy, the
// covered copy is a second paper).
class IngestNamingCoverTest : public IngestFlowTest, public ::testing::WithParamInterface<std::tuple<int, bool, bool>> {};

TEST_P(IngestNamingCoverTest, ACoverNamingThePaperFoldsAndNamesNothing) {
  using kelvanto::testing::kPdfHeadingSize, kelvanto::testing::PdfDocument, kelvanto::testing::PdfPage;
  const auto& [kind, cover_first, lock_first] = GetParam();
  const std::string title = "Alder Carr Succession in Drained Fens";
  PdfPage first{.headers = {"Fen Letters 12 (2020) 1-9", "https://doi.org/10.5555/fen.2020.78"}, .footer = "1"};
  first.lines = {{title, kelvanto::testing::kPdfTitleSize}, {"Ann Holt, Bo Chen"}, {"Abstract"}};
  PdfDocument publisher;
  for (int page = 0; page < 10; ++page) {
    PdfPage p = page == 0 ? first : PdfPage{.headers = {"Fen Letters 12 (2020) 1-9"}, .footer = std::to_string(page + 1)};
    for (int i = 0; i < 200; i += 10) {
      std::string line;
      for (int k = i; k < i + 10; ++k) line += "carr" + std::to_string(1000 + page * 200 + k) + " ";
      p.lines.push_back({line});
    }
    publisher.pages.push_back(std::move(p));
  }
  PdfPage cover;
  if (kind == 0) {
    cover.lines = {{"http://www.diva-portal.org"},
                   {"This is the published version of a paper published in Fen Letters.", kPdfHeadingSize},
                   {"Citation for the original published paper (version of record):"},
                   {"Holt, A., Chen, B. (2020)"},
                   {title},
                   {"Fen Letters, 12: 1-9"},
                   {"https://doi.org/10.5555/fen.2020.78"},
                   {"Access to the published version may require subscription."},
                   {"N.B. When citing this work, cite the original published paper."},
                   {"Permanent link to this version:", kPdfHeadingSize},
                   {"http://urn.kb.se/resolve?urn=urn:nbn:se:fen:diva-123456"}};
  } else if (kind == 1) {
    cover.footer = "eScholarship.org Powered by the California Digital Library";
    cover.lines = {{"UC Fenland"}, {"UC Fenland Previously Published Works"}, {"Title", kPdfHeadingSize},
                   {title},        {"Permalink", kPdfHeadingSize},            {"https://escholarship.org/uc/item/12ab34cd"},
                   {"Journal", kPdfHeadingSize}, {"Fen Letters, 12(3)"},      {"Authors", kPdfHeadingSize},
                   {"Holt, Ann; Chen, Bo"},      {"Publication Date", kPdfHeadingSize}, {"2020"},
                   {"DOI", kPdfHeadingSize},     {"10.5555/fen.2020.78"},     {"Peer reviewed"}};
  } else if (kind == 3) {
    // A research portal's: the title above the authors, as a title block of its own.
    cover.headers = {"Fenland University Research Portal"};
    cover.footer = "Download date: 03. May. 2021";
    cover.lines = {{title, kelvanto::testing::kPdfTitleSize},
                   {"Holt, Ann; Chen, Bo"},
                   {"Published in:"},
                   {"Fen Letters"},
                   {"DOI:"},
                   {"10.5555/fen.2020.78"},
                   {"Document Version"},
                   {"Publisher's PDF, also known as Version of record"},
                   {"General rights", kPdfHeadingSize},
                   {"Copyright and moral rights for the publications made accessible in the public portal"},
                   {"are retained by the authors and/or other copyright owners and it is a condition of"},
                   {"accessing publications that users recognise and abide by the legal requirements."},
                   {"Take down policy", kPdfHeadingSize},
                   {"If you believe that this document breaches copyright please contact us providing"},
                   {"details, and we will remove access to the work immediately and investigate your claim."}};
  } else if (kind == 5) {
    // A repository's name set as a heading over its institution's line.
    cover.lines = {{"City Research Online", kelvanto::testing::kPdfTitleSize},
                   {"City, University of London Institutional Repository"},
                   {"Citation: Holt, A. and Chen, B. (2020). " + title + ". Fen Letters, 12, pp. 1-9."},
                   {"This is the published version of the paper."},
                   {"This version of the publication may differ from the final published version."},
                   {"Permanent repository link: https://openaccess.city.ac.uk/id/eprint/12345/"},
                   {"Copyright: City Research Online aims to make research outputs of City, University of"},
                   {"London available to a wider audience. Copyright and Moral Rights remain with the authors."},
                   {"City Research Online: http://openaccess.city.ac.uk/ publications@city.ac.uk"}};
  } else if (kind == 6) {
    // A repository's cover kept as text: its copy of the title over words of its own, then a
    // citation, a licence line glued to a year.
    cover.lines = {{"Open Research Online", kelvanto::testing::kPdfTitleSize},
                   {"The Open University's repository of research publications and other research outputs"},
                   {title, kPdfHeadingSize},
                   {"Journal Item"},
                   {"How to cite:"},
                   {"Holt, Ann and Chen, Bo (2020). " + title + ". Fen Letters, 12, pp. 1-9."},
                   {"For guidance on citations see FAQs."},
                   {"© 2020 The Authors"},
                   {"Version: Version of Record"},
                   {"Copyright and Moral Rights for the articles on this site are retained by the individual"},
                   {"authors and/or other copyright owners."}};
  } else if (kind == 4) {
    // A publisher's download page, the title above the authors.
    cover.lines = {{"This article was downloaded by: [Fenland University]"},
                   {"On: 3 May 2021, At: 01:23"},
                   {"Publisher: Fen & Marsh"},
                   {title, kelvanto::testing::kPdfTitleSize},
                   {"Ann Holt & Bo Chen"},
                   {"To cite this article: Ann Holt & Bo Chen (2020) " + title + ", Fen Letters, 12:3, 1-9,"},
                   {"DOI: 10.5555/fen.2020.78"},
                   {"PLEASE SCROLL DOWN FOR ARTICLE"},
                   {"Fen & Marsh makes every effort to ensure the accuracy of all the information (the Content)"},
                   {"contained in the publications on our platform. Terms & Conditions of access and use can"},
                   {"be found at http://www.fenmarsh.example/page/terms-and-conditions"}};
  } else {
    cover.lines = {{"This article was downloaded by: [Fenland University]"},
                   {"On: 3 May 2021, At: 01:23"},
                   {"Publisher: Fen & Marsh"},
                   {"Fen Letters", kPdfHeadingSize},
                   {"Publication details, including instructions for authors and subscription information:"},
                   {"http://www.fenmarsh.example/loi/fen20"},
                   {title},
                   {"Ann Holt & Bo Chen"},
                   {"Published online: 3 May 2020."},
                   {"To cite this article: Ann Holt & Bo Chen (2020) " + title + ", Fen Letters, 12:3, 1-9,"},
                   {"DOI: 10.5555/fen.2020.78"},
                   {"To link to this article: https://doi.org/10.5555/fen.2020.78"},
                   {"PLEASE SCROLL DOWN FOR ARTICLE"},
                   {"Fen & Marsh makes every effort to ensure the accuracy of all the information."}};
  }
  PdfDocument covered = publisher;
  covered.pages.insert(covered.pages.begin(), cover);

  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  const auto upload = [&](const std::string& name, const PdfDocument& pdf) { return UploadAndWait(*pipeline, name, pdf); };
  const auto live = [&] { return LivePapers(*lib); };
  upload(cover_first ? "covered.pdf" : "publisher.pdf", cover_first ? covered : publisher);
  std::vector<literature::Paper> papers = live();
  ASSERT_EQ(papers.size(), 1u);
  EXPECT_EQ(papers[0].Title, title);
  EXPECT_THAT(papers[0].Authors, ::testing::HasSubstr("Holt"));
  if (lock_first) {
    ASSERT_TRUE(lib->SetPaperLocked(ctx_, papers[0].ID, true));
  }
  upload(cover_first ? "publisher.pdf" : "covered.pdf", cover_first ? publisher : covered);
  papers = live();
  // No page is dropped on a guess: the covered copy holds the publisher's and a page more, so a
  // locked publisher's copy does not keep it out.
  EXPECT_EQ(papers.size(), lock_first && !cover_first ? 2u : 1u) << papers.size() << " live papers";
  for (const literature::Paper& p : papers) {
    EXPECT_EQ(p.Title, title);
    EXPECT_THAT(p.Authors, ::testing::HasSubstr("Holt"));
    EXPECT_EQ(literature::NormalizeDOIForDedupe(p.DOI), "10.5555/fen.2020.78");
  }
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

INSTANTIATE_TEST_SUITE_P(KindsOrdersLocks, IngestNamingCoverTest,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4, 5, 6), ::testing::Bool(),
                                            ::testing::Bool()));

// The publisher's PDF and the same PDF with a page of the paper's own in front (an editor's
// summary that names the paper, a licence line under it), uploaded in either order, the first
// locked or not: the summary's words are never lost. The copy with them holds the other whole
// and takes its place, or keeps it out; only a locked publisher's copy stays beside it.
class IngestSummaryPageTest : public IngestFlowTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(IngestSummaryPageTest, APageOfThePapersOwnInFrontIsKept) {
  using kelvanto::testing::PdfDocument, kelvanto::testing::PdfPage;
  const auto& [summary_first, lock_first] = GetParam();
  const std::string title = "Alder Carr Succession in Wet Fens";
  PdfPage first{.headers = {"Fen Letters 12 (2020) 1-9", "https://doi.org/10.5555/fen.2020.79"}, .footer = "1"};
  first.lines = {{title, kelvanto::testing::kPdfTitleSize}, {"Ann Holt, Bo Chen"}, {"Abstract"}};
  PdfDocument publisher;
  for (int page = 0; page < 10; ++page) {
    PdfPage p = page == 0 ? first : PdfPage{.headers = {"Fen Letters 12 (2020) 1-9"}, .footer = std::to_string(page + 1)};
    for (int i = 0; i < 200; i += 10) {
      std::string line;
      for (int k = i; k < i + 10; ++k) line += "fen" + std::to_string(1000 + page * 200 + k) + " ";
      p.lines.push_back({line});
    }
    publisher.pages.push_back(std::move(p));
  }
  PdfPage summary;
  summary.lines = {{"Featured article: " + title}};
  for (int i = 0; i < 16; ++i) {
    summary.lines.push_back({"Alders spread into drained fens once the water table falls, and shade" +
                             std::string(" ends sedge meadow") + std::to_string(i)});
  }
  summary.lines.push_back({"This article is distributed under the Creative Commons Attribution License."});
  PdfDocument summarized = publisher;
  summarized.pages.insert(summarized.pages.begin(), summary);

  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  const auto upload = [&](const std::string& name, const PdfDocument& pdf) { return UploadAndWait(*pipeline, name, pdf); };
  const auto live = [&] { return LivePapers(*lib); };
  upload(summary_first ? "summarized.pdf" : "publisher.pdf", summary_first ? summarized : publisher);
  std::vector<literature::Paper> papers = live();
  ASSERT_EQ(papers.size(), 1u);
  if (lock_first) ASSERT_TRUE(lib->SetPaperLocked(ctx_, papers[0].ID, true));
  upload(summary_first ? "publisher.pdf" : "summarized.pdf", summary_first ? publisher : summarized);
  papers = live();
  const auto holds_summary = [&](const literature::Paper& listed) {
    auto p = lib->GetPaper(ctx_, listed.ID);
    if (!p || !*p) return false;
    return (*p)->ContentText.find("sedge meadow15") != std::string::npos &&
           (*p)->ContentText.find("fen1000") != std::string::npos;
  };
  EXPECT_TRUE(std::any_of(papers.begin(), papers.end(), holds_summary)) << papers.size() << " live papers";
  EXPECT_EQ(papers.size(), lock_first && !summary_first ? 2u : 1u) << papers.size() << " live papers";
  for (const literature::Paper& p : papers) EXPECT_EQ(p.Title, title);
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

INSTANTIATE_TEST_SUITE_P(OrdersLocks, IngestSummaryPageTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// The publisher's download page case as the layout OCR returned it: the publisher's copy and the
// same behind the download page, in either order, the first locked or not, each block's lines
// joined by line breaks or by blanks. One live paper stays (two beside a locked publisher's
// copy), titled, authored and keyed by the paper's own first page; the journal's name on the
// download page titles nothing.
class IngestDownloadPageCaseTest : public IngestFlowTest,
                                   public ::testing::WithParamInterface<std::tuple<bool, bool, bool>> {};

TEST_P(IngestDownloadPageCaseTest, OneLivePaperNamedByItsOwnPage) {
  const auto& [blanks, cover_first, lock_first] = GetParam();
  const auto file = base::ReadFile(std::string(KV_FIXTURES_DIR) + "/library/cover-this-article-was-downloaded-by.json");
  ASSERT_TRUE(file);
  const base::Json c = base::ParseJson(*file).value();
  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  const auto upload = [&](const std::string& copy) { return UploadPages(*pipeline, copy, c[copy], blanks); };
  const std::string first = cover_first ? "covered_copy" : "publisher_copy";
  const std::string second = cover_first ? "publisher_copy" : "covered_copy";
  upload(first);
  std::vector<literature::Paper> papers = LivePapers(*lib);
  ASSERT_EQ(papers.size(), 1u);
  if (lock_first) ASSERT_TRUE(lib->SetPaperLocked(ctx_, papers[0].ID, true));
  upload(second);
  papers = LivePapers(*lib);
  EXPECT_EQ(papers.size(), lock_first && !cover_first ? 2u : 1u) << papers.size() << " live papers";
  for (const literature::Paper& p : papers) {
    EXPECT_EQ(p.Title, "Snowpack stability on wind-loaded slopes 53");
    for (const char* name : {"Ingrid Holm", "Rui Sato", "Petra Varga"}) {
      EXPECT_THAT(p.Authors, ::testing::HasSubstr(name));
    }
    EXPECT_EQ(literature::NormalizeDOIForDedupe(p.DOI), "10.1080/15230430.2021.1953");
  }
  EXPECT_THAT(ocr_.Problems(), IsEmpty());
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

INSTANTIATE_TEST_SUITE_P(JoiningsOrdersLocks, IngestDownloadPageCaseTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool()));

// A paper's pages as the layout OCR gives them: its page header with the DOI, its title, authors
// and abstract, then pages of 180 words each (words of `stem` numbered, in sentences), one of
// `marks` in turn put after every `every`-th body word when given.
base::Json Block(std::string_view category, std::string_view text) {
  return base::Json::array({std::string(category), std::string(text)});
}

base::Json PaperBlocks(const std::string& title, const std::string& stem, int pages,
                       const std::vector<std::string>& marks = {}, int every = 0) {
  base::Json out = base::Json::array();
  int n = 0;
  for (int p = 0; p < pages; ++p) {
    base::Json page = base::Json::array();
    page.push_back(Block("Page-header", "Fen Letters 12 (2021) 401–412" +
                                              std::string(p == 0 ? "\nhttps://doi.org/10.5555/fen.2021.401" : "")));
    if (p == 0) {
      page.push_back(Block("Title", title));
      page.push_back(Block("Text", "Ingrid Holm 1, Rui Sato 2"));
      page.push_back(Block("Section-header", "Abstract"));
    }
    for (int para = 0; para < 3; ++para) {
      std::string text;
      for (int w = 0; w < 60; ++w, ++n) {
        text += stem + std::to_string(1000 + n) + (w % 12 == 11 ? ". " : " ");
        if (every > 0 && (n + 1) % every == 0) text += marks[(n / every) % marks.size()] + " ";
      }
      page.push_back(Block("Text", text));
    }
    out.push_back(std::move(page));
  }
  return out;
}

// The same pages behind a page in front.
base::Json Behind(base::Json front, const base::Json& pages) {
  base::Json out = base::Json::array({std::move(front)});
  for (const base::Json& p : pages) out.push_back(p);
  return out;
}

// The publisher's copy of a paper and the same behind a page in front, uploaded in either order,
// the first locked or not, each block's lines joined by line breaks or by blanks: a cover (a
// publisher's accepted-manuscript cover, a conference's cover, a repository's) folds, one live
// paper named by the paper's own page; a page of the paper's own (an editor's summary in the
// words of publishing or in none of the title's, a statement of retraction, an expression of
// concern, long or short, a correction notice, a terse erratum, a plain-language summary, a
// visual abstract of labelled values, a structured abstract of short parts, a summary in
// Chinese) is never lost, and titles nothing. No page is dropped on a guess: the copy with the
// page in front holds the other and more, so it is never kept out as already held; beside a
// locked publisher's copy both stay.
class IngestFrontPageTest : public IngestFlowTest,
                            public ::testing::WithParamInterface<std::tuple<std::string, bool, bool, bool>> {};

TEST_P(IngestFrontPageTest, CoversFoldAndAPageOfThePapersOwnIsKept) {
  const auto& [kind, blanks, front_first, lock_first] = GetParam();
  const std::string title = "Open-access mandates and deposit rates in institutional repositories";
  const base::Json publisher = PaperBlocks(title, "deposit", 4);
  base::Json front;
  if (kind == "accepted manuscript") {
    front = base::Json::array({
        Block("Text", "Accepted Manuscript"),
        Block("Text", title),
        Block("Text", "Ingrid Holm, Rui Sato"),
        Block("Text", "PII: S0048-9697(21)30001-1\nDOI: https://doi.org/10.5555/fen.2021.401\nReference: FENL 401"),
        Block("Text", "To appear in: Fen Letters\nReceived date: 3 March 2020\nRevised date: 2 June 2020\n"
                      "Accepted date: 4 July 2020"),
        Block("Text", "Please cite this article as: I. Holm and R. Sato, " + title +
                      ", Fen Letters (2021), https://doi.org/10.5555/fen.2021.401"),
        Block("Text", "This is a PDF file of an article that has undergone enhancements after acceptance, such as "
                      "the addition of a cover page and metadata, and formatting for readability, but it is not "
                      "yet the definitive version of record. This version will undergo additional copyediting, "
                      "typesetting and review before it is published in its final form, but we are providing "
                      "this version to give early visibility of the article. Please note that, during the "
                      "production process, errors may be discovered which could affect the content, and all "
                      "legal disclaimers that apply to the journal pertain."),
        Block("Page-footer", "© 2021 Published by Elsevier B.V.")});
  } else if (kind == "conference") {
    front = base::Json::array({
        Block("Section-header", "12th International Conference on Open Repositories (OR 2021)"),
        Block("Text", "Tromso, Norway, 14–18 June 2021"),
        Block("Text", "Session 4: Institutional repositories and mandates"),
        Block("Section-header", title),
        Block("Text", "Ingrid Holm, Rui Sato"),
        Block("Text", "Reprinted from Fen Letters, 12(3), 401–412, https://doi.org/10.5555/fen.2021.401")});
  } else if (kind == "repository") {
    front = base::Json::array({
        Block("Text", "This is a repository copy of " + title + "."),
        Block("Text", "White Rose Research Online URL for this paper:\nhttps://eprints.whiterose.ac.uk/123456/"),
        Block("Text", "Version: Published Version"),
        Block("Section-header", "Article:"),
        Block("Text", "Holm, I. and Sato, R. (2021) " + title + ". Fen Letters, 12. pp. 401-412."),
        Block("Section-header", "Reuse"),
        Block("Text", "This article is distributed under the terms of the Creative Commons Attribution (CC BY) "
                      "licence."),
        Block("Section-header", "Takedown"),
        Block("Text", "If you consider content in White Rose Research Online to be in breach of UK law, please "
                      "notify us by emailing eprints@whiterose.ac.uk including the URL of the record and the "
                      "reason for the withdrawal request.")});
  } else if (kind == "retraction") {
    front = base::Json::array({
        Block("Section-header", "Statement of Retraction"),
        Block("Text", "We, the Editors and Publisher of Fen Letters, have retracted the following article: Holm, I. "
                      "and Sato, R. (2021) " + title + ". Fen Letters, 12, 401-412."),
        Block("Text", "Following publication, concerns were raised about the integrity of the figures. An "
                      "investigation found that several had been duplicated from earlier work and that the "
                      "underlying records could not be produced when requested. The authors did not respond to "
                      "our correspondence. The retracted article will remain online to maintain the scholarly "
                      "record.")});
  } else if (kind == "concern") {
    front = base::Json::array({
        Block("Section-header", "Expression of Concern"),
        Block("Text", "Expression of concern for: Holm, I. and Sato, R. (2021) " + title + ". Fen Letters, 12, "
                      "401-412."),
        Block("Text", "The Editors are issuing this notice to alert readers that questions have been raised about "
                      "the reliability of the counts reported in Table 2. The institution of the authors has "
                      "opened an inquiry, which is still under way. We will inform readers when the inquiry is "
                      "complete.")});
  } else if (kind == "correction") {
    front = base::Json::array({
        Block("Section-header", "Correction to: " + title),
        Block("Text", "Correction to: Fen Letters 12 (2021) 401-412"),
        Block("Text", "In the original publication of this article, the second author's affiliation was given "
                      "incorrectly, and the values in the third row of Table 1 were transposed. The correct "
                      "affiliation and the corrected table are given below.")});
  } else if (kind == "short concern") {
    front = base::Json::array({
        Block("Section-header", "Expression of Concern"),
        Block("Text", "Expression of concern for: Holm, I. and Sato, R. (2021) " + title + ". Fen Letters, 12, "
                      "401-412."),
        Block("Text", "Concerns about Figure 3 (site X) under review since 22 May 2023.")});
  } else if (kind == "erratum") {
    front = base::Json::array({
        Block("Text", "Erratum to: Holm I, Sato R (2021) " + title + ". Fen Letters 12(3): 401–412."),
        Block("Text", "Table 2, site X: \"−12.4 °C\" should read \"−14.2 °C\".")});
  } else if (kind == "visual abstract") {
    front = base::Json::array({
        Block("Text", "Visual abstract"),
        Block("Text", title),
        Block("Text", "Setting: 312 universities in 38 countries, 2015–2020"),
        Block("Text", "Design: 4,200 articles under 38 funder mandates"),
        Block("Text", "Findings: deposits 3.1 times as frequent where a librarian checked (p < 0.001)"),
        Block("Text", "Implication: a mandate without follow-up changes little")});
  } else if (kind == "structured abstract") {
    front = base::Json::array({
        Block("Text", title),
        Block("Text", "Background: Funders ask authors to deposit their accepted manuscripts."),
        Block("Text", "Methods: We followed 4,200 articles under 38 mandates for five years."),
        Block("Text", "Results: Deposits tripled where a librarian checked compliance."),
        Block("Text", "Conclusions: Follow-up matters more than the length of an embargo.")});
  } else if (kind == "summary in Chinese") {
    front = base::Json::array({
        Block("Text", title),
        Block("Text", "Ingrid Holm, Rui Sato"),
        Block("Section-header", "摘要"),
        Block("Text", "本文研究开放获取政策对机构知识库存缴率的影响。我们追踪了三十八个资助机构的四千二百篇论文，"
                      "发现图书馆跟进检查时，存缴率提高三倍；禁运期长短影响较小、作者负担影响较大。")});
  } else if (kind == "featured summary") {
    front = base::Json::array({
        Block("Text", "Featured article: \"" + title + "\""),
        Block("Text", "Whether a paper can be read by anyone depends less on rules than on the work a university "
                      "puts into checking. Holm and Sato followed thousands of papers across many funders and show "
                      "that where a librarian follows up, authors comply three times as often; where authors are "
                      "left alone, little changes. Embargo lengths hardly matter. The study will interest those "
                      "who write such policies and those who must make them work on campus.")});
  } else if (kind == "plain language summary") {
    front = base::Json::array({
        Block("Section-header", "PLAIN LANGUAGE SUMMARY"),
        Block("Text", "What this article, \"" + title + "\", found:"),
        Block("Text", "Many funders ask scientists to put a free copy of each paper online. We looked at thousands "
                      "of papers and found that scientists did so far more often when their university checked "
                      "and reminded them. How long a publisher made them wait before sharing mattered much less. "
                      "Making sharing easy, and having someone follow up, is what makes such rules work.")});
  } else {
    // Its label as a line: a label heading over no title block titling the paper is the title
    // reader's matter, not the cover's.
    front = base::Json::array({
        Block("Text", "Editor's summary"),
        Block("Text", "Featured article: \"" + title + "\""),
        Block("Text", "Funders and universities increasingly require authors to deposit their accepted "
                      "manuscripts in an open repository. Holm and Sato follow 4,200 articles from 38 funders "
                      "and ask whether such mandates change what is deposited, and when. Articles under a "
                      "mandate were deposited three times as often, and most often as the accepted manuscript "
                      "rather than the publisher's version, since publishers' licences rarely allow the final "
                      "version to be shared. Deposit rates were highest where the institutional repository "
                      "checked compliance and lowest where authors were left to act alone. Embargo periods, the "
                      "authors argue, matter less than the effort a deposit asks of a researcher. The study is a "
                      "reminder that open-access policies work through infrastructure as much as through rules: "
                      "a mandate without a repository that is easy to use, and without someone who follows up, "
                      "changes little. The findings will interest funders reviewing their policies and the "
                      "librarians who run the repositories."),
        Block("Text", "This article is distributed under the terms of the Creative Commons Attribution License.")});
  }
  const base::Json fronted = Behind(front, publisher);
  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  UploadPages(*pipeline, front_first ? "fronted" : "publisher", front_first ? fronted : publisher, blanks);
  std::vector<literature::Paper> papers = LivePapers(*lib);
  ASSERT_EQ(papers.size(), 1u);
  if (lock_first) ASSERT_TRUE(lib->SetPaperLocked(ctx_, papers[0].ID, true));
  UploadPages(*pipeline, front_first ? "publisher" : "fronted", front_first ? publisher : fronted, blanks);
  papers = LivePapers(*lib);
  // A page of the paper's own, and a word only it holds.
  const std::map<std::string, std::string> own = {
      {"editor's summary", "Embargo periods"},   {"retraction", "underlying records"},
      {"concern", "reliability of the counts"}, {"correction", "were transposed"},
      {"featured summary", "Embargo lengths"},   {"plain language summary", "reminded them"},
      {"short concern", "under review since"},  {"erratum", "should read"},
      {"visual abstract", "follow-up changes little"}, {"structured abstract", "length of an embargo"},
      {"summary in Chinese", "禁运期长短影响较小"}};
  const auto kept = own.find(kind);
  EXPECT_EQ(papers.size(), lock_first && !front_first ? 2u : 1u) << papers.size() << " live papers";
  for (const literature::Paper& p : papers) {
    EXPECT_EQ(p.Title, title);
    EXPECT_THAT(p.Authors, ::testing::HasSubstr("Rui Sato"));
    EXPECT_EQ(literature::NormalizeDOIForDedupe(p.DOI), "10.5555/fen.2021.401");
  }
  if (kept != own.end()) {
    const auto holds_page = [&](const literature::Paper& listed) {
      auto p = lib->GetPaper(ctx_, listed.ID);
      return p && *p && (*p)->ContentText.find(kept->second) != std::string::npos &&
             (*p)->ContentText.find("deposit1719") != std::string::npos;
    };
    EXPECT_TRUE(std::any_of(papers.begin(), papers.end(), holds_page));
  }
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

INSTANTIATE_TEST_SUITE_P(KindsJoiningsOrdersLocks, IngestFrontPageTest,
                         ::testing::Combine(::testing::Values("accepted manuscript", "conference", "repository",
                                                              "editor's summary", "retraction", "concern",
                                                              "correction", "featured summary",
                                                              "plain language summary", "short concern", "erratum",
                                                              "visual abstract", "structured abstract",
                                                              "summary in Chinese"),
                                            ::testing::Bool(), ::testing::Bool(), ::testing::Bool()));

// A clean copy beside a scan of it that adds words, in either order: a scan with a stray mark
// after one word in five, or with a word after every word, holds the clean text in order but
// adds no passage, so both stay; the clean copy with an appendix page added is the fuller one,
// replacing the shorter copy or keeping it out.
class IngestAddedWordsTest : public IngestFlowTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(IngestAddedWordsTest, OnlyAddedPassagesMakeTheFullerCopy) {
  const auto& [kind, added_first] = GetParam();
  const std::string title = "Deposit rates under open-access mandates";
  const base::Json clean = PaperBlocks(title, "mandate", 4);
  base::Json added;
  if (kind == 0) {
    // A speck read as a letter or a digit after each fifth word.
    added = PaperBlocks(title, "mandate", 4, {"l", "i", "1", "ll", "j"}, 5);
  } else if (kind == 1) {
    added = PaperBlocks(title, "mandate", 4, {"the"}, 1);
  } else {
    added = clean;
    base::Json appendix = base::Json::array({Block("Section-header", "Appendix A")});
    for (int i = 0; i < 3; ++i) {
      std::string text;
      for (int w = 0; w < 60; ++w) text += "appendix" + std::to_string(100 * i + w) + " ";
      appendix.push_back(Block("Text", text));
    }
    added.push_back(appendix);
  }
  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  UploadPages(*pipeline, added_first ? "added" : "clean", added_first ? added : clean);
  ASSERT_EQ(LivePapers(*lib).size(), 1u);
  UploadPages(*pipeline, added_first ? "clean" : "added", added_first ? clean : added);
  const std::vector<literature::Paper> papers = LivePapers(*lib);
  EXPECT_EQ(papers.size(), kind == 2 ? 1u : 2u) << papers.size() << " live papers";
  // The clean text is live whatever came first, and so is the appendix.
  const auto live_with = [&](const std::string& needle) {
    return std::any_of(papers.begin(), papers.end(), [&](const literature::Paper& listed) {
      auto p = lib->GetPaper(ctx_, listed.ID);
      return p && *p && (*p)->ContentText.find(needle) != std::string::npos;
    });
  };
  EXPECT_TRUE(live_with("mandate1004 mandate1005 mandate1006"));
  if (kind == 2) EXPECT_TRUE(live_with("appendix259"));
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

INSTANTIATE_TEST_SUITE_P(KindsOrders, IngestAddedWordsTest,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()));

// A label set as a heading above the title (an article's type, a journal's masthead, short or of
// four words or more), beside the same label set as a line of text: each upload is stored under
// its own title, with its authors.
TEST_F(IngestFlowTest, ALabelHeadingAboveTheTitleIsNotStoredAsTheTitle) {
  using kelvanto::testing::PdfDocument, kelvanto::testing::PdfPage;
  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  const std::string labels[] = {"Article", "Research Paper", "Original Research", "Review", "Letter",
                                "RESEARCH ARTICLE", "Review Article", "BRAIN", "Journal of Northern Heath Studies",
                                "Open Access Research Article", "Research Article | Open Access"};
  const std::string places[] = {"Alder", "Birch", "Sedge", "Willow", "Reed", "Moss", "Heather", "Rush", "Bog",
                                "Heath", "Tundra"};
  int n = 0;
  for (size_t i = 0; i < std::size(labels); ++i) {
    for (const double size : {kelvanto::testing::kPdfHeadingSize, kelvanto::testing::kPdfBodySize}) {
      const std::string title = places[i] + (size == kelvanto::testing::kPdfBodySize ? " Stands in Dry Fens" : " Stands in Wet Fens");
      const std::string author = i % 2 == 0 ? "Ann Holt, Bo Chen" : "Carla Ruiz and Dan Roe";
      PdfPage page{.footer = "1"};
      page.lines = {{labels[i], size}, {title, kelvanto::testing::kPdfTitleSize}, {author},
                    {"Abstract"}, {"The " + places[i] + " study number " + std::to_string(++n) + " is here."}};
      const std::filesystem::path file = home_.root() / ("label" + std::to_string(n) + ".pdf");
      kelvanto::testing::WritePdf(file, PdfDocument{.pages = {page}});
      auto tasks = pipeline->SubmitPDFUploads(
          ctx_, {{.FileName = file.filename().string(), .FileBytesBase64 = base::Base64Encode(base::ReadFile(file).value())}});
      ASSERT_TRUE(tasks) << title;
      const std::string id = (*tasks)[0].ID;
      ASSERT_TRUE(seen_.Wait(id, "notify_completed")) << title;
      auto stored = lib->GetPaper(ctx_, FromFile(id).PaperID);
      ASSERT_TRUE(stored && *stored) << title;
      EXPECT_EQ((*stored)->Title, title) << labels[i] << " at size " << size;
      EXPECT_THAT((*stored)->Authors, ::testing::HasSubstr(author.substr(author.find(' ') + 1, 4))) << labels[i];
    }
  }
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

// Pages in front of a paper's title block that are not its title (a graphical abstract and
// highlights page, a plain-language summary above the title block, a conference's cover naming
// the meeting, its place and dates and the session), each uploaded alone, beside an ordinary
// first page: the paper is stored under the title above its own authors, and the meeting's
// place-and-date line is no list of authors.
TEST_F(IngestFlowTest, ALabelPageOrAConferenceCoverNeverTitlesThePaper) {
  using kelvanto::testing::PdfDocument, kelvanto::testing::PdfLine, kelvanto::testing::PdfPage,
      kelvanto::testing::kPdfHeadingSize, kelvanto::testing::kPdfTitleSize;
  const std::string authors = "Ingrid Holm, Rui Sato";
  const auto first_page = [&](const std::string& title, std::vector<PdfLine> above = {}) {
    PdfPage page{.footer = "1"};
    page.lines = std::move(above);
    page.lines.insert(page.lines.end(), {{title, kPdfTitleSize}, {authors}, {"Abstract", kPdfHeadingSize},
                                         {"Fen ice thins where the water table falls in " + title + "."}});
    return page;
  };
  const PdfPage graphical{.lines = {{"Graphical abstract", kPdfHeadingSize},
                                    {"Three fens and their water tables over two winters."},
                                    {"Highlights", kPdfHeadingSize},
                                    {"• Fen ice thins in warm winters."},
                                    {"• Water tables fall in spring."}}};
  PdfPage graphical_large = graphical;
  graphical_large.lines[0].size = kPdfTitleSize;
  const std::vector<PdfLine> summary = {{"PLAIN LANGUAGE SUMMARY", kPdfHeadingSize},
                                        {"Fens hold water under their ice. When the water table falls in"},
                                        {"spring, the ice thins and the peat below it warms."}};
  const auto conference = [&](const std::string& title) {
    return PdfPage{.lines = {{"12th International Conference on Permafrost (ICOP 2021)", kPdfTitleSize},
                             {"Tromso, Norway, 14–18 June 2021"},
                             {"Session 4: Periglacial processes and landforms", kPdfHeadingSize},
                             {title, kPdfHeadingSize},
                             {authors},
                             {"Reprinted from the Proceedings of the 12th International Conference on Permafrost,"},
                             {"pp. 123–130, with the permission of the organisers."}}};
  };
  const struct {
    const char* name;
    std::string title;
    PdfDocument pdf;
  } cases[] = {
      {"graphical abstract page", "Fen Ice Under Falling Water Tables",
       {.pages = {graphical, first_page("Fen Ice Under Falling Water Tables")}}},
      {"graphical abstract page, its label set largest", "Fen Ice Under Warm Winters",
       {.pages = {graphical_large, first_page("Fen Ice Under Warm Winters")}}},
      {"plain-language summary above the title block", "Peat Warming Below Thin Fen Ice",
       {.pages = {first_page("Peat Warming Below Thin Fen Ice", summary)}}},
      {"conference cover", "Ice Wedges in Northern Fens",
       {.pages = {conference("Ice Wedges in Northern Fens"), first_page("Ice Wedges in Northern Fens")}}},
      {"ordinary first page", "Fen Ice in Three Valleys", {.pages = {first_page("Fen Ice in Three Valleys")}}},
  };
  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = UploadAndWait(*pipeline, "front" + std::to_string(++n) + ".pdf", c.pdf);
    ASSERT_FALSE(id.empty()) << c.name;
    auto stored = lib->GetPaper(ctx_, FromFile(id).PaperID);
    ASSERT_TRUE(stored && *stored) << c.name;
    EXPECT_EQ((*stored)->Title, c.title) << c.name;
    EXPECT_THAT((*stored)->Authors, ::testing::HasSubstr("Holm")) << c.name;
    EXPECT_THAT((*stored)->Authors, ::testing::Not(::testing::HasSubstr("Norway"))) << c.name;
  }
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

// Spawns the child that submits the PDF; its stdout is read for the task identifier.
pid_t SpawnChild(const std::vector<std::string>& args, int* out_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

// An upload whose vector step failed (the embeddings service refused) leaves its paper stored;
// its Retry stores that paper again in place: one live paper, the task's, listing no copy it
// replaced, with its vector points made this time.
TEST_F(IngestFlowTest, ARetryOfATaskCutInItsVectorStepStoresItsPaperInPlace) {
  std::atomic<bool> refuse{true};
  embeddings_.SetHandler([&refuse](const RecordedRequest& req, ResponseWriter& w) {
    if (refuse) {
      w.Respond(503, R"({"error":{"message":"busy"}})");
      return;
    }
    auto body = base::ParseJson(req.body);
    const std::string input = body && (*body)["input"].is_string() ? (*body)["input"].get<std::string>() : "";
    w.Respond(200, base::DumpJson(base::Json{{"data", {{{"embedding", deterministicEmbedding(input, kDim)}}}}}));
  });
  auto lib = OpenLibrary();
  auto index = literature::VectorStoreIndex::Open(
      (home_.root() / "vectors.db").string(), "papers", kDim, "cosine", false, false,
      std::make_shared<literature::OpenAIEmbeddingClient>(embeddings_.BaseURL() + "/v1", "k"), "embed-1");
  ASSERT_TRUE(index) << index.error().text();
  lib->SetVectorIndex(*index);
  auto pipeline = OpenPipeline(lib);
  auto tasks = pipeline->SubmitPDFUploads(ctx_, {Upload("Sparse Paper.pdf")});
  ASSERT_TRUE(tasks) << tasks.error().text();
  const std::string id = (*tasks)[0].ID;
  ASSERT_TRUE(seen_.Wait(id, "notify_failed"));
  ASSERT_TRUE(pipeline->WaitIdle(std::chrono::minutes(1)));
  const PipelineTask failed = FromFile(id);
  ASSERT_EQ(failed.Status, "failed");
  EXPECT_THAT(failed.Error, ::testing::StartsWith("Vector store: "));
  auto before = lib->ListPapers(ctx_, "local", 10);
  ASSERT_TRUE(before && before->size() == 1u);
  const std::string paper_id = (*before)[0].ID;

  refuse = false;
  auto retried = pipeline->RetryPipelineTask(ctx_, id);
  ASSERT_TRUE(retried) << retried.error().text();
  ASSERT_TRUE(seen_.Wait(id, "notify_completed"));
  ASSERT_TRUE(pipeline->WaitIdle(std::chrono::minutes(1)));
  const PipelineTask done = FromFile(id);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.PaperID, paper_id);
  auto after = lib->ListPapers(ctx_, "local", 10);
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].ID, paper_id);
  EXPECT_FALSE(literature::PaperHasDeduplicationMetadata((*after)[0])) << base::DumpJson(*(*after)[0].Metadata);
  auto chunks = lib->PaperChunkTexts(ctx_, paper_id);
  ASSERT_TRUE(chunks && !chunks->empty());
  auto hybrid = lib->HybridSearch(ctx_, {.Query = (*chunks)[0].Text, .UseVector = true});
  ASSERT_TRUE(hybrid) << hybrid.error().text();
  ASSERT_FALSE(hybrid->empty());
  EXPECT_EQ((*hybrid)[0].Paper.ID, paper_id);
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST_F(IngestFlowTest, KilledProcessLeavesATaskTheNextStartFailsAndRetryCompletes) {
  ocr_.Hold();
  int out = -1;
  const pid_t child = SpawnChild({KV_INGEST_CRASH_CHILD, home_.root().string(), ocr_.UploadURL(), "ocr-token",
                                  pdf_.string()},
                                 &out);
  ASSERT_GT(child, 0);
  const std::string id = ReadLine(out);
  ::close(out);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ocr_.WaitHeld());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  ocr_.Release();

  // The file is whole and names the task where the process stopped.
  EXPECT_EQ(FromFile(id).Status, "ocr_processing");

  auto lib = OpenLibrary();
  auto pipeline = OpenPipeline(lib);
  const PipelineTask failed = FromFile(id);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "任务执行进程已停止，已标记为失败");
  EXPECT_EQ(failed.Steps[1].Key, "ocr");
  EXPECT_EQ(failed.Steps[1].Status, "failed");
  auto retried = pipeline->RetryPipelineTask(ctx_, id);
  ASSERT_TRUE(retried) << retried.error().text();
  ASSERT_TRUE(seen_.Wait(id, "notify_completed"));
  EXPECT_EQ(FromFile(id).Status, "completed");
  EXPECT_TRUE(pipeline->Shutdown(std::chrono::minutes(1)));
}

}  // namespace
}  // namespace kelvanto::ingest
