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

}  // namespace kelvanto::ingest
