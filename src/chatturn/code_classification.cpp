/*
 * Turns a user's request to a code agent into a JSON classification of intent, complexity, risk
 * and verification requirement. The entry point asks a model when it has one, a code bot and a
 * non-blank message, then checks the reply against fixed word lists. A failed call or a rejected
 * reply falls back to keyword rules, so the caller gets a classification either way. The prompt,
 * the word lists and the reply check share one vocabulary and have to change together.
 */
#include "chatturn/code_classification.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "models/markup.h"

namespace kelvanto::chatturn {

using base::Json;

namespace {

// Plain substring search with no word boundaries, which suits Chinese text written without spaces.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

// These four lists repeat the choices spelled out in the prompt. A value added to only one side is
// either never offered to the model or rejected when it comes back.
constexpr std::array<std::string_view, 2> kIntents = {"analysis", "execute"};
constexpr std::array<std::string_view, 3> kComplexities = {"low", "medium", "high"};
constexpr std::array<std::string_view, 3> kRisks = {"low", "medium", "critical"};
constexpr std::array<std::string_view, 5> kVerifications = {"none", "diff_only", "recommended", "required",
                                                           "strict_required"};

// The value of `key` when it is one of `allowed`.
template <size_t N>
std::optional<std::string> OneOf(const Json& obj, std::string_view key, const std::array<std::string_view, N>& allowed) {
  // Matching is exact, so "High" is refused where "high" passes. A missing key, a non-string value
  // and an unlisted word all give nullopt.
  const Json* v = base::ExactMember(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) return std::nullopt;
  return s;
}

// Go's strings.Trim(s, "` \n").
std::string_view TrimFence(std::string_view s) {
  const size_t from = s.find_first_not_of("` \n");
  if (from == s.npos) return {};
  // The early return guarantees a kept character, so the second search cannot fail. For "`{}`" the
  // first kept index is 1 and the last is 2, giving a length of 2.
  return s.substr(from, s.find_last_not_of("` \n") - from + 1);
}

}  // namespace

std::string codeClassificationRequest(std::string_view message) {
  std::string out =
      "Classify this request for a code agent.\n"
      "\n"
      "Return JSON with keys:\n"
      "intent: analysis|execute\n"
      "complexity: low|medium|high\n"
      "risk: low|medium|critical\n"
      "verificationRequirement: none|diff_only|recommended|required|strict_required\n"
      "reason: short Chinese sentence\n"
      "\n"
      "Rules:\n"
      "- If the user says 不要生成代码/不要写代码/只分析/只讨论/先列计划, intent must be analysis.\n"
      "- Auth, permissions, secrets, deletion, process control, model/provider/agent loop are strict_required.\n"
      "- Small docs/style/static HTML changes are diff_only or recommended.\n"
      "\n"
      "Request:\n";
  // The message goes last and unaltered, so it directly follows the "Request:" heading.
  out += message;
  return out;
}

// Rule-based result that needs no model. An absent changed_files is written as null, while an
// empty list stays an empty array.
std::string deterministicCodeTaskClassification(std::string_view message,
                                                const std::optional<std::vector<std::string>>& changed_files) {
  const std::string text = base::ToLower(base::TrimSpace(message));
  std::string intent = ContainsAny(text, {"实施", "修改", "修复", "添加", "删除", "创建", "替换", "调整", "改成",
                                          "改为", "变成", "去掉", "去除", "移到", "移动", "显示", "隐藏", "按钮",
                                          "样式", "do it", "implement", "fix"})
                           ? "execute"
                           : "analysis";
  // Runs after the keyword test so that an explicit "no code" phrase wins: "只分析怎么修复" first matches
  // 修复 as execute, then becomes analysis.
  if (ContainsAny(text, {"不要生成代码", "不要写代码", "只分析", "只讨论", "先列计划"})) intent = "analysis";
  std::string complexity = "low", risk = "low", verification = "diff_only";
  // The sensitive group is tested first and outranks the medium one: "修改权限接口" holds both 权限 and 接口
  // and ends as high, critical and strict_required.
  if (ContainsAny(text, {"认证", "权限", "密钥", "删除", "进程", "模型", "agent loop"})) {
    complexity = "high";
    risk = "critical";
    verification = "strict_required";
  } else if (ContainsAny(text, {"接口", "状态", "工具", "重构"})) {
    complexity = "medium";
    risk = "medium";
    verification = "required";
  }
  // Only verification is reset. "只分析权限" keeps high complexity and critical risk but needs no
  // verification.
  if (intent == "analysis") verification = "none";
  Json out{{"changedFiles", changed_files ? Json(*changed_files) : Json(nullptr)},
           {"complexity", complexity},
           {"intent", intent},
           {"reason", kRuleClassificationReason},
           {"risk", risk},
           {"verificationRequirement", verification}};
  return base::DumpJsonSorted(out);
}

std::optional<std::string> readModelClassification(std::string_view reply) {
  // text is a view into this string, so stripped has to stay alive until parsing is done.
  const std::string stripped = models::stripDsmlBlocks(reply);
  std::string_view text = TrimFence(base::TrimSpace(stripped));
  // Trimming a fenced reply such as "```json {...} ```" leaves the language tag in front; dropping
  // its four characters exposes the object.
  if (text.starts_with("json")) text = base::TrimSpace(text.substr(4));
  auto parsed = base::ParseJson(text, base::kMaxInputDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto intent = OneOf(*parsed, "intent", kIntents);
  auto complexity = OneOf(*parsed, "complexity", kComplexities);
  auto risk = OneOf(*parsed, "risk", kRisks);
  auto verification = OneOf(*parsed, "verificationRequirement", kVerifications);
  // One bad field rejects the whole reply; model values are not mixed with rule-based ones.
  if (!intent || !complexity || !risk || !verification) return std::nullopt;
  Json out{{"complexity", *complexity}, {"intent", *intent}, {"risk", *risk}, {"verificationRequirement", *verification}};
  // The reason is optional: without it the key is left out, but a non-string one rejects the
  // reply. The length limit counts runes, so Chinese characters are not cut midway.
  if (const Json* reason = base::ExactMember(*parsed, "reason")) {
    if (!reason->is_string()) return std::nullopt;
    out["reason"] = base::TruncateRunes(reason->get_ref<const std::string&>(), kClassificationReasonRunes);
  }
  return base::DumpJsonSorted(out);
}

std::string classifyCodeTaskWithLLM(const Context& ctx, std::string_view message, const workspace::BotContext* bot,
                                    std::string_view model, const models::ModelManager* models,
                                    std::chrono::milliseconds timeout) {
  // The null test on bot must come before its AgentType is read.
  if (!models || !bot || bot->AgentType != "code" || base::IsBlank(message)) {
    return deterministicCodeTaskClassification(message);
  }
  const Context bounded = ctx.WithTimeout(timeout);
  models::Request req;
  req.Model = std::string(model);
  req.SystemPrompt = std::string(kCodeClassifySystemPrompt);
  models::Message user;
  user.Role = "user";
  user.Content = codeClassificationRequest(message);
  req.Messages.push_back(std::move(user));
  auto resp = models->CallWithFallback(bounded, req);
  if (!resp) return deterministicCodeTaskClassification(message);
  if (auto checked = readModelClassification(resp->Content)) return std::move(*checked);
  return deterministicCodeTaskClassification(message);
}

}  // namespace kelvanto::chatturn
