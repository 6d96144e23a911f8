// The document stages the application runs: the OCR client, the Markdown document and the
// paper stored from it.
#include "ingest/front_matter.h"
#include "ingest/markdown_doc.h"
#include "ingest/markdown_llm.h"
#include "ingest/metadata_heuristics.h"
#include "ingest/pipeline.h"

namespace kelvanto::ingest {

namespace {

// Both generateMarkdown and upsertPaperFromMarkdown see a task only through this copy, so a task
// field either of them needs must be added here. The OCR text changes its name on the way, from
// OCRResult to OCRText.
TaskDocument Document(const PipelineTask& t) {
  return TaskDocument{.ID = t.ID,
                      .FileName = t.FileName,
                      .FilePath = t.FilePath,
                      .FileHash = t.FileHash,
                      .FileSize = t.FileSize,
                      .OCRText = t.OCRResult,
                      .MarkdownPath = t.MarkdownPath,
                      .PaperID = t.PaperID};
}

}  // namespace

// lib must not be null, as its files directory is asked for at once. The closures that use the
// service later hold their own shared_ptr, which keeps it alive as long as the stages.
Stages DefaultStages(std::shared_ptr<literature::Service> lib) {
  Stages s;
  s.callOCR = [](const Context& ctx, const PipelineOptions& opts, const std::string& pdf) {
    return callOCR(ctx, opts, pdf);
  };
  // The directory is taken once, when the stages are built, unlike the Markdown settings below.
  s.downloadOCRResult = [files_dir = lib->FilesDir()](const Context& ctx, const PipelineOptions& opts,
                                                      const PipelineTask& t) {
    return downloadOCRResult(ctx, opts, files_dir, t.ID, t.ResultURL);
  };
  // The Markdown model is read at each task, so a settings change reaches the next one.
  s.generateMarkdown = [lib](const Context& ctx, const std::string& ocr_text, const PipelineTask& t) {
    // One snapshot supplies the loop, the model name and the base URL of a task.
    const literature::PipelineOptions opts = lib->PipelineSettings();
    const MarkdownModel model{.loop = markdownModelLoop(lib->MarkdownLLMClient(), opts),
                              .model = opts.MarkdownModel,
                              .base_url = opts.MarkdownBaseURL};
    return generateMarkdown(ctx, ocr_text, Document(t), model);
  };
  s.extractMetadata = [](const std::string& markdown) {
    const MarkdownMetadata m = extractMarkdownMetadata(markdown);
    // Without an extracted title, the first Markdown heading stands in; the other fields are
    // passed on as found, even when empty.
    return StageMetadata{.Title = m.title.empty() ? firstMarkdownHeading(markdown) : m.title,
                         .DOI = m.doi,
                         .Keywords = m.keywords,
                         .Publisher = m.publisher,
                         .PublishedAt = m.publishedAt,
                         .Authors = m.authors,
                         .Journal = m.journal,
                         .Abstract = m.abstract};
  };
  // Works from the whole Markdown and the task, not from the StageMetadata built above.
  s.upsertPaperFromMarkdown = [lib](const Context& ctx, const std::string& markdown, const PipelineTask& t) {
    return upsertPaperFromMarkdown(ctx, *lib, markdown, Document(t));
  };
  return s;
}

}  // namespace kelvanto::ingest
