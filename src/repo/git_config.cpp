// What Run makes of a repository's own configuration (its local and worktree files and what
// they include). Whoever wrote those files is not the user: a cloned project, a downloaded
// archive, a folder a model prepared. What the user set in their global or system files, or
// on a command line, is theirs and stays in force.
#include <algorithm>

#include "base/text.h"
#include "repo/git.h"

namespace kelvanto::repo {

namespace {

// Scopes the user set up themselves; everything else came with the repository.
bool UserScope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// "<section>.<variable>" of a key whose subsection may hold dots ("http.https://a.b/.proxy").
std::string_view Section(std::string_view key) { return key.substr(0, key.find('.')); }
std::string_view Variable(std::string_view key) { return key.substr(key.rfind('.') + 1); }
// The subsection ("lfs" of "filter.lfs.clean"), empty for a two-part key.
std::string_view Subsection(std::string_view key) {
  const size_t first = key.find('.'), last = key.rfind('.');
  return first == last ? std::string_view() : key.substr(first + 1, last - first - 1);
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
// without them. The repository's value gives way to the user's, or to git's own default.
constexpr std::pair<std::string_view, std::string_view> kProgramKeys[] = {
    {"core.sshcommand", "ssh"},      {"core.askpass", ""},
    {"gpg.format", "openpgp"},       {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},  {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"}, {"gpg.ssh.defaultkeycommand", ""},
    {"commit.gpgsign", "false"},     {"tag.gpgsign", "false"},
    {"tag.forcesignannotated", "false"}, {"push.gpgsign", "false"},
};

// http variables that only tune a transfer; every other http setting of the repository can
// send the data or the user's credential somewhere else (a proxy, a cookie file, a CA that an
// intercepting proxy holds, an extra header).
constexpr std::string_view kTransferTuning[] = {"postbuffer", "lowspeedlimit", "lowspeedtime", "maxrequests",
                                                "minsessions"};

// Why a command that reaches another repository cannot honour the repository's `key`, or
// empty when it may. None of these can be unset from outside: a URL-scoped http key or a
// url.<base> rewrite outranks anything given after the files.
std::string_view RemoteRefusal(std::string_view key) {
  const std::string_view section = Section(key);
  if (section == "url") return "a URL rewrite may send the push elsewhere";
  if (section == "http") {
    const std::string_view var = Variable(key);
    if (std::find(std::begin(kTransferTuning), std::end(kTransferTuning), var) != std::end(kTransferTuning)) return {};
    return "it may send the data or the credential elsewhere";
  }
  if (section == "remote" && Variable(key).starts_with("proxy")) return "a proxy sees the credential";
  return {};
}

}  // namespace

std::vector<ConfigEntry> ParseScopedConfig(std::string_view z) {
  std::vector<ConfigEntry> out;
  std::vector<std::string> parts = base::Split(z, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    ConfigEntry e;
    e.scope = parts[i];
    const std::string& kv = parts[i + 1];
    const size_t nl = kv.find('\n');
    e.key = kv.substr(0, nl);
    e.has_value = nl != std::string::npos;
    if (e.has_value) e.value = kv.substr(nl + 1);
    out.push_back(std::move(e));
  }
  return out;
}

// For every command:
//   program keys above          the user's value, or git's default
//   credential.*helper          the list cleared, then the user's helpers again in order
//   filter.<name>.*             for a driver the repository defines: the user's clean,
//                               smudge, process and required, or none (and not required)
//   alias.<name>                the user's alias, or none: git stops rather than run a
//                               dashed command it lacks (git remote-<x>) as the repository's
//   core.gitproxy               no proxy (GitEnv)
//   protocol.*                  ignored: GIT_ALLOW_PROTOCOL names the transports (GitEnv)
//   core.worktree               kept only where it names the folder's own top level (Run)
// For commands that reach another repository, also RemoteRefusal.
ConfigGuard GuardConfig(const std::vector<ConfigEntry>& entries) {
  ConfigGuard g;
  auto from_repo = [&](auto match) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const ConfigEntry& e) { return !UserScope(e.scope) && match(e.key); });
  };
  for (const auto& [key, fallback] : kProgramKeys) {
    if (!from_repo([&](std::string_view k) { return k == key; })) continue;
    g.config.emplace_back(std::string(key), UserValue(entries, key, fallback));
  }
  auto helper = [](std::string_view k) {
    return k.starts_with("credential.") && (k == "credential.helper" || k.ends_with(".helper"));
  };
  if (from_repo(helper)) {
    g.config.emplace_back("credential.helper", "");
    for (const ConfigEntry& e : entries) {
      if (UserScope(e.scope) && helper(e.key)) g.config.emplace_back(e.key, e.value);
    }
  }
  std::vector<std::string> filters, aliases;
  for (const ConfigEntry& e : entries) {
    if (UserScope(e.scope)) continue;
    const std::string_view section = Section(e.key);
    std::vector<std::string>* names = section == "filter" ? &filters : section == "alias" ? &aliases : nullptr;
    std::string name(section == "alias" ? std::string_view(e.key).substr(6) : Subsection(e.key));
    if (names && !name.empty() && std::find(names->begin(), names->end(), name) == names->end()) {
      names->push_back(std::move(name));
    }
    if (e.key == "core.gitproxy") g.clear_git_proxy = true;
    if (e.key == "core.worktree") g.worktree = e.value;
    if (g.remote_refusal.empty() && !RemoteRefusal(e.key).empty()) {
      g.remote_refusal = e.key + " (" + std::string(RemoteRefusal(e.key)) + ")";
    }
  }
  for (const std::string& name : filters) {
    for (const char* var : {"clean", "smudge", "process"}) {
      const std::string key = "filter." + name + "." + var;
      g.config.emplace_back(key, UserValue(entries, key, ""));
    }
    const std::string required = "filter." + name + ".required";
    g.config.emplace_back(required, UserValue(entries, required, "false"));
  }
  for (const std::string& name : aliases) {
    const std::string key = "alias." + name;
    g.config.emplace_back(key, UserValue(entries, key, ""));
  }
  return g;
}

}  // namespace kelvanto::repo
