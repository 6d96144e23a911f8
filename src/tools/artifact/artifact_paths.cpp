/*
 * Decides whether and where an artifact may be written. Input is cleaned to forward slashes, made
 * absolute by text alone and then walked element by element on disk, so that links are followed
 * even when the tail of the path does not exist yet. safeArtifactPath ties these steps together:
 * it resolves the target and the permitted roots the same way and accepts a target only within a
 * root and outside ".git".
 */
#include "tools/artifact/artifact_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::artifact {

namespace {

constexpr std::array<std::string_view, 12> kFileEndings = {".html", ".htm",  ".md",  ".markdown", ".json", ".csv",
                                                           ".tsv",  ".txt",  ".svg", ".xml",      ".yaml", ".yml"};
// Links followed in one resolution before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// Drops the root and the empty element a trailing slash leaves, but keeps "." and ".." for the
// resolver to act on: "/a/../b/" gives "a", "..", "b".
std::vector<std::string> Elements(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& e : path.relative_path()) {
    std::string s = e.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string cleanArtifactPathInput(std::string_view path) {
  std::string repaired = ::kelvanto::workspace::RepairDecodedWindowsPathEscapes(path);
  return std::string(base::TrimSpace(base::ReplaceAll(repaired, "\\", "/")));
}

// Looks at the last element only, in lower case and with trailing slashes ignored, so
// "out/Report.MD" counts as a file.
bool looksLikeArtifactFilePath(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string last = base::ToLower(p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1));
  for (std::string_view ending : kFileEndings) {
    if (last.ends_with(ending)) return true;
  }
  return false;
}

std::string parentDirForArtifactPath(std::string_view path) {
  std::string p(base::TrimSpace(::kelvanto::workspace::RepairDecodedWindowsPathEscapes(path)));
  p = base::ReplaceAll(p, "\\", "/");
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  if (parent.empty() || parent == "." || parent == "/") return "";
  return parent;
}

Result<fs::path> absoluteArtifactPath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Err("{}", ec.message());
  abs = abs.lexically_normal();
  // "/out/" normalises with an empty last element; removing it makes the path equal to "/out",
  // which the comparison of roots relies on. "/" itself is kept.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// Keeps the elements still to visit in a queue and grows resolved one element at a time. With
// "/out/link" pointing to "../etc", "/out/link/x" leaves "..", "etc", "x" in the queue and ends as
// "/etc/x".
Result<fs::path> resolveExistingPath(const fs::path& abs) {
  std::vector<std::string> elements = Elements(abs);
  std::deque<std::string> rest(elements.begin(), elements.end());
  fs::path resolved = "/";
  bool missing = false;
  int links = 0;
  while (!rest.empty()) {
    std::string element = std::move(rest.front());
    rest.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / element;
    if (missing) {
      resolved = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Only a missing element may be passed; after another error, such as no permission, it is
      // unknown whether the element is a link.
      if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(base::ErrnoError("lstat", next, errno));
      missing = true;  // nothing below a missing element can be a link yet
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::unexpected(base::ErrnoError("lstat", abs, ELOOP));
    std::array<char, 4096> buf;
    ssize_t n = ::readlink(next.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(base::ErrnoError("readlink", next, errno));
    // readlink cuts a long target without an error, so a full buffer cannot be told from a cut one
    // and is refused.
    if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(base::ErrnoError("readlink", next, ENAMETOOLONG));
    fs::path target(std::string(buf.data(), static_cast<size_t>(n)));
    // A relative target goes on from the link's own folder, since resolved has not been moved to
    // the link.
    if (target.is_absolute()) resolved = "/";
    std::vector<std::string> more = Elements(target);
    rest.insert(rest.begin(), more.begin(), more.end());
  }
  return resolved;
}

bool hasGitElement(const fs::path& path) {
  for (const fs::path& e : path) {
    if (e == ".git") return true;
  }
  return false;
}

// Works on text alone. Root "/out" and target "/out2/a" give "../out2/a" and no result, while a
// plain name such as "..notes" passes. The root itself gives "." and counts as inside.
std::optional<fs::path> pathWithinRoot(const fs::path& root, const fs::path& target) {
  fs::path rel = target.lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  std::string s = rel.string();
  if (s == ".." || s.starts_with("../")) return std::nullopt;
  return rel;
}

Result<ArtifactTarget> safeArtifactPath(std::string_view output_dir, std::string_view work_dir,
                                        std::string_view requested) {
  std::string output = cleanArtifactPathInput(output_dir);
  std::string work = cleanArtifactPathInput(work_dir);
  std::string want = cleanArtifactPathInput(requested);
  if (want.empty()) return Err("artifact path is required");

  std::vector<fs::path> roots;
  auto first = absoluteArtifactPath(output);
  if (!first) return Wrap(first.error(), "resolve artifact root");
  roots.push_back(*first);
  if (!work.empty()) {
    auto second = absoluteArtifactPath(work);
    if (!second) return Wrap(second.error(), "resolve artifact root");
    if (*second != *first) roots.push_back(*second);
  }

  fs::path joined = fs::path(want).is_absolute() ? fs::path(want) : roots[0] / want;
  auto target = absoluteArtifactPath(joined);
  if (!target) return Wrap(target.error(), "resolve artifact path");
  // Decided on the resolved forms: a link inside a root may point anywhere.
  auto resolved = resolveExistingPath(*target);
  if (!resolved) return Wrap(resolved.error(), "resolve artifact path");

  // Roots are resolved too, or a root reached through a link would not match its own files. With
  // output "/w/out" and work "/w", "../notes.md" becomes "/w/notes.md": it fails the first root
  // and is accepted by the second as "notes.md".
  for (const fs::path& root : roots) {
    auto real_root = resolveExistingPath(root);
    if (!real_root) return Wrap(real_root.error(), "resolve artifact root");
    std::optional<fs::path> rel = pathWithinRoot(*real_root, *resolved);
    if (!rel) continue;
    if (hasGitElement(*rel) || hasGitElement(*target) || hasGitElement(*resolved)) {
      return Err("artifact path cannot write inside .git: {}", target->string());
    }
    return ArtifactTarget{*target, *resolved, rel->string()};
  }
  return Err("artifact path escapes output directory: {}", target->string());
}

}  // namespace kelvanto::tools::artifact
