#pragma once
// The shell reader's machinery, shared by its two halves: shell_lexer.cpp turns text into
// words and operators, shell_reader.cpp puts them together into commands. Not for use outside
// the reader; see shell_reader.h.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shellread/reader.h"

namespace kelvanto::shellread::detail {

// Thrown inside the reader only, to unwind from any depth to ReadScript.
struct Stop {};

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What all readers of one call share: the result and a step budget that keeps hostile input
// (arithmetic that turns out to be nested subshells, over and over) linear in its length.
struct Shared {
  Script& out;
  int limit;
  int64_t steps_left;
};

struct Token {
  enum Kind { kWord, kOp, kNewline, kEnd } kind = kEnd;
  Word word;
  std::string op;
  bool io_number = false;   // digits written right before < or >
  bool assignment = false;  // NAME=… with the name written plainly
};

struct PendingHeredoc {
  int index;
  std::string delimiter;
  bool strip_tabs;
  bool expand;
};

class Reader {
 public:
  Reader(std::string_view src, Shared& shared, int depth) : src_(src), sh_(shared), depth_(depth) {}

  void ReadAll();

  // The body of an expanding here-document: like text in double quotes without the quotes.
  void ReadHeredocBody(Word& w);

 private:
  [[noreturn]] void Fail(std::string why);
  void Tick(int64_t n = 1);
  uint32_t Size() const { return static_cast<uint32_t>(sh_.out.commands.size()); }

  // Counts one level of nesting for as long as it lives; stops reading past the limit.
  struct DepthGuard {
    Reader& r;
    explicit DepthGuard(Reader& reader);
    ~DepthGuard();
  };

  static std::string Describe(const Token& t);

  // --- Tokens.

  Token Next();
  void Push(Token t);

  Token Lex();

  // --- Words.

  void ReadWord(Word& w);

  // NAME=( … ): the elements are words, not commands.
  void ReadArrayValue(Word& w);

  void ReadDouble(Word& w);

  void ReadAnsiC(Word& w);

  void ReadDollar(Word& w, bool in_double);

  // After "$(" or "<(" or "(": the commands up to the matching ")".
  void ReadSubstitutionBody();

  void ReadProcessSubstitution(Word& w);

  void ReadBackquote(Word& w, bool in_double);

  // Inside ${…} or $[…] up to `close`: quotes and substitutions are read, the rest skipped.
  void ScanNested(char close);

  // After "((": arithmetic up to the matching "))". False (and nothing kept) when the
  // parentheses close singly, as in "((a) )": then it was a group inside a group.
  bool TryArithmetic(Word& w);

  void ReadPendingHeredocs();

  // --- Grammar.

  static bool IsReserved(const Token& t, std::string_view word);
  static bool IsAnyReserved(const Token& t);
  static bool IsOp(const Token& t, std::string_view op);
  static bool IsRedirectOp(const Token& t);

  void SkipNewlines();

  Token Expect(std::string_view reserved);

  // And-or lists separated by ; & or newlines, up to one of the reserved words in `stops`, a
  // ")" when `close_paren`, a case terminator, or the end when `end_ok`.
  void ParseList(std::initializer_list<std::string_view> stops, bool close_paren, bool end_ok);

  void ParseAndOr();

  void ParsePipeline();

  void ParseCommand();

  void ParseFor();

  void ParseCase();

  void ParseFunctionBody(const std::string& name);

  // Redirections after a group or compound command apply to every command inside it.
  void ParseGroupRedirects(uint32_t first);

  Redirect ParseRedirect(int fd, const std::string& op);

  void ParseSimple();

  std::string_view src_;
  size_t pos_ = 0;
  Shared& sh_;
  int depth_;
  std::optional<Token> pending_;
  std::vector<PendingHeredoc> pending_heredocs_;
  std::vector<std::pair<uint32_t, uint32_t>> pipes_;
  bool after_and_or_ = false;  // the pipeline being read follows && or ||
};

}  // namespace kelvanto::shellread::detail
