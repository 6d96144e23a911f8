// The reader's second half: lists, pipelines, compound commands, functions, simple
// commands and redirections, over the tokens of shell_lexer.cpp.
#include <array>
#include <cstdlib>

#include "shellread/reader_impl.h"

namespace kelvanto::shellread {

namespace detail {

namespace {

// ParseCommand checks the first token of a command against this table. A word listed here without
// a branch there, such as then or done, is an error at the start of a command, except ! and time,
// which are read as ordinary words. A new keyword needs both an entry and a branch.
constexpr std::array<std::string_view, 20> kReserved = {"if", "then", "elif", "else", "fi",    "while", "until",
                                                        "do", "done", "for",  "in",   "case",  "esac",  "select",
                                                        "!",  "{",    "}",    "time", "function", "[["};

}  // namespace

bool Reader::IsReserved(const Token& t, std::string_view word) {
  // The text has lost its quotes by now, so the flags must be checked too: 'if' in quotes has the
  // text if but is an ordinary word.
  return t.kind == Token::kWord && !t.word.quoted && !t.word.dynamic && t.word.text == word;
}

bool Reader::IsAnyReserved(const Token& t) {
  if (t.kind != Token::kWord || t.word.quoted || t.word.dynamic) return false;
  for (std::string_view r : kReserved) {
    if (t.word.text == r) return true;
  }
  return false;
}

bool Reader::IsOp(const Token& t, std::string_view op) { return t.kind == Token::kOp && t.op == op; }

bool Reader::IsRedirectOp(const Token& t) {
  if (t.kind != Token::kOp) return false;
  static constexpr std::string_view kRedirects[] = {"<<<", "<<-", "<<", "<>", "<&", "<",  ">>",
                                                    ">|",  ">&",  ">",  "&>>", "&>"};
  for (std::string_view r : kRedirects) {
    if (t.op == r) return true;
  }
  return false;
}

void Reader::SkipNewlines() {
  for (;;) {
    Token t = Next();
    if (t.kind != Token::kNewline) {
      // pending_ has room for one token, so no path may push back two without a Next() between
      // them.
      Push(std::move(t));
      return;
    }
  }
}

Token Reader::Expect(std::string_view reserved) {
  Token t = Next();
  if (!IsReserved(t, reserved)) Fail("expected " + std::string(reserved) + ", found " + Describe(t));
  return t;
}

void Reader::ParseList(std::initializer_list<std::string_view> stops, bool close_paren, bool end_ok) {
  for (;;) {
    Token t = Next();
    if (t.kind == Token::kNewline || IsOp(t, ";")) continue;
    // A case terminator stops any list, whatever the caller asked for. The stopping token is
    // pushed back, so it is the caller that accepts it (ParseCase) or reports it, as
    // Expect("then") does.
    bool stop = t.kind == Token::kOp && (t.op == ";;" || t.op == ";&" || t.op == ";;&");
    stop = stop || (close_paren && IsOp(t, ")"));
    for (std::string_view s : stops) stop = stop || IsReserved(t, s);
    if (stop) {
      Push(std::move(t));
      return;
    }
    if (t.kind == Token::kEnd) {
      if (end_ok) return;
      Fail("unexpected end of input");
    }
    Push(std::move(t));
    // The operator that decides about background comes after the commands, so both sizes are noted
    // first. In "{ a; b; } & c" the & marks a and b, and c stays in the foreground. Functions
    // defined in that range lose their unconditional flag.
    const uint32_t first = Size();
    const size_t first_function = sh_.out.functions.size();
    ParseAndOr();
    Token sep = Next();
    if (IsOp(sep, "&")) {
      for (uint32_t i = first; i < Size(); ++i) sh_.out.commands[i].background = true;
      for (size_t f = first_function; f < sh_.out.functions.size(); ++f) sh_.out.functions[f].unconditional = false;
    } else if (!IsOp(sep, ";") && sep.kind != Token::kNewline) {
      Push(std::move(sep));
      // ParseSimple takes every word it meets, so a plain word left here follows a compound
      // command, as in "(a) b". A reserved word may follow directly, as in "if { a; } then", and
      // goes round the loop to be matched against the stops.
      if (pending_->kind == Token::kWord && !IsAnyReserved(*pending_)) Fail("unexpected " + Describe(*pending_));
    }
  }
}

void Reader::ParseAndOr() {
  // Lists nest, so the flag is saved and put back: a group's own list starts afresh, and what
  // follows the group in the same pipeline still counts as coming after && or ||.
  const bool outer = after_and_or_;
  after_and_or_ = false;
  ParsePipeline();
  for (;;) {
    Token t = Next();
    if (!IsOp(t, "&&") && !IsOp(t, "||")) {
      Push(std::move(t));
      after_and_or_ = outer;
      return;
    }
    SkipNewlines();
    after_and_or_ = true;
    ParsePipeline();
  }
}

void Reader::ParsePipeline() {
  Token t = Next();
  if (IsReserved(t, "time")) {
    t = Next();
    if (t.kind == Token::kWord && !t.word.quoted && t.word.text == "-p") t = Next();
    // A bare "time" is complete in itself. Returning here keeps ParseCommand from failing for want
    // of a command, and no pipeline id is used up.
    if (t.kind == Token::kEnd || t.kind == Token::kNewline || IsOp(t, ";") || IsOp(t, "&")) {
      Push(std::move(t));
      return;
    }
  }
  while (IsReserved(t, "!")) t = Next();
  Push(std::move(t));
  // The id is the pipeline's index in pipeline_stages, and a lone command is a pipeline of one
  // stage. pipes_ acts as a stack that ParseSimple copies: in "a | { b | c; }" the outer id is 0
  // and the inner 1, so c gets (0,1), (1,1).
  const auto id = static_cast<uint32_t>(sh_.out.pipeline_stages.size());
  const size_t first_function = sh_.out.functions.size();
  sh_.out.pipeline_stages.push_back(1);
  for (uint32_t stage = 0;; ++stage) {
    pipes_.emplace_back(id, stage);
    sh_.out.pipeline_stages[id] = stage + 1;  // before the stage, which may stop reading
    ParseCommand();
    pipes_.pop_back();
    Token n = Next();
    if (!IsOp(n, "|") && !IsOp(n, "|&")) {
      Push(std::move(n));
      if (stage > 0) {
        for (size_t f = first_function; f < sh_.out.functions.size(); ++f) sh_.out.functions[f].unconditional = false;
      }
      return;
    }
    SkipNewlines();
  }
}

void Reader::ParseCommand() {
  Token t = Next();
  const uint32_t first = Size();
  if (IsOp(t, "(")) {
    DepthGuard guard(*this);
    // The raw character is examined, not the next token, because only "((" with nothing between
    // can open arithmetic; "( (" is two groups. This works because pos_ still stands right after
    // the first parenthesis.
    if (pos_ < src_.size() && src_[pos_] == '(') {
      ++pos_;
      // The word itself is thrown away. Reading it matters for the substitutions inside, whose
      // commands are recorded as they are met.
      Word scratch;
      if (!TryArithmetic(scratch)) {
        // "((a) )": a group inside a group.
        --pos_;
        ParseList({}, true, false);
        if (!IsOp(Next(), ")")) Fail("expected )");
      }
    } else {
      ParseList({}, true, false);
      if (!IsOp(Next(), ")")) Fail("expected )");
    }
    return ParseGroupRedirects(first);
  }
  // ParsePipeline has already taken a leading ! or time. One that still arrives here, as in "a |
  // time b", becomes the first word of a simple command.
  if (!IsAnyReserved(t) || IsReserved(t, "!") || IsReserved(t, "time")) {
    Push(std::move(t));
    return ParseSimple();
  }
  DepthGuard guard(*this);
  // This refers into t, so t must not be moved from below this point.
  const std::string& kw = t.word.text;
  if (kw == "{") {
    ParseList({"}"}, false, false);
    Expect("}");
  } else if (kw == "if") {
    ParseList({"then"}, false, false);
    Expect("then");
    ParseList({"elif", "else", "fi"}, false, false);
    for (;;) {
      Token n = Next();
      if (IsReserved(n, "fi")) break;
      if (IsReserved(n, "elif")) {
        ParseList({"then"}, false, false);
        Expect("then");
        ParseList({"elif", "else", "fi"}, false, false);
      } else if (IsReserved(n, "else")) {
        // With fi as the only reserved stop, a second else or an elif after else reaches
        // ParseCommand as a command word and is refused there.
        ParseList({"fi"}, false, false);
      } else {
        Fail("expected fi, found " + Describe(n));
      }
    }
  } else if (kw == "while" || kw == "until") {
    ParseList({"do"}, false, false);
    Expect("do");
    ParseList({"done"}, false, false);
    Expect("done");
  } else if (kw == "for" || kw == "select") {
    ParseFor();
  } else if (kw == "case") {
    ParseCase();
  } else if (kw == "[[") {
    // Operators and newlines are dropped here, so the < in "[[ x < y ]]" is not taken for a
    // redirection nor && for a list operator. A quoted "]]" is an operand and does not end the
    // expression.
    for (;;) {
      Token n = Next();
      if (n.kind == Token::kEnd) Fail("expected ]]");
      if (n.kind == Token::kWord && !n.word.quoted && n.word.text == "]]") break;
      if (n.kind == Token::kWord) sh_.out.conditional_words.push_back(std::move(n.word));
    }
  } else if (kw == "function") {
    Token name = Next();
    if (name.kind != Token::kWord) Fail("expected a function name");
    Token n = Next();
    if (IsOp(n, "(")) {
      if (!IsOp(Next(), ")")) Fail("expected )");
    } else {
      Push(std::move(n));
    }
    // No ParseGroupRedirects here: the ParseCommand call that reads the body has already taken the
    // redirections after it.
    return ParseFunctionBody(name.word.text);
  } else {
    Fail("unexpected " + kw);
  }
  ParseGroupRedirects(first);
}

void Reader::ParseFor() {
  Token n = Next();
  if (IsOp(n, "(")) {  // for ((…;…;…))
    if (pos_ >= src_.size() || src_[pos_] != '(') Fail("expected ((");
    ++pos_;
    Word scratch;
    if (!TryArithmetic(scratch)) Fail("expected ))");
  } else if (n.kind != Token::kWord) {
    Fail("expected a name after for");
  } else {
    SkipNewlines();
    Token in = Next();
    if (IsReserved(in, "in")) {
      // The loop words are not kept, but reading them records the commands in their substitutions:
      // "for f in $(ls)" yields ls. Reserved words count as plain words until a ; or newline, so
      // "for x in do; do" works.
      for (;;) {
        Token w = Next();
        if (w.kind == Token::kWord) continue;
        if (IsOp(w, ";") || w.kind == Token::kNewline) break;
        Fail("unexpected " + Describe(w));
      }
    } else {
      Push(std::move(in));
    }
  }
  SkipNewlines();
  Token semi = Next();
  if (!IsOp(semi, ";")) Push(std::move(semi));
  SkipNewlines();
  Token body = Next();
  // bash also takes a brace group in place of do and done.
  if (IsReserved(body, "{")) {
    ParseList({"}"}, false, false);
    Expect("}");
    return;
  }
  if (!IsReserved(body, "do")) Fail("expected do, found " + Describe(body));
  ParseList({"done"}, false, false);
  Expect("done");
}

void Reader::ParseCase() {
  if (Next().kind != Token::kWord) Fail("expected a word after case");
  SkipNewlines();
  Expect("in");
  for (;;) {
    SkipNewlines();
    Token t = Next();
    if (IsReserved(t, "esac")) return;
    // Past an opening parenthesis any word is a pattern, so "(esac)" can be matched although a
    // bare esac ends the statement.
    if (IsOp(t, "(")) t = Next();
    // Patterns: words separated by |, up to ).
    for (;;) {
      if (t.kind != Token::kWord) Fail("expected a pattern");
      Token n = Next();
      if (IsOp(n, ")")) break;
      if (!IsOp(n, "|")) Fail("expected ) after a pattern");
      t = Next();
    }
    ParseList({"esac"}, false, false);
    // The last clause may leave out its terminator. The three terminators are treated alike, since
    // the commands of all clauses are recorded whichever would run.
    Token end = Next();
    if (IsReserved(end, "esac")) return;
    if (end.kind != Token::kOp || (end.op != ";;" && end.op != ";&" && end.op != ";;&")) {
      Fail("expected ;; or esac");
    }
  }
}

void Reader::ParseFunctionBody(const std::string& name) {
  SkipNewlines();
  const uint32_t first = Size();
  // The definition's own nesting level is counted already: 1 in the text's own list.
  const bool unconditional = depth_ == 1 && !after_and_or_;
  ParseCommand();
  // The flag is provisional: ParsePipeline and ParseList clear it if a | or & turns up after the
  // definition. The entry is added after the body, so functions defined inside come earlier in the
  // vector.
  sh_.out.functions.push_back(Function{name, first, Size(), unconditional});
}

void Reader::ParseGroupRedirects(uint32_t first) {
  std::vector<Redirect> redirects;
  for (;;) {
    Token t = Next();
    int fd = -1;
    if (t.kind == Token::kWord && t.io_number) {
      fd = std::atoi(t.word.text.c_str());
      t = Next();
    }
    if (!IsRedirectOp(t)) {
      if (fd >= 0) Fail("expected a redirection");
      Push(std::move(t));
      break;
    }
    redirects.push_back(ParseRedirect(fd, t.op));
  }
  // The redirections go after those a command already has, so nested groups add theirs from the
  // inside out.
  for (uint32_t i = first; i < Size(); ++i) {
    auto& r = sh_.out.commands[i].redirects;
    r.insert(r.end(), redirects.begin(), redirects.end());
  }
}

Redirect Reader::ParseRedirect(int fd, const std::string& op) {
  Token target = Next();
  if (target.kind != Token::kWord) Fail("expected a word after " + op);
  Redirect r;
  r.fd = fd;
  r.op = op;
  r.target = std::move(target.word);
  if (op == "<<" || op == "<<-") {
    // The body starts on a later line, so an empty slot is reserved now and the body is queued. In
    // "cat <<A; cat <<-'B'" the slots are 0 and 1; the second strips tabs and, its delimiter being
    // quoted, does not expand.
    r.heredoc = static_cast<int>(sh_.out.heredocs.size());
    sh_.out.heredocs.emplace_back();
    pending_heredocs_.push_back(PendingHeredoc{r.heredoc, r.target.text, op == "<<-", !r.target.quoted});
  }
  return r;
}

void Reader::ParseSimple() {
  // The command is built locally and appended at the end, so commands from its substitutions get
  // lower indices, and an error halfway leaves no partial command behind.
  Command c;
  c.depth = depth_;
  c.pipes = pipes_;
  for (;;) {
    Token t = Next();
    if (t.kind == Token::kWord && t.io_number) {
      Token op = Next();
      if (!IsRedirectOp(op)) Fail("expected a redirection");
      c.redirects.push_back(ParseRedirect(std::atoi(t.word.text.c_str()), op.op));
    } else if (t.kind == Token::kWord) {
      // NAME=VALUE counts as an assignment only before the command word: in "b=2 cmd x=1", b=2 is
      // one and x=1 is an argument.
      if (c.words.empty() && t.assignment) {
        c.assignments.push_back(std::move(t.word));
      } else {
        c.words.push_back(std::move(t.word));
      }
    } else if (IsRedirectOp(t)) {
      c.redirects.push_back(ParseRedirect(-1, t.op));
    } else if (IsOp(t, "(") && c.words.size() == 1 && c.assignments.empty() && c.redirects.empty() &&
               c.words[0].Static()) {
      if (!IsOp(Next(), ")")) Fail("expected ) after a function name");
      DepthGuard guard(*this);
      // The half-built command is dropped here: a definition runs nothing, so only the body's
      // commands are recorded.
      return ParseFunctionBody(c.words[0].text);
    } else {
      Push(std::move(t));
      break;
    }
  }
  if (c.words.empty() && c.assignments.empty() && c.redirects.empty()) {
    // The loop above ends by pushing a token back, so pending_ is set here.
    Fail("expected a command, found " + Describe(*pending_));
  }
  sh_.out.commands.push_back(std::move(c));
}

}  // namespace detail

Script ReadScript(std::string_view text, int depth_limit) {
  // execve ends the text at a NUL: the shell never sees what follows.
  text = text.substr(0, text.find('\0'));
  Script out;
  // The step budget grows with the text: 100 bytes allow 64 * 100 + 4096 = 10496 steps. The
  // widening cast comes before the multiplication. Shared refers to out, so what was read before a
  // Stop is still there to return.
  detail::Shared shared{out, depth_limit, 64 * static_cast<int64_t>(text.size()) + 4096};
  try {
    detail::Reader reader(text, shared, 0);
    reader.ReadAll();
  } catch (const detail::Stop&) {
    out.complete = false;
  }
  return out;
}

std::string Quote(std::string_view word) {
  // Every word is quoted, plain and empty ones included. A single quote cannot stand inside single
  // quotes, so it closes them, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace kelvanto::shellread
