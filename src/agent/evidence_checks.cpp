/*
 * Judges an answer by plain substring search against the ledger. Both policy checks accept an
 * admission of uncertainty first; they part on an empty ledger, where the evidence policy fails
 * and the source-list policy passes. The source-list path cuts out the section after each sources
 * heading and gives it to the same citation test that the evidence policy runs on the whole
 * answer.
 */
#include "agent/evidence_checks.h"

#include <iterator>
#include <string>

#include "agent/claims.h"
#include "agent/policy_text.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Phrases by which an answer admits it could not confirm something.
constexpr std::string_view kUncertaintyMarkers[] = {
    "无法确认", "不能确认",        "未能确认",      "证据不足",
    "未查到",   "没有查到",        "无法核实",      "没有可靠来源",
    "unable to verify", "cannot confirm", "insufficient evidence", "no reliable source",
};
static_assert(std::size(kUncertaintyMarkers) == 12);

}  // namespace

bool finalSatisfiesEvidencePolicy(std::string_view answer, const EvidenceLedger& ledger) {
  if (finalHasUncertaintyMarker(answer)) return true;
  return !ledger.empty() && finalHasValidEvidenceCitation(answer, ledger);
}

bool finalSatisfiesToolSourceListPolicy(std::string_view answer, const EvidenceLedger& ledger) {
  return finalHasUncertaintyMarker(answer) || ledger.empty() || finalHasSourceList(answer, ledger);
}

bool finalHasSourceList(std::string_view answer, const EvidenceLedger& ledger) {
  const std::string_view text = base::TrimSpace(answer);
  if (text.empty()) return false;
  for (const auto& [begin, end] : SourceHeadingMatches(text)) {
    // The match offsets refer to the trimmed `text`, so the section has to be cut from it and not
    // from `answer`.
    std::string_view section = text.substr(end);
    const std::ptrdiff_t next = nextMarkdownHeadingIndex(section);
    if (next >= 0) section = section.substr(0, static_cast<size_t>(next));
    if (finalHasValidEvidenceCitation(section, ledger)) return true;
  }
  return false;
}

std::ptrdiff_t nextMarkdownHeadingIndex(std::string_view text) {
  size_t offset = 0;
  while (offset < text.size()) {
    size_t nl = text.find('\n', offset);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // A "#" needs no blank after it: a line "#tag" ends a section too.
    if (base::TrimSpace(text.substr(offset, end - offset)).starts_with('#')) {
      return static_cast<std::ptrdiff_t>(offset);
    }
    offset = end;
  }
  return -1;
}

bool finalHasValidEvidenceCitation(std::string_view text, const EvidenceLedger& ledger) {
  if (base::TrimSpace(text).empty()) return false;
  for (const Evidence& e : ledger) {
    // The marker is searched with both brackets, so "[S1]" only ever matches a whole marker:
    // it cannot be found inside "[S10]" or "[S11]".
    const std::string marker = "[" + e.ID + "]";
    // Without the two emptiness tests, an unnumbered record would search for "[]", and an empty
    // address would be found in every text.
    if (!e.ID.empty() && text.find(marker) != std::string_view::npos) return true;
    if (!e.SourceURL.empty() && text.find(e.SourceURL) != std::string_view::npos) return true;
  }
  return false;
}

bool finalHasUncertaintyMarker(std::string_view text) {
  // Only the answer is lower-cased; the markers are passed as written, so Latin entries must stay
  // in lower case.
  return containsAny(base::ToLower(base::TrimSpace(text)), kUncertaintyMarkers);
}

}  // namespace kelvanto::agent
