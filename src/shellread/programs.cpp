/*
 * Lists the programs that shell text would run, following each command through wrappers such as
 * sudo, env or xargs to what stands behind them. Run reads the first text, then works through a
 * queue that grows as code turns up in strings, here-documents and aliases. Read checks each
 * command for code hidden in values and passes it to Resolve, which takes turns with Wrapped until
 * no further command word is found. Everything collects in one Programs, whose unknown and
 * unreadable marks keep the first spot where the listing could not be complete.
 */
#include "shellread/programs.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace kelvanto::shellread {

namespace {

// Code handed to a shell or eval is read again, this many times inside each other at most.
constexpr int kMaxRereads = 8;

bool In(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string_view Basename(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

// Builds text for messages. A word stays bare when it is Static, not empty and free of blanks,
// double quotes and backslashes; other words go through Quote so that their borders stay visible.
std::string Joined(std::string_view program, std::span<const Word> words) {
  std::string out(program);
  for (const Word& w : words) {
    out += ' ';
    out += w.Static() && !w.text.empty() && w.text.find_first_of(" \t\n\"\\") == std::string::npos ? w.text
                                                                                                  : base::Quote(w.text);
  }
  return out;
}

struct Pending {
  std::string text;
  int level;
  Where where;
};

class Finder {
 public:
  explicit Finder(Programs& out) : out_(out) {}

  void Run(std::string_view text) {
    // Caps the bytes taken up again by Reread: 100 bytes of text allow 16 * 100 + 4096 = 5696. The
    // first text is not counted.
    budget_ = 16 * text.size() + 4096;
    Read(std::string(text), 0, Where::kText);
    // An index and not an iterator, since entries pushed during the loop would invalidate an
    // iterator and have to be visited too.
    for (size_t i = 0; i < queue_.size(); ++i) {
      Pending p = queue_[i];  // a copy: reading adds to the queue
      Read(p.text, p.level, p.where);
    }
  }

 private:
  // Keeps the first case and drops later ones. unknown_at is the number of invocations recorded so
  // far; Resolve records a command before it looks into it, so a command that hides its code is
  // already included in that number.
  void Unknown(std::string what) {
    if (out_.unknown) return;
    out_.unknown = true;
    out_.unknown_what = std::move(what);
    out_.unknown_at = out_.invocations.size();
  }
  void Unreadable(std::string why) {
    if (out_.unreadable) return;
    out_.unreadable = true;
    out_.unreadable_why = std::move(why);
    out_.unreadable_at = out_.invocations.size();
  }

  // The first text has level 0, so code up to level 8 is read and level 9 is refused. An
  // incomplete script is marked, yet the commands it did yield are still walked.
  void Read(const std::string& text, int level, Where where) {
    if (level > kMaxRereads) return Unreadable("code inside code nested too deeply");
    out_.scripts.push_back(ReadScript(text));
    const Script& s = out_.scripts.back();
    if (!s.complete) Unreadable(s.error);
    for (uint32_t i = 0; i < s.commands.size(); ++i) {
      NoteHiddenCode(s.commands[i]);
      Invocation base;
      // Points into out_.scripts, as do the argument spans, so an entry must keep its address
      // while later texts are added.
      base.script = &s;
      base.command = i;
      base.where = where;
      Resolve(base, s.commands[i].words, 0, level);
    }
  }

  // Text that the shell runs later as code although it sits in a value: a prompt expansion
  // (${x@P}), or a variable whose value holds a command substitution, which arithmetic on it
  // (an array index) or a prompt (PS4, PROMPT_COMMAND) would run. A sourced start-up file
  // (BASH_ENV, ENV) from a process substitution is code from the line too.
  void NoteHiddenCode(const Command& c) {
    // With PS4='$(id)' the quoted text is stored and may run later, so it is reported. With
    // x=$(id) the word is dynamic and the command runs at once; the reader has already recorded it
    // as a command of its own.
    auto value = [&](const Word& w) {
      size_t eq = w.text.find('=');
      if (eq == std::string::npos) return;
      std::string_view v = std::string_view(w.text).substr(eq + 1);
      std::string_view name = std::string_view(w.text).substr(0, eq);
      if (w.Static() && (v.find("$(") != std::string_view::npos || v.find('`') != std::string_view::npos)) {
        Unknown("code kept in the value of " + std::string(name));
      }
      if ((name == "BASH_ENV" || name == "ENV") && w.procsub) Unknown("a start-up file from " + base::Quote(v));
    };
    for (const Word& w : c.assignments) value(w);
    // Arguments of these builtins assign like leading NAME=value words, so they get the same
    // check.
    const bool declares = !c.words.empty() && In(c.words[0].text, {"export", "declare", "typeset", "local", "readonly"});
    for (size_t i = 0; i < c.words.size(); ++i) {
      if (c.words[i].dynamic && c.words[i].text.find("@P}") != std::string::npos) {
        Unknown("a prompt expansion " + base::Quote(c.words[i].text));
      }
      if (declares && i > 0) value(c.words[i]);
    }
  }

  // Each text once: find runs the same -exec code for every start path, and nested copies
  // would otherwise multiply. Past a budget of bytes the line counts as unreadable.
  void Reread(const std::string& text, int level, Where where) {
    // A repeated text returns before it is charged to the budget. The text alone is the key, so
    // the level and where of its first sighting stand.
    if (!seen_.insert(text).second) return;
    reread_bytes_ += text.size();
    if (reread_bytes_ > budget_) return Unreadable("more code inside code than is read");
    queue_.push_back(Pending{text, level + 1, where});
  }

  // Code that a shell, eval, trap or alias runs: read again when it is written out,
  // unknown otherwise.
  void Code(const Invocation& inv, const Word* w, int level, Where where) {
    if (w && w->Static()) {
      Reread(w->text, level, where);
    } else {
      Unknown(w ? inv.written + " " + base::Quote(w->text) : inv.written + " with no code");
    }
  }

  // The programs that words[at…] runs, wrappers unwrapped.
  void Resolve(Invocation inv, std::span<const Word> words, size_t at, int level, std::string replace = {}) {
    // Each round records one invocation and moves to the command it wraps. For sudo env A=1 ls,
    // sudo yields 0, so at becomes 1; env skips A=1 and yields 1, so at becomes 3, which is ls.
    for (;;) {
      if (at >= words.size()) {
        if (inv.args_from_stdin && !inv.program.empty() && inv.program != "xargs") {
          Unknown(inv.written + " with its command from its input");
        }
        return;
      }
      const Word& w = words[at];
      inv.args = words.subspan(at + 1);
      inv.written = w.text;
      inv.runs = Invocation::Runs::kItself;
      // The program cannot be named when its word is expanded, is a pattern, or holds the string
      // that xargs will replace. It is still recorded, with an empty program, and the walk ends
      // there.
      if (!w.Static() || w.pattern || (!replace.empty() && w.text.find(replace) != std::string::npos)) {
        inv.program.clear();
        out_.invocations.push_back(inv);
        Unknown(base::Quote(w.text));
        return;
      }
      inv.program = std::string(Basename(w.text));
      out_.invocations.push_back(inv);
      // An index, because Wrapped may append invocations through find or hash and a reference
      // could dangle. Recording first also puts the wrapper ahead of what it runs; runs is known
      // after that call and is copied back.
      const size_t self = out_.invocations.size() - 1;
      size_t next = Wrapped(inv, level, replace);
      if (inv.runs != Invocation::Runs::kItself) out_.invocations[self].runs = inv.runs;
      if (next == std::string::npos) return;
      at = at + 1 + next;
      inv.wrapped = true;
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

  // Looks at leading options and stops at the first other word, so the -v in command ls -v is not
  // taken for an option of command itself.
  static bool HasOption(std::span<const Word> a, std::initializer_list<std::string_view> names) {
    for (const Word& w : a) {
      if (w.text == "--" || !IsOption(w)) break;
      if (In(w.text, names)) return true;
    }
    return false;
  }

  // Code written out in words (eval's, watch's): read again when every word is known. Under
  // xargs, eval gets more words from standard input.
  void Words(const Invocation& inv, std::span<const Word> a, int level, Where where) {
    std::string code;
    bool known = !(inv.args_from_stdin && inv.program == "eval");
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) code += ' ';
      code += a[i].text;
      known = known && a[i].Static();
    }
    if (known) {
      Reread(code, level, where);
    } else {
      Unknown(Joined(inv.written, a));
    }
  }

  // The index in inv.args of the command word that inv's program runs, or npos; inv.runs
  // tells whether it runs another program or code at all. Also hands code strings to be read
  // again and notes what cannot be known.
  size_t Wrapped(Invocation& inv, int level, std::string& replace) {
    std::span<const Word> a = inv.args;
    const std::string_view p = inv.program;
    constexpr size_t kNone = std::string::npos;
    auto runs = [&](size_t i) {
      inv.runs = Invocation::Runs::kOther;
      return i;
    };
    if (p == "env") {
      inv.runs = Invocation::Runs::kOther;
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
          // The string comes from the next word for a bare -S, or from what is attached, after the
          // = in the long form. It is left unquoted because it is meant to be split; the words
          // after it go through Quote.
          std::string code = separate ? a[i + 1].text
                                      : std::string(t.starts_with("--") ? t.substr(t.find('=') + 1) : t.substr(2));
          bool known = separate ? a[i + 1].Static() : a[i].Static();
          for (size_t j = i + (separate ? 2 : 1); j < a.size(); ++j) {
            code += ' ';
            code += Quote(a[j].text);
            known = known && a[j].Static();
          }
          if (known) {
            Reread(code, level, Where::kApart);
          } else {
            Unknown(Joined(inv.written, a));
          }
          return kNone;
        }
        if (In(t, {"-u", "-C", "-P", "--unset", "--chdir"})) ++i;
      }
      while (i < a.size() && a[i].text.find('=') != std::string::npos && a[i].text[0] != '=') ++i;
      return Found(inv, i);
    }
    if (p == "command") {
      inv.runs = Invocation::Runs::kOther;
      // These forms look a name up and run nothing, so the walk ends here.
      if (HasOption(a, {"-v", "-V", "-pv", "-vp", "-pV", "-Vp"})) return kNone;
      return Found(inv, SkipOptions(a, 0, {}));
    }
    if (p == "builtin" || p == "nohup" || p == "coproc") return runs(Found(inv, SkipOptions(a, 0, {})));
    if (p == "exec") return runs(Found(inv, SkipOptions(a, 0, {"-a"})));
    if (p == "nice") return runs(Found(inv, SkipOptions(a, 0, {"-n", "--adjustment"})));
    if (p == "ionice") {
      inv.runs = Invocation::Runs::kOther;
      if (HasOption(a, {"-p", "-P", "-u", "--pid", "--pgid", "--uid"})) return kNone;
      return Found(inv, SkipOptions(a, 0, {"-c", "-n", "--class", "--classdata"}));
    }
    if (p == "chrt") {
      inv.runs = Invocation::Runs::kOther;
      if (HasOption(a, {"-p", "--pid", "-m", "--max"})) return kNone;
      size_t i = SkipOptions(a, 0, {"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"});
      // The priority may be absent, so a word is skipped just when it is all digits: chrt -f 10 ls
      // and chrt -o ls both arrive at ls.
      if (i < a.size() && !a[i].text.empty() && a[i].text.find_first_not_of("0123456789") == std::string::npos) ++i;
      return Found(inv, i);
    }
    if (p == "taskset") {
      inv.runs = Invocation::Runs::kOther;
      if (HasOption(a, {"-p", "--pid"})) return kNone;
      return Found(inv, SkipOptions(a, 0, {}) + 1);  // the mask, then the command
    }
    if (p == "stdbuf") return runs(Found(inv, SkipOptions(a, 0, {"-i", "-o", "-e", "--input", "--output", "--error"})));
    // The + 1 passes the duration. In timeout -k 5 10 ls the options end at index 2, and index 3
    // is ls.
    if (p == "timeout") return runs(Found(inv, SkipOptions(a, 0, {"-s", "-k", "--signal", "--kill-after"}) + 1));
    if (p == "time") return runs(Found(inv, SkipOptions(a, 0, {"-f", "-o", "--format", "--output"})));
    if (p == "setsid") return runs(Found(inv, SkipOptions(a, 0, {})));
    if (p == "sudo") {
      return runs(Found(inv, SkipOptions(a, 0, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U"})));
    }
    if (p == "doas") return runs(Found(inv, SkipOptions(a, 0, {"-u", "-C"})));
    if (p == "pkexec") return runs(Found(inv, SkipOptions(a, 0, {"--user"})));
    if (p == "busybox") return !a.empty() && !IsOption(a[0]) ? runs(0) : kNone;
    if (p == "xargs") {
      inv.runs = Invocation::Runs::kOther;
      size_t i = 0;
      for (; i < a.size() && IsOption(a[i]); ++i) {
        std::string_view t = a[i].text;
        if (t == "--") {
          ++i;
          break;
        }
        if (In(t, {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--eof", "--replace",
                   "--max-lines", "--max-args", "--max-procs", "--max-chars"})) {
          // The replacement string can stand for anything read from input, so a command word that
          // contains it later counts as unknown.
          if (t == "-I" && i + 1 < a.size()) replace = a[i + 1].text;
          ++i;
        } else if (t.starts_with("-I")) {
          replace = std::string(t.substr(2));
        } else if (t == "-i" || t.starts_with("--replace")) {
          replace = "{}";
        }
      }
      // Stays set while Resolve goes on, so a shell, an eval or a wrapper without a command
      // further along knows that input may add words to it.
      inv.args_from_stdin = true;
      return i < a.size() ? i : kNone;  // alone it runs echo
    }
    if (p == "watch") {
      inv.runs = Invocation::Runs::kOther;
      // The cap is needed because SkipOptions can go one past the end, which subspan does not
      // allow.
      Words(inv, a.subspan(std::min(a.size(), SkipOptions(a, 0, {"-n", "--interval", "-d", "-q", "--equexit"}))), level,
            Where::kApart);
      return kNone;
    }
    if (p == "find") {
      FindExec(inv, level);
      return kNone;
    }
    if (p == "hash") {
      // hash -p PATH NAME: NAME runs PATH from now on.
      for (size_t i = 0; i + 1 < a.size(); ++i) {
        // Only PATH is followed, on a copy, so what is learnt about it does not alter the record
        // of hash itself.
        if (a[i].text == "-p") {
          Invocation hashed = inv;
          hashed.wrapped = true;
          Resolve(hashed, a, i + 1, level);
          break;
        }
      }
      return kNone;
    }
    if (p == "alias") {
      inv.runs = Invocation::Runs::kOther;
      for (const Word& w : a) {
        size_t eq = w.text.find('=');
        if (eq == std::string::npos) continue;
        if (w.Static()) {
          Reread(w.text.substr(eq + 1), level, Where::kNow);
        } else {
          Unknown(inv.written + " " + base::Quote(w.text));
        }
      }
      return kNone;
    }
    if (p == "trap") {
      inv.runs = Invocation::Runs::kOther;
      size_t i = SkipOptions(a, 0, {});
      // Code needs a signal name after it: trap 'ls' EXIT has some, while a single word, or - as
      // in trap - INT, sets none.
      if (i < a.size() && a[i].text != "-" && !HasOption(a, {"-l", "-p"}) && i + 1 < a.size()) {
        Code(inv, &a[i], level, Where::kLater);
      }
      return kNone;
    }
    if (p == "eval") {
      inv.runs = Invocation::Runs::kOther;
      Words(inv, a, level, Where::kNow);
      return kNone;
    }
    if (IsShell(p) || p == "source" || p == ".") {
      inv.runs = Invocation::Runs::kOther;
      ShellCode(inv, level);
      return kNone;
    }
    return kNone;
  }

  // No command word ends the walk, but under xargs the input may still supply one, and that makes
  // it unknown.
  size_t Found(const Invocation& inv, size_t i) {
    if (i < inv.args.size()) return i;
    if (inv.args_from_stdin) Unknown(inv.written + " with its command from its input");
    return std::string::npos;
  }

  // find … -exec CMD … ; runs CMD with {} as each path found: read with the start paths.
  void FindExec(Invocation& inv, int level) {
    std::span<const Word> a = inv.args;
    std::vector<Word> starts;
    size_t i = 0;
    while (i < a.size() && !IsOption(a[i]) && a[i].text != "(" && a[i].text != "!") starts.push_back(a[i++]);
    if (starts.empty()) starts.push_back(Word{.text = "."});
    for (; i < a.size(); ++i) {
      if (!In(a[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
      inv.runs = Invocation::Runs::kOther;
      // The command ends at ; or at a + directly after {}. Any other + is an ordinary argument.
      size_t end = i + 1;
      while (end < a.size() && a[end].text != ";" && !(a[end].text == "+" && a[end - 1].text == "{}")) ++end;
      // One run for each start path: find a b -exec rm {} ; is recorded as rm a and rm b. A {}
      // inside a longer word is left as it is.
      for (const Word& start : starts) {
        std::vector<Word> run(a.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              a.begin() + static_cast<std::ptrdiff_t>(end));
        if (run.empty()) break;
        // The program would be whichever file is found. That holds for every start path, so one
        // report is enough.
        if (run[0].text.find("{}") != std::string::npos) {
          Unknown(inv.written + " " + a[i].text + " " + base::Quote(run[0].text));
          break;
        }
        for (Word& w : run) {
          if (w.text == "{}") w = start;
        }
        Invocation sub;
        sub.script = inv.script;
        sub.command = inv.command;
        sub.where = inv.where;
        sub.wrapped = true;
        // sub.args will point into these words after this function has returned, so they are
        // stored with the results and not left in the local vector.
        out_.owned.push_back(std::move(run));
        Resolve(sub, out_.owned.back(), 0, level);
      }
      // The loop's own step then passes the terminator, and a further -exec in the same find is
      // still seen.
      i = end;
    }
  }

  // Where a shell, source or "." takes its code from: a -c string, a script, or standard input.
  void ShellCode(Invocation& inv, int level) {
    std::span<const Word> a = inv.args;
    const bool own_shell = IsShell(inv.program);
    const Where where = own_shell ? Where::kApart : Where::kNow;
    if (inv.args_from_stdin) {
      Unknown(Joined("xargs " + inv.written, a));  // xargs may add -c and a string
      return;
    }
    size_t i = 0;
    bool dash_c = false, dash_s = false;
    if (own_shell) {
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
    // The code is the first word after all options, not the one right after -c: in bash -c -e ls
    // it is ls.
    if (dash_c) return Code(inv, i < a.size() ? &a[i] : nullptr, level, where);
    if (i < a.size() && !dash_s && !IsStdinPath(a[i].text)) {
      inv.runs = Invocation::Runs::kFile;
      if (a[i].procsub) Unknown(inv.written + " " + a[i].text);  // a script from a process substitution
      return;
    }
    // Standard input: the last redirection of it, else the pipe before it.
    const Command& c = inv.Cmd();
    // Goes backwards because the last redirection of standard input wins. Those on other
    // descriptors and those that write are passed over.
    for (auto r = c.redirects.rbegin(); r != c.redirects.rend(); ++r) {
      if (r->fd > 0 || r->Writes()) continue;
      if (r->heredoc >= 0) return Code(inv, &inv.script->heredocs[static_cast<size_t>(r->heredoc)], level, where);
      if (r->op == "<<<") return Code(inv, &r->target, level, where);
      // A process substitution, an expanded path or a duplicated descriptor hides where the code
      // comes from. A plain file path does not, nor does <&-, which closes the input.
      if ((r->op == "<" && (r->target.procsub || !r->target.Static())) || (r->op == "<&" && r->target.text != "-")) {
        Unknown(inv.written + " " + r->op + " " + base::Quote(r->target.text));
      }
      inv.runs = Invocation::Runs::kFile;
      return;
    }
    // Stage 0 heads its pipeline and has nothing before it to read. In cat f | sh the shell stands
    // at a later stage, so its code is whatever cat prints.
    for (auto [id, stage] : c.pipes) {
      if (stage > 0) Unknown(inv.written + " reading code from a pipe");
    }
    // Without a pipe, the input the line itself was given.
    inv.runs = Invocation::Runs::kFile;
  }

  Programs& out_;
  std::vector<Pending> queue_;
  std::unordered_set<std::string> seen_;
  size_t reread_bytes_ = 0, budget_ = 0;
};

}  // namespace

bool IsShell(std::string_view p) { return In(p, {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "rbash"}); }
// A lone - is no option, as it commonly names standard input. -- does count, so callers test for
// it separately.
bool IsOption(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }
bool IsStdinPath(std::string_view t) { return In(t, {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}); }

// The Finder keeps a reference to out and is gone before out is returned. Invocations in the
// result hold pointers into its scripts, so they are usable just as long as those scripts are.
Programs ReadPrograms(std::string_view text) {
  Programs out;
  Finder(out).Run(text);
  return out;
}

}  // namespace kelvanto::shellread
