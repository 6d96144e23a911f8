/*
 * Checks the reminder builders against complete expected texts, so a changed word, blank or tag
 * fails a test. The expected message is put together from a literal tag, a body constant and the
 * helpers fillS and ending, without calling the helpers of the code under test. Separate tests
 * cover the ledger, the two byte limits and the tool list, the last one both from a bare registry
 * and through a session.
 */
#include "agent/reminders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/agent_test_fixture.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/registry.h"

namespace kelvanto::agent {
namespace {

// The message bodies, written out in full so that any change of wording shows up here.
constexpr std::string_view kCodeExecution =
    "The user asked you to implement or modify repository files, but this turn has "
    "not successfully called `repo_patch`, `repo_write`, or `repo_replace`. Do not "
    "answer as if the work is complete. First locate the relevant file(s), perform "
    "the repository write with repo tools, and inspect the diff. If you cannot "
    "execute the change, say exactly why and what information is needed.";
// The "%s" is a marker for fillS, not a printf format. The text is never given to a formatting
// function, so other percent signs would need no escaping.
constexpr std::string_view kCodeFinalGate =
    "Code Agent final-answer review failed: %s. Do not make unsupported completion or "
    "verification claims. If the user asked for implementation, make the actual repo "
    "edit first; if verification is not relevant, say that briefly. For simple "
    "changes, answer in one or two concise sentences. For complex changes, include "
    "what changed, what was verified, and remaining risk.";
constexpr std::string_view kScheduleClaim =
    "The draft reply claims a schedule operation was completed through a tool, but "
    "this turn has no successful `schedule` tool result. Do not claim completion in "
    "plain text. Retry by issuing a real `schedule` tool call with the correct action "
    "and id/payload. If required parameters are missing, ask for them instead.";
constexpr std::string_view kEvidenceCheck =
    "this is a fact-sensitive or retrieval-style request, but the draft final answer "
    "does not clearly show valid evidence. Before the final answer, verify the answer "
    "against structured evidence. Cite evidence IDs like [S1] or source URLs for "
    "factual claims, or explicitly say the evidence is insufficient. Do not invent "
    "sources. If no reliable source was actually read, say you cannot confirm the "
    "claim instead of giving a confident answer.";
constexpr std::string_view kSourceList =
    "The draft final answer used information obtained from tools, but it does not end "
    "with a clear source list. Rewrite the final answer so the last section is named "
    "\"来源\" or \"Sources\" and lists the cited evidence IDs like [S1] or concrete source "
    "URLs. Keep claim-level citations where useful, do not invent sources, and only "
    "list sources actually present in the structured evidence below.";
constexpr std::string_view kArtifactCheck =
    "The draft final answer appears to claim that a file or artifact was created, "
    "updated, or delivered, but this turn has not recorded reliable file-write or "
    "file-check evidence. Before the final answer, verify the path exists and the "
    "content is non-empty and complete, or clearly state that no file was created.";
constexpr std::string_view kArtifactWrite =
    "A shell command tried to create or append a generated artifact and was blocked. "
    "Do not retry with shell redirection, heredocs, echo/printf chunks, base64 "
    "decode, or Python/Node one-liners. For assistant output files, call "
    "`artifact_write` with the target path and complete UTF-8 content. For code "
    "repository files, use `repo_write` or `repo_patch`. After writing, use a small "
    "verification command only to check file size/existence if needed.";
constexpr std::string_view kEmptyLoop =
    "The last model responses contained reasoning/tool calls but no user-visible "
    "content. Stop repeating the same tool strategy. If you are creating a file, use "
    "`artifact_write`/`repo_write` instead of shell-generated writes; otherwise "
    "provide a concise final answer with the verified state.";
// Here the marker stands inside the parentheses and takes either the trimmed error text or the
// fallback wording for a null error.
constexpr std::string_view kBrowserFallback =
    "browser tool failed in this turn (%s). Do not stop and do not invent results. "
    "Try another available tool path to complete the same objective: 1) For web/text "
    "retrieval, prefer `system_run` with short HTTP commands (for example `curl -sL "
    "--max-time 15 <url>`). 2) For long-running services, use `process_start` then "
    "`process_logs`. 3) If both fail, explicitly state what could not be verified and "
    "why.";
// The marker takes the complete list of names already joined with ", ", in the order the registry
// presents them.
constexpr std::string_view kHallucinationFix =
    "the tools you tried to call do not exist. Retry using only these valid tool "
    "names: %s. If you intended web search or browsing, use `browser`; if browser "
    "fails and a short command can fetch the needed evidence, use `system_run`. Do "
    "not call `search-engine`, `web_search`, `search`, or any unavailable tool name. "
    "Do not finish until you have either used a valid tool or clearly state why no "
    "valid tool can complete the task.";

// The body with its "%s" filled.
std::string fillS(std::string_view body, std::string_view value) {
  // Replaces the first marker only and does not scan the inserted value again. A body without a
  // marker makes find return npos and replace throw std::out_of_range, so a template that lost its
  // "%s" fails the test instead of passing unnoticed.
  std::string out(body);
  const size_t at = out.find("%s");
  return out.replace(at, 2, value);
}

// Begins with the blank that withRequest puts between body and request. The argument must already
// be trimmed and cut, dots included, because each test states the expected cut itself.
std::string ending(std::string_view request) {
  return " The user's original request is: \"" + std::string(request) + "\".";
}

TEST(RemindersTest, EveryBuilderTextByteForByte) {
  // The blanks on both sides are deliberate input: `end` is built from the bare text, so the cases
  // using it also prove that the request is trimmed.
  const std::string user = "  帮我修改 config.go  ";
  const std::string end = ending("帮我修改 config.go");
  // Leading blanks and a trailing line break check the trimming of the error; the expected text
  // has neither.
  const Error browser_err("  failed to start browser: exit status 1\n");
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The `{}` arguments are empty ledgers. The MCP case feeds a line break, quotes, a backslash, a
  // tab and a final blank, and expects the first four escaped and the blank kept. The continuation
  // case expects its blanks unchanged, since that builder does not trim. The hallucination
  // builders are absent because they need a registry or a session and have tests of their own.
  const std::vector<Case> cases = {
      {"code execution", codeExecutionReminderContent(user), "[system:code_execution] " + std::string(kCodeExecution) + end},
      {"code final gate", codeFinalGateReminderContent(user, "missing_repo_execution"),
       "[system:code_final_gate] " + fillS(kCodeFinalGate, "missing_repo_execution") + end},
      {"schedule claim", scheduleToolClaimReminderContent(user), "[system:hallucination_fix] " + std::string(kScheduleClaim) + end},
      {"artifact check", artifactCheckReminderContent(user), "[system:artifact_check] " + std::string(kArtifactCheck) + end},
      {"artifact write", artifactWriteReminderContent(user), "[system:artifact_write] " + std::string(kArtifactWrite) + end},
      {"empty loop", emptyToolCallLoopReminderContent(user), "[system:artifact_write] " + std::string(kEmptyLoop) + end},
      {"browser fallback", browserFallbackReminderContent(user, &browser_err),
       "[system:browser_fallback] " + fillS(kBrowserFallback, "failed to start browser: exit status 1") + end},
      {"browser fallback without error", browserFallbackReminderContent(user, nullptr),
       "[system:browser_fallback] " + fillS(kBrowserFallback, "unknown browser error") + end},
      {"evidence check, empty ledger", evidenceCheckReminderContent(user, {}),
       "[system:evidence_check] " + std::string(kEvidenceCheck) + end +
           "\n\nStructured evidence available:\nNo structured evidence has been captured yet."},
      {"source list, empty ledger", toolSourceListReminderContent(user, {}),
       "[system:evidence_check] " + std::string(kSourceList) + end +
           "\n\nStructured evidence available:\nNo structured evidence has been captured yet."},
      {"mcp tool first", mcpToolFirstReminderContent("查一下\n\"最新\" C:\\tmp\t "),
       "[system:mcp_tool_first] You answered without calling any MCP tool even though MCP services are "
       "selected for this turn. Retry by calling the most relevant MCP tool first. If no selected MCP "
       "tool can help, state that explicitly before answering. Original user request: "
       "\"查一下\\n\\\"最新\\\" C:\\\\tmp\\t \""},
      {"continuation", continuationReminderContent("  继续 "),
       "[system:continuation] continuing task execution. The user's original request is: \"  继续 \". "
       "Review what you have accomplished so far and continue from where you left off. Do not repeat "
       "steps that already succeeded. If the task is complete, give the final answer."},
  };
  // EXPECT_EQ does not stop at a mismatch, so one run reports each wrong text, labelled with the
  // name of its case.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RemindersTest, EvidenceRemindersShowTheLedger) {
  // Fills the fields that show up in the rendered entry. ID, title, URL, fetch time and
  // reliability share one line, joined by dashes with the ID in brackets, and the excerpt gets a
  // line of its own.
  Evidence e;
  e.ID = "S1";
  e.SourceURL = "https://example.com/a";
  e.Title = "Example";
  e.FetchedAt = "2026-05-01T10:00:00+08:00";
  e.Excerpt = "some text";
  e.Reliability = "visited_page";
  // Both builders must end alike, so one tail serves the two checks and only the body differs. It
  // starts at the request sentence and includes the line break after the excerpt.
  const std::string want_tail =
      " The user's original request is: \"最新价格\".\n\nStructured evidence available:\n"
      "[S1] Example — https://example.com/a — fetched 2026-05-01T10:00:00+08:00 — visited_page\n"
      "Excerpt: some text\n";
  // `{e}` makes a ledger with a single entry.
  EXPECT_EQ(evidenceCheckReminderContent("最新价格", {e}),
            "[system:evidence_check] " + std::string(kEvidenceCheck) + want_tail);
  EXPECT_EQ(toolSourceListReminderContent("最新价格", {e}),
            "[system:evidence_check] " + std::string(kSourceList) + want_tail);
}

TEST(RemindersTest, LongRequestIsCutToWholeCharactersWithin240Bytes) {
  struct Case {
    std::string name;
    std::string user;
    std::string quoted;
  };
  // 300 bytes lie above the limit and 240 exactly on it, which pins down that the limit itself is
  // still allowed.
  const std::string ascii300(300, 'x');
  const std::string ascii240(240, 'y');
  std::string han100;  // 300 bytes, every character 3 bytes
  for (int i = 0; i < 100; ++i) han100 += "字";
  // One ASCII byte in front: byte 240 falls inside the 80th character, which must not be split.
  const std::string shifted = "a" + han100;
  // One byte plus 79 characters of three bytes make 238. The 80th character would end at byte 241,
  // past the limit, so it is dropped whole.
  std::string shifted_cut = "a";
  for (int i = 0; i < 79; ++i) shifted_cut += "字";
  // The case with surrounding blanks is 3 + 240 + 2 = 245 bytes long before trimming and must
  // still come back without dots. The unshifted Chinese text cuts evenly, since 80 characters of
  // three bytes fill the 240 exactly.
  const std::vector<Case> cases = {
      {"300 ASCII bytes", ascii300, std::string(240, 'x') + "..."},
      {"exactly 240 bytes stay whole", ascii240, ascii240},
      {"surrounding blanks do not count", "  \n" + ascii240 + " \t", ascii240},
      {"cut on a character boundary", han100, han100.substr(0, 240) + "..."},
      {"cut before a split character", shifted, shifted_cut + "..."},
  };
  for (const auto& c : cases) {
    // One builder is enough here, because the others that quote a capped request get the sentence
    // from the same helper.
    const std::string msg = artifactCheckReminderContent(c.user);
    EXPECT_EQ(msg, "[system:artifact_check] " + std::string(kArtifactCheck) + ending(c.quoted)) << c.name;
    // The comparison above already implies valid UTF-8 when it passes. When it fails, this check
    // tells whether a character was split or merely the wrong length was kept.
    EXPECT_TRUE(base::ValidUTF8(msg)) << c.name;
  }
  // The MCP tool-first and continuation messages carry the whole request.
  EXPECT_NE(mcpToolFirstReminderContent(shifted).find(shifted), std::string::npos);
  // Looking for the request together with both quotes rules out dots or trimming at either end.
  EXPECT_NE(continuationReminderContent(shifted).find("\"" + shifted + "\""), std::string::npos);
}

TEST(RemindersTest, BrowserErrorIsCutTo220BytesOnACharacterBoundary) {
  // The request is the single letter "x", so any cut seen in these messages comes from the error
  // limit and not from the request limit.
  const Error ascii(std::string(300, 'e'));
  EXPECT_EQ(browserFallbackReminderContent("x", &ascii),
            "[system:browser_fallback] " + fillS(kBrowserFallback, std::string(220, 'e') + "...") + ending("x"));
  std::string han;  // "ee" + 100 three-byte characters: byte 220 splits the 73rd character
  for (int i = 0; i < 100; ++i) han += "错";
  const Error split("ee" + han);
  // The two ASCII bytes and 72 whole characters make 2 + 216 = 218 bytes; a 73rd character would
  // reach 221.
  EXPECT_EQ(browserFallbackReminderContent("x", &split),
            "[system:browser_fallback] " + fillS(kBrowserFallback, "ee" + han.substr(0, 72 * 3) + "...") + ending("x"));
}

// The smallest tool that can be registered. Only its name matters to the tests; Execute returns an
// empty object and the schema is a bare object type because the interface requires both.
class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return name_; }
  Result<Json> Execute(const Context&, const Json&) const override { return Json::object(); }
  std::string Name() const override { return name_; }
  Json Schema() const override { return Json{{"type", "object"}}; }

 private:
  std::string name_;
};

TEST(RemindersTest, HallucinationFixListsTheRegisteredTools) {
  const std::string none =
      "[system:hallucination_fix] the tools you tried to call do not exist, and no tools are currently "
      "available. Answer directly from available knowledge and clearly state any limits.";
  // A new registry holds no tools, so it serves as the empty case until RegisterAll is called
  // further down.
  auto registry = tools::NewRegistry();
  // nullptr selects the overload that takes a registry pointer. It must give the same text as the
  // empty registry in the next check.
  EXPECT_EQ(hallucinationFixContent(nullptr), none);
  EXPECT_EQ(hallucinationFixContent(registry.get()), none);

  // Registered in an order that differs from the expected listing, so a builder or registry that
  // kept registration order would fail.
  registry->RegisterAll({std::make_shared<NamedTool>("system_run"), std::make_shared<NamedTool>("repo_read"),
                         std::make_shared<NamedTool>("browser")});
  // The registry's presentation order: "repo_*" first, then the rest by name.
  EXPECT_EQ(hallucinationFixContent(registry.get()),
            "[system:hallucination_fix] " + fillS(kHallucinationFix, "repo_read, browser, system_run"));
}

TEST(RemindersTest, HallucinationFixOfASession) {
  // Declared before the agents and therefore destroyed after them, so they cannot outlive the
  // clock they were built with.
  base::ManualClock clock(testing::LocalTime(2026, 5, 1, 9, 0, 0, testing::kZoneHours));
  // The agent stays in a local variable for a reason: a session whose agent is gone yields the
  // same text, and the check would then pass without covering an agent that has no tools.
  auto empty = testing::TestAgent(clock);
  auto session = empty->GetOrCreateSessionWithContext("k", "", nullptr, {});
  EXPECT_EQ(hallucinationFixContent(*session),
            "[system:hallucination_fix] the tools you tried to call do not exist, and no tools are currently "
            "available. Answer directly from available knowledge and clearly state any limits.");

  // The second half shows that the session overload reaches the registry handed to its agent.
  auto registry = tools::NewRegistry();
  registry->Register(std::make_shared<NamedTool>("browser"));
  auto agent = testing::TestAgent(clock, testing::TestConfig(), registry);
  auto with_tools = agent->GetOrCreateSessionWithContext("k", "", nullptr, {});
  // With a single tool the list is just its name, without a separator.
  EXPECT_EQ(hallucinationFixContent(*with_tools), "[system:hallucination_fix] " + fillS(kHallucinationFix, "browser"));
}

}  // namespace
}  // namespace kelvanto::agent
