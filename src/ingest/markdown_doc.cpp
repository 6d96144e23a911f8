#include "ingest/markdown_doc.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "ingest/front_matter.h"
#include "ingest/internal.h"
#include "ingest/metadata_heuristics.h"
#include "ingest/ocr_text.h"
#include "literature/sameness.h"
#include "literature/service.h"
#include "literature/text.h"

namespace kelvanto::ingest {
namespace {

bool IsOCRMetadataLine(std::string_view line) {
  const std::string_view t = base::TrimSpace(line);
  return t.starts_with("[OCR-METADATA-ONLY page-header]") || t.starts_with("[OCR-METADATA-ONLY page-footer]");
}

// Runs of ASCII letters and other non-blank characters (names in any script) of at least
// `min_runes` characters.
std::vector<std::string> Words(std::string_view text, size_t min_runes) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (base::RuneCount(word) >= min_runes) out.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(text, i, &w);
    if ((r < 0x80 && IsAsciiLetter(static_cast<char>(r))) || (r >= 0x80 && !base::IsSpaceRune(r))) {
      word.append(text.substr(i, w));
    } else {
      flush();
    }
    i += w;
  }
  flush();
  return out;
}

bool InText(std::string_view text, std::string_view word) { return literature::FindFolded(text, word).has_value(); }

// Every name of the list has a word the text holds ("J. Smith" for "John Smith¹"): a name
// found nowhere in the paper is not one of its authors.
bool AuthorsInText(std::string_view authors, std::string_view text) {
  for (const std::string& name : splitMetadataList(authors, false)) {
    const std::vector<std::string> words = Words(name, 2);
    if (!words.empty() && std::none_of(words.begin(), words.end(), [&](const auto& w) { return InText(text, w); })) {
      return false;
    }
  }
  return true;
}

// Every word of the venue stands in the text.
bool VenueInText(std::string_view venue, std::string_view text) {
  const std::vector<std::string> words = Words(venue, 3);
  return std::all_of(words.begin(), words.end(), [&](const auto& w) { return InText(text, w); });
}

}  // namespace

std::string settleDocumentMetadata(std::string_view doc, std::string_view ocr_text) {
  const FrontMatterSplit split = splitMarkdownFrontMatter(doc);
  if (!split.found) return std::string(doc);
  const MarkdownMetadata given = parseMarkdownFrontMatterMetadata(split.front_matter);
  MarkdownMetadata m = given;
  // The scan's DOI labels the paper; without one, the document's counts only where the
  // paper's front names it. A DOI from its references, or from nowhere, is no DOI of it.
  if (std::string scanned = extractDOI(ocr_text); !scanned.empty()) {
    if (literature::NormalizeDOIForDedupe(scanned) != literature::NormalizeDOIForDedupe(m.doi)) m.doi = scanned;
  } else if (!m.doi.empty() && !doiInFrontMatter(ocr_text, m.doi)) {
    m.doi.clear();
  }
  // Authors and venue a model wrote that the paper does not bear out give way to the text's.
  if (!AuthorsInText(m.authors, ocr_text)) m.authors = inferAuthorsAfterTitle(markdownLines(ocr_text), m.title);
  if (!VenueInText(m.journal, ocr_text)) m.journal = extractJournalFromOCRMetadataLines(markdownLines(ocr_text));
  if (m == given) return std::string(doc);
  log::Info()
      .Str("doi", given.doi)
      .Str("authors", given.authors)
      .Str("journal", given.journal)
      .Msg("literature markdown metadata not found in the paper's text replaced");
  return withFixedMarkdownFrontMatter(m, split.body);
}

std::string stripOCRMetadataLines(std::string_view markdown) {
  const std::vector<std::string> lines = base::Split(markdown, "\n");
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  size_t i = 0;
  // The front matter was already read; it never holds such lines but is left as it is.
  if (!lines.empty() && base::TrimSpace(lines[0]) == "---") {
    for (size_t j = 1; j < lines.size(); ++j) {
      if (base::TrimSpace(lines[j]) == "---") {
        for (; i <= j; ++i) kept.push_back(lines[i]);
        break;
      }
    }
  }
  bool removed = false;
  for (; i < lines.size(); ++i) {
    if (IsOCRMetadataLine(lines[i])) {
      removed = true;
      // The blank line that separated the dropped line from the next one goes with it.
      if (i + 1 < lines.size() && base::IsBlank(lines[i + 1]) && (kept.empty() || base::IsBlank(kept.back()))) ++i;
      continue;
    }
    kept.push_back(lines[i]);
  }
  if (!removed) return std::string(markdown);
  while (!kept.empty() && base::IsBlank(kept.back())) kept.pop_back();
  std::string out;
  out.reserve(markdown.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '\n';
    out += kept[k];
  }
  return out;
}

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
      return stripOCRMetadataLines(
          settleDocumentMetadata(ensureMarkdownMetadataPreambleWithMetadata(*generated, {}), text));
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
  // The preamble step reads the page header and footer lines for the metadata; the body
  // never shows them.
  return stripOCRMetadataLines(settleDocumentMetadata(ensureMarkdownMetadataPreambleWithMetadata(doc, {}), text));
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

  // The OCR text stays with the task: in the metadata it was decoded by every read of the
  // paper's row, and the paper's content already holds its text.
  base::Json meta = {{"taskId", task.ID},
                     {"fileHash", task.FileHash},
                     {"fileSize", task.FileSize},
                     {"markdownPath", task.MarkdownPath}};
  if (!m.keywords.empty()) meta["keywords"] = m.keywords;
  if (!m.publisher.empty()) meta["publisher"] = m.publisher;
  if (!m.articleType.empty()) meta["articleType"] = m.articleType;
  // A preprint server's stamp stands in the page headers and footers, which the document
  // drops: kept here, it tells the preprint from its journal version.
  if (std::string mark = literature::PreprintMark(task.OCRText); !mark.empty()) meta["preprintMark"] = mark;

  literature::PaperInput in;
  in.ID = task.PaperID;
  in.Title = std::move(title);
  in.Authors = m.authors;
  in.Journal = m.journal;
  in.DOI = m.doi;
  in.Keywords = m.keywords;
  in.Publisher = m.publisher;
  in.Category = m.articleType;
  in.PublishedAt = m.publishedAt;
  in.Abstract = m.abstract;
  // The text searched, chunked and shown in snippets is the body's: the front matter's fields
  // are stored as fields.
  const FrontMatterSplit split = splitMarkdownFrontMatter(markdown);
  in.ContentText = literature::MarkdownToText(split.found ? std::string_view(split.body) : markdown);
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
