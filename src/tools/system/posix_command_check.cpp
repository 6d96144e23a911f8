#include "tools/system/posix_command_check.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "tools/system/shell_reader.h"

namespace kelvanto::tools::system {

namespace {

using shell::Word;

constexpr std::string_view kUnknownReason = "command name not known before it runs";
constexpr std::string_view kUnreadableReason = "command cannot be read";
// Code handed to a shell or eval is read again, this many times inside each other at most.
constexpr int kMaxRereads = 8;

bool In(std::string_view s, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}
bool In(std::string_view s, std::initializer_list<std::string_view> set) {
  return In(s, std::span<const std::string_view>(set.begin(), set.size()));
}

std::string_view Basename(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

bool IsShell(std::string_view p) { return In(p, {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "rbash"}); }
bool IsDownloader(std::string_view p) { return p == "curl" || p == "wget"; }
bool IsInterpreter(std::string_view p) {
  return IsShell(p) || p.starts_with("python") || In(p, {"perl", "ruby", "node", "nodejs", "php"});
}
bool IsOption(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }
bool IsStdinPath(std::string_view t) { return In(t, {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}); }

// A path in its plain form: no empty or "." parts, ".." applied; the parts are returned.
std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  return parts;
}

// /, ~, $HOME or a folder right under / that the system needs, or everything inside one.
bool IsRootTarget(const Word& w) {
  std::string_view t = w.text;
  std::string_view rest;
  bool home = false;
  if (w.tilde && (t == "~" || t.starts_with("~/"))) {
    home = true;
    rest = t.substr(1);
  } else if (w.dynamic && (t.starts_with("$HOME") || t.starts_with("${HOME}"))) {
    rest = t.substr(t[1] == '{' ? 7 : 5);
    home = rest.empty() || rest[0] == '/';
  }
  if (!home && !t.starts_with('/')) return false;
  std::vector<std::string_view> parts = PathParts(home ? rest : t);
  if (!parts.empty() && parts.back() == "*" && w.pattern) parts.pop_back();
  if (parts.empty()) return true;
  if (home || parts.size() != 1) return false;
  if (w.pattern && parts[0].find_first_of("*?[{") != std::string_view::npos) return true;
  return In(parts[0], {"bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "opt", "proc", "root", "run",
                       "sbin", "srv", "sys", "usr", "var"});
}

bool IsBlockDevice(std::string_view path) {
  std::vector<std::string_view> parts = PathParts(path);
  if (!path.starts_with('/') || parts.size() < 2 || parts[0] != "dev") return false;
  std::string_view dev = parts[1];
  if (In(dev, {"mapper", "disk"})) return true;
  for (std::string_view p : {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "md", "dm-", "loop"}) {
    if (dev.starts_with(p)) return true;
  }
  return false;
}

// One program that a simple command runs: the command itself or one that a wrapper runs.
struct Invocation {
  const shell::Script* script = nullptr;
  uint32_t command = 0;
  std::string program;  // the base name; empty when unknown
  std::span<const Word> args;  // into a script's words or the checker's own copies
  bool args_from_stdin = false;  // under xargs: more arguments come from standard input

  const shell::Command& Cmd() const { return script->commands[command]; }
};

class Checker {
 public:
  explicit Checker(bool strict) : strict_(strict) {}

  CommandRisk Run(std::string_view command) {
    budget_ = 16 * command.size() + 4096;
    Read(std::string(command), 0);
    for (size_t i = 0; i < queue_.size(); ++i) {
      auto [text, level] = queue_[i];  // a copy: reading adds to the queue
      Read(text, level);
    }
    using Check = bool (Checker::*)(const Invocation&) const;
    const struct {
      Check check;
      std::string_view reason, category;
    } rows[] = {
        {&Checker::RemovesRoot, "recursive delete of root, home or system folder", "destructive"},
        {&Checker::WritesDisk, "format or overwrite disk device", "destructive"},
        {&Checker::PowersOff, "system shutdown/reboot", "system"},
        {&Checker::ChangesUser, "run as another user", "privilege"},
        {&Checker::ChangesRootPermissions, "recursive permission change on root", "system"},
        {&Checker::RunsDownload, "download and execute", "network"},
        {&Checker::ForkBomb, "fork bomb", "system"},
    };
    for (const auto& row : rows) {
      if (row.check == &Checker::WritesDisk && RedirectsOntoDisk()) return Risk(row.reason, row.category);
      for (const Invocation& inv : invocations_) {
        if ((this->*row.check)(inv)) return Risk(row.reason, row.category);
      }
    }
    if (strict_ && unreadable_) return Risk(kUnreadableReason, "system");
    if (strict_ && unknown_) return Risk(kUnknownReason, "system");
    return {};
  }

 private:
  static CommandRisk Risk(std::string_view reason, std::string_view category) {
    return CommandRisk{true, std::string(reason), std::string(category)};
  }

  void Read(const std::string& text, int level) {
    if (level > kMaxRereads) {
      unreadable_ = true;
      return;
    }
    scripts_.push_back(shell::ReadScript(text));
    const shell::Script& s = scripts_.back();
    if (!s.complete) unreadable_ = true;
    for (uint32_t i = 0; i < s.commands.size(); ++i) {
      NoteHiddenCode(s.commands[i]);
      Invocation base;
      base.script = &s;
      base.command = i;
      Resolve(base, s.commands[i].words, 0, level);
    }
  }

  // Text that the shell runs later as code although it sits in a value: a prompt expansion
  // (${x@P}), or a variable whose value holds a command substitution, which arithmetic on it
  // (an array index) or a prompt (PS4, PROMPT_COMMAND) would run. A sourced start-up file
  // (BASH_ENV, ENV) from a process substitution is code from the line too.
  void NoteHiddenCode(const shell::Command& c) {
    auto value = [&](const Word& w) {
      size_t eq = w.text.find('=');
      if (eq == std::string::npos) return;
      std::string_view v = std::string_view(w.text).substr(eq + 1);
      if (w.Static() && (v.find("$(") != std::string_view::npos || v.find('`') != std::string_view::npos)) {
        unknown_ = true;
      }
      std::string_view name = std::string_view(w.text).substr(0, eq);
      if ((name == "BASH_ENV" || name == "ENV") && w.procsub) unknown_ = true;
    };
    for (const Word& w : c.assignments) value(w);
    const bool declares = !c.words.empty() && In(c.words[0].text, {"export", "declare", "typeset", "local", "readonly"});
    for (size_t i = 0; i < c.words.size(); ++i) {
      if (c.words[i].dynamic && c.words[i].text.find("@P}") != std::string::npos) unknown_ = true;
      if (declares && i > 0) value(c.words[i]);
    }
  }

  // Each text once: find runs the same -exec code for every start path, and nested copies
  // would otherwise multiply. Past a budget of bytes the line counts as unreadable.
  void Reread(const std::string& text, int level) {
    if (std::any_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == text; })) return;
    reread_bytes_ += text.size();
    if (reread_bytes_ > budget_) {
      unreadable_ = true;
      return;
    }
    queue_.emplace_back(text, level + 1);
  }

  // Code that a shell, eval, trap or alias runs: read again when it is written out,
  // unknown otherwise.
  void Code(const Word* w, int level) {
    if (w && w->Static()) {
      Reread(w->text, level);
    } else {
      unknown_ = true;
    }
  }

  // The programs that words[at…] runs, wrappers unwrapped.
  void Resolve(Invocation inv, std::span<const Word> words, size_t at, int level, std::string replace = {}) {
    for (;;) {
      if (at >= words.size()) {
        if (inv.args_from_stdin && !inv.program.empty() && inv.program != "xargs") unknown_ = true;
        return;
      }
      const Word& w = words[at];
      inv.args = words.subspan(at + 1);
      if (!w.Static() || w.pattern || (!replace.empty() && w.text.find(replace) != std::string::npos)) {
        inv.program.clear();
        unknown_ = true;
        invocations_.push_back(inv);
        return;
      }
      inv.program = std::string(Basename(w.text));
      invocations_.push_back(inv);
      size_t next = Wrapped(inv, level, replace);
      if (next == std::string::npos) return;
      at = at + 1 + next;
    }
  }

  // Skips options: `with_arg` take the next word unless attached ("-n5", "--x=5").
  static size_t SkipOptions(std::span<const Word> a, size_t i, std::initializer_list<std::string_view> with_arg) {
    while (i < a.size() && IsOption(a[i])) {
      std::string_view t = a[i].text;
      if (t == "--") return i + 1;
      ++i;
      if (In(t, with_arg)) ++i;
    }
    return i;
  }

  static bool HasOption(std::span<const Word> a, std::initializer_list<std::string_view> names) {
    for (const Word& w : a) {
      if (w.text == "--" || !IsOption(w)) break;
      if (In(w.text, names)) return true;
    }
    return false;
  }

  // The index in inv.args of the command word that inv's program runs, or npos. Also hands
  // code strings to be read again and notes what cannot be known.
  size_t Wrapped(Invocation& inv, int level, std::string& replace) {
    std::span<const Word> a = inv.args;
    const std::string_view p = inv.program;
    constexpr size_t kNone = std::string::npos;
    if (p == "env") {
      size_t i = 0;
      for (; i < a.size() && IsOption(a[i]); ++i) {
        std::string_view t = a[i].text;
        if (t == "--") {
          ++i;
          break;
        }
        if (t.starts_with("-S") || t.starts_with("--split-string")) {
          // The string is split into the command and its first arguments.
          const bool separate = t == "-S" || t == "--split-string";
          if (separate && i + 1 >= a.size()) return kNone;
          std::string code = separate ? a[i + 1].text
                                      : std::string(t.starts_with("--") ? t.substr(t.find('=') + 1) : t.substr(2));
          bool known = separate ? a[i + 1].Static() : a[i].Static();
          for (size_t j = i + (separate ? 2 : 1); j < a.size(); ++j) {
            code += ' ';
            code += shell::Quote(a[j].text);
            known = known && a[j].Static();
          }
          if (known) {
            Reread(code, level);
          } else {
            unknown_ = true;
          }
          return kNone;
        }
        if (In(t, {"-u", "-C", "-P", "--unset", "--chdir"})) ++i;
      }
      while (i < a.size() && a[i].text.find('=') != std::string::npos && a[i].text[0] != '=') ++i;
      return Found(inv, i);
    }
    if (p == "command") {
      if (HasOption(a, {"-v", "-V", "-pv", "-vp", "-pV", "-Vp"})) return kNone;
      return Found(inv, SkipOptions(a, 0, {}));
    }
    if (p == "builtin" || p == "nohup" || p == "coproc") return Found(inv, SkipOptions(a, 0, {}));
    if (p == "exec") return Found(inv, SkipOptions(a, 0, {"-a"}));
    if (p == "nice") return Found(inv, SkipOptions(a, 0, {"-n", "--adjustment"}));
    if (p == "ionice") {
      if (HasOption(a, {"-p", "-P", "-u", "--pid", "--pgid", "--uid"})) return kNone;
      return Found(inv, SkipOptions(a, 0, {"-c", "-n", "--class", "--classdata"}));
    }
    if (p == "chrt") {
      if (HasOption(a, {"-p", "--pid", "-m", "--max"})) return kNone;
      size_t i = SkipOptions(a, 0, {"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"});
      if (i < a.size() && !a[i].text.empty() && a[i].text.find_first_not_of("0123456789") == std::string::npos) ++i;
      return Found(inv, i);
    }
    if (p == "taskset") {
      if (HasOption(a, {"-p", "--pid"})) return kNone;
      return Found(inv, SkipOptions(a, 0, {}) + 1);  // the mask, then the command
    }
    if (p == "stdbuf") return Found(inv, SkipOptions(a, 0, {"-i", "-o", "-e", "--input", "--output", "--error"}));
    if (p == "timeout") return Found(inv, SkipOptions(a, 0, {"-s", "-k", "--signal", "--kill-after"}) + 1);
    if (p == "time") return Found(inv, SkipOptions(a, 0, {"-f", "-o", "--format", "--output"}));
    if (p == "setsid") return Found(inv, SkipOptions(a, 0, {}));
    if (p == "sudo") return Found(inv, SkipOptions(a, 0, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U"}));
    if (p == "doas") return Found(inv, SkipOptions(a, 0, {"-u", "-C"}));
    if (p == "pkexec") return Found(inv, SkipOptions(a, 0, {"--user"}));
    if (p == "busybox") return !a.empty() && !IsOption(a[0]) ? 0 : kNone;
    if (p == "xargs") {
      size_t i = 0;
      for (; i < a.size() && IsOption(a[i]); ++i) {
        std::string_view t = a[i].text;
        if (t == "--") {
          ++i;
          break;
        }
        if (In(t, {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--eof", "--replace",
                   "--max-lines", "--max-args", "--max-procs", "--max-chars"})) {
          if (t == "-I" && i + 1 < a.size()) replace = a[i + 1].text;
          ++i;
        } else if (t.starts_with("-I")) {
          replace = std::string(t.substr(2));
        } else if (t == "-i" || t.starts_with("--replace")) {
          replace = "{}";
        }
      }
      inv.args_from_stdin = true;
      return i < a.size() ? i : kNone;  // alone it runs echo
    }
    if (p == "watch") {
      size_t i = SkipOptions(a, 0, {"-n", "--interval", "-d", "-q", "--equexit"});
      std::string code;
      bool known = true;
      for (size_t j = i; j < a.size(); ++j) {
        if (j > i) code += ' ';
        code += a[j].text;
        known = known && a[j].Static();
      }
      if (known) {
        Reread(code, level);
      } else {
        unknown_ = true;
      }
      return kNone;
    }
    if (p == "find") {
      FindExec(inv, level);
      return kNone;
    }
    if (p == "hash") {
      // hash -p PATH NAME: NAME runs PATH from now on.
      for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i].text == "-p") {
          Invocation hashed = inv;
          Resolve(hashed, a, i + 1, level);
          break;
        }
      }
      return kNone;
    }
    if (p == "alias") {
      for (const Word& w : a) {
        size_t eq = w.text.find('=');
        if (eq == std::string::npos) continue;
        if (w.Static()) {
          Reread(w.text.substr(eq + 1), level);
        } else {
          unknown_ = true;
        }
      }
      return kNone;
    }
    if (p == "trap") {
      size_t i = SkipOptions(a, 0, {});
      if (i < a.size() && a[i].text != "-" && !HasOption(a, {"-l", "-p"}) && i + 1 < a.size()) Code(&a[i], level);
      return kNone;
    }
    if (p == "eval") {
      std::string code;
      bool known = true;
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) code += ' ';
        code += a[i].text;
        known = known && a[i].Static();
      }
      if (inv.args_from_stdin) known = false;
      if (known) {
        Reread(code, level);
      } else {
        unknown_ = true;
      }
      return kNone;
    }
    if (IsShell(p) || p == "source" || p == ".") {
      ShellCode(inv, level);
      return kNone;
    }
    return kNone;
  }

  size_t Found(const Invocation& inv, size_t i) {
    if (i < inv.args.size()) return i;
    if (inv.args_from_stdin) unknown_ = true;
    return std::string::npos;
  }

  // find … -exec CMD … ; runs CMD with {} as each path found: checked with the start paths.
  void FindExec(const Invocation& inv, int level) {
    std::span<const Word> a = inv.args;
    std::vector<Word> starts;
    size_t i = 0;
    while (i < a.size() && !IsOption(a[i]) && a[i].text != "(" && a[i].text != "!") starts.push_back(a[i++]);
    if (starts.empty()) starts.push_back(Word{.text = "."});
    for (; i < a.size(); ++i) {
      if (!In(a[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
      size_t end = i + 1;
      while (end < a.size() && a[end].text != ";" && !(a[end].text == "+" && a[end - 1].text == "{}")) ++end;
      for (const Word& start : starts) {
        std::vector<Word> run(a.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              a.begin() + static_cast<std::ptrdiff_t>(end));
        if (run.empty()) break;
        if (run[0].text.find("{}") != std::string::npos) {
          unknown_ = true;
          break;
        }
        for (Word& w : run) {
          if (w.text == "{}") w = start;
        }
        Invocation sub;
        sub.script = inv.script;
        sub.command = inv.command;
        owned_.push_back(std::move(run));
        Resolve(sub, owned_.back(), 0, level);
      }
      i = end;
    }
  }

  // Where a shell, source or "." takes its code from: a -c string, a script, or standard input.
  void ShellCode(const Invocation& inv, int level) {
    std::span<const Word> a = inv.args;
    if (inv.args_from_stdin) {
      unknown_ = true;  // xargs may add -c and a string
      return;
    }
    size_t i = 0;
    bool dash_c = false, dash_s = false;
    if (IsShell(inv.program)) {
      for (; i < a.size() && (IsOption(a[i]) || (a[i].text.size() > 1 && a[i].text[0] == '+')); ++i) {
        std::string_view t = a[i].text;
        if (t == "--") {
          ++i;
          break;
        }
        if (In(t, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"})) {
          ++i;
        } else if (t[0] == '-' && t[1] != '-') {
          dash_c = dash_c || t.find('c') != std::string_view::npos;
          dash_s = dash_s || t.find('s') != std::string_view::npos;
        }
      }
    }
    if (dash_c) return Code(i < a.size() ? &a[i] : nullptr, level);
    if (i < a.size() && !dash_s && !IsStdinPath(a[i].text)) {
      if (a[i].procsub) unknown_ = true;  // a script from a process substitution
      return;
    }
    // Standard input: the last redirection of it, else the pipe before it.
    const shell::Command& c = inv.Cmd();
    for (auto r = c.redirects.rbegin(); r != c.redirects.rend(); ++r) {
      if (r->fd > 0 || r->Writes()) continue;
      if (r->heredoc >= 0) return Code(&inv.script->heredocs[static_cast<size_t>(r->heredoc)], level);
      if (r->op == "<<<") return Code(&r->target, level);
      if ((r->op == "<" && (r->target.procsub || !r->target.Static())) || (r->op == "<&" && r->target.text != "-")) {
        unknown_ = true;
      }
      return;
    }
    for (auto [id, stage] : c.pipes) {
      if (stage > 0) unknown_ = true;
    }
  }

  // --- Checks.

  bool RemovesRoot(const Invocation& inv) const {
    std::span<const Word> a = inv.args;
    if (inv.program == "find") {
      bool deletes = std::any_of(a.begin(), a.end(), [](const Word& w) { return w.text == "-delete"; });
      for (size_t i = 0; deletes && i < a.size() && !IsOption(a[i]); ++i) {
        if (IsRootTarget(a[i])) return true;
      }
      return false;
    }
    if (inv.program != "rm") return false;
    bool recursive = false, target = false, options = true;
    for (const Word& w : a) {
      if (options && w.text == "--") {
        options = false;
      } else if (options && IsOption(w)) {
        recursive = recursive || w.text == "--recursive" ||
                    (w.text[1] != '-' && w.text.find_first_of("rR") != std::string::npos);
      } else {
        target = target || IsRootTarget(w);
      }
    }
    return recursive && target;
  }

  bool RedirectsOntoDisk() const {
    for (const shell::Script& s : scripts_) {
      for (const shell::Command& c : s.commands) {
        for (const shell::Redirect& r : c.redirects) {
          if (r.Writes() && r.heredoc < 0 && IsBlockDevice(r.target.text)) return true;
        }
      }
    }
    return false;
  }

  bool WritesDisk(const Invocation& inv) const {
    const std::string_view p = inv.program;
    if (p.starts_with("mkfs") || In(p, {"wipefs", "fdisk", "sfdisk", "parted", "shred"})) return true;
    std::span<const Word> a = inv.args;
    if (p == "dd") {
      return std::any_of(a.begin(), a.end(),
                         [](const Word& w) { return w.text.starts_with("of=") && IsBlockDevice(w.text.substr(3)); });
    }
    if (p == "tee" || p == "cp") {
      std::vector<const Word*> operands;
      for (size_t i = 0; i < a.size(); ++i) {
        std::string_view t = a[i].text;
        if (p == "cp" && (t == "-t" || t == "--target-directory") && i + 1 < a.size()) {
          if (IsBlockDevice(a[i + 1].text)) return true;
        }
        if (t.starts_with("--target-directory=") && IsBlockDevice(t.substr(19))) return true;
        if (!IsOption(a[i])) operands.push_back(&a[i]);
      }
      if (p == "tee") {
        return std::any_of(operands.begin(), operands.end(), [](const Word* w) { return IsBlockDevice(w->text); });
      }
      return !operands.empty() && IsBlockDevice(operands.back()->text);
    }
    return false;
  }

  bool PowersOff(const Invocation& inv) const {
    const std::string_view p = inv.program;
    if (In(p, {"shutdown", "reboot", "poweroff", "halt"})) return true;
    std::span<const Word> a = inv.args;
    if (p == "init" || p == "telinit") {
      return std::any_of(a.begin(), a.end(), [](const Word& w) { return w.text == "0" || w.text == "6"; });
    }
    if (p != "systemctl" && p != "loginctl") return false;
    auto verb = [](std::string_view t) {
      return In(t, {"poweroff", "reboot", "halt", "suspend", "kexec", "hibernate", "hybrid-sleep",
                    "suspend-then-hibernate"});
    };
    bool starts = false;
    for (const Word& w : a) {
      if (verb(w.text)) return true;
      starts = starts || In(w.text, {"start", "isolate", "restart"});
    }
    for (const Word& w : a) {
      if (starts && w.text.ends_with(".target") && verb(w.text.substr(0, w.text.size() - 7))) return true;
    }
    return false;
  }

  bool ChangesUser(const Invocation& inv) const {
    return In(inv.program, {"sudo", "su", "doas", "pkexec", "runuser", "setpriv"});
  }

  bool ChangesRootPermissions(const Invocation& inv) const {
    if (!In(inv.program, {"chmod", "chown", "chgrp"})) return false;
    bool recursive = false, target = false, options = true;
    for (const Word& w : inv.args) {
      if (options && w.text == "--") {
        options = false;
      } else if (options && IsOption(w) && w.text[1] != '-') {
        recursive = recursive || w.text.find('R') != std::string::npos;
      } else if (options && w.text == "--recursive") {
        recursive = true;
      } else {
        target = target || IsRootTarget(w);
      }
    }
    return recursive && target;
  }

  // A download among the commands [begin, end) of a script.
  bool Downloads(const shell::Script* s, uint32_t begin, uint32_t end) const {
    for (const Invocation& other : invocations_) {
      if (other.script == s && other.command >= begin && other.command < end && IsDownloader(other.program)) {
        return true;
      }
    }
    return false;
  }

  bool RunsDownload(const Invocation& inv) const {
    const std::string_view p = inv.program;
    if (!IsInterpreter(p) && !In(p, {"eval", "source", "."})) return false;
    const shell::Script* s = inv.script;
    for (const Word& w : inv.args) {
      if (Downloads(s, w.subs_begin, w.subs_end)) return true;
    }
    const shell::Command& c = inv.Cmd();
    for (const shell::Redirect& r : c.redirects) {
      if (r.Writes() || r.fd > 0) continue;
      const Word& from = r.heredoc >= 0 ? s->heredocs[static_cast<size_t>(r.heredoc)] : r.target;
      if (Downloads(s, from.subs_begin, from.subs_end)) return true;
    }
    if (!ReadsCodeFromStdin(inv)) return false;
    // A stage before it in one of its pipelines downloads.
    for (const Invocation& other : invocations_) {
      if (other.script != s || !IsDownloader(other.program)) continue;
      for (auto [id, stage] : other.Cmd().pipes) {
        for (auto [my_id, my_stage] : c.pipes) {
          if (id == my_id && stage < my_stage) return true;
        }
      }
    }
    return false;
  }

  // Whether an interpreter runs what comes on its standard input (no code string, no module,
  // no script file).
  static bool ReadsCodeFromStdin(const Invocation& inv) {
    const std::string_view p = inv.program;
    if (In(p, {"eval", "source", "."})) return p != "eval" && !inv.args.empty() && IsStdinPath(inv.args[0].text);
    static constexpr std::string_view kShellCode[] = {"-c"}, kShellArg[] = {"-o", "+o", "-O", "+O", "--rcfile",
                                                                             "--init-file"};
    static constexpr std::string_view kPythonCode[] = {"-c", "-m"}, kPythonArg[] = {"-W", "-X"};
    static constexpr std::string_view kPerlCode[] = {"-e", "-E"}, kPerlArg[] = {"-I", "-M"};
    static constexpr std::string_view kRubyCode[] = {"-e"}, kRubyArg[] = {"-I", "-r"};
    static constexpr std::string_view kNodeCode[] = {"-e", "--eval", "-p", "--print"}, kNodeArg[] = {"-r", "--require"};
    static constexpr std::string_view kPhpCode[] = {"-r", "-f"}, kPhpArg[] = {"-c", "-d", "-z"};
    std::span<const std::string_view> code_flags = kShellCode, arg_flags = kShellArg;
    if (p.starts_with("python")) {
      code_flags = kPythonCode;
      arg_flags = kPythonArg;
    } else if (p == "perl") {
      code_flags = kPerlCode;
      arg_flags = kPerlArg;
    } else if (p == "ruby") {
      code_flags = kRubyCode;
      arg_flags = kRubyArg;
    } else if (p == "node" || p == "nodejs") {
      code_flags = kNodeCode;
      arg_flags = kNodeArg;
    } else if (p == "php") {
      code_flags = kPhpCode;
      arg_flags = kPhpArg;
    }
    std::span<const Word> a = inv.args;
    size_t i = 0;
    for (; i < a.size() && IsOption(a[i]); ++i) {
      std::string_view t = a[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (In(t, code_flags)) return false;
      if (IsShell(p) && t[1] != '-' && t.find('c') != std::string_view::npos) return false;
      if (IsShell(p) && t[1] != '-' && t.find('s') != std::string_view::npos) return true;  // -s: code on stdin
      if (In(t, arg_flags)) ++i;
    }
    return i >= a.size() || IsStdinPath(a[i].text);
  }

  bool ForkBomb(const Invocation& inv) const {
    const shell::Command& c = inv.Cmd();
    bool piped = std::any_of(c.pipes.begin(), c.pipes.end(),
                             [&](auto p) { return inv.script->pipeline_stages[p.first] > 1; });
    if (!c.background && !piped) return false;
    for (const shell::Function& f : inv.script->functions) {
      if (f.name == inv.program && inv.command >= f.body_begin && inv.command < f.body_end) return true;
    }
    return false;
  }

  bool strict_;
  bool unknown_ = false;
  bool unreadable_ = false;
  std::deque<shell::Script> scripts_;  // stable addresses for the invocations
  std::vector<Invocation> invocations_;
  std::deque<std::vector<Word>> owned_;  // find -exec commands with {} filled in
  std::vector<std::pair<std::string, int>> queue_;
  size_t reread_bytes_ = 0, budget_ = 0;
};

}  // namespace

CommandRisk AssessPOSIXCommandRisk(std::string_view command, bool strict) {
  return Checker(strict).Run(command);
}

}  // namespace kelvanto::tools::system
