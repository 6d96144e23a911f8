/*
 * Reads the package clause and imports at the head of Go source text in one forward pass.
 * HeaderParser keeps one token of lookahead in tok_ and pulls each next one from Scanner, which
 * drops blanks and comments, decodes string literals and supplies the semicolons Go implies at
 * line ends. Parsing stops at the first token after a declaration that isn't `import`, so nothing
 * past that token is scanned. The first error from either class ends the parse and carries its
 * line and column.
 */
#include "repo/go_header.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace kelvanto::repo {

namespace {

// Every byte from 0x80 up counts as a letter, so a UTF-8 name stays whole without being decoded.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Go's keywords are never names: `package package` or `import func "x"` is no Go.
bool IsKeyword(std::string_view w) {
  static constexpr std::string_view kKeywords[] = {
      "break",  "case",   "chan",      "const", "continue", "default", "defer",  "else",   "fallthrough",
      "for",    "func",   "go",        "goto",  "if",       "import",  "interface", "map", "package",
      "range",  "return", "select",    "struct", "switch",  "type",    "var"};
  return std::find(std::begin(kKeywords), std::end(kKeywords), w) != std::end(kKeywords);
}

enum class Tok { kEOF, kIdent, kString, kSemi, kLParen, kRParen, kOther };

struct Token {
  Tok kind = Tok::kEOF;
  // For an implied semicolon, the offset of the line break, or of the comment that holds it.
  size_t pos = 0;
  std::string text;  // identifier, the string's value, or the character(s) of another token
};

// A scanner for the few tokens a Go file's head holds. Like Go's, it turns a line break (or
// a comment holding one, or the end of input) after an identifier, a literal or ")" into a
// semicolon.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {
    // Offsets still count these three bytes, as pos_ indexes the whole of src_.
    if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte-order mark is allowed first
  }

  // Returns one token per call. needSemi_ carries over from the previous token and says whether a
  // line break before this one matters; once the input is used up and no semicolon is owed,
  // further calls give kEOF.
  Result<Token> Next() {
    size_t newline = std::string_view::npos;
    KV_TRY(skipSpace(newline));
    if (needSemi_ && (newline != std::string_view::npos || pos_ >= src_.size())) {
      // Cleared before returning, so the end of input yields one semicolon and then kEOF rather
      // than semicolons without end.
      needSemi_ = false;
      // With no line break passed, newline is still npos, the largest size_t, so min picks the end
      // of input. The "\n" text lets Found tell this semicolon from a written one.
      return Token{Tok::kSemi, std::min(newline, pos_), "\n"};
    }
    needSemi_ = false;
    Token t;
    t.pos = pos_;
    if (pos_ >= src_.size()) return t;
    const unsigned char c = src_[pos_];
    if (IsLetter(c)) {
      size_t end = pos_;
      while (end < src_.size() && (IsLetter(src_[end]) || IsDigit(src_[end]))) ++end;
      t.kind = Tok::kIdent;
      t.text = std::string(src_.substr(pos_, end - pos_));
      pos_ = end;
      // Of the keywords, only these end a statement.
      needSemi_ = !IsKeyword(t.text) || t.text == "break" || t.text == "continue" || t.text == "fallthrough" ||
                  t.text == "return";
      return t;
    }
    if (c == '"' || c == '`') {
      t.kind = Tok::kString;
      t.text = KV_TRY(c == '"' ? interpreted() : raw());
      needSemi_ = true;
      return t;
    }
    ++pos_;
    t.text = std::string(1, static_cast<char>(c));
    t.kind = c == ';' ? Tok::kSemi : c == '(' ? Tok::kLParen : c == ')' ? Tok::kRParen : Tok::kOther;
    needSemi_ = c == ')';
    return t;
  }

  Error At(size_t pos, std::string_view msg) const {
    int line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos && i < src_.size(); ++i) {
      if (src_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error(fmt::format("{}:{}: {}", line, pos - line_start + 1, msg));
  }

 private:
  // `newline`: where the first line break (also one inside a comment) was passed.
  Status skipSpace(size_t& newline) {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') {
        // The blanks are gone once this returns, so the break's offset must be kept here for Next
        // to place its semicolon; min keeps the first of several.
        newline = std::min(newline, pos_);
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (src_.substr(pos_).starts_with("//")) {
        size_t end = src_.find('\n', pos_);
        // Stops on the line break, not past it, so the next turn of the loop records it.
        pos_ = end == std::string_view::npos ? src_.size() : end;
      } else if (src_.substr(pos_).starts_with("/*")) {
        size_t end = src_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return std::unexpected(At(pos_, "comment not terminated"));
        // A comment spanning lines acts as a line break at its own start; one within a line is
        // plain space.
        if (src_.substr(pos_, end - pos_).find('\n') != std::string_view::npos) {
          newline = std::min(newline, pos_);
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return Ok();
  }

  Result<std::string> raw() {
    const size_t start = pos_;
    size_t end = src_.find('`', pos_ + 1);
    if (end == std::string_view::npos) return std::unexpected(At(start, "raw string literal not terminated"));
    std::string out;
    for (char ch : src_.substr(pos_ + 1, end - pos_ - 1)) {
      if (ch != '\r') out += ch;  // Go drops carriage returns from raw strings
    }
    pos_ = end + 1;
    return out;
  }

  Result<std::string> interpreted() {
    const size_t start = pos_++;
    std::string out;
    while (true) {
      // A bare line break can't occur inside this kind of literal. The error points at the opening
      // quote, not at where the text ran out.
      if (pos_ >= src_.size() || src_[pos_] == '\n') {
        return std::unexpected(At(start, "string literal not terminated"));
      }
      const char c = src_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      KV_TRY(escape(out));
    }
  }

  // After a backslash: one escape of an interpreted string.
  Status escape(std::string& out) {
    // The caller has already consumed the backslash; errors point back at it.
    const size_t at = pos_ - 1;
    if (pos_ >= src_.size()) return std::unexpected(At(at, "escape sequence not terminated"));
    const char e = src_[pos_++];
    switch (e) {
      case 'a': out += '\a'; return Ok();
      case 'b': out += '\b'; return Ok();
      case 'f': out += '\f'; return Ok();
      case 'n': out += '\n'; return Ok();
      case 'r': out += '\r'; return Ok();
      case 't': out += '\t'; return Ok();
      case 'v': out += '\v'; return Ok();
      case '\\': out += '\\'; return Ok();
      case '"': out += '"'; return Ok();
      default: break;
    }
    int digits = 0, base = 0;
    if (e >= '0' && e <= '7') {
      digits = 3, base = 8;
      // The first octal digit is part of the value, so step back and let the loop read it: `\101`
      // gives 1*64 + 0*8 + 1 = 65, "A".
      --pos_;
    } else if (e == 'x') {
      digits = 2, base = 16;
    } else if (e == 'u') {
      digits = 4, base = 16;
    } else if (e == 'U') {
      digits = 8, base = 16;
    } else {
      return std::unexpected(At(at, "unknown escape sequence"));
    }
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = pos_ < src_.size() ? base::HexDigitValue(src_[pos_]) : -1;
      if (d < 0 || d >= base) return std::unexpected(At(at, "illegal character in escape sequence"));
      // Can't overflow: the longest form, eight hex digits, fills exactly 32 bits.
      v = v * base + static_cast<uint32_t>(d);
      ++pos_;
    }
    if (e == 'x' || (e >= '0' && e <= '7')) {
      // Reachable only in octal: `\400` is 256, while two hex digits stop at 255.
      if (v > 255) return std::unexpected(At(at, "escape sequence is invalid Unicode code point"));
      out += static_cast<char>(v);  // a byte, as Go's \x and octal escapes give
    } else {
      // Surrogate halves and values above the last code point have no valid UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return std::unexpected(At(at, "escape sequence is invalid Unicode code point"));
      }
      base::AppendRune(out, v);
    }
    return Ok();
  }

  std::string_view src_;
  size_t pos_ = 0;
  bool needSemi_ = false;
};

// Names a token for the "found ..." half of an error, as Go's own parser words it.
std::string Found(const Token& t) {
  switch (t.kind) {
    case Tok::kEOF: return "EOF";
    case Tok::kSemi: return t.text == "\n" ? "newline" : "';'";
    case Tok::kString: return "literal";
    default: return "'" + t.text + "'";
  }
}

class HeaderParser {
 public:
  explicit HeaderParser(std::string_view src) : sc_(src) {}

  // Each step expects tok_ to hold the first token not yet used, and leaves it so.
  Result<GoHeader> Parse() {
    KV_TRY(advance());
    if (tok_.kind != Tok::kIdent || tok_.text != "package") return expected("'package'");
    KV_TRY(advance());
    if (tok_.kind != Tok::kIdent || IsKeyword(tok_.text)) return expected("IDENT");
    GoHeader h;
    h.package = tok_.text;
    KV_TRY(advance());
    KV_TRY(semicolon());
    while (tok_.kind == Tok::kIdent && tok_.text == "import") {
      KV_TRY(advance());
      if (tok_.kind == Tok::kLParen) {
        KV_TRY(advance());
        while (tok_.kind != Tok::kRParen && tok_.kind != Tok::kEOF) {
          h.imports.push_back(KV_TRY(spec()));
          // The last entry may be followed directly by ")", as in `import ("fmt")`; otherwise a
          // semicolon must separate entries.
          if (tok_.kind == Tok::kRParen) break;
          KV_TRY(semicolon());
        }
        // The loop also ends at the end of input, which here means the block was never closed.
        if (tok_.kind != Tok::kRParen) return expected("')'");
        KV_TRY(advance());
      } else {
        h.imports.push_back(KV_TRY(spec()));
      }
      KV_TRY(semicolon());
    }
    return h;
  }

 private:
  Status advance() {
    tok_ = KV_TRY(sc_.Next());
    return Ok();
  }
  Error expectedError(std::string_view what) const {
    return sc_.At(tok_.pos, fmt::format("expected {}, found {}", what, Found(tok_)));
  }
  std::unexpected<Error> expected(std::string_view what) const { return std::unexpected(expectedError(what)); }

  // A declaration ends with ";" (written or implied); the end of input ends one too.
  Status semicolon() {
    if (tok_.kind == Tok::kEOF) return Ok();
    if (tok_.kind != Tok::kSemi) return expected("';'");
    return advance();
  }

  // Reads one import entry, an optional name and then the path, and leaves tok_ on whatever
  // follows; the caller checks the separator.
  Result<GoImport> spec() {
    GoImport imp;
    // Taken before any advance, so it marks the name when there is one.
    imp.offset = tok_.pos;
    if (tok_.kind == Tok::kIdent && !IsKeyword(tok_.text)) {
      imp.name = tok_.text;
      KV_TRY(advance());
    } else if (tok_.kind == Tok::kOther && tok_.text == ".") {
      imp.name = ".";
      KV_TRY(advance());
    }
    if (tok_.kind != Tok::kString) return expected("import path");
    if (tok_.text.empty()) return std::unexpected(sc_.At(tok_.pos, "invalid import path: \"\""));
    imp.path = tok_.text;
    KV_TRY(advance());
    return imp;
  }

  Scanner sc_;
  Token tok_;
};

}  // namespace

// The parser only views src, while the returned strings are copies, so src need not outlive the
// call.
Result<GoHeader> ParseGoHeader(std::string_view src) { return HeaderParser(src).Parse(); }

}  // namespace kelvanto::repo
