/*
 * Fills gaps in the OCR settings and works out how many output tokens a Markdown request may ask
 * for. The two jobs share no state. For the second, a model name selects a profile, and its limits
 * are combined with rough token estimates of the prompt and source.
 */
#include "ingest/options.h"

#include "base/text.h"
#include "config/endpoints.h"

namespace kelvanto::ingest {

PipelineOptions normalizePipelineOptions(PipelineOptions o) {
  // Trimmed before the empty check, so an address of blanks also gets the default; the token has
  // none and may stay empty.
  o.OCRURL = base::TrimmedString(o.OCRURL);
  if (o.OCRURL.empty()) o.OCRURL = config::kDefaultOCRURL;
  o.OCRToken = base::TrimmedString(o.OCRToken);
  o.OCRPromptMode = base::TrimmedString(o.OCRPromptMode);
  if (o.OCRPromptMode.empty()) o.OCRPromptMode = "prompt_layout_all_en";
  if (o.OCRTimeout.count() <= 0) o.OCRTimeout = std::chrono::seconds(600);
  if (o.OCRMaxRetries < 1) o.OCRMaxRetries = 3;
  return o;
}

MarkdownModelProfile markdownProfileForModel(std::string_view model) {
  const std::string name = base::ToLower(base::TrimSpace(model));
  if (name == "deepseek-v4-pro" || name == "deepseek-v4-flash") return {"deepseek-v4-1m", 1000000, 1800, 64000, 1200};
  return {"default-8k", 8192, 1200, 3200, 800};
}

int64_t estimateMarkdownTokens(std::string_view text) {
  const size_t runes = base::RuneCount(text);
  if (runes == 0) return 0;
  // The fraction is dropped before adding 1, so one character gives 1 and five give 3.
  return static_cast<int64_t>(static_cast<double>(runes) / 2.5) + 1;
}

MarkdownTokenBudget markdownFullDocumentBudget(const MarkdownModelProfile& p, std::string_view prompt,
                                               std::string_view source) {
  MarkdownTokenBudget b;
  b.contextTokens = p.ContextTokens > 0 ? p.ContextTokens : 8192;
  b.estimatedInputTokens = estimateMarkdownTokens(prompt);
  // With the 8192 profile, a 10000-character prompt counts as 4001 tokens and leaves 3167.
  b.availableOutputTokens = b.contextTokens - b.estimatedInputTokens - 1024;
  int64_t target = p.OutputReserveTokens + estimateMarkdownTokens(source);
  if (target < p.MinOutputTokens) target = p.MinOutputTokens;
  if (target > p.MaxOutputTokens) target = p.MaxOutputTokens;
  b.targetOutputTokens = target;
  int64_t v = b.availableOutputTokens > 0 && b.availableOutputTokens < target ? b.availableOutputTokens : target;
  if (v > p.MaxOutputTokens) v = p.MaxOutputTokens;
  // The target was already raised to the minimum, so only a small remainder gets here: 767 left
  // stays 767, not 1200.
  if (v < p.MinOutputTokens) {
    v = b.availableOutputTokens > 0 && b.availableOutputTokens < p.MinOutputTokens ? b.availableOutputTokens
                                                                                   : p.MinOutputTokens;
  }
  b.maxTokens = v < 256 ? 256 : v;
  return b;
}

}  // namespace kelvanto::ingest
