#pragma once
// Repairs that model output and OCR text need before they are stored, without a model: runs
// of empty lines, unit expressions whose math delimiters were broken ("mL$^{-1}" →
// "$mL^{-1}$"), and reference lists wrapped over lines or run together in one paragraph.
// Pure functions; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::ingest {

// Trim, at most two empty lines in a row, unit-math repair, reference-list normalisation.
std::string cleanupMarkdownSpacing(std::string_view text);

std::string normalizeBrokenUnitMathMarkdown(std::string_view text);
// End of text (0), "(", ")", ",", ".", ":", ";", blank, tab, line feed, an ASCII letter, µ, μ.
bool isUnitMathBoundary(char32_t c);

std::string normalizeReferenceListMarkdown(std::string_view text);
std::vector<std::string> normalizeReferenceSectionLines(const std::vector<std::string>& lines);
std::vector<std::string> splitInlineReferenceEntries(std::string_view paragraph);

struct referenceMarkerCandidate {
  size_t start = 0;         // the marker itself
  size_t contentStart = 0;  // after the marker and the blanks behind it
  int number = 0;
  std::string style;        // "bracket" [n], "paren" n), "number" n.
};
std::vector<referenceMarkerCandidate> referenceMarkerCandidates(std::string_view paragraph);
bool looksLikeReferenceEntryContent(std::string_view text);
std::string normalizeReferenceEntryLine(std::string_view line);
std::string normalizeReferenceHeading(std::string_view text);

}  // namespace kelvanto::ingest
