#pragma once
// What the library's PDF ingestion and translation take from the settings: the OCR service,
// the Markdown model and the translation limits. Values only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json_fwd.h"

namespace kelvanto::literature {

struct PipelineOptions {
  std::string OCRURL{}, OCRToken{}, OCRPromptMode{};
  bool OCRForce = false;
  std::chrono::seconds OCRTimeout{0};
  int64_t OCRMaxRetries = 0;
  std::string MarkdownBaseURL{}, MarkdownAPIKey{}, MarkdownModel{}, MarkdownPrompt{};
};

inline constexpr int kMaxTranslationConcurrency = 10;

struct TranslationOptions {
  std::string Model{};
  int MaxConcurrency = kMaxTranslationConcurrency;  // below 1 or above 10: 10
};

// Receives each translation progress event; called from translation worker threads.
using TranslationNotifier = std::function<void(const base::Json& event)>;

}  // namespace kelvanto::literature
