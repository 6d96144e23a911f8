#pragma once
// File writes of the editing repository tools. A changed file is written anew beside the old
// one and renamed over it (the turn's checkpoint holds the previous content), so a file
// hard-linked from outside the repository is never changed through the link; it keeps its
// permission bits, and a new file is created 0644.
//
// Only regular files are edited: a link, a FIFO or a device under the name is refused at
// once, never followed or opened.
//
// Stateless: any thread may call these at any time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::tools::repo {

enum class WriteMode { kTruncate, kAppend };

// "<label> %s: <abs> is not a regular file" when something other than a regular file is at
// `abs` (a missing file is fine).
Status CheckEditable(const std::string& abs, std::string_view shown, std::string_view label);

// Writes `data` as the file's new content (after its old content for kAppend). Errors: "<open_label> %s: %w" and
// "write %s: %w" with `shown` (the repository-relative path) and the system's reason.
Status WriteRepoFile(const std::string& abs, std::string_view shown, std::string_view data, WriteMode mode,
                     std::string_view open_label = "open");

inline constexpr int64_t kEditFileCap = 8 << 20;

// The whole regular file when it holds at most `cap` bytes, nullopt when it holds more (a
// model can name a file of gigabytes). Errors: readLimitedFile's.
Result<std::optional<std::string>> ReadWholeFile(const std::string& abs, int64_t cap = kEditFileCap);

}  // namespace kelvanto::tools::repo
