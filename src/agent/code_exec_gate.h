#pragma once
// What a code bot's turn needs to tell a real repository change from a claimed one: whether
// the user's request asks for repository files to change, and which paths the repository
// write tools report as changed. Pure functions.
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace kelvanto::agent {

using base::Json;

// The lower-cased, trimmed text holds a phrase that turns execution off ("不要修改",
// "只分析", "don't modify", "plan only", ...).
bool questionExplicitlyDisablesRepoExecution(std::string_view text);
// The request asks for repository changes: never when it turns execution off; yes when it
// holds an execution word ("修复", "实现", "fix", "make ", ...); a bare short confirmation
// ("继续", "可以", "好的", "开始") or the acceptance phrase "接受建议" counts only after an
// assistant text that looks like an implementation plan.
bool questionRequiresRepoExecution(std::string_view user_text, std::string_view previous_assistant);
// The lower-cased, trimmed text holds a plan marker ("计划", "implementation", "plan", ...).
bool previousLooksLikeImplementationPlan(std::string_view previous_assistant);

// The paths a repository write tool's result reports as changed: "repo_patch" its "files"
// (text elements only, cleaned), "repo_write"/"repo_replace" its trimmed "path",
// "repo_ast_edit" its trimmed "path" when "changed" is true. Anything that is not an object,
// or another tool, gives none.
std::vector<std::string> extractRepoChangedFiles(std::string_view tool_name, const Json& result);
// Backslashes turned into "/", trimmed, empty ones and repeats dropped; first-seen order.
std::vector<std::string> cleanChangedFiles(const std::vector<std::string>& paths);

}  // namespace kelvanto::agent
