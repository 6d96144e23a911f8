#pragma once
// The shell file-write block: generated files (HTML, Markdown, code) written through a shell
// command come out truncated or with broken UTF-8 often enough that such writes are refused
// and the model is sent to the file tools instead.
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace kelvanto::tools::system {

struct ShellFileWriteBlock {
  std::string_view reason;
  std::string_view category;  // "encoding" or "generated_artifact"
  std::string_view message;
  std::string_view environment_hint;
  std::string_view recommended_tool;
  std::string_view recommended_usage;
};

// The blocked-result map {"error", "blocked": true, "reason", "category", "exitCode": -1,
// "stdout": "", "stderr", "stdoutTruncated": false, "stderrTruncated": false,
// "environmentHint", "recommendedTool", "recommendedUsage"}, or nullopt when the command is
// not blocked.
std::optional<base::Json> blockWindowsShellFileWrite(std::string_view command);

// Its steps.
std::optional<ShellFileWriteBlock> classifyBlockedShellFileWrite(std::string_view command);
bool looksLikeGeneratedArtifactShellWrite(std::string_view command);
bool containsArtifactFileExtension(std::string_view lower);
bool shellWriteCommandPattern(std::string_view lower, std::string_view word);
bool isScriptedFileWrite(std::string_view lower);

}  // namespace kelvanto::tools::system
