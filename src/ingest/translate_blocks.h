#pragma once
// Translating the reader's visible blocks one by one in the background, or serving the whole
// set from the paper's block cache (a JSON file beside the paper translation).
//
//   auto r = KV_TRY(ingest::TranslateBlocks(ctx, lib, tasks, request));
//   // "cached": r.items in request order; "running": "block_completed" events follow
//
// Threads: as TranslatePaper.
#include <filesystem>
#include <map>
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

// Trimmed; blocks without id or text dropped; the first of an id wins; an index below 1
// becomes the block's position in the request.
std::vector<TranslationBlock> normalizeTranslationBlocks(const std::vector<TranslationBlock>& blocks);
// Lower-case hex SHA-256 over id, NUL, kind, NUL, text, 0xFF of every block in order.
std::string translationBlocksHash(const std::vector<TranslationBlock>& blocks);
std::string literatureTranslationBlockPrompt(const literature::Paper& paper, const TranslationBlock& block,
                                             size_t total);
// The paper translation's path with ".json" in place of its extension.
Result<std::filesystem::path> blockTranslationPath(const literature::Paper& paper,
                                                   const std::filesystem::path& files_dir);

// The block cache file.
struct blockTranslationCache {
  std::string paperId{}, sourceHash{}, model{};
  int64_t tokensUsed = 0;
  std::string updatedAt{};
  std::map<std::string, BlockTranslationResult> items{};  // by block id
};
// Two-space JSON with "items" as an object by id.
std::string encodeBlockTranslationCache(const blockTranslationCache& cache);
// Error for anything that is not such an object.
Result<blockTranslationCache> decodeBlockTranslationCache(std::string_view text);

std::optional<LiteratureAIResult> loadBlockTranslationCache(std::string_view source_hash,
                                                            const std::vector<TranslationBlock>& blocks,
                                                            const literature::Paper& paper,
                                                            const std::filesystem::path& files_dir);

// Errors: "literature service is not ready", "literature translation llm is not configured",
// "paper id is required", the look-up's error, "paper not found", "translation blocks are empty".
Result<LiteratureAIResult> TranslateBlocks(const Context& ctx, const std::shared_ptr<literature::Service>& lib,
                                           TranslationTasks& tasks, BlockTranslationRequest request);

}  // namespace kelvanto::ingest
