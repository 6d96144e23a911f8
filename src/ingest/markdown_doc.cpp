#include "ingest/markdown_doc.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "ingest/front_matter.h"
#include "ingest/metadata_heuristics.h"
#include "ingest/ocr_text.h"
#include "literature/service.h"

namespace kelvanto::ingest {

Result<std::string> generateMarkdown(const Context& ctx, std::string_view ocr_text, const TaskDocument& task,
                                     const MarkdownModel& model) {
  const std::string text = base::TrimmedString(normalizeOCRTextEscapes(ocr_text));
  if (text.empty()) return Err("ocr result is empty");
  const bool has_model = static_cast<bool>(model.loop);
  log::Info()
      .Str("taskID", task.ID)
      .Str("file", task.FileName)
      .Int("ocrRunes", static_cast<int64_t>(base::RuneCount(text)))
      .Bool("hasMarkdownLLM", has_model)
      .Str("markdownModel", base::TrimSpace(model.model))
      .Str("markdownBaseURL", model.base_url)
      .Msg("literature markdown generation start");
  if (has_model) {
    auto generated = model.loop(ctx, text, task);
    if (!generated) {
      log::Warn().Str("taskID", task.ID).Str("file", task.FileName).Err(generated.error()).Msg(
          "literature markdown llm generation failed");
      return std::unexpected(generated.error());
    }
    if (!base::IsBlank(*generated)) {
      log::Info()
          .Str("taskID", task.ID)
          .Str("file", task.FileName)
          .Int("markdownRunes", static_cast<int64_t>(base::RuneCount(*generated)))
          .Msg("literature markdown llm generation done");
      return ensureMarkdownMetadataPreambleWithMetadata(*generated, {});
    }
  }
  std::string doc;
  if (text.find('#') == std::string::npos) {
    log::Warn().Str("taskID", task.ID).Str("file", task.FileName).Msg(
        "literature markdown using plain OCR text fallback");
    doc = "# " + fileNameWithoutExtension(task.FileName) + "\n\n" + text;
  } else {
    log::Warn().Str("taskID", task.ID).Str("file", task.FileName).Msg(
        "literature markdown using raw OCR markdown fallback");
    doc = text;
  }
  return ensureMarkdownMetadataPreambleWithMetadata(doc, {});
}

std::string fileNameWithoutExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

Result<literature::Paper> upsertPaperFromMarkdown(const Context& ctx, literature::Service& lib,
                                                  std::string_view markdown, const TaskDocument& task) {
  const MarkdownMetadata m = extractMarkdownMetadata(markdown);
  std::string title = base::TrimmedString(m.title);
  if (title.empty()) title = base::TrimmedString(firstMarkdownHeading(markdown));
  if (title.empty()) title = fileNameWithoutExtension(task.FileName);

  base::Json meta = {{"taskId", task.ID},
                     {"fileHash", task.FileHash},
                     {"fileSize", task.FileSize},
                     {"ocrResult", task.OCRText},
                     {"markdownPath", task.MarkdownPath}};
  if (!m.keywords.empty()) meta["keywords"] = m.keywords;
  if (!m.publisher.empty()) meta["publisher"] = m.publisher;
  if (!m.articleType.empty()) meta["articleType"] = m.articleType;

  literature::PaperInput in;
  in.Title = std::move(title);
  in.Authors = m.authors;
  in.Journal = m.journal;
  in.DOI = m.doi;
  in.Keywords = m.keywords;
  in.Publisher = m.publisher;
  in.Category = m.articleType;
  in.PublishedAt = m.publishedAt;
  in.Abstract = m.abstract;
  in.ContentText = literature::MarkdownToText(markdown);
  in.ContentMarkdown = std::string(markdown);
  in.FilePath = task.FilePath;
  in.FileName = task.FileName;
  in.Source = "local";
  in.Status = "ready";
  in.SyncStatus = "local";
  in.Metadata = std::move(meta);
  return lib.UpsertPaper(ctx, std::move(in));
}

}  // namespace kelvanto::ingest
