#pragma once
// The ingestion settings' defaults and the sizing of the Markdown model's requests.
// Values only; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "literature/pipeline_options.h"

namespace kelvanto::ingest {

using literature::PipelineOptions;

// Blank OCR address → the built-in service; blank mode → "prompt_layout_all_en"; time-out
// ≤ 0 → 600 s; attempts < 1 → 3.
PipelineOptions normalizePipelineOptions(PipelineOptions o);

struct MarkdownModelProfile {
  std::string Name{};
  int64_t ContextTokens = 0, MinOutputTokens = 0, MaxOutputTokens = 0, OutputReserveTokens = 0;
};

// "deepseek-v4-pro" and "deepseek-v4-flash" (trimmed, any case) → "deepseek-v4-1m"; any other
// name → "default-8k".
MarkdownModelProfile markdownProfileForModel(std::string_view model);

struct MarkdownTokenBudget {
  int64_t contextTokens = 0, estimatedInputTokens = 0, availableOutputTokens = 0, targetOutputTokens = 0,
          maxTokens = 0;
};

// Tokens of a text, roughly: 0 when empty, else characters / 2.5 + 1.
int64_t estimateMarkdownTokens(std::string_view text);
MarkdownTokenBudget markdownFullDocumentBudget(const MarkdownModelProfile& p, std::string_view prompt,
                                               std::string_view source);

}  // namespace kelvanto::ingest
