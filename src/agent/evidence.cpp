/*
 * Turns results of browser and shell tools into source records, collects them in a ledger, and
 * renders that ledger as text or JSON. A tool result first becomes a raw record; appendEvidence
 * then cleans it, drops empty and repeated ones and gives it its ID, so records should reach the
 * ledger through that function. The summary reads the finished ledger. A separate check decides
 * whether a tool call counts as proof that a file was written or looked at.
 */
#include "agent/evidence.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/claims.h"
#include "agent/policy_text.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Files written by these tools are evidence by the tool's own success.
constexpr std::string_view kStructuredWriteTools[] = {
    "repo_patch", "repo_write", "repo_replace", "repo_ast_edit", "artifact_write", "workspace_write",
};
// A shell command holding one of these checked a file.
constexpr std::string_view kFileCheckCommands[] = {"test -s", "ls ", "stat ", "wc -c"};

// Stripped from the end of an address: sentence punctuation (ASCII and full-width), closing
// brackets and straight quote marks.
constexpr std::u32string_view kURLTrailing = U".,;:，。；：)]}>\"'";

bool oneOf(std::string_view s, std::span<const std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

// Leaves the key out altogether, so a reader of the JSON meets a missing key and not an empty
// string.
void putIfNotEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// A record and an entry of the ledger name the same source (see appendEvidence).
bool duplicateOf(const Evidence& e, const Evidence& existing) {
  // A record without an address is never a duplicate, so two address-less records with the same
  // excerpt both enter the ledger.
  if (e.SourceURL.empty() || e.SourceURL != existing.SourceURL) return false;
  // Both excerpts have been through the same whitespace and length rules when the ledger was built
  // by appendEvidence, so differences in spacing alone don't make a new source.
  if (!e.Excerpt.empty() && e.Excerpt == existing.Excerpt) return true;
  // Two plain visits to one address count as one source even if the page text changed in between;
  // other kinds of record need an equal, non-empty excerpt.
  return e.Reliability == kReliabilityVisitedPage && existing.Reliability == kReliabilityVisitedPage;
}

}  // namespace

void to_json(Json& j, const Evidence& e) {
  j = Json::object();
  // The ID is written even when empty, unlike the other fields.
  j["id"] = e.ID;
  putIfNotEmpty(j, "sourceUrl", e.SourceURL);
  putIfNotEmpty(j, "title", e.Title);
  putIfNotEmpty(j, "publishedAt", e.PublishedAt);
  putIfNotEmpty(j, "fetchedAt", e.FetchedAt);
  putIfNotEmpty(j, "excerpt", e.Excerpt);
  putIfNotEmpty(j, "toolName", e.ToolName);
  putIfNotEmpty(j, "toolCallId", e.ToolCallID);
  putIfNotEmpty(j, "reliability", e.Reliability);
}

// Works on its own copy of the ledger and returns it, so the caller has to keep the result.
// Records are added one by one, which means a repeat within the same batch is caught just like one
// from an earlier call.
EvidenceLedger appendEvidence(EvidenceLedger ledger, const std::vector<Evidence>& records,
                              std::string_view now) {
  for (Evidence e : records) {
    // Cleaning comes before the duplicate check, which compares text exactly: the same address
    // with and without a final full stop must end up equal.
    e.SourceURL = cleanEvidenceURL(e.SourceURL);
    e.Title = std::string(base::TrimSpace(e.Title));
    e.Excerpt = normalizeEvidenceExcerpt(e.Excerpt, kEvidenceExcerptMax);
    // A title alone isn't enough to keep a record.
    if (e.SourceURL.empty() && e.Excerpt.empty()) continue;
    if (e.FetchedAt.empty()) e.FetchedAt = std::string(now);
    if (e.Reliability.empty()) e.Reliability = std::string(kReliabilityToolOutput);
    bool duplicate = false;
    for (const Evidence& existing : ledger) {
      if (duplicateOf(e, existing)) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // Numbered from the current size, so a ledger of two gives "S3" and a skipped record uses up
    // no number. IDs stay unique only while entries are never removed from the ledger.
    e.ID = "S" + std::to_string(ledger.size() + 1);
    ledger.push_back(std::move(e));
  }
  return ledger;
}

// Failed calls and results that aren't objects give no evidence, nor do tools other than the two
// named here. A browser result always yields a record, even a bare one; appendEvidence drops it if
// address and excerpt are both empty.
std::optional<Evidence> evidenceFromTool(std::string_view tool_name, std::string_view call_id,
                                         const Json& args, const Json& result, const Error* err,
                                         std::string_view fetched_at) {
  if (err != nullptr || !result.is_object()) return std::nullopt;
  if (tool_name == "browser") return browserEvidence(tool_name, call_id, args, result, fetched_at);
  if (tool_name == "system_run") return systemRunEvidence(tool_name, call_id, args, result, fetched_at);
  return std::nullopt;
}

Evidence browserEvidence(std::string_view tool_name, std::string_view call_id, const Json& args,
                         const Json& result, std::string_view fetched_at) {
  // Lower-cased because the comparisons below are exact; a missing action becomes an empty string
  // and takes the last branch.
  const std::string action = base::ToLower(stringParam(args, "action"));
  Evidence e;
  e.SourceURL = firstNonEmptyString({stringParam(result, "url"), stringParam(result, "href")});
  e.Title = stringParam(result, "title");
  e.Excerpt = firstNonEmptyString(
      {stringParam(result, "visibleText"), stringParam(result, "text"), stringParam(result, "content")});
  if (action == "navigate") {
    e.Reliability = std::string(kReliabilityVisitedPage);
  } else if (action == "get_links" || action == "diagnostics") {
    // Link lists and diagnostics rank only as leads, since they point to a source without showing
    // what it says.
    e.Reliability = std::string(kReliabilityLead);
    if (action == "get_links") {
      const Json* links = base::ExactMember(result, "links");
      // Replaces the page text chosen above, even with an empty string when the result has no
      // "links" member.
      e.Excerpt = links ? summarizeLinks(*links) : std::string();
    }
  } else {
    // Every action not named above ends here, including a missing one.
    e.Reliability = std::string(kReliabilityVerifiedPage);
  }
  e.FetchedAt = std::string(fetched_at);
  e.ToolName = std::string(tool_name);
  e.ToolCallID = std::string(call_id);
  return e;
}

std::optional<Evidence> systemRunEvidence(std::string_view tool_name, std::string_view call_id,
                                          const Json& args, const Json& result,
                                          std::string_view fetched_at) {
  const std::string command = stringParam(args, "command");
  const std::string output = stringParam(result, "stdout");
  // stringParam trims, so output made of blanks alone also counts as none.
  if (output.empty()) return std::nullopt;
  // An address in the command wins over those in the output, because the output may mention many
  // unrelated ones.
  std::string address = firstURL(command);
  if (address.empty()) address = firstURL(output);
  if (address.empty()) return std::nullopt;
  Evidence e;
  e.SourceURL = address;
  e.Title = address;
  e.FetchedAt = std::string(fetched_at);
  // Stored at full length here; appendEvidence shortens it.
  e.Excerpt = output;
  e.ToolName = std::string(tool_name);
  e.ToolCallID = std::string(call_id);
  e.Reliability = std::string(kReliabilityCommandOutput);
  return e;
}

std::string evidenceSummary(const EvidenceLedger& ledger) {
  if (ledger.empty()) return "No structured evidence has been captured yet.";
  std::string out;
  // Counts from the front, so when the ledger is too long the oldest records are shown and the
  // newest are left out.
  const size_t shown = std::min(ledger.size(), kEvidenceSummaryMaxRecords);
  for (size_t i = 0; i < shown; ++i) {
    const Evidence& e = ledger[i];
    // Falls back from title to address to tool name. Shell records use the address as their title,
    // so it appears twice on their line.
    const std::string& label = !e.Title.empty() ? e.Title : !e.SourceURL.empty() ? e.SourceURL : e.ToolName;
    out += "[" + e.ID + "] " + label;
    if (!e.SourceURL.empty()) out += " — " + e.SourceURL;
    if (!e.FetchedAt.empty()) out += " — fetched " + e.FetchedAt;
    if (!e.Reliability.empty()) out += " — " + e.Reliability;
    // Cut again to the summary's own limit; the excerpt in the ledger stays as it is.
    if (!e.Excerpt.empty()) out += "\nExcerpt: " + normalizeEvidenceExcerpt(e.Excerpt, kEvidenceSummaryExcerptMax);
    out += "\n";
  }
  if (ledger.size() > shown) {
    out += fmt::format("... {} more evidence records omitted.\n", ledger.size() - shown);
  }
  return out;
}

// For the write tools the absence of an error is enough and the result isn't looked at. A shell
// call must also pass the exit code and command checks below.
bool artifactEvidenceToolCall(std::string_view tool_name, const Json& result, const Error* err) {
  if (err != nullptr) return false;
  if (oneOf(tool_name, kStructuredWriteTools)) return true;
  if (tool_name != "system_run" || !result.is_object()) return false;
  if (const Json* code = base::ExactMember(result, "exitCode")) {
    // Only a non-zero integer rejects the call; a missing or non-integer exit code lets the check
    // go on to the command.
    if (code->is_number_integer() && *code != 0) return false;
  }
  // The command is read from the result, not from the call's arguments, so a result that doesn't
  // repeat its command is no evidence.
  const Json* command = base::ExactMember(result, "command");
  if (command == nullptr || !command->is_string()) return false;
  return containsAny(base::ToLower(command->get<std::string>()), kFileCheckCommands);
}

// Missing members, non-strings and blank strings all give "", so callers need one emptiness test.
// Numbers aren't converted: a member holding 5 also gives "".
std::string stringParam(const Json& object, std::string_view key) {
  const Json* v = base::ExactMember(object, key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

// The order of the list is the order of preference, as with "url" before "href" in
// browserEvidence.
std::string firstNonEmptyString(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string summarizeLinks(const Json& links) {
  if (!links.is_array()) return "";
  std::vector<std::string> lines;
  // The limit applies to entries looked at, not lines written: if 3 of the first 12 are skipped, 9
  // lines come out and the 13th entry isn't tried.
  const size_t n = std::min<size_t>(links.size(), 12);
  for (size_t i = 0; i < n; ++i) {
    const Json& link = links[i];
    if (!link.is_object()) continue;
    const std::string text = stringParam(link, "text");
    const std::string href = stringParam(link, "href");
    if (text.empty() && href.empty()) continue;
    const std::string line = (text.empty() ? href : text) + " " + href;
    // Trimming removes the blank left at the end when a link has text but no address. A link
    // without text shows its address twice.
    lines.emplace_back(base::TrimSpace(line));
  }
  return base::Join(lines, "\n");
}

// Gives "" when no address is found, which systemRunEvidence uses to move on from the command to
// the output.
std::string firstURL(std::string_view text) {
  std::optional<std::string> url = FirstEvidenceURL(text);
  return url ? cleanEvidenceURL(*url) : std::string();
}

std::string cleanEvidenceURL(std::string_view url) {
  // An address taken from prose often carries the sentence's punctuation; one ending in ")." loses
  // both characters.
  return std::string(trimRightRunes(base::TrimSpace(url), kURLTrailing));
}

std::string normalizeEvidenceExcerpt(std::string_view text, size_t max_chars) {
  // Whitespace is collapsed before the cut, so the limit is spent on text and not on runs of
  // blanks.
  return truncateWithEllipsis(collapseWhitespace(text), max_chars);
}

}  // namespace kelvanto::agent
