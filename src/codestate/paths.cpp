#include "codestate/paths.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"

namespace kelvanto::codestate {

namespace fs = std::filesystem;

namespace {

bool HasGitElement(std::string_view p) {
  for (const std::string& e : base::Split(p, "/")) {
    if (e == ".git") return true;
  }
  return false;
}

bool Escapes(std::string_view clean) { return clean == ".." || clean.starts_with("../"); }

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Whether `p` is `root` or lies below it (both clean and absolute).
bool Within(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

}  // namespace

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::vector<std::string> CleanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& raw : paths) {
    std::string slashed = base::ReplaceAll(raw, "\\", "/");
    std::string_view p = base::TrimSpace(slashed);
    if (p.empty() || p == "." || p.find('\0') != std::string_view::npos) continue;
    std::string clean = CleanSlashPath(p);
    if (clean == "." || Escapes(clean) || HasGitElement(clean)) continue;
    out.push_back(std::move(clean));
  }
  SortUnique(out);
  return out;
}

std::vector<std::string> UnionPaths(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto* list : {&a, &b}) {
    for (const std::string& p : *list) {
      if (!p.empty()) out.push_back(p);
    }
  }
  SortUnique(out);
  return out;
}

std::string AbsRepoPath(std::string_view repo) {
  std::string p(base::TrimSpace(repo));
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return CleanSlashPath(p);
  return CleanSlashPath(abs.string());
}

Result<RepoFile> CheckRepoFile(std::string_view repo, std::string_view file) {
  std::string_view f = base::TrimSpace(file);
  if (f.empty() || f == ".") return Err("repo file path is required");
  if (f.front() == '/') return Err("repo path must be relative: {}", f);
  std::string rel = CleanSlashPath(f);
  if (Escapes(rel)) return Err("repo path escapes repository: {}", f);
  if (HasGitElement(rel)) return Err("access to .git is not allowed");
  // The folders' links are resolved: a folder link that points elsewhere (another checkout,
  // a home folder) must not let a snapshot or restore reach past the root. The final element
  // is not followed: a link there is itself what is snapshotted, replaced or removed.
  std::error_code ec;
  fs::path root = fs::weakly_canonical(AbsRepoPath(repo), ec);
  if (ec) return Err("repo path escapes repository: {}", f);
  const fs::path rel_path(rel);
  fs::path parent = root;
  if (rel_path.has_parent_path()) parent = fs::weakly_canonical(root / rel_path.parent_path(), ec);
  if (ec || !Within(root, parent)) return Err("repo path escapes repository: {}", f);
  // Nor may they lead into the repository's ".git" (a folder replaced by a link to it).
  if (HasGitElement(parent.lexically_relative(root).generic_string())) return Err("access to .git is not allowed");
  return RepoFile{parent / rel_path.filename(), rel, root};
}

}  // namespace kelvanto::codestate
