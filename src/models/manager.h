#pragma once
// The model manager: the one door to language models. It holds the back-ends by provider
// name, the primary and fallback model references and per-provider capability rules, and
// tries the candidate models of a request in order, with retries, back-off and one-time
// downgrades (no images, no tools) when a provider rejects what it was sent.
//
// A manager is built (RegisterProvider*, SetProviderCapabilities, the test hooks) before it
// is shared and only read afterwards, so calls take no lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "models/message.h"
#include "models/provider.h"

namespace kelvanto::models {

// What one model supports; an unset flag lets the next rule (or the default) decide.
struct CapabilityConfig {
  std::optional<bool> Image;
  std::optional<bool> Tool;
  std::optional<bool> Stream;
  bool operator==(const CapabilityConfig&) const = default;
};

// The capability rules of one provider. Model keys are exact names or a prefix and "*".
struct ProviderCapabilityRules {
  std::string DefaultModel;
  std::map<std::string, CapabilityConfig> Models;
  bool operator==(const ProviderCapabilityRules&) const = default;
};

void to_json(Json& j, const CapabilityConfig& c);
void to_json(Json& j, const ProviderCapabilityRules& r);
Status DecodeJson(const Json& j, CapabilityConfig& c, std::string_view path);
Status DecodeJson(const Json& j, ProviderCapabilityRules& r, std::string_view path);

// "provider/model" split at the first "/". No "/" or a leading "/": the whole text names the
// provider and the model is empty.
struct ModelRef {
  std::string Provider;
  std::string Model;
};
ModelRef parseModelRef(std::string_view ref);

enum class CapabilityFlag { kImage, kTool, kStream };

// A refusal that is a rate limit by its status (429), or by its code, type, status or message
// in any peer's words (rate limit, too many requests, resource exhausted, throttling, quota,
// a limit per unit of time in any wording: per minute, hourly, daily, per day, in the last
// hour, try again tomorrow, TPM, RPD), however else its message is worded.
bool IsRateLimitRefusal(const Error& err);

// The class of a provider error ("rate_limit", "server_error", ...) and whether a retry may help.
struct ErrorClass {
  std::string Class;
  bool Retryable = false;
};
ErrorClass classifyProviderError(const Error* err);
inline ErrorClass classifyProviderError(const Error& err) { return classifyProviderError(&err); }

// True when any message has an "image_url" or "image_base64" part.
bool HasImageParts(const std::vector<Message>& messages);

// A copy with its own message, part, tool-call and tool lists.
Request cloneRequest(const Request& req);

// The model call marked successful, with the response's token counts.
ModelCall successfulModelCall(ModelCall call, const Response& resp);

// 200 ms doubled attempt-1 times, held at 2 s, plus (Unix time in ns mod 100) ms of jitter.
std::chrono::nanoseconds backoffDelay(int attempt, const base::Clock& clock = base::SystemClock());

// The longest wait a refusal's Retry-After is honoured for within one call. A server that
// asks for longer is not waited for: its refusal, which says how long, ends the candidate.
inline constexpr std::chrono::seconds kMaxRetryAfterWait{20};

// The wait before the next attempt after a retryable refusal: the back-off, or the wait the
// server asked for when that is longer. nullopt when the server asked for more than
// kMaxRetryAfterWait or than the context's deadline leaves.
std::optional<std::chrono::nanoseconds> retryWait(const Context& ctx, const Error& err, int attempt,
                                                  const base::Clock& clock = base::SystemClock());

// Waits for the duration or until the context ends (then returns the context's error).
Status sleepWithContext(const Context& ctx, std::chrono::nanoseconds wait);

class ModelManager {
 public:
  // How back-off waits are made; tests record the wait and return at once.
  using SleepFunc = std::function<Status(const Context&, std::chrono::nanoseconds)>;

  ModelManager(std::string primary, std::vector<std::string> fallbacks);

  // Stores the provider under its Name(), replacing an earlier one of that name.
  void RegisterProvider(ProviderPtr provider);
  void RegisterProviderAs(std::string name, ProviderPtr provider);
  // A blank name is ignored; names, the default model and model keys are trimmed and lower-cased.
  void SetProviderCapabilities(std::string_view provider_name, ProviderCapabilityRules rules);

  // The blocking call with fallback. Writes the normalised messages back into `req`.
  Result<Response> CallWithFallback(const Context& ctx, Request& req) const;
  // The streaming call with fallback; `on_delta` may be empty. Writes the normalised
  // messages back into `req`.
  Result<Response> CallStreamWithFallback(const Context& ctx, Request& req,
                                          const StreamCallback& on_delta) const;

  const std::string& Primary() const { return primary_; }
  const std::vector<std::string>& Fallbacks() const { return fallbacks_; }

  // Candidate references: the request model, the primary, the fallbacks; trimmed, blanks and
  // exact duplicates skipped.
  std::vector<std::string> candidateModels(std::string_view request_model) const;

  // The flag and whether a rule decided it.
  std::pair<bool, bool> resolveCapability(std::string_view provider_name, std::string_view model_name,
                                          CapabilityFlag flag) const;
  bool providerSupportsImages(std::string_view provider_name, std::string_view model_name) const;
  bool providerSupportsTools(std::string_view provider_name, std::string_view model_name) const;
  bool providerSupportsStream(std::string_view provider_name, std::string_view model_name) const;

  // Build-time hooks for tests: the back-off wait and the clock whose time gives the jitter.
  void SetSleepForTesting(SleepFunc sleep) { sleep_ = std::move(sleep); }
  void SetClockForTesting(const base::Clock* clock) { clock_ = clock ? clock : &base::SystemClock(); }

 private:
  struct CandidateResult;

  Result<Response> callWithFallback(const Context& ctx, Request& req, const StreamCallback* on_delta) const;
  CandidateResult tryCandidate(const Context& ctx, const Request& req, const ModelRef& ref,
                               Provider& provider, int candidate_no, bool is_stream,
                               const StreamCallback* on_delta) const;

  std::string primary_;
  std::vector<std::string> fallbacks_;
  std::map<std::string, ProviderPtr> providers_;
  std::map<std::string, ProviderCapabilityRules> capabilityRules_;
  SleepFunc sleep_ = sleepWithContext;
  const base::Clock* clock_ = &base::SystemClock();
};

using ModelManagerPtr = std::shared_ptr<ModelManager>;

// A manager with these references and empty tables.
ModelManagerPtr NewModelManager(std::string primary, std::vector<std::string> fallbacks);

}  // namespace kelvanto::models
