#pragma once
// The small judgements the turn loops make about the model's text and the tools' results:
// does the request need evidence, does an answer claim a schedule change, was a shell write
// blocked, should the browser failure send the model another way, did a repo edit apply, is a
// text a real answer or a wrap-up, may streamed text be shown as the answer. All pure except
// selectFinalAssistantContent, which logs.
//
// The keyword tables behind them are plain substring lists, matched on lower-cased text where
// the function says so.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/code_final_gate.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "models/message.h"

namespace kelvanto::agent {

using base::Json;

// The opening lists startsWithAny is used with.
std::span<const std::string_view> toolPrefaceOpenings();  // 31 openings
std::span<const std::string_view> processOpenings();      // 14 openings

// The lower-cased, trimmed request holds an evidence keyword ("查", "最新", "search", "web", ...;
// substrings, so "website" holds "web").
bool questionLikelyNeedsEvidence(std::string_view user_text);
// The lower-cased, trimmed answer holds a tool word ("通过工具", "schedule", ...) and a
// completion word ("已完成", "已删除", ...).
bool finalClaimsScheduleToolCompletion(std::string_view answer);
// The call succeeded and its result is {"blocked": true, "category": "generated_artifact"}
// (category compared ignoring letter case): a shell write refused as a generated artifact.
bool commandBlockedGeneratedArtifact(const Json& result, const Error* err);
// A "browser" call failed with a browser-level failure (or with a blank error text), the
// fallback reminder was not yet sent and the iteration is not force-final.
bool shouldRequestBrowserFallback(std::string_view tool_name, const Error* err, bool fallback_sent,
                                  bool force_final);
// A repo write tool ("repo_patch", "repo_write", "repo_replace", "repo_ast_edit") succeeded and
// its result says the edit applied.
bool repoEditApplied(std::string_view tool_name, const Json& result, const Error* err);
// The code final gate's verdict on a code bot's final answer: its reason (empty for none) and
// whether to ask the model for a rewrite. Runs on a fresh background context, not the turn's;
// should the gate graph be unusable, the same reason and decision rule apply directly.
struct CodeFinalGateVerdict {
  std::string Reason;
  bool Request = false;
};
CodeFinalGateVerdict shouldRequestCodeFinalGate(const FinalGateState& state);
// The preserved answer candidate after a tool-call response: when the response saves to memory
// ("memory_write") while its visible text reads as a real answer longer than the candidate,
// that text (trimmed); else the candidate unchanged.
std::string rememberAnswerCandidate(std::string_view candidate, std::string_view visible_text,
                                    const std::vector<models::ToolCall>& calls);
// The final text (trimmed), unless it is empty or a bare wrap-up and a candidate exists: then
// the candidate (trimmed), with a warning logged.
std::string selectFinalAssistantContent(std::string_view final_text, std::string_view candidate);
// Long enough (160 characters; 360 when it opens like a process note) and structured, or at
// least 360 characters.
bool isLikelyUserFacingAnswer(std::string_view text);
// Empty, or at most 220 characters holding at least two wrap-up phrases.
bool isGenericPostToolWrapUp(std::string_view text);
// Visible text may start streaming as the answer: always when no tools are offered; with tools,
// not when it holds tool-call markup, and only from 32 characters (140 when it opens like a
// tool preface).
bool shouldStartAnswerStreaming(std::string_view text, bool tools_offered);
// The text opens like "let me look this up first".
bool looksLikeToolPreface(std::string_view text);
// The lower-cased, trimmed text begins with the lower-cased form of one of the openings.
bool startsWithAny(std::string_view text, std::span<const std::string_view> openings);

}  // namespace kelvanto::agent
