#pragma once
// Capturing and cleaning what a command prints: a byte-capped buffer per stream, and the
// cleaning every command output gets before the model sees it.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvanto::tools::system {

// The marker a capped buffer appends after its bytes when output was cut.
inline constexpr std::string_view kTruncatedMarker = "\n...[truncated]";

// What one stream of a command may keep in memory, whatever the caller asks: more could never
// reach the model (a result is cut far below it), and a command printing gigabytes must not
// take the application's memory with it.
inline constexpr int64_t kMaxCapturedOutputBytes = int64_t{1} << 20;

// Keeps at most `limit` bytes (never more than kMaxCapturedOutputBytes) of what is written; the rest is dropped while the command runs
// on (a write never fails, so the child never sees a broken pipe). A limit of 0 or less keeps
// nothing and flags nothing. Written from one thread at a time (the command's reader) and
// read after the command ended.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(int64_t limit) : limit_(limit < kMaxCapturedOutputBytes ? limit : kMaxCapturedOutputBytes) {}
  void Write(std::string_view chunk);
  // The bytes held, followed by kTruncatedMarker when output was cut (a UTF-8 character the
  // cut split is left out).
  std::string Text() const;
  bool Truncated() const { return truncated_; }

 private:
  int64_t limit_;
  std::string data_;
  bool truncated_ = false;
};

// The text trimmed, decoded from GBK when it is not valid UTF-8 (kept as it is when it is not
// valid GBK either), PowerShell CLIXML reduced to its error lines, and trimmed again.
std::string cleanCommandOutputForRuntime(std::string_view text);

// Its steps.
std::string decodeGBKIfNeeded(std::string_view text);
// CLIXML (the serialised error stream PowerShell writes) reduced to its error lines, or, when
// it holds none, to its lines that are not progress records; other text comes back trimmed.
std::string stripPowerShellCLIXMLProgress(std::string_view text);
// The error lines of every <S S="Error"> element, unescaped; empty when there are none.
std::string decodePowerShellCLIXMLErrors(std::string_view text);
bool isPowerShellCLIXMLProgressLine(std::string_view line);

// A path as tool results show it: trimmed, control characters that JSON decoding made of a
// Windows path ("\t" in "C:\temp") turned back into a backslash and their letter, and every
// backslash turned into "/".
std::string displayPathForToolResult(std::string_view path);

}  // namespace kelvanto::tools::system
