#pragma once
// The paper document of one ingestion task: the Markdown made from its OCR text, and the
// library paper stored from that Markdown.
//
//   TaskDocument doc{.ID = t.ID, .FileName = t.FileName, ...};
//   std::string md = KV_TRY(ingest::generateMarkdown(ctx, t.OCRText, doc, markdown_model));
//   literature::Paper p = KV_TRY(ingest::upsertPaperFromMarkdown(ctx, *lib, md, doc));
//
// Threads: no state of their own; the library serialises its own writes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "literature/paper.h"

namespace kelvanto::literature {
class Service;
}

namespace kelvanto::ingest {

// What these functions read of an ingestion task.
struct TaskDocument {
  std::string ID, FileName, FilePath, FileHash;
  int64_t FileSize = 0;
  std::string OCRText, MarkdownPath;
  std::string PaperID{};  // the paper an earlier run of the task stored: stored again in place
};

// The Markdown model's reconstruction of a document from OCR text (a separate loop of model
// calls). Its error fails the document; a blank result falls back to the OCR text.
using MarkdownModelLoop =
    std::function<Result<std::string>(const Context& ctx, std::string_view ocr_text, const TaskDocument& task)>;

// The Markdown model as the library has it configured; an empty loop means no model.
struct MarkdownModel {
  MarkdownModelLoop loop;
  std::string model, base_url;  // logged only
};

// The document of the OCR text, always with the fixed front matter when anything is known.
// Without a model loop the OCR text itself is the document: under a "# "
// heading made of the file name when it has no "#" at all, else as Markdown unchanged.
// Error: "ocr result is empty" for blank text.
Result<std::string> generateMarkdown(const Context& ctx, std::string_view ocr_text, const TaskDocument& task,
                                     const MarkdownModel& model = {});

// The document with its front matter checked against the OCR text it was made from: the DOI
// is the one that labels the text (extractDOI), else the document's own when the text's front
// names it, else none; authors or a journal the text does not hold give way to the text's own.
// A document without a front matter is returned as it is.
std::string settleDocumentMetadata(std::string_view doc, std::string_view ocr_text);

// The document without the OCR text's page header and footer lines ("[OCR-METADATA-ONLY
// page-header] …"), which only feed the metadata; a leading front matter is kept as it is.
std::string stripOCRMetadataLines(std::string_view markdown);

// The file name without its last extension ("a.b.pdf" → "a.b"; a dot before "/" or "\"
// is not an extension).
std::string fileNameWithoutExtension(std::string_view name);

// Stores the document as a local, ready paper with the task's file and metadata; the
// store's error is returned unchanged.
Result<literature::Paper> upsertPaperFromMarkdown(const Context& ctx, literature::Service& lib,
                                                  std::string_view markdown, const TaskDocument& task);

}  // namespace kelvanto::ingest
