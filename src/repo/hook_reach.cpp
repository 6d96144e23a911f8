// What a hook of the user's starts, read by the shell reader the command check uses (see
// shellread/programs.h): every program a line starts wherever it sits, through wrappers,
// substitutions, functions, traps and code handed to a shell or eval. A hook is seen through
// only when every command in it is known to start nothing but what this tool judges: git's
// own commands with nothing that hands git a setting or a program (whose settings the table
// judges), git-lfs, git-secrets and pre-commit (whose documentation lists what they read),
// and the builtins and text utilities of a short list, each with the options and variables
// known to start nothing. Anything else (a program of its own, a script found at run time,
// "$h", eval of code made at run time, another interpreter, an option or a variable that
// names a program, code in a name the shell evaluates) may read any setting, and the hook's
// reach is unseen.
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

// Programs and builtins that start nothing, read no setting and take no option that names a
// program or code, whatever their arguments: what they read is the input and the files the
// hook hands them. Others that start nothing only with some options are judged one by one
// (Reader::Judge); everything else is a program this tool cannot see into.
constexpr std::array<std::string_view, 50> kStartsNothing = {
    ":",        "true",    "false",   "echo",     "pwd",      "cd",       "umask",  "exit",     "return",
    "break",    "continue", "shift",  "type",     "cat",      "head",     "tail",   "grep",     "egrep",
    "fgrep",    "tr",       "cut",    "uniq",     "wc",       "dirname",  "basename", "mktemp", "rm",
    "mv",       "cp",       "mkdir",  "rmdir",    "touch",    "chmod",    "ln",     "date",     "sleep",
    "tee",      "cmp",      "diff",   "expr",     "seq",      "id",       "whoami", "hostname", "uname",
    "realpath", "readlink", "printenv", "hash",   "find",
};

// Wrappers and runners of code whose program or code the shell reader reads as invocations of
// their own (see shellread/programs.h); any other wrapper is a program of its own.
constexpr std::array<std::string_view, 15> kReadWrappers = {
    "command", "builtin", "exec", "env", "nice", "nohup", "timeout", "time", "xargs", "find", "eval", "trap",
    "alias", "setsid", "coproc",
};

// git's global options that hand git no setting, no program and no other repository.
constexpr std::array<std::string_view, 9> kGitGlobalOptions = {
    "--no-pager",       "-P",                "--no-optional-locks", "--literal-pathspecs", "--glob-pathspecs",
    "--noglob-pathspecs", "--icase-pathspecs", "--no-replace-objects", "--version",
};

// git's own commands a hook may run, with any options: none of them has an option that names
// a program (a merge strategy, an --exec, an upload-pack, a pager to open files in, a command
// to run per commit), so each reads only git's settings, which the table judges, and starts
// only what those name. A name outside it may be an alias, which a folder's configuration can
// define, another program, or a command that takes one.
constexpr std::array<std::string_view, 65> kGitCommands = {
    "add",         "am",           "annotate",      "apply",       "blame",        "branch",       "bundle",
    "cat-file",    "check-attr",   "check-ignore",  "check-mailmap", "check-ref-format", "checkout", "cherry",
    "clean",       "column",       "commit",        "commit-graph", "commit-tree", "count-objects", "describe",
    "diff",        "diff-files",   "diff-index",    "diff-tree",   "for-each-ref", "format-patch", "fsck",
    "hash-object", "interpret-trailers", "log",     "ls-files",    "ls-tree",      "mailinfo",     "merge-base",
    "merge-file",  "merge-tree",   "mktag",         "mktree",      "mv",           "name-rev",     "notes",
    "range-diff",  "read-tree",    "reflog",        "remote",      "reset",        "restore",      "rev-list",
    "rev-parse",   "rm",           "shortlog",      "show",        "show-branch",  "show-ref",     "stash",
    "status",      "stripspace",   "switch",        "symbolic-ref", "tag",         "update-index", "update-ref",
    "var",         "write-tree",
};

// Variables whose value starts nothing, whoever reads it: the locale, the time zone and the
// shell's own field separator. Any other a command is given, or the hook exports, may be one a
// program reads for a program to start (GIT_SSH_COMMAND, PATH, HOME for git's own settings).
bool HarmlessVariable(std::string_view name) {
  return name == "IFS" || name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_");
}

// A variable name as a builtin takes it: NAME or NAME[subscript], the subscript without an
// expansion or substitution, which the shell would run as it evaluates it.
bool PlainName(std::string_view text) {
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
  size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  if (i == text.size()) return true;
  return text[i] == '[' && text.back() == ']' && text.find_first_of("$`", i) == std::string_view::npos;
}

// Whether a GNU sed script runs nothing: every command one that reads, prints, edits or writes
// text. The "e" command and the "e" flag of "s" run a shell; anything not known is taken as
// such.
bool SedScriptRunsNothing(std::string_view s) {
  size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  const auto to_line_end = [&] {
    while (i < s.size() && s[i] != '\n') ++i;
  };
  // Past a delimited part ("/re/"), escapes included; false when it does not close.
  const auto delimited = [&](char d) {
    for (; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == d) {
        ++i;
        return true;
      } else if (s[i] == '\n' && d != '\n') {
        return false;
      }
    }
    return false;
  };
  const auto address = [&] {
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
      return true;
    }
    if (i < s.size() && s[i] == '$') return ++i, true;
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
      const char d = s[i] == '/' ? '/' : (i + 1 < s.size() ? s[i + 1] : '/');
      i += s[i] == '/' ? 1 : 2;
      if (!delimited(d)) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      return true;
    }
    return true;  // none
  };
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';' || s[i] == '}')) ++i;
    if (i >= s.size()) break;
    if (!address()) return false;
    skip_blanks();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skip_blanks();
      if (i < s.size() && (s[i] == '+' || s[i] == '~')) ++i;
      if (!address()) return false;
      skip_blanks();
    }
    if (i < s.size() && s[i] == '!') ++i;
    skip_blanks();
    if (i >= s.size()) return false;
    const char c = s[i++];
    switch (c) {
      case '{':
      case '=':
      case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
      case 'p': case 'P': case 'x': case 'z': case 'F':
        break;
      case '#': case ':': case 'a': case 'i': case 'c': case 'r': case 'R': case 'w': case 'W':
      case 'b': case 't': case 'T': case 'q': case 'Q': case 'l': case 'L':
        // A label, a number, text or a file name: to the end of the line (labels and
        // jumps end at ";" too; a file's name never does).
        if (c == 'b' || c == 't' || c == 'T' || c == 'q' || c == 'Q' || c == 'l' || c == 'L') {
          while (i < s.size() && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
        } else {
          // Text of a, i, c goes on past a line that ends in a backslash.
          for (; i < s.size() && s[i] != '\n'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
          }
        }
        break;
      case 's':
      case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return false;
        const char d = s[i++];
        if (!delimited(d) || !delimited(d)) return false;
        if (c == 'y') break;
        for (; i < s.size() && s[i] != '\n' && s[i] != ';' && s[i] != '}'; ++i) {
          const char f = s[i];
          if (f == 'w') {
            to_line_end();
            break;
          }
          if (!(f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || f == ' ' ||
                std::isdigit(static_cast<unsigned char>(f)))) {
            return false;  // "e" runs the pattern space as a command
          }
        }
        break;
      }
      default:
        return false;  // "e", "v" and anything else
    }
  }
  return true;
}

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
    // What the programs are given comes second: a refusal names what the hook starts first.
    if (!variable_.empty()) Unseen(variable_);
    Variables();
  }

 private:
  void Unseen(std::string what) {
    if (reach_.unseen.empty()) reach_.unseen = std::move(what);
  }
  void Variable(std::string what) {
    if (variable_.empty()) variable_ = std::move(what);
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
      // Through "builtin unset" or "command unset" too.
      if (inv.program != "unset") continue;
      for (const shellread::Word& w : inv.args) {
        if (!w.Static()) unset_any = true;
        if (!shellread::IsOption(w)) unset.insert(w.text);
      }
    }
    if (unset_any) return;
    for (const shellread::Function& f : s.functions) {
      // bash never looks a name that holds a slash up as a function: it runs the file.
      if (!f.unconditional || unset.count(f.name) || f.name.find('/') != std::string::npos) continue;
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

  // What the hook gives the shell's variables: a command's own (NAME=value cmd) reach the
  // program, and a name in upper case may be one the environment already holds, which every
  // later program gets; lower-case names are the script's own. A word the shell evaluates
  // itself in [[ … ]] may hold code in a subscript.
  void Variables() {
    for (const shellread::Script& script : programs_.scripts) {
      for (const shellread::Command& c : script.commands) {
        for (const shellread::Word& w : c.assignments) {
          const std::string_view name = std::string_view(w.text).substr(0, w.text.find('='));
          const std::string_view bare = name.substr(0, name.find_first_of("[+"));
          if (!PlainName(name.ends_with("+") ? name.substr(0, name.size() - 1) : name)) {
            return Unseen(Shown(w));
          }
          if (HarmlessVariable(bare)) continue;
          if (!c.words.empty()) return Unseen(Shown(w) + " " + Shown(c.words[0]));
          const bool script_own = std::any_of(bare.begin(), bare.end(), [](char ch) { return std::islower(static_cast<unsigned char>(ch)); });
          if (!script_own) return Unseen(Shown(w));
        }
      }
      for (const shellread::Word& w : script.conditional_words) {
        const size_t bracket = w.text.find('[');
        if (bracket != std::string::npos && w.text.find_first_of("$`", bracket) != std::string::npos) {
          return Unseen("[[ " + Shown(w) + " ]]");
        }
      }
    }
  }

  void Judge(const shellread::Invocation& inv) {
    using Runs = shellread::Invocation::Runs;
    // A name known only as it runs is noted by the reader.
    if (inv.program.empty()) return;
    if (inv.runs == Runs::kFile) {
      for (const shellread::Word& w : inv.args) {
        if (!shellread::IsOption(w)) return Unseen(inv.written + " " + Shown(w));
      }
      return Unseen(inv.written + " reading code from its input");
    }
    if (inv.runs == Runs::kOther) {
      // A wrapper's program and the code a shell or eval runs are invocations of their own.
      if (inv.written.find('/') != std::string::npos) return Unseen(inv.written);
      if (inv.program == "env") return Env(inv);
      if (In(kReadWrappers, inv.program) || shellread::IsShell(inv.program) || inv.program == "source" ||
          inv.program == ".") {
        return;
      }
      return Unseen(inv.written);
    }
    if (Shadowed(inv)) return;
    const std::string& name = inv.written;
    if (name.find('/') != std::string::npos) return Unseen(name);
    if (In(kStartsNothing, name)) return;
    if (name == "git-lfs" || name == "git-secrets") {
      reach_.known.insert(name);
      return;
    }
    if (name == "pre-commit") return PreCommit(inv);
    if (name == "git") return Git(inv);
    // The rest start nothing only with the arguments each is judged by here; arguments from
    // standard input may be anything.
    static constexpr std::string_view kJudgedByArguments[] = {
        "sort", "sed", "set", "declare", "typeset", "local", "export", "readonly", "unset", "read", "wait",
        "mapfile", "readarray", "getopts", "printf", "test", "[", "let"};
    const bool judged = std::find(std::begin(kJudgedByArguments), std::end(kJudgedByArguments), name) !=
                        std::end(kJudgedByArguments);
    if (!judged) return Unseen(name);
    if (inv.args_from_stdin) return Unseen("xargs " + name);
    if (name == "sort") return Sort(inv);
    if (name == "sed") return Sed(inv);
    if (name == "set") return Set(inv);
    if (name == "declare" || name == "typeset" || name == "local" || name == "export" || name == "readonly") {
      return Declare(inv);
    }
    if (name == "unset") return Names(inv, "fvn", "", "", true);
    if (name == "read") return Names(inv, "rse", "adinNptu", "a", true);
    if (name == "wait") return Names(inv, "nf", "p", "p", false);
    if (name == "mapfile" || name == "readarray") return Names(inv, "t", "dnOsu", "", true);
    if (name == "getopts") return inv.args.size() >= 2 ? NameArg(inv, inv.args[1]) : void();
    if (name == "printf") {
      if (!inv.args.empty() && inv.args[0].text == "-v") return inv.args.size() > 1 ? NameArg(inv, inv.args[1]) : void();
      return;
    }
    if (name == "test" || name == "[") {
      for (size_t k = 0; k + 1 < inv.args.size(); ++k) {
        if (inv.args[k].text == "-v" || inv.args[k].text == "-R") NameArg(inv, inv.args[k + 1]);
      }
      return;
    }
    if (name == "let") {
      for (const shellread::Word& w : inv.args) {
        if (!w.Static() || w.text.find_first_of("$`") != std::string::npos) return Unseen("let " + Shown(w));
      }
      return;
    }
    Unseen(name);
  }

  // A word a builtin takes as a variable's name.
  void NameArg(const shellread::Invocation& inv, const shellread::Word& w) {
    if (!w.Static() || !PlainName(w.text)) Unseen(inv.written + " " + Shown(w));
  }

  // A builtin that takes variables' names: options from `flags`, or from `valued` with a
  // value (attached or the next word), of which `named` take a name; operands are names when
  // `operand_names` (wait's are jobs). Anything else is not known to start nothing.
  void Names(const shellread::Invocation& inv, std::string_view flags, std::string_view valued,
             std::string_view named, bool operand_names) {
    const auto& a = inv.args;
    size_t k = 0;
    for (; k < a.size(); ++k) {
      const std::string& t = a[k].text;
      if (!operand_names && !a[k].Static() && !t.starts_with("-")) return;
      if (!a[k].Static()) return Unseen(inv.written + " " + Shown(a[k]));
      if (t == "--") {
        ++k;
        break;
      }
      if (!shellread::IsOption(a[k])) break;
      for (size_t j = 1; j < t.size(); ++j) {
        if (flags.find(t[j]) != std::string_view::npos) continue;
        if (valued.find(t[j]) == std::string_view::npos) return Unseen(inv.written + " " + t);
        const bool name = named.find(t[j]) != std::string_view::npos;
        if (j + 1 < t.size()) {
          if (name) NameArg(inv, shellread::Word{.text = t.substr(j + 1)});
        } else if (++k < a.size()) {
          if (name) NameArg(inv, a[k]);
        }
        break;
      }
    }
    if (!operand_names) return;
    for (; k < a.size(); ++k) NameArg(inv, a[k]);
  }

  // export, declare and the like: names, values (whose code the reader notes), and options
  // that neither export a name that is not harmless nor evaluate a value as arithmetic or a
  // name (-i, -n).
  void Declare(const shellread::Invocation& inv) {
    bool exports = inv.written == "export";
    bool options = true;
    for (const shellread::Word& w : inv.args) {
      const std::string& t = w.text;
      if (options && w.Static() && t == "--") {
        options = false;
        continue;
      }
      if (options && w.Static() && t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
        if (t.find_first_not_of("aAgrxlutfFp", 1) != std::string::npos) return Unseen(inv.written + " " + t);
        exports = exports || (t[0] == '-' && t.find('x') != std::string::npos);
        continue;
      }
      options = false;
      const std::string_view name = std::string_view(t).substr(0, t.find('='));
      if (name.find_first_of("$`") != std::string_view::npos || !PlainName(name.ends_with("+") ? name.substr(0, name.size() - 1) : name)) {
        return Unseen(inv.written + " " + Shown(w));
      }
      if (exports && !HarmlessVariable(name.substr(0, name.find_first_of("[+")))) {
        return Unseen(inv.written + " " + std::string(name));
      }
    }
  }

  // set: shell options that neither export every variable (-a) nor turn words into
  // assignments for the command (-k); positional parameters after them.
  void Set(const shellread::Invocation& inv) {
    static constexpr std::string_view kLongOptions[] = {"errexit", "nounset", "pipefail", "xtrace", "verbose",
                                                        "noglob", "noclobber", "errtrace", "functrace", "noexec"};
    const auto& a = inv.args;
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string& t = a[k].text;
      if (!a[k].Static()) return Unseen("set " + Shown(a[k]));
      if (t == "--" || t == "-" || t.empty() || (t[0] != '-' && t[0] != '+')) return;
      if (t.find_first_not_of("efuxvCEhnBHTo", 1) != std::string::npos) return Unseen("set " + t);
      // "-o name", "-euo name": the option's name is the next word.
      if (t.find('o') != std::string::npos) {
        if (k + 1 >= a.size()) return;
        if (std::find(std::begin(kLongOptions), std::end(kLongOptions), a[k + 1].text) == std::end(kLongOptions)) {
          return Unseen("set " + t + " " + Shown(a[k + 1]));
        }
        ++k;
      }
    }
  }

  // sort with options that start nothing (--compress-program starts a program of its name).
  void Sort(const shellread::Invocation& inv) {
    static constexpr std::string_view kLong[] = {
        "--ignore-leading-blanks", "--dictionary-order", "--ignore-case", "--general-numeric-sort",
        "--ignore-nonprinting", "--month-sort", "--human-numeric-sort", "--numeric-sort", "--random-sort",
        "--reverse", "--version-sort", "--check", "--merge", "--stable", "--unique", "--zero-terminated",
        "--key", "--field-separator", "--output", "--buffer-size", "--temporary-directory", "--parallel",
        "--batch-size", "--sort", "--random-source", "--files0-from", "--check=quiet", "--check=silent"};
    const auto& a = inv.args;
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string& t = a[k].text;
      if (!a[k].Static()) return Unseen("sort " + Shown(a[k]));
      if (t == "--") return;
      if (!shellread::IsOption(a[k])) continue;
      if (t.starts_with("--")) {
        const std::string_view n = std::string_view(t).substr(0, t.find('='));
        if (std::find(std::begin(kLong), std::end(kLong), n) == std::end(kLong)) return Unseen("sort " + t);
        continue;
      }
      for (size_t j = 1; j < t.size(); ++j) {
        if (std::string_view("bdfgiMhnRrVcCmsuz").find(t[j]) != std::string_view::npos) continue;
        if (std::string_view("ktoST").find(t[j]) == std::string_view::npos) return Unseen("sort " + t);
        if (j + 1 == t.size()) ++k;  // the value is the next word
        break;
      }
    }
  }

  // sed with a script written out that runs nothing, read from no file.
  void Sed(const shellread::Invocation& inv) {
    static constexpr std::string_view kLong[] = {"--quiet", "--silent", "--debug", "--posix", "--regexp-extended",
                                                 "--separate", "--sandbox", "--unbuffered", "--null-data",
                                                 "--line-length", "--in-place", "--follow-symlinks"};
    const auto& a = inv.args;
    std::vector<std::string> scripts;
    size_t k = 0;
    for (; k < a.size(); ++k) {
      const std::string& t = a[k].text;
      if (!a[k].Static()) return Unseen("sed " + Shown(a[k]));
      if (t == "--") {
        ++k;
        break;
      }
      if (!shellread::IsOption(a[k])) {
        if (scripts.empty()) scripts.push_back(t);  // else a file
        continue;
      }
      if (t == "-e" || t == "--expression") {
        if (++k >= a.size()) return;
        if (!a[k].Static()) return Unseen("sed " + t + " " + Shown(a[k]));
        scripts.push_back(a[k].text);
      } else if (t.starts_with("--expression=")) {
        scripts.push_back(t.substr(13));
      } else if (t.starts_with("--")) {
        const std::string_view n = std::string_view(t).substr(0, t.find('='));
        if (std::find(std::begin(kLong), std::end(kLong), n) == std::end(kLong)) return Unseen("sed " + t);
      } else if (t == "-l") {
        ++k;
      } else if (!t.starts_with("-i") && t.find_first_not_of("nErsuz", 1) != std::string::npos) {
        return Unseen("sed " + t);  // -f reads the script from a file; -i takes a backup suffix
      }
    }
    if (scripts.empty() && k < a.size()) {
      if (!a[k].Static()) return Unseen("sed " + Shown(a[k]));
      scripts.push_back(a[k].text);
    }
    for (const std::string& script : scripts) {
      if (!SedScriptRunsNothing(script)) return Unseen("sed " + base::Quote(script));
    }
  }

  // env: variables that start nothing, and its options that change no program.
  void Env(const shellread::Invocation& inv) {
    const auto& a = inv.args;
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string& t = a[k].text;
      if (!a[k].Static()) return Variable("env " + Shown(a[k]));
      if (shellread::IsOption(a[k])) {
        if (t == "--") continue;
        if (t == "-u" || t == "--unset" || t == "-C" || t == "--chdir") {
          ++k;
          continue;
        }
        // -S is read by the shell reader as code of its own.
        if (t == "-i" || t == "--ignore-environment" || t == "-0" || t == "--null" || t.starts_with("-S") ||
            t.starts_with("--split-string") || t.starts_with("--unset=") || t.starts_with("--chdir=")) {
          if (t == "-S" || t == "--split-string") ++k;
          continue;
        }
        return Variable("env " + t);
      }
      const size_t eq = t.find('=');
      if (eq == std::string::npos || eq == 0) return;  // the command
      if (!HarmlessVariable(std::string_view(t).substr(0, eq))) return Variable("env " + Shown(a[k]));
    }
  }

  void Git(const shellread::Invocation& inv) {
    const auto& a = inv.args;
    size_t k = 0;
    // No setting (-c, --config-env), no other repository, work tree or program directory.
    for (; k < a.size(); ++k) {
      if (!a[k].Static()) return Unseen("git " + Shown(a[k]));
      if (!shellread::IsOption(a[k])) break;
      if (In(kGitGlobalOptions, a[k].text)) continue;
      // Named with its value: "git -c diff.external=…".
      const std::string& o = a[k].text;
      const bool valued = o == "-c" || o == "-C" || o == "--config-env" || o == "--git-dir" || o == "--work-tree" ||
                          o == "--namespace" || o == "--exec-path" || o == "--super-prefix";
      return Unseen("git " + Shown(a[k]) + (valued && k + 1 < a.size() ? " " + Shown(a[k + 1]) : ""));
    }
    if (k >= a.size()) {
      if (inv.args_from_stdin) Unseen("xargs " + Shown("git", a));
      return;
    }
    const std::string& sub = a[k].text;
    if (sub == "lfs" || sub == "secrets") {
      reach_.known.insert("git-" + sub);
    } else if (sub == "config") {
      Config(inv, k + 1);
    } else if (!In(kGitCommands, sub)) {
      Unseen("git " + Shown(a[k]));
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
  std::string variable_;  // the first variable env gives a program that is not harmless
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
