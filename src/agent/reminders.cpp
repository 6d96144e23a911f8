/*
 * Assembles the text of the control messages as plain strings and keeps no state between calls, so
 * the builders can be called in any order. Most of them pass a tag and a fixed body to
 * withRequest, which appends the trimmed and capped request and lets controlMessage add the
 * prefix. The two evidence builders go one step further and append the ledger after the request.
 * Builders that carry the whole request, or tool names instead of a request, call controlMessage
 * directly. The caller turns the finished text into a message with userTextMessage.
 */
#include "agent/reminders.h"

#include "agent/agent.h"
#include "agent/session.h"
#include "base/text.h"
#include "tools/registry.h"

namespace kelvanto::agent {

namespace {

// A control message whose body ends with the request sentence.
std::string withRequest(std::string_view tag, std::string_view body, std::string_view user_text) {
  // A single space joins the two, so the body has to bring its own closing punctuation.
  return controlMessage(tag, std::string(body) + " " + originalRequestSentence(user_text));
}

// The same, followed by the ledger as the model should read it.
std::string withRequestAndEvidence(std::string_view tag, std::string_view body,
                                   std::string_view user_text, const EvidenceLedger& ledger) {
  // The heading is written even for an empty ledger; evidenceSummary then supplies the sentence
  // saying that nothing was captured. The ledger stands after the request sentence, so in these
  // messages that sentence is not the end of the text.
  return withRequest(tag, body, user_text) + "\n\nStructured evidence available:\n" + evidenceSummary(ledger);
}

// Cut at the last whole character within the limit, so the text stays valid UTF-8.
std::string cutBytes(std::string_view text, size_t max_bytes) {
  // The limit is inclusive: a text of exactly max_bytes is returned whole and without dots.
  if (text.size() <= max_bytes) return std::string(text);
  // The dots come on top of the limit, so the result can reach max_bytes + 3. With a limit of 240,
  // one ASCII byte followed by three-byte characters keeps 1 + 79 * 3 = 238 bytes and ends up 241
  // long.
  return std::string(base::CutBytesAtRune(text, max_bytes)) + "...";
}

}  // namespace

models::Message userTextMessage(std::string content) {
  models::Message m;
  m.Role = "user";
  // The parameter is taken by value, so a freshly built text is moved into the message rather than
  // copied.
  m.Content = std::move(content);
  return m;
}

// Tag and body are inserted exactly as given, without trimming or escaping. The tag "continuation"
// gives the prefix "[system:continuation] ", with the one blank that separates it from the body.
std::string controlMessage(std::string_view tag, std::string_view body) {
  std::string out = "[system:";
  out.append(tag);
  out.append("] ");
  out.append(body);
  return out;
}

// Trimming happens before the length is measured, so blanks around the request use up none of the
// 240 bytes and cannot cause a cut.
std::string originalRequestSentence(std::string_view user_text) {
  return "The user's original request is: \"" +
         cutBytes(base::TrimSpace(user_text), kReminderRequestMaxBytes) + "\".";
}

// The tool names are literal text here and in the other bodies, not taken from the registry, so
// renaming a tool means editing them by hand. The tests keep their own copy of each wording and
// must change with it.
std::string codeExecutionReminderContent(std::string_view user_text) {
  return withRequest(
      "code_execution",
      "The user asked you to implement or modify repository files, but this turn has not "
      "successfully called `repo_patch`, `repo_write`, or `repo_replace`. Do not answer as if the "
      "work is complete. First locate the relevant file(s), perform the repository write with repo "
      "tools, and inspect the diff. If you cannot execute the change, say exactly why and what "
      "information is needed.",
      user_text);
}

// The reason is neither trimmed nor cut, and a full stop follows it directly:
// "missing_repo_execution" reads "review failed: missing_repo_execution. Do not make ...". Pass it
// without closing punctuation.
std::string codeFinalGateReminderContent(std::string_view user_text, std::string_view reason) {
  return withRequest(
      "code_final_gate",
      "Code Agent final-answer review failed: " + std::string(reason) +
          ". Do not make unsupported completion or verification claims. If the user asked for "
          "implementation, make the actual repo edit first; if verification is not relevant, say "
          "that briefly. For simple changes, answer in one or two concise sentences. For complex "
          "changes, include what changed, what was verified, and remaining risk.",
      user_text);
}

// Uses the tag of hallucinationFixContent, so code that looks at the tag alone cannot tell a false
// schedule claim from a call to an unknown tool.
std::string scheduleToolClaimReminderContent(std::string_view user_text) {
  return withRequest(
      "hallucination_fix",
      "The draft reply claims a schedule operation was completed through a tool, but this turn has "
      "no successful `schedule` tool result. Do not claim completion in plain text. Retry by "
      "issuing a real `schedule` tool call with the correct action and id/payload. If required "
      "parameters are missing, ask for them instead.",
      user_text);
}

// The IDs the body asks for are the bracketed ones that start each ledger entry, which is why the
// ledger travels in the same message.
std::string evidenceCheckReminderContent(std::string_view user_text, const EvidenceLedger& ledger) {
  return withRequestAndEvidence(
      "evidence_check",
      "this is a fact-sensitive or retrieval-style request, but the draft final answer does not "
      "clearly show valid evidence. Before the final answer, verify the answer against structured "
      "evidence. Cite evidence IDs like [S1] or source URLs for factual claims, or explicitly say "
      "the evidence is insufficient. Do not invent sources. If no reliable source was actually "
      "read, say you cannot confirm the claim instead of giving a confident answer.",
      user_text, ledger);
}

// Has the same tag as evidenceCheckReminderContent and differs only in the body. The words
// "structured evidence below" rely on the ledger being appended after the body.
std::string toolSourceListReminderContent(std::string_view user_text, const EvidenceLedger& ledger) {
  return withRequestAndEvidence(
      "evidence_check",
      "The draft final answer used information obtained from tools, but it does not end with a "
      "clear source list. Rewrite the final answer so the last section is named \"来源\" or "
      "\"Sources\" and lists the cited evidence IDs like [S1] or concrete source URLs. Keep "
      "claim-level citations where useful, do not invent sources, and only list sources actually "
      "present in the structured evidence below.",
      user_text, ledger);
}

std::string artifactCheckReminderContent(std::string_view user_text) {
  return withRequest(
      "artifact_check",
      "The draft final answer appears to claim that a file or artifact was created, updated, or "
      "delivered, but this turn has not recorded reliable file-write or file-check evidence. "
      "Before the final answer, verify the path exists and the content is non-empty and complete, "
      "or clearly state that no file was created.",
      user_text);
}

std::string artifactWriteReminderContent(std::string_view user_text) {
  return withRequest(
      "artifact_write",
      "A shell command tried to create or append a generated artifact and was blocked. Do not "
      "retry with shell redirection, heredocs, echo/printf chunks, base64 decode, or Python/Node "
      "one-liners. For assistant output files, call `artifact_write` with the target path and "
      "complete UTF-8 content. For code repository files, use `repo_write` or `repo_patch`. After "
      "writing, use a small verification command only to check file size/existence if needed.",
      user_text);
}

// Shares the tag `artifact_write` with artifactWriteReminderContent although the turn may involve
// no file; the body covers that case by offering a concise final answer instead.
std::string emptyToolCallLoopReminderContent(std::string_view user_text) {
  return withRequest(
      "artifact_write",
      "The last model responses contained reasoning/tool calls but no user-visible content. Stop "
      "repeating the same tool strategy. If you are creating a file, use "
      "`artifact_write`/`repo_write` instead of shell-generated writes; otherwise provide a concise "
      "final answer with the verified state.",
      user_text);
}

// Only a null `err` selects the fallback wording. The error is trimmed first, so a trailing line
// break does not end up inside the parentheses; 300 bytes of ASCII are shown as 220 plus "...".
std::string browserFallbackReminderContent(std::string_view user_text, const Error* err) {
  // The error text is cut like the request, for the same reason.
  const std::string reason = err == nullptr ? std::string("unknown browser error")
                                            : cutBytes(base::TrimSpace(err->text()), kReminderErrorMaxBytes);
  return withRequest(
      "browser_fallback",
      "browser tool failed in this turn (" + reason +
          "). Do not stop and do not invent results. Try another available tool path to complete "
          "the same objective: 1) For web/text retrieval, prefer `system_run` with short HTTP "
          "commands (for example `curl -sL --max-time 15 <url>`). 2) For long-running services, use "
          "`process_start` then `process_logs`. 3) If both fail, explicitly state what could not "
          "be verified and why.",
      user_text);
}

std::string hallucinationFixContent(const tools::Registry* registry) {
  std::vector<std::string> names;
  if (registry != nullptr) names = registry->List();
  // A null registry leaves the list empty, so one test covers both a missing registry and one
  // without tools.
  if (names.empty()) {
    return controlMessage(
        "hallucination_fix",
        "the tools you tried to call do not exist, and no tools are currently available. Answer "
        "directly from available knowledge and clearly state any limits.");
  }
  // The names appear in the order List() returns them, separated by ", ".
  return controlMessage(
      "hallucination_fix",
      "the tools you tried to call do not exist. Retry using only these valid tool names: " +
          base::Join(names, ", ") +
          ". If you intended web search or browsing, use `browser`; if browser fails and a short "
          "command can fetch the needed evidence, use `system_run`. Do not call `search-engine`, "
          "`web_search`, `search`, or any unavailable tool name. Do not finish until you have "
          "either used a valid tool or clearly state why no valid tool can complete the task.");
}

std::string hallucinationFixContent(const Session& session) {
  // The local pointer keeps the agent alive until the text is built, even if its other owners
  // release it meanwhile. The raw registry pointer is used only within the return expression.
  std::shared_ptr<Agent> agent = session.agent();
  return hallucinationFixContent(agent ? agent->Tools().get() : nullptr);
}

// base::Quote adds the surrounding quotes and escapes what is inside, so a line break in the
// request shows as \n and the request stays on one line.
std::string mcpToolFirstReminderContent(std::string_view user_text) {
  return controlMessage(
      "mcp_tool_first",
      "You answered without calling any MCP tool even though MCP services are selected for this "
      "turn. Retry by calling the most relevant MCP tool first. If no selected MCP tool can help, "
      "state that explicitly before answering. Original user request: " +
          base::Quote(user_text));
}

// The request goes in exactly as typed, blanks included, and the message grows with its length.
std::string continuationReminderContent(std::string_view user_text) {
  return controlMessage(
      "continuation",
      "continuing task execution. The user's original request is: \"" + std::string(user_text) +
          "\". Review what you have accomplished so far and continue from where you left off. Do "
          "not repeat steps that already succeeded. If the task is complete, give the final answer.");
}

}  // namespace kelvanto::agent
