#include "repo/patch_paths.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "repo/paths.h"
#include "repo/tools_git.h"

namespace kelvanto::repo {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The path of a "rename from/to" or "copy from/to" line (the whole rest: it may hold blanks).
std::optional<std::string_view> RenameOrCopyPath(std::string_view line) {
  for (std::string_view head : {"rename from ", "rename to ", "copy from ", "copy to "}) {
    if (line.starts_with(head)) return line.substr(head.size());
  }
  return std::nullopt;
}

}  // namespace

std::string firstPatchPathField(std::string_view rest) {
  if (rest.empty()) return {};
  if (rest.front() == '"') {
    size_t last = rest.rfind('"');
    if (last > 0) return std::string(rest.substr(0, last + 1));
  }
  auto fields = Fields(rest);
  return fields.empty() ? std::string() : std::string(fields.front());
}

std::pair<std::string, bool> normalizePatchPathToken(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (t.empty() || t == "/dev/null") return {"", false};
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.starts_with("a/")) {
    t.remove_prefix(2);
  } else if (t.starts_with("b/")) {
    t.remove_prefix(2);
  }
  t = base::TrimSpace(t);
  if (t.empty()) return {"", false};
  return {std::string(t), true};
}

Result<std::vector<std::string>> validateRepoPatchPaths(std::string_view root, std::string_view patch) {
  bool too_long = false;
  std::vector<std::string_view> lines = ScanLines(patch, 256 * 1024, &too_long);
  std::vector<std::string> paths;
  auto check = [&](std::string_view token) -> Status {
    auto [path, named] = normalizePatchPathToken(token);
    if (!named) return Ok();
    auto safe = safeRepoPath(root, path);
    if (!safe) return Wrap(safe.error(), "invalid patch path {}", base::Quote(token));
    paths.push_back(safe->rel);
    return Ok();
  };
  // The extended header lines name the path without an "a/" or "b/" side prefix.
  auto check_plain = [&](std::string_view token) -> Status {
    std::string_view t = base::TrimSpace(token);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    t = base::TrimSpace(t);
    if (t.empty() || t == "/dev/null") return Ok();
    auto safe = safeRepoPath(root, t);
    if (!safe) return Wrap(safe.error(), "invalid patch path {}", base::Quote(token));
    paths.push_back(safe->rel);
    return Ok();
  };
  for (std::string_view line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("diff --git ")) {
      auto fields = Fields(line);
      if (fields.size() >= 4) {
        KV_TRY(check(fields[2]));
        KV_TRY(check(fields[3]));
      }
    } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      KV_TRY(check(firstPatchPathField(base::TrimSpace(line.substr(4)))));
    } else if (auto named = RenameOrCopyPath(line)) {
      // git creates and removes these paths too; a checkpoint that missed them could not
      // undo the patch.
      KV_TRY(check_plain(*named));
    }
  }
  if (too_long) return Err("scan patch: token too long");
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace kelvanto::repo
