/*
 * Reads shell text into a Script by recursive descent in a single pass. Characters become tokens,
 * tokens drive the grammar, and a word that holds a substitution calls back into the grammar, so
 * inner commands land in the same Script ahead of the command that contains them. Backquotes and
 * expanding here-documents get a Reader of their own over the unescaped text, sharing the result
 * and the step budget. Any syntax error, excess depth or spent budget throws Stop, and ReadScript
 * then returns what was read so far, marked incomplete.
 */
#include "tools/system/shell_reader.h"

#include <array>
#include <optional>

namespace kelvanto::tools::system::shell {

namespace {

// Thrown inside the reader only, to unwind from any depth to ReadScript.
struct Stop {};

// A newline is not a blank here: it is a token of its own, and reading it also triggers the
// here-document bodies.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// NAME=… or NAME+=… or NAME[…]=…, the name unquoted.
bool IsAssignment(std::string_view text) {
  // Expects the raw source text, so a quote inside the name makes the test fail. For a[1]+=x, i
  // passes the name to 1, the index to 4 and the plus sign to 5, where the = is found.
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

// Words that cannot begin a simple command; ParseCommand makes an exception for ! and time.
// ParseList also uses the table to tell a closing word such as fi from a stray argument.
constexpr std::array<std::string_view, 20> kReserved = {"if", "then", "elif", "else", "fi",    "while", "until",
                                                        "do", "done", "for",  "in",   "case",  "esac",  "select",
                                                        "!",  "{",    "}",    "time", "function", "[["};

void AppendUTF8(std::string& out, uint32_t r) {
  // Surrogates and values past the Unicode range have no UTF-8 form and become U+FFFD. As an
  // example of the two-byte case, 0xE9 gives 0xC3 0xA9.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Gives -1 for a character that is no hex digit; callers must test for it before converting to
// unsigned.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What all readers of one call share: the result and a step budget that keeps hostile input
// (arithmetic that turns out to be nested subshells, over and over) linear in its length.
struct Shared {
  Script& out;
  int limit;
  // Steps are not given back when arithmetic is undone and the same text is read again, so
  // rereading also counts against the limit.
  int64_t steps_left;
};

// A default token is the end of input. Only the fields that belong to the kind are filled: op for
// kOp, word and the two flags for kWord.
struct Token {
  enum Kind { kWord, kOp, kNewline, kEnd } kind = kEnd;
  Word word;
  std::string op;
  bool io_number = false;   // digits written right before < or >
  bool assignment = false;  // NAME=… with the name written plainly
};

struct PendingHeredoc {
  // Slot in Script::heredocs, reserved when the operator is read and filled when the next newline
  // is reached.
  int index;
  std::string delimiter;
  bool strip_tabs;
  // False when any part of the delimiter was quoted; the body is then kept literally.
  bool expand;
};

// Reads one source text. pos_ is always behind the last token lexed, even when that token was
// pushed back, so code that looks at src_ directly must run only while pending_ is empty.
class Reader {
 public:
  Reader(std::string_view src, Shared& shared, int depth) : src_(src), sh_(shared), depth_(depth) {}

  void ReadAll() {
    ParseList({}, /*close_paren=*/false, /*end_ok=*/true);
    Token t = Next();
    // ParseList also stops at a case terminator, so a ;; outside a case is rejected here. At the
    // end of the text Lex gives kEnd again, so the one ParseList consumed is not missed.
    if (t.kind != Token::kEnd) Fail("unexpected " + Describe(t));
  }

  // The body of an expanding here-document: like text in double quotes without the quotes.
  void ReadHeredocBody(Word& w) {
    // subs_begin and subs_end form a half-open range in Script::commands: the commands added while
    // this text was read.
    w.subs_begin = Size();
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      // A backslash is removed only in front of these three characters. Quotes have no meaning in
      // a here-document body and go into the text.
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

 private:
  [[noreturn]] void Fail(std::string why) {
    // An error already recorded is kept. The throw unwinds through the recursion, so callers can
    // go on as if the tested condition held.
    if (sh_.out.error.empty()) sh_.out.error = std::move(why);
    throw Stop{};
  }
  // Called in the reading loops so that none can outrun the budget; a larger n charges for text
  // passed over in one jump.
  void Tick(int64_t n = 1) {
    sh_.steps_left -= n;
    if (sh_.steps_left < 0) Fail("command too complex to read");
  }
  uint32_t Size() const { return static_cast<uint32_t>(sh_.out.commands.size()); }

  struct DepthGuard {
    Reader& r;
    explicit DepthGuard(Reader& reader) : r(reader) {
      // With a limit of 3, depth 3 is accepted and depth 4 fails. When this constructor throws,
      // the destructor does not run and depth_ stays raised, which does not matter because the
      // whole read ends.
      if (++r.depth_ > r.sh_.limit) r.Fail("nested too deeply");
      if (r.depth_ > r.sh_.out.max_depth) r.sh_.out.max_depth = r.depth_;
    }
    ~DepthGuard() { --r.depth_; }
  };

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Token::kWord: return "word " + t.word.text;
      case Token::kOp: return "operator " + t.op;
      case Token::kNewline: return "newline";
      case Token::kEnd: return "end of input";
    }
    return "token";
  }

  // --- Tokens.

  Token Next() {
    if (pending_) {
      Token t = std::move(*pending_);
      pending_.reset();
      return t;
    }
    return Lex();
  }
  // There is room for one token only: pushing a second before the first is taken would lose the
  // first. Callers push back only what Next has just given them.
  void Push(Token t) { pending_ = std::move(t); }

  Token Lex() {
    for (;;) {
      while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
      // A backslash and newline between tokens vanish, and the blanks that follow are skipped in
      // another pass.
      if (pos_ + 1 < src_.size() && src_[pos_] == '\\' && src_[pos_ + 1] == '\n') {
        pos_ += 2;
        continue;
      }
      // Only a # at the start of a token opens a comment; in a#b it is part of the word. The
      // newline is left in place because it still separates commands.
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
      // The bodies start right after this newline and must be consumed before another token is
      // read, or their lines would be parsed as commands.
      ReadPendingHeredocs();
      t.kind = Token::kNewline;
      return t;
    }
    // The first match wins, so a longer operator must stand before its own prefixes: ;;& before ;;
    // before a single semicolon.
    static constexpr std::string_view kOps[] = {";;&", ";;", ";&", ";", "&&", "&>>", "&>", "&",  "||", "|&", "|",  "(",
                                                ")",   "<<<", "<<-", "<<", "<>", "<&",  "<",  ">>", ">|", ">&", ">"};
    // <( and >( begin a word, not a redirection, so they must bypass the operator table.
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
    // Tests the source rather than the unquoted text: in 2>f the 2 is a descriptor, while in "2">f
    // or 2 >f it is an ordinary word.
    bool digits = pos_ > start;
    for (size_t i = start; i < pos_; ++i) digits = digits && IsDigit(src_[i]);
    t.io_number = digits && pos_ < src_.size() && (src_[pos_] == '<' || src_[pos_] == '>') &&
                  !(pos_ + 1 < src_.size() && src_[pos_ + 1] == '(');
    t.assignment = IsAssignment(src_.substr(start, pos_ - start));
    return t;
  }

  // --- Words.

  void ReadWord(Word& w) {
    w.subs_begin = Size();
    const size_t start = pos_;
    bool brace_open = false;
    while (pos_ < src_.size()) {
      Tick();
      char c = src_[pos_];
      // An array value such as a=(x y) stays in the same word. The subtraction looks one character
      // back, except at the start of the word, where it looks at the parenthesis itself and the
      // test fails.
      if (c == '(' && src_[pos_ - (pos_ > start)] == '=' && IsAssignment(src_.substr(start, pos_ - start))) {
        ReadArrayValue(w);
        continue;
      }
      // The ending character is not consumed. Since ( ends a word, f() arrives as the word f and
      // two operators, which ParseSimple relies on to spot a function.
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
            // A line continuation inside a word adds nothing and does not count as quoting.
            pos_ += 2;
          } else {
            w.text += src_[pos_ + 1];
            // Even one escaped character marks the word as quoted, so \if is not taken for the
            // reserved word and <<\E turns off expansion.
            w.quoted = true;
            pos_ += 2;
          }
          break;
        case '\'': {
          size_t close = src_.find('\'', pos_ + 1);
          // Nothing is special inside single quotes, so the text is copied in one go and charged
          // by its length.
          if (close == std::string_view::npos) Fail("unterminated single quote");
          w.text.append(src_.substr(pos_ + 1, close - pos_ - 1));
          w.quoted = true;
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
        case '[':
          // Only unquoted characters get here; the quoted and escaped ones are consumed by the
          // cases above.
          w.pattern = true;
          w.text += c;
          ++pos_;
          break;
        case '{':
          brace_open = true;
          w.text += c;
          ++pos_;
          break;
        case '}':
          // Braces count as a pattern once an open one is closed, as in {a,b}; a lone } does not.
          if (brace_open) w.pattern = true;
          w.text += c;
          ++pos_;
          break;
        case '~':
          // A tilde is marked only as the first character of the word; in a~ it is plain text.
          if (pos_ == start) w.tilde = true;
          w.text += c;
          ++pos_;
          break;
        default:
          w.text += c;
          ++pos_;
      }
    }
    w.subs_end = Size();
  }

  // NAME=( … ): the elements are words, not commands.
  void ReadArrayValue(Word& w) {
    // An element may itself be an array assignment, so the recursion through ReadWord needs the
    // depth limit.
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
      // ReadWord consumes nothing at an operator such as ; or |. Without this check the loop would
      // stay at the same place until the budget ran out.
      if (pos_ == at) Fail("unexpected " + std::string(1, src_[pos_]) + " in an array");
      w.dynamic = w.dynamic || element.dynamic;
    }
    w.text.append(src_.substr(start, pos_ - start));
  }

  void ReadDouble(Word& w) {
    // Set even for "", so that an empty quoted word can be told from plain text.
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
        // Inside double quotes a backslash is special only before newline, $, `, " and itself.
        // Otherwise it stays and the next character is read on its own, so "\n" keeps both
        // characters.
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

  // Escapes are decoded so that the word holds what the shell would run: $'\x72m' gives rm, as 7 *
  // 16 + 2 is 114, the letter r.
  void ReadAnsiC(Word& w) {
    w.quoted = true;
    pos_ += 2;  // $'
    bool cut = false;  // bash ends the text at a NUL
    // With byte set the value is appended as it is, which lets UTF-8 in the source pass through
    // unchanged; otherwise it is a code point to encode. After a NUL nothing more is added, but
    // the scan goes on to the closing quote.
    auto put = [&](uint32_t r, bool byte) {
      if (r == 0) cut = true;
      if (cut) return;
      if (byte) {
        w.text += static_cast<char>(r);
      } else {
        AppendUTF8(w.text, r);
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
          // Keeps the low five bits: \cA is 0x41 & 0x1F, which is 1.
          if (pos_ < src_.size()) put(static_cast<unsigned char>(src_[pos_++]) & 0x1F, true);
          break;
        case 'x':
        case 'u':
        case 'U': {
          // At most eight hex digits are taken, which just fill the 32 bits of v, so it cannot
          // overflow.
          const int max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          int n = 0;
          while (n < max && pos_ < src_.size() && HexValue(src_[pos_]) >= 0) {
            v = v * 16 + static_cast<uint32_t>(HexValue(src_[pos_++]));
            ++n;
          }
          // Without a hex digit this is no escape, and the backslash and letter stay as written.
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
            // Up to three octal digits: \101 goes 1, 8, 65, the letter A. The mask below cuts \777
            // from 511 to 255.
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

  void ReadDollar(Word& w, bool in_double) {
    const size_t start = pos_;
    const char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    // The quoted forms $'…' and $"…" exist only outside double quotes. They do not by themselves
    // make the word dynamic, since their text is known now.
    if (n == '\'' && !in_double) return ReadAnsiC(w);
    if (n == '"' && !in_double) {
      ++pos_;
      return ReadDouble(w);
    }
    if (n == '(') {
      w.dynamic = true;
      // $(( may open arithmetic or a substitution whose first command is a group. Arithmetic is
      // tried first; if it does not close with )), the text is read again from the dollar sign as
      // commands.
      if (pos_ + 2 < src_.size() && src_[pos_ + 2] == '(') {
        pos_ += 3;
        if (TryArithmetic(w)) {
          w.text.append(src_.substr(start, pos_ - start));
          return;
        }
        pos_ = start;
      }
      pos_ += 2;
      ReadSubstitutionBody(w);
      w.text.append(src_.substr(start, pos_ - start));
      return;
    }
    if (n == '{' || n == '[') {
      w.dynamic = true;
      pos_ += 2;
      ScanNested(w, n == '{' ? '}' : ']');
      w.text.append(src_.substr(start, pos_ - start));
      return;
    }
    if (IsNameStart(n)) {
      pos_ += 2;
      while (pos_ < src_.size() && IsNameChar(src_[pos_])) ++pos_;
    } else if (IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' || n == '!') {
      // These parameters are one character long, so $10 is $1 followed by a plain 0.
      pos_ += 2;
    } else {
      // A $ that starts no expansion is ordinary text and leaves the word static.
      w.text += '$';
      ++pos_;
      return;
    }
    w.dynamic = true;
    w.text.append(src_.substr(start, pos_ - start));
  }

  // After "$(" or "<(" or "(": the commands up to the matching ")".
  void ReadSubstitutionBody(Word& w) {
    DepthGuard guard(*this);
    // Commands in a substitution are not stages of the pipeline around it, so they start with an
    // empty stack. The list may use pending_ freely: this runs while a token is being read, which
    // happens only when that slot is empty.
    auto saved_pipes = std::move(pipes_);
    pipes_.clear();
    ParseList({}, /*close_paren=*/true, /*end_ok=*/false);
    pipes_ = std::move(saved_pipes);
    Token close = Next();
    if (close.kind != Token::kOp || close.op != ")") Fail("expected ) to close a substitution");
    (void)w;
  }

  void ReadProcessSubstitution(Word& w) {
    const size_t start = pos_;
    pos_ += 2;
    // The word stands for a file name that is known only when the line runs, hence dynamic; the
    // source text is kept in its place.
    w.dynamic = true;
    w.procsub = true;
    ReadSubstitutionBody(w);
    w.text.append(src_.substr(start, pos_ - start));
  }

  void ReadBackquote(Word& w, bool in_double) {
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
        // One level of escaping is removed before the body is parsed, so an escaped inner
        // backquote opens a nested substitution for the inner reader. In double quotes an escaped
        // " is unescaped as well.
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
    // A separate reader is needed because body no longer matches the source. It starts with an
    // empty pipeline stack and the raised depth, and appends to the same Script.
    Reader inner(body, sh_, depth_);
    inner.ReadAll();
    w.text.append(src_.substr(start, pos_ - start));
  }

  // Inside ${…} or $[…] up to `close`: quotes and substitutions are read, the rest skipped.
  void ScanNested(Word& w, char close) {
    DepthGuard guard(*this);
    // Text gathered here is thrown away, as the caller copies the source of the whole expansion.
    // Commands found in nested substitutions are still recorded in the Script.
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
        // Clamped because a backslash may be the last character of the text.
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
    (void)w;
  }

  // After "((": arithmetic up to the matching "))". False (and nothing kept) when the
  // parentheses close singly, as in "((a) )": then it was a group inside a group.
  bool TryArithmetic(Word& w) {
    // The attempt may record commands from substitutions before it turns out not to be arithmetic.
    // The sizes are saved so that these can be cut off again; otherwise the second reading would
    // record them twice.
    const size_t saved_pos = pos_;
    const Script& out = sh_.out;
    const size_t commands = out.commands.size(), functions = out.functions.size(), heredocs = out.heredocs.size(),
                 pipelines = out.pipeline_stages.size();
    const int saved_max = out.max_depth;
    Word scratch;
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
          // With no inner parenthesis open, the next character decides. In ((1+(2))) the count
          // returns to 0 after the 2 and )) follows; in ((a) ) a blank follows the first ), so
          // this is a group.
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
    mut.commands.resize(commands);
    mut.functions.resize(functions);
    mut.heredocs.resize(heredocs);
    mut.pipeline_stages.resize(pipelines);
    mut.max_depth = saved_max;
    // Their slots have just been cut off; left pending, they would later be written past the end
    // of heredocs.
    std::erase_if(pending_heredocs_, [&](const PendingHeredoc& p) { return p.index >= static_cast<int>(heredocs); });
    return false;
  }

  void ReadPendingHeredocs() {
    auto pending = std::move(pending_heredocs_);
    pending_heredocs_.clear();
    // Bodies follow one another in the order of their operators: after cat <<A <<B the text up to
    // A comes first.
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
        // Compared after leading tabs are stripped for <<-, and the whole line must match. Without
        // such a line the body runs to the end of the text.
        if (line == p.delimiter) break;
        body.append(line);
        body += '\n';
      }
      Word w;
      if (p.expand) {
        DepthGuard guard(*this);
        Reader inner(body, sh_, depth_);
        inner.ReadHeredocBody(w);
        // A body with a command substitution is dynamic even if nothing else in it is.
        w.dynamic = w.dynamic || w.HasSubs();
      } else {
        w.text = std::move(body);
        w.quoted = true;
      }
      sh_.out.heredocs[static_cast<size_t>(p.index)] = std::move(w);
    }
  }

  // --- Grammar.

  static bool IsReserved(const Token& t, std::string_view word) {
    // Quoting or an expansion takes away the special meaning. Position is up to the caller: in
    // echo if, ParseSimple takes the if as an argument without asking.
    return t.kind == Token::kWord && !t.word.quoted && !t.word.dynamic && t.word.text == word;
  }
  static bool IsAnyReserved(const Token& t) {
    if (t.kind != Token::kWord || t.word.quoted || t.word.dynamic) return false;
    for (std::string_view r : kReserved) {
      if (t.word.text == r) return true;
    }
    return false;
  }
  static bool IsOp(const Token& t, std::string_view op) { return t.kind == Token::kOp && t.op == op; }
  static bool IsRedirectOp(const Token& t) {
    if (t.kind != Token::kOp) return false;
    static constexpr std::string_view kRedirects[] = {"<<<", "<<-", "<<", "<>", "<&", "<",  ">>",
                                                      ">|",  ">&",  ">",  "&>>", "&>"};
    for (std::string_view r : kRedirects) {
      if (t.op == r) return true;
    }
    return false;
  }

  void SkipNewlines() {
    for (;;) {
      Token t = Next();
      if (t.kind != Token::kNewline) {
        Push(std::move(t));
        return;
      }
    }
  }

  Token Expect(std::string_view reserved) {
    Token t = Next();
    if (!IsReserved(t, reserved)) Fail("expected " + std::string(reserved) + ", found " + Describe(t));
    return t;
  }

  // And-or lists separated by ; & or newlines, up to one of the reserved words in `stops`, a
  // ")" when `close_paren`, a case terminator, or the end when `end_ok`.
  void ParseList(std::initializer_list<std::string_view> stops, bool close_paren, bool end_ok) {
    for (;;) {
      Token t = Next();
      if (t.kind == Token::kNewline || IsOp(t, ";")) continue;
      // Case terminators stop a list at any nesting; a caller that is not ParseCase then fails on
      // the token pushed back.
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
      // Marks where this and-or list begins. In a && b & the final & applies to both commands, and
      // to those in their substitutions.
      const uint32_t first = Size();
      ParseAndOr();
      Token sep = Next();
      if (IsOp(sep, "&")) {
        for (uint32_t i = first; i < Size(); ++i) sh_.out.commands[i].background = true;
      } else if (!IsOp(sep, ";") && sep.kind != Token::kNewline) {
        Push(std::move(sep));
        // A plain word straight after a finished command is an error, as in (ls) foo. A reserved
        // word is let through because it may close the enclosing construct.
        if (pending_->kind == Token::kWord && !IsAnyReserved(*pending_)) Fail("unexpected " + Describe(*pending_));
      }
    }
  }

  // The operators themselves are not recorded: both sides of && and || are kept, whichever would
  // run.
  void ParseAndOr() {
    ParsePipeline();
    for (;;) {
      Token t = Next();
      if (!IsOp(t, "&&") && !IsOp(t, "||")) {
        Push(std::move(t));
        return;
      }
      SkipNewlines();
      ParsePipeline();
    }
  }

  void ParsePipeline() {
    Token t = Next();
    if (IsReserved(t, "time")) {
      t = Next();
      if (t.kind == Token::kWord && !t.word.quoted && t.word.text == "-p") t = Next();
      // time on its own is complete and adds no command.
      if (t.kind == Token::kEnd || t.kind == Token::kNewline || IsOp(t, ";") || IsOp(t, "&")) {
        Push(std::move(t));
        return;
      }
    }
    while (IsReserved(t, "!")) t = Next();
    Push(std::move(t));
    // Kept as an index, not a reference, because pipelines nested in the stages grow the vector.
    const auto id = static_cast<uint32_t>(sh_.out.pipeline_stages.size());
    sh_.out.pipeline_stages.push_back(1);
    for (uint32_t stage = 0;; ++stage) {
      // ParseSimple copies this stack into each command. For a | { b | c; } the pairs are (0,0)
      // for a, then (0,1) (1,0) for b and (0,1) (1,1) for c.
      pipes_.emplace_back(id, stage);
      sh_.out.pipeline_stages[id] = stage + 1;  // before the stage, which may stop reading
      ParseCommand();
      pipes_.pop_back();
      Token n = Next();
      if (!IsOp(n, "|") && !IsOp(n, "|&")) {
        Push(std::move(n));
        return;
      }
      SkipNewlines();
    }
  }

  void ParseCommand() {
    Token t = Next();
    const uint32_t first = Size();
    if (IsOp(t, "(")) {
      DepthGuard guard(*this);
      // The "(" was just taken, so pos_ is right behind it and the source can be looked at
      // directly.
      if (pos_ < src_.size() && src_[pos_] == '(') {
        ++pos_;
        Word scratch;
        if (!TryArithmetic(scratch)) {
          // "((a) )": a group inside a group.
          --pos_;
          // pos_ is back on the second parenthesis, so the list reads it as the start of an inner
          // group.
          ParseList({}, true, false);
          if (!IsOp(Next(), ")")) Fail("expected )");
        }
      } else {
        ParseList({}, true, false);
        if (!IsOp(Next(), ")")) Fail("expected )");
      }
      return ParseGroupRedirects(first);
    }
    // ParsePipeline strips ! and time only before the first stage. In a | time b they get here and
    // become words of the simple command.
    if (!IsAnyReserved(t) || IsReserved(t, "!") || IsReserved(t, "time")) {
      Push(std::move(t));
      return ParseSimple();
    }
    DepthGuard guard(*this);
    const std::string& kw = t.word.text;
    if (kw == "{") {
      ParseList({"}"}, false, false);
      Expect("}");
    } else if (kw == "if") {
      // Conditions are read like bodies, so their commands are recorded too.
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
      // The test adds no command of its own, and its operators are skipped as tokens.
      // Substitutions in it are still recorded, because that happens while the words are read.
      for (;;) {
        Token n = Next();
        if (n.kind == Token::kEnd) Fail("expected ]]");
        if (n.kind == Token::kWord && !n.word.quoted && n.word.text == "]]") break;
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
      // Returns without reading redirections: the body is a command itself and has already taken
      // those that follow it.
      return ParseFunctionBody(name.word.text);
    } else {
      // Reached by words that only continue or close a construct, such as then, done or }.
      Fail("unexpected " + kw);
    }
    ParseGroupRedirects(first);
  }

  void ParseFor() {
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
        for (;;) {
          Token w = Next();
          // The loop values are not commands, so the words are dropped; only substitutions inside
          // them leave a trace in the Script.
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
    // The semicolon is optional here: it was already taken after a value list, and for x do has
    // none.
    if (!IsOp(semi, ";")) Push(std::move(semi));
    SkipNewlines();
    Token body = Next();
    if (IsReserved(body, "{")) {
      ParseList({"}"}, false, false);
      Expect("}");
      return;
    }
    if (!IsReserved(body, "do")) Fail("expected do, found " + Describe(body));
    ParseList({"done"}, false, false);
    Expect("done");
  }

  void ParseCase() {
    if (Next().kind != Token::kWord) Fail("expected a word after case");
    SkipNewlines();
    Expect("in");
    for (;;) {
      SkipNewlines();
      Token t = Next();
      if (IsReserved(t, "esac")) return;
      // The parenthesis before a pattern is optional.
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
      Token end = Next();
      // The last branch may end with esac without a terminator.
      if (IsReserved(end, "esac")) return;
      if (end.kind != Token::kOp || (end.op != ";;" && end.op != ";&" && end.op != ";;&")) {
        Fail("expected ;; or esac");
      }
    }
  }

  void ParseFunctionBody(const std::string& name) {
    SkipNewlines();
    const uint32_t first = Size();
    ParseCommand();
    // Stores the half-open range of commands that form the body. They also stay in the command
    // list like any others, whether or not the function is called.
    sh_.out.functions.push_back(Function{name, first, Size()});
  }

  // Redirections after a group or compound command apply to every command inside it.
  void ParseGroupRedirects(uint32_t first) {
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
    // The range covers nested commands and substitutions too. The group's redirections are put
    // after the command's own, and a here-document keeps its one shared slot.
    for (uint32_t i = first; i < Size(); ++i) {
      auto& r = sh_.out.commands[i].redirects;
      r.insert(r.end(), redirects.begin(), redirects.end());
    }
  }

  Redirect ParseRedirect(int fd, const std::string& op) {
    Token target = Next();
    if (target.kind != Token::kWord) Fail("expected a word after " + op);
    Redirect r;
    r.fd = fd;
    r.op = op;
    r.target = std::move(target.word);
    if (op == "<<" || op == "<<-") {
      // The slot is reserved now so that the redirection can hold its index; the body is read at
      // the next newline. <<< takes no slot, since its target word is the text.
      r.heredoc = static_cast<int>(sh_.out.heredocs.size());
      sh_.out.heredocs.emplace_back();
      pending_heredocs_.push_back(PendingHeredoc{r.heredoc, r.target.text, op == "<<-", !r.target.quoted});
    }
    return r;
  }

  void ParseSimple() {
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
        // Assignments count only before the first word: in A=1 env B=2, A=1 is an assignment while
        // B=2 is an argument of env.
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
        // A body can be another definition, as in f() g() h() …, so this recursion needs the depth
        // limit as well. The command gathered in c is dropped, because its only word was the
        // function name.
        DepthGuard guard(*this);
        return ParseFunctionBody(c.words[0].text);
      } else {
        Push(std::move(t));
        break;
      }
    }
    // Assignments or redirections alone make a command, as in > file. pending_ is filled here: the
    // loop ends only after a Push.
    if (c.words.empty() && c.assignments.empty() && c.redirects.empty()) {
      Fail("expected a command, found " + Describe(*pending_));
    }
    // Stored after its words were read, so substitutions come first: echo $(id) puts id at 0 and
    // echo at 1, and the second word of echo has the range 0 to 1.
    sh_.out.commands.push_back(std::move(c));
  }

  std::string_view src_;
  size_t pos_ = 0;
  Shared& sh_;
  int depth_;
  // The single token of look-ahead; see Push.
  std::optional<Token> pending_;
  std::vector<PendingHeredoc> pending_heredocs_;
  // Pairs of pipeline index and stage for the pipelines around the current command, outermost
  // first.
  std::vector<std::pair<uint32_t, uint32_t>> pipes_;
};

}  // namespace

Script ReadScript(std::string_view text, int depth_limit) {
  // execve ends the text at a NUL: the shell never sees what follows.
  text = text.substr(0, text.find('\0'));
  Script out;
  // The budget grows with the text: 100 bytes give 64 * 100 + 4096, or 10496 steps. The constant
  // part leaves room for very short commands.
  Shared shared{out, depth_limit, 64 * static_cast<int64_t>(text.size()) + 4096};
  try {
    Reader reader(text, shared, 0);
    reader.ReadAll();
  } catch (const Stop&) {
    // Commands finished before the stop stay in out, but marks set later, such as background or a
    // group's redirections, may be absent from them.
    out.complete = false;
  }
  return out;
}

std::string Quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quotes are closed, an
      // escaped one is added and they are opened again: it's becomes 'it'\''s'. An empty word
      // gives ''.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace kelvanto::tools::system::shell
