#include "repo/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/text.h"

namespace kelvanto::repo {

namespace fs = std::filesystem;

namespace {

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool Escapes(std::string_view clean) { return clean == ".." || clean.starts_with("../"); }

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool Under(std::string_view base, std::string_view p) {
  if (p == base) return true;
  if (base == "/") return true;
  return p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/';
}

}  // namespace

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) joined += '/';
    joined += out[k];
  }
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

namespace {

// `abs` (below `root`) with the links of its existing part resolved and the rest appended as
// named; nullopt for a dangling link or a loop.
std::optional<std::string> Resolved(const std::string& root, std::string_view abs) {
  // The deepest part of the path that exists (links themselves count as existing).
  std::string existing = root;
  std::string_view rest = abs.substr(std::min(abs.size(), root.size()));
  size_t used = 0;
  for (const std::string& elem : base::Split(rest, "/")) {
    if (!elem.empty()) {
      std::string next = existing == "/" ? "/" + elem : existing + "/" + elem;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) break;
      existing = std::move(next);
    }
    used += elem.size() + 1;
  }
  auto real = RealPath(existing);
  if (!real) return std::nullopt;
  const std::string_view left = used < rest.size() ? rest.substr(used) : std::string_view();
  return left.empty() ? *real : CleanSlashPath(*real + "/" + std::string(left));
}

// The folder a ".git" file names ("gitdir: <path>", relative to the file's folder), resolved.
std::optional<std::string> GitFileTarget(const std::string& dir) {
  const std::string file = dir + "/.git";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("gitdir:")) return std::nullopt;
  std::string target(base::TrimSpace(std::string_view(line).substr(7)));
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') target = dir + "/" + target;
  return RealPath(target);
}

// Whether a resolved path below the resolved root lies in a repository's own store, where
// git keeps its configuration and hooks: a ".git" folder, or the folder a ".git" file in the
// root or in a folder on the way names.
bool InGitStore(const std::string& real_root, const std::string& resolved) {
  std::string dir = real_root;
  std::string_view rest = std::string_view(resolved).substr(std::min(resolved.size(), real_root.size()));
  for (const std::string& elem : base::Split(rest, "/")) {
    if (auto store = GitFileTarget(dir); store && Under(*store, resolved)) return true;
    if (elem.empty()) continue;
    if (elem == ".git") return true;
    dir = dir == "/" ? "/" + elem : dir + "/" + elem;
  }
  return false;
}

}  // namespace

bool ResolvesInside(std::string_view root, std::string_view abs) {
  const std::string root_s(root);
  auto real_root = RealPath(root_s);
  if (!real_root) return true;  // no root on disk: nothing below it exists to follow
  if (!Under(root, abs)) return false;
  auto real = Resolved(root_s, abs);
  return real && Under(*real_root, *real);
}

Result<SafePath> safeRepoPath(std::string_view root, std::string_view path) {
  std::error_code ec;
  fs::path abs_root = fs::absolute(fs::path(std::string(root)), ec);
  if (ec) return Err("{}", ec.message());
  const std::string root_s = CleanSlashPath(abs_root.string());
  const std::string named = [&] {
    std::string t(base::TrimSpace(Slashes(path)));
    return t.empty() ? std::string(".") : t;
  }();
  // The system calls below would read the path only up to the NUL.
  if (named.find('\0') != std::string::npos) return Err("repo path contains a NUL byte");
  if (named.front() == '/') return Err("repo path must be relative: {}", named);
  const std::string clean = CleanSlashPath(named);
  // The name is trimmed as given, so the cleaned name must not end in blanks: "a\n/" would
  // name "a\n", which, checked again (a checkpoint checks the patch's paths again), trims to
  // another file "a" (and ".git\n/" to ".git").
  if (base::TrimSpace(clean).size() != clean.size()) return Err("repo path ends in blanks: {}", base::Quote(named));
  if (Escapes(clean)) return Err("repo path escapes repository: {}", named);
  for (const std::string& elem : base::Split(clean, "/")) {
    if (elem == ".git") return Err("access to .git is not allowed");
  }
  std::string abs = clean == "." ? root_s : CleanSlashPath(root_s + "/" + clean);
  if (!Under(root_s, abs)) return Err("repo path escapes repository: {}", named);
  if (!ResolvesInside(root_s, abs)) return Err("repo path escapes repository: {}", named);
  // A link to ".git" ("g -> .git") would reach the repository's configuration and hooks.
  if (auto real_root = RealPath(root_s)) {
    if (auto real = Resolved(root_s, abs); real && InGitStore(*real_root, *real)) {
      return Err("access to .git is not allowed");
    }
  }
  return SafePath{std::move(abs), clean};
}

bool IsIgnoredDirName(std::string_view name) {
  return name == ".git" || name == "dist" || name == "build" || name == ".cache" || name == "node_modules";
}

bool repoRelHasIgnoredDir(std::string_view rel) {
  std::string p(base::TrimSpace(Slashes(rel)));
  if (p.empty() || p == ".") return false;
  for (const std::string& elem : base::Split(p, "/")) {
    if (IsIgnoredDirName(elem)) return true;
  }
  return false;
}

std::string globPatternToRegex(std::string_view pattern) {
  std::string out = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        out += ".*";
        ++i;
      } else {
        out += "[^/]*";
      }
    } else if (c == '?') {
      out += "[^/]";
    } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

GlobMatcher::GlobMatcher(std::string_view pattern) : pattern_(base::TrimSpace(Slashes(pattern))) {
  if (pattern_.empty()) return;
  if (auto re = base::Regex::Compile(globPatternToRegex(pattern_))) whole_ = std::move(*re);
  if (pattern_.starts_with("**/")) {
    if (auto re = base::Regex::Compile(globPatternToRegex(std::string_view(pattern_).substr(3)))) rest_ = std::move(*re);
  }
}

bool GlobMatcher::Match(std::string_view rel) const {
  std::string p(base::TrimSpace(Slashes(rel)));
  if (pattern_.empty() || p.empty() || !whole_) return false;
  if (whole_->Match(p)) return true;
  if (rest_ && rest_->Match(p)) return true;
  if (pattern_.find('/') == std::string::npos) {
    size_t slash = p.rfind('/');
    return whole_->Match(slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1));
  }
  return false;
}

bool repoGlobMatch(std::string_view pattern, std::string_view rel) { return GlobMatcher(pattern).Match(rel); }

}  // namespace kelvanto::repo
