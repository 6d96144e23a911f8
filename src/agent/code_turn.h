#pragma once
// A code bot's turn: a state graph of five nodes over one state record. Besides what a plain
// turn does, it records from the repository tools' results whether files really changed, a
// diff was looked at and verification ran, holds the final answer against the code final gate,
// and reports the gate's verdicts and the accepted answer to the code-task state.
//
//   prepare_request -> call_model -> inspect_response -(tools)-> execute_tools -> advance_loop
//                                                     -(continue)-> advance_loop -(continue)-> prepare_request
// and "END" after the final answer. Internal to the agent's turns.
#include <string>
#include <string_view>
#include <vector>

#include "agent/code_final_gate.h"
#include "agent/turn_state.h"
#include "graph/graph.h"

namespace kelvanto::agent {

// The repository facts of one code turn.
struct CodeTurnState {
  bool RequiresRepoExecution = false;
  bool RepoWriteAttempted = false;
  bool RepoWriteSucceeded = false;
  bool RepoDiffSeen = false;
  bool RepoVerifySeen = false;
  agent::VerificationOutcome VerificationOutcome;  // "passed", "failed", "no_commands"; empty before the first
  bool ExecutionGateSent = false;
  std::vector<std::string> ChangedFiles;
};

// The loop state of one code turn, owned by the turn. The counters and one-shot flags it
// shares with a plain turn come from TurnState (Text is the user's text of the turn); here
// Iteration counts the successful model calls of the current segment and GlobalIter the
// requests prepared in the whole turn.
struct codeLoopState : TurnState {
  Session* session = nullptr;
  const TurnScope* scope = nullptr;
  std::vector<models::MessagePart> Parts;
  const StreamEmitter* Emit = nullptr;  // none for a blocking turn
  bool Stream = false;
  std::string Runtime = "code";

  std::string Route;  // "tools", "continue" or "end"
  bool Done = false;
  models::Request Req;
  models::Response Resp;
  Response FinalResponse;

  bool RepoEditedThisTurn = false;
  bool RepoVerifiedThisTurn = false;
  bool CodeFinalGateSent = false;
  CodeTurnState Code;

  // The streaming state of the current model call.
  std::string StreamedContent;
  size_t VisibleStreamedSize = 0;
  bool StreamingAnswer = false;
  bool ToolCallStarted = false;
  bool SuppressToolMarkup = false;
  std::string ThinkingStepID;
  bool ThinkingStepEmitted = false;

  // A timeline step: an event when streaming, an entry of Steps when blocking.
  void addStep(models::MessageStep step);
  // The live thinking of the current call, sent whole under its identifier.
  void emitThinkingStep(std::string_view text);
  // The part of the visible answer not sent yet.
  void emitVisibleDelta(const std::string& visible);
  // Takes back what the current call showed ("clear"), when it showed anything.
  void clearStreamedDelta();
  // The thinking of an answer that calls tools; its content becomes the visible text.
  void recordThinkingBeforeTools(models::Response& answer);
};

using CodeGraph = graph::Runnable<codeLoopState*>;

// The graph, built once per process; every call returns the same graph or the same error.
Result<CodeGraph> codeLoopGraph();
// The graph's Mermaid text (direction "TD").
std::string codeLoopMermaid();

// The nodes and their routes.
Result<codeLoopState*> codeLoopPrepare(const Context& ctx, codeLoopState* st);
Result<codeLoopState*> codeLoopCallModel(const Context& ctx, codeLoopState* st);
Result<codeLoopState*> codeLoopInspectResponse(const Context& ctx, codeLoopState* st);
Result<codeLoopState*> codeLoopExecuteTools(const Context& ctx, codeLoopState* st);
Result<codeLoopState*> codeLoopAdvance(const Context& ctx, codeLoopState* st);
// What a tool result tells about the repository: a write attempted or applied (with the
// changed files), a diff seen, a verification run and its outcome.
void trackRepoToolResult(codeLoopState& st, const models::ToolCall& call, const ToolOutcome& out);
// The final step, run inside inspect_response.
void codeLoopFinalize(const Context& ctx, codeLoopState& st);

// The whole code turn (emit null: blocking). A streaming turn's response is empty.
Result<Response> runCodeTurn(Session& session, const Context& ctx, const TurnScope& scope, std::string_view text,
                             const std::vector<models::MessagePart>& parts, const StreamEmitter* emit);

}  // namespace kelvanto::agent
