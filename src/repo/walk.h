#pragma once
// The repository walk every listing and scan shares: entries of a folder in byte order of
// their names, depth first, a folder before its contents; a symbolic link is an entry of its
// own and never entered; entries that cannot be read are skipped.
//
// Stateless: any thread may call it at any time.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::repo {

struct WalkEntry {
  std::string abs;
  std::string rel;   // relative to the root, "/" separators ("." for the root)
  std::string name;  // last element
  bool dir = false;  // a real folder (not a link to one)
  bool start = false;
  struct stat st {};  // lstat
};

enum class WalkAction { kContinue, kSkipDir, kStop };

// Walks from `start` (below `root`). The start entry is visited first (start = true) and
// only entered when it is a folder and the visit continues. Fails only when the start
// cannot be inspected (the lstat error).
Status Walk(std::string_view root, std::string_view start, const std::function<WalkAction(const WalkEntry&)>& visit);

}  // namespace kelvanto::repo
