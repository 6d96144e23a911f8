/*
 * Cleans archive entry names by text alone, without looking at the disk. A name is cut at its
 * slashes and rebuilt from a stack of parts, so ".." can only undo a part the same name added. The
 * other two helpers sort out refused names and find a shared top folder.
 */
#include "archive/entry_path.h"

namespace kelvanto::archive {

namespace {

bool IsDrivePrefix(std::string_view part) {
  if (part.size() < 2 || part[1] != ':') return false;
  const char c = part[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::optional<std::string> SafeEntryPath(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.empty() || text.front() == '/') return std::nullopt;
  // These views point into text, which must not change until the result is joined.
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  bool first = true;
  while (true) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (first && IsDrivePrefix(part)) return std::nullopt;
    first = false;
    // "a/./../b//" pushes a, skips ".", pops a, then pushes b and skips the empty ends: "b".
    // "a/../../b" finds the stack empty at the second ".." and is refused.
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool IsEmptyEntryPath(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '/' || c == '\\') continue;
    if (c != '.') return false;
    // A "." part is empty; ".." climbs.
    if (i + 1 < name.size() && name[i + 1] == '.') return false;
  }
  return true;
}

std::string DetectZipRootDir(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const std::string& first = names.front();
  const size_t slash = first.find('/');
  if (slash == std::string::npos || slash == 0) return {};
  // The slash stays in the root, so "pkg2/b" does not match "pkg/".
  std::string root = first.substr(0, slash + 1);
  for (const std::string& n : names) {
    if (!n.starts_with(root)) return {};
  }
  return root;
}

}  // namespace kelvanto::archive
