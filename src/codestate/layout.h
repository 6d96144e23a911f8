#pragma once
// Where a session's code-task files lie.
#include <filesystem>
#include <string_view>

#include "codestate/state.h"

namespace kelvanto::codestate {

inline std::filesystem::path CodeAgentDir(const SessionRef& ref) {
  return std::filesystem::path(ref.SessionDir) / "code-agent";
}
inline std::filesystem::path StateFile(const SessionRef& ref) { return CodeAgentDir(ref) / "state.json"; }
inline std::filesystem::path CheckpointsDir(const SessionRef& ref) { return CodeAgentDir(ref) / "checkpoints"; }
// Copies made outside the Manager's lock wait here until they are moved into their checkpoint.
inline std::filesystem::path StagingDir(const SessionRef& ref) { return CodeAgentDir(ref) / "staging"; }

// One plain folder name: not empty, ".", "..", and without a separator or NUL.
inline bool IsPlainName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace kelvanto::codestate
