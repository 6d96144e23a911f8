#pragma once
// The programs a line of shell text starts, wherever they sit, found over the reader (see
// reader.h): each simple command's program, and the one that a wrapper it names runs (env,
// nice, timeout, xargs, find -exec, command, exec …). Code handed to a shell, eval, trap or
// alias is read again when it is written out. What is known only when the line runs (a
// command word made at run time, code from a variable or a pipe) is noted with what starts
// it; so is text that cannot be read.
//
//   shellread::Programs p = shellread::ReadPrograms("env A=1 nice -n5 sudo id");
//   p.invocations: env, nice, sudo, id
//
// Pure: safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shellread/reader.h"

namespace kelvanto::shellread {

// Where a piece of code runs, as seen from the text's own shell.
enum class Where {
  kText,   // the text itself
  kNow,    // code the text's own shell runs as it reaches it (eval, alias, source of a string)
  kLater,  // code the text's own shell runs later (trap)
  kApart,  // code a shell of its own runs (sh -c, env -S, watch)
};

// One program that a simple command starts: the command itself or one that a wrapper runs.
struct Invocation {
  const Script* script = nullptr;
  uint32_t command = 0;
  std::string program;  // the base name; empty when unknown
  std::string written;  // the command word after quote removal, a path as written
  std::span<const Word> args;  // into a script's words or Programs::owned
  bool args_from_stdin = false;  // under xargs: more arguments come from standard input
  // Named by a wrapper (env, command, exec, xargs, find -exec …) rather than as a command's
  // first word: the text's own functions and builtins cannot be it.
  bool wrapped = false;
  Where where = Where::kText;
  // What it runs besides itself. kOther: a wrapper or a runner of code, whose program or code
  // is read as invocations of their own, or noted unknown. kFile: a shell, source or "." that
  // runs a script file or code from a file on its input, which is not read here.
  enum class Runs { kItself, kOther, kFile } runs = Runs::kItself;

  const Command& Cmd() const { return script->commands[command]; }
};

struct Programs {
  std::deque<Script> scripts;  // the text first, then each piece of code read again
  std::vector<Invocation> invocations;
  std::deque<std::vector<Word>> owned;  // find -exec commands with {} filled in
  // A program or code known only when the line runs: the first such, as written
  // ("$h", "eval \"$x\""), and how many invocations came before it.
  bool unknown = false;
  std::string unknown_what;
  size_t unknown_at = 0;
  // A text that cannot be read whole (a syntax error, the depth limit, too much code).
  bool unreadable = false;
  std::string unreadable_why;
  size_t unreadable_at = 0;

  Programs() = default;
  Programs(Programs&&) = default;  // the deques keep every address the invocations hold
  Programs& operator=(Programs&&) = default;
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;
};

Programs ReadPrograms(std::string_view text);

bool IsShell(std::string_view program);
// A word that is an option: "-x", "--x".
bool IsOption(const Word& w);
// A path that names standard input.
bool IsStdinPath(std::string_view path);

}  // namespace kelvanto::shellread
