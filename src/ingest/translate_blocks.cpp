// Block translation: normalising and hashing the blocks, the background task, the block
// cache file and its look-up.
#include "ingest/translate_blocks.h"

#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_exact.h"
#include "base/log.h"
#include "base/text.h"
#include "ingest/internal.h"
#include "ingest/markdown_llm.h"
#include "ingest/translate_common.h"
#include "ingest/translation_run.h"
#include "ingest/translate_pool.h"
#include "literature/service.h"

namespace kelvanto::ingest {

namespace fs = std::filesystem;

// Blocks come out trimmed and in their original order. One without id or text is dropped, and of
// several with the same id the first usable one is kept, so later code can look blocks up by id.
std::vector<TranslationBlock> normalizeTranslationBlocks(const std::vector<TranslationBlock>& blocks) {
  std::vector<TranslationBlock> out;
  std::set<std::string> seen;
  for (size_t j = 0; j < blocks.size(); ++j) {
    TranslationBlock b{.id = base::TrimmedString(blocks[j].id),
                       .kind = base::TrimmedString(blocks[j].kind),
                       .text = base::TrimmedString(blocks[j].text),
                       .index = blocks[j].index};
    // The order of the tests matters: insert runs last, so a block dropped for lack of text does
    // not reserve its id, and a later block with that id and some text is still kept.
    if (b.id.empty() || b.text.empty() || !seen.insert(b.id).second) continue;
    // Indexes count from 0. A missing one becomes the position in the incoming list, dropped
    // blocks included: if the second of three blocks is dropped, the third gets 2.
    if (b.index < 1) b.index = static_cast<int64_t>(j);
    out.push_back(std::move(b));
  }
  return out;
}

// Ties a cache file to its source text. The separators keep fields apart, so id "a" with kind "bc"
// hashes differently from "ab" with "c", and 0xFF does not occur in valid UTF-8. The order of
// blocks counts, but index is not part of the hash. After a change to this layout, files stored
// under such a hash no longer match.
std::string translationBlocksHash(const std::vector<TranslationBlock>& blocks) {
  std::string fed;
  for (const TranslationBlock& b : blocks) {
    fed += b.id;
    fed += '\0';
    fed += b.kind;
    fed += '\0';
    fed += b.text;
    fed += '\xff';
  }
  return base::Sha256Hex(fed);
}

std::string literatureTranslationBlockPrompt(const literature::Paper& paper, const TranslationBlock& block,
                                             size_t total) {
  std::string p;
  p += "Translate this single visible text block from an academic paper into Chinese.\n";
  p += "Requirements:\n";
  p += "- Return only the Chinese translation for this block. Do not include the original text.\n";
  p += "- Do not add Markdown headings, bullets, code fences, labels, explanations, or block IDs unless they are "
       "part of the source text.\n";
  p += "- Keep proper nouns, gene names, model names, dataset names, units, formulas, URLs, and citations "
       "unchanged when needed.\n";
  p += "- Preserve the meaning and tone of the original academic prose; do not summarize.\n";
  // The index counts from 0 and the prompt from 1, so index 0 of 12 blocks reads 1/12. Testing
  // kind for empty is enough because normalisation has trimmed it.
  p += fmt::format("- This is visible block {}/{} with HTML kind {}.\n\n", block.index + 1, total,
                   block.kind.empty() ? "text" : block.kind);
  p += "Paper title: " + paper.Title;
  if (!base::IsBlank(paper.DOI)) p += "\nDOI: " + paper.DOI;
  p += "\n\nSource block:\n";
  p += block.text;
  return p;
}

Result<fs::path> blockTranslationPath(const literature::Paper& paper, const fs::path& files_dir) {
  std::string path = KV_TRY(paperTranslationPath(paper, files_dir)).string();
  const size_t dot = path.rfind('.');
  const size_t sep = path.find_last_of("/\\");
  // A dot starts an extension only if it comes after the last separator. "/x/p.zh.md" becomes
  // "/x/p.zh.json", while "/a.b/paper" keeps its folder and becomes "/a.b/paper.json".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) path.resize(dot);
  return fs::path(path + ".json");
}

std::string encodeBlockTranslationCache(const blockTranslationCache& cache) {
  base::Json j = base::Json::object();
  j["paperId"] = cache.paperId;
  // Empty or zero values are left out here; loadBlockTranslationCache then takes model and tokens
  // from the paper's metadata.
  if (!cache.sourceHash.empty()) j["sourceHash"] = cache.sourceHash;
  if (!cache.model.empty()) j["model"] = cache.model;
  if (cache.tokensUsed != 0) j["tokensUsed"] = cache.tokensUsed;
  j["updatedAt"] = cache.updatedAt;
  base::Json items = base::Json::object();
  for (const auto& [id, item] : cache.items) items[id] = item;  // std::map: ascending keys
  j["items"] = std::move(items);
  return base::DumpJson(j, 2);
}

Result<blockTranslationCache> decodeBlockTranslationCache(std::string_view text) {
  const base::Json j = KV_TRY(base::ParseJson(text, base::kMaxInputDepth));
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", "cache"));
  blockTranslationCache c;
  KV_TRY(base::DecodeExactField(j, "paperId", c.paperId, "cache"));
  KV_TRY(base::DecodeExactField(j, "sourceHash", c.sourceHash, "cache"));
  KV_TRY(base::DecodeExactField(j, "model", c.model, "cache"));
  KV_TRY(base::DecodeExactField(j, "tokensUsed", c.tokensUsed, "cache"));
  KV_TRY(base::DecodeExactField(j, "updatedAt", c.updatedAt, "cache"));
  if (const base::Json* items = base::ExactMember(j, "items"); items != nullptr && !items->is_null()) {
    if (!items->is_object()) return std::unexpected(base::TypeError(*items, "object", "cache.items"));
    for (const auto& [id, value] : items->items()) {
      BlockTranslationResult r;
      KV_TRY(DecodeJson(value, r, fmt::format("cache.items.{}", id)));
      c.items[id] = std::move(r);
    }
  }
  return c;
}

// Tries the recorded file, then the default one. A file that is absent, unreadable, undecodable,
// empty or made from other source text is passed over, so a damaged cache costs a new translation
// and not an error.
std::optional<LiteratureAIResult> loadBlockTranslationCache(std::string_view source_hash,
                                                            const std::vector<TranslationBlock>& blocks,
                                                            const literature::Paper& paper,
                                                            const fs::path& files_dir) {
  const base::Json& metadata = paper.Metadata;
  std::vector<std::string> candidates;
  // SaveBlockTranslation records the default path, so both candidates can be the same string; the
  // check avoids reading that file twice.
  auto add = [&](std::string c) {
    if (base::IsBlank(c) || std::find(candidates.begin(), candidates.end(), c) != candidates.end()) return;
    candidates.push_back(std::move(c));
  };
  // A recorded path is read only inside the documents folder (records come from the page
  // and the cloud too).
  if (std::string recorded = literature::MetadataString(metadata, {"translationBlockPath"});
      !recorded.empty() && pathInsideDir(recorded, files_dir)) {
    add(std::move(recorded));
  }
  if (auto def = blockTranslationPath(paper, files_dir)) add(def->string());
  const std::string want = base::TrimmedString(source_hash);
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto content = base::ReadDataFile(candidate);
    if (!content) continue;
    auto cache = decodeBlockTranslationCache(*content);
    if (!cache || cache->items.empty()) continue;
    // The hash is compared when one is given. TranslateBlocks has one in every case, since it
    // hashes the blocks when the request brings none.
    if (!want.empty() && base::TrimSpace(cache->sourceHash) != want) continue;
    // This file decides: it serves every requested block or the look-up misses.
    LiteratureAIResult result;
    for (const TranslationBlock& b : blocks) {
      auto it = cache->items.find(b.id);
      if (it == cache->items.end() || base::IsBlank(it->second.translation)) return std::nullopt;
      const BlockTranslationResult& stored = it->second;
      // Id and index follow the request, so the result fits the caller's present numbering even if
      // the file holds other indexes, which translationBlocksHash does not cover.
      result.items.push_back({.id = b.id,
                              .kind = base::IsBlank(stored.kind) ? b.kind : stored.kind,
                              .text = base::IsBlank(stored.text) ? b.text : stored.text,
                              .translation = stored.translation,
                              .index = b.index});
    }
    log::Info().Str("paperID", paper.ID).Str("translationPath", candidate).Msg(
        "literature block translation cache hit");
    result.model = base::IsBlank(cache->model) ? literature::MetadataString(metadata, {"translationBlockModel"})
                                               : cache->model;
    result.tokensUsed =
        cache->tokensUsed != 0 ? cache->tokensUsed : metadataInt(metadata, "translationBlockTokens");
    result.filePath = candidate;
    return result;
  }
  return std::nullopt;
}

namespace {

// The file is written before the metadata, so a failed write leaves the paper's record as it was.
// If the metadata update fails, the file remains and can still be found at its default path.
Result<fs::path> SaveBlockTranslation(const Context& ctx, literature::Service& lib, const std::string& source_hash,
                                      const std::vector<BlockTranslationResult>& results, int64_t tokens,
                                      const literature::Paper& paper, const std::string& model) {
  const fs::path path = KV_TRY(blockTranslationPath(paper, lib.FilesDir()));
  if (auto s = base::MkdirAll(path.parent_path(), base::kDirMode); !s) {
    return Wrap(s.error(), "create translation dir");
  }
  blockTranslationCache cache{.paperId = paper.ID, .sourceHash = source_hash, .model = model, .tokensUsed = tokens,
                              .updatedAt = literature::NowText()};
  for (const BlockTranslationResult& r : results) {
    if (base::IsBlank(r.id) || base::IsBlank(r.translation)) continue;
    cache.items[r.id] = r;
  }
  if (auto s = base::WriteFileAtomic(path, encodeBlockTranslationCache(cache), base::kFileMode); !s) {
    return Wrap(s.error(), "write translation json");
  }
  auto s = lib.UpdatePaperMetadata(ctx, paper.ID, [&](base::Json& m) {
    m["translationBlockPath"] = path.string();
    m["translationBlockSourceHash"] = source_hash;
    m["translationBlockModel"] = model;
    m["translationBlockTokens"] = tokens;
    m["translationBlockUpdatedAt"] = cache.updatedAt;
  });
  if (!s) return Wrap(s.error(), "update translation metadata");
  return path;
}

// Holds its own hash and blocks because the run goes on in the background after TranslateBlocks
// has returned.
struct BlockTask : TranslationRun {
  std::string sourceHash;
  std::vector<TranslationBlock> blocks;
};

// Each block is a job of its own in the pool. If the pool reports an error, nothing is saved, not
// even blocks already reported as completed, so a file is written just for a full set.
void RunBlockTranslation(const Context& ctx, const BlockTask& t) {
  const size_t n = t.blocks.size();
  const int64_t total = static_cast<int64_t>(n);
  // Guards results, recorded_model and tokens while workers run. They are read without it after
  // runTranslationPool returns, so no worker may still be running then.
  std::mutex mu;
  // Sized up front so that a worker fills slot c and the results keep block order whatever order
  // the replies arrive in.
  std::vector<BlockTranslationResult> results(n);
  std::string recorded_model;
  int64_t tokens = 0;
  const std::string file = paperFileLabel(t.paper);
  const TranslationReporter report(*t.lib, t.taskId, t.paper.ID, total, t.start, "literature block translation failed");

  Status pool = runTranslationPool(ctx, n, t.opts.MaxConcurrency, [&](size_t c, const Context& wctx) -> Status {
    const TranslationBlock& block = t.blocks[c];
    const std::string prompt = literatureTranslationBlockPrompt(t.paper, block, n);
    treeindex::LLMRequest req{
        .systemPrompt = kReadingSystemPrompt,
        .prompt = prompt,
        .model = t.opts.Model,
        .temperature = 0.1,
        .maxTokens = literatureInteractiveMaxTokens(t.opts.Model, prompt, block.text, 4000),
        .metadata = {{"task", "paper_translation"},
                     {"stage", "literature_reading_translate_block"},
                     {"paperID", t.paper.ID},
                     {"blockID", block.id},
                     {"kind", block.kind},
                     {"block", fmt::format("{}/{}", c + 1, n)},
                     {"file", file}}};
    auto reply = t.client->Generate(wctx, req);
    if (!reply) return Wrap(reply.error(), "translate block {}/{}", c + 1, n);
    std::string cleaned = cleanLLMMarkdownOutput(reply->text);
    // Tested after cleaning, since that can leave nothing of a reply. An empty translation must
    // not get through: saving would skip it, and the look-up would then miss for the whole
    // request.
    if (base::IsBlank(cleaned)) return Err("translate block {}/{} returned empty content", c + 1, n);
    {
      // The lock ends before Emit, so reporting does not hold up other workers; Emit may therefore
      // run in several workers at once.
      std::lock_guard lock(mu);
      results[c] = {.id = block.id, .kind = block.kind, .text = block.text, .translation = cleaned,
                    .index = block.index};
      if (!base::IsBlank(reply->model)) recorded_model = reply->model;
      tokens += reply->tokensUsed;
    }
    // Events go out as blocks finish, not in reading order; index and blockId tell where the text
    // belongs.
    report.Emit({.status = "block_completed", .index = block.index, .blockId = block.id, .kind = block.kind,
          .text = cleaned, .model = reply->model, .tokensUsed = reply->tokensUsed, .translation = cleaned});
    return Ok();
  });

  if (!pool) return report.Fail(pool.error().text());
  const std::string model = recorded_model.empty() ? t.opts.Model : recorded_model;
  auto saved = SaveBlockTranslation(ctx, *t.lib, t.sourceHash, results, tokens, t.paper, model);
  if (!saved) return report.Fail(saved.error().text());
  log::Info()
      .Str("taskID", t.taskId)
      .Str("paperID", t.paper.ID)
      .Str("model", model)
      .Str("translationPath", saved->string())
      .Int("blocks", total)
      .Int("tokens", tokens)
      .Dur("duration", MillisSince(t.start))
      .Msg("literature block translation done");
  // Sent after the pool has ended and the file is stored, so filePath already exists when the
  // event arrives.
  report.Emit({.status = "completed", .filePath = saved->string(), .model = model, .tokensUsed = tokens});
}

}  // namespace

// Checks the request, answers from the cache if it can, and otherwise starts a background run. The
// client is fetched first, so a failure there ends the call even where the cache could have
// answered.
Result<LiteratureAIResult> TranslateBlocks(const Context& ctx, const std::shared_ptr<literature::Service>& lib,
                                           TranslationTasks& tasks, BlockTranslationRequest request) {
  std::shared_ptr<treeindex::LLMClient> client = KV_TRY(translationClient(lib));
  const std::string paper_id = base::TrimmedString(request.paperId);
  if (paper_id.empty()) return Err("paper id is required");
  std::optional<literature::Paper> found = KV_TRY(lib->GetPaper(ctx, paper_id));
  if (!found) return Err("paper not found");
  std::vector<TranslationBlock> blocks = normalizeTranslationBlocks(request.blocks);
  if (blocks.empty()) return Err("translation blocks are empty");
  std::string source_hash = base::TrimmedString(request.sourceHash);
  // Hashing the normalised blocks means that surrounding blanks or repeated blocks do not change
  // the hash.
  if (source_hash.empty()) source_hash = translationBlocksHash(blocks);
  // force skips just the look-up; the new result still goes to the same cache path and replaces
  // what was there.
  if (!request.force) {
    if (auto cached = loadBlockTranslationCache(source_hash, blocks, *found, lib->FilesDir())) {
      cached->cached = true;
      cached->status = "cached";
      return std::move(*cached);
    }
  }
  // client, found, source_hash and blocks are moved from here, so what follows reads them through
  // task.
  BlockTask task{newTranslationRun(lib, std::move(client), std::move(*found)), std::move(source_hash),
                 std::move(blocks)};
  log::Info()
      .Str("taskID", task.taskId)
      .Str("paperID", task.paper.ID)
      .Int("blocks", static_cast<int64_t>(task.blocks.size()))
      .Int("concurrency", task.opts.MaxConcurrency)
      .Str("model", task.opts.Model)
      .Msg("literature block translation task start");
  // Taken before the next line moves task, blocks included.
  const auto total = static_cast<int64_t>(task.blocks.size());
  return startTranslationTask(tasks, std::move(task), total, &RunBlockTranslation);
}

}  // namespace kelvanto::ingest
