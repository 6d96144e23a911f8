// The user's own hooks that git runs as the tools' commands run, found in the user's hooks
// path and read for what they start (hook_reach.cpp reads each one's text).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/text.h"
#include "repo/files.h"
#include "repo/git.h"

namespace kelvanto::repo {

namespace {
namespace fs = std::filesystem;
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
  std::vector<StartedProgram> out;
  for (const char* name : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-checkout",
                           "pre-push", "reference-transaction", "post-index-change"}) {
    const std::string hook = (dir / name).lexically_normal().string();
    read.push_back(hook);
    auto text = readLimitedFile(hook, 1 << 20);
    if (!text) continue;
    // Past the limit the rest is not read, and what it starts is not seen.
    StartedProgram p = UserHook(hook, name, std::move(text->text));
    if (text->truncated && p.reach.unseen.empty()) p.reach.unseen = "more than this tool reads of a hook";
    if (p.reach.precommit_config) {
      // pre-commit runs from the top of the work tree; "~" is not expanded in its argument.
      fs::path cfg(*p.reach.precommit_config);
      if (cfg.is_relative()) cfg = fs::path(check.top) / cfg;
      read.push_back(cfg.lexically_normal().string());
      if (!in_folder(cfg) && p.reach.unseen.empty()) {
        p.reach.unseen = "the hooks of " + base::Quote(cfg.lexically_normal().string()) + " through pre-commit";
      }
      const std::string legacy = hook + ".legacy";
      read.push_back(legacy);
      if (auto old = readLimitedFile(legacy, 1 << 20)) {
        StartedProgram l = UserHook(legacy, name, std::move(old->text));
        if (old->truncated && l.reach.unseen.empty()) l.reach.unseen = "more than this tool reads of a hook";
        out.push_back(std::move(p));
        out.push_back(std::move(l));
        continue;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kelvanto::repo
