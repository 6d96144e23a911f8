#pragma once
// Reading tool arguments leniently, and the tail of a log file.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::tools::process {

// An integer argument: an integer as given, a floating number cut toward zero, a text parsed
// as a decimal integer (0 when it does not parse), anything else (or a missing key) 0.
int64_t intParam(const base::Json& args, std::string_view key);
// A text argument; "" when missing or not a text.
std::string stringParam(const base::Json& args, std::string_view key);

struct Tail {
  std::string content;
  bool truncated = false;
};
// The end of a file: its last `max_bytes` bytes (when above 0) starting at a line boundary,
// then its last `tail_lines` lines (when above 0), trimmed. The read error when the file
// cannot be read.
Result<Tail> tailFile(const std::string& path, int64_t max_bytes, int64_t tail_lines);

}  // namespace kelvanto::tools::process
