#include "ingest/markdown_cleanup.h"

namespace kelvanto::ingest {

std::string cleanupMarkdownSpacing(std::string_view t) { return std::string(t); }
std::string normalizeBrokenUnitMathMarkdown(std::string_view t) { return std::string(t); }
bool isUnitMathBoundary(char32_t) { return false; }
std::string normalizeReferenceListMarkdown(std::string_view t) { return std::string(t); }
std::vector<std::string> normalizeReferenceSectionLines(const std::vector<std::string>& l) { return l; }
std::vector<std::string> splitInlineReferenceEntries(std::string_view) { return {}; }
std::vector<referenceMarkerCandidate> referenceMarkerCandidates(std::string_view) { return {}; }
bool looksLikeReferenceEntryContent(std::string_view) { return false; }
std::string normalizeReferenceEntryLine(std::string_view t) { return std::string(t); }
std::string normalizeReferenceHeading(std::string_view t) { return std::string(t); }

}  // namespace kelvanto::ingest
