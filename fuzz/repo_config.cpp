// A repository's configuration as `git config -z --show-scope --list` prints it, read by the
// check Run makes before every command. Whatever the text: a repository-scoped key off the
// list is refused by name, and nothing the repository wrote reaches git's command line.
#include <algorithm>
#include <set>

#include "fuzz_check.h"
#include "repo/git.h"

namespace kv_fuzz_repo_config {

namespace fuzz = kelvanto::fuzz;
namespace repo = kelvanto::repo;

bool UserScope(const std::string& scope) { return scope == "system" || scope == "global" || scope == "command"; }

// Parts of git that run a program or reach another repository; never on the list, whatever
// the list grows into.
bool Dangerous(const std::string& key) {
  const std::string section = key.substr(0, key.find('.'));
  const std::string variable = key.substr(key.rfind('.') + 1);
  for (const char* s : {"filter", "alias", "url", "http", "include", "includeif", "gc", "protocol", "uploadpack",
                        "receive", "sequence", "pager", "instaweb", "guitool", "difftool", "mergetool"}) {
    if (section == s) return true;
  }
  // Sections git reads whole as data: branch variables name a remote (checked by its own keys)
  // or a ref, colour variables a slot ("color.grep.path"), index and feature ones switches. A
  // variable there that shares a name with a program key is no program key.
  for (const char* s : {"branch", "color", "index", "feature"}) {
    if (section == s) return false;
  }
  for (const char* v : {"push", "uploadpack", "receivepack", "promisor", "partialclonefilter", "proxy", "vcs",
                        "mirror", "textconv", "command", "external", "clean", "smudge", "process", "worktree",
                        "gitproxy", "pager", "editor", "update", "ignore", "extension", "path"}) {
    if (variable == v) return true;
  }
  return section == "diff" && variable == "submodule";
}

KV_FUZZ_TARGET(repo_config) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<repo::ConfigEntry> entries = repo::ParseScopedConfig(text);
  std::set<std::string> user_values;
  for (const repo::ConfigEntry& e : entries) {
    KV_FUZZ_CHECK(e.has_value || e.value.empty());
    KV_FUZZ_CHECK(e.key.find('\n') == std::string::npos);
    if (UserScope(e.scope)) user_values.insert(e.has_value ? e.value : "true");
    if (!UserScope(e.scope) && repo::RepositoryKeyAllowed(e.scope, e.key)) KV_FUZZ_CHECK(!Dangerous(e.key));
  }

  const repo::ConfigGuard g = repo::GuardConfig(entries);
  if (g.refused) {
    // The first key off the list, as the repository wrote it.
    auto first = std::find_if(entries.begin(), entries.end(), [](const repo::ConfigEntry& e) {
      return !UserScope(e.scope) && !repo::RepositoryKeyAllowed(e.scope, e.key);
    });
    KV_FUZZ_CHECK(first != entries.end() && first->key == g.refused_key);
    KV_FUZZ_CHECK(g.config.empty());
    return 0;
  }
  for (const repo::ConfigEntry& e : entries) {
    KV_FUZZ_CHECK(UserScope(e.scope) || repo::RepositoryKeyAllowed(e.scope, e.key));
  }
  // Every setting given to git is the user's own value or git's default, never the
  // repository's.
  const std::set<std::string> defaults = {"", "ssh", "openpgp", "gpg", "gpgsm", "ssh-keygen", "false", "/dev/null"};
  for (const auto& [key, value] : g.config) {
    KV_FUZZ_CHECK(defaults.count(value) || user_values.count(value));
  }
  return 0;
}

}  // namespace kv_fuzz_repo_config
