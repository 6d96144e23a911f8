#pragma once
// The library's model clients: one over the application's model manager and one over a
// single OpenAI-compatible endpoint, both logging each call, and the lock the query-analysis
// and Markdown clients share so that at most one of their calls runs in the application.
//
//   auto lock = std::make_shared<LLMCallLock>();
//   auto md = std::make_shared<EndpointLLMClient>(provider, EndpointLLMClient::Options{
//       .baseURL = url, .model = m, .stream = true, .name = "OpenAICompatibleStream", .lock = lock});
//   auto reply = md->Generate(ctx, {.prompt = "..."});
//
// Threads: Generate may be called from any thread at once; calls with a lock wait for it
// until the caller's context ends. The clients are immutable once built.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "treeindex/query.h"

namespace kelvanto::models {
class ModelManager;
class OpenAIProvider;
}  // namespace kelvanto::models

namespace kelvanto::literature {

// A mutex whose wait honours the caller's context: a stopped turn, a closed page or shutdown
// ends the wait with the context's error (a Markdown call may hold the lock for minutes).
class LLMCallLock {
 public:
  Status Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// Adapter over the application's model manager (its fallback chain answers), looked up at
// each call since a configuration save replaces it. Errors: "model manager is not ready".
class ModelManagerLLMClient final : public treeindex::LLMClient {
 public:
  using ManagerFn = std::function<std::shared_ptr<models::ModelManager>()>;
  ModelManagerLLMClient(ManagerFn models, std::shared_ptr<LLMCallLock> lock)
      : models_(std::move(models)), lock_(std::move(lock)) {}
  Result<treeindex::LLMResponse> Generate(const Context& ctx, const treeindex::LLMRequest& req) override;

 private:
  ManagerFn models_;
  std::shared_ptr<LLMCallLock> lock_;  // null: no lock
};

// Adapter over one OpenAI-compatible endpoint. Errors: "treeindex llm provider is not ready".
class EndpointLLMClient final : public treeindex::LLMClient {
 public:
  struct Options {
    std::string baseURL{};  // for logs only
    std::string model{};    // used when a request names none
    bool stream = false;
    std::string name{};     // adapter label of the log records; blank: "OpenAIProvider"
    std::shared_ptr<LLMCallLock> lock{};  // null: no lock
  };
  EndpointLLMClient(std::shared_ptr<models::OpenAIProvider> provider, Options opts);
  Result<treeindex::LLMResponse> Generate(const Context& ctx, const treeindex::LLMRequest& req) override;
  const Options& options() const { return opts_; }

 private:
  std::shared_ptr<models::OpenAIProvider> provider_;
  Options opts_;
};

// Compact JSON of the metadata map with sorted keys; "{}" when empty.
std::string literatureLLMMetadataJSON(const std::map<std::string, std::string>& metadata);

}  // namespace kelvanto::literature
