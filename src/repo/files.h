#pragma once
// Reading repository files for the model: bounded, regular files only, and line ranges.
//
// Only regular files are read, and they are opened without blocking: a FIFO or a device
// named like a source file would otherwise hang the reading tool for ever.
//
// Stateless: any thread may call these at any time.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::repo {

inline constexpr int64_t kDefaultReadLimit = 131072;

struct LimitedText {
  std::string text;
  bool truncated = false;  // the file held more than the limit
  int64_t size = 0;        // the file's whole size
};

// At most `limit` bytes of the file (<= 0: 131072); never holds more than limit + 1 bytes,
// and allocates by what the file holds, whatever the limit.
// Errors: the open or read error ("open <path>: <reason>"), "%s is not a regular file"
// with the path as given.
Result<LimitedText> readLimitedFile(const std::string& path, int64_t limit);

struct LineSlice {
  std::string text;
  int start = 0;
  int end = 0;
};
// Lines start..end (1-based, both included) of the text split at "\n"; see the tools'
// contract for how out-of-range numbers settle.
LineSlice sliceLines(std::string_view text, int64_t start, int64_t end);

// True when the path exists and is not a folder.
bool fileExists(const std::string& path);
// True when the file is a JSON object whose "scripts" object holds the name.
bool packageJSONHasScript(const std::string& path, std::string_view script);

}  // namespace kelvanto::repo
