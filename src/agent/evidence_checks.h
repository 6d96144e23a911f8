#pragma once
// The final-answer checks against a turn's evidence ledger: does the answer cite what the
// tools fetched, or say plainly that it cannot confirm; does it end with a sources section
// that cites the ledger. Pure functions.
#include <cstddef>
#include <string_view>

#include "agent/evidence.h"

namespace kelvanto::agent {

// The evidence check passes: the answer states uncertainty, or the ledger is not empty and the
// answer cites one of its records.
bool finalSatisfiesEvidencePolicy(std::string_view answer, const EvidenceLedger& ledger);
// The source-list check passes: the answer states uncertainty, the ledger is empty, or the
// answer has a sources section that cites the ledger.
bool finalSatisfiesToolSourceListPolicy(std::string_view answer, const EvidenceLedger& ledger);
// Some sources-heading line is followed, before the next Markdown heading, by a citation.
bool finalHasSourceList(std::string_view answer, const EvidenceLedger& ledger);
// Byte offset of the first line whose trimmed form begins with "#"; -1 when none.
std::ptrdiff_t nextMarkdownHeadingIndex(std::string_view text);
// The text cites a record: its whole bracketed marker ("[S1]", never found inside "[S10]") or
// its non-empty address occurs in it.
bool finalHasValidEvidenceCitation(std::string_view text, const EvidenceLedger& ledger);
// The lower-cased, trimmed text holds an uncertainty marker ("无法确认", "cannot confirm", ...).
bool finalHasUncertaintyMarker(std::string_view text);

}  // namespace kelvanto::agent
