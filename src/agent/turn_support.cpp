/*
 * Computes the values a turn needs around its model calls and mirrors its messages to the
 * database. The limits are resolved from settings and model profile, then TurnUsage accumulates an
 * estimate for a request and the counts of its response, and the summary record reads those sums
 * at the end. The remaining helpers keep no state between calls: they build warning texts, split
 * thinking from visible text, encode arguments, stamp times and cut text into pieces. Mirroring is
 * best effort, so a failed database write does not reach the caller.
 */
#include "agent/turn_support.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/compaction.h"
#include "agent/context_profiles.h"
#include "agent/session.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/think.h"
#include "store/db.h"

namespace kelvanto::agent {

namespace {

// Zero and negative values count as unset. With a = 0, b = 6000 and fallback 4000 the result is
// 6000; with b = -1 it is 4000.
int64_t FirstPositive(int64_t a, int64_t b, int64_t fallback) {
  if (a > 0) return a;
  if (b > 0) return b;
  return fallback;
}

}  // namespace

TurnLimits resolveTurnLimits(const SessionSettings& effective, std::string_view model) {
  TurnLimits l;
  l.Settings = effective;
  l.Profile = resolveModelContextProfile(model, effective);
  // These two counts come from the settings alone, with no profile value or fallback, so a zero
  // there replaces the struct's default.
  l.MaxIterations = static_cast<int>(effective.MaxIterations);
  l.MaxContinuations = static_cast<int>(effective.MaxContinuations);
  l.RequestSoftBudgetTokens = FirstPositive(l.Profile.MaxTurnTokens, effective.MaxTurnTokens, 50000);
  l.MaxToolResultChars = FirstPositive(l.Profile.MaxToolResultChars, effective.MaxToolResultChars, 4000);
  l.CompactTrigger = effectiveCompactTrigger(l.Profile, effective);
  return l;
}

// CurrentPrompt is overwritten while the Acc fields grow. Prompts of 3000, 5000 and 4000 leave
// current 4000, peak 5000 and sum 12000.
void TurnUsage::addEstimate(const RequestTokenBreakdown& est) {
  CurrentPrompt = est.Prompt;
  PeakPrompt = std::max(PeakPrompt, CurrentPrompt);
  EstSystemTokensAcc += est.System;
  EstMessageTokensAcc += est.Messages;
  EstHintTokensAcc += est.Hints;
  EstToolResultTokensAcc += est.ToolResults;
  EstPromptTokensAcc += est.Prompt;
}

void TurnUsage::addResponse(const models::Response& resp) {
  TotalTokens += resp.TokensUsed;
  TotalInputTokens += resp.InputTokens;
  TotalOutputTokens += resp.OutputTokens;
  // Grows in step with TotalTokens; the two differ only once a caller resets the segment.
  UsageSegment += resp.TokensUsed;
  Collector.add(&resp);
}

void logTurnTokenSummary(std::string_view message, const Session& session, int64_t iterations,
                         const TurnUsage& usage, std::string_view policy_mode, std::string_view graph_engine) {
  log::Event ev = log::Info();
  ev.Str("sessionID", session.ID())
      .Int("iterations", iterations)
      .Int("roundUsageInputTokens", usage.TotalInputTokens)
      .Int("roundUsageOutputTokens", usage.TotalOutputTokens)
      .Int("roundUsageTotalTokens", usage.TotalTokens)
      .Int("executionSegmentUsageTokens", usage.UsageSegment)
      .Int("currentRequestPromptTokens", usage.CurrentPrompt)
      .Int("peakRequestPromptTokens", usage.PeakPrompt)
      .Int("estSystemTokensCumulative", usage.EstSystemTokensAcc)
      .Int("estMessageTokensCumulative", usage.EstMessageTokensAcc)
      .Int("estHintTokensCumulative", usage.EstHintTokensAcc)
      .Int("estToolResultTokensCumulative", usage.EstToolResultTokensAcc)
      .Int("estPromptTokensCumulative", usage.EstPromptTokensAcc);
  // The event is held in a variable so that this field can be left out; Msg has to come after the
  // last field.
  if (!graph_engine.empty()) ev.Str("graphEngine", graph_engine);
  ev.Str("policyMode", policy_mode).Str("promptVersion", kSystemPromptVersion).Msg(message);
}

std::string softBudgetWarning(int64_t current, int64_t budget) {
  return fmt::format(
      "当前请求上下文已达到请求软预算 ({}/{} tokens)，系统会继续依赖上下文裁剪和自动压缩；这不是累计 token "
      "消耗，也不会因此强制结束任务。",
      current, budget);
}

models::MessageStep resultCutWarning(int cut) {
  models::MessageStep step;
  step.type = "warning";
  step.content = fmt::format("本轮有 {} 个工具结果过长，已截断以适应模型上下文。", cut);
  step.meta = base::Json{{"resultCut", cut}};
  return step;
}

std::string continuationWarning(int continuation, int max_continuations) {
  return fmt::format("任务较复杂，自动续接执行（第 {}/{} 轮续接）", continuation, max_continuations);
}

// Reasoning " r " with content holding the think blocks a and b gives the thoughts r, a, b. Blank
// reasoning adds no entry.
ThinkingSplit splitThinking(std::string_view content, std::string_view reasoning) {
  models::ThinkSplit split = models::ExtractThinkBlocks(content);
  ThinkingSplit out;
  out.visible = std::move(split.visible);
  const std::string_view trimmed = base::TrimSpace(reasoning);
  if (!trimmed.empty()) out.thoughts.emplace_back(trimmed);
  for (std::string& block : split.blocks) out.thoughts.push_back(std::move(block));
  return out;
}

// Sorting makes arguments that differ only in key order encode to the same string.
std::string toolArgsJSON(const base::Json& args) { return base::DumpJsonSorted(args); }

bool allDsmlCalls(const std::vector<models::ToolCall>& calls) {
  // Without this check an empty list would pass the loop and count as all markup calls.
  if (calls.empty()) return false;
  for (const models::ToolCall& c : calls) {
    if (!c.ID.starts_with("dsml-")) return false;
  }
  return true;
}

std::string turnFetchTime(const Agent& agent) {
  using namespace std::chrono;
  const base::SysTime now = agent.Clock().Now();
  const int offset = agent.Zone().OffsetAt(now).seconds;
  // Shifting the instant by the zone offset lets the formatter, which knows no zone, print local
  // wall time; the cast drops fractions of a second.
  const auto local = time_point_cast<seconds>(now) + seconds(offset);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
  if (offset == 0) return out + "Z";
  // The sign is written separately, so the divisions work on a positive number: -12600 seconds
  // gives 3 hours and 30 minutes, printed as -03:30.
  const int abs = std::abs(offset);
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

void mirrorUserMessage(const Agent& agent, const Session& session, std::string_view text) {
  const std::shared_ptr<store::DB>& db = agent.Store();
  if (!db) return;
  store::MessageRow row;
  row.SessionID = session.ID();
  row.Role = "user";
  row.Body = std::string(text);
  // The session holds the message; the store only mirrors it.
  base::IgnoreError(db->AppendMessage(Context::Background(), row), "agent store: user message not mirrored");
}

void mirrorAnswer(const Agent& agent, const Session& session, std::string_view content, int64_t tokens) {
  const std::shared_ptr<store::DB>& db = agent.Store();
  if (!db) return;
  store::MessageRow row;
  row.SessionID = session.ID();
  row.Role = "assistant";
  row.Body = std::string(content);
  row.Tokens = tokens;
  base::IgnoreError(db->AppendMessage(Context::Background(), row), "agent store: answer not mirrored");
  // Runs even when the append above failed; the two writes are independent.
  base::IgnoreError(db->UpdateSessionTokens(Context::Background(), session.ID(), tokens),
                    "agent store: session tokens not mirrored");
}

// Five characters with size 2 give pieces of 2, 2 and 1. Joined in order the pieces restore the
// text byte for byte, and empty text gives no pieces.
std::vector<std::string> runePieces(std::string_view text, size_t size) {
  std::vector<std::string> pieces;
  size_t start = 0;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    base::DecodeRune(text, i, &width);
    // Advancing by at least one byte keeps the loop from stalling should the decoder report a
    // width of zero.
    i += std::max<size_t>(width, 1);
    if (++count == size) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
  }
  // When the length is an exact multiple of size, start already equals the text's end and no empty
  // piece is added.
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace kelvanto::agent
