#pragma once
// How much checking a code bot's request asks for: before every code turn the request is
// classified (analysis or execution, complexity, risk, the verification expected before the
// final answer) and the compact JSON goes into the bot context's TaskClassification, which
// the code prompt shows under "## Current Task Classification".
//
//   bot.TaskClassification = classifyCodeTaskWithLLM(ctx, message, &bot, model, models.get());
//
// A language model classifies first; a keyword rule set answers whenever it cannot. The
// model's answer stands at system level in the prompt, and the user's message is pasted into
// the classification request, so only known keys with known values pass: anything else gets
// the rule classification.
//
// Stateless: any thread may call these.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "models/manager.h"
#include "workspace/bot_context.h"

namespace kelvanto::chatturn {

inline constexpr std::chrono::milliseconds kCodeClassifyTimeout{20000};
inline constexpr std::string_view kCodeClassifySystemPrompt =
    "You classify code-agent tasks. Return compact JSON only. Do not solve the task.";
inline constexpr std::string_view kRuleClassificationReason = "本地确定性规则兜底分类";
// The longest "reason" passed on from a model, in characters.
inline constexpr size_t kClassificationReasonRunes = 200;

// The classification of a code bot's turn request: the model's checked answer, else the
// rule classification. The rules answer at once without a model manager, without a code bot
// or for a blank message. `ctx` is a long-lived context (stopping the chat does not cancel
// this); the call is bounded by `timeout` besides. Never fails.
std::string classifyCodeTaskWithLLM(const Context& ctx, std::string_view message, const workspace::BotContext* bot,
                                    std::string_view model, const models::ModelManager* models,
                                    std::chrono::milliseconds timeout = kCodeClassifyTimeout);

// The user message of the classification request: the fixed instructions, then the message
// text as given.
std::string codeClassificationRequest(std::string_view message);

// The keyword rules: {"changedFiles", "complexity", "intent", "reason", "risk",
// "verificationRequirement"}, compact with sorted keys ("changedFiles" null without a list).
std::string deterministicCodeTaskClassification(std::string_view message,
                                                const std::optional<std::vector<std::string>>& changed_files = {});

// A model reply read as a classification: tool-call markup, backticks and a lower-case
// "json" fence label removed; then an object whose "intent", "complexity", "risk" and
// "verificationRequirement" each hold a value of their set, and whose "reason", when
// present, is text (cut to 200 characters). Other keys are dropped. Compact, sorted keys;
// nullopt for anything else.
std::optional<std::string> readModelClassification(std::string_view reply);

}  // namespace kelvanto::chatturn
