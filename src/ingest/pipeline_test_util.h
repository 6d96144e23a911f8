#pragma once
// A library in a temporary folder with a pipeline over fake document stages, and the
// events its notifier saw, for the ingestion tests.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/hash.h"
#include "ingest/pipeline.h"
#include "tests/support/temp_home.h"

namespace kelvanto::ingest::testing {

// Every task the notifier received, in order.
class Events {
 public:
  PipelineNotifier Notifier() {
    return [this](PipelineTask t) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(t));
      cv_.notify_all();
    };
  }
  // Waits until a task with the identifier reaches the status (false after a minute: the
  // bound only keeps a broken run from hanging the suite).
  bool WaitStatus(const std::string& id, const std::string& status) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& t : seen_) {
        if (t.ID == id && t.Status == status) return true;
      }
      return false;
    });
  }
  std::vector<PipelineTask> Of(const std::string& id) const {
    std::lock_guard lock(mu_);
    std::vector<PipelineTask> out;
    for (const auto& t : seen_) {
      if (t.ID == id) out.push_back(t);
    }
    return out;
  }
  int Count(const std::string& id, const std::string& status) const {
    int n = 0;
    for (const auto& t : Of(id)) n += t.Status == status;
    return n;
  }
  std::vector<int64_t> DistinctProgress(const std::string& id) const {
    std::vector<int64_t> out;
    for (const auto& t : Of(id)) {
      if (t.Status.starts_with("notify_")) continue;
      if (out.empty() || out.back() != t.Progress) out.push_back(t.Progress);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PipelineTask> seen_;
};

// A gate a fake stage waits at until the test opens it (or the run is cancelled).
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when the context ended first.
  bool Pass(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    std::stop_token st = ctx.StopToken();
    const bool ok = cv_.wait(lock, st, [&] { return open_; });
    --waiting_;
    return ok;
  }
  bool WaitWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = true;
  int waiting_ = 0;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = literature::Service::Open(dir_.path() / "kelvanto.db", dir_.path() / "doc");
    ASSERT_TRUE(lib) << lib.error().text();
    lib_ = *lib;
  }
  void TearDown() override {
    for (auto& p : pipelines_) EXPECT_TRUE(p->Shutdown(std::chrono::minutes(1)));
  }

  std::filesystem::path TasksPath() const { return dir_.path() / "tasks.json"; }

  // The fake stages: OCR text from the PDF bytes, Markdown with a heading, metadata with
  // `doi_`, and the paper stored from the Markdown.
  Stages FakeStages(std::shared_ptr<literature::Service> lib) {
    Stages s;
    s.callOCR = [this](const Context& ctx, const PipelineOptions& opts, const std::string& pdf) -> Result<OCRSubmission> {
      ocrCalls_++;
      {
        std::lock_guard lock(ocrTokensMu_);
        ocrTokens_.push_back(opts.OCRToken);
      }
      if (!ocrGate_.Pass(ctx)) return Err("context canceled");
      if (!ocrError_.empty()) return Err("{}", ocrError_);
      return OCRSubmission{.id = "ocr-" + std::filesystem::path(pdf).filename().string(),
                           .result_url = "http://127.0.0.1:9/result",
                           .raw = "  {\"code\":0}  "};
    };
    s.downloadOCRResult = [lib](const Context&, const PipelineOptions&, const PipelineTask& t) -> Result<OCRDownload> {
      const auto path = lib->FilesDir() / t.ID / "result.json";
      KV_TRY(base::WriteFile(path, "{}"));
      auto pdf = KV_TRY(base::ReadFile(t.FilePath));
      return OCRDownload{.result_path = path, .text = "OCR " + pdf};
    };
    s.generateMarkdown = [this](const Context&, const std::string& text, const PipelineTask&) -> Result<std::string> {
      if (!markdownError_.empty()) return Err("{}", markdownError_);
      return "# Title of " + text + "\n\nBody paragraph about sparse signals and sampling of " + text + ".\n";
    };
    s.extractMetadata = [this](const std::string& md) {
      return StageMetadata{.Title = md.substr(2, md.find('\n') - 2), .DOI = doi_};
    };
    s.upsertPaperFromMarkdown = [this, lib](const Context& ctx, const std::string& md,
                                            const PipelineTask& t) -> Result<literature::Paper> {
      auto p = lib->UpsertPaper(ctx, {.Title = md.substr(2, md.find('\n') - 2), .DOI = doi_,
                                      .ContentMarkdown = md, .FilePath = t.FilePath, .FileName = t.FileName,
                                      .FileHash = t.FileHash});
      if (p && afterUpsert_) afterUpsert_(*p);
      return p;
    };
    return s;
  }

  std::shared_ptr<Pipeline> OpenPipeline(std::shared_ptr<literature::Service> lib = nullptr,
                                         std::shared_ptr<TaskOwner> owner = nullptr, PipelineOptions options = {}) {
    if (!lib) lib = lib_;
    if (!owner) owner = owner_;
    // Filled member by member: g++ 12 at -O2 takes the strings of a braced temporary here
    // for uninitialised.
    PipelineConfig cfg;
    cfg.tasksPath = TasksPath();
    cfg.options = std::move(options);
    // The hook runs on the storing thread, after the event is recorded (for a stored change,
    // under the task lock).
    cfg.notifier = [this, record = events_.Notifier()](PipelineTask t) {
      record(t);
      if (onNotify_) onNotify_(t);
    };
    cfg.stages = FakeStages(lib);
    auto p = Pipeline::Open(lib, owner, std::move(cfg));
    pipelines_.push_back(p);
    return p;
  }

  static PDFUpload Upload(std::string name, std::string bytes = "%PDF-1.4 fake") {
    return {.FileName = std::move(name), .FileBytesBase64 = base::Base64Encode(bytes)};
  }

  std::vector<PipelineTask> FileTasks() {
    TaskStore store(lib_, owner_, TasksPath(), {});
    auto tasks = store.loadPipelineTasks();
    EXPECT_TRUE(tasks) << tasks.error().text();
    return tasks ? *tasks : std::vector<PipelineTask>{};
  }
  PipelineTask FileTask(const std::string& id) {
    for (auto& t : FileTasks()) {
      if (t.ID == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  kelvanto::testing::TempDir dir_;
  std::shared_ptr<literature::Service> lib_;
  std::shared_ptr<TaskOwner> owner_ = std::make_shared<TaskOwner>();
  Events events_;
  Gate ocrGate_;
  std::atomic<int> ocrCalls_{0};
  std::mutex ocrTokensMu_;
  std::vector<std::string> ocrTokens_;  // the OCR token each call was given
  std::function<void(const PipelineTask&)> onNotify_;
  std::string ocrError_, markdownError_, doi_;
  std::function<void(const literature::Paper&)> afterUpsert_;
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
  Context ctx_ = Context::Background();
};

}  // namespace kelvanto::ingest::testing
