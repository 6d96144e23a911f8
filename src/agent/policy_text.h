#pragma once
// Small text helpers shared by the turn-policy functions (reminders, final checks, evidence,
// tool intents): keyword-table look-ups and white-space fields, on UTF-8 text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::agent {

// True when any of the keywords occurs in the text as a plain substring.
bool containsAny(std::string_view text, std::span<const std::string_view> keywords);
// How many of the keywords occur in the text (each counted once).
size_t countContained(std::string_view text, std::span<const std::string_view> keywords);
// The text split at runs of Unicode white space, without empty fields (Go's strings.Fields).
std::vector<std::string_view> splitFields(std::string_view text);
// The fields joined by single blanks: trimmed, every white-space run one blank.
std::string collapseWhitespace(std::string_view text);
// The text without trailing characters from `set` (whole characters; a set of code points).
std::string_view trimRightRunes(std::string_view text, std::u32string_view set);
// The first `max_chars` characters plus "..." when the text is longer; else the text.
// 0 means no limit.
std::string truncateWithEllipsis(std::string_view text, size_t max_chars);

}  // namespace kelvanto::agent
