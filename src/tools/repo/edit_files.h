#pragma once
// File writes of the editing repository tools. The files are the user's and are changed in
// place (the turn's checkpoint holds the previous content), created 0644 when missing.
//
// Only regular files are written, and they are opened without blocking: a FIFO planted
// under a source file's name would otherwise hold the tool until something read it.
//
// Stateless: any thread may call these at any time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::tools::repo {

enum class WriteMode { kTruncate, kAppend };

// Opens (creating when missing) and writes all of `data`. Errors: "<open_label> %s: %w" and
// "write %s: %w" with `shown` (the repository-relative path) and the system's reason.
Status WriteRepoFile(const std::string& abs, std::string_view shown, std::string_view data, WriteMode mode,
                     std::string_view open_label = "open");

inline constexpr int64_t kEditFileCap = 8 << 20;

// The whole regular file when it holds at most `cap` bytes, nullopt when it holds more (a
// model can name a file of gigabytes). Errors: readLimitedFile's.
Result<std::optional<std::string>> ReadWholeFile(const std::string& abs, int64_t cap = kEditFileCap);

}  // namespace kelvanto::tools::repo
