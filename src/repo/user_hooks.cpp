// The user's own hooks that git may run as the tools' commands run, found in the user's hooks
// path and recognised (hook_reach.cpp) for what they start.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "repo/files.h"
#include "repo/git.h"

namespace kelvanto::repo {

namespace {
namespace fs = std::filesystem;

// More entries than a hooks folder holds: past it, what the rest start is not seen.
constexpr size_t kMaxEntries = 512;
constexpr size_t kMaxHook = 1 << 20;

// The names in a hooks folder, sorted, at most kMaxEntries of them (`too_many` says there were
// more). False, with errno set, when the folder cannot be opened.
bool ListHooksFolder(const fs::path& dir, std::vector<std::string>& names, bool& too_many) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == kMaxEntries) {
      too_many = true;
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}
}  // namespace

std::vector<StartedProgram> UserHooks(const RepoCheck& check, const std::vector<ConfigEntry>& config,
                                      std::vector<std::string>& read,
                                      const std::function<bool(const fs::path&)>& in_folder) {
  std::string path;
  for (const ConfigEntry& e : config) {
    if ((e.scope == "system" || e.scope == "global" || e.scope == "command") && e.key == "core.hookspath") {
      path = e.has_value ? e.value : "";
    }
  }
  if (path.empty()) return {};
  const std::string home = base::CurrentEnv()->Get("HOME").value_or("");
  fs::path dir = path.starts_with("~/") ? fs::path(home) / path.substr(2) : fs::path(path);
  if (dir.is_relative()) dir = fs::path(check.top) / dir;
  dir = dir.lexically_normal();
  // The folder with a trailing slash: its listing is watched, so that a hook added, removed or
  // renamed later is seen.
  read.push_back(dir.string() + "/");
  std::vector<std::string> names;
  bool too_many = false;
  ListHooksFolder(dir, names, too_many);
  std::vector<StartedProgram> out;
  if (too_many) {
    StartedProgram p{"the user's hooks folder " + dir.string(), "", "*", {}};
    p.reach.unseen = "a folder of more files than this tool reads";
    out.push_back(std::move(p));
  }
  // Every hook counts: git runs hooks by name for the command and for the commands a hook's
  // own git runs (post-rewrite after an amend, the applypatch hooks under am, ...), and a newer
  // git may run a name this tool never heard of. So every file git could run counts, whatever
  // its name; only git's samples (*.sample), which git never runs by name, are left out.
  for (const std::string& name : names) {
    const std::string hook = (dir / name).string();
    read.push_back(hook);
    if (name.ends_with(".sample")) continue;
    struct stat st {};
    // git runs what it may execute: a file, or a link to one.
    if (::stat(hook.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(hook.c_str(), X_OK) != 0) continue;
    std::error_code ec;
    if (const fs::path real = fs::weakly_canonical(hook, ec); !ec && real.string() != hook) {
      read.push_back(real.string());
    }
    auto text = readLimitedFile(hook, kMaxHook);
    StartedProgram p = UserHook(hook, name, text ? std::move(text->text) : std::string());
    if (!text) {
      p.reach = ProgramReach{};
      p.reach.unseen = "not readable by this tool";
    } else if (text->truncated) {
      p.reach = ProgramReach{};
      p.reach.unseen = "longer than this tool reads of a hook";
    }
    // A program it starts by a path the folder can rewrite is the folder's.
    for (const std::string& program : p.reach.paths) {
      if (p.reach.unseen.empty() && in_folder(program)) {
        p.reach.unseen = "run by " + base::Quote(program) + ", which lies in the folder";
      }
    }
    if (p.reach.precommit_config) {
      // pre-commit runs from the top of the work tree; "~" is not expanded in its argument.
      fs::path cfg(*p.reach.precommit_config);
      if (cfg.is_relative()) cfg = fs::path(check.top) / cfg;
      read.push_back(cfg.lexically_normal().string());
      if (!in_folder(cfg) && p.reach.unseen.empty()) {
        p.reach.unseen = "running the hooks of " + base::Quote(cfg.lexically_normal().string()) + " through pre-commit";
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string OwnHook(const RepoCheck& check, std::vector<std::string>& read) {
  if (!check.repository || check.common_dir.empty()) return {};
  const fs::path dir = fs::path(check.common_dir) / "hooks";
  read.push_back(dir.string() + "/");
  std::vector<std::string> names;
  bool too_many = false;
  if (!ListHooksFolder(dir, names, too_many)) {
    const int err = errno;
    // No folder, or a file in its place: git finds no hook there.
    if (err == ENOENT || err == ENOTDIR) return {};
    return fmt::format("its own hooks folder {}, which this tool cannot list ({}), may hold a hook that runs",
                       base::Quote(dir.string()), std::error_code(err, std::generic_category()).message());
  }
  for (const std::string& name : names) {
    const std::string hook = (dir / name).string();
    read.push_back(hook);
    if (name.ends_with(".sample")) continue;
    // As git finds a hook: a file (or a link to one) it may execute.
    struct stat st {};
    if (::stat(hook.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(hook.c_str(), X_OK) == 0) {
      return fmt::format("its own hook {} runs", base::Quote(hook));
    }
  }
  if (too_many) {
    return fmt::format("its own hooks folder {}, which holds more files than this tool reads, may hold a hook that runs",
                       base::Quote(dir.string()));
  }
  return {};
}

}  // namespace kelvanto::repo
