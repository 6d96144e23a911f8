#pragma once
// Fixed keyword and file-name rules that classify a code request: execution or analysis,
// complexity, risk and the verification it needs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace kelvanto::tools::repo {

// {"intent", "complexity", "risk", "verificationRequirement", "requiresRepoExecution",
// "changedFiles" (null when nullopt)}.
base::Json classifyCodeTask(std::string_view request, const std::optional<std::vector<std::string>>& files);

// True when the text contains any of the words lower-cased.
bool containsAnyLocal(std::string_view text, const std::vector<std::string_view>& words);

}  // namespace kelvanto::tools::repo
