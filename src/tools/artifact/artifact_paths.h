#pragma once
// Where the artifact tools may write. A relative path lands under the session's output
// folder; an absolute one is taken under the output folder or under the bot's work folder.
// Containment is decided on the paths as the file system resolves them (symbolic links of
// every existing element followed), and nothing is written inside a ".git" folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::tools::artifact {

namespace fs = std::filesystem;

// A path argument as the tools read it: decoded escapes repaired, "\" taken as the folder
// separator it is on Windows (so "site\index.html" is a file in "site" here too), trimmed.
std::string cleanArtifactPathInput(std::string_view path);

// Whether the path names a file: its last element ends with one of the 12 artifact endings
// (".html", ".md", ".json", ...), case-insensitively.
bool looksLikeArtifactFilePath(std::string_view path);
// The parent folder of a file path in "/" form; "" when it has none ("", "." or "/").
std::string parentDirForArtifactPath(std::string_view path);

// Absolute against the working folder, lexically clean, without a trailing "/".
Result<fs::path> absoluteArtifactPath(const fs::path& path);

// The path with the symbolic links of its existing elements resolved, as the file system
// will follow them; the elements from the first missing one on are kept as written. A
// dangling link is followed to where it points. The input must be absolute and clean.
Result<fs::path> resolveExistingPath(const fs::path& abs);

// True when an element of the path is exactly ".git".
bool hasGitElement(const fs::path& path);

// The relative path from root to target when target lies within root (both absolute and
// clean); none otherwise.
std::optional<fs::path> pathWithinRoot(const fs::path& root, const fs::path& target);

struct ArtifactTarget {
  fs::path path;      // absolute, as requested (for the result)
  fs::path resolved;  // where the bytes go: links resolved, checked
  std::string relative;  // from the containing root, "/"-separated
};
// The target of a write. Errors: "artifact path is required", "resolve artifact root: %w",
// "resolve artifact path: %w", "artifact path cannot write inside .git: %s",
// "artifact path escapes output directory: %s".
Result<ArtifactTarget> safeArtifactPath(std::string_view output_dir, std::string_view work_dir,
                                        std::string_view requested);

}  // namespace kelvanto::tools::artifact
