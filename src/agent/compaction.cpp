/*
 * Shrinks a session's history by replacing its older messages with one summary message while
 * keeping the recent ones. Both compaction methods copy the history under the lock, release it for
 * the model request, and then hand the rebuilt list to swapInCompacted with the message count they
 * had seen. They differ in where they cut: Compact keeps a configured number of messages,
 * intraLoopCompact keeps the last two tool-call rounds. A failed or blank model answer is replaced
 * by a locally built summary, so compaction still goes ahead.
 */
#include "agent/compaction.h"

#include <algorithm>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "agent/context_profiles.h"
#include "agent/session.h"
#include "models/manager.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::agent {

// Both prompts ask for a short Chinese summary without numbered lists. The length is only a
// request to the model: SummaryText trims whitespace and does not cut a longer answer.
const std::string_view kCompactInstruction =
    "请将以下对话历史压缩为简明摘要，保留：\n1) 用户目标与偏好\n2) 关键事实与结论\n3) 后续待办（如有）\n"
    "要求：中文输出，150字以内，不要使用列表编号。";
const std::string_view kIntraLoopCompactInstruction =
    "请将以下工具调用与结果压缩为简明摘要，保留：\n1) 关键发现与证据\n2) 已完成动作与结果\n3) 仍需继续的事项（如有）\n"
    "要求：中文输出，120字以内，不要使用列表编号。";

namespace {

int64_t FirstPositive(int64_t a, int64_t b, int64_t fallback) {
  if (a > 0) return a;
  if (b > 0) return b;
  return fallback;
}

int64_t Estimate(const MessageList& messages) {
  int64_t total = 0;
  for (const models::Message& m : messages) total += estimateMessageTokens(m);
  return total;
}

// The summary message followed by the sanitised recent part, trimmed to the target when it is
// still too large (the summary, being the oldest group, goes first).
MessageList CompactedHistory(std::string_view prefix, std::string_view summary, MessageList recent, int64_t target) {
  MessageList fresh;
  fresh.reserve(recent.size() + 1);
  models::Message head;
  head.Role = "system";
  head.Content = std::string(prefix) + std::string(summary);
  fresh.push_back(std::move(head));
  for (models::Message& m : sanitizeMessages(std::move(recent))) fresh.push_back(std::move(m));
  if (Estimate(fresh) > target) fresh = sanitizeMessages(trimMessagesToFit(std::move(fresh), target));
  return fresh;
}

// The model's trimmed answer, or the local summary of what it was given.
std::string SummaryText(const Result<models::Response>& resp, const MessageList& input) {
  // An answer of nothing but whitespace is treated like a failed request, though without the
  // warning that the callers log for a failure.
  if (resp) {
    std::string_view text = base::TrimSpace(resp->Content);
    if (!text.empty()) return std::string(text);
  }
  return fallbackCompactSummary(input);
}

}  // namespace

int64_t effectiveCompactTrigger(const ModelContextProfile& profile, const SessionSettings& settings) {
  // Zero or a negative number means "not set": a profile value of 0 with a setting of 50000 gives
  // 50000, and with both at 0 the result is 80000.
  return FirstPositive(profile.CompactTrigger, settings.CompactTrigger, 80000);
}

int64_t effectiveCompactTarget(const ModelContextProfile& profile, const SessionSettings& settings) {
  return FirstPositive(profile.CompactTarget, settings.CompactTarget, 20000);
}

int64_t overflowToolResultCap(const ModelContextProfile& profile) {
  const int64_t cap = profile.MaxToolResultChars > 0 ? profile.MaxToolResultChars : 4000;
  // A profile cap of 1500 stays 1500, while 3000 or the default 4000 becomes 2000.
  return std::min<int64_t>(cap, 2000);
}

int64_t compactSummaryMessageBudget(std::string_view instruction, const ModelContextProfile& profile) {
  // The instruction is prepared just as callCompactSummary prepares it, so the budget is worked
  // out for the prompt that is really sent. A computed budget of 5000 is raised to 12000, and one
  // of 300000 is lowered to 120000.
  const PreparedSystemPrompt prompt = prepareSystemPromptForContext(std::string(instruction), profile);
  return std::clamp<int64_t>(resolveContextBudget(prompt.Prompt, {}, profile).MessageBudget, 12000, 120000);
}

MessageList prepareCompactSummaryMessages(std::string_view instruction, MessageList messages,
                                          const ModelContextProfile& profile) {
  messages = sanitizeMessages(std::move(messages));
  // Compression comes before trimming, so shortened tool output leaves room for more messages
  // within the budget. Trimming can remove messages, hence the second sanitising pass.
  applyProgressiveCompression(messages, overflowToolResultCap(profile));
  messages = trimMessagesToFit(std::move(messages), compactSummaryMessageBudget(instruction, profile));
  return sanitizeMessages(std::move(messages));
}

std::string fallbackCompactSummary(const MessageList& messages) {
  std::vector<std::string> lines;
  // Walks from the newest message back; skipped messages, blank or with another role, do not use
  // up the 24 places.
  for (auto it = messages.rbegin(); it != messages.rend() && lines.size() < 24; ++it) {
    const std::string& role = it->Role;
    if (role != "user" && role != "assistant" && role != "tool" && role != "system") continue;
    const std::string_view text = base::TrimSpace(it->Content);
    if (text.empty()) continue;
    // Newlines become spaces so that each message stays on one line of the list, and the cut
    // counts characters rather than bytes, so Chinese text is not split inside a character.
    lines.push_back(role + ": " + base::TruncateRunes(base::ReplaceAll(text, "\n", " "), 240));
  }
  if (lines.empty()) return "历史上下文过长，已压缩为本地摘要；保留最近对话继续执行。";
  std::reverse(lines.begin(), lines.end());
  return "历史上下文过长，已压缩为本地摘要。关键信息：\n- " + base::Join(lines, "\n- ");
}

bool isContextOverflowError(const Error* err) {
  if (err == nullptr) return false;
  // Providers word per-minute token limits with "tokens" and "exceed" too; compacting the
  // conversation would not help and would throw away what the user said.
  if (models::IsRateLimitRefusal(*err)) return false;
  // The text is lowercased first, so every phrase searched for below must be written in lowercase.
  const std::string text = base::ToLower(err->text());
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  return has("maximum context length") || has("max_prompt_tokens") || has("context_length_exceeded") ||
         has("reduce the length of the messages") || (has("input tokens") && has("exceeded")) ||
         (has("tokens") && has("exceed"));
}

void Session::autoCompactIfNeeded(const Context& ctx) {
  const SessionSettings s = settings();
  const ModelContextProfile profile = resolveModelContextProfile(Model(), s);
  // Reaching the trigger exactly is enough: with a trigger of 80000, an estimate of 80000
  // compacts. Compact may still return unchanged when there are too few messages.
  if (EffectiveContextTokens() >= effectiveCompactTrigger(profile, s)) Compact(ctx);
}

void Session::Compact(const Context& ctx) {
  const SessionSettings s = settings();
  const ModelContextProfile profile = resolveModelContextProfile(Model(), s);
  const int64_t target = effectiveCompactTarget(profile, s);
  const size_t preserve = static_cast<size_t>(s.PreserveRecent);

  MessageList older;
  MessageList recent;
  size_t seen = 0;
  {
    std::lock_guard lock(mu_);
    // At least two messages must be older than the preserved ones. With preserve = 6, seven
    // messages are left alone, while eight split into two older and six recent. The check also
    // keeps the unsigned subtraction below from wrapping.
    if (messages_.size() < preserve + 2) return;
    seen = messages_.size();
    const auto split = messages_.begin() + static_cast<std::ptrdiff_t>(seen - preserve);
    older.assign(messages_.begin(), split);
    recent.assign(split, messages_.end());
  }

  const MessageList input = prepareCompactSummaryMessages(kCompactInstruction, std::move(older), profile);
  // The lock is not held during the request, so the history can change meanwhile; that is why the
  // snapshot's length is passed on with the new list.
  const Result<models::Response> resp = callCompactSummary(ctx, kCompactInstruction, input, profile);
  if (!resp) {
    log::Warn().Err(resp.error()).Int("messages", static_cast<int64_t>(input.size()))
        .Msg("compact summary failed, using local fallback");
  }
  // The local fallback summarises the prepared input, not the full older part, so anything trimmed
  // from the input is absent from it too.
  swapInCompacted(CompactedHistory(kCompactSummaryPrefix, SummaryText(resp, input), std::move(recent), target), seen);
}

// Cuts at a tool-call message instead of a fixed count, so the two newest rounds stay whole, each
// call together with what follows it.
void Session::intraLoopCompact(const Context& ctx) {
  const SessionSettings s = settings();
  const ModelContextProfile profile = resolveModelContextProfile(Model(), s);
  const int64_t target = effectiveCompactTarget(profile, s);

  MessageList older;
  MessageList recent;
  size_t seen = 0;
  size_t split = 0;
  {
    std::lock_guard lock(mu_);
    seen = messages_.size();
    split = seen;  // fewer than two tool-call rounds: everything is older
    int rounds = 0;
    for (size_t i = seen; i-- > 0;) {
      // The counter rises only for messages with tool calls. With calls at indexes 3, 6 and 9 of
      // 11 messages, the scan stops at 6: indexes 0 to 5 are summarised and 6 to 10 are kept.
      if (hasToolCalls(messages_[i]) && ++rounds == 2) {
        split = i;
        break;
      }
    }
    // One older message or none is not worth a request. With fewer than two rounds split equals
    // the history's length, so a longer history is summarised whole and recent is empty.
    if (split < 2) return;
    older.assign(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(split));
    recent.assign(messages_.begin() + static_cast<std::ptrdiff_t>(split), messages_.end());
  }

  const MessageList input = prepareCompactSummaryMessages(kIntraLoopCompactInstruction, std::move(older), profile);
  const Result<models::Response> resp = callCompactSummary(ctx, kIntraLoopCompactInstruction, input, profile);
  if (!resp) {
    log::Warn().Err(resp.error()).Int("messages", static_cast<int64_t>(input.size()))
        .Msg("intra-loop compact summary failed, using local fallback");
  }
  // Counted now because recent is moved from in the next statement, and the log line needs the
  // number.
  const int64_t recent_count = static_cast<int64_t>(recent.size());
  swapInCompacted(CompactedHistory(kIntraLoopSummaryPrefix, SummaryText(resp, input), std::move(recent), target),
                  seen);
  log::Debug().Int("olderMsgs", static_cast<int64_t>(split)).Int("recentMsgs", recent_count)
      .Msg("intra-loop compact completed");
}

Result<models::Response> Session::callCompactSummary(const Context& ctx, std::string_view instruction,
                                                     const std::vector<models::Message>& messages,
                                                     const ModelContextProfile& profile) const {
  auto owner = agent();
  // Returned as an ordinary error, so a session without an agent or model manager still compacts
  // through the local summary.
  if (!owner || !owner->Models()) return Err("no model manager for the summary request");
  models::Request req;
  req.SystemPrompt = prepareSystemPromptForContext(std::string(instruction), profile).Prompt;
  req.Messages = messages;
  req.Model = Model();
  return owner->Models()->CallWithFallback(ctx, req);
}

}  // namespace kelvanto::agent
