// The reader's first half: words (quotes, escapes, expansions, substitutions read
// recursively), operators, and here-document bodies.
#include <algorithm>

#include "base/text.h"
#include "shellread/reader_impl.h"

namespace kelvanto::shellread::detail {

namespace {

// NAME=… or NAME+=… or NAME[…]=…, the name unquoted.
bool IsAssignment(std::string_view text) {
  // Works on source text, so a quote or backslash in the name makes it fail. For a[1]+=x the name
  // ends at i = 1, the ] moves i to 4 and the + to 5, where the = decides; nothing after the = is
  // looked at.
  if (text.empty() || !IsNameStart(text[0])) return false;
  size_t i = 1;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  if (i < text.size() && text[i] == '[') {
    size_t close = text.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < text.size() && text[i] == '+') ++i;
  return i < text.size() && text[i] == '=';
}

}  // namespace

void Reader::ReadAll() {
  ParseList({}, /*close_paren=*/false, /*end_ok=*/true);
  Token t = Next();
  if (t.kind != Token::kEnd) Fail("unexpected " + Describe(t));
}

// Runs on an inner Reader whose source is the body alone. Quote characters are plain text here,
// and a backslash goes away before $, a backquote or another backslash: \$x gives the text $x,
// while \n keeps both characters.
void Reader::ReadHeredocBody(Word& w) {
  w.subs_begin = Size();
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '\\' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == '$' || src_[pos_ + 1] == '`' || src_[pos_ + 1] == '\\')) {
      w.text += src_[pos_ + 1];
      pos_ += 2;
    } else if (c == '$') {
      ReadDollar(w, true);
    } else if (c == '`') {
      ReadBackquote(w, true);
    } else {
      w.text += c;
      ++pos_;
    }
    Tick();
  }
  w.subs_end = Size();
}

// Does not return: callers go on to use a position they have just tested, without an else. The
// first error is kept, so a later one cannot hide the original reason.
void Reader::Fail(std::string why) {
  if (sh_.out.error.empty()) sh_.out.error = std::move(why);
  throw Stop{};
}

void Reader::Tick(int64_t n) {
  sh_.steps_left -= n;
  if (sh_.steps_left < 0) Fail("command too complex to read");
}

// Counts nesting for as long as the guard lives. With a limit of 3, the guard that makes depth_ 4
// fails before max_depth is raised.
Reader::DepthGuard::DepthGuard(Reader& reader) : r(reader) {
  if (++r.depth_ > r.sh_.limit) r.Fail("nested too deeply");
  if (r.depth_ > r.sh_.out.max_depth) r.sh_.out.max_depth = r.depth_;
}

Reader::DepthGuard::~DepthGuard() { --r.depth_; }

std::string Reader::Describe(const Token& t) {
  switch (t.kind) {
    case Token::kWord: return "word " + t.word.text;
    case Token::kOp: return "operator " + t.op;
    case Token::kNewline: return "newline";
    case Token::kEnd: return "end of input";
  }
  return "token";
}

// A token given back by Push comes out before anything new is lexed, so Lex starts with pending_
// empty. A list nested in a word therefore cannot pick up a token meant for the list around it.
Token Reader::Next() {
  if (pending_) {
    Token t = std::move(*pending_);
    pending_.reset();
    return t;
  }
  return Lex();
}

void Reader::Push(Token t) { pending_ = std::move(t); }

Token Reader::Lex() {
  for (;;) {
    while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    if (pos_ + 1 < src_.size() && src_[pos_] == '\\' && src_[pos_ + 1] == '\n') {
      pos_ += 2;
      continue;
    }
    // A # opens a comment at the start of a token; inside a word ReadWord keeps it, so a#b is one
    // word. The newline stays unread, because reading it is what triggers the here-document
    // bodies.
    if (pos_ < src_.size() && src_[pos_] == '#') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    }
    break;
  }
  Tick();
  Token t;
  if (pos_ >= src_.size()) return t;
  char c = src_[pos_];
  if (c == '\n') {
    ++pos_;
    ReadPendingHeredocs();
    t.kind = Token::kNewline;
    return t;
  }
  // The first match wins, so a longer operator must stand before its own prefixes: with ; in
  // front, ;;& would come out as three tokens. Each character that op_start accepts also has an
  // entry of its own, so the search finds something.
  static constexpr std::string_view kOps[] = {";;&", ";;", ";&", ";", "&&", "&>>", "&>", "&",  "||", "|&", "|",  "(",
                                              ")",   "<<<", "<<-", "<<", "<>", "<&",  "<",  ">>", ">|", ">&", ">"};
  const bool procsub = (c == '<' || c == '>') && pos_ + 1 < src_.size() && src_[pos_ + 1] == '(';
  const bool op_start = c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
  if (op_start && !procsub) {
    for (std::string_view op : kOps) {
      if (src_.substr(pos_, op.size()) == op) {
        pos_ += op.size();
        t.kind = Token::kOp;
        t.op = op;
        return t;
      }
    }
  }
  t.kind = Token::kWord;
  const size_t start = pos_;
  ReadWord(t.word);
  // Tests the source and not word.text, so "2">out has quotes in its range and is no descriptor
  // number. 2>out sets io_number; 2 >out does not, as a blank follows the digits.
  bool digits = pos_ > start;
  for (size_t i = start; i < pos_; ++i) digits = digits && IsDigit(src_[i]);
  t.io_number = digits && pos_ < src_.size() && (src_[pos_] == '<' || src_[pos_] == '>') &&
                !(pos_ + 1 < src_.size() && src_[pos_ + 1] == '(');
  t.assignment = IsAssignment(src_.substr(start, pos_ - start));
  return t;
}

// Gathers one word with quotes removed but expansions left as source text. It stops before the
// first unquoted blank, newline or operator character, and may read nothing at all, which
// ReadArrayValue checks for.
void Reader::ReadWord(Word& w) {
  w.subs_begin = Size();
  const size_t start = pos_;
  bool brace_open = false;
  size_t bracket_at = std::string::npos;  // in w.text, the first unquoted "["
  while (pos_ < src_.size()) {
    Tick();
    char c = src_[pos_];
    // In a=( the character before the ( is =, and a= passes as an assignment, so an array value
    // follows. At the start of a word the index stays on the ( itself, which fails the test
    // without looking before the word.
    if (c == '(' && src_[pos_ - (pos_ > start)] == '=' && IsAssignment(src_.substr(start, pos_ - start))) {
      ReadArrayValue(w);
      continue;
    }
    if (IsBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') break;
    if (c == '<' || c == '>') {
      if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '(') {
        ReadProcessSubstitution(w);
        continue;
      }
      break;
    }
    switch (c) {
      case '\\':
        if (pos_ + 1 >= src_.size()) {
          w.text += '\\';
          ++pos_;
        } else if (src_[pos_ + 1] == '\n') {
          pos_ += 2;
        } else {
          w.text += src_[pos_ + 1];
          w.quoted = true;
          pos_ += 2;
        }
        break;
      case '\'': {
        size_t close = src_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) Fail("unterminated single quote");
        w.text.append(src_.substr(pos_ + 1, close - pos_ - 1));
        w.quoted = true;
        // The search skipped the quoted text in one go, so its length is charged here, while pos_
        // is still on the opening quote.
        Tick(static_cast<int64_t>(close - pos_));
        pos_ = close + 1;
        break;
      }
      case '"':
        ReadDouble(w);
        break;
      case '$':
        ReadDollar(w, false);
        break;
      case '`':
        ReadBackquote(w, false);
        break;
      case '*':
      case '?':
        w.pattern = true;
        w.text += c;
        ++pos_;
        break;
      case '[':
        // A bracket matches only with a "]" after it: "[" alone is the test command.
        if (bracket_at == std::string::npos) bracket_at = w.text.size();
        w.text += c;
        ++pos_;
        break;
      case '{':
        brace_open = true;
        w.text += c;
        ++pos_;
        break;
      case '}':
        if (brace_open) w.pattern = true;
        w.text += c;
        ++pos_;
        break;
      case '~':
        if (pos_ == start) w.tilde = true;
        w.text += c;
        ++pos_;
        break;
      default:
        w.text += c;
        ++pos_;
    }
  }
  if (bracket_at != std::string::npos && w.text.find(']', bracket_at + 1) != std::string::npos) w.pattern = true;
  w.subs_end = Size();
}

// Elements are read for the substitutions in them and for their dynamic flag; their text is
// dropped. The word gets the whole value as source, parentheses included.
void Reader::ReadArrayValue(Word& w) {
  DepthGuard guard(*this);
  const size_t start = pos_++;
  for (;;) {
    Tick();
    while (pos_ < src_.size() && (IsBlank(src_[pos_]) || src_[pos_] == '\n')) ++pos_;
    if (pos_ >= src_.size()) Fail("unterminated array");
    if (src_[pos_] == ')') {
      ++pos_;
      break;
    }
    const size_t at = pos_;
    Word element;
    ReadWord(element);
    // ReadWord stops at once on a character such as ;, and the loop would otherwise stay on it
    // until the steps ran out. In a=(x;y) this fails at the ;.
    if (pos_ == at) Fail("unexpected " + std::string(1, src_[pos_]) + " in an array");
    w.dynamic = w.dynamic || element.dynamic;
  }
  w.text.append(src_.substr(start, pos_ - start));
}

void Reader::ReadDouble(Word& w) {
  w.quoted = true;
  ++pos_;  // the opening quote
  for (;;) {
    Tick();
    if (pos_ >= src_.size()) Fail("unterminated double quote");
    char c = src_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\' && pos_ + 1 < src_.size()) {
      char n = src_[pos_ + 1];
      if (n == '\n') {
        pos_ += 2;
      } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
        w.text += n;
        pos_ += 2;
      } else {
        w.text += c;
        ++pos_;
      }
    } else if (c == '$') {
      ReadDollar(w, true);
    } else if (c == '`') {
      ReadBackquote(w, true);
    } else {
      w.text += c;
      ++pos_;
    }
  }
}

void Reader::ReadAnsiC(Word& w) {
  w.quoted = true;
  pos_ += 2;  // $'
  bool cut = false;  // bash ends the text at a NUL
  auto put = [&](uint32_t r, bool byte) {
    if (r == 0) cut = true;
    if (cut) return;
    if (byte) {
      w.text += static_cast<char>(r);
    } else {
      base::AppendRune(w.text, r);
    }
  };
  for (;;) {
    Tick();
    if (pos_ >= src_.size()) Fail("unterminated $' quote");
    char c = src_[pos_++];
    if (c == '\'') return;
    if (c != '\\') {
      put(static_cast<unsigned char>(c), true);
      continue;
    }
    if (pos_ >= src_.size()) Fail("unterminated $' quote");
    char e = src_[pos_++];
    switch (e) {
      case 'a': put('\a', true); break;
      case 'b': put('\b', true); break;
      case 'e':
      case 'E': put(0x1B, true); break;
      case 'f': put('\f', true); break;
      case 'n': put('\n', true); break;
      case 'r': put('\r', true); break;
      case 't': put('\t', true); break;
      case 'v': put('\v', true); break;
      case '\\':
      case '\'':
      case '"':
      case '?': put(static_cast<unsigned char>(e), true); break;
      case 'c':
        if (pos_ < src_.size()) put(static_cast<unsigned char>(src_[pos_++]) & 0x1F, true);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const int max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        int n = 0;
        while (n < max && pos_ < src_.size() && base::HexDigitValue(src_[pos_]) >= 0) {
          v = v * 16 + static_cast<uint32_t>(base::HexDigitValue(src_[pos_++]));
          ++n;
        }
        if (n == 0) {
          put('\\', true);
          put(static_cast<unsigned char>(e), true);
        } else {
          put(v, e == 'x');
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          // e holds the first digit, so at most two more are taken: \101 goes 1, 8, 65, which is
          // A. Three digits can reach 511, hence the mask; \400 becomes 0 and cuts the text.
          for (int n = 1; n < 3 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7'; ++n) {
            v = v * 8 + static_cast<uint32_t>(src_[pos_++] - '0');
          }
          put(v & 0xFF, true);
        } else {
          put('\\', true);
          put(static_cast<unsigned char>(e), true);
        }
    }
  }
}

// Expects pos_ on the $. An expansion is copied as source and makes the word dynamic; a $ with
// nothing to expand after it is literal and leaves the flag alone.
void Reader::ReadDollar(Word& w, bool in_double) {
  const size_t start = pos_;
  const char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
  if (n == '\'' && !in_double) return ReadAnsiC(w);
  if (n == '"' && !in_double) {
    ++pos_;
    return ReadDouble(w);
  }
  if (n == '(') {
    w.dynamic = true;
    // $(( may also be a substitution that starts with a subshell. In $((ls); pwd) the trial meets
    // a ) followed by ; and gives up, and the text is read again from start as a command list.
    if (pos_ + 2 < src_.size() && src_[pos_ + 2] == '(') {
      pos_ += 3;
      if (TryArithmetic(w)) {
        w.text.append(src_.substr(start, pos_ - start));
        return;
      }
      pos_ = start;
    }
    pos_ += 2;
    ReadSubstitutionBody();
    w.text.append(src_.substr(start, pos_ - start));
    return;
  }
  if (n == '{' || n == '[') {
    w.dynamic = true;
    pos_ += 2;
    ScanNested(n == '{' ? '}' : ']');
    w.text.append(src_.substr(start, pos_ - start));
    return;
  }
  if (IsNameStart(n)) {
    pos_ += 2;
    while (pos_ < src_.size() && IsNameChar(src_[pos_])) ++pos_;
  } else if (IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' || n == '!') {
    pos_ += 2;
  } else {
    w.text += '$';
    ++pos_;
    return;
  }
  w.dynamic = true;
  w.text.append(src_.substr(start, pos_ - start));
}

// Enters with pos_ past the opening parenthesis. pipes_ is set aside so that commands inside are
// not tied to the pipeline around them. The clear is needed because a moved-from container has no
// defined content.
void Reader::ReadSubstitutionBody() {
  DepthGuard guard(*this);
  auto saved_pipes = std::move(pipes_);
  pipes_.clear();
  ParseList({}, /*close_paren=*/true, /*end_ok=*/false);
  pipes_ = std::move(saved_pipes);
  // Lexing ) leaves pos_ right behind it, which lets the callers copy the source from their start
  // up to pos_.
  Token close = Next();
  if (close.kind != Token::kOp || close.op != ")") Fail("expected ) to close a substitution");
}

void Reader::ReadProcessSubstitution(Word& w) {
  const size_t start = pos_;
  pos_ += 2;
  w.dynamic = true;
  w.procsub = true;
  ReadSubstitutionBody();
  w.text.append(src_.substr(start, pos_ - start));
}

// Strips one level of backslashes and reads the result as a script of its own, which is how
// nesting works: an escaped backquote in the outer text becomes a plain one for the inner reader.
// The guard comes first so that the depth handed on includes this level.
void Reader::ReadBackquote(Word& w, bool in_double) {
  const size_t start = pos_;
  std::string body;
  ++pos_;
  for (;;) {
    Tick();
    if (pos_ >= src_.size()) Fail("unterminated backquote");
    char c = src_[pos_];
    if (c == '`') {
      ++pos_;
      break;
    }
    if (c == '\\' && pos_ + 1 < src_.size()) {
      char n = src_[pos_ + 1];
      if (n == '$' || n == '`' || n == '\\' || (in_double && n == '"')) {
        body += n;
        pos_ += 2;
        continue;
      }
    }
    body += c;
    ++pos_;
  }
  w.dynamic = true;
  DepthGuard guard(*this);
  Reader inner(body, sh_, depth_);
  inner.ReadAll();
  w.text.append(src_.substr(start, pos_ - start));
}

// Steps over quotes, escapes and nested expansions whole, so the quoted } in ${x:-"}"} does not
// end the scan. scratch is thrown away, but substitutions met on the way are still parsed into the
// script.
void Reader::ScanNested(char close) {
  DepthGuard guard(*this);
  Word scratch;
  for (;;) {
    Tick();
    if (pos_ >= src_.size()) Fail("unterminated expansion");
    char c = src_[pos_];
    if (c == close) {
      ++pos_;
      break;
    }
    switch (c) {
      case '\\': pos_ = std::min(pos_ + 2, src_.size()); break;
      case '\'': {
        size_t end = src_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) Fail("unterminated single quote");
        pos_ = end + 1;
        break;
      }
      case '"': ReadDouble(scratch); break;
      case '$': ReadDollar(scratch, false); break;
      case '`': ReadBackquote(scratch, false); break;
      default: ++pos_;
    }
  }
}

// A trial read from just past $((. True means the closing )) was consumed; false means pos_ and
// the script's lists are back as they were, so the caller can read the text another way. Steps
// spent are not given back, which bounds repeated trials in nested input.
bool Reader::TryArithmetic(Word& w) {
  const size_t saved_pos = pos_;
  const Script& out = sh_.out;
  const size_t commands = out.commands.size(), functions = out.functions.size(), heredocs = out.heredocs.size(),
               pipelines = out.pipeline_stages.size(), conditionals = out.conditional_words.size();
  const int saved_max = out.max_depth;
  Word scratch;
  // Parentheses opened inside the expression. In (1+2)*3)) the first ) takes it from 1 to 0; the
  // next, met at 0, must have another ) right after it.
  int open = 0;
  bool ok = false;
  {
    DepthGuard guard(*this);
    for (;;) {
      Tick();
      if (pos_ >= src_.size()) Fail("unterminated arithmetic");
      char c = src_[pos_];
      if (c == '(') {
        ++open;
        ++pos_;
      } else if (c == ')') {
        if (open > 0) {
          --open;
          ++pos_;
          continue;
        }
        ok = pos_ + 1 < src_.size() && src_[pos_ + 1] == ')';
        if (ok) pos_ += 2;
        break;
      } else if (c == '\\') {
        pos_ = std::min(pos_ + 2, src_.size());
      } else if (c == '\'') {
        size_t end = src_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) Fail("unterminated single quote");
        pos_ = end + 1;
      } else if (c == '"') {
        ReadDouble(scratch);
      } else if (c == '$') {
        ReadDollar(scratch, false);
      } else if (c == '`') {
        ReadBackquote(scratch, false);
      } else {
        ++pos_;
      }
    }
  }
  if (ok) {
    w.dynamic = true;
    return true;
  }
  pos_ = saved_pos;
  Script& mut = sh_.out;
  // Substitutions inside the trial may have added entries, and the second read would record them
  // twice.
  mut.commands.resize(commands);
  mut.functions.resize(functions);
  mut.heredocs.resize(heredocs);
  mut.pipeline_stages.resize(pipelines);
  mut.conditional_words.resize(conditionals);
  mut.max_depth = saved_max;
  // Here-documents queued during the trial point at slots that were just cut off.
  std::erase_if(pending_heredocs_, [&](const PendingHeredoc& p) { return p.index >= static_cast<int>(heredocs); });
  return false;
}

// Called once the newline is consumed, so the first body starts at pos_ and each later one where
// the previous ended. A missing delimiter is no error: the body then runs to the end of the
// source.
void Reader::ReadPendingHeredocs() {
  auto pending = std::move(pending_heredocs_);
  pending_heredocs_.clear();
  for (const PendingHeredoc& p : pending) {
    std::string body;
    while (pos_ < src_.size()) {
      size_t end = src_.find('\n', pos_);
      if (end == std::string_view::npos) end = src_.size();
      std::string_view line = src_.substr(pos_, end - pos_);
      Tick(static_cast<int64_t>(line.size()) + 1);
      pos_ = std::min(end + 1, src_.size());
      if (p.strip_tabs) {
        while (!line.empty() && line[0] == '\t') line.remove_prefix(1);
      }
      if (line == p.delimiter) break;
      body.append(line);
      body += '\n';
    }
    Word w;
    // An expanding body gets its own reader, because its quoting rules differ and an expansion in
    // it must not run on past its end.
    if (p.expand) {
      DepthGuard guard(*this);
      Reader inner(body, sh_, depth_);
      inner.ReadHeredocBody(w);
      w.dynamic = w.dynamic || w.HasSubs();
    } else {
      w.text = std::move(body);
      w.quoted = true;
    }
    sh_.out.heredocs[static_cast<size_t>(p.index)] = std::move(w);
  }
}

}  // namespace kelvanto::shellread::detail
