#pragma once
// The records of the library's reading aids (paper and block translation, note drafts) as
// the page sends and receives them. Values only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::ingest {

// One translation progress event, the payload of "literature:translation".
struct TranslationEvent {
  std::string taskId{}, paperId{};
  std::string status{};  // running, chunk_completed, block_completed, completed, failed
  int64_t index = 0, total = 0;
  std::string blockId{}, kind{}, marker{}, text{}, markdown{}, filePath{}, model{};
  int64_t tokensUsed = 0;
  std::string error{}, updatedAt{}, translation{};
};
void to_json(base::Json& j, const TranslationEvent& e);

// One visible block of the reader.
struct TranslationBlock {
  std::string id{}, kind{}, text{};
  int64_t index = 0;
};
Status DecodeJson(const base::Json& j, TranslationBlock& b, std::string_view path);
void to_json(base::Json& j, const TranslationBlock& b);

struct BlockTranslationRequest {
  std::string paperId{}, sourceHash{};
  std::vector<TranslationBlock> blocks{};
  bool force = false;
};
Status DecodeJson(const base::Json& j, BlockTranslationRequest& r, std::string_view path);

struct BlockTranslationResult {
  std::string id{}, kind{}, text{}, translation{};
  int64_t index = 0;
};
void to_json(base::Json& j, const BlockTranslationResult& r);
Status DecodeJson(const base::Json& j, BlockTranslationResult& r, std::string_view path);

// The reply of every reading aid.
struct LiteratureAIResult {
  std::string text{}, model{};
  int64_t tokensUsed = 0;
  std::string filePath{}, taskId{}, status{};
  bool cached = false;
  std::vector<BlockTranslationResult> items{};
};
void to_json(base::Json& j, const LiteratureAIResult& r);

struct LiteratureNoteAIRequest {
  std::string paperId{}, note{}, selectedText{}, location{};
};
Status DecodeJson(const base::Json& j, LiteratureNoteAIRequest& r, std::string_view path);

}  // namespace kelvanto::ingest
