/*
 * Turns dotenv text into name and value pairs in one forward pass. Parser's methods share one
 * position and one line counter: Run skips blank and comment lines and calls Assignment for the
 * rest, which reads the name, lets Quoted or Unquoted read the value, and leaves the position at
 * the start of the next line. The first malformed line ends the pass, and the pairs gathered so
 * far are dropped.
 */
#include "config/dotenv.h"

#include "base/files.h"

namespace kelvanto::config {

namespace {

// Line ends are left out on purpose: skipping blanks must not cross into the next line.
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }
bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // UTF-8 byte order mark
  }

  Result<std::vector<std::pair<std::string, std::string>>> Run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (s_[pos_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      auto entry = KV_TRY(Assignment());
      bool replaced = false;
      // Names in out are unique, so at most one pair matches and the value is moved once. The pair
      // keeps its first place: A=1, B=2, A=3 gives A=3, B=2.
      for (auto& [name, value] : out) {
        if (name == entry.first) {
          value = std::move(entry.second);
          replaced = true;
        }
      }
      if (!replaced) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  std::unexpected<Error> Fail(std::string_view what) const {
    return std::unexpected(Error(fmt::format("line {}: {}", line_, what), ErrorKind::kInvalid));
  }

  Result<std::pair<std::string, std::string>> Assignment() {
    // Only "export" followed by a blank is a prefix; "exported=1" is an ordinary name.
    if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() &&
        IsBlankChar(s_[pos_ + 6])) {
      pos_ += 6;
      SkipBlanks();
    }
    size_t start = pos_;
    if (pos_ >= s_.size() || !IsNameStart(s_[pos_])) return Fail("expected a variable name");
    while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    std::string name(s_.substr(start, pos_ - start));
    SkipBlanks();
    if (pos_ >= s_.size() || s_[pos_] != '=') return Fail("expected '=' after " + name);
    ++pos_;
    // Stops at the line end, so "A=" followed by a line "B=1" gives A an empty value.
    SkipBlanks();
    std::string value;
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      value = KV_TRY(Quoted(s_[pos_]));
      SkipBlanks();
      if (!AtLineEnd() && s_[pos_] != '#') return Fail("unexpected text after closing quote");
      SkipToLineEnd();
    } else {
      value = Unquoted();
    }
    NextLine();
    return std::pair{std::move(name), std::move(value)};
  }

  Result<std::string> Quoted(char quote) {
    // Newlines inside the value advance line_, so the opening line is kept for the unterminated
    // error, which would otherwise name the last line reached.
    size_t open_line = line_;
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c == '\n') ++line_;
      if (quote == '"' && c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '$': out += '$'; break;
          default:
            // Unknown escapes keep both characters. An escaped newline was consumed past the count
            // above, so it is counted here.
            out += '\\';
            out += e;
            if (e == '\n') ++line_;
        }
        continue;
      }
      out += c;
    }
    line_ = open_line;
    return Fail("unterminated quoted value");
  }

  // Up to the end of the line or a '#' preceded by a blank; blanks around removed.
  std::string Unquoted() {
    size_t start = pos_;
    size_t end = start;
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      if (s_[pos_] == '#' && pos_ > start && IsBlankChar(s_[pos_ - 1])) break;
      ++pos_;
    }
    // Fixed before SkipToLineEnd moves on over a comment. The trim below also removes the '\r' of
    // a CRLF line end.
    end = pos_;
    SkipToLineEnd();
    while (end > start && (IsBlankChar(s_[end - 1]) || s_[end - 1] == '\r')) --end;
    return std::string(s_.substr(start, end - start));
  }

  // End of text counts as a line end, so a false result also means that s_[pos_] may be read. A
  // '\r' counts only before '\n' or at the end of the text.
  bool AtLineEnd() const {
    return pos_ >= s_.size() || s_[pos_] == '\n' ||
           (s_[pos_] == '\r' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n'));
  }
  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlankChar(s_[pos_])) ++pos_;
  }
  void SkipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  void NextLine() {
    SkipToLineEnd();
    if (pos_ < s_.size()) {
      ++pos_;
      ++line_;
    }
  }

  // A view: the text must outlive the parser. The returned pairs hold their own copies.
  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  return Parser(text).Run();
}

Result<std::vector<std::pair<std::string, std::string>>> ReadDotEnv(const std::filesystem::path& path) {
  std::string text = KV_TRY(base::ReadDataFile(path));
  auto entries = ParseDotEnv(text);
  // Parse errors know only the line, so the path is put in front here.
  if (!entries) return Wrap(entries.error(), "{}", path.string());
  return entries;
}

}  // namespace kelvanto::config
