// Submission, the runner and its stage sequence, retry, deletion and the task list, over
// fake document stages and a real library.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <span>

#include "base/json.h"
#include "ingest/pipeline_test_util.h"
#include "literature/embedding.h"
#include "literature/text.h"
#include "literature/vector_store_index.h"
#include "store/db.h"

namespace kelvanto::ingest::testing {
namespace {

namespace fs = std::filesystem;

// A batch of uploads and the refusal it gets.
struct RefusedBatch {
  std::vector<PDFUpload> uploads;
  std::string want;
};

// Submits each batch and expects its refusal, word for word.
void ExpectRefused(Pipeline& p, const Context& ctx, std::span<const RefusedBatch> cases) {
  for (const RefusedBatch& c : cases) {
    auto r = p.SubmitPDFUploads(ctx, c.uploads);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(PipelineTest, SubmissionRefusals) {
  auto p = OpenPipeline();
  std::vector<PDFUpload> many(21, Upload("a.pdf"));
  const RefusedBatch cases[] = {
      {{}, "at least one PDF file is required"},
      {many, "at most 20 PDF files can be uploaded at once"},
      {{Upload("paper.pdf.exe")}, "only PDF files are accepted: paper.pdf.exe"},
      {{Upload("paper")}, "only PDF files are accepted: paper"},
      {{Upload("dir/")}, "only PDF files are accepted: "},
      {{{.FileName = "a.pdf", .FileBytesBase64 = "***"}}, "decode a.pdf: illegal base64 data"},
      {{{.FileName = "a.pdf", .FileBytesBase64 = "  "}}, "empty PDF file: a.pdf"},
      {{Upload("page.pdf", "<!DOCTYPE html><html>not found</html>")}, "not a PDF file (no %PDF- header): page.pdf"},
      {{Upload("noise.pdf", std::string(1020, '\x13') + "%PDF-1.4")}, "not a PDF file (no %PDF- header): noise.pdf"},
      {{Upload("short.pdf", "%PDF")}, "not a PDF file (no %PDF- header): short.pdf"},
      {{Upload("ok.pdf"), Upload(std::string("b\0.pdf", 6))}, "invalid file name: \"b\\x00.pdf\""},
  };
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(*p, ctx_, cases));
  // Nothing was stored by any refused call, not even the valid first file of the NUL case.
  EXPECT_TRUE(FileTasks().empty());
  EXPECT_EQ(ocrCalls_.load(), 0);
  EXPECT_TRUE(fs::is_empty(lib_->FilesDir()));
}

// A refused file refuses its whole batch before anything is stored: the user's second try
// with the bad file left out must not ingest the good ones twice.
TEST_F(PipelineTest, AFileRefusedLaterInTheBatchStoresNoneOfIt) {
  auto p = OpenPipeline();
  const RefusedBatch cases[] = {
      {{Upload("first.pdf"), Upload("notes.txt")}, "only PDF files are accepted: notes.txt"},
      {{Upload("good.pdf"), Upload("bad.pdf", "<!DOCTYPE html><html>502</html>")},
       "not a PDF file (no %PDF- header): bad.pdf"},
      {{Upload("good.pdf"), Upload("good2.pdf"), {.FileName = "x.pdf", .FileBytesBase64 = "%%"}},
       "decode x.pdf: illegal base64 data"},
  };
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(*p, ctx_, cases));
  EXPECT_TRUE(FileTasks().empty());
  EXPECT_EQ(ocrCalls_.load(), 0);
  EXPECT_TRUE(!fs::exists(lib_->FilesDir()) || fs::is_empty(lib_->FilesDir()));
  // The batch sent again without the bad file: one task each.
  auto r = p->SubmitPDFUploads(ctx_, {Upload("good.pdf")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(events_.WaitStatus((*r)[0].ID, "completed"));
  EXPECT_EQ(FileTasks().size(), 1u);
}

// Readers find the header anywhere in the first 1024 bytes; what some programs write before
// it is no reason to refuse the file, and the bytes go on unchanged.
TEST_F(PipelineTest, AHeaderAfterAMarkOrBlanksIsAccepted) {
  auto p = OpenPipeline();
  const std::string bodies[] = {"\xEF\xBB\xBF%PDF-1.7 bom", "\r\n%PDF-1.4 crlf", "  \t\n%PDF-1.5 blanks",
                                std::string(1019, ' ') + "%PDF-1.4 far"};
  std::vector<PDFUpload> uploads;
  for (size_t i = 0; i < std::size(bodies); ++i) uploads.push_back(Upload(fmt::format("p{}.pdf", i), bodies[i]));
  auto r = p->SubmitPDFUploads(ctx_, uploads);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), std::size(bodies));
  for (size_t i = 0; i < std::size(bodies); ++i) {
    EXPECT_EQ(base::ReadFile((*r)[i].FilePath).value_or(""), bodies[i]);
    EXPECT_EQ((*r)[i].FileHash, base::Sha256Hex(bodies[i]));
    EXPECT_TRUE(events_.WaitStatus((*r)[i].ID, "completed"));
  }
}

TEST_F(PipelineTest, NamesAreBaseNamesAndTheExtensionIsCaseFree) {
  auto p = OpenPipeline();
  auto r = p->SubmitPDFUploads(ctx_, {Upload("C:\\docs\\a.pdf"), Upload("x/y/b.pdf"), Upload(" Paper.PDF ")});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  const std::vector<std::string> names = {"a.pdf", "b.pdf", "Paper.PDF"};
  for (size_t i = 0; i < 3; ++i) {
    const PipelineTask& t = (*r)[i];
    EXPECT_EQ(t.FileName, names[i]);
    EXPECT_EQ(fs::path(t.FilePath), lib_->FilesDir() / t.ID / names[i]);
    EXPECT_EQ(t.Status, "pending");
    EXPECT_EQ(t.Progress, 0);
    EXPECT_EQ(t.FileHash, base::Sha256Hex("%PDF-1.4 fake"));
    EXPECT_EQ(t.FileSize, 13);
    struct stat st {};
    ASSERT_EQ(::stat(t.FilePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(t.FilePath).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  for (const auto& t : *r) EXPECT_TRUE(events_.WaitStatus(t.ID, "completed"));
}

// A title copied from a database makes a name longer than a file system takes (255 bytes,
// 85 Chinese characters): the files get names that fit, the task keeps the user's name.
TEST_F(PipelineTest, ALongChineseNameIsStoredUnderANameThatFits) {
  std::string title;
  for (int i = 0; i < 100; ++i) title += i % 2 ? "冰" : "川";
  const std::string name = title + ".pdf";
  auto p = OpenPipeline();
  auto r = p->SubmitPDFUploads(ctx_, {Upload(name)});
  ASSERT_TRUE(r) << r.error().text();
  const PipelineTask& t = (*r)[0];
  EXPECT_EQ(t.FileName, name);
  const std::string stored = fs::path(t.FilePath).filename().string();
  EXPECT_LE(stored.size(), literature::kMaxStoredNameBytes);
  EXPECT_TRUE(stored.ends_with(".pdf")) << stored;
  EXPECT_TRUE(title.starts_with(stored.substr(0, stored.size() - 4))) << stored;
  EXPECT_EQ(base::ReadFile(t.FilePath).value_or(""), "%PDF-1.4 fake");
  ASSERT_TRUE(events_.WaitStatus(t.ID, "completed"));
  const PipelineTask done = FileTask(t.ID);
  EXPECT_EQ(done.Error, "");
  EXPECT_TRUE(fs::exists(done.MarkdownPath)) << done.MarkdownPath;
  EXPECT_LE(fs::path(done.MarkdownPath).filename().string().size(), literature::kMaxStoredNameBytes);
}

// What the page shows of an error names a file inside the documents folder, not the folder.
TEST_F(PipelineTest, StoredErrorsDoNotNameTheDocumentsFolder) {
  TaskStore store(lib_, owner_, TasksPath(), events_.Notifier());
  const std::string dir = lib_->FilesDir().string();
  PipelineTask t{.ID = "e1", .Status = "failed", .Error = "write markdown " + dir + "/e1/a.md: No space left"};
  applyPipelineStep(t, kStepMarkdown, "failed", 40, "open " + dir + "/e1/a.md: No space left", "NOW");
  ASSERT_TRUE(store.upsertPipelineTask(ctx_, t));
  const PipelineTask stored = FileTask("e1");
  EXPECT_EQ(stored.Error, "write markdown 文献目录/e1/a.md: No space left");
  EXPECT_EQ(stored.Steps[2].Error, "open 文献目录/e1/a.md: No space left");
}

TEST_F(PipelineTest, NotReadyWhenTheLibraryIsClosed) {
  auto p = OpenPipeline();
  ASSERT_TRUE(lib_->Close());
  EXPECT_EQ(p->SubmitPDFUploads(ctx_, {Upload("a.pdf")}).error().text(), "literature service is not ready");
}

TEST_F(PipelineTest, HashOfALockedPaperIsSkippedAtSubmissionWithoutARunner) {
  const std::string bytes = "%PDF-1.4 locked bytes";
  auto locked = lib_->UpsertPaper(ctx_, {.Title = "Locked", .FileHash = base::Sha256Hex(bytes), .Locked = true});
  ASSERT_TRUE(locked) << locked.error().text();
  auto p = OpenPipeline();
  auto r = p->SubmitPDFUploads(ctx_, {Upload("again.pdf", bytes)});
  ASSERT_TRUE(r) << r.error().text();
  const PipelineTask t = FileTask((*r)[0].ID);
  EXPECT_EQ(t.Status, "skipped");
  EXPECT_EQ(t.Stage, "locked");
  EXPECT_EQ(t.CurrentStep, "locked");
  EXPECT_EQ(t.Progress, 100);
  EXPECT_EQ(t.PaperID, locked->ID);
  EXPECT_EQ(t.Error, std::string(kLockedSkipPrefix) + "通过文件散列值查找本地文献，散列值 " + base::Sha256Hex(bytes) +
                         " 已存在且文献被锁定");
  EXPECT_EQ(t.Steps[0].Status, "done");
  EXPECT_EQ(t.Steps[0].Progress, 5);
  for (size_t i = 1; i < 7; ++i) EXPECT_EQ(t.Steps[i].Status, "skipped");
  EXPECT_TRUE(fs::exists(t.FilePath));  // stored all the same
  EXPECT_EQ(events_.Count(t.ID, "notify_completed"), 1);
  EXPECT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  EXPECT_EQ(ocrCalls_.load(), 0);
}

TEST_F(PipelineTest, StageSequenceProgressAndFiles) {
  auto p = OpenPipeline();
  auto r = p->SubmitPDFUploads(ctx_, {Upload("Report.v2.pdf", "%PDF-1.4 body")});
  ASSERT_TRUE(r) << r.error().text();
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(events_.WaitStatus(id, "notify_completed"));
  EXPECT_EQ(events_.DistinctProgress(id),
            (std::vector<int64_t>{0, 5, 10, 25, 35, 45, 60, 64, 68, 72, 82, 86, 94, 96, 100}));
  std::vector<std::string> statuses;
  for (const auto& e : events_.Of(id)) {
    if (statuses.empty() || statuses.back() != e.Status) statuses.push_back(e.Status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "ocr_processing", "ocr_done", "markdown_processing",
                                                "markdown_generated", "metadata_extracting", "indexing", "indexed",
                                                "completed", "notify_completed"}));
  EXPECT_EQ(events_.Count(id, "notify_completed"), 1);
  EXPECT_EQ(events_.Count(id, "notify_failed"), 0);

  const PipelineTask t = FileTask(id);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.Stage, "complete");
  EXPECT_EQ(t.Error, "");
  EXPECT_FALSE(t.StartedAt.empty());
  EXPECT_FALSE(t.FinishedAt.empty());
  EXPECT_EQ(t.OCRID, "ocr-Report.v2.pdf");
  // An ended task's OCR text lies beside the task file; loading the task brings it back.
  EXPECT_EQ(t.OCRResult, "");
  EXPECT_EQ(TaskStore(lib_, owner_, TasksPath(), {}).loadPipelineTask(id).value().OCRResult, "OCR %PDF-1.4 body");
  // No vector index is open (vector search off): its step is skipped, not reported done.
  for (const TaskStage& s : t.Steps) EXPECT_EQ(s.Status, s.Key == kStepVector ? "skipped" : "done") << s.Key;
  EXPECT_EQ(fs::path(t.MarkdownPath), lib_->FilesDir() / id / "Report.v2.md");
  EXPECT_EQ(base::ReadFile(t.MarkdownPath).value_or("").substr(0, 22), "# Title of OCR %PDF-1.");
  auto paper = lib_->GetPaper(ctx_, t.PaperID);
  ASSERT_TRUE(paper && *paper);
  EXPECT_EQ((*paper)->Title, "Title of OCR %PDF-1.4 body");
}

TEST_F(PipelineTest, SequenceErrorsFailTheCurrentStepOnce) {
  struct Case {
    std::string name;
    std::string* field;
    std::string value;
    std::string error_prefix, step;
    bool result_kept;
  };
  const Case cases[] = {
      {"ocr", &ocrError_, "status 502", "ocr: status 502", "ocr", false},
      {"markdown", &markdownError_, "model down", "markdown: model down", "markdown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ocrError_.clear();
    markdownError_.clear();
    *c.field = c.value;
    auto p = OpenPipeline();
    auto r = p->SubmitPDFUploads(ctx_, {Upload(c.name + ".pdf")});
    ASSERT_TRUE(r);
    const std::string id = (*r)[0].ID;
    ASSERT_TRUE(events_.WaitStatus(id, "notify_failed"));
    ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
    const PipelineTask t = FileTask(id);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.Error, c.error_prefix);
    for (const TaskStage& s : t.Steps) {
      if (s.Key == c.step) {
        EXPECT_EQ(s.Status, "failed");
        EXPECT_EQ(s.Error, c.error_prefix);
      }
    }
    EXPECT_EQ(fs::exists(lib_->FilesDir() / id / "result.json"), c.result_kept);
    EXPECT_EQ(events_.Count(id, "notify_failed"), 1);
  }
}

TEST_F(PipelineTest, MissingPdfFailsTheQueuedStep) {
  auto p = OpenPipeline();
  ocrGate_.Close();
  auto first = p->SubmitPDFUploads(ctx_, {Upload("hold.pdf")});
  ASSERT_TRUE(first);
  ASSERT_TRUE(ocrGate_.WaitWaiting());  // the first task holds the pipeline lock
  auto r = p->SubmitPDFUploads(ctx_, {Upload("gone.pdf")});
  ASSERT_TRUE(r);
  fs::remove((*r)[0].FilePath);
  ocrGate_.Open();
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(events_.WaitStatus(id, "notify_failed"));
  const PipelineTask t = FileTask(id);
  EXPECT_TRUE(t.Error.starts_with("pdf file missing: ")) << t.Error;
  EXPECT_EQ(t.Steps[0].Status, "failed");
}

// A lock keeps out the paper it holds: the upload of the same publication, whose text the
// locked paper already holds, is skipped after its metadata and its task names the locked
// paper. A different paper under the same DOI key is stored beside it.
TEST_F(PipelineTest, TheLockedPaperSkipsAfterMetadataAnotherUnderItsDoiIsStored) {
  const std::string text = "# Title of OCR %PDF-1.4 fake\n\nBody paragraph about sparse signals and sampling of OCR %PDF-1.4 fake.\n";
  auto locked = lib_->UpsertPaper(ctx_, {.Title = "Title of OCR %PDF-1.4 fake", .DOI = "10.1/locked", .ContentText = text, .ContentMarkdown = text, .Locked = true});
  ASSERT_TRUE(locked) << locked.error().text();
  doi_ = " 10.1/LOCKED ";
  auto p = OpenPipeline();
  auto r = p->SubmitPDFUploads(ctx_, {Upload("dup.pdf")});
  ASSERT_TRUE(r);
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(events_.WaitStatus(id, "notify_completed"));
  const PipelineTask t = FileTask(id);
  EXPECT_EQ(t.Status, "skipped");
  EXPECT_EQ(t.Progress, 100);
  EXPECT_EQ(t.Stage, "locked");
  EXPECT_EQ(t.PaperID, locked->ID);
  EXPECT_TRUE(t.Error.ends_with("本地文献「Title of OCR %PDF-1.4 fake」与此文件为同一文献且已被锁定")) << t.Error;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t.Steps[i].Status, "done");
  for (size_t i = 4; i < 7; ++i) EXPECT_EQ(t.Steps[i].Status, "skipped");
  auto papers = lib_->ListPapers(ctx_, "local", 10);
  ASSERT_TRUE(papers);
  EXPECT_EQ(papers->size(), 1u);

  auto other = p->SubmitPDFUploads(ctx_, {Upload("other.pdf", "%PDF-1.4 another paper")});
  ASSERT_TRUE(other);
  ASSERT_TRUE(events_.WaitStatus((*other)[0].ID, "notify_completed"));
  EXPECT_EQ(FileTask((*other)[0].ID).Status, "completed");
  papers = lib_->ListPapers(ctx_, "local", 10);
  ASSERT_TRUE(papers);
  EXPECT_EQ(papers->size(), 2u);
}

// An embedding client that always fails.
class BrokenEmbedder : public literature::EmbeddingClient {
 public:
  Result<std::vector<float>> Embed(const Context&, std::string_view, std::string_view) override {
    return Err("embeddings down");
  }
};

// The default settings keep vectors on with no embedding key: the vector step has nothing to
// ask, so it is skipped with a note and the task completes with its paper (it used to fail
// with the paper stored, and every retry stored another copy). With vector search off the
// step is skipped as well, saying so, rather than reported done.
TEST_F(PipelineTest, WithoutAnEmbeddingKeyOrVectorsTheVectorStepIsSkippedAndTheTaskCompletes) {
  struct Case {
    std::string name;
    bool index;
    const char* note;
    std::string words;  // distinct texts: a similar earlier paper would skip the vector step
  };
  for (const Case& c : {Case{"keyless", true, kVectorSkippedNoKey, "moraine drumlin esker cirque"},
                        Case{"off", false, kVectorSkippedOff, "fjord tarn corrie arete"}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<literature::VectorStoreIndex> index;
    if (c.index) {
      auto opened = literature::VectorStoreIndex::Open(
          (dir_.path() / "vectors.db").string(), "c", 8, "cosine", false, false,
          std::make_shared<literature::OpenAIEmbeddingClient>("http://127.0.0.1:9/v1", " "), "m");
      ASSERT_TRUE(opened) << opened.error().text();
      index = *opened;
    }
    lib_->SetVectorIndex(index);
    auto p = OpenPipeline();
    auto r = p->SubmitPDFUploads(ctx_, {Upload(c.name + ".pdf", "%PDF-1.4 " + c.words)});
    ASSERT_TRUE(r) << r.error().text();
    const std::string id = (*r)[0].ID;
    ASSERT_TRUE(events_.WaitStatus(id, "notify_completed"));
    const PipelineTask t = FileTask(id);
    EXPECT_EQ(t.Status, "completed");
    EXPECT_EQ(t.Error, "");
    EXPECT_EQ(t.Steps[4].Status, "done");
    EXPECT_EQ(t.Steps[5].Status, "skipped");
    EXPECT_EQ(t.Steps[5].Progress, 94);
    EXPECT_EQ(t.Steps[5].Error, c.note);
    EXPECT_EQ(t.Steps[6].Status, "done");
    auto paper = lib_->GetPaper(ctx_, t.PaperID);
    ASSERT_TRUE(paper && paper->has_value());
    EXPECT_EQ((*paper)->Status, "ready");
  }
}

TEST_F(PipelineTest, IndexFailuresFailTheTaskButKeepThePaper) {
  // The heading tree is refused after the upsert, by a trigger set from another connection.
  const auto break_tree = [this](const literature::Paper&) {
    auto db = store::Open(dir_.path() / "kelvanto.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Conn().Run("CREATE TRIGGER IF NOT EXISTS no_nodes BEFORE INSERT ON literature_doc_nodes "
                               "BEGIN SELECT RAISE(ABORT, 'nodes refused'); END"));
    ASSERT_TRUE(db->Close());
  };
  struct Case {
    std::string name;
    bool tree_fails, vector_fails;
    std::string words;  // distinct texts: a similar earlier paper would skip the vector step
  };
  for (const Case& c : {Case{"tree", true, false, "alpha beta gamma delta epsilon zeta eta theta iota kappa"},
                        Case{"both", true, true, "lambda omicron sigma upsilon chi psi omega rho tau phi"},
                        Case{"vector", false, true, "granite basalt marble quartz slate shale gneiss schist"}}) {
    SCOPED_TRACE(c.name);
    afterUpsert_ = c.tree_fails ? std::function<void(const literature::Paper&)>(break_tree) : nullptr;
    auto index = literature::VectorStoreIndex::Open(
        (dir_.path() / (c.name + "-vectors.db")).string(), "c", 8, "cosine", false, false,
        c.vector_fails ? std::make_shared<BrokenEmbedder>() : nullptr, "m");
    ASSERT_TRUE(index) << index.error().text();
    lib_->SetVectorIndex(*index);
    auto p = OpenPipeline();
    auto r = p->SubmitPDFUploads(ctx_, {Upload(c.name + ".pdf", "%PDF-1.4 " + c.words)});
    ASSERT_TRUE(r);
    const std::string id = (*r)[0].ID;
    ASSERT_TRUE(events_.WaitStatus(id, "notify_failed"));
    const PipelineTask t = FileTask(id);
    EXPECT_EQ(t.Status, "failed");
    std::string want;
    if (c.tree_fails) want = "Tree index: ";
    if (c.tree_fails && c.vector_fails) {
      EXPECT_NE(t.Error.find("; Vector store: embeddings down"), std::string::npos);
    }
    if (!c.tree_fails) want = "Vector store: embeddings down";
    EXPECT_TRUE(t.Error.starts_with(want)) << t.Error;
    EXPECT_EQ(t.Steps[4].Status, c.tree_fails ? "failed" : "done");
    EXPECT_EQ(t.Steps[5].Status, c.vector_fails ? "failed" : "done");
    EXPECT_EQ(t.Steps[6].Status, "pending");
    auto paper = lib_->GetPaper(ctx_, t.PaperID);
    ASSERT_TRUE(paper);
    EXPECT_TRUE(paper->has_value());  // the paper stays in the library
    auto db = store::Open(dir_.path() / "kelvanto.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Conn().Run("DROP TRIGGER IF EXISTS no_nodes"));
    ASSERT_TRUE(db->Close());
  }
}

TEST_F(PipelineTest, IndexWithoutEmbedderStoresDeterministicVectors) {
  auto index = literature::VectorStoreIndex::Open((dir_.path() / "v.db").string(), "c", 8, "cosine", false, false,
                                                  nullptr, "");
  ASSERT_TRUE(index);
  lib_->SetVectorIndex(*index);
  auto p = OpenPipeline();
  auto r = p->SubmitPDFUploads(ctx_, {Upload("v.pdf")});
  ASSERT_TRUE(r);
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(events_.WaitStatus(id, "notify_completed"));
  const PipelineTask t = FileTask(id);
  auto chunks = lib_->PaperChunkTexts(ctx_, t.PaperID);
  ASSERT_TRUE(chunks);
  ASSERT_FALSE(chunks->empty());
  for (const auto& c : *chunks) {
    auto hits = (*index)->SearchVector(ctx_, deterministicEmbedding(c.Text, 8), 1, {{"chunk_id", c.ID}});
    ASSERT_TRUE(hits) << hits.error().text();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].ID, c.ID);
    EXPECT_EQ((*hits)[0].Metadata.at("paper_id"), t.PaperID);
    EXPECT_NEAR((*hits)[0].Score, 1.0, 1e-5);
  }
}

// The same PDF uploaded again replaces the paper it was; the one live copy keeps its points in
// the vector index, and the replaced paper's go.
TEST_F(PipelineTest, AReuploadedPdfReplacesItsPaperAndKeepsItsVectors) {
  auto index = literature::VectorStoreIndex::Open((dir_.path() / "v.db").string(), "c", 8, "cosine", false, false,
                                                  nullptr, "");
  ASSERT_TRUE(index);
  lib_->SetVectorIndex(*index);
  auto p = OpenPipeline();
  const auto ingest = [&] {
    auto r = p->SubmitPDFUploads(ctx_, {Upload("again.pdf", "%PDF-1.4 reuploaded")});
    EXPECT_TRUE(r);
    if (!r) return PipelineTask{};
    EXPECT_TRUE(events_.WaitStatus((*r)[0].ID, "notify_completed"));
    return FileTask((*r)[0].ID);
  };
  const auto points_of = [&](const std::string& paper_id, const std::vector<literature::PaperChunk>& chunks) {
    size_t found = 0;
    for (const auto& c : chunks) {
      auto hits = (*index)->SearchVector(ctx_, deterministicEmbedding(c.Text, 8), 1, {{"chunk_id", c.ID}});
      EXPECT_TRUE(hits) << hits.error().text();
      if (hits && hits->size() == 1 && (*hits)[0].Metadata.at("paper_id") == paper_id) ++found;
    }
    return found;
  };
  const PipelineTask first = ingest();
  ASSERT_EQ(first.Status, "completed");
  auto old_chunks = lib_->PaperChunkTexts(ctx_, first.PaperID);
  ASSERT_TRUE(old_chunks && !old_chunks->empty());
  ASSERT_EQ(points_of(first.PaperID, *old_chunks), old_chunks->size());

  const PipelineTask second = ingest();
  ASSERT_EQ(second.Status, "completed");
  ASSERT_NE(second.PaperID, first.PaperID);
  auto papers = lib_->ListPapers(ctx_, "local", 10);
  ASSERT_TRUE(papers);
  ASSERT_EQ(papers->size(), 1u);
  EXPECT_EQ((*papers)[0].ID, second.PaperID);
  auto chunks = lib_->PaperChunkTexts(ctx_, second.PaperID);
  ASSERT_TRUE(chunks && !chunks->empty());
  EXPECT_EQ(points_of(second.PaperID, *chunks), chunks->size());
  EXPECT_EQ(points_of(first.PaperID, *old_chunks), 0u);
}

// A DOI field that is no DOI ("N/A") on a locked paper keeps no other paper out.
TEST_F(PipelineTest, APlaceholderDoiLocksNothing) {
  ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.Title = "Mine", .DOI = "N/A", .Locked = true}));
  doi_ = "N/A";
  auto p = OpenPipeline();
  auto r = p->SubmitPDFUploads(ctx_, {Upload("other.pdf")});
  ASSERT_TRUE(r);
  ASSERT_TRUE(events_.WaitStatus((*r)[0].ID, "notify_completed"));
  EXPECT_EQ(FileTask((*r)[0].ID).Status, "completed");
  auto papers = lib_->ListPapers(ctx_, "local", 10);
  ASSERT_TRUE(papers);
  EXPECT_EQ(papers->size(), 2u);
}

TEST_F(PipelineTest, DoubleStartWhileWaitingForTheLockRunsOnce) {
  auto p = OpenPipeline();
  ocrGate_.Close();
  auto a = p->SubmitPDFUploads(ctx_, {Upload("a.pdf")});
  ASSERT_TRUE(a);
  ASSERT_TRUE(ocrGate_.WaitWaiting());
  auto b = p->SubmitPDFUploads(ctx_, {Upload("b.pdf")});
  ASSERT_TRUE(b);
  p->StartPipelineTask((*b)[0].ID);
  p->StartPipelineTask("  ");
  ocrGate_.Open();
  ASSERT_TRUE(events_.WaitStatus((*b)[0].ID, "notify_completed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  EXPECT_EQ(ocrCalls_.load(), 2);
  EXPECT_EQ(events_.Count((*b)[0].ID, "notify_completed"), 1);
}

TEST_F(PipelineTest, RetryRules) {
  auto p = OpenPipeline();
  ocrError_ = "down";
  auto r = p->SubmitPDFUploads(ctx_, {Upload("r.pdf")});
  ASSERT_TRUE(r);
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(events_.WaitStatus(id, "notify_failed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  const PipelineTask failed = FileTask(id);

  EXPECT_EQ(p->RetryPipelineTask(ctx_, " ").error().text(), "task id is required");
  EXPECT_EQ(p->RetryPipelineTask(ctx_, "nope").error().text(), "task not found: nope");
  ocrError_.clear();
  auto retried = p->RetryPipelineTask(ctx_, id);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->ID, id);
  EXPECT_EQ(retried->CreatedAt, failed.CreatedAt);
  EXPECT_EQ(retried->Status, "pending");
  EXPECT_EQ(retried->Progress, 0);
  EXPECT_EQ(retried->Error, "");
  EXPECT_EQ(retried->FinishedAt, "");
  EXPECT_EQ(retried->PaperID, "");
  ASSERT_TRUE(events_.WaitStatus(id, "notify_completed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  EXPECT_EQ(p->RetryPipelineTask(ctx_, id).error().text(), "only failed tasks can be retried");

  // A failed task whose PDF is gone cannot be retried; one with no path neither.
  ocrError_ = "down";
  auto g = p->SubmitPDFUploads(ctx_, {Upload("g.pdf")});
  ASSERT_TRUE(g);
  ASSERT_TRUE(events_.WaitStatus((*g)[0].ID, "notify_failed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  fs::remove((*g)[0].FilePath);
  auto missing = p->RetryPipelineTask(ctx_, (*g)[0].ID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("source PDF missing: ")) << missing.error().text();
}

// The failed run's runner still holds the task's active mark while it announces the failure;
// a retry in that moment used to leave the task "pending" with no runner.
TEST_F(PipelineTest, RetryWhileTheFailedRunIsStillEndingRunsOnceItHasEnded) {
  auto p = OpenPipeline();
  ocrError_ = "down";
  Gate hold;
  hold.Close();
  std::atomic<bool> held{false};
  onNotify_ = [&](const PipelineTask& t) {
    if (t.Status == kNotifyFailed && !held.exchange(true)) hold.Pass(Context::Background());
  };
  auto r = p->SubmitPDFUploads(ctx_, {Upload("late.pdf")});
  ASSERT_TRUE(r);
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(hold.WaitWaiting());
  ASSERT_TRUE(owner_->IsActive(id));
  ocrError_.clear();
  auto retried = p->RetryPipelineTask(ctx_, id);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(FileTask(id).Status, "pending");
  hold.Open();
  ASSERT_TRUE(events_.WaitStatus(id, "notify_completed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  EXPECT_EQ(FileTask(id).Status, "completed");
  EXPECT_EQ(ocrCalls_.load(), 2);
  EXPECT_FALSE(owner_->IsActive(id));
}

// A library opened between a task's "pending" store and the start of its runner recovers
// every unfinished task that no runner holds: submitted and retried tasks are held first.
TEST_F(PipelineTest, APendingTaskIsHeldBeforeItIsStored) {
  auto p = OpenPipeline();
  std::mutex mu;
  std::vector<std::string> unheld;
  onNotify_ = [&](const PipelineTask& t) {
    if (t.Status != "pending" || owner_->IsActive(t.ID)) return;
    std::lock_guard lock(mu);
    unheld.push_back(t.FileName);
  };
  ocrError_ = "down";
  auto r = p->SubmitPDFUploads(ctx_, {Upload("a.pdf"), Upload("b.pdf")});
  ASSERT_TRUE(r);
  for (const auto& t : *r) ASSERT_TRUE(events_.WaitStatus(t.ID, "notify_failed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  ocrError_.clear();
  ASSERT_TRUE(p->RetryPipelineTask(ctx_, (*r)[0].ID));
  ASSERT_TRUE(events_.WaitStatus((*r)[0].ID, "notify_completed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  std::lock_guard lock(mu);
  EXPECT_THAT(unheld, ::testing::IsEmpty());
}

// A settings save opens the library again; a task queued before it runs with the new
// settings, while the one already under way finishes with the old.
TEST_F(PipelineTest, AQueuedTaskRunsWithTheSettingsSavedSinceItWasQueued) {
  PipelineOptions old_opts, new_opts;
  old_opts.OCRToken = "old";
  new_opts.OCRToken = "new";
  auto first = OpenPipeline(nullptr, nullptr, old_opts);
  ocrGate_.Close();
  auto a = first->SubmitPDFUploads(ctx_, {Upload("a.pdf")});
  ASSERT_TRUE(a);
  ASSERT_TRUE(ocrGate_.WaitWaiting());
  auto b = first->SubmitPDFUploads(ctx_, {Upload("b.pdf")});
  ASSERT_TRUE(b);
  auto lib2 = literature::Service::Open(dir_.path() / "kelvanto.db", dir_.path() / "doc");
  ASSERT_TRUE(lib2);
  auto second = OpenPipeline(*lib2, owner_, new_opts);
  ocrGate_.Open();
  ASSERT_TRUE(events_.WaitStatus((*a)[0].ID, "notify_completed"));
  ASSERT_TRUE(events_.WaitStatus((*b)[0].ID, "notify_completed"));
  ASSERT_TRUE(first->WaitIdle(std::chrono::minutes(1)));
  std::lock_guard lock(ocrTokensMu_);
  EXPECT_THAT(ocrTokens_, ::testing::ElementsAre("old", "new"));
  EXPECT_EQ(FileTask((*b)[0].ID).Status, "completed");
}

TEST_F(PipelineTest, RetryKeepsTheOcrIdentifierAndClearsResults) {
  auto p = OpenPipeline();
  markdownError_ = "bad";
  auto r = p->SubmitPDFUploads(ctx_, {Upload("k.pdf")});
  ASSERT_TRUE(r);
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(events_.WaitStatus(id, "notify_failed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  ocrGate_.Close();  // hold the retried run before it writes anything
  markdownError_.clear();
  auto retried = p->RetryPipelineTask(ctx_, id);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->OCRID, "ocr-k.pdf");
  EXPECT_EQ(retried->ResultURL, "");
  EXPECT_EQ(retried->ResultPath, "");
  EXPECT_EQ(retried->OCRResult, "");
  EXPECT_EQ(retried->StartedAt, "");
  for (const TaskStage& s : retried->Steps) EXPECT_EQ(s.Status, "pending");
  ocrGate_.Open();
  EXPECT_TRUE(events_.WaitStatus(id, "notify_completed"));
}

TEST_F(PipelineTest, DeleteRules) {
  auto p = OpenPipeline();
  ocrGate_.Close();
  auto running = p->SubmitPDFUploads(ctx_, {Upload("run.pdf")});
  ASSERT_TRUE(running);
  ASSERT_TRUE(ocrGate_.WaitWaiting());
  EXPECT_EQ(p->DeleteTask(ctx_, (*running)[0].ID).error().text(), "only completed or failed tasks can be deleted");
  EXPECT_EQ(p->DeletePipelineTask(ctx_, (*running)[0].ID).error().text(),
            "only completed or failed tasks can be deleted");
  ocrGate_.Open();
  ASSERT_TRUE(events_.WaitStatus((*running)[0].ID, "notify_completed"));
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));

  EXPECT_EQ(p->DeleteTask(ctx_, "  ").error().text(), "task id is required");
  EXPECT_EQ(p->DeletePipelineTask(ctx_, "").error().text(), "task id is required");
  EXPECT_EQ(p->DeleteTask(ctx_, "nope").error().text(), "task not found");

  // A skipped task never runs again: both deletions remove it, so the list can drop it.
  TaskStore store(lib_, owner_, TasksPath(), {});
  for (const std::string id : {"s1", "s2"}) {
    PipelineTask skipped{.ID = id, .Status = "skipped"};
    ASSERT_TRUE(store.upsertPipelineTask(ctx_, skipped));
  }
  EXPECT_TRUE(p->DeleteTask(ctx_, "s1"));
  EXPECT_TRUE(p->DeletePipelineTask(ctx_, "s2"));
  for (const auto& t : FileTasks()) EXPECT_TRUE(t.ID != "s1" && t.ID != "s2") << t.ID;
  EXPECT_EQ(lib_->TaskRowStatus(ctx_, "s1").value(), std::nullopt);

  ASSERT_TRUE(p->DeleteTask(ctx_, (*running)[0].ID));
  for (const auto& t : FileTasks()) EXPECT_NE(t.ID, (*running)[0].ID);
  EXPECT_EQ(lib_->TaskRowStatus(ctx_, (*running)[0].ID).value(), std::nullopt);
  EXPECT_TRUE(fs::exists((*running)[0].FilePath));  // the PDF stays

  // Rows of other kinds: a finished one goes, a running one stays.
  ASSERT_TRUE(lib_->UpsertPipelineTaskRow(ctx_, {.id = "d", .type = "online_download", .status = "完成"}));
  ASSERT_TRUE(lib_->UpsertPipelineTaskRow(ctx_, {.id = "r", .type = "share_online", .status = "进行中"}));
  EXPECT_TRUE(p->DeleteTask(ctx_, "d"));
  EXPECT_EQ(p->DeleteTask(ctx_, "r").error().text(), "only completed or failed tasks can be deleted");
  // DeletePipelineTask of an identifier the file lacks removes the row whatever its type.
  EXPECT_TRUE(p->DeletePipelineTask(ctx_, "r"));
  EXPECT_EQ(lib_->TaskRowStatus(ctx_, "r").value(), std::nullopt);
}

TEST_F(PipelineTest, TaskListMergesRowsAndTasksNewestFirst) {
  auto p = OpenPipeline();
  std::vector<PipelineTask> tasks;
  for (int i = 0; i < 80; ++i) {
    tasks.push_back({.ID = fmt::format("t{:02}", i), .FileName = i == 0 ? "  " : "f.pdf", .Status = "failed",
                     .CreatedAt = "c", .UpdatedAt = fmt::format("2026-01-01T00:00:{:02}Z", i % 60) +
                                                     (i >= 60 ? "x" : "")});
  }
  TaskStore store(lib_, owner_, TasksPath(), {});
  ASSERT_TRUE(store.savePipelineTasks(tasks));
  ASSERT_TRUE(store.upsertSQLiteTask(ctx_, tasks[79]));
  ASSERT_TRUE(lib_->UpsertPipelineTaskRow(
      ctx_, {.id = "share", .type = "share_online", .status = "完成", .createdAt = "c", .updatedAt = "2027"}));

  for (int limit : {0, 500, 50}) {
    auto list = p->ListTasks(ctx_, limit);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 50u) << limit;
    EXPECT_EQ((*list)[0].id, "share");
    EXPECT_EQ((*list)[0].progress, 100);
    EXPECT_EQ((*list)[0].finishedAt, "2027");
    for (size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].updatedAt, (*list)[i].updatedAt);
    int seen79 = 0;
    for (const auto& e : *list) seen79 += e.id == "t79";
    EXPECT_EQ(seen79, 1);  // a task with a row is listed once
  }
  auto all = p->ListTasks(ctx_, 200);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 81u);
  for (const auto& e : *all) {
    if (e.id != "t00" && e.id != "t79") continue;
    const base::Json j = e;
    EXPECT_EQ(j["type"], "local_pdf_import");
    EXPECT_EQ(j["source"], "本地 PDF");
    EXPECT_EQ(j["target"], "本地文献库");
    EXPECT_EQ(j["steps"].size(), 7u);
    EXPECT_EQ(j["title"], e.id == "t00" ? "t00" : "f.pdf");  // a blank name lists as the id
  }
  // An unreadable file lists the rows alone.
  ASSERT_TRUE(base::WriteFile(TasksPath(), "{"));
  auto rows_only = p->ListTasks(ctx_, 200);
  ASSERT_TRUE(rows_only);
  EXPECT_EQ(rows_only->size(), 2u);
}

TEST_F(PipelineTest, ReopenedLibraryLetsAHeldTaskComplete) {
  auto first = OpenPipeline();
  ocrGate_.Close();
  auto r = first->SubmitPDFUploads(ctx_, {Upload("held.pdf")});
  ASSERT_TRUE(r);
  const std::string id = (*r)[0].ID;
  ASSERT_TRUE(ocrGate_.WaitWaiting());

  // Sign-in: the library is opened again and the first one is dropped by the application.
  auto lib2 = literature::Service::Open(dir_.path() / "kelvanto.db", dir_.path() / "doc");
  ASSERT_TRUE(lib2);
  auto second = OpenPipeline(*lib2, owner_);
  EXPECT_EQ(FileTask(id).Status, "ocr_processing");  // not recovered as failed
  std::weak_ptr<Pipeline> weak_first = first;
  pipelines_.erase(pipelines_.begin());
  first.reset();
  lib_ = *lib2;
  EXPECT_FALSE(weak_first.expired());  // its runner keeps it alive
  ocrGate_.Open();
  ASSERT_TRUE(events_.WaitStatus(id, "notify_completed"));
  EXPECT_EQ(FileTask(id).Status, "completed");
  if (auto kept = weak_first.lock()) {
    EXPECT_TRUE(kept->WaitIdle(std::chrono::minutes(1)));
  }
}

TEST_F(PipelineTest, ShutdownCutsARunAndTheNextStartFailsIt) {
  auto p = OpenPipeline();
  ocrGate_.Close();
  auto r = p->SubmitPDFUploads(ctx_, {Upload("cut.pdf")});
  ASSERT_TRUE(r);
  ASSERT_TRUE(ocrGate_.WaitWaiting());
  auto queued = p->SubmitPDFUploads(ctx_, {Upload("queued.pdf")});
  ASSERT_TRUE(queued);
  r->push_back((*queued)[0]);
  EXPECT_TRUE(p->Shutdown(std::chrono::minutes(1)));
  for (const auto& t : *r) {
    EXPECT_NE(FileTask(t.ID).Status, "failed");  // left for the next start
    EXPECT_EQ(events_.Count(t.ID, "notify_failed"), 0);
  }
  // Next start of the application: a fresh owner.
  owner_ = std::make_shared<TaskOwner>();
  ocrGate_.Open();
  auto next = OpenPipeline();
  for (const auto& t : *r) {
    const PipelineTask cut = FileTask(t.ID);
    EXPECT_EQ(cut.Status, "failed");
    EXPECT_EQ(cut.Error, kInterruptedTaskError);
  }
  EXPECT_EQ(FileTask((*r)[0].ID).Steps[1].Status, "failed");  // the "ocr" step
  EXPECT_EQ(FileTask((*r)[1].ID).Steps[0].Status, "failed");  // still queued
  ASSERT_TRUE(next->RetryPipelineTask(ctx_, (*r)[0].ID));
  EXPECT_TRUE(events_.WaitStatus((*r)[0].ID, "notify_completed"));
}

}  // namespace
}  // namespace kelvanto::ingest::testing
