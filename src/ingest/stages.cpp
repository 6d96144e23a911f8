// The stage sequence of one task and the per-paper index builders.
#include <sys/stat.h>

#include <cmath>
#include <set>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"
#include "ingest/ocr_text.h"
#include "ingest/pipeline.h"
#include "literature/vector_store_index.h"
#include "literature/text.h"

namespace kelvanto::ingest {

namespace fs = std::filesystem;

namespace {

// "paper.pdf" → "paper.md"; a name without an extension gains ".md". Named after the stored
// PDF, whose name fits.
std::string MarkdownFileName(std::string_view original) {
  // The last dot decides, so "a.v2.pdf" gives "a.v2.md": just the final extension is swapped and
  // earlier dots stay part of the name.
  const std::string name = literature::FitFileName(original);
  const size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ".md";
}

}  // namespace

// Builds a vector from hashes alone, with no service call: each token adds +1 or -1 to one
// position picked by its SHA-256. The same text and dimension give the same vector, and repeated
// tokens add up in the same place. IndexPaperVectors uses it when the index has no embedder.
std::vector<float> deterministicEmbedding(std::string_view text, int dimension) {
  static const base::Regex kToken = base::Regex::MustCompile(R"([\p{L}\p{N}_-]+)");
  // A zero or negative dimension falls back to 1536; this also keeps the modulo below from
  // dividing by zero.
  if (dimension <= 0) dimension = 1536;
  std::vector<float> v(static_cast<size_t>(dimension), 0.0f);
  std::vector<std::string> tokens = kToken.FindAll(base::ToLower(text));
  // Text without a letter, digit, underscore or hyphen, such as "?!", yields no tokens. It is then
  // hashed whole, so the vector still gets one non-zero entry.
  if (tokens.empty()) tokens.emplace_back(text);
  for (const std::string& token : tokens) {
    const std::string d = base::Sha256Raw(token);
    // Goes through unsigned char because a plain char may be signed, and a byte such as 0xF0 would
    // then turn negative and spoil the shift and the modulo.
    const auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d[i])); };
    // Two digest bytes form a number from 0 to 65535. Bytes 0x12 and 0x34 give 4660, which with
    // dimension 1536 lands at position 52. Positions from 65536 up could never be hit.
    const size_t pos = ((b(0) << 8) | b(1)) % static_cast<unsigned>(dimension);
    // The lowest bit of the third byte picks the sign, independently of the position, so two
    // tokens that collide may cancel out instead of always piling up.
    v[pos] += (b(2) & 1U) ? -1.0f : 1.0f;
  }
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum != 0) {
    const float n = static_cast<float>(tokens.size());
    for (float& x : v) x /= n;
  }
  return v;
}

// An empty result means vectors can be made; otherwise the text is the note shown on the skipped
// step. The index pointer is taken once, so both tests judge the same index even if another one is
// installed meanwhile.
std::string Pipeline::vectorSkipNote() const {
  const std::shared_ptr<literature::VectorIndex> index = lib_->CurrentVectorIndex();
  if (literature::CanEmbed(index)) return "";
  return index ? kVectorSkippedNoKey : kVectorSkippedOff;
}

// The pipeline's way into IndexPaperVectors, with a duplicate check in front. A duplicate returns
// Ok, so the caller marks the vector step "done" although no points were written. A failed look-up
// is returned as an error and nothing is indexed.
Status Pipeline::rebuildVectorForPaper(const Context& ctx, const literature::Paper& p) {
  // A paper that replaced others is the live copy and needs its points (theirs were deleted);
  // only a paper another live paper keeps out is left out.
  if (auto keeper = KV_TRY(lib_->FindKeepingPaper(ctx, p))) {
    log::Info()
        .Str("paperID", p.ID)
        .Str("duplicatePaperID", keeper->ID)
        .Str("doi", p.DOI)
        .Msg("literature vector index rebuild skipped for duplicate paper");
    return Ok();
  }
  return IndexPaperVectors(ctx, p);
}

// Makes one point per stored chunk of the paper. It reads the chunks back from the library by
// paper ID, so the paper must be stored before this runs. Unlike rebuildVectorForPaper it does not
// ask whether another paper keeps this one out.
Status Pipeline::IndexPaperVectors(const Context& ctx, const literature::Paper& p) {
  // The cast gives null both when there is no index and when the index is of another kind. Either
  // case, like vectors that cannot be embedded, returns Ok with nothing written, so Ok alone does
  // not prove that points exist.
  auto index = std::dynamic_pointer_cast<literature::VectorStoreIndex>(lib_->CurrentVectorIndex());
  if (!index || !vectorSkipNote().empty()) return Ok();
  const std::vector<literature::PaperChunk> chunks = KV_TRY(lib_->PaperChunkTexts(ctx, p.ID));
  std::vector<std::vector<float>> vectors;
  if (index->Embedder()) {
    // A paper has hundreds of chunks: they go to the service in batches, not one call each.
    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const literature::PaperChunk& c : chunks) texts.push_back(c.Text);
    vectors = KV_TRY(index->Embedder()->EmbedBatch(ctx, texts, index->EmbeddingModel()));
  } else {
    for (const literature::PaperChunk& c : chunks) vectors.push_back(deterministicEmbedding(c.Text, index->Dimension()));
  }
  // Text i, vector i and chunk i belong together, so both branches above must keep the chunk
  // order. The chunk ID is the point's ID: if an upsert fails halfway, the earlier points stay,
  // and a repeated run addresses them by the same IDs.
  for (size_t i = 0; i < chunks.size(); ++i) {
    const literature::PaperChunk& c = chunks[i];
    KV_TRY(index->Upsert(ctx, c.ID, vectors[i], {{"chunk_id", c.ID}, {"paper_id", p.ID}, {"title", p.Title}}));
  }
  return Ok();
}

// Makes a paper's missing points outside a task run; StartPendingVectorPoints calls it after
// checking that vectors are on.
Status Pipeline::MakeRestoredVectors(const Context& ctx, const literature::Paper& p) {
  // The caller's context, ended as well by this pipeline's Shutdown: the embeddings service may
  // hold a request for minutes, and a stop never waits for it (the mark stays for the next start).
  auto [call, cancel] = ctx.WithCancel();
  // If the pipeline was already stopped, the callback runs at once, inside this constructor. It is
  // declared after `cancel` and so is destroyed first, which unregisters it before the context it
  // cancels goes away.
  std::stop_callback stop_with_pipeline(runCtx_.StopToken(), cancel);
  // An error or a cancelled call returns here, before the library is told that the points were
  // made. Swapping this with the next line would clear the mark of a paper that still lacks
  // points.
  KV_TRY(IndexPaperVectors(call, p));
  return lib_->VectorPointsMade(call, p.ID);
}

// Fills in missing vector points in the background. It gathers papers from two sources, those the
// library lists as awaiting points and those whose stored chunks have no point in the index, and
// then makes the points paper by paper. Failures are logged and the next paper is tried; the
// caller gets no result.
void Pipeline::StartPendingVectorPoints() {
  {
    std::lock_guard lock(runMu_);
    // Counted before the thread exists. Counting inside the thread would leave a gap in which
    // Shutdown sees nothing running and returns while this work is about to start.
    ++running_;
  }
  // Detached like a task's runner, and counted, so Shutdown waits for it.
  std::thread([self = shared_from_this()] {
    // The reference stays valid because the thread's own `self` pointer keeps the pipeline, and
    // with it runCtx_, alive until the lambda ends.
    const Context& ctx = self->runCtx_;
    // Without vectors nothing can be made: a Restore's mark stays for a start that has them.
    const bool vectors_on = self->vectorSkipNote().empty();
    Result<std::vector<literature::Paper>> papers =
        vectors_on ? self->lib_->PapersAwaitingVectorPoints(ctx) : std::vector<literature::Paper>{};
    if (!papers) log::Warn().Err(papers.error()).Msg("literature restored papers' vector points: list failed");
    // Repaired from what is stored, not only from the mark: a paper restored by an earlier
    // version, or stored while vectors were off or failing, lacks points without any mark.
    auto index = std::dynamic_pointer_cast<literature::VectorStoreIndex>(self->lib_->CurrentVectorIndex());
    if (papers && index && vectors_on) {
      // Papers already on the list are remembered by ID, so the scan below does not add them a
      // second time and embed their chunks twice.
      std::set<std::string> listed;
      for (const literature::Paper& p : *papers) listed.insert(p.ID);
      auto chunks = self->lib_->LocalPaperChunkIDs(ctx);
      if (!chunks) log::Warn().Err(chunks.error()).Msg("literature papers' vector points: list failed");
      // A failed listing was logged above; the loop then walks an empty value, and the papers from
      // the first list are still handled.
      for (const auto& [id, chunk_ids] : chunks ? *chunks : decltype(chunks)::value_type{}) {
        if (ctx.Done()) break;
        if (listed.contains(id)) continue;
        auto missing = index->MissingPoints(chunk_ids);
        if (!missing) {
          log::Warn().Err(missing.error()).Str("paperID", id).Msg("literature paper's vector points: look-up failed");
          continue;
        }
        if (missing->empty()) continue;
        // The look-up has two layers, the call's result and an optional paper. A paper deleted
        // since its chunks were listed gives an empty optional and is dropped without a message.
        if (auto p = self->lib_->GetPaper(ctx, id); p && *p) papers->push_back(std::move(**p));
      }
    }
    for (const literature::Paper& p : papers ? *papers : std::vector<literature::Paper>{}) {
      // Checked between papers, so a stop ends the work after the current one; papers not reached
      // are left for a later start.
      if (self->runCtx_.Done()) break;
      if (auto s = self->MakeRestoredVectors(self->runCtx_, p); !s) {
        log::Warn().Err(s.error()).Str("paperID", p.ID).Msg("literature paper's missing vector points not made");
      } else {
        log::Info().Str("paperID", p.ID).Msg("literature paper's missing vector points made");
      }
    }
    // The count drops and the waiters are woken under the same lock that guards running_, so a
    // waiter cannot miss the change. The lock is released before the captured `self` goes, so the
    // mutex outlives it.
    std::lock_guard lock(self->runMu_);
    --self->running_;
    self->runCv_.notify_all();
  }).detach();
}

// Ends a task whose paper is stored but whose tree or vector index failed. An empty message means
// that builder did not fail, and at least one must be set. It records the failure and notifies by
// itself, then returns Ok, so processPipeline's caller does not see this as an error.
Status Pipeline::failIndexing(const Context& ctx, PipelineTask& t, const std::string& tree_msg,
                              const std::string& vector_msg) {
  std::vector<std::string> kept;
  if (!tree_msg.empty()) kept.push_back(tree_msg);
  if (!vector_msg.empty()) kept.push_back(vector_msg);
  const std::string now = store_.Now();
  t.Error = base::Join(kept, "; ");
  t.Status = "failed";
  t.FinishedAt = now;
  // Steps are searched in table order. After a tree failure the tree step is still "running" and
  // is found first, even though CurrentStep has moved on to the vector step; after a vector
  // failure alone, the tree step is "done" and the vector step is taken.
  failPipelineTaskStep(t, t.Error, now);
  // With both builders failed the tree step took the joined text; the vector step, still
  // "running", would otherwise read as work in progress on a finished task.
  if (!vector_msg.empty()) {
    for (TaskStage& s : t.Steps) {
      if (s.Key == kStepVector && s.Status == "running") {
        s.Status = "failed";
        s.EndedAt = now;
        s.Error = vector_msg;
      }
    }
  }
  (void)store_.upsertPipelineTask(ctx, t);
  store_.emitPipelineNotification(false, t);
  return Ok();
}

// Runs one task from PDF to indexed paper: OCR, Markdown, metadata, duplicate check, storing the
// paper, tree index, vector index. An error before the index steps returns at once, with the task
// left at the step it had reached. A failed index builder is only noted, and failIndexing ends the
// task after both had their turn.
Status Pipeline::processPipeline(const Context& ctx, PipelineTask& t) {
  const auto start = std::chrono::steady_clock::now();
  // Step updates are for display, so their result is dropped and a failed one does not stop the
  // run. The task upserts between stages go through KV_TRY and do stop it.
  const auto step = [&](std::string_view key, std::string_view status, int64_t progress) {
    (void)store_.updatePipelineStep(ctx, &t, key, status, progress, "");
  };
  log::Info().Str("taskID", t.ID).Str("file", t.FileName).Str("pdfPath", t.FilePath).Msg("literature pipeline start");
  {
    struct stat st {};
    if (::stat(t.FilePath.c_str(), &st) != 0) {
      return Wrap(base::ErrnoError("stat", t.FilePath, errno), "pdf file missing");
    }
  }
  // Start time, hash and size are filled in only where absent, so a repeated run keeps the first
  // values. An unreadable file or size is no error here and leaves the field as it was.
  if (t.StartedAt.empty()) t.StartedAt = store_.Now();
  if (t.FileHash.empty()) {
    if (auto bytes = base::ReadFile(t.FilePath)) t.FileHash = base::Sha256Hex(*bytes);
  }
  if (t.FileSize == 0) {
    std::error_code ec;
    if (auto size = fs::file_size(t.FilePath, ec); !ec) t.FileSize = static_cast<int64_t>(size);
  }

  step(kStepQueued, "done", 5);
  t.Stage = t.CurrentStep = kStepOCR;
  t.Status = "ocr_processing";
  t.Progress = 10;
  // Saved before the OCR call, so the stored task already shows the stage while the service works.
  KV_TRY(store_.upsertPipelineTask(ctx, t));
  step(kStepOCR, "running", 10);

  auto submitted = stages_.callOCR(ctx, opts_, t.FilePath);
  if (!submitted) return Wrap(submitted.error(), "ocr");
  log::Info()
      .Str("taskID", t.ID)
      .Str("file", t.FileName)
      .Str("ocrID", submitted->id)
      .Str("resultURL", submitted->result_url)
      .Msg("literature ocr submitted");
  t.OCRID = submitted->id;
  t.ResultURL = submitted->result_url;
  // For now this holds the service's raw reply; the recognised text replaces it once the result is
  // downloaded.
  t.OCRResult = base::TrimmedString(submitted->raw);
  t.Status = "ocr_done";
  t.Progress = 25;
  KV_TRY(store_.upsertPipelineTask(ctx, t));

  auto downloaded = stages_.downloadOCRResult(ctx, opts_, t);
  if (!downloaded) return Wrap(downloaded.error(), "download ocr result");
  log::Info()
      .Str("taskID", t.ID)
      .Str("file", t.FileName)
      .Str("resultPath", downloaded->result_path.string())
      .Int("ocrRunes", static_cast<int64_t>(base::RuneCount(downloaded->text)))
      .Msg("literature ocr result downloaded");
  t.ResultPath = downloaded->result_path.string();
  t.OCRResult = std::move(downloaded->text);
  std::string ocr_note;
  // The size is taken before CutPaperText shortens the text in place. The note gives whole MiB,
  // rounded down: 12582912 bytes shifted by 20 is 12.
  if (const size_t whole = t.OCRResult.size(); CutPaperText(t.OCRResult)) {
    ocr_note = fmt::format(kOCRTextCutNote, whole >> 20, kPaperTextMaxBytes >> 20);
    log::Warn()
        .Str("taskID", t.ID)
        .Str("file", t.FileName)
        .Int("ocrBytes", static_cast<int64_t>(whole))
        .Int("keptBytes", static_cast<int64_t>(t.OCRResult.size()))
        .Msg("literature ocr text cut to the paper text bound");
  }
  t.Progress = 35;
  KV_TRY(store_.upsertPipelineTask(ctx, t));
  (void)store_.updatePipelineStep(ctx, &t, kStepOCR, "done", 35, ocr_note);

  t.Status = "markdown_processing";
  step(kStepMarkdown, "running", 45);
  const auto md_start = std::chrono::steady_clock::now();
  auto markdown = stages_.generateMarkdown(ctx, t.OCRResult, t);
  if (!markdown) return Wrap(markdown.error(), "markdown");
  log::Info()
      .Str("taskID", t.ID)
      .Str("file", t.FileName)
      .Int("markdownRunes", static_cast<int64_t>(base::RuneCount(*markdown)))
      .Dur("duration", MillisSince(md_start))
      .Msg("literature markdown generated");
  // The task ID is part of the path, so two uploads both named "paper.pdf" do not overwrite each
  // other's Markdown.
  const fs::path md_path = store_.FilesDir() / t.ID / MarkdownFileName(t.FileName);
  KV_TRY(base::MkdirAll(md_path.parent_path(), base::kDirMode));
  KV_TRY(base::WriteFileAtomic(md_path, *markdown, base::kFileMode));
  log::Info().Str("taskID", t.ID).Str("file", t.FileName).Str("markdownPath", md_path.string()).Msg("literature markdown saved");
  // Recorded after the write succeeded, so a failed write does not leave the task pointing to a
  // file that was never finished.
  t.MarkdownPath = md_path.string();
  t.Status = "markdown_generated";
  t.Progress = 60;
  KV_TRY(store_.upsertPipelineTask(ctx, t));
  step(kStepMarkdown, "done", 60);

  t.Status = "metadata_extracting";
  step(kStepMetadata, "running", 64);
  const StageMetadata meta = stages_.extractMetadata(*markdown);
  log::Info()
      .Str("taskID", t.ID)
      .Str("file", t.FileName)
      .Str("title", meta.Title)
      .Str("doi", meta.DOI)
      .Str("keywords", meta.Keywords)
      .Str("publisher", meta.Publisher)
      .Str("publishedAt", meta.PublishedAt)
      .Msg("literature markdown metadata extracted");
  step(kStepMetadata, "done", 68);

  // A run of a task that stored its paper before (a Retry of one cut in its index steps)
  // stores it again in place: the upload is one paper, never a second copy replacing the first.
  t.PaperID = KV_TRY(lib_->PaperStoredByTask(ctx, t.ID)).value_or("");
  // Asked before anything is stored. A match ends the task with the kept paper's ID, and the new
  // text never reaches the library or the indexes.
  auto [kept, why] = KV_TRY(findKeepingPaper(ctx, t, *markdown, meta));
  if (kept) {
    const std::string now = store_.Now();
    t.Status = "skipped";
    // "locked" is the stage for both reasons, a locked paper and a more complete duplicate. The
    // text placed on the skipped steps tells them apart, chosen by kept->Locked.
    t.Stage = t.CurrentStep = kStepLocked;
    t.Progress = 100;
    t.PaperID = kept->ID;
    t.Error = why;
    // Must be set before the steps are marked, because the marking takes its times from FinishedAt
    // when there is one.
    t.FinishedAt = t.UpdatedAt = now;
    markPipelineSearchStepsSkippedByLock(t, now, kept->Locked ? kLockedSkipError : kDuplicateSkipError);
    KV_TRY(store_.upsertPipelineTask(ctx, t));
    log::Info()
        .Str("taskID", t.ID)
        .Str("file", t.FileName)
        .Str("paperID", kept->ID)
        .Bool("locked", kept->Locked)
        .Str("doi", meta.DOI)
        .Dur("duration", MillisSince(start))
        .Msg("literature pipeline skipped before search indexing: the library keeps the same paper");
    // A skip counts as success: the user gets the "completed" notice, with the reason in its error
    // field.
    store_.emitPipelineNotification(true, t);
    return Ok();
  }
  t.Status = "indexing";
  KV_TRY(store_.upsertPipelineTask(ctx, t));
  // The paper has to be in the library first: both index builders below work from the stored
  // paper.
  const literature::Paper paper = KV_TRY(stages_.upsertPaperFromMarkdown(ctx, *markdown, t));
  t.PaperID = paper.ID;

  log::Info()
      .Str("taskID", t.ID)
      .Str("file", t.FileName)
      .Str("paperID", paper.ID)
      .Bool("treeIndexEnabled", lib_->TreeIndexEnabled())
      .Msg("literature treeindex rebuild start");
  step(kStepTreeIndex, "running", 72);
  std::string tree_msg, vector_msg;
  const auto tree_start = std::chrono::steady_clock::now();
  // On failure the step stays "running" and just the message is kept, so the vector index still
  // gets its turn. failIndexing later relies on that "running" status to find this step.
  if (auto s = lib_->RebuildTreeForPaper(ctx, paper); s) {
    step(kStepTreeIndex, "done", 82);
    log::Info().Str("taskID", t.ID).Str("file", t.FileName).Str("paperID", paper.ID).Dur("duration", MillisSince(tree_start)).Msg("literature treeindex rebuild done");
  } else {
    tree_msg = "Tree index: " + s.error().text();
    log::Warn().Err(s.error()).Str("taskID", t.ID).Str("file", t.FileName).Str("paperID", paper.ID).Dur("duration", MillisSince(tree_start)).Msg("literature treeindex rebuild failed");
  }

  log::Info()
      .Str("taskID", t.ID)
      .Str("file", t.FileName)
      .Str("paperID", paper.ID)
      .Bool("vectorConfigured", lib_->CurrentVectorIndex() != nullptr)
      .Msg("literature vector index rebuild start");
  step(kStepVector, "running", 86);
  const auto vector_start = std::chrono::steady_clock::now();
  // Missing vectors are a setting, not a failure: the step is "skipped" with its note, vector_msg
  // stays empty and the task can still complete.
  if (const std::string skipped = vectorSkipNote(); !skipped.empty()) {
    (void)store_.updatePipelineStep(ctx, &t, kStepVector, "skipped", 94, skipped);
    log::Info().Str("taskID", t.ID).Str("paperID", paper.ID).Str("reason", skipped).Msg("literature vector index skipped");
  } else if (auto s = rebuildVectorForPaper(ctx, paper); s) {
    step(kStepVector, "done", 94);
    log::Info().Str("taskID", t.ID).Str("file", t.FileName).Str("paperID", paper.ID).Dur("duration", MillisSince(vector_start)).Msg("literature vector index rebuild done");
  } else {
    vector_msg = "Vector store: " + s.error().text();
    log::Warn().Err(s.error()).Str("taskID", t.ID).Str("file", t.FileName).Str("paperID", paper.ID).Dur("duration", MillisSince(vector_start)).Msg("literature vector index rebuild failed");
  }
  if (!tree_msg.empty() || !vector_msg.empty()) return failIndexing(ctx, t, tree_msg, vector_msg);

  t.Status = "indexed";
  t.Progress = 96;
  KV_TRY(store_.upsertPipelineTask(ctx, t));
  t.Status = "completed";
  // Drops the message a failed earlier run may have left, which would otherwise stay on a
  // completed task.
  t.Error.clear();
  t.Stage = t.CurrentStep = kStepComplete;
  t.FinishedAt = store_.Now();
  step(kStepComplete, "done", 100);
  KV_TRY(store_.upsertPipelineTask(ctx, t));
  log::Info().Str("taskID", t.ID).Str("file", t.FileName).Dur("duration", MillisSince(start)).Msg("literature pipeline completed");
  store_.emitPipelineNotification(true, t);
  return Ok();
}

}  // namespace kelvanto::ingest
