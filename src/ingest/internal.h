#pragma once
// Small helpers several files of this module share; not part of its interface.
#include <chrono>
#include <string>
#include <string_view>

#include "base/text.h"

namespace kelvanto::ingest {

// Milliseconds since `start`, as the log's duration fields take them.
inline double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// `s` without the characters of `chars` at either end.
inline std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// The line in lower case without leading Markdown marks, list numbers and blanks.
inline std::string LineHead(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  for (bool again = true; again;) {
    const std::string_view before = t;
    const size_t b = t.find_first_not_of("#*_>|");
    t = base::TrimSpace(b == std::string_view::npos ? std::string_view{} : t.substr(b));
    while (!t.empty() && ((t.front() >= '0' && t.front() <= '9') || t.front() == '.')) t.remove_prefix(1);
    t = base::TrimSpace(t);
    again = t != before;
  }
  return base::ToLower(t);
}

inline bool StartsWithWord(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || !IsAsciiLetter(text[word.size()]));
}

// Where the title block ends: the abstract, the first section, the keywords or the
// references. A title that begins with such a word ("Introduction to …", "Summary of …") is
// the title, not its end.
inline bool StartsBody(std::string_view line) {
  const std::string head = LineHead(line);
  for (std::string_view w : {"abstract", "a b s t r a c t", "summary", "introduction", "background", "keywords",
                             "key words", "references", "bibliography", "摘要", "引言", "关键词", "参考文献"}) {
    if (!StartsWithWord(head, w)) continue;
    const std::string_view rest = std::string_view(head).substr(w.size());
    for (std::string_view joint : {" to ", " of ", " for ", " on ", " and ", " in ", " from "}) {
      if (rest.starts_with(joint)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace kelvanto::ingest
