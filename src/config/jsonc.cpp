/*
 * Turns commented JSON into text a strict parser accepts, in passes whose order matters: comments
 * are blanked first, then trailing commas, then placeholders are expanded. The stripping passes
 * overwrite characters with spaces, so the text keeps its length and error positions stay valid.
 * All passes share a small state machine that tells string content from structure, and each must
 * feed it the characters it keeps.
 */
#include "config/jsonc.h"

#include <fmt/format.h>

#include "base/env.h"

namespace kelvanto::config {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Blanks text[begin, end) except line breaks and tabs.
void Blank(std::string& text, size_t begin, size_t end) {
  // Works byte by byte, so a multi-byte character becomes several spaces and the length in bytes
  // is unchanged.
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c != '\t' && c != '\r' && c != '\n') text[i] = ' ';
  }
}

// Tracks whether a position of JSON text lies inside a string. A backslash inside a string
// escapes the next character, so a quote after an odd number of backslashes does not end it.
class StringState {
 public:
  void Feed(char c) {
    if (!in_string_) {
      if (c == '"') in_string_ = true;
      return;
    }
    // For a\\" the first backslash escapes the second, so the quote ends the string; for a\" the
    // quote is skipped.
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
  }
  void Feed(std::string_view s) {
    for (char c : s) Feed(c);
  }
  bool InString() const { return in_string_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace

std::string StripComments(std::string_view text) {
  std::string out(text);
  StringState state;
  size_t i = 0;
  const size_t n = out.size();
  while (i < n) {
    char c = out[i];
    if (!state.InString() && c == '/' && i + 1 < n && out[i + 1] == '/') {
      size_t end = out.find('\n', i);
      if (end == std::string::npos) end = n;
      // The line feed at end is not blanked; the loop resumes on it.
      Blank(out, i, end);
      i = end;
      continue;
    }
    if (!state.InString() && c == '/' && i + 1 < n && out[i + 1] == '*') {
      size_t close = out.find("*/", i + 2);
      size_t end = close == std::string::npos ? n : close + 2;
      Blank(out, i, end);
      i = end;
      continue;
    }
    // Comment text never gets here, so a quote or apostrophe in a comment cannot open a string.
    state.Feed(c);
    ++i;
  }
  return out;
}

std::string StripTrailingCommas(std::string_view text) {
  std::string out(text);
  StringState state;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!state.InString() && c == ',') {
      // Comments are already spaces here, so the comma in "[1, // c" followed by "]" on the next
      // line is found. In "[1,,]" only the second comma goes, and the parser still refuses the
      // rest.
      size_t j = i + 1;
      while (j < out.size() && IsJSONSpace(out[j])) ++j;
      if (j < out.size() && (out[j] == ']' || out[j] == '}')) {
        out[i] = ' ';
        continue;
      }
    }
    state.Feed(c);
  }
  return out;
}

std::string StripJSONC(std::string_view text) {
  return StripTrailingCommas(StripComments(text));
}

std::optional<std::string> LookupEnv(const std::string& name) { return base::CurrentEnv()->Get(name); }

std::string JSONEscapeContent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up could be negative and pass the test for control
    // characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string ExpandPlaceholders(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  out.reserve(text.size());
  StringState state;  // follows the text as written out, replacements included
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      // Leaves i on the '$'; the append after the loop copies the remainder.
      if (close == std::string_view::npos) break;  // no placeholder can follow
      if (close > i + 2) {
        std::string_view match = text.substr(i, close + 1 - i);
        // Drops "${" and "}": "${KEY}" has 6 characters, so 3 are taken from index 2.
        std::optional<std::string> value = lookup(std::string(match.substr(2, match.size() - 3)));
        if (!value) {
          out += match;
          // A name may contain a quote, so the kept text has to update the string state.
          state.Feed(match);
        } else if (state.InString()) {
          out += JSONEscapeContent(*value);  // leaves the string state unchanged
        } else {
          out += *value;
          state.Feed(*value);
        }
        // Continues in the source text, so a placeholder inside an inserted value is not expanded.
        i = close + 1;
        continue;
      }
    }
    out += text[i];
    state.Feed(text[i]);
    ++i;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace kelvanto::config
