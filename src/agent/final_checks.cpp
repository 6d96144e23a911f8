/*
 * Holds the rules that steer the end of a turn, mostly as phrase tables with length limits applied
 * to trimmed text. One group reads the user's request or a tool's result and error to decide
 * whether evidence, a browser fallback or a code gate is called for. The other handles answer
 * text: when streaming may start, which text beside a memory write is kept as a candidate, and
 * whether that candidate replaces an empty or generic final text. The functions keep no state
 * between calls, so the caller carries the candidate and the flags from step to step.
 */
#include "agent/final_checks.h"

#include <iterator>

#include "agent/policy_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/markup.h"

namespace kelvanto::agent {

namespace {

// Requests that ask for facts someone should look up.
constexpr std::string_view kEvidenceKeywords[] = {
    "查",   "查询", "搜索", "检索", "核实", "验证", "确认", "官网", "网页", "链接", "网址",
    "新闻", "热点", "热搜", "微博", "资料", "信息", "来源", "引用", "出处", "最新", "今天",
    "昨日", "昨天", "当前", "现在", "实时", "价格", "排名", "榜单", "政策", "法规",
    "search", "look up", "lookup", "verify", "latest", "news", "current", "today", "source",
    "cite", "citation", "web",
};
// Two literals with a missing comma between them still compile, as one joined entry; the count
// catches that here and for the tables below. Change the number together with the table.
static_assert(std::size(kEvidenceKeywords) == 44);

// Text that announces tool work rather than answering.
constexpr std::string_view kToolPrefaceOpenings[] = {
    "我先打开", "我先查看", "我先搜索", "我先检索", "我先查", "我先核实", "我先访问", "我先读取",
    "我先用", "我来查", "我去", "我需要先", "让我", "先查", "先打开", "先搜索", "先检索",
    "需要先", "正在", "接下来", "好的，我先查", "好的，我先打开", "好的，我先搜索", "好的，我去",
    "你稍等", "稍等", "I will", "I'll", "Let me", "First,", "Next,",
};
static_assert(std::size(kToolPrefaceOpenings) == 31);

// Text that describes the process instead of giving the result.
constexpr std::string_view kProcessOpenings[] = {
    "我来", "我将", "我会", "我需要", "让我", "先", "正在", "接下来", "需要先",
    "I will", "I'll", "Let me", "First,", "Next,",
};
static_assert(std::size(kProcessOpenings) == 14);

// Signs of a structured answer (searched case-sensitively).
constexpr std::string_view kStructureMarkers[] = {
    "\n\n", "\n- ", "\n1.", "以下", "如下", "总结", "整体", "结论", "第1", "1.", "- ", "**", "|",
};
static_assert(std::size(kStructureMarkers) == 13);

// Phrases of a closing remark after tool work (all lower-case already).
constexpr std::string_view kWrapUpPhrases[] = {
    "以上是", "主要情况", "需要我", "需要的话", "如果你需要", "如需", "要不要", "已经", "已为你",
    "已整理", "已获取", "已完成", "已记录", "已保存", "let me know", "need me to", "would you like",
    "i have",
};
static_assert(std::size(kWrapUpPhrases) == 18);

// A schedule answer that claims a tool did something: a tool word and a completion word.
constexpr std::string_view kScheduleToolWords[] = {"通过工具", "调用工具", "schedule", "tool"};
static_assert(std::size(kScheduleToolWords) == 4);
constexpr std::string_view kScheduleCompletionWords[] = {
    "已完成", "已经完成", "标记完成", "标记为完成", "已标记", "已通过", "已更新",
    "已经更新", "已修改", "已经修改", "已删除", "已经删除", "已创建", "已经创建",
};
static_assert(std::size(kScheduleCompletionWords) == 14);

// Browser errors another tool path can work around (lower-case).
constexpr std::string_view kBrowserFailurePhrases[] = {
    "failed to start browser", "browser startup", "chrome failed to start",
    "remote attach failed",    "context canceled", "context deadline",
    "no active browser tab",   "timeout",          "websocket",
};
static_assert(std::size(kBrowserFailurePhrases) == 9);

// The limits are in characters, not bytes, since Chinese text takes about three bytes for each.
constexpr size_t kAnswerMinChars = 160;
constexpr size_t kAnswerLongChars = 360;
constexpr size_t kWrapUpMaxChars = 220;
// One phrase is too weak a sign: "已经" alone turns up in ordinary answers.
constexpr size_t kWrapUpMinPhrases = 2;
constexpr size_t kStreamMinChars = 32;
constexpr size_t kStreamPrefaceMinChars = 140;

const Json* member(const Json& object, std::string_view key) { return base::ExactMember(object, key); }

// Only a JSON true counts; the text "true" or the number 1 does not.
bool isTrue(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

bool isText(const Json* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == want;
}

}  // namespace

std::span<const std::string_view> toolPrefaceOpenings() { return kToolPrefaceOpenings; }
std::span<const std::string_view> processOpenings() { return kProcessOpenings; }

bool questionLikelyNeedsEvidence(std::string_view user_text) {
  const std::string text = base::ToLower(base::TrimSpace(user_text));
  // Matching is by substring and deliberately loose in effect: "web" also hits "website", and "查"
  // alone covers "查询".
  return !text.empty() && containsAny(text, kEvidenceKeywords);
}

bool finalClaimsScheduleToolCompletion(std::string_view answer) {
  // TrimSpace returns a view into the temporary made by ToLower, so the text must be copied into a
  // string within this statement.
  const std::string text(base::TrimSpace(base::ToLower(answer)));
  if (text.empty()) return false;
  // Both kinds of word are needed: "已创建 schedule" matches, while "已创建" alone does not.
  return containsAny(text, kScheduleToolWords) && containsAny(text, kScheduleCompletionWords);
}

bool commandBlockedGeneratedArtifact(const Json& result, const Error* err) {
  if (err != nullptr || !result.is_object()) return false;
  if (!isTrue(member(result, "blocked"))) return false;
  const Json* category = member(result, "category");
  return category != nullptr && category->is_string() &&
         base::EqualFold(category->get_ref<const std::string&>(), "generated_artifact");
}

bool shouldRequestBrowserFallback(std::string_view tool_name, const Error* err, bool fallback_sent,
                                  bool force_final) {
  if (fallback_sent || force_final || err == nullptr || tool_name != "browser") return false;
  const std::string text = base::ToLower(base::TrimSpace(err->text()));
  // An error with blank text counts as a browser failure, as nothing in it speaks against a
  // fallback.
  return text.empty() || containsAny(text, kBrowserFailurePhrases);
}

bool repoEditApplied(std::string_view tool_name, const Json& result, const Error* err) {
  if (err != nullptr) return false;
  static const Json kEmpty = Json::object();
  // Both branches are lvalues of the same type, so the reference binds without a copy. The static
  // empty object lets a null or text result go through the same lookups as a real one.
  const Json& obj = result.is_object() ? result : kEmpty;
  const Json* status = member(obj, "status");
  // These two tools must prove the edit: the flag has to be true and the status exactly "ok", so a
  // missing status means not applied.
  if (tool_name == "repo_patch") return isTrue(member(obj, "applied")) && isText(status, "ok");
  if (tool_name == "repo_ast_edit") return isTrue(member(obj, "changed")) && isText(status, "ok");
  if (tool_name == "repo_write" || tool_name == "repo_replace") {
    // Here the default is the other way round: without an error the edit counts as applied unless
    // a status text other than "" or "ok" says otherwise.
    if (status == nullptr || !status->is_string()) return true;
    const std::string& s = status->get_ref<const std::string&>();
    return s.empty() || s == "ok";
  }
  return false;
}

CodeFinalGateVerdict shouldRequestCodeFinalGate(const FinalGateState& state) {
  // A background context: a cancelled turn still gets a verdict; the gate never blocks.
  const Result<FinalGateState> evaluated = EvaluateFinalGate(Context::Background(), state);
  // When the evaluation returns an error, the verdict is worked out below straight from the state,
  // so the caller gets one either way.
  if (evaluated) return {evaluated->Reason, evaluated->ShouldRequest};
  std::string reason = FinalGateReasonForState(state);
  // Has to run before the return moves `reason` away.
  const bool request = finalGateShouldRequest(state, reason);
  return {std::move(reason), request};
}

std::string rememberAnswerCandidate(std::string_view candidate, std::string_view visible_text,
                                    const std::vector<models::ToolCall>& calls) {
  for (const models::ToolCall& call : calls) {
    if (call.Name != "memory_write") continue;
    const std::string_view visible = base::TrimSpace(visible_text);
    // The new text must be strictly longer, so a repeat of equal length leaves the earlier
    // candidate in place.
    if (isLikelyUserFacingAnswer(visible) &&
        base::RuneCount(visible) > base::RuneCount(base::TrimSpace(candidate))) {
      return std::string(visible);
    }
    // The visible text is the same for all calls, so looking at a second "memory_write" could not
    // change the outcome.
    break;
  }
  return std::string(candidate);
}

std::string selectFinalAssistantContent(std::string_view final_text, std::string_view candidate) {
  const std::string_view final_trimmed = base::TrimSpace(final_text);
  const std::string_view candidate_trimmed = base::TrimSpace(candidate);
  // The final text loses only when a candidate exists and the final text is empty or a wrap-up.
  // Without a candidate even a wrap-up is returned.
  if (candidate_trimmed.empty() || (!final_trimmed.empty() && !isGenericPostToolWrapUp(final_trimmed))) {
    return std::string(final_trimmed);
  }
  log::Warn()
      .Int("finalRunes", static_cast<int64_t>(base::RuneCount(final_trimmed)))
      .Int("candidateRunes", static_cast<int64_t>(base::RuneCount(candidate_trimmed)))
      .Msg("using preserved tool-call content as final answer");
  return std::string(candidate_trimmed);
}

// Under 160 characters the result is false. From 160 to 359 the text needs a structure marker and
// must not open with a process phrase. From 360 on it is true with or without a marker.
bool isLikelyUserFacingAnswer(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  const size_t chars = base::RuneCount(t);
  if (chars < kAnswerMinChars) return false;
  if (chars < kAnswerLongChars && startsWithAny(t, kProcessOpenings)) return false;
  if (containsAny(t, kStructureMarkers)) return true;
  return chars >= kAnswerLongChars;
}

bool isGenericPostToolWrapUp(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return true;
  if (base::RuneCount(t) > kWrapUpMaxChars) return false;
  // "以上是主要情况" is a wrap-up: it is short and holds both "以上是" and "主要情况".
  return countContained(base::ToLower(t), kWrapUpPhrases) >= kWrapUpMinPhrases;
}

bool shouldStartAnswerStreaming(std::string_view text, bool tools_offered) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  // With no tools on offer the text cannot be the lead-in to a call, so any non-blank text may
  // start.
  if (!tools_offered) return true;
  if (models::ContainsDsmlMarkup(t)) return false;
  const std::string lower = base::ToLower(t);
  // Tool-call markup in the text holds the stream back whatever its length. The second form is
  // written with a full-width bar.
  if (lower.find("<tool_call") != std::string::npos || lower.find("<｜tool") != std::string::npos) {
    return false;
  }
  // A text of 60 characters that opens with "Let me" waits, because it needs 140; with another
  // opening it has passed 32 and starts.
  const size_t need = looksLikeToolPreface(t) ? kStreamPrefaceMinChars : kStreamMinChars;
  return base::RuneCount(t) >= need;
}

bool looksLikeToolPreface(std::string_view text) { return startsWithAny(text, kToolPrefaceOpenings); }

bool startsWithAny(std::string_view text, std::span<const std::string_view> openings) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  for (std::string_view opening : openings) {
    if (t.starts_with(base::ToLower(opening))) return true;
  }
  return false;
}

}  // namespace kelvanto::agent
