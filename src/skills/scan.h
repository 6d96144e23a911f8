#pragma once
// The security scan of a skill package folder: risky file types, execute bits on files that
// are not plain scripts, and risky text (17 RE2 patterns) in text files up to 512 KiB. It only
// reads, never fails, and keeps no state: several scans may run at the same time.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_extract.h"
#include "base/json_fwd.h"

namespace kelvanto::skills {

inline constexpr uintmax_t kMaxScannedFileBytes = 524288;

struct SecurityReport {
  bool blocked = false;
  std::vector<std::string> warnings;
  std::vector<std::string> issues;
  std::string summary;
};

// {"blocked", "warnings", "issues", "summary"}; lists are never null.
base::Json SecurityReportJson(const SecurityReport& r);

// Walks `root` depth-first, entries of each folder in byte order of their names; folders
// whose name begins with "." (the root included) are skipped whole; symbolic links are
// judged by name only and never followed. A root that does not name a folder (one holding a
// NUL included) is scanned as empty. Logs "security scan complete".
//
// `dropped` are the entries the fetch left out of the package. They come first in the report:
// a name that leaves the package is an issue (a package that tries that is hostile); a dropped
// link is a warning (the package works without it, but does not hold what it says).
SecurityReport ScanSecurity(const std::filesystem::path& root,
                            const std::vector<archive::DroppedEntry>& dropped = {});

// Whether a lower-cased extension (with its dot; "" for none) names a searched text file.
bool IsTextFile(std::string_view ext);

}  // namespace kelvanto::skills
