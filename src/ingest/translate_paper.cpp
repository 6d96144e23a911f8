// Paper translation: chunks, the background task and its save, and the saved-file cache.
#include "ingest/translate_paper.h"

#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "ingest/front_matter.h"
#include "ingest/internal.h"
#include "ingest/markdown_llm.h"
#include "ingest/translate_common.h"
#include "ingest/translation_run.h"
#include "ingest/translate_pool.h"
#include "literature/service.h"

namespace kelvanto::ingest {

namespace fs = std::filesystem;

namespace {

// Translates a paper chunk by chunk and keeps the result as one Markdown file. TranslatePaper
// answers from the saved file when it can; otherwise it splits the source and hands a PaperTask to
// startTranslationTask, with RunPaperTranslation as the work to do. There, pool workers fill
// ChunkOutputs under its mutex, one slot per chunk index, so the joined text follows the paper
// whatever order the replies come in. The file is written first, then the metadata, and the
// "completed" event goes out last.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Counts decoded characters rather than bytes, so a cut does not fall inside a multi-byte
// character. With a limit of 2, "abcde" gives "ab", "cd" and "e". Pieces are not trimmed here;
// splitMarkdownForTranslation does that.
std::vector<std::string> splitLongTextRunes(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) limit = kTranslationChunkRunes;
  size_t start = 0, runes = 0, i = 0;
  while (i < text.size()) {
    size_t width = 1;
    (void)base::DecodeRune(text, i, &width);
    // A width of zero would leave i in place and the loop would never end.
    if (width == 0) width = 1;
    i += width;
    if (++runes == limit) {
      out.emplace_back(text.substr(start, i - start));
      start = i;
      runes = 0;
    }
  }
  // Only a remainder is added, so a text of exactly two limits gives two pieces and no empty
  // third.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

bool isMarkdownImageBlock(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return false;
  int images = 0;
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    const bool markdown_image = StartsWith(line, "![") && line.find("](") != std::string_view::npos &&
                                line.back() == ')';
    const bool tag = StartsWith(line, "<img ") || StartsWith(line, "<figure") || StartsWith(line, "</figure");
    // One other line, such as a caption under the image, sends the whole paragraph to the model,
    // so the caption gets translated.
    if (!markdown_image && !tag) return false;
    ++images;
  }
  return images > 0;
}

std::vector<translationChunk> splitMarkdownForTranslation(std::string_view markdown, size_t limit) {
  if (limit == 0) limit = kTranslationChunkRunes;
  // Windows line ends must go first: "a\r\n\r\nb" contains no "\n\n" and would stay one paragraph.
  const std::string text = base::TrimmedString(base::ReplaceAll(markdown, "\r\n", "\n"));
  std::vector<translationChunk> chunks;
  if (text.empty()) return chunks;
  for (const std::string& raw : base::Split(text, "\n\n")) {
    const std::string piece = base::TrimmedString(raw);
    if (piece.empty()) continue;
    // The limit counts characters, and a paragraph of exactly the limit stays whole. With 8000,
    // one of 20000 characters becomes 8000, 8000 and 4000. The image test below is not applied to
    // cut pieces, so they go to the model.
    if (base::RuneCount(piece) > limit) {
      for (const std::string& part : splitLongTextRunes(piece, limit)) {
        std::string t = base::TrimmedString(part);
        // A cut can leave a piece of white space only; it holds nothing to translate.
        if (!t.empty()) chunks.push_back({.Text = std::move(t), .Skip = false});
      }
      continue;
    }
    chunks.push_back({.Text = piece, .Skip = isMarkdownImageBlock(piece)});
  }
  return chunks;
}

// Positions count from 0 and match the "index" of the chunk's event. Four digits are a minimum
// width, so 12345 is written in full.
std::string translationChunkMarker(size_t position) { return fmt::format("<!-- lit-trans-chunk:{:04d} -->", position); }

std::string literatureTranslationChunkPrompt(const literature::Paper& paper, std::string_view chunk, size_t position,
                                             size_t total) {
  std::string p;
  p += "Translate this Markdown segment of an academic paper into Chinese.\n";
  p += "Requirements:\n";
  p += "- Return only the translated Markdown segment. Do not wrap it in a code fence.\n";
  p += "- Preserve Markdown block order, headings, tables, equations, citations, references, DOI/link text, "
       "figure image paths, and captions.\n";
  p += "- Translate visible prose into natural academic Chinese; keep proper nouns, gene names, model names, "
       "dataset names, units, formulas, and URLs unchanged when needed.\n";
  // The position counts from 0 but the model is told a count from 1: position 0 of 12 reads
  // "segment 1/12".
  p += fmt::format("- This is segment {}/{}; do not summarize and do not mention segment boundaries.\n\n",
                   position + 1, total);
  p += "Paper title: " + paper.Title;
  if (!base::IsBlank(paper.DOI)) p += "\nDOI: " + paper.DOI;
  p += "\n\nMarkdown segment:\n";
  p += chunk;
  return p;
}

std::string paperTranslationSourceMarkdown(const literature::Paper& paper) {
  std::string text;
  // The first field that is not blank is used alone; the fields are not combined.
  for (const std::string* s : {&paper.ContentMarkdown, &paper.ContentText, &paper.Abstract}) {
    if (!base::IsBlank(*s)) {
      text = base::TrimmedString(*s);
      break;
    }
  }
  if (text.empty()) return text;
  const FrontMatterSplit split = splitMarkdownFrontMatter(text);
  // A text with nothing but front matter is kept whole, since dropping it would leave nothing to
  // translate.
  if (split.found && !base::IsBlank(split.body)) return base::TrimmedString(split.body);
  return text;
}

std::string normalizeTranslationCacheMarkdown(std::string_view raw) {
  const std::string text = base::TrimmedString(raw);
  const FrontMatterSplit split = splitMarkdownFrontMatter(text);
  if (split.found && !base::IsBlank(split.body)) return base::TrimmedString(split.body);
  return text;
}

std::optional<LiteratureAIResult> loadPaperTranslationCache(const literature::Paper& paper,
                                                            const fs::path& files_dir) {
  const base::Json& metadata = paper.Metadata;
  std::vector<std::string> candidates;
  auto add = [&](std::string c) {
    if (base::IsBlank(c)) return;
    // The recorded path and the default one are often the same text; without this check the same
    // file could be tried twice.
    if (std::find(candidates.begin(), candidates.end(), c) != candidates.end()) return;
    candidates.push_back(std::move(c));
  };
  // A recorded path is served only from inside the documents folder: the record may come
  // from the page or the cloud.
  if (std::string recorded = literature::MetadataString(metadata, {"translationPath"});
      !recorded.empty() && pathInsideDir(recorded, files_dir)) {
    add(std::move(recorded));
  }
  // An error here only means one candidate fewer, not a failed look-up.
  if (auto def = paperTranslationPath(paper, files_dir)) add(def->string());
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    // The error_code form keeps a file system error from throwing; such a candidate is passed over
    // like a missing one, as are unreadable and empty files below.
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto content = base::ReadDataFile(candidate);
    if (!content) continue;
    std::string text = normalizeTranslationCacheMarkdown(*content);
    if (text.empty()) continue;
    log::Info().Str("paperID", paper.ID).Str("translationPath", candidate).Msg(
        "literature reading translation cache hit");
    // Model and tokens come from the metadata, not from the file, so they may be blank and 0 when
    // only the default path led to it. The caller sets "cached" and "status".
    return LiteratureAIResult{.text = std::move(text),
                              .model = literature::MetadataString(metadata, {"translationModel"}),
                              .tokensUsed = metadataInt(metadata, "translationTokens"),
                              .filePath = candidate};
  }
  return std::nullopt;
}

Result<fs::path> savePaperTranslation(const Context& ctx, literature::Service& lib, std::string_view markdown,
                                      std::string_view model, int64_t tokens, const literature::Paper& paper) {
  const fs::path path = KV_TRY(paperTranslationPath(paper, lib.FilesDir()));
  if (auto s = base::MkdirAll(path.parent_path(), base::kDirMode); !s) {
    return Wrap(s.error(), "create translation dir");
  }
  // The file comes before the metadata, so a failed write records no path. If the metadata update
  // fails instead, the call returns an error but the file stays, and loadPaperTranslationCache can
  // still find it at the default path.
  if (auto s = base::WriteFileAtomic(path, markdown, base::kFileMode); !s) {
    return Wrap(s.error(), "write translation markdown");
  }
  const std::string now = literature::NowText();
  // The paper passed in was read before the translation began and may be out of date. Setting four
  // keys on the metadata handed to the callback avoids writing that old copy back.
  auto s = lib.UpdatePaperMetadata(ctx, paper.ID, [&](base::Json& m) {
    m["translationPath"] = path.string();
    m["translationModel"] = std::string(model);
    m["translationTokens"] = tokens;
    m["translationUpdatedAt"] = now;
  });
  if (!s) return Wrap(s.error(), "update translation metadata");
  return path;
}

namespace {

struct PaperTask : TranslationRun {
  std::vector<translationChunk> chunks;
};

// The mutex guards the three fields below while workers run. The vector gets its full size
// beforehand, so a worker assigns to its own slot and never grows it.
struct ChunkOutputs {
  std::mutex mu;
  std::vector<std::string> outputs;
  std::string model;
  int64_t tokens = 0;
};

void RunPaperTranslation(const Context& ctx, const PaperTask& t) {
  const size_t n = t.chunks.size();
  const int64_t total = static_cast<int64_t>(n);
  ChunkOutputs out;
  out.outputs.resize(n);
  const std::string file = paperFileLabel(t.paper);
  const TranslationReporter report(*t.lib, t.taskId, t.paper.ID, total, t.start,
                                   "literature reading translation failed");

  // The callback borrows locals of this function, and the results are read without the lock
  // afterwards, so the pool must not return while a worker is still running.
  Status pool = runTranslationPool(ctx, n, t.opts.MaxConcurrency, [&](size_t d, const Context& wctx) -> Status {
    const translationChunk& chunk = t.chunks[d];
    const std::string marker = translationChunkMarker(d);
    // An image-only chunk costs no model request. Its slot and event hold just the marker, which
    // keeps the numbering without gaps.
    if (chunk.Skip) {
      {
        std::lock_guard lock(out.mu);
        out.outputs[d] = marker;
      }
      report.Emit(
          {.status = "chunk_completed", .index = static_cast<int64_t>(d), .marker = marker, .translation = marker});
      return Ok();
    }
    const std::string prompt = literatureTranslationChunkPrompt(t.paper, chunk.Text, d, n);
    treeindex::LLMRequest req{
        .systemPrompt = kReadingSystemPrompt,
        .prompt = prompt,
        .model = t.opts.Model,
        .temperature = 0.1,
        .maxTokens = literatureInteractiveMaxTokens(t.opts.Model, prompt, chunk.Text, 12000),
        .metadata = {{"task", "paper_translation"},
                     {"stage", "literature_reading_translate_chunk"},
                     {"paperID", t.paper.ID},
                     {"chunk", fmt::format("{}/{}", d + 1, n)},
                     {"file", file}}};
    auto reply = t.client->Generate(wctx, req);
    if (!reply) return Wrap(reply.error(), "translate chunk {}/{}", d + 1, n);
    std::string cleaned = cleanLLMMarkdownOutput(reply->text);
    // A blank reply fails the task; otherwise the saved file would silently lack a paragraph.
    if (base::IsBlank(cleaned)) return Err("translate chunk {}/{} returned empty content", d + 1, n);
    const std::string output = marker + "\n" + cleaned;
    {
      // The lock covers only the store. The event is sent after its release, so a slow notifier
      // does not hold up other workers' results.
      std::lock_guard lock(out.mu);
      out.outputs[d] = output;
      // The last reply to arrive with a model name wins, which need not be the last chunk of the
      // paper.
      if (!base::IsBlank(reply->model)) out.model = reply->model;
      out.tokens += reply->tokensUsed;
    }
    // "text" is the bare translation, "translation" the same with its marker line. Events arrive
    // in order of completion, so a receiver places them by index.
    report.Emit({.status = "chunk_completed", .index = static_cast<int64_t>(d), .marker = marker, .text = cleaned,
          .model = reply->model, .tokensUsed = reply->tokensUsed, .translation = output});
    return Ok();
  });

  // A failed pool ends the task before anything is saved, although events for finished chunks have
  // already gone out.
  if (!pool) return report.Fail(pool.error().text());
  // No reply may have named a model, for instance when the paper holds only images; the configured
  // one is then recorded.
  const std::string model = out.model.empty() ? t.opts.Model : out.model;
  const std::string joined = base::TrimmedString(base::Join(out.outputs, "\n\n"));
  if (joined.empty()) return report.Fail("literature translation returned empty content");
  auto saved = savePaperTranslation(ctx, *t.lib, joined, model, out.tokens, t.paper);
  if (!saved) return report.Fail(saved.error().text());
  log::Info()
      .Str("taskID", t.taskId)
      .Str("paperID", t.paper.ID)
      .Str("model", model)
      .Str("translationPath", saved->string())
      .Int("outputRunes", static_cast<int64_t>(base::RuneCount(joined)))
      .Int("tokens", out.tokens)
      .Dur("duration", MillisSince(t.start))
      .Msg("literature reading translation done");
  // Sent only after the save succeeded, so the path it carries has been written and recorded.
  report.Emit({.status = "completed", .markdown = joined, .filePath = saved->string(), .model = model,
               .tokensUsed = out.tokens});
}

}  // namespace

Result<LiteratureAIResult> TranslatePaper(const Context& ctx, const std::shared_ptr<literature::Service>& lib,
                                          TranslationTasks& tasks, std::string_view paper_id, bool force) {
  // The client is fetched before the cache is tried, so an error here also ends a call that a
  // saved file could have answered.
  std::shared_ptr<treeindex::LLMClient> client = KV_TRY(translationClient(lib));
  std::optional<literature::Paper> found = KV_TRY(lib->GetPaper(ctx, paper_id));
  if (!found) return Err("paper not found");
  literature::Paper paper = std::move(*found);
  // Forcing skips only the look-up; the new result is saved by the usual path rule and replaces a
  // file already there.
  if (!force) {
    if (auto cached = loadPaperTranslationCache(paper, lib->FilesDir())) {
      cached->cached = true;
      cached->status = "cached";
      return std::move(*cached);
    }
  }
  const std::string source = paperTranslationSourceMarkdown(paper);
  if (source.empty()) return Err("paper content is empty");
  // The paper is moved into the task, so the source text had to be taken before this line, and
  // later code reads task.paper.
  PaperTask task{newTranslationRun(lib, std::move(client), std::move(paper)),
                 splitMarkdownForTranslation(source, kTranslationChunkRunes)};
  log::Info()
      .Str("taskID", task.taskId)
      .Str("paperID", task.paper.ID)
      .Str("title", task.paper.Title)
      .Int("bodyRunes", static_cast<int64_t>(base::RuneCount(source)))
      .Int("chunks", static_cast<int64_t>(task.chunks.size()))
      .Int("concurrency", task.opts.MaxConcurrency)
      .Str("model", task.opts.Model)
      .Msg("literature reading translation task start");
  // Taken before the call because argument evaluation order is not fixed: the size could otherwise
  // be read after the task was moved from.
  const auto total = static_cast<int64_t>(task.chunks.size());
  return startTranslationTask(tasks, std::move(task), total, &RunPaperTranslation);
}

}  // namespace kelvanto::ingest
