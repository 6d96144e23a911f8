// What Run makes of a repository's own configuration (its local and worktree files and what
// they include). Whoever wrote those files is not the user: a cloned project, a downloaded
// archive, a folder a model prepared. What the user set in their global or system files, or
// on a command line, is theirs and stays in force.
//
// git keeps gaining features that run a program or reach another repository from a setting,
// so the repository's keys are read against a list of what is known to be inert (or what Run
// replaces on its own command line); any other key refuses the command by name.
#include <algorithm>

#include "base/text.h"
#include "repo/git.h"

namespace kelvanto::repo {

namespace {

// Scopes the user set up themselves; everything else came with the repository.
bool UserScope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// The parts of a canonical key: "remote.origin.url" is {"remote", "origin", "url"}; a
// two-part key has an empty subsection, which itself may hold dots ("lfs.https://a.b/.access").
struct KeyParts {
  std::string_view section, subsection, variable;
  bool has_subsection = false;
};
KeyParts Split(std::string_view key) {
  const size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}, false};
  if (first == last) return {key.substr(0, first), {}, key.substr(last + 1), false};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1), true};
}

// The user's own value of a key (git keeps the last it reads), or `fallback`.
std::string UserValue(const std::vector<ConfigEntry>& entries, std::string_view key, std::string_view fallback) {
  std::string value(fallback);
  for (const ConfigEntry& e : entries) {
    if (UserScope(e.scope) && e.key == key) value = e.has_value ? e.value : "true";
  }
  return value;
}

// Keys with one value that name a program or decide whether one runs, and what git does
// without them. The repository may hold them: its value gives way to the user's, or to git's
// own default, on every command.
constexpr std::pair<std::string_view, std::string_view> kProgramKeys[] = {
    {"core.sshcommand", "ssh"},      {"core.askpass", ""},
    {"gpg.format", "openpgp"},       {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},  {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"}, {"gpg.ssh.defaultkeycommand", ""},
    {"commit.gpgsign", "false"},     {"tag.gpgsign", "false"},
    {"tag.forcesignannotated", "false"}, {"push.gpgsign", "false"},
};

bool CredentialHelper(std::string_view key) {
  return key.starts_with("credential.") && (key == "credential.helper" || key.ends_with(".helper"));
}

// Sections whose every variable only shapes output or git's own bookkeeping.
constexpr std::string_view kInertSections[] = {"branch", "color", "index", "feature"};

// Two-part keys: what `git init` and `git clone` write, what `git maintenance register` and
// git-lfs write, and display and behaviour settings users make per repository. Run
// overrides core.hookspath and core.fsmonitor on its command line.
constexpr std::string_view kInertKeys[] = {
    "core.repositoryformatversion", "core.filemode", "core.bare", "core.logallrefupdates", "core.ignorecase",
    "core.precomposeunicode", "core.symlinks", "core.autocrlf", "core.eol", "core.untrackedcache",
    "core.hookspath", "core.fsmonitor", "extensions.objectformat", "user.name", "user.email",
    "user.signingkey", "pull.rebase", "pull.ff", "push.default", "push.autosetupremote", "merge.ff",
    "fetch.prune", "rerere.enabled", "diff.renames", "maintenance.auto", "maintenance.strategy",
    "submodule.active", "lfs.repositoryformatversion", "lfs.locksverify",
};

// Variables of a named subsection: a remote's addresses and refspec (push refspecs are left
// out: "+" in one forces every push), gh's remote marker, what `git submodule init` records
// (submodules are never entered), git-lfs's per-server settings.
constexpr std::pair<std::string_view, std::string_view> kInertSubsectionVariables[] = {
    {"remote", "url"},  {"remote", "pushurl"},       {"remote", "fetch"},  {"remote", "gh-resolved"},
    {"remote", "tagopt"}, {"remote", "prune"},      {"submodule", "url"}, {"submodule", "active"},
    {"lfs", "access"},  {"lfs", "locksverify"},
};

bool Allowed(std::string_view key) {
  const KeyParts k = Split(key);
  if (k.variable.empty()) return false;
  if (std::find(std::begin(kInertSections), std::end(kInertSections), k.section) != std::end(kInertSections)) {
    return true;
  }
  if (CredentialHelper(key)) return true;
  if (std::any_of(std::begin(kProgramKeys), std::end(kProgramKeys), [&](const auto& p) { return p.first == key; })) {
    return true;
  }
  if (!k.has_subsection) {
    return std::find(std::begin(kInertKeys), std::end(kInertKeys), key) != std::end(kInertKeys);
  }
  return !k.subsection.empty() &&
         std::any_of(std::begin(kInertSubsectionVariables), std::end(kInertSubsectionVariables),
                     [&](const auto& p) { return p.first == k.section && p.second == k.variable; });
}

}  // namespace

std::vector<ConfigEntry> ParseScopedConfig(std::string_view z, bool with_origin) {
  std::vector<ConfigEntry> out;
  std::vector<std::string> parts = base::Split(z, std::string_view("\0", 1));
  const size_t fields = with_origin ? 3 : 2;
  for (size_t i = 0; i + fields - 1 < parts.size(); i += fields) {
    ConfigEntry e;
    e.scope = parts[i];
    if (with_origin) e.origin = parts[i + 1];
    const std::string& kv = parts[i + fields - 1];
    const size_t nl = kv.find('\n');
    e.key = kv.substr(0, nl);
    e.has_value = nl != std::string::npos;
    if (e.has_value) e.value = kv.substr(nl + 1);
    out.push_back(std::move(e));
  }
  return out;
}

bool RepositoryKeyAllowed(std::string_view scope, std::string_view key) {
  // A worktree file is read only under extensions.worktreeConfig, which is not on the list.
  return scope != "worktree" && Allowed(key);
}

// For every command:
//   a repository key off the list   refused, named
//   program keys above              the user's value, or git's default
//   credential.*helper              the list cleared, then the user's helpers again in order
//   core.hookspath                  the user's own, else none: the repository's hooks never run
ConfigGuard GuardConfig(const std::vector<ConfigEntry>& entries) {
  ConfigGuard g;
  for (const ConfigEntry& e : entries) {
    if (!UserScope(e.scope) && !RepositoryKeyAllowed(e.scope, e.key)) {
      g.refused = true;
      g.refused_key = e.key;
      return g;
    }
  }
  auto from_repo = [&](auto match) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const ConfigEntry& e) { return !UserScope(e.scope) && match(e.key); });
  };
  for (const auto& [key, fallback] : kProgramKeys) {
    if (!from_repo([&](std::string_view k) { return k == key; })) continue;
    g.config.emplace_back(std::string(key), UserValue(entries, key, fallback));
  }
  if (from_repo(CredentialHelper)) {
    g.config.emplace_back("credential.helper", "");
    for (const ConfigEntry& e : entries) {
      if (UserScope(e.scope) && CredentialHelper(e.key)) g.config.emplace_back(e.key, e.value);
    }
  }
  // Without a path of the user's, git would run the repository's own .git/hooks.
  g.config.emplace_back("core.hooksPath", UserValue(entries, "core.hookspath", "/dev/null"));
  return g;
}

}  // namespace kelvanto::repo
