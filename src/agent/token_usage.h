#pragma once
// Per-turn token accounting: the counter each turn keeps of its successful model responses,
// and the list of models that answered (each once). Session::reportTokenCollector hands the
// sum to the agent's recorder when the turn ends; ScopedTokenReport makes that happen on every
// way out of a turn (answer, error, cancellation) exactly once.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_types.h"
#include "models/message.h"

namespace kelvanto::agent {

class Session;

// Owned by one turn and touched only by its thread.
struct TokenCollector {
  std::string Provider;  // of the last successful response
  std::string Model;     // its "provider/model" reference
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CallCount = 0;
  std::vector<models::ModelCall> ModelCalls;  // each answering model once, first call's counts
  std::set<std::string> SeenModels;
  bool Reported = false;  // set by the first report; later reports do nothing

  // After every model call; a failed call passes nullptr.
  void add(const models::Response* resp);
  // Remembers a model under its trimmed reference (else provider "/" model); an already seen
  // key and the key "/" are ignored.
  void addModelCall(std::string_view provider, std::string_view model, std::string_view ref, bool fallback,
                    bool success, int64_t input_tokens, int64_t output_tokens, int64_t total_tokens);
};

// "provider/model" split at the first "/"; without "/" (or with it first) the provider part is
// empty and the model part is the whole trimmed reference.
std::pair<std::string, std::string> splitModelRef(std::string_view ref);

// The record a report carries for a collector, a session identifier and a request type.
TokenUsageRecord tokenUsageRecord(const TokenCollector& collector, std::string session_id,
                                  std::string_view request_type);

// Reports the collector through the session when it goes out of scope (unless reported
// before), so a turn's early returns and errors cannot skip the report.
class ScopedTokenReport {
 public:
  ScopedTokenReport(const Session& session, TokenCollector& collector, std::string request_type = "chat")
      : session_(session), collector_(collector), requestType_(std::move(request_type)) {}
  ~ScopedTokenReport();
  ScopedTokenReport(const ScopedTokenReport&) = delete;
  ScopedTokenReport& operator=(const ScopedTokenReport&) = delete;

 private:
  const Session& session_;
  TokenCollector& collector_;
  std::string requestType_;
};

}  // namespace kelvanto::agent
