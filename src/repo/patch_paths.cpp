#include "repo/patch_paths.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "repo/git.h"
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

std::string unquoteGitPath(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  t = t.substr(1, t.size() - 2);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 == t.size()) {
      out += t[i];
      continue;
    }
    const char c = t[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      size_t k = 0;
      for (; k < 3 && i + k < t.size() && t[i + k] >= '0' && t[i + k] <= '7'; ++k) v = v * 8 + (t[i + k] - '0');
      out += static_cast<char>(v);
      i += k - 1;
      continue;
    }
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: out += c;  // \\ and \"
    }
  }
  return out;
}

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
  std::string_view trimmed = base::TrimSpace(token);
  if (trimmed.empty() || trimmed == "/dev/null") return {"", false};
  // git quotes a name with unusual characters and escapes them C-style.
  const std::string unquoted = unquoteGitPath(trimmed);
  std::string_view t = unquoted;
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
    const std::string unquoted = unquoteGitPath(base::TrimSpace(token));
    std::string_view t = base::TrimSpace(unquoted);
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

std::vector<std::string> parseNumstatZ(std::string_view out) {
  std::vector<std::string> paths;
  std::vector<std::string> parts = base::Split(out, std::string_view("\0", 1));
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& rec = parts[i];
    const size_t t1 = rec.find('\t');
    const size_t t2 = t1 == std::string::npos ? std::string::npos : rec.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    std::string path = rec.substr(t2 + 1);
    if (!path.empty()) {
      paths.push_back(std::move(path));
    } else {
      // A rename or copy: the two names follow as records of their own.
      for (int k = 0; k < 2 && i + 1 < parts.size(); ++k) paths.push_back(parts[++i]);
    }
  }
  return paths;
}

std::string FolderPath(std::string_view prefix, std::string_view git_path) {
  if (git_path.starts_with(prefix)) return std::string(git_path.substr(prefix.size()));
  std::string up;
  for (char c : prefix) {
    if (c == '/') up += "../";
  }
  return up + std::string(git_path);
}

Result<std::vector<std::string>> gitPatchPaths(const Context& ctx, std::string_view root, std::string_view patch) {
  GitOptions where;
  where.timeout = kRepoApplyTimeout;
  // The folder's place in its work tree: "sub/" and the top level, or nothing outside one.
  std::string prefix, top;
  if (GitResult r = KV_TRY(Run(ctx, root, {"rev-parse", "--show-prefix", "--show-toplevel"}, where));
      r.exit_code == 0) {
    std::vector<std::string> lines = base::Split(r.out, "\n");
    if (lines.size() >= 2) {
      prefix = lines[0];
      top = lines[1];
    }
  }
  GitOptions opts = where;
  opts.input = std::string(patch);
  auto numstat = [&](std::string_view dir, bool reverse) -> Result<std::vector<std::string>> {
    std::vector<std::string> args = {"apply", "--numstat", "-z"};
    if (reverse) args.push_back("-R");
    GitResult r = KV_TRY(Run(ctx, dir, args, opts));
    if (r.exit_code != 0) return Err("git apply --numstat: exit status {}: {}", r.exit_code, base::TrimSpace(r.err));
    return parseNumstatZ(r.out);
  };
  // --numstat names a file by its new name; the reversed patch names the old one (the
  // source of a rename).
  std::vector<std::string> named = KV_TRY(numstat(root, false));
  const size_t forward = named.size();
  std::vector<std::string> old_names = KV_TRY(numstat(root, true));
  named.insert(named.end(), old_names.begin(), old_names.end());
  // In a folder below the top level git skips, without failing, every file of a "diff --git"
  // patch (whose names start at the top level) that lies outside the folder; from the top
  // level it skips none.
  if (!prefix.empty() && !top.empty() && KV_TRY(numstat(top, false)).size() > forward) {
    return Err("invalid patch path: the patch names files outside this folder ({} in its repository), which git "
               "would skip; the names of a \"diff --git\" patch start at the repository's top level",
               base::Quote(prefix));
  }
  std::vector<std::string> paths;
  for (const std::string& p : named) {
    auto safe = safeRepoPath(root, FolderPath(prefix, p));
    if (!safe) return Wrap(safe.error(), "invalid patch path {}", base::Quote(p));
    paths.push_back(safe->rel);
  }
  // A link the patch makes must not lead into the repository's store: the tools refuse to
  // go through it, but the user's own programs would not.
  for (const auto& [name, target] : PatchLinks(patch)) {
    const std::string link = FolderPath(prefix, name);
    const size_t slash = link.rfind('/');
    std::string rel = CleanSlashPath(target.starts_with("/") ? target
                                     : slash == std::string::npos ? target
                                                                  : link.substr(0, slash + 1) + target);
    if (rel.starts_with("/")) {
      auto inside = safeRepoPath(root, ".");
      if (!inside || !rel.starts_with(inside->abs + "/")) continue;  // outside: no store of this folder
      rel = rel.substr(inside->abs.size() + 1);
    }
    if (rel == ".." || rel.starts_with("../")) continue;
    auto safe = safeRepoPath(root, rel);
    if (!safe && safe.error().text() == "access to .git is not allowed") {
      return Wrap(safe.error(), "invalid patch path {}", base::Quote(name));
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<std::pair<std::string, std::string>> PatchLinks(std::string_view patch) {
  std::vector<std::pair<std::string, std::string>> links;
  std::string name;
  bool link = false, in_hunk = false;
  for (std::string_view line : ScanLines(patch, 256 * 1024)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("diff --git ")) {
      auto fields = Fields(line);
      name = fields.size() >= 4 ? normalizePatchPathToken(fields[3]).first : std::string();
      link = in_hunk = false;
    } else if (!in_hunk && (line == "new file mode 120000" || line == "new mode 120000")) {
      link = true;
    } else if (!in_hunk && line.starts_with("+++ ")) {
      if (auto [path, named] = normalizePatchPathToken(firstPatchPathField(base::TrimSpace(line.substr(4)))); named) {
        name = path;
      }
    } else if (line.starts_with("@@")) {
      in_hunk = true;
    } else if (in_hunk && link && line.starts_with("+")) {
      links.emplace_back(name, std::string(line.substr(1)));
      link = false;
    }
  }
  return links;
}

}  // namespace kelvanto::repo
