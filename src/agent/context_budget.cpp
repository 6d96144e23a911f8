/*
 * Works out how many tokens of a model's window are left for messages, and reports how much of
 * that a history uses. The functions share no state and pass results on by value: the profile
 * gives the cap for the system prompt, the prompt as cut goes into the budget, and the budget
 * decides how far the messages are trimmed. Cutting the prompt therefore has to come before
 * resolving the budget, or the messages would pay for text that is not sent.
 */
#include "agent/context_budget.h"

#include <algorithm>
#include <cmath>

#include "agent/context_profiles.h"
#include "agent/history_shaping.h"
#include "agent/session.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// The JSON encoder of the wire format refuses NaN and infinities; everything else encodes.
bool Encodable(const base::Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!Encodable(item)) return false;
    }
  }
  return true;
}

}  // namespace

int64_t estimateToolsTokens(const std::vector<base::Json>& tools) {
  // Needed for the arithmetic below as well: with no tools, 2 + (0 - 1) wraps round to 1 byte,
  // which would be reported as 1 token.
  if (tools.empty()) return 0;
  for (const base::Json& tool : tools) {
    // One tool that cannot be encoded puts the whole list on the flat rate, so three tools count
    // 600 even if two are fine.
    if (!Encodable(tool)) return 200 * static_cast<int64_t>(tools.size());
  }
  // The list's encoding is "[" + items joined by "," + "]": counted without building it.
  size_t bytes = 2 + (tools.size() - 1);
  for (const base::Json& tool : tools) bytes += base::DumpJson(tool).size();
  return bytes / 3 == 0 ? 1 : static_cast<int64_t>(bytes / 3);
}

RequestTokenBreakdown estimateRequestTokenBreakdown(std::string_view system_prompt,
                                                    const std::vector<models::Message>& messages) {
  RequestTokenBreakdown b;
  b.System = estimateTokens(system_prompt);
  for (const models::Message& m : messages) {
    const int64_t t = estimateMessageTokens(m);
    b.Messages += t;
    // Hints and tool results are shares of Messages, not additions to it, so Prompt must not add
    // them again. The two checks are independent, and a message that meets both is counted in
    // both.
    if (isInternalControlMessage(m)) {
      b.Hints += t;
      ++b.HintCount;
    }
    if (m.Role == "tool") {
      b.ToolResults += t;
      ++b.ToolResultCount;
    }
  }
  b.Prompt = b.System + b.Messages;
  return b;
}

int64_t systemPromptCap(int64_t context_window) {
  // The steps are tested from the largest down and include their lower edge: 400000 gives 80000,
  // 399999 gives 50000.
  if (context_window >= 1000000) return 120000;
  if (context_window >= 400000) return 80000;
  if (context_window >= 200000) return 50000;
  return 32000;
}

PreparedSystemPrompt prepareSystemPromptForContext(std::string prompt, const ModelContextProfile& profile) {
  PreparedSystemPrompt out;
  out.Cap = systemPromptCap(profile.ContextWindow);
  if (estimateTokens(prompt) <= out.Cap) {
    out.Prompt = std::move(prompt);
    return out;
  }
  // Room for the notice is taken off first. The limit stays positive because the smallest cap is
  // 32000; at zero or below, the helper would return the prompt uncut.
  out.Prompt = truncateByEstimatedTokens(prompt, out.Cap - estimateTokens(kSystemPromptTruncatedNotice));
  out.Prompt += kSystemPromptTruncatedNotice;
  out.Truncated = true;
  return out;
}

std::string truncateByEstimatedTokens(std::string_view text, int64_t limit) {
  if (limit <= 0 || estimateTokens(text) <= limit) return std::string(text);
  // Byte offset after each character, so every probe of the search is one division.
  std::vector<size_t> ends;
  // A character takes at least one byte, so the byte count is an upper bound for the entries.
  ends.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    base::DecodeRune(text, i, &w);
    i += w;
    ends.push_back(i);
  }
  auto prefix_bytes = [&](size_t chars) { return chars == 0 ? size_t{0} : ends[chars - 1]; };
  size_t low = 0;
  size_t high = ends.size();
  // The prefix of low characters fits, and one longer than high does not. Rounding mid up
  // guarantees progress: with low 2 and high 3, rounding down would probe 2 for ever. For
  // character ends 1, 4, 7, 10 and limit 1, the probes are 2 (4 bytes, fits) and 3 (7 bytes, too
  // long), leaving 4 bytes.
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    if (estimateTokens(text.substr(0, prefix_bytes(mid))) > limit) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  return std::string(text.substr(0, prefix_bytes(low)));
}

ContextBudget resolveContextBudget(std::string_view system_prompt, const std::vector<base::Json>& tools,
                                   const ModelContextProfile& profile) {
  ContextBudget b;
  b.Profile = profile;
  b.Window = profile.ContextWindow;
  b.SystemTokens = estimateTokens(system_prompt);
  b.ToolSchemaTokens = estimateToolsTokens(tools);
  b.OutputReserve = profile.OutputReserveTokens;
  b.ThinkingReserve = profile.ThinkingReserveTokens;
  b.ToolsReserve = tools.empty() ? 0 : profile.ToolsReserveTokens;
  // The reserve is the larger of the profile's figure and the real schema size.
  if (b.ToolSchemaTokens > b.ToolsReserve) b.ToolsReserve = b.ToolSchemaTokens;
  b.SafetyMargin = profile.SafetyMarginTokens;
  int64_t budget = b.Window - b.OutputReserve - b.ThinkingReserve - b.ToolsReserve - b.SafetyMargin - b.SystemTokens;
  // The order decides which bound wins: the floor comes first, so a smaller input budget or window
  // still lowers the result below 8000. The remainder may be negative before this line.
  if (budget < 8000) budget = 8000;
  if (budget > profile.EffectiveInputBudget) budget = profile.EffectiveInputBudget;
  if (budget > b.Window) budget = b.Window;
  b.MessageBudget = budget;
  return b;
}

void to_json(base::Json& j, const ContextWindowInfo& info) {
  // Keys are written in the order the report lists them, which the tests check.
  j = base::Json::object();
  j["model"] = info.Model;
  j["profile"] = info.Profile;
  j["source"] = info.Source;
  j["contextWindow"] = info.ContextWindow;
  j["effectiveInputBudget"] = info.EffectiveInputBudget;
  j["currentTokens"] = info.CurrentTokens;
  j["rawSessionTokens"] = info.RawSessionTokens;
  j["remainingTokens"] = info.RemainingTokens;
  j["usagePercent"] = base::JsonNumber(info.UsagePercent);
  j["compactTrigger"] = info.CompactTrigger;
  j["compactTarget"] = info.CompactTarget;
  j["maxOutputTokens"] = info.MaxOutputTokens;
  j["maxTurnTokens"] = info.MaxTurnTokens;
  j["maxToolResultChars"] = info.MaxToolResultChars;
  j["autoCompact"] = info.AutoCompact;
}

ContextWindowInfo ContextInfoForMessages(std::string_view model, const std::vector<models::Message>& messages,
                                         std::string_view system_prompt, const SessionSettings& settings,
                                         const std::vector<base::Json>& tools) {
  const std::string trimmed(base::TrimSpace(model));
  const ModelContextProfile profile = resolveModelContextProfile(trimmed, settings);
  const PreparedSystemPrompt prompt = prepareSystemPromptForContext(std::string(system_prompt), profile);
  const ContextBudget budget = resolveContextBudget(prompt.Prompt, tools, profile);

  int64_t raw = 0;
  for (const models::Message& m : messages) raw += estimateMessageTokens(m);

  // The report keeps no earlier tool work at all, whatever the model.
  std::vector<models::Message> shaped = collapseHistoricalToolCallsWithPreserve(messages, 0);
  // Long results are cut before the trimming, so that they push out fewer messages. Sanitising
  // comes last and the count below covers its outcome.
  cutToolResults(shaped, profile.MaxToolResultChars);
  shaped = sanitizeMessages(fitMessagesToBudget(std::move(shaped), budget.MessageBudget));
  int64_t current = 0;
  for (const models::Message& m : shaped) current += estimateMessageTokens(m);

  ContextWindowInfo info;
  info.Model = trimmed;
  info.Profile = profile.Name;
  info.Source = profile.Source;
  info.ContextWindow = budget.Window;
  info.EffectiveInputBudget = budget.MessageBudget;
  info.CurrentTokens = current;
  info.RawSessionTokens = raw;
  info.RemainingTokens = std::max<int64_t>(0, budget.MessageBudget - current);
  if (budget.MessageBudget > 0) {
    // Scaling by 1000 and dividing by 10 keeps one decimal: 33333 of 96000 is 347.2, rounded to
    // 347, hence 34.7. A history over the budget gives more than 100.
    info.UsagePercent =
        std::round(static_cast<double>(current) / static_cast<double>(budget.MessageBudget) * 1000.0) / 10.0;
  }
  info.CompactTrigger = profile.CompactTrigger;
  info.CompactTarget = profile.CompactTarget;
  info.MaxOutputTokens = profile.MaxOutputTokens;
  info.MaxTurnTokens = profile.MaxTurnTokens;
  info.MaxToolResultChars = profile.MaxToolResultChars;
  info.AutoCompact = settings.CompactAuto;
  return info;
}

}  // namespace kelvanto::agent
