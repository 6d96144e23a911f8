#pragma once
// Translating a whole library paper into Chinese in the background: one model request per
// paragraph (at most the configured number in flight), progress as translation events, the
// result saved beside the paper's Markdown and served again from there unless forced.
//
//   auto r = KV_TRY(ingest::TranslatePaper(ctx, lib, tasks, paper_id, /*force=*/false));
//   // r.status == "cached" (r.text is the translation) or "running" (events follow)
//
// Threads: TranslatePaper returns before any model request; the task runs on a thread of
// `tasks` with its own workers, which deliver events through the library's notifier.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ingest/reading_types.h"
#include "ingest/translation_tasks.h"
#include "literature/paper.h"

namespace kelvanto::literature {
class Service;
}

namespace kelvanto::ingest {

inline constexpr size_t kTranslationChunkRunes = 8000;

struct translationChunk {
  std::string Text{};
  bool Skip = false;  // only images: not sent to the model
};

// Paragraphs (split at blank lines) as chunks; a paragraph over `limit` characters is cut
// into pieces of `limit` characters. A limit of 0 means 8000.
std::vector<translationChunk> splitMarkdownForTranslation(std::string_view markdown, size_t limit);
std::vector<std::string> splitLongTextRunes(std::string_view text, size_t limit);
// Every non-blank line is a Markdown image, an <img …> or a <figure> tag (case-sensitive).
bool isMarkdownImageBlock(std::string_view text);
// "<!-- lit-trans-chunk:0007 -->"
std::string translationChunkMarker(size_t position);
std::string literatureTranslationChunkPrompt(const literature::Paper& paper, std::string_view chunk,
                                             size_t position, size_t total);
// The paper's Markdown, else its text, else its abstract, trimmed, without front matter.
std::string paperTranslationSourceMarkdown(const literature::Paper& paper);
// Trimmed, and without front matter when a body follows it.
std::string normalizeTranslationCacheMarkdown(std::string_view text);

// The saved translation, when one of the candidate files holds one.
std::optional<LiteratureAIResult> loadPaperTranslationCache(const literature::Paper& paper,
                                                            const std::filesystem::path& files_dir);
// Writes the file and records it in the paper's metadata as stored now; returns the path.
Result<std::filesystem::path> savePaperTranslation(const Context& ctx, literature::Service& lib,
                                                   std::string_view markdown, std::string_view model,
                                                   int64_t tokens, const literature::Paper& paper);

// Errors: "literature service is not ready", "literature translation llm is not configured",
// the look-up's error, "paper not found", "paper content is empty".
Result<LiteratureAIResult> TranslatePaper(const Context& ctx, const std::shared_ptr<literature::Service>& lib,
                                          TranslationTasks& tasks, std::string_view paper_id, bool force);

}  // namespace kelvanto::ingest
