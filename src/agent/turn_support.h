#pragma once
// What the blocking turn, the streaming turn and the code turn share: the limits a turn reads
// once at its start, its token and prompt-size accounting with the summary record, the
// thinking texts of a response, the encoding of tool arguments, and the user's database
// mirror of a turn's messages.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context_budget.h"
#include "agent/session_settings.h"
#include "agent/token_usage.h"
#include "base/json_fwd.h"
#include "models/message.h"
#include "models/message_step.h"

namespace kelvanto::agent {

class Agent;
class Session;

// Runs a function when the scope ends, however it ends (the finishers of a turn).
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> fn_;
};

// The limits of one turn: the effective settings, the profile of the turn's model and what
// follows from them (the first positive of profile, setting and built-in number).
struct TurnLimits {
  SessionSettings Settings;
  ModelContextProfile Profile;
  int MaxIterations = 10;
  int MaxContinuations = 3;
  int64_t RequestSoftBudgetTokens = 50000;
  int64_t MaxToolResultChars = 4000;
  int64_t CompactTrigger = 80000;
};
TurnLimits resolveTurnLimits(const SessionSettings& effective, std::string_view model);

// The token sums of a turn and the estimates of its requests.
struct TurnUsage {
  int64_t TotalTokens = 0;
  int64_t TotalInputTokens = 0;
  int64_t TotalOutputTokens = 0;
  int64_t UsageSegment = 0;  // since the last continuation
  int64_t CurrentPrompt = 0;
  int64_t PeakPrompt = 0;
  int64_t EstSystemTokensAcc = 0;
  int64_t EstMessageTokensAcc = 0;
  int64_t EstHintTokensAcc = 0;
  int64_t EstToolResultTokensAcc = 0;
  int64_t EstPromptTokensAcc = 0;
  TokenCollector Collector;

  // A request about to be sent: the current and peak prompt and the five sums.
  void addEstimate(const RequestTokenBreakdown& est);
  // A successful response: the three sums, the segment and the collector.
  void addResponse(const models::Response& resp);
};

// The info record closing a turn ("agent round token summary" and the code graph's one):
// sessionID, iterations, the round usage, the segment, the prompt figures, the five sums,
// graphEngine (only when given), policyMode and promptVersion.
void logTurnTokenSummary(std::string_view message, const Session& session, int64_t iterations,
                         const TurnUsage& usage, std::string_view policy_mode, std::string_view graph_engine = {});

// The soft-budget warning text.
std::string softBudgetWarning(int64_t current, int64_t budget);
// The warning step shown once a turn when `cut` of its tool results were cut to fit the model's
// context (meta "resultCut": the count, so the page can say it in its own language).
models::MessageStep resultCutWarning(int cut);
// The warning step of a continuation ("第 n/m 轮续接").
std::string continuationWarning(int continuation, int max_continuations);
// The warning step of the empty tool-call loop reminder.
inline constexpr std::string_view kEmptyToolLoopWarning =
    "检测到模型连续只输出推理和工具调用，已要求改用结构化文件写入工具，避免继续用 shell 生成文件。";
// The warning step of the MCP tool-first reminder.
inline constexpr std::string_view kMcpToolFirstWarning = "本轮已选择相关 MCP 服务，先获取工具证据后再回答。";

// A response's text split for the timeline: the visible text without think blocks, and the
// thinking texts (the trimmed reasoning first when not blank, then the blocks in order).
struct ThinkingSplit {
  std::string visible;
  std::vector<std::string> thoughts;
};
ThinkingSplit splitThinking(std::string_view content, std::string_view reasoning);

// The arguments as the signature and the timeline carry them: JSON with sorted keys.
std::string toolArgsJSON(const base::Json& args);

// Every call's identifier begins with "dsml-" (calls parsed from markup in the text).
bool allDsmlCalls(const std::vector<models::ToolCall>& calls);

// The fetch time of evidence: now in the agent's zone, RFC 3339 with the offset.
std::string turnFetchTime(const Agent& agent);

// The user's database, when the agent has one: the turn's user message, and the accepted
// answer with the turn's tokens added to the session row. Failures are ignored.
void mirrorUserMessage(const Agent& agent, const Session& session, std::string_view text);
void mirrorAnswer(const Agent& agent, const Session& session, std::string_view content, int64_t tokens);

// Text split into pieces of `size` characters (code points), the last one possibly shorter.
std::vector<std::string> runePieces(std::string_view text, size_t size);

}  // namespace kelvanto::agent
