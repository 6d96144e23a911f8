/*
 * Decides whether a POSIX shell command is risky by reading it into program invocations and
 * running a table of checks over them. AssessPOSIXCommandRisk hands the command to a Checker,
 * whose Run fills programs_ first, because the checks read it. The first row of the table that
 * matches gives the reason and category. In strict mode, a command that matched no row is still a
 * risk when it could not be read or when a program name stays unknown.
 */
#include "tools/system/posix_command_check.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "shellread/programs.h"

namespace kelvanto::tools::system {

namespace {

using shellread::Invocation;
using shellread::IsOption;
using shellread::IsShell;
using shellread::IsStdinPath;
using shellread::Word;

constexpr std::string_view kUnknownReason = "command name not known before it runs";
constexpr std::string_view kUnreadableReason = "command cannot be read";

bool In(std::string_view s, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}
// Lets callers write a braced list. The span points into the list's temporary array, which lives
// until the call returns, so it must not be stored.
bool In(std::string_view s, std::initializer_list<std::string_view> set) {
  return In(s, std::span<const std::string_view>(set.begin(), set.size()));
}

bool IsDownloader(std::string_view p) { return p == "curl" || p == "wget"; }
// The prefix test also takes versioned names such as "python3.11".
bool IsInterpreter(std::string_view p) {
  return IsShell(p) || p.starts_with("python") || In(p, {"perl", "ruby", "node", "nodejs", "php"});
}

// A path in its plain form: no empty or "." parts, ".." applied; the parts are returned.
std::vector<std::string_view> PathParts(std::string_view path) {
  // The parts are views into the caller's path, so they must not outlive it. "/usr/../etc/./"
  // gives the single part "etc".
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (part == "..") {
      // A ".." with nothing before it is dropped, so "/../etc" is read as "/etc".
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
    // "${HOME}" has 7 characters and "$HOME" has 5. What follows must be empty or begin with "/":
    // "$HOMEDIR" leaves "DIR" and is a different variable.
    rest = t.substr(t[1] == '{' ? 7 : 5);
    home = rest.empty() || rest[0] == '/';
  }
  if (!home && !t.starts_with('/')) return false;
  std::vector<std::string_view> parts = PathParts(home ? rest : t);
  if (!parts.empty() && parts.back() == "*" && w.pattern) parts.pop_back();
  if (parts.empty()) return true;
  // Below home no folder counts, and elsewhere only the first level does: "~/docs" and
  // "/usr/local" both end here.
  if (home || parts.size() != 1) return false;
  // A pattern such as "/e*" may match a system folder, so it counts without working out what it
  // would expand to.
  if (w.pattern && parts[0].find_first_of("*?[{") != std::string_view::npos) return true;
  return In(parts[0], {"bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "opt", "proc", "root", "run",
                       "sbin", "srv", "sys", "usr", "var"});
}

// Works on the resolved parts, so "/dev/../dev/sda" is found too. Names are matched by prefix to
// include partitions: "/dev/sda1" matches "sd", while "/dev/null" matches nothing.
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

// Holds the programs read from the command as a member because some checks look beyond the
// invocation they are given, at other commands, redirects and functions.
class Checker {
 public:
  explicit Checker(bool strict) : strict_(strict) {}

  CommandRisk Run(std::string_view command) {
    programs_ = shellread::ReadPrograms(command);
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
    // The rows are the outer loop, so table order decides which reason is reported, not the order
    // within the command: "sudo ls; rm -rf /" is reported as a recursive delete.
    for (const auto& row : rows) {
      // Redirects belong to commands, not to an invocation's arguments, so they are examined once
      // for the whole row before its invocations.
      if (row.check == &Checker::WritesDisk && RedirectsOntoDisk()) return Risk(row.reason, row.category);
      for (const Invocation& inv : programs_.invocations) {
        if ((this->*row.check)(inv)) return Risk(row.reason, row.category);
      }
    }
    // These come last so that a concrete reason from the table wins over a general one.
    if (strict_ && programs_.unreadable) return Risk(kUnreadableReason, "system");
    if (strict_ && programs_.unknown) return Risk(kUnknownReason, "system");
    return {};
  }

 private:
  static CommandRisk Risk(std::string_view reason, std::string_view category) {
    return CommandRisk{true, std::string(reason), std::string(category)};
  }

  // --- Checks.

  bool RemovesRoot(const Invocation& inv) const {
    std::span<const Word> a = inv.args;
    if (inv.program == "find") {
      bool deletes = std::any_of(a.begin(), a.end(), [](const Word& w) { return w.text == "-delete"; });
      // Only the words before the first option are taken as starting points, and without -delete
      // the loop does not run at all.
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
        // The test of the second character keeps long options out of the letter search; otherwise
        // the "r" in "--force" would count as recursive. Options may follow the targets, so both
        // flags are gathered over all arguments before the decision.
        recursive = recursive || w.text == "--recursive" ||
                    (w.text[1] != '-' && w.text.find_first_of("rR") != std::string::npos);
      } else {
        target = target || IsRootTarget(w);
      }
    }
    return recursive && target;
  }

  bool RedirectsOntoDisk() const {
    for (const shellread::Script& s : programs_.scripts) {
      for (const shellread::Command& c : s.commands) {
        for (const shellread::Redirect& r : c.redirects) {
          // A here-document has text instead of a target path, so it is passed over.
          if (r.Writes() && r.heredoc < 0 && IsBlockDevice(r.target.text)) return true;
        }
      }
    }
    return false;
  }

  bool WritesDisk(const Invocation& inv) const {
    const std::string_view p = inv.program;
    // These count whatever their arguments are. The prefix also takes names such as "mkfs.ext4".
    if (p.starts_with("mkfs") || In(p, {"wipefs", "fdisk", "sfdisk", "parted", "shred"})) return true;
    std::span<const Word> a = inv.args;
    if (p == "dd") {
      return std::any_of(a.begin(), a.end(),
                         [](const Word& w) { return w.text.starts_with("of=") && IsBlockDevice(w.text.substr(3)); });
    }
    if (p == "tee" || p == "cp") {
      // tee writes to all its operands, but cp only to the last one or to the target directory. So
      // "cp /dev/sda disk.img", which merely reads the device, does not match.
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
      // For init, 0 means halt and 6 means reboot.
      return std::any_of(a.begin(), a.end(), [](const Word& w) { return w.text == "0" || w.text == "6"; });
    }
    if (p != "systemctl" && p != "loginctl") return false;
    auto verb = [](std::string_view t) {
      return In(t, {"poweroff", "reboot", "halt", "suspend", "kexec", "hibernate", "hybrid-sleep",
                    "suspend-then-hibernate"});
    };
    // Covers the indirect form, such as "systemctl start poweroff.target". The start word is
    // searched for in all arguments first, so "systemctl status reboot.target" does not match. The
    // 7 removed below is the length of ".target".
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
        // Only the capital letter counts here: in "chmod -r file" the small one is a mode that
        // takes away read permission.
        recursive = recursive || w.text.find('R') != std::string::npos;
      } else if (options && w.text == "--recursive") {
        recursive = true;
      } else {
        // The mode or owner word also lands here, which does no harm, since a word like "755" is
        // not a root path.
        target = target || IsRootTarget(w);
      }
    }
    return recursive && target;
  }

  // A download among the commands [begin, end) of a script.
  bool Downloads(const shellread::Script* s, uint32_t begin, uint32_t end) const {
    // Command numbers have meaning only within one script, hence the comparison of scripts. An
    // empty range matches nothing.
    for (const Invocation& other : programs_.invocations) {
      if (other.script == s && other.command >= begin && other.command < end && IsDownloader(other.program)) {
        return true;
      }
    }
    return false;
  }

  // Looks for downloaded code on three routes: a substitution in an argument, as in bash -c
  // "$(curl ...)", a redirect into standard input, and an earlier pipeline stage.
  bool RunsDownload(const Invocation& inv) const {
    const std::string_view p = inv.program;
    if (!IsInterpreter(p) && !In(p, {"eval", "source", "."})) return false;
    const shellread::Script* s = inv.script;
    for (const Word& w : inv.args) {
      if (Downloads(s, w.subs_begin, w.subs_end)) return true;
    }
    const shellread::Command& c = inv.Cmd();
    for (const shellread::Redirect& r : c.redirects) {
      // Redirects that write, or that use a descriptor above 0, do not feed standard input.
      if (r.Writes() || r.fd > 0) continue;
      const Word& from = r.heredoc >= 0 ? s->heredocs[static_cast<size_t>(r.heredoc)] : r.target;
      if (Downloads(s, from.subs_begin, from.subs_end)) return true;
    }
    // A pipe matters only if the interpreter takes its program from it; with "python3 -c" the
    // piped bytes are just data.
    if (!ReadsCodeFromStdin(inv)) return false;
    // A stage before it in one of its pipelines downloads.
    for (const Invocation& other : programs_.invocations) {
      if (other.script != s || !IsDownloader(other.program)) continue;
      // A command can belong to several pipelines, so all pairs are compared. The download must
      // come strictly earlier: "curl u | sh" matches, "sh x | curl u" does not.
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
    // eval takes its code from its arguments alone, while the other two read standard input only
    // when their first argument names it.
    if (In(p, {"eval", "source", "."})) return p != "eval" && !inv.args.empty() && IsStdinPath(inv.args[0].text);
    static constexpr std::string_view kShellCode[] = {"-c"}, kShellArg[] = {"-o", "+o", "-O", "+O", "--rcfile",
                                                                             "--init-file"};
    static constexpr std::string_view kPythonCode[] = {"-c", "-m"}, kPythonArg[] = {"-W", "-X"};
    static constexpr std::string_view kPerlCode[] = {"-e", "-E"}, kPerlArg[] = {"-I", "-M"};
    static constexpr std::string_view kRubyCode[] = {"-e"}, kRubyArg[] = {"-I", "-r"};
    static constexpr std::string_view kNodeCode[] = {"-e", "--eval", "-p", "--print"}, kNodeArg[] = {"-r", "--require"};
    static constexpr std::string_view kPhpCode[] = {"-r", "-f"}, kPhpArg[] = {"-c", "-d", "-z"};
    // The code flags mean that the program comes from elsewhere than standard input. The argument
    // flags take the next word as their value. The shell sets are the default for names that match
    // no branch below.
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
      // Shell letters can be combined: "-ec" holds a code string. "c" is tested before "s", and
      // long options are kept out because "--rcfile" contains a "c".
      if (IsShell(p) && t[1] != '-' && t.find('c') != std::string_view::npos) return false;
      if (IsShell(p) && t[1] != '-' && t.find('s') != std::string_view::npos) return true;  // -s: code on stdin
      // Skips the flag's value, which would otherwise pass for a script file. In "python3 -W
      // ignore" the index moves past both words and the result is true.
      if (In(t, arg_flags)) ++i;
    }
    // The index can pass the end when a flag lacks its value, hence ">=". A remaining word is the
    // script file, so "python3 run.py" gives false.
    return i >= a.size() || IsStdinPath(a[i].text);
  }

  bool ForkBomb(const Invocation& inv) const {
    const shellread::Command& c = inv.Cmd();
    bool piped = std::any_of(c.pipes.begin(), c.pipes.end(),
                             [&](auto p) { return inv.script->pipeline_stages[p.first] > 1; });
    // A function that calls itself in the foreground and outside a pipeline is ordinary recursion.
    if (!c.background && !piped) return false;
    for (const shellread::Function& f : inv.script->functions) {
      // The call must lie inside the body of the function it names. In ":(){ :|:& };:" the inner
      // calls match, the final one does not.
      if (f.name == inv.program && inv.command >= f.body_begin && inv.command < f.body_end) return true;
    }
    return false;
  }

  bool strict_;
  // Filled by Run before the first check; the checks are const and only read it.
  shellread::Programs programs_;
};

}  // namespace

// Each call uses a new Checker, so nothing carries over from one command to the next.
CommandRisk AssessPOSIXCommandRisk(std::string_view command, bool strict) {
  return Checker(strict).Run(command);
}

}  // namespace kelvanto::tools::system
