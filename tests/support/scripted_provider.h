#pragma once
// A model back-end that answers from a script, for tests above the model layer (agent,
// compaction, summaries) that need a real ModelManager without a server:
//
//   auto provider = std::make_shared<ScriptedProvider>();
//   provider->Answer("summary text", 120, 30);
//   provider->Fail("maximum context length exceeded");
//   provider->OnCall([&](const models::Request&) { session->AppendMessage(...); });
//   auto manager = ScriptedManager(provider, "prov/model");
//
// Answers are used in order, one per call (blocking or streamed); with none left a call fails
// with "scripted provider: no answer left". A streamed call hands the answer's content to the
// callback as one piece and then the final delta with its tool calls, unless the answer was
// scripted with Stream, which gives the exact deltas a streamed call sends before it returns. Every request is recorded. The hook runs inside
// each call before it answers, on the calling thread, which lets a test change the world while
// a model call is in flight. Header-only: it needs the models library, which the programs
// that use it link already.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "models/manager.h"
#include "models/provider.h"

namespace kelvanto::testing {

class ScriptedProvider : public models::Provider {
 public:
  explicit ScriptedProvider(std::string name = "openai") : name_(std::move(name)) {}

  void Push(Result<models::Response> result) {
    std::lock_guard lock(mu_);
    script_.push_back(Entry{std::move(result), std::nullopt});
  }
  // For a streamed call: these deltas, in order, then the result (also when it is a failure).
  void Stream(std::vector<models::StreamDelta> deltas, Result<models::Response> result) {
    std::lock_guard lock(mu_);
    script_.push_back(Entry{std::move(result), std::move(deltas)});
  }
  void Answer(std::string content, int64_t input_tokens = 0, int64_t output_tokens = 0) {
    models::Response r;
    r.Content = std::move(content);
    r.InputTokens = input_tokens;
    r.OutputTokens = output_tokens;
    r.TokensUsed = input_tokens + output_tokens;
    Push(std::move(r));
  }
  // A non-retryable failure (the manager moves on to the next candidate at once).
  void Fail(std::string text) { Push(std::unexpected(Error(std::move(text), ErrorKind::kInvalid))); }
  void OnCall(std::function<void(const models::Request&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<models::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Remaining() const {
    std::lock_guard lock(mu_);
    return script_.size();
  }

  Result<models::Response> Call(const Context&, const models::Request& req) override { return Next(req).result; }
  Result<models::Response> CallStream(const Context&, const models::Request& req,
                                      const models::StreamCallback& on_delta) override {
    Entry entry = Next(req);
    Result<models::Response>& r = entry.result;
    if (entry.deltas) {
      if (on_delta) {
        for (const models::StreamDelta& d : *entry.deltas) on_delta(d);
      }
      return r;
    }
    if (r && on_delta) {
      models::StreamDelta piece;
      piece.Content = r->Content;
      on_delta(piece);
      models::StreamDelta done;
      done.ToolCalls = r->ToolCalls;
      done.Done = true;
      on_delta(done);
    }
    return r;
  }
  std::string Name() const override { return name_; }

 private:
  struct Entry {
    Result<models::Response> result;
    std::optional<std::vector<models::StreamDelta>> deltas;
  };

  Entry Next(const models::Request& req) {
    std::function<void(const models::Request&)> hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      hook = hook_;
    }
    if (hook) hook(req);  // outside the lock: the hook may call back into the test
    std::lock_guard lock(mu_);
    if (script_.empty()) return Entry{std::unexpected(Error("scripted provider: no answer left")), std::nullopt};
    Entry e = std::move(script_.front());
    script_.pop_front();
    return e;
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::deque<Entry> script_;
  std::vector<models::Request> requests_;
  std::function<void(const models::Request&)> hook_;
};

// A manager whose only back-end is `provider`, registered under the provider part of
// `primary` ("prov/model" registers "prov"), with back-off waits skipped.
inline models::ModelManagerPtr ScriptedManager(std::shared_ptr<ScriptedProvider> provider, std::string primary,
                                               std::vector<std::string> fallbacks = {}) {
  auto manager = models::NewModelManager(primary, std::move(fallbacks));
  const models::ModelRef ref = models::parseModelRef(primary);
  manager->RegisterProviderAs(ref.Provider, std::move(provider));
  manager->SetSleepForTesting([](const Context&, std::chrono::nanoseconds) -> Status { return Ok(); });
  return manager;
}

}  // namespace kelvanto::testing
