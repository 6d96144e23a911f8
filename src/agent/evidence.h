#pragma once
// A turn's evidence ledger: the sources its tools actually fetched (pages the browser visited
// or read, addresses a shell command fetched and printed), numbered "S1", "S2", ... in the
// order they entered. The final-answer checks (evidence_checks.h) test an answer against it and
// the reminders show it to the model (evidenceSummary). The ledger lives in the turn's state
// and is never stored.
//
// Everything here is pure. "Now" is never read: the caller passes the fetch time as text (local
// RFC 3339 with the zone offset), so that the turn's injectable clock decides it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::agent {

using base::Json;

// Reliability values: how much a record proves.
inline constexpr std::string_view kReliabilityVisitedPage = "visited_page";    // browser "navigate"
inline constexpr std::string_view kReliabilityVerifiedPage = "verified_page";  // other browser reads
inline constexpr std::string_view kReliabilityLead = "lead";  // browser "get_links", "diagnostics"
inline constexpr std::string_view kReliabilityCommandOutput = "command_output";  // "system_run"
inline constexpr std::string_view kReliabilityToolOutput = "tool_output";        // none given

// Stored excerpts and the excerpts the summary shows, in characters (code points).
inline constexpr size_t kEvidenceExcerptMax = 700;
inline constexpr size_t kEvidenceSummaryExcerptMax = 360;
// Records shown in full by evidenceSummary.
inline constexpr size_t kEvidenceSummaryMaxRecords = 12;

struct Evidence {
  std::string ID;  // "S" + position in the ledger, from 1
  std::string SourceURL;
  std::string Title;
  std::string PublishedAt;  // no producer fills it
  std::string FetchedAt;
  std::string Excerpt;
  std::string ToolName;
  std::string ToolCallID;
  std::string Reliability;
};
// "id" always; "sourceUrl", "title", "publishedAt", "fetchedAt", "excerpt", "toolName",
// "toolCallId", "reliability" only when not empty.
void to_json(Json& j, const Evidence& e);

using EvidenceLedger = std::vector<Evidence>;

// Adds the records in order. Each is cleaned (address through cleanEvidenceURL, title trimmed,
// excerpt normalised to 700 characters), dropped when it has neither address nor excerpt,
// given `now` as fetch time and "tool_output" as reliability when it has none, dropped as a
// duplicate when a record already in the ledger has the same non-empty address and either the
// same non-empty excerpt or both are "visited_page", and otherwise numbered and appended.
EvidenceLedger appendEvidence(EvidenceLedger ledger, const std::vector<Evidence>& records,
                              std::string_view now);

// Zero or one record for a tool's outcome: only without error and for an object result;
// "browser" and "system_run" give records, other tools none. `err` is null when the call
// succeeded; `fetched_at` is the time the result was taken.
std::optional<Evidence> evidenceFromTool(std::string_view tool_name, std::string_view call_id,
                                         const Json& args, const Json& result, const Error* err,
                                         std::string_view fetched_at);
// The record of a browser result (action from the arguments decides the reliability).
Evidence browserEvidence(std::string_view tool_name, std::string_view call_id, const Json& args,
                         const Json& result, std::string_view fetched_at);
// The record of a shell command's output: none when the output is blank or neither the command
// nor the output holds a web address.
std::optional<Evidence> systemRunEvidence(std::string_view tool_name, std::string_view call_id,
                                          const Json& args, const Json& result,
                                          std::string_view fetched_at);

// The ledger as the reminders show it: one block per record for the first 12, then
// "... N more evidence records omitted.\n"; a fixed sentence for an empty ledger.
std::string evidenceSummary(const EvidenceLedger& ledger);

// True when the tool call is evidence that a file was really written or checked: a successful
// structured write, or a successful "system_run" that checked a file ("test -s", "ls ",
// "stat ", "wc -c") without a non-zero exit code. Such calls are not recorded in the ledger.
bool artifactEvidenceToolCall(std::string_view tool_name, const Json& result, const Error* err);

// The member as text, trimmed: "" when `object` is not an object, lacks the key, or the value
// is not a text.
std::string stringParam(const Json& object, std::string_view key);
// The first entry that is not blank, trimmed; "".
std::string firstNonEmptyString(const std::vector<std::string>& values);
// One line "text address" per object among the first 12 entries of a list of links
// ({"text","href"}); "" for anything that is not a list.
std::string summarizeLinks(const Json& links);
// The first web address in the text, cleaned; "".
std::string firstURL(std::string_view text);
// Trimmed, without trailing sentence punctuation, closing brackets or quote marks.
std::string cleanEvidenceURL(std::string_view url);
// Trimmed, white-space runs collapsed to one blank, cut to `max_chars` characters plus "..."
// when longer (0: no cut).
std::string normalizeEvidenceExcerpt(std::string_view text, size_t max_chars);

}  // namespace kelvanto::agent
