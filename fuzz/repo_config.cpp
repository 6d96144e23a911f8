// A repository's configuration as `git config -z --show-scope --list` prints it, read by the
// check Run makes before every command. Whatever the text: a repository-scoped key the table
// refuses is refused by name, a section nobody listed is refused exactly when a program the
// user's own keys start is named after it, a program key is replaced, and nothing the
// repository wrote reaches git's command line. The same text as a hook of the user's is one
// a known tool writes, or unseen: an unseen hook refuses every other tool's section and every
// key Run would replace (a hook can clear the replacement), and a hook that only refuses
// another section for what it is known to read; commented out, or under another first line,
// it is unseen.
#include <algorithm>
#include <cctype>
#include <set>

#include "fuzz_check.h"
#include "repo/git.h"

namespace kv_fuzz_repo_config {

namespace fuzz = kelvanto::fuzz;
namespace repo = kelvanto::repo;

bool UserScope(const std::string& scope) { return scope == "system" || scope == "global" || scope == "command"; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool OneOf(const std::string& s, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return s == x; });
}

// Parts of git that run a program or reach another repository and that Run cannot replace,
// as git's manual pages name them: never allowed, whatever the table grows into.
bool MustBeRefused(const std::string& section, bool subsection, const std::string& variable,
                   const std::string& value) {
  if (OneOf(section, {"filter", "url", "include", "includeif", "bundle"})) return true;
  // Only the version picks nothing but the wire format.
  if (section == "protocol") return subsection || variable != "version";
  if (!subsection) {
    return (section == "diff" && variable == "external") ||
           (section == "core" && OneOf(variable, {"gitproxy", "alternaterefscommand", "worktree"})) ||
           (section == "uploadpack" && variable == "packobjectshook") ||
           (section == "extensions" && variable == "partialclone");
  }
  if (section == "remote") {
    return OneOf(variable, {"uploadpack", "receivepack", "promisor", "partialclonefilter", "proxy", "vcs", "mirror",
                            "push"});
  }
  if (section == "submodule" && variable == "update" && value.starts_with('!')) return true;
  // Sections whose subsections name a driver or a tool git runs: a variable named like a
  // program there is one git may run, whichever section it is in (git reads "driver" in
  // merge.<x> only, "command" in diff.<x>, trailer.<x> and tar.<x>, "cmd" in trailer.<x>),
  // so none is ever taken as inert.
  if (OneOf(section, {"diff", "merge", "difftool", "mergetool", "trailer", "tar", "submodule"})) {
    return OneOf(variable, {"textconv", "cachetextconv", "command", "external", "clean", "smudge", "process",
                            "driver", "extension", "cmd"}) &&
           !((section == "difftool" || section == "mergetool") && variable == "cmd");
  }
  return false;
}

// Variables that name a program, a key or an ssh command, in the sections where git reads
// them so: allowed only as replaced. (Elsewhere such a name is data: "remote.x.helper" is no
// variable of git's.)
bool NamesAProgram(const std::string& key, const std::string& section, const std::string& variable) {
  if (section == "pager") return true;
  // A tool's command is read from its own subsection only ("difftool.<tool>.cmd").
  const bool subsection = key.find('.') != key.rfind('.');
  for (const char* s : {"difftool", "mergetool", "browser", "guitool"}) {
    if (section == s && !subsection) return false;
  }
  if (section == "man" && variable != "viewer" && !subsection) return false;
  // Switches of git's protections, and what a push sends besides the branch, count too.
  for (const char* sv : {"core.sshcommand", "core.askpass", "core.editor", "core.pager", "core.hookspath",
                         "core.fsmonitor", "gpg.program", "gpg.defaultkeycommand", "gpg.format", "user.signingkey",
                         "credential.protectprotocol", "credential.sanitizeprompt", "core.protectntfs",
                         "core.protecthfs", "push.followtags", "push.pushoption",
                         "credential.helper", "commit.gpgsign", "tag.gpgsign", "push.gpgsign", "sequence.editor",
                         "diff.tool", "diff.guitool", "merge.tool", "merge.guitool", "difftool.cmd", "difftool.path",
                         "mergetool.cmd", "mergetool.path", "man.cmd", "man.path", "man.viewer", "browser.cmd",
                         "browser.path", "guitool.cmd", "imap.tunnel", "web.browser", "help.browser",
                         "instaweb.browser", "instaweb.httpd", "interactive.difffilter", "sendemail.tocmd",
                         "sendemail.cccmd", "sendemail.smtpserver", "ssh.variant"}) {
    if (section + "." + variable == sv) return true;
  }
  return false;
}

// Keys Run sets itself on every command: its command-line options, and the editor and pager
// its environment fixes.
bool SetByRun(const std::string& key) {
  const std::vector<std::string> safety = repo::SafetyOptions();
  for (size_t i = 0; i + 1 < safety.size(); ++i) {
    if (safety[i] == "-c" && Lower(safety[i + 1].substr(0, safety[i + 1].find('='))) == key) return true;
  }
  return key == "core.editor" || key == "core.pager" || key == "sequence.editor" || key.starts_with("pager.");
}

KV_FUZZ_TARGET(repo_config) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<repo::ConfigEntry> entries = repo::ParseScopedConfig(text);
  std::set<std::string> user_values;
  for (const repo::ConfigEntry& e : entries) {
    KV_FUZZ_CHECK(e.has_value || e.value.empty());
    KV_FUZZ_CHECK(e.key.find('\n') == std::string::npos);
    if (UserScope(e.scope)) user_values.insert(e.has_value ? e.value : "true");
  }

  const repo::ConfigGuard g = repo::GuardConfig(entries);
  const std::vector<repo::StartedProgram> programs = repo::ConfiguredPrograms(entries);
  const std::vector<std::string> known = repo::TableSections();
  // A section nobody listed: refused when a program that runs is named git-<section>, and
  // only when some program's text names it.
  for (const repo::ConfigEntry& e : entries) {
    if (UserScope(e.scope)) continue;
    const std::string section = e.key.substr(0, e.key.find('.'));
    if (section.empty() || std::find(known.begin(), known.end(), section) != known.end()) continue;
    const repo::KeyVerdict v = repo::JudgeRepositoryKey(e, nullptr, &programs);
    // Named in a program's text, also as "git <name>" for git-<name> (any byte that cannot be
    // part of a program's name separates the two words).
    const bool named = std::any_of(programs.begin(), programs.end(), [&](const repo::StartedProgram& p) {
      const std::string text = Lower(p.text);
      if (text.find(section) != std::string::npos) return true;
      if (!section.starts_with("git-")) return false;
      std::string words = text;
      for (char& c : words) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && !OneOf(std::string(1, c), {".", "_", "+", "-", "/"})) c = ' ';
      }
      for (size_t at = words.find("git "); at != std::string::npos; at = words.find("git ", at + 1)) {
        const size_t name = words.find_first_not_of(' ', at + 3);
        if (name != std::string::npos && words.compare(name, section.size() - 4, section, 4) == 0) return true;
      }
      return false;
    });
    // A section as git writes one (letters, digits, "-"), a program named after it alone.
    const bool git_section = section.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
    const bool is_program = git_section && std::any_of(programs.begin(), programs.end(), [&](const repo::StartedProgram& p) {
      return Lower(p.text) == "git-" + section;
    });
    const bool empty_name = e.key.find('.') == std::string::npos || e.key.ends_with('.') ||
                            e.key.find("..") != std::string::npos;
    if (v.kind == repo::KeyVerdict::kRefused) KV_FUZZ_CHECK(named || empty_name);
    if (is_program) KV_FUZZ_CHECK(v.kind == repo::KeyVerdict::kRefused);
    if (!named && !empty_name) KV_FUZZ_CHECK(v.kind == repo::KeyVerdict::kInert);
  }
  // git-lfs reads `git config -l` line by line, each split at its first "=": while it may run, a
  // value's further lines are settings to it, one for each line that holds "=" and a name git
  // could give a setting, and so is an entry's own line whose name holds "=".
  const bool lfs_runs = repo::MayRun(entries, {}, "git-lfs");
  bool lfs_server_line = false;
  for (const repo::ConfigEntry& e : entries) {
    const std::vector<repo::ConfigEntry> lines = repo::LfsReadsAsKeys(e);
    const size_t breaks = static_cast<size_t>(std::count(e.value.begin(), e.value.end(), '\n'));
    const bool split_name = e.key.find('=') != std::string::npos;
    KV_FUZZ_CHECK(lines.size() <= breaks + (split_name ? 1 : 0));
    const std::string listed = e.key + "=" + e.value;  // the entry as `git config -l` prints it
    for (const repo::ConfigEntry& line : lines) {
      KV_FUZZ_CHECK(line.key == Lower(line.key) && line.key.find('\n') == std::string::npos);
      KV_FUZZ_CHECK(line.value.find('\n') == std::string::npos && line.scope == e.scope);
      KV_FUZZ_CHECK(listed.find("=" + line.value) != std::string::npos);
      if (!UserScope(e.scope) && (line.key == "lfs.url" || line.key.starts_with("lfs.extension."))) {
        lfs_server_line = true;
      }
    }
  }
  // A server or a program git-lfs would read from a line is refused while git-lfs may run.
  if (lfs_runs && lfs_server_line) KV_FUZZ_CHECK(g.refused);
  if (g.refused) {
    // The first key off the list, as the repository wrote it; while git-lfs may run, a key
    // before it may be refused for what git-lfs reads in its further lines.
    auto judged = [&](const repo::ConfigEntry& e) {
      return !UserScope(e.scope) && repo::JudgeRepositoryKey(e, nullptr, &programs).kind == repo::KeyVerdict::kRefused;
    };
    auto first = std::find_if(entries.begin(), entries.end(), judged);
    if (!lfs_runs) {
      KV_FUZZ_CHECK(first != entries.end() && first->key == g.refused_key);
    } else {
      auto named = std::find_if(entries.begin(), entries.end(), [&](const repo::ConfigEntry& e) {
        return e.key == g.refused_key && (judged(e) || (!UserScope(e.scope) && !repo::LfsReadsAsKeys(e).empty()));
      });
      KV_FUZZ_CHECK(named != entries.end() && named <= first);
    }
    KV_FUZZ_CHECK(g.config.empty());
    return 0;
  }
  for (const repo::ConfigEntry& e : entries) {
    if (UserScope(e.scope)) continue;
    const repo::KeyVerdict v = repo::JudgeRepositoryKey(e, nullptr, &programs);
    KV_FUZZ_CHECK(v.kind != repo::KeyVerdict::kRefused);
    const std::string section = e.key.substr(0, e.key.find('.'));
    const std::string variable = e.key.substr(e.key.rfind('.') + 1);
    const bool subsection = e.key.find('.') != e.key.rfind('.');
    KV_FUZZ_CHECK(!MustBeRefused(section, subsection, variable, e.value));
    // Another tool's section is its data; its rows say nothing of git's.
    if (std::find(known.begin(), known.end(), section) == known.end()) continue;
    // Colour variables name a slot ("color.grep.path"), branch variables a remote or a ref.
    if (section == "color" || section == "branch") continue;
    if (!NamesAProgram(e.key, section, variable)) continue;
    // The repository's value never reaches git: the guard gives another, or Run sets it.
    KV_FUZZ_CHECK(v.kind == repo::KeyVerdict::kReplaced);
    // A list's value: git gets an empty one first, which empties it.
    const std::string list = variable == "helper" ? "credential.helper" : e.key == "push.pushoption" ? "push.pushOption" : "";
    const bool given = std::any_of(g.config.begin(), g.config.end(), [&](const auto& kv) {
      return !list.empty() ? kv.first == list && kv.second.empty() : Lower(kv.first) == Lower(e.key);
    });
    KV_FUZZ_CHECK(given || SetByRun(e.key));
  }
  // The same text as a hook of the user's: recognised whole, or unseen. A section nobody
  // listed is refused only when the hook is known to read it or is unseen; an unseen hook
  // refuses every such section.
  std::vector<repo::StartedProgram> with_hook = programs;
  with_hook.push_back(repo::UserHook("/h/pre-commit", "pre-commit", std::string(text)));
  const repo::ProgramReach& reach = with_hook.back().reach;
  KV_FUZZ_CHECK(reach.unseen.empty() || (reach.unseen == "not a hook this tool recognises" && reach.known.empty() &&
                                         reach.sections.empty() && !reach.precommit_config && reach.paths.empty()));
  for (const repo::ConfigEntry& e : entries) {
    if (UserScope(e.scope)) continue;
    const std::string section = e.key.substr(0, e.key.find('.'));
    if (section.empty() || std::find(known.begin(), known.end(), section) != known.end()) continue;
    const bool empty_name = e.key.find('.') == std::string::npos || e.key.ends_with('.') ||
                            e.key.find("..") != std::string::npos;
    const bool refused_alone = repo::JudgeRepositoryKey(e, nullptr, &programs).kind == repo::KeyVerdict::kRefused;
    const bool refused = repo::JudgeRepositoryKey(e, nullptr, &with_hook).kind == repo::KeyVerdict::kRefused;
    if (refused && !refused_alone) KV_FUZZ_CHECK(reach.sections.count(Lower(section)) || !reach.unseen.empty());
    if (!reach.unseen.empty() && !empty_name) KV_FUZZ_CHECK(refused);
  }
  // With the hook unseen, a key Run would replace is refused instead (names quoted in output
  // aside: nothing runs from them).
  const std::vector<repo::StartedProgram> hook_only(with_hook.end() - 1, with_hook.end());
  const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const repo::ConfigEntry& e) {
    return !UserScope(e.scope) && e.key != "core.quotepath" &&
           repo::JudgeRepositoryKey(e, nullptr, &hook_only).kind == repo::KeyVerdict::kReplaced;
  });
  if (!reach.unseen.empty() && replaced) KV_FUZZ_CHECK(repo::GuardConfig(entries, nullptr, hook_only).refused);
  // So is an alias of the folder's, which a hook's `git <name>` runs over the user's own.
  const bool aliased = std::any_of(entries.begin(), entries.end(), [&](const repo::ConfigEntry& e) {
    return !UserScope(e.scope) && repo::JudgeRepositoryKey(e, nullptr, &hook_only).hook_command;
  });
  if (!reach.unseen.empty() && aliased) KV_FUZZ_CHECK(repo::GuardConfig(entries, nullptr, hook_only).refused);
  // No tool writes a hook whose first line names python, nor one that opens with a comment.
  KV_FUZZ_CHECK(repo::ReachOfHook("#!/usr/bin/python3\n" + std::string(text)).unseen != "");
  std::string commented = "# " + std::string(text);
  for (size_t at = commented.find('\n'); at != std::string::npos; at = commented.find('\n', at + 1)) {
    commented.insert(at + 1, "# ");
  }
  KV_FUZZ_CHECK(repo::ReachOfHook(commented).unseen != "");

  // Every setting given to git is the user's own value or git's default, never the
  // repository's.
  const std::set<std::string> defaults = {"", "ssh", "openpgp", "gpg", "gpgsm", "ssh-keygen", "false", "true",
                                         "/dev/null", "auto"};
  for (const auto& [key, value] : g.config) {
    KV_FUZZ_CHECK(defaults.count(value) || user_values.count(value));
  }
  return 0;
}

}  // namespace kv_fuzz_repo_config
