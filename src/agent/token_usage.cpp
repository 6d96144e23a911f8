/*
 * Adds up the token counts of a turn's model responses and hands the sum to the agent's recorder
 * at most once. TokenCollector::add updates the totals and passes the models that answered to
 * addModelCall, which keeps one entry per key. Session::reportTokenCollector turns the collector
 * into a record, and the destructor of ScopedTokenReport goes through the same function, so an
 * explicit report beforehand turns the guard's into a no-op.
 */
#include "agent/token_usage.h"

#include "agent/agent.h"
#include "agent/session.h"
#include "base/text.h"

namespace kelvanto::agent {

void TokenCollector::add(const models::Response* resp) {
  if (resp == nullptr) return;
  Provider = resp->Provider;
  Model = resp->Model;
  PromptTokens += resp->InputTokens;
  CompletionTokens += resp->OutputTokens;
  TotalTokens += resp->TokensUsed;
  ++CallCount;
  for (const models::ModelCall& c : resp->ModelCalls) {
    if (c.Success) {
      // Growth shows that the model was new. Without this check a repeated model would overwrite
      // the fallback details of whichever entry happens to be last.
      const size_t before = ModelCalls.size();
      addModelCall(c.Provider, c.Model, c.Ref, c.Fallback, c.Success, c.InputTokens, c.OutputTokens, c.TokensUsed);
      if (ModelCalls.size() > before) {
        ModelCalls.back().FallbackFrom = c.FallbackFrom;
        ModelCalls.back().FallbackReason = c.FallbackReason;
      }
    }
  }
  // Reached only without a call log. A log that holds nothing but failures adds no model, and a
  // blank model name still counts in the totals above.
  if (resp->ModelCalls.empty() && !base::TrimSpace(resp->Model).empty()) {
    const std::string ref(base::TrimSpace(resp->Model));
    auto [provider, model] = splitModelRef(ref);
    addModelCall(provider, model, ref, false, true, resp->InputTokens, resp->OutputTokens, resp->TokensUsed);
  }
}

void TokenCollector::addModelCall(std::string_view provider, std::string_view model, std::string_view ref,
                                  bool fallback, bool success, int64_t input_tokens, int64_t output_tokens,
                                  int64_t total_tokens) {
  std::string key(base::TrimSpace(ref));
  // A blank reference with provider "p" and model "m" gives the key "p/m", so it collides with an
  // explicit reference "p/m". With both parts empty the key is "/".
  if (key.empty()) key = std::string(base::TrimSpace(std::string(provider) + "/" + std::string(model)));
  if (key == "/") return;
  // A key seen before leaves the existing entry and its counts untouched.
  if (!SeenModels.insert(key).second) return;
  models::ModelCall call;
  call.Provider = std::string(provider);
  call.Model = std::string(model);
  call.Ref = std::string(ref);
  call.Fallback = fallback;
  call.Success = success;
  call.InputTokens = input_tokens;
  call.OutputTokens = output_tokens;
  call.TokensUsed = total_tokens;
  ModelCalls.push_back(std::move(call));
}

std::pair<std::string, std::string> splitModelRef(std::string_view ref) {
  const std::string_view trimmed = base::TrimSpace(ref);
  const size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos || slash == 0) return {"", std::string(trimmed)};
  return {std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
}

TokenUsageRecord tokenUsageRecord(const TokenCollector& collector, std::string session_id,
                                  std::string_view request_type) {
  TokenUsageRecord r;
  r.Provider = collector.Provider;
  r.Model = collector.Model;
  r.PromptTokens = collector.PromptTokens;
  r.CompletionTokens = collector.CompletionTokens;
  r.TotalTokens = collector.TotalTokens;
  r.SessionID = std::move(session_id);
  r.RequestType = std::string(request_type);
  r.CallCount = collector.CallCount;
  return r;
}

void Session::reportTokenCollector(TokenCollector& collector, std::string_view request_type) const {
  if (collector.Reported) return;
  // Set before the checks below, so a report that finds no calls, no agent or no recorder also
  // uses up the collector's only chance.
  collector.Reported = true;
  if (collector.CallCount == 0) return;
  auto owner = agent();
  if (!owner) return;
  // Read once: the application may swap the recorder while turns run.
  const std::shared_ptr<TokenRecorder> recorder = owner->GetTokenRecorder();
  if (!recorder) return;
  auto bot = BotCtx();
  std::string session_id = bot ? bot->BotID + "/" + ID() : ID();
  recorder->Report(tokenUsageRecord(collector, std::move(session_id), request_type));
}

ScopedTokenReport::~ScopedTokenReport() { session_.reportTokenCollector(collector_, requestType_); }

}  // namespace kelvanto::agent
