#pragma once
// What the reading aids share: the system prompt, the option and metadata readers, the
// output budget of an interactive model call, the naming and placing of translation files,
// and event delivery. No state of their own; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "ingest/reading_types.h"
#include "literature/paper.h"
#include "literature/pipeline_options.h"

namespace kelvanto::literature {
class Service;
}

namespace kelvanto::ingest {

inline constexpr const char* kReadingSystemPrompt =
    "You are an academic literature reading assistant. Preserve source-grounded meaning, Markdown structure, "
    "equations, figure links, captions, tables, citations, and concrete scientific entities.";

// The trimmed model; a concurrency outside 1..10 becomes 10.
literature::TranslationOptions normalizeTranslationOptions(std::string_view model, int max_concurrency);

// White space trimmed, leading and trailing dots stripped, path and shell-special characters
// replaced by "_", runs of white space made one blank, at most 120 characters.
std::string safeFileStem(std::string_view text);

// The integer under `key`: a text's leading decimal integer, a whole number, a fraction cut
// toward zero; 0 for anything else.
int64_t metadataInt(const base::Json& metadata, std::string_view key);

// The output tokens of one reading-aid request for the model's context: room left by the
// prompt, at least 256, at most `cap`.
int literatureInteractiveMaxTokens(std::string_view model, std::string_view prompt, std::string_view input,
                                   int cap);

// True when `path`, with links resolved as far as it exists, lies inside `dir` (or is it).
// Paths in a paper's record come from the page and the cloud too, so they are trusted only
// inside the documents folder.
bool pathInsideDir(const std::filesystem::path& path, const std::filesystem::path& dir);

// Where the paper's translation goes: beside its Markdown file, else beside its file, else
// in the documents folder — a folder outside the documents folder counts as absent.
// Error: "literature files directory is empty".
Result<std::filesystem::path> paperTranslationPath(const literature::Paper& paper,
                                                   const std::filesystem::path& files_dir);

// The first non-blank of the paper's file name and title, trimmed.
std::string paperFileLabel(const literature::Paper& paper);

// Fills an empty "updatedAt" and hands the event to the library's notifier, on this thread.
void emitTranslationEvent(const literature::Service& lib, TranslationEvent event);
// The same with the notifier taken once (a task's workers emit without the library's lock).
void emitTranslationEvent(const literature::TranslationNotifier& notify, TranslationEvent event);

}  // namespace kelvanto::ingest
