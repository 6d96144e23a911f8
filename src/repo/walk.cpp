/*
 * Visits a start entry, then what lies beneath it, asking the callback after each entry whether to
 * go on, skip or stop. Walk handles the start itself and hands a folder to WalkDir, which visits
 * the names from SortedNames and calls itself for subfolders; a stop travels up as false through
 * the recursion.
 */
#include "repo/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"

namespace kelvanto::repo {

namespace {

std::string RelOf(std::string_view root, std::string_view abs) {
  // Only lengths are compared, so abs must begin with root: "/r" and "/r/a/b" give "a/b", and abs
  // equal to root gives ".".
  if (abs.size() <= root.size()) return ".";
  std::string_view r = abs.substr(root.size());
  while (r.starts_with('/')) r.remove_prefix(1);
  return r.empty() ? "." : std::string(r);
}

std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting is what makes the walk repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// False when the walk must stop.
bool WalkDir(std::string_view root, const std::string& dir, const std::function<WalkAction(const WalkEntry&)>& visit) {
  for (std::string& name : SortedNames(dir)) {
    WalkEntry e;
    e.abs = dir == "/" ? "/" + name : dir + "/" + name;
    if (::lstat(e.abs.c_str(), &e.st) != 0) continue;
    e.rel = RelOf(root, e.abs);
    e.name = std::move(name);
    e.dir = S_ISDIR(e.st.st_mode);
    WalkAction a = visit(e);
    if (a == WalkAction::kStop) return false;
    // Skipping a plain file has the same effect as continuing.
    if (a == WalkAction::kSkipDir || !e.dir) continue;
    if (!WalkDir(root, e.abs, visit)) return false;
  }
  return true;
}

}  // namespace

Status Walk(std::string_view root, std::string_view start, const std::function<WalkAction(const WalkEntry&)>& visit) {
  WalkEntry e;
  e.abs = std::string(start);
  if (::lstat(e.abs.c_str(), &e.st) != 0) return std::unexpected(base::ErrnoError("lstat", e.abs, errno));
  e.rel = RelOf(root, e.abs);
  size_t slash = e.abs.rfind('/');
  e.name = slash == std::string::npos ? e.abs : e.abs.substr(slash + 1);
  e.dir = S_ISDIR(e.st.st_mode);
  e.start = true;
  WalkAction a = visit(e);
  if (a != WalkAction::kContinue || !e.dir) return Ok();
  // The result is dropped because a stop asked for by the callback is not an error.
  WalkDir(root, e.abs, visit);
  return Ok();
}

}  // namespace kelvanto::repo
