/*
 * Decides from the wording of a user's message whether it asks for changes to the repository, and
 * lists the files a tool result says were changed. The wording check runs from strongest to
 * weakest: a phrase holding back changes, then a word asking for one, then a short confirmation
 * that counts only if the previous answer looks like a plan.
 */
#include "agent/code_exec_gate.h"

#include <algorithm>
#include <iterator>

#include "agent/policy_text.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Phrases with which the user holds back changes; they win over any execution word.
constexpr std::string_view kExecutionOffPhrases[] = {
    "不要生成代码", "不要写代码", "不要改", "不要修改", "不要实施", "先不要生成代码", "只分析",
    "只讨论", "先分析", "先看", "先列计划", "不要动代码", "不要改代码", "no code", "do not code",
    "don't code", "do not modify", "don't modify", "plan only", "discuss only",
};
static_assert(std::size(kExecutionOffPhrases) == 20);

// Words that ask for a change, in the order they are tested.
constexpr std::string_view kExecutionWords[] = {
    "实施", "修改", "修复", "添加", "删除", "创建", "替换", "调整", "改成", "开始做", "继续做",
    "按计划做", "实现", "落地", "执行", "改为", "变成", "设置为", "设为", "移到", "移动", "去掉",
    "去除", "不要显示", "隐藏", "显示", "一直显示", "常显", "默认显示", "默认打开", "默认关闭",
    "按钮", "样式", "do it", "implement", "fix", "change", "modify", "create", "delete",
    "replace", "make ", "set ",
};
// The counts guard against entries lost or added unnoticed, so a deliberate change to a list must
// update its number as well.
static_assert(std::size(kExecutionWords) == 43);

// Whole-text replies that confirm a plan the assistant just laid out.
constexpr std::string_view kShortConfirmations[] = {"继续", "可以", "好的", "开始"};
constexpr std::string_view kAcceptancePhrase = "接受建议";

// Signs that the previous assistant text was an implementation plan.
constexpr std::string_view kPlanMarkers[] = {
    "实施", "计划", "改造", "implementation", "plan", "proposed_plan",
};

// Lowers the text but not the phrases it is compared with, so entries in the lists above must be
// in lower case.
std::string normalized(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

// The member's text, trimmed; empty when absent or not a text.
std::string trimmedText(const Json& object, std::string_view key) {
  const Json* v = base::ExactMember(object, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

}  // namespace

bool questionExplicitlyDisablesRepoExecution(std::string_view text) {
  const std::string t = normalized(text);
  return !t.empty() && containsAny(t, kExecutionOffPhrases);
}

bool questionRequiresRepoExecution(std::string_view user_text, std::string_view previous_assistant) {
  const std::string text = normalized(user_text);
  // Tested first because the lists overlap: "不要修改按钮" contains the execution words "修改" and "按钮",
  // yet must give false.
  if (text.empty() || containsAny(text, kExecutionOffPhrases)) return false;
  if (containsAny(text, kExecutionWords)) return true;
  const bool confirmation =
      std::find(std::begin(kShortConfirmations), std::end(kShortConfirmations), text) != std::end(kShortConfirmations);
  // A confirmation must be the whole text, while the acceptance phrase may stand anywhere in it.
  // "继续" after an answer containing "计划" gives true; after an empty answer it gives false.
  if (confirmation || text.find(kAcceptancePhrase) != std::string::npos) {
    return previousLooksLikeImplementationPlan(previous_assistant);
  }
  return false;
}

bool previousLooksLikeImplementationPlan(std::string_view previous_assistant) {
  const std::string t = normalized(previous_assistant);
  return !t.empty() && containsAny(t, kPlanMarkers);
}

// The tool's name decides where to look: a patch lists several files, the other edits name one
// path. Other tools and results of the wrong shape give an empty list.
std::vector<std::string> extractRepoChangedFiles(std::string_view tool_name, const Json& result) {
  if (!result.is_object()) return {};
  if (tool_name == "repo_patch") {
    const Json* files = base::ExactMember(result, "files");
    if (files == nullptr || !files->is_array()) return {};
    std::vector<std::string> paths;
    for (const Json& f : *files) {
      if (f.is_string()) paths.push_back(f.get<std::string>());
    }
    return cleanChangedFiles(paths);
  }
  if (tool_name == "repo_write" || tool_name == "repo_replace" || tool_name == "repo_ast_edit") {
    if (tool_name == "repo_ast_edit") {
      // This edit counts only when "changed" is the boolean true; an absent, false or non-boolean
      // value means no file.
      const Json* changed = base::ExactMember(result, "changed");
      if (changed == nullptr || !changed->is_boolean() || !changed->get<bool>()) return {};
    }
    std::string path = trimmedText(result, "path");
    if (path.empty()) return {};
    return {std::move(path)};
  }
  return {};
}

std::vector<std::string> cleanChangedFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string cleaned(base::TrimSpace(base::ReplaceAll(p, "\\", "/")));
    // Compared after cleaning, so "src\a.cpp" and " src/a.cpp" become one entry. The first
    // occurrence keeps its place in the order.
    if (cleaned.empty() || std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

}  // namespace kelvanto::agent
