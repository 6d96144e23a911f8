// What a hook of the user's starts, read by the shell reader the command check uses (see
// shellread/programs.h): every program a line starts wherever it sits, through wrappers,
// substitutions, functions, traps and code handed to a shell or eval. A hook is seen through
// only when every command it starts is one whose reading is known: git's own commands (whose
// settings the table judges), git-lfs, git-secrets and pre-commit (whose documentation lists
// what they read), the shell's builtins and text utilities that read no settings at all.
// Anything else it starts (a program of its own, a script found at run time, "$h", eval of
// code made at run time, another interpreter) may read any setting, and the hook's reach is
// unseen.
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/env.h"
#include "base/text.h"
#include "repo/git.h"
#include "shellread/programs.h"

namespace kelvanto::repo {

namespace {

// Programs and builtins that start nothing and read no setting: what they read is the input
// and the files the hook hands them.
constexpr std::array<std::string_view, 64> kReadsNoSetting = {
    ":",        "true",    "false",  "echo",    "printf", "test",     "[",        "exit",     "return",
    "set",      "shift",   "read",   "cd",      "pwd",    "export",   "unset",    "local",    "readonly",
    "declare",  "typeset", "wait",   "break",   "continue", "umask",  "getopts",  "cat",      "head",
    "tail",     "grep",    "egrep",  "fgrep",   "sed",    "tr",       "cut",      "sort",     "uniq",
    "wc",       "dirname", "basename", "mktemp", "rm",    "mv",       "cp",       "mkdir",    "rmdir",
    "touch",    "chmod",   "ln",     "date",    "sleep",  "tee",      "cmp",      "diff",     "expr",
    "seq",      "id",      "whoami", "hostname", "uname", "realpath", "readlink", "printenv", "type",
    "hash",
};

// git's own commands a hook may run: each reads only git's settings, which the table judges,
// and starts only what those settings name. A name outside it may be an alias, which a
// folder's configuration can define, or another program.
constexpr std::array<std::string_view, 78> kGitCommands = {
    "add",         "am",           "annotate",      "apply",       "archive",     "bisect",       "blame",
    "branch",      "bundle",       "cat-file",      "check-attr",  "check-ignore", "check-mailmap", "check-ref-format",
    "checkout",    "cherry",       "cherry-pick",   "clean",       "clone",       "column",       "commit",
    "commit-graph", "commit-tree", "count-objects", "describe",    "diff",        "diff-files",   "diff-index",
    "diff-tree",   "fetch",        "for-each-ref",  "format-patch", "fsck",       "grep",         "hash-object",
    "init",        "interpret-trailers", "log",     "ls-files",    "ls-remote",   "ls-tree",      "mailinfo",
    "merge",       "merge-base",   "merge-file",    "merge-tree",  "mktag",       "mktree",       "mv",
    "name-rev",    "notes",        "pull",          "push",        "range-diff",  "read-tree",    "rebase",
    "reflog",      "remote",       "reset",         "restore",     "rev-list",    "rev-parse",    "revert",
    "rm",          "shortlog",     "show",          "show-branch", "show-ref",    "stash",        "status",
    "stripspace",  "switch",       "symbolic-ref",  "tag",         "update-index", "update-ref",  "var",
    "write-tree",
};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A word for a refusal: as it is when plain, in quotes when it holds blanks, quotes or
// expansions.
std::string Shown(const shellread::Word& w) {
  if (w.Static() && !w.text.empty() && w.text.find_first_of(" \t\n\"\\$`") == std::string::npos) return w.text;
  return base::Quote(w.text);
}

std::string Shown(std::string_view program, std::span<const shellread::Word> words) {
  std::string out(program);
  for (const shellread::Word& w : words) out += " " + Shown(w);
  return out;
}

// Shells whose language the reader reads; a hook run by another interpreter is that
// interpreter's program.
bool ReadableShell(std::string_view name) {
  for (std::string_view s : {"sh", "bash", "dash", "ash", "ksh", "mksh"}) {
    if (name == s) return true;
  }
  return false;
}

// The interpreter a hook's first line names, as git has the kernel run it: empty for a
// shell the reader reads (or no first line: git runs such a file with sh), else what runs it.
std::string Interpreter(std::string_view text) {
  if (text.starts_with("\x7f" "ELF")) return "a compiled program";
  if (!text.starts_with("#!")) return {};
  std::string_view line = text.substr(2, text.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                   : text.find('\n') - 2);
  std::vector<std::string> words;
  for (const std::string& w : base::Split(line, " ")) {
    for (const std::string& part : base::Split(w, "\t")) {
      if (!part.empty()) words.push_back(part);
    }
  }
  if (words.empty()) return {};
  size_t i = 0;
  const auto base_name = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  if (base_name(words[0]) == "env") {
    // /usr/bin/env [-S] [NAME=VALUE…] program
    for (i = 1; i < words.size() && (words[i].starts_with("-") || words[i].find('=') != std::string::npos); ++i) {
    }
    if (i >= words.size()) return words[0];
  }
  return ReadableShell(base_name(words[i])) ? std::string() : words[i];
}

// Whether the text may give HOME a value of its own: the name written other than as "$HOME"
// or "${HOME".
bool MayAssignHome(std::string_view text) {
  for (size_t at = text.find("HOME"); at != std::string_view::npos; at = text.find("HOME", at + 4)) {
    const bool name_before = at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
    const bool name_after = at + 4 < text.size() &&
                            (std::isalnum(static_cast<unsigned char>(text[at + 4])) || text[at + 4] == '_');
    if (name_before || name_after) continue;
    const bool expanded = (at >= 1 && text[at - 1] == '$') || (at >= 2 && text.substr(at - 2, 2) == "${");
    if (!expanded) return true;
  }
  return false;
}

class Reader {
 public:
  Reader(ProgramReach& reach, std::string_view text) : reach_(reach), text_(text) {}

  void Read() {
    if (const std::string interpreter = Interpreter(text_); !interpreter.empty()) return Unseen(interpreter);
    programs_ = shellread::ReadPrograms(text_);
    Shadows();
    const auto& invocations = programs_.invocations;
    // Past the first thing it cannot see into, what it reads with git config still counts.
    for (size_t i = 0; i <= invocations.size(); ++i) {
      if (programs_.unreadable && programs_.unreadable_at == i) {
        Unseen("commands this tool cannot read (" + programs_.unreadable_why + ")");
      }
      if (programs_.unknown && programs_.unknown_at == i) Unseen(programs_.unknown_what);
      if (i < invocations.size()) Judge(invocations[i]);
    }
  }

 private:
  void Unseen(std::string what) {
    if (reach_.unseen.empty()) reach_.unseen = std::move(what);
  }

  // Which of the text's own functions a call may mean, found once for the whole text: a name
  // is the function only where it is surely defined. A definition under a condition (an if,
  // a loop, a group, after && or ||, in a pipeline) or one the text may unset leaves the
  // program of that name in play.
  void Shadows() {
    const shellread::Script& s = programs_.scripts.front();
    const auto n = static_cast<uint32_t>(s.commands.size());
    // Commands inside a function's body run when it is called, not where they stand.
    std::vector<int> open(n + 1, 0);
    for (const shellread::Function& f : s.functions) {
      ++open[f.body_begin];
      --open[f.body_end];
      names_.insert(f.name);
    }
    in_body_.assign(n, false);
    for (uint32_t i = 0, depth = 0; i < n; ++i) {
      depth += open[i];
      in_body_[i] = depth > 0;
    }
    std::unordered_set<std::string> unset;
    bool unset_any = false;
    for (const shellread::Invocation& inv : programs_.invocations) {
      if (inv.program != "unset" || inv.wrapped) continue;
      for (const shellread::Word& w : inv.args) {
        if (!w.Static()) unset_any = true;
        if (!shellread::IsOption(w)) unset.insert(w.text);
      }
    }
    if (unset_any) return;
    for (const shellread::Function& f : s.functions) {
      if (!f.unconditional || unset.count(f.name)) continue;
      auto [it, fresh] = defined_.try_emplace(f.name, f.body_end);
      if (!fresh) it->second = std::min(it->second, f.body_end);
    }
    // The first command of the text's own list that may call a function of it: one named
    // like one, one known only as it runs, or code run at once.
    for (const shellread::Invocation& inv : programs_.invocations) {
      if (inv.script != &s || in_body_[inv.command]) continue;
      if (inv.program.empty() || inv.program == "eval" || inv.program == "source" || inv.program == "." ||
          (!inv.wrapped && names_.count(inv.written))) {
        first_call_ = std::min(first_call_, inv.command);
      }
    }
  }

  // Whether a call runs a function of the text rather than a program.
  bool Shadowed(const shellread::Invocation& inv) const {
    if (inv.wrapped || inv.where == shellread::Where::kApart || inv.where == shellread::Where::kNow) return false;
    const auto it = defined_.find(inv.written);
    if (it == defined_.end()) return false;
    if (inv.where == shellread::Where::kLater) return it->second <= first_call_;  // a trap
    if (inv.script != &programs_.scripts.front()) return false;
    return it->second <= (in_body_[inv.command] ? first_call_ : inv.command);
  }

  void Judge(const shellread::Invocation& inv) {
    using Runs = shellread::Invocation::Runs;
    // A name known only as it runs is noted by the reader; a wrapper's program and the code a
    // shell or eval runs are invocations of their own.
    if (inv.program.empty() || inv.runs == Runs::kOther) return;
    if (inv.runs == Runs::kFile) {
      for (const shellread::Word& w : inv.args) {
        if (!shellread::IsOption(w)) return Unseen(inv.written + " " + Shown(w));
      }
      return Unseen(inv.written + " reading code from its input");
    }
    if (Shadowed(inv)) return;
    const std::string& name = inv.written;
    if (name.find('/') != std::string::npos) return Unseen(name);
    if (In(kReadsNoSetting, name)) return;
    if (name == "git-lfs" || name == "git-secrets") {
      reach_.known.insert(name);
      return;
    }
    if (name == "pre-commit") return PreCommit(inv);
    if (name == "git") return Git(inv);
    Unseen(name);
  }

  void Git(const shellread::Invocation& inv) {
    const auto& a = inv.args;
    size_t k = 0;
    while (k < a.size() && a[k].Static() && a[k].text.starts_with("-")) {
      const std::string& o = a[k].text;
      k += (o == "-c" || o == "-C" || o == "--git-dir" || o == "--work-tree" || o == "--namespace" ||
            o == "--config-env")
               ? 2
               : 1;
    }
    if (k >= a.size()) {
      if (inv.args_from_stdin) Unseen("xargs " + Shown("git", a));
      return;
    }
    if (!a[k].Static()) return Unseen("git " + Shown(a[k]));
    const std::string& sub = a[k].text;
    if (sub == "lfs" || sub == "secrets") {
      reach_.known.insert("git-" + sub);
    } else if (sub == "config") {
      Config(inv, k + 1);
    } else if (!In(kGitCommands, sub)) {
      Unseen("git " + sub);
    }
  }

  // `git config <key>` reads the key's section; a listing reads every setting.
  void Config(const shellread::Invocation& inv, size_t k) {
    static constexpr std::string_view kFlags[] = {
        "--get", "--get-all", "--bool", "--int", "--bool-or-int", "--path", "--expiry-date", "-z", "--null", "--local",
        "--global", "--system", "--worktree", "--includes", "--no-includes", "--add", "--replace-all", "--unset",
        "--unset-all"};
    const auto& a = inv.args;
    for (; k < a.size(); ++k) {
      if (!a[k].Static()) return Unseen("git config " + Shown(a[k]));
      const std::string& o = a[k].text;
      if (!o.starts_with("-")) {
        reach_.sections.insert(base::ToLower(o.substr(0, o.find('.'))));
        return;
      }
      if (std::find(std::begin(kFlags), std::end(kFlags), o) != std::end(kFlags) || o.starts_with("--type=") ||
          o.starts_with("--default=")) {
        continue;
      }
      if (o == "--type" || o == "--default") {
        ++k;
        continue;
      }
      return Unseen("git config " + o);
    }
    // The key comes from standard input.
    if (inv.args_from_stdin) Unseen("xargs " + Shown("git", a));
  }

  // A path argument as the shell hands it over: "~/", "~user/" and "$HOME/" at its start
  // expanded. None when it is known only as the hook runs.
  std::optional<std::string> Path(const shellread::Word& w) const {
    const std::string& t = w.text;
    if (w.tilde) {
      const size_t slash = t.find('/');
      const std::string user = t.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      const std::string rest = slash == std::string::npos ? "" : t.substr(slash);
      if (w.dynamic) return std::nullopt;
      if (user.empty()) {
        const std::string home = base::CurrentEnv()->Get("HOME").value_or("");
        if (home.empty()) return std::nullopt;
        return home + rest;
      }
      if (user == "+" || user == "-" || user.find_first_of("~$`") != std::string::npos) return std::nullopt;
      // An unknown user's "~name" stays as written.
      return HomeOf(user).value_or(t) + (HomeOf(user) ? rest : "");
    }
    if (w.Static()) return t;
    for (std::string_view home : {"$HOME", "${HOME}"}) {
      if (!t.starts_with(home)) continue;
      const std::string rest = t.substr(home.size());
      if ((!rest.empty() && rest[0] != '/') || rest.find_first_of("$`") != std::string::npos || w.pattern ||
          MayAssignHome(text_)) {
        return std::nullopt;
      }
      const std::string value = base::CurrentEnv()->Get("HOME").value_or("");
      if (value.empty()) return std::nullopt;
      return value + rest;
    }
    return std::nullopt;
  }

  static std::optional<std::string> HomeOf(const std::string& user) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }

  // pre-commit run by name: its configuration is the folder's own unless named.
  void PreCommit(const shellread::Invocation& inv) {
    reach_.known.insert("pre-commit");
    const auto& a = inv.args;
    // Arguments made at run time may name any configuration.
    if (inv.args_from_stdin) return Unseen("xargs " + Shown("pre-commit", a));
    std::string config = ".pre-commit-config.yaml";
    for (size_t k = 0; k < a.size(); ++k) {
      if (!a[k].Static() && !a[k].tilde && !Path(a[k])) return Unseen("pre-commit " + Shown(a[k]));
      const std::string& arg = a[k].text;
      if (arg.starts_with("--config=")) {
        config = arg.substr(9);
      } else if ((arg == "-c" || arg == "--config") && k + 1 < a.size()) {
        const std::optional<std::string> path = Path(a[k + 1]);
        if (!path) return Unseen("pre-commit " + arg + " " + Shown(a[k + 1]));
        config = *path;
        ++k;
      }
    }
    reach_.precommit_config = config;
  }

  ProgramReach& reach_;
  std::string_view text_;
  shellread::Programs programs_;
  std::unordered_set<std::string> names_;  // every function the text defines
  std::unordered_map<std::string, uint32_t> defined_;  // surely defined ones: where the definition ends
  std::vector<bool> in_body_;
  uint32_t first_call_ = UINT32_MAX;
};

// The script `pre-commit install` writes, around the two lines it fills in.
constexpr std::string_view kPreCommitHead =
    "#!/usr/bin/env bash\n"
    "# File generated by pre-commit: https://pre-commit.com\n"
    "# ID: 138fd403232d2ddd5efb44317e38bf03\n"
    "\n"
    "# start templated\n";
constexpr std::string_view kPreCommitTail =
    "# end templated\n"
    "\n"
    "HERE=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
    "ARGS+=(--hook-dir \"$HERE\" -- \"$@\")\n"
    "\n"
    "if [ -x \"$INSTALL_PYTHON\" ]; then\n"
    "    exec \"$INSTALL_PYTHON\" -mpre_commit \"${ARGS[@]}\"\n"
    "elif command -v pre-commit > /dev/null; then\n"
    "    exec pre-commit \"${ARGS[@]}\"\n"
    "else\n"
    "    echo '`pre-commit` not found.  Did you forget to activate your virtualenv?' 1>&2\n"
    "    exit 1\n"
    "fi\n";

// pre-commit's own script, recognised whole: its configuration file, or nothing.
std::optional<std::string> PreCommitScript(std::string_view text) {
  if (!text.starts_with(kPreCommitHead) || !text.ends_with(kPreCommitTail)) return std::nullopt;
  const std::string_view filled =
      text.substr(kPreCommitHead.size(), text.size() - kPreCommitHead.size() - kPreCommitTail.size());
  const std::vector<std::string> lines = base::Split(filled, "\n");
  // "INSTALL_PYTHON=<python>", "ARGS=(hook-impl --config=<file> --hook-type=<type> ...)", "".
  if (lines.size() != 3 || !lines[0].starts_with("INSTALL_PYTHON=") || !lines[1].starts_with("ARGS=(") ||
      !lines[1].ends_with(")") || !lines[2].empty()) {
    return std::nullopt;
  }
  // Each a single command of plain words, nothing run in it.
  const auto plain = [](std::string_view text) -> std::optional<std::vector<std::string>> {
    const shellread::Script s = shellread::ReadScript(text);
    if (!s.complete || s.commands.size() != 1 || !s.functions.empty()) return std::nullopt;
    const shellread::Command& c = s.commands[0];
    if (!c.assignments.empty() || !c.redirects.empty() || c.background || c.words.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const shellread::Word& w : c.words) {
      if (!w.Static() || w.tilde || w.pattern) return std::nullopt;
      out.push_back(w.text);
    }
    return out;
  };
  const auto python = plain(std::string_view(lines[0]).substr(15));
  const auto args = plain(std::string_view(lines[1]).substr(6, lines[1].size() - 7));
  if (!python || python->size() != 1 || !args || (*args)[0] != "hook-impl") return std::nullopt;
  std::string config = ".pre-commit-config.yaml";
  for (size_t i = 1; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (a.starts_with("--config=")) {
      config = a.substr(9);
    } else if (!a.starts_with("--hook-type=") && a != "--skip-on-missing-config") {
      return std::nullopt;
    }
  }
  return config;
}

}  // namespace

ProgramReach ReachOfHook(std::string_view text) {
  ProgramReach reach;
  if (std::optional<std::string> config = PreCommitScript(text)) {
    reach.known.insert("pre-commit");
    reach.precommit_config = std::move(*config);
    return reach;
  }
  Reader(reach, text).Read();
  return reach;
}

StartedProgram UserHook(std::string path, std::string name, std::string text) {
  StartedProgram p{"the user's hook " + path, std::move(text), std::move(name), {}};
  p.reach = ReachOfHook(p.text);
  return p;
}

}  // namespace kelvanto::repo
