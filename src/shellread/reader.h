#pragma once
// Reads a POSIX shell command line the way bash splits it, without running or expanding
// anything but quotes and backslashes, and yields its simple commands with their words.
// The command check uses it to see which programs a line runs, wherever they sit: after an
// operator or keyword, inside a group, a command or process substitution, or a function.
//
//   shellread::Script s = shellread::ReadScript("if true; then \"sudo\" id; fi | cat");
//   s.commands[0].words[0].text == "true"; s.commands[1].words[0].text == "sudo"
//
// A pure module: no state outside the returned value; safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanto::shellread {

// How deep groups, compound commands and substitutions may nest before reading stops.
inline constexpr int kMaxDepth = 32;

struct Word {
  std::string text;     // after quote removal; expansions and substitutions kept as written
  bool dynamic = false;  // holds a parameter expansion, arithmetic, or a command or process substitution
  bool pattern = false;  // holds an unquoted glob (* ? [) or brace expansion ({…})
  bool tilde = false;    // begins with an unquoted ~
  bool quoted = false;   // some part of it was quoted or escaped
  bool procsub = false;  // holds a process substitution <( ) or >( )
  // The commands read from this word's substitutions: commands[subs_begin, subs_end).
  uint32_t subs_begin = 0, subs_end = 0;

  bool Static() const { return !dynamic; }
  bool HasSubs() const { return subs_end > subs_begin; }
};

struct Redirect {
  int fd = -1;      // the number written before the operator; -1 when none
  std::string op;   // < > >> >| <> <& >& &> &>> << <<- <<<
  Word target;      // the path, descriptor or here-string; the delimiter of a here-document
  int heredoc = -1;  // a here-document's body: Script::heredocs[heredoc]

  bool Writes() const { return op != "<" && op != "<&" && op != "<<" && op != "<<-" && op != "<<<"; }
};

struct Command {
  std::vector<Word> assignments;  // NAME=VALUE words before the command word
  std::vector<Word> words;        // the command word first; empty for a command of assignments only
  std::vector<Redirect> redirects;  // its own, then those of every group around it
  // Every pipeline around it, outermost first: (pipeline id, stage). A group that is a stage
  // passes its stage on to the commands inside it.
  std::vector<std::pair<uint32_t, uint32_t>> pipes;
  bool background = false;  // runs without being waited for (&)
  int depth = 0;
};

struct Function {
  std::string name;
  uint32_t body_begin = 0, body_end = 0;  // the commands of its body
  // Defined whenever the text runs past it: in the text's own list, not inside a compound
  // command, group, substitution or another function, not after && or ||, not in a pipeline
  // or in the background (both run it in a subshell).
  bool unconditional = false;
};

struct Script {
  std::vector<Command> commands;
  std::vector<Function> functions;
  std::vector<Word> heredocs;             // bodies of here-documents, as a here-string would be
  // The words of every [[ … ]] expression, which the shell evaluates itself: an arithmetic
  // operand or a variable name may hold code in a subscript.
  std::vector<Word> conditional_words;
  std::vector<uint32_t> pipeline_stages;  // stage count of each pipeline id
  bool complete = true;  // false: a syntax error, an unterminated quote or group, or the depth limit
  std::string error;     // why reading stopped; empty when complete
  int max_depth = 0;     // the deepest nesting reached (never above the limit)
};

// The commands of `text`. Reading stops at the first error: the commands before it stay.
Script ReadScript(std::string_view text, int depth_limit = kMaxDepth);

// `word` in single quotes where it needs them, so that reading it back gives the same text.
std::string Quote(std::string_view word);

}  // namespace kelvanto::shellread
