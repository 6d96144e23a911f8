/*
 * Follows evidence from a tool's JSON result to the text shown to the model. The producers
 * (browserEvidence, evidenceFromTool) turn a result into a record, appendEvidence cleans, numbers
 * and filters it, and evidenceSummary prints the ledger. The tests take these steps singly and
 * chained, with fixed time texts in place of a clock. The rest covers the JSON form, the separate
 * artifact check, which needs no ledger, and the small text helpers.
 */
#include "agent/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::agent {
namespace {

constexpr std::string_view kNow = "2026-05-01T10:00:00+08:00";
// A second time, so that a fetch time filled in by appendEvidence can be told from one that
// browse() stamped with kNow.
constexpr std::string_view kLater = "2026-05-01T10:05:00+08:00";

// Fixes the tool name and the fetch time, so that a case varies only in the action, the result
// and, if wanted, the call id.
Evidence browse(std::string_view action, const Json& result, std::string_view id = "call_1") {
  return browserEvidence("browser", id, Json{{"action", action}}, result, kNow);
}

// Joins number and reliability, as in "S1 visited_page", so that one comparison checks the count,
// the order and both fields.
std::vector<std::string> ids(const EvidenceLedger& ledger) {
  std::vector<std::string> out;
  for (const Evidence& e : ledger) out.push_back(e.ID + " " + e.Reliability);
  return out;
}

TEST(EvidenceTest, BrowserRecordsByAction) {
  const Json page = {{"url", " https://example.com/a "}, {"title", " A page "}, {"visibleText", ""},
                     {"text", "body text"}, {"content", "content"}};
  // Blanks and capitals around the action do not matter: " NAVIGATE " still gives "visited_page".
  const Evidence nav = browse(" NAVIGATE ", page);
  EXPECT_EQ(nav.SourceURL, "https://example.com/a");
  EXPECT_EQ(nav.Title, "A page");
  EXPECT_EQ(nav.Excerpt, "body text");  // first non-empty of visibleText, text, content
  EXPECT_EQ(nav.Reliability, "visited_page");
  EXPECT_EQ(nav.FetchedAt, kNow);
  EXPECT_EQ(nav.ToolName, "browser");
  EXPECT_EQ(nav.ToolCallID, "call_1");

  EXPECT_EQ(browse("snapshot", page).Reliability, "verified_page");
  // An empty action is treated like any other read, not like a visit.
  EXPECT_EQ(browse("", page).Reliability, "verified_page");
  EXPECT_EQ(browse("diagnostics", page).Reliability, "lead");
  // Without a "url" member the address is taken from "href".
  EXPECT_EQ(browse("get_text", Json{{"href", "https://h.example/"}}).SourceURL, "https://h.example/");

  Json links = Json::array();
  links.push_back(Json{{"text", "Docs"}, {"href", "https://example.com/docs"}});
  links.push_back(Json{{"text", ""}, {"href", "https://example.com/bare"}});
  links.push_back(Json{{"text", ""}, {"href", ""}});
  links.push_back("not an object");
  for (int i = 0; i < 12; ++i) links.push_back(Json{{"text", "more"}, {"href", "https://m.example/" + std::to_string(i)}});
  // For "get_links" the list supplies the excerpt, and the page's "text" member is passed over.
  const Evidence lead = browse("get_links", Json{{"url", "https://example.com/"}, {"text", "ignored"}, {"links", links}});
  EXPECT_EQ(lead.Reliability, "lead");
  // Only the first 12 entries are looked at; entries 3 and 4 give no line.
  std::string want = "Docs https://example.com/docs\nhttps://example.com/bare https://example.com/bare";
  // Four entries stand before the generated ones, so 12 - 4 = 8 of those twelve links, numbers 0
  // to 7, fall within the limit. The entry with an empty text shows its address twice, and skipped
  // entries still use up a place.
  for (int i = 0; i < 8; ++i) want += "\nmore https://m.example/" + std::to_string(i);
  EXPECT_EQ(lead.Excerpt, want);
}

TEST(EvidenceTest, EvidenceFromTool) {
  const Error err("exit status 1");
  // The command ends in ")." after the address; both characters must be gone from the record.
  const Json run_args = {{"command", "curl -s https://api.example.com/v1/items)."}};
  struct Case {
    std::string name;
    std::string tool;
    Json args;
    Json result;
    const Error* err;
    std::string url;  // "" when no record
  };
  const std::vector<Case> cases = {
      {"browser", "browser", Json{{"action", "navigate"}}, Json{{"url", "https://a.example/"}}, nullptr,
       "https://a.example/"},
      {"address from the command, cleaned", "system_run", run_args, Json{{"stdout", "[1,2]"}}, nullptr,
       "https://api.example.com/v1/items"},
      {"address from the output", "system_run", Json{{"command", "python fetch.py"}},
       Json{{"stdout", "fetched https://b.example/x]\n"}}, nullptr, "https://b.example/x"},
      {"empty output", "system_run", run_args, Json{{"stdout", "  \n"}}, nullptr, ""},
      {"no address anywhere", "system_run", Json{{"command", "ls"}}, Json{{"stdout", "a.txt"}}, nullptr, ""},
      {"tool error", "browser", Json{{"action", "navigate"}}, Json{{"url", "https://a.example/"}}, &err, ""},
      {"result not an object", "browser", Json{{"action", "navigate"}}, Json("https://a.example/"), nullptr, ""},
      {"other tool", "workspace_read", Json::object(), Json{{"url", "https://a.example/"}}, nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto got = evidenceFromTool(c.tool, "id", c.args, c.result, c.err, kNow);
    // The empty `url` of a case stands for "no record", so presence and address are both checked
    // from one field.
    EXPECT_EQ(got.has_value(), !c.url.empty()) << c.name;
    if (got) {
      // The address is compared after appendEvidence, in the form the ledger keeps. The browser
      // and shell cases can then share one check.
      const EvidenceLedger ledger = appendEvidence({}, {*got}, kLater);
      // ASSERT leaves the test on failure, which keeps the next line from indexing an empty
      // ledger.
      ASSERT_EQ(ledger.size(), 1u) << c.name;
      EXPECT_EQ(ledger[0].SourceURL, c.url) << c.name;
    }
  }
  const auto run = evidenceFromTool("system_run", "c9", run_args, Json{{"stdout", "[1,2]"}}, nullptr, kNow);
  ASSERT_TRUE(run);
  // Shell output has no page title, so the address serves as the title.
  EXPECT_EQ(run->Title, run->SourceURL);
  EXPECT_EQ(run->Excerpt, "[1,2]");
  EXPECT_EQ(run->Reliability, "command_output");
  EXPECT_EQ(run->ToolCallID, "c9");
}

TEST(EvidenceTest, AppendNumbersCleansAndDropsDuplicates) {
  const Json page = {{"url", "https://example.com/a"}, {"visibleText", "first visit"}};
  EvidenceLedger ledger;
  ledger = appendEvidence(ledger, {browse("navigate", page)}, kLater);
  // A page visited twice is one source, whatever the excerpt.
  ledger = appendEvidence(ledger, {browse("navigate", Json{{"url", "https://example.com/a."}, {"visibleText", "second"}})}, kLater);
  // A later read of the same page with another excerpt is a second record.
  ledger = appendEvidence(ledger, {browse("snapshot", Json{{"url", "https://example.com/a"}, {"visibleText", "read"}})}, kLater);
  // Same address and same excerpt: one record whatever the reliability.
  ledger = appendEvidence(ledger, {browse("get_text", Json{{"url", "https://example.com/a"}, {"visibleText", " read "}})}, kLater);
  // Neither address nor excerpt: dropped.
  ledger = appendEvidence(ledger, {browse("snapshot", Json{{"title", "only a title"}})}, kLater);
  // Five calls leave two records. The full stop in "a." and the blanks around " read " are gone
  // before records are compared, which makes the second and fourth calls repeats of the first and
  // third.
  EXPECT_EQ(ids(ledger), (std::vector<std::string>{"S1 visited_page", "S2 verified_page"}));

  // Defaults for records made by hand: fetch time now, reliability "tool_output"; the numbers
  // continue from the ledger's length.
  Evidence bare;
  bare.Excerpt = "  a   b\n c ";
  bare.Title = "  T  ";
  // Without an address two equal records are both kept: only a shared address makes a duplicate.
  ledger = appendEvidence(ledger, {bare, bare}, kLater);
  // Two records were there and two are added, so the new ones sit at indexes 2 and 3 and are
  // numbered S3 and S4.
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[2].ID, "S3");
  EXPECT_EQ(ledger[2].Excerpt, "a b c");
  EXPECT_EQ(ledger[2].Title, "T");
  EXPECT_EQ(ledger[2].FetchedAt, kLater);
  EXPECT_EQ(ledger[2].Reliability, "tool_output");
  EXPECT_EQ(ledger[3].ID, "S4");
}

TEST(EvidenceTest, ExcerptIsCutTo700Characters) {
  std::string long_text;
  // One character over the limit of 700. Each takes three bytes in UTF-8, so a cut that counted
  // bytes would give a different result.
  for (int i = 0; i < 701; ++i) long_text += "字";
  Evidence e;
  e.SourceURL = "https://example.com/";
  e.Excerpt = long_text;
  const EvidenceLedger ledger = appendEvidence({}, {e}, kNow);
  ASSERT_EQ(ledger.size(), 1u);
  // substr counts bytes, hence 700 * 3 = 2100 bytes for the 700 characters kept.
  EXPECT_EQ(ledger[0].Excerpt, long_text.substr(0, 700 * 3) + "...");
  // The dots come on top of the limit: 700 + 3 = 703.
  EXPECT_EQ(base::RuneCount(ledger[0].Excerpt), 703u);

  const std::string summary = evidenceSummary(ledger);
  // The summary cuts the stored excerpt a second time, to 360 characters. The line breaks on both
  // sides of the searched text pin the exact length.
  EXPECT_NE(summary.find("\nExcerpt: " + long_text.substr(0, 360 * 3) + "...\n"), std::string::npos);
}

TEST(EvidenceTest, SummaryOfThirteenRecordsShowsTwelve) {
  std::vector<Evidence> records;
  for (int i = 1; i <= 13; ++i) {
    Evidence e;
    e.SourceURL = "https://example.com/" + std::to_string(i);
    e.Title = "Page " + std::to_string(i);
    e.Excerpt = "text " + std::to_string(i);
    e.Reliability = "visited_page";
    records.push_back(e);
  }
  // The records carry no fetch time, so appendEvidence gives them kNow, which the expected lines
  // then show.
  const EvidenceLedger ledger = appendEvidence({}, records, kNow);
  ASSERT_EQ(ledger.size(), 13u);
  std::string want;
  for (int i = 1; i <= 12; ++i) {
    const std::string n = std::to_string(i);
    want += "[S" + n + "] Page " + n + " — https://example.com/" + n + " — fetched " + std::string(kNow) +
            " — visited_page\nExcerpt: text " + n + "\n";
  }
  // 13 records less the 12 shown leaves 1 in the closing line.
  want += "... 1 more evidence records omitted.\n";
  EXPECT_EQ(evidenceSummary(ledger), want);
}

TEST(EvidenceTest, SummaryLabelsAndEmptyLedger) {
  EXPECT_EQ(evidenceSummary({}), "No structured evidence has been captured yet.");
  Evidence by_url;
  by_url.ID = "S1";
  by_url.SourceURL = "https://example.com/";
  Evidence by_tool;
  by_tool.ID = "S2";
  by_tool.ToolName = "system_run";
  by_tool.Excerpt = "out";
  // Made by hand, these records skip the defaults of appendEvidence, so the parts for fetch time
  // and reliability drop out of their lines. The label falls back from the title to the address,
  // which is then printed twice, and after that to the tool name. A record without an excerpt gets
  // no "Excerpt:" line.
  EXPECT_EQ(evidenceSummary({by_url, by_tool}),
            "[S1] https://example.com/ — https://example.com/\n"
            "[S2] system_run\nExcerpt: out\n");
}

TEST(EvidenceTest, JsonKeysOmittedWhenEmpty) {
  Evidence e;
  e.ID = "S1";
  e.SourceURL = "https://example.com/";
  e.ToolCallID = "c1";
  EXPECT_EQ(base::DumpJson(Json(e)), R"({"id":"S1","sourceUrl":"https://example.com/","toolCallId":"c1"})");
  // "id" is written even when it is empty, unlike the other members.
  EXPECT_EQ(base::DumpJson(Json(Evidence{})), R"({"id":""})");
}

TEST(EvidenceTest, ArtifactEvidenceToolCall) {
  const Error err("failed");
  struct Case {
    std::string name;
    std::string tool;
    Json result;
    const Error* err;
    bool want;
  };
  // A structured write counts with a null result, since only the error matters for it. For
  // "system_run" the command is read from the result and matched in any case ("LS out/"). An exit
  // code given as text is not taken as a number, so "2" does not reject the call while 2 does.
  const std::vector<Case> cases = {
      {"workspace write", "workspace_write", Json(nullptr), nullptr, true},
      {"artifact write", "artifact_write", Json::object(), nullptr, true},
      {"repo patch with an error", "repo_patch", Json::object(), &err, false},
      {"ls with exit code 0", "system_run", Json{{"command", "ls -l out/report.md"}, {"exitCode", 0}}, nullptr, true},
      {"ls without exit code", "system_run", Json{{"command", "LS out/"}}, nullptr, true},
      {"wc -c", "system_run", Json{{"command", "wc -c a.txt"}, {"exitCode", 0}}, nullptr, true},
      {"test -s", "system_run", Json{{"command", "test -s a.txt && echo ok"}}, nullptr, true},
      {"stat", "system_run", Json{{"command", "stat a.txt"}}, nullptr, true},
      {"ls with exit code 2", "system_run", Json{{"command", "ls out/"}, {"exitCode", 2}}, nullptr, false},
      {"exit code as text", "system_run", Json{{"command", "ls out/"}, {"exitCode", "2"}}, nullptr, true},
      {"ls with an error", "system_run", Json{{"command", "ls out/"}}, &err, false},
      {"other command", "system_run", Json{{"command", "cat a.txt"}}, nullptr, false},
      {"result not an object", "system_run", Json("ls a"), nullptr, false},
      {"other tool", "browser", Json::object(), nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(artifactEvidenceToolCall(c.tool, c.result, c.err), c.want) << c.name;
}

TEST(EvidenceTest, Helpers) {
  // Plain and full-width marks are mixed at the end, so the trimming must handle one-byte and
  // multi-byte characters in turn. The "?" inside the address stays.
  EXPECT_EQ(cleanEvidenceURL(" https://a.example/x?q=1)。；\"' "), "https://a.example/x?q=1");
  EXPECT_EQ(cleanEvidenceURL("https://a.example/"), "https://a.example/");
  // The address ends before ">", and the later one is ignored.
  EXPECT_EQ(firstURL("see <https://a.example/p>, then http://b.example"), "https://a.example/p");
  EXPECT_EQ(firstURL("no address"), "");
  EXPECT_EQ(normalizeEvidenceExcerpt("  a \n\t b  ", 0), "a b");
  // The limit counts kept characters only: a limit of 3 gives six characters with the dots, while
  // a text of exactly 3 is left whole.
  EXPECT_EQ(normalizeEvidenceExcerpt("abcdef", 3), "abc...");
  EXPECT_EQ(normalizeEvidenceExcerpt("abc", 3), "abc");
  EXPECT_EQ(stringParam(Json{{"k", " v "}}, "k"), "v");
  // A number is not turned into text.
  EXPECT_EQ(stringParam(Json{{"k", 5}}, "k"), "");
  EXPECT_EQ(stringParam(Json(nullptr), "k"), "");
  EXPECT_EQ(firstNonEmptyString({" ", "", " x "}), "x");
  EXPECT_EQ(summarizeLinks(Json{{"text", "not a list"}}), "");
}

}  // namespace
}  // namespace kelvanto::agent
