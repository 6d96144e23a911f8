// The library's model clients and the settings its ingestion and translation read.
#include "literature/service.h"

namespace kelvanto::literature {

// Keeps the service's model clients and settings behind one mutex, settingsMu_. Setters move a
// whole new value in, and getters return a copy made under the lock, so callers work on a snapshot
// and no model call runs while the mutex is held. A client replaced during a call lives on until
// that caller drops its shared pointer.
void Service::SetMarkdownLLMClient(std::shared_ptr<treeindex::LLMClient> client) {
  std::lock_guard lock(settingsMu_);
  markdownLLM_ = std::move(client);
}

void Service::SetTranslationLLMClient(std::shared_ptr<treeindex::LLMClient> client, TranslationOptions opts) {
  // Out-of-range values become the maximum, not the nearest bound: 0 or -1 gives
  // kMaxTranslationConcurrency, as does anything above it.
  if (opts.MaxConcurrency < 1 || opts.MaxConcurrency > kMaxTranslationConcurrency) {
    opts.MaxConcurrency = kMaxTranslationConcurrency;
  }
  // Client and options change under one hold, so no reader gets in between the two assignments.
  std::lock_guard lock(settingsMu_);
  translationLLM_ = std::move(client);
  translationOpts_ = std::move(opts);
}

void Service::SetTranslationNotifier(TranslationNotifier notifier) {
  std::lock_guard lock(settingsMu_);
  translationNotifier_ = std::move(notifier);
}

// Hands out a copy, so the caller can run the notifier without holding settingsMu_.
TranslationNotifier Service::TranslationEventNotifier() const {
  std::lock_guard lock(settingsMu_);
  return translationNotifier_;
}

void Service::SetPipelineOptions(std::filesystem::path tasks_path, PipelineOptions opts) {
  std::lock_guard lock(settingsMu_);
  tasksPath_ = std::move(tasks_path);
  pipelineOpts_ = std::move(opts);
}

std::shared_ptr<treeindex::LLMClient> Service::LLMClient() const {
  std::lock_guard lock(settingsMu_);
  return llm_;
}

std::shared_ptr<treeindex::LLMClient> Service::MarkdownLLMClient() const {
  std::lock_guard lock(settingsMu_);
  return markdownLLM_;
}

std::shared_ptr<treeindex::LLMClient> Service::TranslationLLMClient() const {
  std::lock_guard lock(settingsMu_);
  return translationLLM_;
}

TranslationOptions Service::TranslationSettings() const {
  std::lock_guard lock(settingsMu_);
  return translationOpts_;
}

PipelineOptions Service::PipelineSettings() const {
  std::lock_guard lock(settingsMu_);
  return pipelineOpts_;
}

std::filesystem::path Service::TasksPath() const {
  std::lock_guard lock(settingsMu_);
  return tasksPath_;
}

bool Service::TreeIndexEnabled() const {
  std::lock_guard lock(settingsMu_);
  return treeOn_;
}

treeindex::LLMOptions Service::QueryAnalysisOptions() const {
  std::lock_guard lock(settingsMu_);
  return llmOpts_;
}

}  // namespace kelvanto::literature
