// Submission, runners, retry and deletion of ingestion tasks.
#include "ingest/pipeline.h"

#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "ingest/front_matter.h"
#include "ingest/markdown_doc.h"
#include "ingest/metadata_heuristics.h"
#include "literature/paper.h"
#include "literature/sameness.h"
#include "literature/text.h"

namespace kelvanto::ingest {

namespace fs = std::filesystem;

namespace {

// The part after the last "/" or "\".
std::string BaseName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The part of the name from its last dot, lower-cased; empty without a dot.
std::string LowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLower(name.substr(dot));
}

// The hash and size of a file, each left alone when it cannot be read.
void FillFileFacts(PipelineTask& t) {
  if (t.FileHash.empty()) {
    if (auto bytes = base::ReadFile(t.FilePath)) t.FileHash = base::Sha256Hex(*bytes);
  }
  if (t.FileSize == 0) {
    std::error_code ec;
    const auto size = fs::file_size(t.FilePath, ec);
    if (!ec) t.FileSize = static_cast<int64_t>(size);
  }
}

// PDF readers look for the header within the first 1024 bytes: a byte-order mark, a line
// break or blanks that some programs write before it do not make the file something else.
constexpr size_t kPDFHeaderWindow = 1024;

// One upload that passed every check, ready to be stored.
struct CheckedUpload {
  std::string name, bytes;
};

Result<CheckedUpload> CheckUpload(const PDFUpload& u) {
  const std::string name = BaseName(base::TrimSpace(u.FileName));
  if (LowerExtension(name) != ".pdf") return Err("only PDF files are accepted: {}", name);
  std::string bytes;
  if (!base::Base64Decode(base::TrimSpace(u.FileBytesBase64), &bytes)) {
    return Err("decode {}: illegal base64 data", name);
  }
  if (bytes.empty()) return Err("empty PDF file: {}", name);
  // An HTML page or random bytes saved under a ".pdf" name would go to the OCR service and
  // become a paper.
  if (std::string_view(bytes).substr(0, kPDFHeaderWindow).find("%PDF-") == std::string_view::npos) {
    return Err("not a PDF file (no %PDF- header): {}", name);
  }
  return CheckedUpload{name, std::move(bytes)};
}

}  // namespace

Status DecodeJson(const base::Json& j, PDFUpload& u, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  for (auto [key, field] : {std::pair{"fileName", &u.FileName}, std::pair{"fileBytesBase64", &u.FileBytesBase64}}) {
    const base::Json* v = base::FindMember(j, key);
    if (v != nullptr && !v->is_null()) KV_TRY(base::DecodeJson(*v, *field, fmt::format("{}.{}", path, key)));
  }
  return Ok();
}

Pipeline::Pipeline(std::shared_ptr<literature::Service> lib, std::shared_ptr<TaskOwner> owner, PipelineConfig cfg)
    : lib_(std::move(lib)),
      owner_(std::move(owner)),
      opts_(normalizePipelineOptions(std::move(cfg.options))),
      stages_(std::move(cfg.stages)),
      store_(lib_, owner_, fs::path(base::TrimmedString(cfg.tasksPath.string())), std::move(cfg.notifier),
             std::move(cfg.now)),
      runCtx_(Context::Background()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  runCtx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Pipeline::~Pipeline() { cancel_(); }

std::shared_ptr<Pipeline> Pipeline::Open(std::shared_ptr<literature::Service> lib, std::shared_ptr<TaskOwner> owner,
                                         PipelineConfig cfg) {
  std::shared_ptr<Pipeline> p(new Pipeline(std::move(lib), std::move(owner), std::move(cfg)));
  p->owner_->SetCurrent(p);
  if (auto s = p->store_.recoverInterruptedPipelineTasks(Context::Background()); !s) {
    log::Warn().Err(s.error()).Msg("literature pipeline recovery failed");
  }
  return p;
}

Result<std::pair<std::optional<literature::Paper>, std::string>> Pipeline::findLockedPaperByFileHash(
    const Context& ctx, std::string_view raw) {
  const std::string hash = literature::NormalizeFileHash(raw);
  if (hash.empty()) return std::pair{std::optional<literature::Paper>(), std::string()};
  std::optional<literature::Paper> p = KV_TRY(lib_->FindPaperByAnyID(ctx, hash));
  if (!p || !p->Locked) return std::pair{std::optional<literature::Paper>(), std::string()};
  return std::pair{std::move(p), "通过文件散列值查找本地文献，散列值 " + hash + " 已存在且文献被锁定"};
}

Result<std::pair<std::optional<literature::Paper>, std::string>> Pipeline::findKeepingPaper(
    const Context& ctx, const PipelineTask& t, const std::string& markdown, const StageMetadata& meta) {
  // The paper as the store will be given it: the same fields, the body's text, the file. Every
  // page counts, a cover's too: whether a page is a cover is a guess, and an upload kept out on
  // a guess loses the words of a page of its own. A copy with a page more in front is no copy
  // the library already holds.
  const FrontMatterSplit split = splitMarkdownFrontMatter(markdown);
  base::Json metadata = base::Json::object();
  if (std::string mark = literature::PreprintMark(t.OCRResult); !mark.empty()) metadata["preprintMark"] = mark;
  const literature::Paper probe{
      .ID = t.PaperID,
      .Source = "local",
      .Title = base::IsBlank(meta.Title) ? fileNameWithoutExtension(t.FileName) : base::TrimmedString(meta.Title),
      .Authors = meta.Authors,
      .Journal = meta.Journal,
      .DOI = meta.DOI,
      .PublishedAt = meta.PublishedAt,
      .Abstract = meta.Abstract,
      .ContentText =
          literature::MarkdownToText(split.found ? std::string_view(split.body) : std::string_view(markdown)),
      .ContentMarkdown = markdown,
      .FileName = t.FileName,
      .FileHash = t.FileHash,
      .Metadata = std::move(metadata)};
  std::optional<literature::Paper> p = KV_TRY(lib_->FindKeepingPaper(ctx, probe));
  if (!p) return std::pair{std::optional<literature::Paper>(), std::string()};
  std::string error = p->Locked ? kLockedSkipPrefix + ("本地文献「" + p->Title + "」与此文件为同一文献且已被锁定")
                                : kDuplicateSkipPrefix + ("本地文献「" + p->Title + "」与此文件为同一文献，其正文包含此文件的正文");
  return std::pair{std::move(p), std::move(error)};
}

Result<std::vector<PipelineTask>> Pipeline::SubmitPDFUploads(const Context& ctx,
                                                             const std::vector<PDFUpload>& uploads) {
  if (!lib_->IsOpen()) return Err(literature::kNotReady);
  if (uploads.empty()) return Err("at least one PDF file is required");
  if (uploads.size() > kMaxUploadFiles) return Err("at most 20 PDF files can be uploaded at once");
  // A NUL byte would cut the name where the file system reads it: refused before any write.
  for (const PDFUpload& u : uploads) {
    if (u.FileName.find('\0') != std::string::npos) return Err("invalid file name: {}", base::Quote(u.FileName));
  }
  // Every file is checked before any is stored: a refused batch leaves nothing behind that
  // the user's second try would ingest again.
  std::vector<CheckedUpload> checked;
  checked.reserve(uploads.size());
  for (const PDFUpload& u : uploads) checked.push_back(KV_TRY(CheckUpload(u)));
  KV_TRY(store_.ensurePipelineFiles());
  std::vector<PipelineTask> out;
  for (const CheckedUpload& c : checked) out.push_back(KV_TRY(submitOne(ctx, c.name, c.bytes)));
  return out;
}

Result<PipelineTask> Pipeline::submitOne(const Context& ctx, const std::string& name, const std::string& bytes) {
  const std::string id = base::NewUUID();
  const std::string hash = base::Sha256Hex(bytes);
  auto [locked, reason] = KV_TRY(findLockedPaperByFileHash(ctx, hash));

  const fs::path dir = store_.FilesDir() / id;
  const fs::path path = dir / literature::FitFileName(name);
  Status stored = base::MkdirAll(dir, base::kDirMode);
  if (stored) stored = base::WriteFile(path, bytes, base::kFileMode);
  if (!stored) return Err("store {}: {}", name, literature::WithoutFolder(stored.error().text(), store_.FilesDir()));

  const std::string now = store_.Now();
  PipelineTask t{.ID = id,
                 .FileName = name,
                 .FileHash = hash,
                 .FileSize = static_cast<int64_t>(bytes.size()),
                 .Status = "pending",
                 .Stage = std::string(kStepQueued),
                 .CurrentStep = std::string(kStepQueued),
                 .Progress = 0,
                 .Steps = DefaultPipelineSteps(),
                 .FilePath = path.string(),
                 .CreatedAt = now,
                 .UpdatedAt = now};
  if (locked) {
    t.Status = "skipped";
    t.Stage = t.CurrentStep = kStepLocked;
    t.Progress = 100;
    t.PaperID = locked->ID;
    t.Error = kLockedSkipPrefix + reason;
    t.FinishedAt = t.UpdatedAt = now;
    markPipelineStepsSkippedByLock(t, now);
  }
  PipelineTask made = t;
  // Marked before it is stored: a recovery by a library opened in between must not take the
  // pending task for one an earlier run left behind.
  if (!locked) owner_->MarkActive(id);
  if (auto s = store_.upsertPipelineTask(ctx, t); !s) {
    if (!locked) owner_->ClearActive(id);
    return std::unexpected(s.error());
  }
  if (locked) {
    store_.emitPipelineNotification(true, t);
  } else {
    spawnRunner(id);
  }
  return made;
}

void Pipeline::StartPipelineTask(std::string_view raw) {
  const std::string id = base::TrimmedString(raw);
  if (!owner_->MarkActive(id)) {
    if (!id.empty()) log::Info().Str("taskID", id).Msg("literature pipeline task already active; duplicate start skipped");
    return;
  }
  spawnRunner(id);
}

void Pipeline::spawnRunner(const std::string& id) {
  {
    std::lock_guard lock(runMu_);
    ++running_;
  }
  // Detached: the runner holds its Pipeline, and Shutdown bounds its wait by the count.
  std::thread([self = shared_from_this(), id] {
    self->runPipelineTask(id);
    std::lock_guard lock(self->runMu_);
    --self->running_;
    self->runCv_.notify_all();
  }).detach();
}

void Pipeline::runPipelineTask(const std::string& id) {
  log::Info().Str("taskID", id).Msg("literature pipeline queued");
  const auto queued = std::chrono::steady_clock::now();
  if (!owner_->AcquirePipeline(runCtx_.StopToken())) {
    // Shut down while waiting: the task stays as stored and the next start recovers it.
    owner_->ClearActive(id);
    log::Info().Str("taskID", id).Msg("literature pipeline runner cancelled before start");
    return;
  }
  log::Info()
      .Str("taskID", id)
      .Dur("queueWait", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - queued).count())
      .Msg("literature pipeline runner acquired");
  // A library opened since this task was queued (a settings save, a sign-in) runs it with
  // its own settings and stages.
  std::shared_ptr<Pipeline> target = owner_->Current();
  if (!target || target->runCtx_.Done()) target = shared_from_this();
  if (target.get() != this) log::Info().Str("taskID", id).Msg("literature pipeline task runs with the current settings");
  std::string fault;
  try {
    target->runLocked(id);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  owner_->ReleasePipeline();
  // Before the mark is cleared: a retry deferred to this moment must find the failure stored.
  if (!fault.empty()) target->recoverPipelineTaskPanic(id, fault);
  owner_->ClearActive(id);
}

void Pipeline::runLocked(const std::string& id) {
  auto loaded = store_.loadPipelineTask(id);
  if (!loaded) {
    log::Warn().Err(loaded.error()).Str("taskID", id).Msg("literature pipeline task load failed");
    return;
  }
  PipelineTask t = *loaded;
  const Status s = processPipeline(runCtx_, t);
  if (s) return;
  if (runCtx_.Done()) {
    // Cut short by shutdown: the stores may be closing, so the task is left for recovery.
    log::Info().Str("taskID", id).Err(s.error()).Msg("literature pipeline cancelled at shutdown");
    return;
  }
  PipelineTask failed = store_.loadPipelineTask(id).value_or(*loaded);
  const std::string now = store_.Now();
  failed.Error = s.error().text();
  failed.Status = "failed";
  failed.FinishedAt = now;
  failPipelineTaskStep(failed, failed.Error, now);
  (void)store_.upsertPipelineTask(Context::Background(), failed);
  store_.emitPipelineNotification(false, failed);
}

void Pipeline::recoverPipelineTaskPanic(const std::string& id, const std::string& fault) {
  const std::string message = "任务执行异常中断：" + fault;
  log::Error().Str("panic", fault).Str("taskID", id).Msg("literature pipeline panic recovered");
  auto loaded = store_.loadPipelineTask(id);
  if (!loaded) {
    log::Warn().Err(loaded.error()).Str("taskID", id).Msg("literature pipeline panic task load failed");
    return;
  }
  PipelineTask t = std::move(*loaded);
  const std::string now = store_.Now();
  t.Error = message;
  t.Status = "failed";
  t.FinishedAt = now;
  failPipelineTaskStep(t, message, now);
  if (auto s = store_.upsertPipelineTask(Context::Background(), t); !s) {
    log::Warn().Err(s.error()).Str("taskID", id).Msg("literature pipeline panic task update failed");
    return;
  }
  store_.emitPipelineNotification(false, t);
}

Result<PipelineTask> Pipeline::RetryPipelineTask(const Context& ctx, std::string_view raw) {
  const std::string id = base::TrimmedString(raw);
  if (id.empty()) return Err("task id is required");
  PipelineTask t = KV_TRY(store_.loadPipelineTask(id));
  if (t.Status != "failed") return Err("only failed tasks can be retried");
  if (base::IsBlank(t.FilePath)) return Err("task file path is empty");
  struct stat st {};
  if (::stat(t.FilePath.c_str(), &st) != 0) {
    return Wrap(base::ErrnoError("stat", t.FilePath, errno), "source PDF missing");
  }
  t.Status = "pending";
  t.Stage = t.CurrentStep = kStepQueued;
  t.Progress = 0;
  t.Steps = DefaultPipelineSteps();
  for (std::string* s : {&t.Error, &t.ResultURL, &t.ResultPath, &t.OCRResult, &t.MarkdownPath, &t.PaperID,
                         &t.StartedAt, &t.FinishedAt}) {
    s->clear();
  }
  FillFileFacts(t);
  // Claimed before the store, for the recovery of a library opened in between. When the
  // failed run has not ended yet, the new runner starts as soon as it has.
  TaskOwner* owner = owner_.get();
  const bool claimed = owner->MarkActiveOrDefer(t.ID, [weak = weak_from_this(), owner, id = t.ID] {
    if (auto self = weak.lock()) {
      self->spawnRunner(id);
    } else {
      owner->ClearActive(id);
    }
  });
  if (auto s = store_.upsertPipelineTask(ctx, t); !s) {
    if (claimed) {
      owner->ClearActive(t.ID);
    } else {
      owner->CancelDeferred(t.ID);
    }
    return std::unexpected(s.error());
  }
  if (claimed) spawnRunner(t.ID);
  return t;
}

Status Pipeline::DeletePipelineTask(const Context& ctx, std::string_view raw) {
  const std::string id = base::TrimmedString(raw);
  if (id.empty()) return Err("task id is required");
  if (auto t = store_.loadPipelineTask(id); t && !taskDeletable(t->Status)) {
    return Err("only completed or failed tasks can be deleted");
  }
  return store_.removePipelineTask(ctx, id);
}

bool Pipeline::Shutdown(std::chrono::nanoseconds wait) {
  cancel_();
  return WaitIdle(wait);
}

bool Pipeline::WaitIdle(std::chrono::nanoseconds wait) {
  std::unique_lock lock(runMu_);
  return runCv_.wait_for(lock, wait, [this] { return running_ == 0; });
}

}  // namespace kelvanto::ingest
