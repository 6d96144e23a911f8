// What a hook of the user's starts, read from its text the way the shell reads it: comments
// are no commands, a quoted word is one word, a command substitution is commands too. A hook
// is seen through only when every command it starts is one whose reading is known: git's own
// commands (whose settings the table judges), git-lfs, git-secrets and pre-commit (whose
// documentation lists what they read), the shell's builtins and text utilities that read no
// settings at all. Anything else it starts (a program of its own, a script found at run time,
// "$h", eval, an interpreter) may read any setting, and the hook's reach is unseen.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "repo/git.h"

namespace kelvanto::repo {

namespace {

struct Token {
  bool op = false;
  std::string text;     // a word without its quotes, or the operator
  bool literal = true;  // a word with no expansion in it
  std::string raw;      // the word as written
};

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of a construct opened at `i` (the index just past its opening), as the shell finds
// it: quotes and nested openings skipped. npos when it never closes.
size_t CloseOf(std::string_view s, size_t i, char open, char close) {
  int depth = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return end;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == open) {
      ++depth;
      ++i;
    } else if (c == close) {
      if (--depth == 0) return i;
      ++i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// Splits shell text into words and operators; the bodies of command substitutions go to
// `nested`. Returns what it cannot read ("" when it read it all).
std::string Tokenize(std::string_view s, std::vector<Token>& out, std::vector<std::string>& nested) {
  Token cur;
  bool in_word = false;
  auto flush = [&] {
    if (in_word) out.push_back(std::move(cur));
    cur = Token{};
    in_word = false;
  };
  auto word_char = [&](char c) {
    in_word = true;
    cur.text += c;
    cur.raw += c;
  };
  // "$..." at s[i]; returns the index past it, npos when it cannot be read.
  auto dollar = [&](size_t i) -> size_t {
    in_word = true;
    const bool old_literal = cur.literal;
    cur.literal = false;
    if (i + 1 >= s.size()) {
      cur.literal = old_literal;
      cur.text += '$';
      cur.raw += '$';
      return i + 1;
    }
    const char next = s[i + 1];
    size_t end = i + 2;
    if (next == '(' && i + 2 < s.size() && s[i + 2] == '(') {
      end = CloseOf(s, i + 3, '(', ')');
      if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ')') return std::string_view::npos;
      end += 2;
    } else if (next == '(') {
      const size_t close = CloseOf(s, i + 2, '(', ')');
      if (close == std::string_view::npos) return close;
      nested.emplace_back(s.substr(i + 2, close - i - 2));
      end = close + 1;
    } else if (next == '{') {
      const size_t close = CloseOf(s, i + 2, '{', '}');
      if (close == std::string_view::npos) return close;
      const std::string_view inner = s.substr(i + 2, close - i - 2);
      // A substitution inside a parameter's default is commands this reader does not follow.
      if (inner.find("$(") != std::string_view::npos || inner.find('`') != std::string_view::npos) {
        return std::string_view::npos;
      }
      end = close + 1;
    } else if (NameChar(next)) {
      while (end < s.size() && NameChar(s[end]) && !std::isdigit(static_cast<unsigned char>(next))) ++end;
    } else if (std::string_view("@*#?$!-").find(next) == std::string_view::npos) {
      // A "$" that starts no expansion is itself.
      cur.literal = old_literal;
      cur.text += '$';
      cur.raw += '$';
      return i + 1;
    }
    cur.raw += s.substr(i, end - i);
    return end;
  };
  auto backtick = [&](size_t i) -> size_t {
    size_t j = i + 1;
    while (j < s.size() && s[j] != '`') j += s[j] == '\\' ? 2 : 1;
    if (j >= s.size()) return std::string_view::npos;
    nested.emplace_back(s.substr(i + 1, j - i - 1));
    in_word = true;
    cur.literal = false;
    cur.raw += s.substr(i, j + 1 - i);
    return j + 1;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] != '\n') word_char(s[i + 1]);
      i += 2;
    } else if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return "an unclosed quote";
      in_word = true;
      cur.text += s.substr(i + 1, end - i - 1);
      cur.raw += s.substr(i, end + 1 - i);
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      cur.raw += '"';
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          cur.text += s[i + 1];
          cur.raw += s.substr(i, 2);
          i += 2;
        } else if (s[i] == '$') {
          i = dollar(i);
          if (i == std::string_view::npos) return "an expansion it cannot read";
        } else if (s[i] == '`') {
          i = backtick(i);
          if (i == std::string_view::npos) return "an unclosed command substitution";
        } else {
          cur.text += s[i];
          cur.raw += s[i];
          ++i;
        }
      }
      if (i >= s.size()) return "an unclosed quote";
      cur.raw += '"';
      ++i;
    } else if (c == '$') {
      i = dollar(i);
      if (i == std::string_view::npos) return "an expansion it cannot read";
    } else if (c == '`') {
      i = backtick(i);
      if (i == std::string_view::npos) return "an unclosed command substitution";
    } else if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      flush();
      ++i;
    } else if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>') {
      // A file descriptor's number written against its redirection ("2>&1") is no word.
      if ((c == '<' || c == '>') && in_word && cur.literal && !cur.text.empty() &&
          std::all_of(cur.text.begin(), cur.text.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
        cur = Token{};
        in_word = false;
      }
      flush();
      std::string op(1, c);
      if ((c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == '(') return "a process substitution";
      if (c == '<' && s.substr(i).starts_with("<<") && !s.substr(i).starts_with("<<<")) return "a here-document";
      for (std::string_view two : {";;", "&&", "||", ">>", ">&", "<&", "&>", ">|", "<<<", "|&", ";&"}) {
        if (s.substr(i).starts_with(two)) op = std::string(two);
      }
      i += op.size();
      out.push_back(Token{true, op, true, op});
    } else {
      word_char(c);
      ++i;
    }
  }
  flush();
  return {};
}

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

bool Assignment(const Token& t) {
  const size_t eq = t.raw.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  const std::string_view name = std::string_view(t.raw).substr(0, t.raw[eq - 1] == '+' ? eq - 1 : eq);
  return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), NameChar);
}

bool Reserved(std::string_view w) {
  for (std::string_view r : {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}", "esac"}) {
    if (w == r) return true;
  }
  return false;
}

class Reader {
 public:
  explicit Reader(ProgramReach& reach) : reach_(reach) {}

  void Read(std::string_view text, int depth) {
    if (depth > 8) return Unseen("commands nested too deep to read");
    std::vector<Token> tokens;
    std::vector<std::string> nested;
    if (std::string why = Tokenize(text, tokens, nested); !why.empty()) return Unseen(why);
    for (const std::string& inner : nested) Read(inner, depth + 1);
    Commands(tokens, depth);
  }

 private:
  void Unseen(std::string what) {
    if (reach_.unseen.empty()) reach_.unseen = std::move(what);
  }

  // Groups the tokens into simple commands, past the shell's keywords, case patterns,
  // assignments and redirections.
  void Commands(const std::vector<Token>& tokens, int depth) {
    enum class State { kNormal, kCaseWord, kCasePattern, kForWords, kArray, kTest } state = State::kNormal;
    std::vector<Token> cmd;
    bool redirect = false, after_assignment = false, function_close = false;
    auto finish = [&] {
      if (!cmd.empty()) Command(cmd, depth);
      cmd.clear();
    };
    for (const Token& t : tokens) {
      const bool was_assignment = after_assignment;
      after_assignment = false;
      if (t.op) {
        if (state == State::kArray) {
          if (t.text == ")") state = State::kNormal;
          continue;
        }
        if (state == State::kCasePattern) {
          if (t.text == ")") state = State::kNormal;
          continue;
        }
        if (state == State::kCaseWord || state == State::kForWords || state == State::kTest) continue;
        if (t.text[0] == '<' || t.text[0] == '>' || t.text == "&>") {
          redirect = true;
          continue;
        }
        if (t.text == "(" && was_assignment) {
          state = State::kArray;
          continue;
        }
        if (t.text == "(" && cmd.size() == 1 && cmd[0].literal) {
          functions_.push_back(cmd[0].text);
          cmd.clear();
          function_close = true;
          continue;
        }
        if (t.text == ")" && function_close) {
          function_close = false;
          continue;
        }
        finish();
        if (t.text == ";;" || t.text == ";&") state = State::kCasePattern;
        continue;
      }
      if (redirect) {
        redirect = false;
        continue;
      }
      switch (state) {
        case State::kArray:
          continue;
        case State::kCasePattern:
          if (t.literal && t.text == "esac") state = State::kNormal;
          continue;
        case State::kCaseWord:
          if (t.literal && t.text == "in") state = State::kCasePattern;
          continue;
        case State::kForWords:
          if (t.literal && t.text == "do") state = State::kNormal;
          continue;
        case State::kTest:
          if (t.literal && t.text == "]]") state = State::kNormal;
          continue;
        case State::kNormal:
          break;
      }
      if (cmd.empty()) {
        if (t.literal && Reserved(t.text)) continue;
        if (t.literal && t.text == "case") {
          state = State::kCaseWord;
          continue;
        }
        if (t.literal && (t.text == "for" || t.text == "select")) {
          state = State::kForWords;
          continue;
        }
        if (t.literal && t.text == "[[") {
          state = State::kTest;
          continue;
        }
        if (Assignment(t)) {
          after_assignment = t.raw.ends_with('=');
          continue;
        }
      }
      cmd.push_back(t);
    }
    finish();
  }

  void Command(const std::vector<Token>& cmd, int depth) {
    size_t k = 0;
    // Words that run the rest as the command.
    while (k < cmd.size() && cmd[k].literal &&
           (cmd[k].text == "exec" || cmd[k].text == "builtin" || cmd[k].text == "command" || cmd[k].text == "time")) {
      // `command -v` only looks a name up.
      if (cmd[k].text == "command" && k + 1 < cmd.size() && (cmd[k + 1].text == "-v" || cmd[k + 1].text == "-V")) {
        return;
      }
      ++k;
      while (k < cmd.size() && cmd[k].literal && cmd[k].text == "-p") ++k;
    }
    if (k >= cmd.size()) return;
    const Token& w = cmd[k];
    if (!w.literal) return Unseen(w.raw);
    const std::string& name = w.text;
    if (name.find('/') != std::string::npos) return Unseen(name);
    if (std::find(functions_.begin(), functions_.end(), name) != functions_.end()) return;
    if (In(kReadsNoSetting, name)) return;
    if (name == "git-lfs" || name == "git-secrets") {
      reach_.known.insert(name);
      return;
    }
    if (name == "pre-commit") return PreCommit(cmd, k + 1);
    if (name == "git") return Git(cmd, k + 1);
    // trap's first argument is commands, run later.
    if (name == "trap" && k + 1 < cmd.size()) {
      if (!cmd[k + 1].literal) return Unseen(cmd[k + 1].raw);
      return Read(cmd[k + 1].text, depth + 1);
    }
    Unseen(name);
  }

  void Git(const std::vector<Token>& cmd, size_t k) {
    while (k < cmd.size() && cmd[k].literal && cmd[k].text.starts_with("-")) {
      const std::string& o = cmd[k].text;
      k += (o == "-c" || o == "-C" || o == "--git-dir" || o == "--work-tree" || o == "--namespace") ? 2 : 1;
    }
    if (k >= cmd.size()) return;
    if (!cmd[k].literal) return Unseen("git " + cmd[k].raw);
    const std::string& sub = cmd[k].text;
    if (sub == "lfs" || sub == "secrets") {
      reach_.known.insert("git-" + sub);
    } else if (sub == "config") {
      Config(cmd, k + 1);
    } else if (!In(kGitCommands, sub)) {
      Unseen("git " + sub);
    }
  }

  // `git config <key>` reads the key's section; a listing reads every setting.
  void Config(const std::vector<Token>& cmd, size_t k) {
    static constexpr std::string_view kFlags[] = {
        "--get", "--get-all", "--bool", "--int", "--bool-or-int", "--path", "--expiry-date", "-z", "--null", "--local",
        "--global", "--system", "--worktree", "--includes", "--no-includes", "--add", "--replace-all", "--unset",
        "--unset-all"};
    for (; k < cmd.size(); ++k) {
      const Token& a = cmd[k];
      if (!a.literal) return Unseen("git config " + a.raw);
      const std::string& o = a.text;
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
  }

  // pre-commit run by name: its configuration is the folder's own unless named.
  void PreCommit(const std::vector<Token>& cmd, size_t k) {
    reach_.known.insert("pre-commit");
    std::string config = ".pre-commit-config.yaml";
    for (; k < cmd.size(); ++k) {
      // An argument made at run time may name any configuration.
      if (!cmd[k].literal) return Unseen("pre-commit " + cmd[k].raw);
      const std::string& a = cmd[k].text;
      if (a.starts_with("--config=")) {
        config = a.substr(9);
      } else if ((a == "-c" || a == "--config") && k + 1 < cmd.size()) {
        if (!cmd[k + 1].literal) return Unseen("pre-commit " + cmd[k + 1].raw);
        config = cmd[++k].text;
      }
    }
    reach_.precommit_config = config;
  }

  ProgramReach& reach_;
  std::vector<std::string> functions_;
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
  std::vector<Token> python, args;
  std::vector<std::string> nested;
  if (!Tokenize(std::string_view(lines[0]).substr(15), python, nested).empty() || python.size() != 1 ||
      !python[0].literal || !Tokenize(std::string_view(lines[1]).substr(6, lines[1].size() - 7), args, nested).empty() ||
      !nested.empty() || args.empty() || args[0].text != "hook-impl") {
    return std::nullopt;
  }
  std::string config = ".pre-commit-config.yaml";
  for (size_t i = 1; i < args.size(); ++i) {
    const Token& a = args[i];
    if (a.op || !a.literal) return std::nullopt;
    if (a.text.starts_with("--config=")) {
      config = a.text.substr(9);
    } else if (!a.text.starts_with("--hook-type=") && a.text != "--skip-on-missing-config") {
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
  Reader(reach).Read(text, 0);
  return reach;
}

StartedProgram UserHook(std::string path, std::string name, std::string text) {
  StartedProgram p{"the user's hook " + path, std::move(text), std::move(name), {}};
  p.reach = ReachOfHook(p.text);
  return p;
}

}  // namespace kelvanto::repo
