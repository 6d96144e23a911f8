/*
 * Builds the model request for a turn from a snapshot of the session, and answers related
 * questions about context size and permitted tool calls. MakeBasis comes first, because the
 * message budget depends on the capped system prompt and the offered tools. The history is then
 * collapsed, its tool results shortened, hints appended and the result fitted to that budget
 * before sanitizing. Hints and keyword prefixes go into the local message list, not into the
 * session's history, and are worked out again for each request. EffectiveContextTokens repeats the
 * main steps without the hints, so a change to the pipeline usually concerns both.
 */
#include "agent/request_builder.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "agent/context_profiles.h"
#include "agent/reminders.h"
#include "agent/prompt.h"
#include "agent/session.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/manager.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::agent {

namespace {

// Chinese for "call a tool". It is both the text put in front of a message and the mark by which
// an already prefixed message is recognised.
constexpr std::string_view kScheduleKeyword = "调用工具";
// Counted in bytes, not characters: 100 bytes hold 33 Chinese characters of three bytes each.
constexpr size_t kHintUserTextBytes = 100;

// What every request of a session starts from: the profile, the capped system prompt, the
// offered tools and the budget they leave.
struct RequestBasis {
  ModelContextProfile profile;
  // The estimate for the prompt before capping. It is kept for the log, where it can be compared
  // with the cap.
  int64_t raw_system_tokens = 0;
  PreparedSystemPrompt prompt;
  std::vector<base::Json> tools;
  // Worked out from the capped prompt and the tools above, so it is only valid for exactly these
  // two.
  ContextBudget budget;
};

// A null owner is accepted and gives an empty prompt and no tools, while profile and budget are
// still resolved.
RequestBasis MakeBasis(const Agent* owner, const Session::Snapshot& snap, const SessionSettings& settings,
                       std::string_view runtime, bool offer_tools) {
  RequestBasis b;
  b.profile = resolveModelContextProfile(snap.model, settings);
  std::string raw = owner ? owner->BuildSystemPrompt(snap.bot.get(), snap.model) : std::string();
  // Has to run before the next statement, which moves `raw` away.
  b.raw_system_tokens = estimateTokens(raw);
  b.prompt = prepareSystemPromptForContext(std::move(raw), b.profile);
  // When tools are withheld the list stays empty, so their schemas take nothing from the budget
  // computed below.
  if (offer_tools && owner && owner->Tools()) {
    b.tools = owner->Tools()->FilteredOpenAIToolsForRuntime(runtime, snap.allowedMcp);
  }
  b.budget = resolveContextBudget(b.prompt.Prompt, b.tools, b.profile);
  return b;
}

// Anything but the exact type "code", including a missing bot, counts as the assistant runtime.
std::string_view RuntimeOf(const workspace::BotContext* bot) {
  return bot != nullptr && bot->AgentType == "code" ? tools::kRuntimeCode : tools::kRuntimeAssistant;
}

// A bot whose ID maps to no special assistant gives an empty result and is treated like any
// ordinary bot.
bool IsScheduleBot(const workspace::BotContext* bot) {
  if (bot == nullptr) return false;
  auto kind = specialassistants::KindByBotID(base::TrimSpace(bot->BotID));
  return kind && *kind == specialassistants::kKindSchedule;
}

// A plain, case-sensitive substring search. It needs no word boundaries, which lets Chinese
// needles match in text written without blanks; for English ones the caller lowers the text first.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Runs after the request has taken over the prompt text and the tools, so those two must be read
// from `req`; in `basis` they have been moved from. The numbers, flags and profile in `basis` are
// still intact.
void LogRequest(const models::Request& req, const Session::Snapshot& snap, const RequestBasis& basis,
                bool force_final, int iteration, const Agent* owner) {
  // Estimated from the final messages, after fitting and sanitizing, so the figures describe what
  // is sent and not the stored history.
  const RequestTokenBreakdown est = estimateRequestTokenBreakdown(req.SystemPrompt, req.Messages);
  int64_t parts_messages = 0;
  for (const models::Message& m : req.Messages) {
    if (!m.Parts.empty()) ++parts_messages;
  }
  log::Debug()
      .Bool("forceFinal", force_final)
      .Bool("allowedMcp_nil", snap.allowedMcp.empty())
      .Int("tools_count", static_cast<int64_t>(req.Tools.size()))
      .Str("context_profile", basis.profile.Name)
      .Str("context_profile_source", basis.profile.Source)
      .Int("context_window", basis.budget.Window)
      .Int("context_message_budget", basis.budget.MessageBudget)
      .Bool("system_prompt_truncated", basis.prompt.Truncated)
      .Str("system_prompt_cache_hash", systemPromptCacheHash(req.SystemPrompt))
      .Int("system_prompt_budget", basis.prompt.Cap)
      .Int("raw_system_tokens", basis.raw_system_tokens)
      .Int("est_tools_schema_tokens", basis.budget.ToolSchemaTokens)
      .Int("reserved_output_tokens", basis.budget.OutputReserve)
      .Int("reserved_thinking_tokens", basis.budget.ThinkingReserve)
      .Str("message_roles", roleSequence(req.Messages))
      .Int("parts_messages", parts_messages)
      .Bool("has_image", models::HasImageParts(req.Messages))
      .Int("iteration", iteration)
      .Int("est_system_tokens", est.System)
      .Int("est_message_tokens", est.Messages)
      .Int("est_hint_tokens", est.Hints)
      .Int("est_tool_result_tokens", est.ToolResults)
      .Int("est_prompt_tokens", est.Prompt)
      .Int("hint_messages", est.HintCount)
      .Int("tool_result_messages", est.ToolResultCount)
      .Str("policyMode", owner ? owner->PolicyMode() : normalizePolicyMode(""))
      .Str("promptVersion", kSystemPromptVersion)
      .Msg("buildRequest tools decision");
}

}  // namespace

// Gives a hint at iterations 3 and 6 and at each one from 9 on; 0 to 2, 4, 5, 7 and 8 give none.
// The wording moves from keeping focus, through a checkpoint, to wrapping up, with a separate
// version for code mode.
std::optional<turnHint> buildIterationHint(int iteration, std::string_view user_text, bool code_mode) {
  std::string_view format;
  if (iteration == 3) {
    format = code_mode ? "[system:{}] code-mode focus — the user's request is: 「{}」. Narrow the work to the "
                         "relevant files, inspect git state before edits, and avoid broad repository scans "
                         "unless necessary."
                       : "[system:{}] reminder — the user's question is: 「{}」. Stay focused on this goal.";
  } else if (iteration == 6) {
    format = code_mode ? "[system:{}] code-mode checkpoint — the user's request is: 「{}」. If edits are complete, "
                         "run relevant `repo_verify` commands when meaningful, or explain why command verification "
                         "is not applicable or not practical, then prepare the final answer."
                       : "[system:{}] you have made good progress. The user's question is: 「{}」. If you have "
                         "enough information, give the final answer. Otherwise, continue.";
  } else if (iteration >= 9) {
    format = code_mode ? "[system:{}] code-mode step limit — the user's request is: 「{}」. Stop expanding scope; "
                         "summarize changed files, verification results, and any remaining blockers or risks."
                       : "[system:{}] approaching step limit. The user's question is: 「{}」. Wrap up with your "
                         "best answer using the information gathered so far.";
  } else {
    return std::nullopt;
  }
  // Cut at a character boundary: a cut inside a character would put broken bytes in the hint.
  std::string shown(user_text);
  // Forty Chinese characters are 120 bytes, so 33 of them (99 bytes) are kept and the dots are
  // added on top. The text is not trimmed first.
  if (shown.size() > kHintUserTextBytes) {
    shown = std::string(base::CutBytesAtRune(user_text, kHintUserTextBytes)) + "...";
  }
  turnHint hint;
  hint.Type = "iteration_nudge";
  // fmt::runtime is needed because the format is picked at run time, so the compiler does not
  // check it. Each wording must keep its two placeholders in this order, tag and then text. Braces
  // typed by the user do no harm, since the text is an argument and is not parsed as a format.
  hint.Content = fmt::format(fmt::runtime(format), hint.Type, shown);
  return hint;
}

// Applying it twice changes nothing more, because a text that already starts with the keyword is
// returned as it is. Trimming serves only the test: the returned text keeps its own blanks, and a
// blank text stays blank.
std::string prefixScheduleToolUseKeyword(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed.starts_with(kScheduleKeyword)) return std::string(text);
  return std::string(kScheduleKeyword) + " " + std::string(text);
}

// Works on its own copy of the list and returns it. Messages that isRealUserMessage rejects are
// left alone.
MessageList injectScheduleToolUseKeyword(MessageList messages) {
  for (models::Message& m : messages) {
    if (!isRealUserMessage(m)) continue;
    // Copied before Content is replaced, because a view into the old text would dangle by the time
    // the part is built below.
    const std::string trimmed(base::TrimSpace(m.Content));
    m.Content = prefixScheduleToolUseKeyword(m.Content);
    if (m.Parts.empty()) continue;
    bool had_text = false;
    // Only the first text part gets the keyword, so a message split into several text parts
    // carries it once.
    for (models::MessagePart& p : m.Parts) {
      if (p.Type != "text") continue;
      p.Text = prefixScheduleToolUseKeyword(p.Text);
      had_text = true;
      break;
    }
    // A message made of other parts alone, such as images, gets a text part in front, built from
    // the trimmed Content. If that is blank too, the part holds just the keyword.
    if (!had_text) {
      models::MessagePart part;
      part.Type = "text";
      part.Text = trimmed.empty() ? std::string(kScheduleKeyword) : prefixScheduleToolUseKeyword(trimmed);
      m.Parts.insert(m.Parts.begin(), std::move(part));
    }
  }
  return messages;
}

// The checks run from strongest to weakest: an explicit refusal of tools, then an opening that
// marks small talk or writing work, then the look-up words. "Thanks, open the file" is therefore
// false, although "open" and "file" are both look-up words.
bool questionLikelyBenefitsFromMcp(std::string_view user_text) {
  // Lowered once here, so the English entries in the lists below must be written in lower case to
  // match.
  const std::string q = base::ToLower(base::TrimSpace(user_text));
  if (q.empty()) return false;
  if (ContainsAny(q, {"不要调用工具", "不用工具", "不要用工具", "别调用工具", "no tools", "without tools"})) return false;
  for (std::string_view prefix : {"你好", "hello", "hi", "嗨", "谢谢", "thanks", "写一首", "写首", "创作", "润色",
                                  "翻译", "解释一下", "什么是"}) {
    if (q.starts_with(prefix)) return false;
  }
  // Only a question that asks to look something up: the hint pushes the model to a tool call,
  // which helps a look-up and only delays an answer the model can give from the conversation.
  return ContainsAny(q, {"查", "搜索", "检索", "读取", "打开", "获取", "确认", "核实", "最新", "今天", "现在",
                         "文献", "论文", "日程", "文件", "数据库", "状态", "记录", "有没有", "列出", "帮我找",
                         "search", "find", "lookup", "read", "open", "fetch", "verify", "latest", "today",
                         "file", "paper"});
}

bool Session::shouldInjectScheduleToolUseKeyword() const {
  // Held in a local so that the raw pointer stays valid during the check.
  auto bot = BotCtx();
  return IsScheduleBot(bot.get());
}

// `force_final` withholds the tools, and `bootstrap` suppresses both kinds of hint. `cut_results`
// may be null; otherwise it receives the number of tool results cut to fit the budget.
models::Request Session::buildRequestWithOpts(bool force_final, int iteration, int64_t tool_result_cap,
                                              std::string_view user_text, bool bootstrap,
                                              int* cut_results) const {
  // Messages, model, bot and permitted MCP services all come from this one snapshot, so a change
  // to the session during the build cannot mix two states.
  Snapshot snap = snapshot();
  const auto owner = agent();
  const std::string_view rt = RuntimeOf(snap.bot.get());
  const bool code_mode = rt == tools::kRuntimeCode;
  RequestBasis basis = MakeBasis(owner.get(), snap, settings(), rt, !force_final);

  // Moves the messages out of the snapshot, so they must not be read from there afterwards. The
  // model, bot and MCP list remain usable and are needed further down.
  MessageList messages = collapseHistoricalToolCallsForModel(std::move(snap.messages), snap.model);
  if (IsScheduleBot(snap.bot.get())) messages = injectScheduleToolUseKeyword(std::move(messages));
  // The first request of a turn only has its tool results cut to the cap; later iterations go
  // through progressive compression with the same cap.
  if (iteration >= 1) {
    applyProgressiveCompression(messages, tool_result_cap);
  } else {
    cutToolResults(messages, tool_result_cap);
  }
  // Appended before fitting, so the hint counts against the message budget like any other message.
  if (iteration >= 1 && !bootstrap && !user_text.empty()) {
    if (auto hint = buildIterationHint(iteration, user_text, code_mode)) {
      messages.push_back(userTextMessage(hint->Content));
      log::Debug().Int("iteration", iteration).Str("hintType", hint->Type).Msg("injected iteration hint");
    }
  }
  // Cannot coincide with the iteration hint, which needs iteration 1 or later. The tool list is
  // checked as well, so the model is not told to call a tool when none is offered.
  if (iteration == 0 && !force_final && !bootstrap && !snap.allowedMcp.empty() &&
      questionLikelyBenefitsFromMcp(user_text) && !basis.tools.empty()) {
    messages.push_back(userTextMessage(fmt::format(
        "[system:{}] MCP services are selected and relevant for this turn. Before answering, call one appropriate "
        "MCP tool to obtain evidence, perform part of the task, or narrow the problem. If no selected MCP tool is "
        "applicable, briefly say why and then answer. User request: {}",
        "mcp_tool_first", base::Quote(user_text))));
    log::Debug().Str("hintType", "mcp_tool_first").Msg("injected mcp tool-first hint");
  }

  models::Request req;
  req.SystemPrompt = std::move(basis.prompt.Prompt);
  int cut = 0;
  // Fitting comes first and sanitizing last, so sanitizing sees the list exactly as it will be
  // sent.
  req.Messages = sanitizeMessages(fitMessagesToBudget(std::move(messages), basis.budget.MessageBudget, &cut));
  if (cut > 0) {
    log::Warn().Int("iteration", iteration).Int("cutResults", cut).Int("messageBudget", basis.budget.MessageBudget)
        .Msg("tool results of this turn cut to fit the model's context");
  }
  // Written even when nothing was cut, so the caller gets 0 and not a leftover value.
  if (cut_results != nullptr) *cut_results = cut;
  req.Model = snap.model;
  // Moved only now, because the MCP condition above still had to look at the list.
  req.Tools = std::move(basis.tools);
  // The level is tested first to spare the token estimates and the hash when debug logging is off.
  if (log::Enabled(log::Level::kDebug)) LogRequest(req, snap, basis, force_final, iteration, owner.get());
  return req;
}

// Counts the messages alone, not the system prompt or the tool schemas. Tools are still requested
// from MakeBasis, because their schemas reduce the budget the messages are fitted to.
int64_t Session::EffectiveContextTokens() const {
  Snapshot snap = snapshot();
  const auto owner = agent();
  const RequestBasis basis = MakeBasis(owner.get(), snap, settings(), RuntimeOf(snap.bot.get()), true);
  MessageList messages = collapseHistoricalToolCallsForModel(std::move(snap.messages), snap.model);
  // No caller supplies a cap here, so the limit comes from the model's profile.
  cutToolResults(messages, basis.profile.MaxToolResultChars);
  messages = sanitizeMessages(fitMessagesToBudget(std::move(messages), basis.budget.MessageBudget));
  int64_t total = 0;
  for (const models::Message& m : messages) total += estimateMessageTokens(m);
  return total;
}

// Returns the permitted calls in their original order together with the number dropped. Without an
// agent or a registry nothing can be permitted, so each call is dropped and counted.
std::pair<std::vector<models::ToolCall>, int> Session::filterValidToolCalls(std::vector<models::ToolCall> calls) const {
  std::pair<std::vector<models::ToolCall>, int> out{{}, 0};
  if (calls.empty()) return out;
  const auto owner = agent();
  const std::string rt = runtime();
  const std::vector<std::string> mcp = AllowedMcp();
  for (models::ToolCall& call : calls) {
    if (owner && owner->Tools() && owner->Tools()->ToolAllowedForRuntime(call.Name, rt, mcp)) {
      log::Debug().Str("tool", call.Name).Msg("tool call validated OK");
      // Only a permitted call is moved; the warning further down still reads the name and ID of a
      // rejected one.
      out.first.push_back(std::move(call));
      continue;
    }
    ++out.second;
    // Collected for the log entry alone. It stays an empty array when there is no registry to ask.
    base::Json available = base::Json::array();
    if (owner && owner->Tools()) {
      for (const std::string& name : owner->Tools()->ListForRuntime(rt, mcp)) available.push_back(name);
    }
    log::Warn().Str("tool", call.Name).Str("id", call.ID).Str("runtime", rt).Any("available", available)
        .Msg("discarding hallucinated tool call: tool not available for runtime");
  }
  return out;
}

// A blank `model` means the session's own. A given one replaces it throughout, including when the
// system prompt is built, so the figures show how the current history would sit in another model's
// window.
ContextWindowInfo Session::ContextInfo(std::string_view model) const {
  Snapshot snap = snapshot();
  std::string chosen(base::TrimSpace(model));
  if (chosen.empty()) chosen = snap.model;
  const auto owner = agent();
  const std::string_view rt = RuntimeOf(snap.bot.get());
  const std::string prompt = owner ? owner->BuildSystemPrompt(snap.bot.get(), chosen) : std::string();
  std::vector<base::Json> tools;
  if (owner && owner->Tools()) tools = owner->Tools()->FilteredOpenAIToolsForRuntime(rt, snap.allowedMcp);
  // Receives the prompt without capping and the messages as stored, neither collapsed nor cut,
  // unlike the request path above.
  return ContextInfoForMessages(chosen, snap.messages, prompt, settings(), tools);
}

}  // namespace kelvanto::agent
