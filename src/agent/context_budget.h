#pragma once
// Token budgets of one request, all on byte estimates (see estimateTokens): the cost of the tool
// schemas, the breakdown logged with every request, the cap on the system prompt, the message
// budget left after prompt, schemas and reserves, and the context-usage report of a session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session_settings.h"
#include "base/json_fwd.h"
#include "models/message.h"

namespace kelvanto::agent {

// The estimate of the JSON encoding of the whole list; 0 for none, 200 per tool when the list
// cannot be encoded.
int64_t estimateToolsTokens(const std::vector<base::Json>& tools);

// The seven figures of a request's estimate. Hints are control messages, tool results the
// messages of role "tool"; Prompt is System + Messages.
struct RequestTokenBreakdown {
  int64_t System = 0;
  int64_t Messages = 0;
  int64_t Hints = 0;
  int64_t ToolResults = 0;
  int64_t HintCount = 0;
  int64_t ToolResultCount = 0;
  int64_t Prompt = 0;
};
RequestTokenBreakdown estimateRequestTokenBreakdown(std::string_view system_prompt,
                                                    const std::vector<models::Message>& messages);

// Appended to a system prompt that was cut (70 bytes, 23 estimated tokens).
inline constexpr std::string_view kSystemPromptTruncatedNotice =
    "\n\n[系统提示词过长，已按当前模型上下文预算截断。]";

struct PreparedSystemPrompt {
  std::string Prompt;
  bool Truncated = false;
  int64_t Cap = 0;
};
// The cap follows the window (1M or more: 120000; 400k: 80000; 200k: 50000; else 32000). A
// prompt over it is cut to cap - 23 tokens and gets the notice, so it ends within one token of
// the cap.
int64_t systemPromptCap(int64_t context_window);
PreparedSystemPrompt prepareSystemPromptForContext(std::string prompt, const ModelContextProfile& profile);

// The longest prefix of whole characters whose estimate is within the limit; the text itself
// when it fits or the limit is not positive.
std::string truncateByEstimatedTokens(std::string_view text, int64_t limit);

// The room one request's message list may use, with the figures it was computed from.
struct ContextBudget {
  ModelContextProfile Profile;
  int64_t Window = 0;
  int64_t MessageBudget = 0;
  int64_t SystemTokens = 0;
  int64_t ToolSchemaTokens = 0;
  int64_t OutputReserve = 0;
  int64_t ThinkingReserve = 0;
  int64_t ToolsReserve = 0;
  int64_t SafetyMargin = 0;
};
// Window minus reserves, margin and system prompt (the prompt as it will be sent; the tools
// reserve grows to the schemas' size), at least 8000, at most the profile's input budget and
// the window.
ContextBudget resolveContextBudget(std::string_view system_prompt, const std::vector<base::Json>& tools,
                                   const ModelContextProfile& profile);

// The context-usage report shown in the user interface.
struct ContextWindowInfo {
  std::string Model;
  std::string Profile;
  std::string Source;
  int64_t ContextWindow = 0;
  int64_t EffectiveInputBudget = 0;
  int64_t CurrentTokens = 0;
  int64_t RawSessionTokens = 0;
  int64_t RemainingTokens = 0;
  double UsagePercent = 0;
  int64_t CompactTrigger = 0;
  int64_t CompactTarget = 0;
  int64_t MaxOutputTokens = 0;
  int64_t MaxTurnTokens = 0;
  int64_t MaxToolResultChars = 0;
  bool AutoCompact = false;
};
// Every key always present.
void to_json(base::Json& j, const ContextWindowInfo& info);

// The report for a list of messages as a request would carry them: all earlier turns' tool
// work collapsed (whatever the model), tool results cut to the profile's cap, trimmed to the
// message budget and sanitised. Works on a copy.
ContextWindowInfo ContextInfoForMessages(std::string_view model, const std::vector<models::Message>& messages,
                                         std::string_view system_prompt, const SessionSettings& settings,
                                         const std::vector<base::Json>& tools);

}  // namespace kelvanto::agent
