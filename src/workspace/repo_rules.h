#pragma once
// The rule files of a code bot's repository (agent instructions, contribution guides),
// gathered into one text under a byte budget so a large repository never bloats the prompt.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::workspace {

inline constexpr size_t kRepoRulesMaxBytes = 48 * 1024;     // rule content of all files
inline constexpr size_t kRepoRuleFileMaxBytes = 16 * 1024;  // rule content of one file

struct RepoRules {
  std::string text;                // "### <path>\n<content>" pieces, blank-line separated
  std::vector<std::string> files;  // repository-relative paths with "/", in order
};

// Reads, in this order, "AGENTS.md", "CLAUDE.md", the ".md"/".mdc" files directly in
// ".cursor/rules" (byte order), ".github/copilot-instructions.md" and "CONTRIBUTING.md".
// A blank path, or one that is not an existing folder, gives no rules. Files that are
// missing, unreadable or empty after trimming are skipped; a file cut at its limit ends
// with "[truncated]".
RepoRules LoadRepoRules(std::string_view repo_path);

}  // namespace kelvanto::workspace
