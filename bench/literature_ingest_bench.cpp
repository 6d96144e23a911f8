// PDF ingestion: the task file when it holds 500 tasks of 100 KB OCR text each, and 20 PDFs
// taken end to end through a real library with instant document stages.
//
//   literature_ingest_bench 2>/dev/null   (the pipeline logs to stderr)
//
// Benchmarks:
//   BM_TaskFileUpsert         one stored change of a finished task (the list rewritten and
//                             renamed, the mirror row written; the ended tasks' OCR text lies
//                             beside the file); counter file_MB, the array's size
//   BM_TaskFileUpsertRunning  one stored change of a task under way, its 100 KB OCR text in
//                             the array
//   BM_TaskFileLoad           the whole list, as the task list reads it (decoded again only
//                             when the file was replaced by another writer)
//   BM_EndToEnd20             20 uploads until every task completed; counter task_ms per task
//   BM_TaskEventBytes         5 PDFs of 1 MiB OCR text each, ingested; counter event_KB_per_pdf,
//                             the "literature:task" payloads the page receives per PDF
//
// Figures (8 cores shared with other builds, release build): one stored change at 500 tasks
// took 2677 ms (2549 ms CPU) with the whole 50 MB array read and rewritten, and a load 1038 ms.
// With the ended tasks' text beside the file the array is 0.57 MB and a stored change takes
// 12-16 ms of CPU; its wall time, mostly the two fsyncs of the atomic replace, was 29-46 ms
// at a load average near 20 and 56-64 ms near 25.
// Task events per PDF of 1 MiB OCR text: 15,600 KB while every stored step's event carried the
// text (15 steps), 24.2 KB without it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "ingest/pipeline.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 500;
constexpr size_t kOCRBytes = 100 * 1024;

std::string OCRText(int seed) {
  std::string s;
  s.reserve(kOCRBytes);
  const std::string line = "Sampling sparse signals, section " + std::to_string(seed) + ": 稀疏信号的自适应采样。\n";
  while (s.size() + line.size() < kOCRBytes) s += line;
  return s;
}

// A library in a temporary folder whose task file holds kTasks finished tasks.
struct BigTaskFile {
  BigTaskFile() {
    lib = literature::Service::Open(dir.path() / "kelvanto.db", dir.path() / "doc").value();
    store = std::make_unique<ingest::TaskStore>(lib, std::make_shared<ingest::TaskOwner>(), dir.path() / "tasks.json",
                                                ingest::PipelineNotifier{});
    std::vector<ingest::PipelineTask> tasks;
    for (int i = 0; i < kTasks; ++i) {
      ingest::PipelineTask t{.ID = "task-" + std::to_string(i), .FileName = "paper.pdf", .Status = "completed",
                             .Progress = 100, .Steps = ingest::DefaultPipelineSteps(), .FilePath = "/x/paper.pdf",
                             .OCRResult = OCRText(i), .CreatedAt = "2026-01-01T00:00:00+08:00",
                             .UpdatedAt = "2026-01-01T00:00:00+08:00"};
      tasks.push_back(std::move(t));
    }
    if (!store->savePipelineTasks(tasks)) std::abort();
  }
  kelvanto::testing::TempDir dir;
  std::shared_ptr<literature::Service> lib;
  std::unique_ptr<ingest::TaskStore> store;
};

}  // namespace

namespace {

BigTaskFile& Fixture() {
  static BigTaskFile f;
  return f;
}

void BM_TaskFileUpsert(benchmark::State& state) {
  BigTaskFile& f = Fixture();
  ingest::PipelineTask t = f.store->loadPipelineTask("task-250").value();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    t.Progress = t.Progress == 100 ? 99 : 100;
    if (!f.store->upsertPipelineTask(ctx, t)) state.SkipWithError("upsert failed");
  }
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(f.dir.path() / "tasks.json")) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TaskFileUpsert)->Unit(benchmark::kMillisecond);

void BM_TaskFileUpsertRunning(benchmark::State& state) {
  BigTaskFile& f = Fixture();
  ingest::PipelineTask t{.ID = "task-running", .FileName = "paper.pdf", .Status = "indexing", .Progress = 68,
                         .Steps = ingest::DefaultPipelineSteps(), .FilePath = "/x/paper.pdf",
                         .OCRResult = OCRText(kTasks)};
  const Context ctx = Context::Background();
  for (auto _ : state) {
    t.Progress = t.Progress == 68 ? 72 : 68;
    if (!f.store->upsertPipelineTask(ctx, t)) state.SkipWithError("upsert failed");
  }
}
BENCHMARK(BM_TaskFileUpsertRunning)->Unit(benchmark::kMillisecond);

void BM_TaskFileLoad(benchmark::State& state) {
  BigTaskFile& f = Fixture();
  for (auto _ : state) {
    auto tasks = f.store->loadPipelineTasks();
    if (!tasks || tasks->size() < kTasks) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_TaskFileLoad)->Unit(benchmark::kMillisecond);

// Instant stages: the OCR text is the file name and `ocr_bytes` of text, the Markdown a
// heading over it.
ingest::Stages InstantStages(std::shared_ptr<literature::Service> lib, size_t ocr_bytes = 8000) {
  ingest::Stages s;
  s.callOCR = [](const Context&, const ingest::PipelineOptions&, const std::string&) -> Result<ingest::OCRSubmission> {
    return ingest::OCRSubmission{.id = "o", .result_url = "http://127.0.0.1:9/r", .raw = "{}"};
  };
  s.downloadOCRResult = [ocr_bytes](const Context&, const ingest::PipelineOptions&,
                                    const ingest::PipelineTask& t) -> Result<ingest::OCRDownload> {
    std::string text = t.FileName + " ";
    const std::string chunk = OCRText(static_cast<int>(t.FileName.size()));
    while (text.size() < ocr_bytes) text += chunk;
    text.resize(ocr_bytes);
    return ingest::OCRDownload{.result_path = {}, .text = std::move(text)};
  };
  s.generateMarkdown = [](const Context&, const std::string& text, const ingest::PipelineTask& t) -> Result<std::string> {
    return "# " + t.FileName + "\n\n## Method\n\n" + text + "\n";
  };
  s.extractMetadata = [](const std::string&) { return ingest::StageMetadata{}; };
  s.upsertPaperFromMarkdown = [lib](const Context& ctx, const std::string& md, const ingest::PipelineTask& t) {
    return lib->UpsertPaper(ctx, {.Title = t.FileName, .ContentMarkdown = md, .FileName = t.FileName});
  };
  return s;
}

// A pipeline with instant stages over a fresh library, counting completed tasks. `on_event`
// sees every notifier call first, under the counter's lock.
class InstantRun {
 public:
  explicit InstantRun(size_t ocr_bytes, std::function<void(const ingest::PipelineTask&)> on_event = {})
      : lib_(literature::Service::Open(dir_.path() / "kelvanto.db", dir_.path() / "doc").value()),
        on_event_(std::move(on_event)),
        pipeline_(ingest::Pipeline::Open(lib_, std::make_shared<ingest::TaskOwner>(),
                                         {.tasksPath = dir_.path() / "tasks.json",
                                          .notifier =
                                              [this](ingest::PipelineTask t) {
                                                std::lock_guard lock(mu_);
                                                if (on_event_) on_event_(t);
                                                if (t.Status != ingest::kNotifyCompleted) return;
                                                ++done_;
                                                cv_.notify_all();
                                              },
                                          .stages = InstantStages(lib_, ocr_bytes)})) {}
  InstantRun(const InstantRun&) = delete;
  InstantRun& operator=(const InstantRun&) = delete;

  // `n` small distinct PDFs, named paper-<i>.pdf.
  static std::vector<ingest::PDFUpload> Uploads(int n) {
    std::vector<ingest::PDFUpload> uploads;
    for (int i = 0; i < n; ++i) {
      uploads.push_back({.FileName = "paper-" + std::to_string(i) + ".pdf",
                         .FileBytesBase64 = base::Base64Encode("%PDF-1.4 " + std::to_string(i))});
    }
    return uploads;
  }
  bool Submit(const std::vector<ingest::PDFUpload>& uploads) {
    return static_cast<bool>(pipeline_->SubmitPDFUploads(Context::Background(), uploads));
  }
  void WaitCompleted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ == n; });
  }
  // Waits for the workers, then stops the pipeline.
  void Close() {
    if (!pipeline_) return;
    pipeline_->WaitIdle(std::chrono::minutes(1));
    pipeline_.reset();
  }
  ~InstantRun() { Close(); }

 private:
  kelvanto::testing::TempDir dir_;
  std::shared_ptr<literature::Service> lib_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
  std::function<void(const ingest::PipelineTask&)> on_event_;
  std::shared_ptr<ingest::Pipeline> pipeline_;
};

void BM_EndToEnd20(benchmark::State& state) {
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    InstantRun run(8000);
    const auto uploads = InstantRun::Uploads(20);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!run.Submit(uploads)) state.SkipWithError("submit failed");
    run.WaitCompleted(20);
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    run.Close();
    state.ResumeTiming();
  }
  state.counters["task_ms"] = total_ms / (20.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EndToEnd20)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TaskEventBytes(benchmark::State& state) {
  constexpr int kPDFs = 5;
  double bytes = 0;
  for (auto _ : state) {
    // What the application sends the page for each notifier call: the task as JSON.
    InstantRun run(1 << 20, [&](const ingest::PipelineTask& t) {
      bytes += static_cast<double>(base::DumpJson(base::Json(t)).size());
    });
    if (!run.Submit(InstantRun::Uploads(kPDFs))) state.SkipWithError("submit failed");
    run.WaitCompleted(kPDFs);
    run.Close();
  }
  state.counters["event_KB_per_pdf"] = bytes / 1024.0 / (kPDFs * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TaskEventBytes)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
