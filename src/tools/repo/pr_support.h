#pragma once
// The pure parts of repo_pr: branch names and the untracked files it keeps out of a commit.
//
// Stateless: any thread may call these at any time.
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::tools::repo {

inline constexpr std::string_view kDefaultBranchPrefix = "kelvanto/code-agent-";

// Trimmed, blanks as "-", leading and trailing "/" removed; "" (use the default) when empty,
// holding "..", beginning with "-" or holding any of ~ ^ : ? * [ ] \.
std::string sanitizeBranchName(std::string_view name);

// Names that hold credentials: ".env", ".env.*", "*.pem", "*.key", "id_rsa*", "id_ed25519*",
// ".npmrc", ".pypirc", ".netrc", ".git-credentials" (the last path element, case-sensitive).
bool IsSensitiveFileName(std::string_view path);

// The sensitive paths among `git ls-files -z --others` output, in its order.
std::vector<std::string> SensitiveUntracked(std::string_view ls_files_z);

// `add -A`, with each held-back path excluded literally from the top of the work tree.
std::vector<std::string> AddArgs(const std::vector<std::string>& held);

// The line the "add" step adds to its output for the files left unstaged.
std::string HeldBackNote(const std::vector<std::string>& held);

}  // namespace kelvanto::tools::repo
