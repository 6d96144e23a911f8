#pragma once
// Tell-tale phrases in model answers and tool inputs, compiled once and shared by every turn
// (immutable, safe to use from many threads).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regex.h"

namespace kelvanto::agent {

// A claim that work was completed, changed, implemented, fixed, ... anywhere in the text
// (also inside longer words).
const base::Regex& completionClaimPattern();
// A file/path/report/document/artifact noun followed later on the same line by a verb such
// as generated, created, saved, written, updated.
const base::Regex& artifactClaimPattern();
// "http://" or "https://" and the longest run of characters that are not white space,
// quotes, "<" or ">".
const base::Regex& evidenceURLPattern();
// A line that is only a sources heading ("## Sources:", "参考资料：", "references").
const base::Regex& sourceHeadingPattern();

// The pattern texts, as compiled.
extern const std::string_view kCompletionClaimPattern;
extern const std::string_view kArtifactClaimPattern;
extern const std::string_view kEvidenceURLPattern;
extern const std::string_view kSourceHeadingPattern;

// Convenience forms of the uses the turn checks make.
bool HasCompletionClaim(std::string_view text);
bool HasArtifactClaim(std::string_view text);
// The first web address in the text, as matched (trailing punctuation kept).
std::optional<std::string> FirstEvidenceURL(std::string_view text);
// The first web address with every trailing character of "\.,;:!?，。；：、！？" removed
// (used for addresses taken out of a shell command).
std::optional<std::string> FirstCommandURL(std::string_view text);
// Byte ranges [begin, end) of every sources-heading line.
std::vector<std::pair<size_t, size_t>> SourceHeadingMatches(std::string_view text);

}  // namespace kelvanto::agent
