#pragma once
// Query analysis: the intent of a retrieval query, the node kinds likely to answer it and its
// search terms. A fixed rule analysis always runs; when enabled, one model call may refine
// it. Stateless: any number of analyses may run at once.
//
//   QueryOutcome out = AnalyzeQuery(ctx, "where to download the data?", client, opts);
//   out.analysis.preferredNodeKinds ... ; out.error is the model call's failure, if any
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::treeindex {

struct LLMRequest {
  std::string systemPrompt{};
  std::string prompt{};
  std::string model{};  // empty: the implementation's own
  double temperature = 0;
  int maxTokens = 0;
  std::map<std::string, std::string> metadata{};  // labels for logs: "task", "stage", …
};

struct LLMResponse {
  std::string text{};  // the answer as plain text
  std::string model{};
  int64_t tokensUsed = 0;
};

// Every language-model call of the literature subsystems goes through this. Implementations
// honour the context's cancellation and may serialise calls; any thread may call.
class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual Result<LLMResponse> Generate(const Context& ctx, const LLMRequest& req) = 0;
};

struct LLMOptions {
  bool enabled = false;
  std::string model{};
  double temperature = 0.1;
  int maxTokens = 900;
  int maxInputChars = 8000;
  int summaryMaxChars = 700;
  std::vector<std::string> targetNodeKinds{};
  int maxNodes = 12;
  bool preferLLMQueryKinds = true;
  int fallbackSearchLimit = 8;
};
LLMOptions DefaultLLMOptions();
// A temperature of exactly 0 becomes 0.1; counts below 1 take their defaults.
LLMOptions NormalizeLLMOptions(LLMOptions o);

struct QueryAnalysis {
  std::string query{};
  std::string rewrittenQuery{};
  std::string intent{};
  std::vector<std::string> terms{};
  std::vector<std::string> preferredNodeKinds{};
  std::string reason{};
  bool usedLLM = false;
  bool operator==(const QueryAnalysis&) const = default;
};

void to_json(base::Json& j, const QueryAnalysis& a);

struct QueryOutcome {
  QueryAnalysis analysis{};
  std::optional<Error> error{};  // the failed model call; the analysis is then the rule one
};

QueryOutcome AnalyzeQuery(const Context& ctx, std::string_view query, LLMClient* client, LLMOptions options);

QueryAnalysis RuleQueryAnalysis(std::string_view query);
// Lower-cased fields split at Unicode white space, punctuation and symbols; each kept once.
std::vector<std::string> Tokenize(std::string_view text);
std::string QueryAnalysisPrompt(std::string_view query);
// Reads a model reply; an empty analysis (no query) when it cannot be read.
QueryAnalysis ParseQueryAnalysisJSON(std::string_view reply, std::string_view query);
// The JSON inside a reply: a fenced block, else the span from the first "{" or "[" to the
// last matching closer; else the trimmed text.
std::string ExtractJSON(std::string_view text);
// A known node kind, lower-cased; nullopt otherwise ("document" included).
std::optional<std::string> ParseNodeKind(std::string_view text);

}  // namespace kelvanto::treeindex
