#pragma once
// Files the previews never hand out, wherever a ticket or a page points: key and credential
// files, the token files of command-line tools, shell and editor histories, the folders of
// SSH, GnuPG and the browsers' profiles, and the application's own data (configuration,
// database, logs, stored credentials).
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::preview {

inline constexpr std::string_view kSensitiveBlocked = "sensitive file is blocked";

struct SensitivePolicy {
  // The application's base data folders (each as configured and symlink-resolved). Inside a
  // user folder only the bot folders, documents and the literature files are readable; the
  // configuration, database, logs, credentials and the base folder's own files are not.
  std::vector<std::string> data_dirs;
};

// Decided on the path's text: a clean absolute path.
bool isSensitivePath(std::string_view path, const SensitivePolicy& policy);
// The path or, when it resolves, the file its symlinks lead to, is sensitive.
bool IsSensitiveTarget(const std::string& path, const SensitivePolicy& policy);

}  // namespace kelvanto::preview
