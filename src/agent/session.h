#pragma once
// One conversation the agent carries on: its message list in the unified message model, its
// model, the bot context of its latest message and the MCP services enabled for the current
// turn. Every field that changes after creation is guarded by the session's lock.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_time.h"
#include "agent/agent_types.h"
#include "agent/context_budget.h"
#include "agent/session_settings.h"
#include "agent/summaries.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "models/message.h"
#include "workspace/bot_context.h"

namespace kelvanto::agent {

class Agent;
struct AgentConfig;
struct TokenCollector;

// A one-shot control message: role exactly "user" and content that, trimmed, begins with
// "[system:". Reminders are sent this way and removed again after the model call.
bool isInternalControlMessage(const models::Message& message);

// Token estimates: byte arithmetic, never a tokenizer. A text of n UTF-8 bytes counts n / 3,
// at least 1 when it is not empty.
int64_t estimateTokens(std::string_view text);
// One message: its content plus 4; per part its text ("text"), 1200 ("image_url",
// "image_base64"), its attachment prompt text ("file_base64") or its plain text (any other
// type); per tool call its name and JSON-encoded arguments plus 10.
int64_t estimateMessageTokens(const models::Message& message);

// What one turn runs with, fixed at its start and kept to its end: the agent (held, so that a
// configuration save replacing the agent mid-turn leaves this turn its registry, models and
// skills), the model, the bot context and the MCP services enabled for the turn. While the turn
// runs, the session's request building, compaction and reports read these, not the values the
// entry points store for later turns.
struct TurnScope {
  std::shared_ptr<Agent> agent;
  std::string model;
  std::shared_ptr<const workspace::BotContext> bot;
  std::vector<std::string> allowedMcp;
};

// What an entry point hands its turn; an absent value is the session's own at the turn's start.
struct TurnRequest {
  std::shared_ptr<Agent> agent;
  std::optional<std::string> model;
  std::shared_ptr<const workspace::BotContext> bot;
  std::optional<std::vector<std::string>> allowedMcp;
};

class Session {
 public:
  // Only the agent makes sessions.
  class Key {
    friend class Agent;
    Key() = default;
  };
  struct Init {
    std::string id;
    std::string agent_id;
    std::string model;
    std::shared_ptr<const workspace::BotContext> bot;
    std::vector<models::Message> history;  // non-empty: seeds the messages, LastActive = now
    std::weak_ptr<Agent> agent;
    std::shared_ptr<const AgentConfig> cfg;
    const base::Clock* clock = nullptr;
    std::shared_ptr<const TimeZone> zone;
  };
  Session(Key, Init init);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  // While a turn runs, Model, BotCtx, AllowedMcp, snapshot and agent give that turn's values.
  const std::string& AgentID() const { return agentID_; }
  base::SysTime CreatedAt() const { return createdAt_; }
  // Unset until the first append, unless history seeded the session.
  std::optional<base::SysTime> LastActive() const;
  std::string Model() const;
  // The bot context of the latest message; null for the application's own chat.
  std::shared_ptr<const workspace::BotContext> BotCtx() const;
  std::vector<std::string> AllowedMcp() const;
  // A copy of the message list.
  std::vector<models::Message> Messages() const;
  size_t MessageCount() const;
  // The sum of estimateMessageTokens over the messages.
  int64_t EstimatedTokens() const;
  // The running turn's agent, else the owning agent; null once it has been dropped.
  std::shared_ptr<Agent> agent() const;

  // Stores a copy of the names; an empty list clears them.
  void SetAllowedMcpServers(const std::vector<std::string>& names);

  // Appends under the lock and marks the session active now.
  void AppendMessage(models::Message message);
  // Appends a one-shot control message (a reminder) and remembers it as one of the current
  // step's, so that removeStepControlMessages takes it out again after the model call.
  void AppendControlMessage(models::Message message);
  // Run after every model call: removes every control message appended with
  // AppendControlMessage since the previous call (two in a row both go), and nothing else.
  void removeStepControlMessages();
  // Run at a turn's start: a control message an earlier turn left behind (it ended before the
  // next model call) stays in the history; only this turn's own are taken out again.
  void forgetStepControlMessages();
  // Run where a turn stops between tool calls (cancellation): every call of the newest
  // tool-call message that has no result yet gets a "tool" result "Error: <cause>", placed
  // after the results it has, so the stored history never holds a half-answered group.
  void repairOpenToolCalls(const Error& cause);
  // The newest assistant message whose trimmed content is not empty, returned untrimmed; "".
  std::string lastAssistantContent() const;
  // The effective settings (EffectiveSessionSettings of the agent's configured settings).
  SessionSettings settings() const;
  // Turn-start resets: empty the history when the session went idle for more than the idle
  // minutes ("idle" mode), or when today's reset hour passed since it was last active
  // ("daily" mode). Never for a session without messages or that was never active.
  bool checkIdleReset();
  bool checkDailyReset();
  // Empties the history and marks the session active now.
  void Reset();
  // Keeps only the newest MaxMessages messages (when positive), then drops "tool" messages
  // from the front so that the history never starts with an orphan tool result.
  void enforceMaxMessages();

  // One consistent copy of what a request is built from, taken under one hold of the lock.
  struct Snapshot {
    std::vector<models::Message> messages;
    std::string model;
    std::shared_ptr<const workspace::BotContext> bot;
    std::vector<std::string> allowedMcp;
  };
  Snapshot snapshot() const;
  // The tool runtime: "code" when the bot context's agent type is "code", else "assistant".
  std::string runtime() const;

  // The next model request, built afresh from a copy of the history (request_builder.cpp).
  // `iteration` is the 0-based model call of the turn, `tool_result_cap` the characters one
  // tool result keeps, `user_text` the user's message of this turn, `bootstrap` whether the
  // bot still has a bootstrap text. Under `force_final` no tools are offered. `cut_results`
  // (when given) receives how many of this turn's tool results were cut to fit the budget.
  models::Request buildRequestWithOpts(bool force_final, int iteration, int64_t tool_result_cap,
                                       std::string_view user_text, bool bootstrap,
                                       int* cut_results = nullptr) const;
  // The estimate of the history as a request would carry it (no hints, no keyword).
  int64_t EffectiveContextTokens() const;
  // The calls the runtime and the allowed MCP services permit, and how many were dropped.
  std::pair<std::vector<models::ToolCall>, int> filterValidToolCalls(std::vector<models::ToolCall> calls) const;
  // The bot is the built-in schedule assistant.
  bool shouldInjectScheduleToolUseKeyword() const;
  // The context-usage report for a model (blank: the session's own model).
  ContextWindowInfo ContextInfo(std::string_view model) const;

  // Compaction (compaction.cpp). None of them fails: a failed summary call falls back to a
  // local summary. Messages appended while the summary is written are kept; a session reset
  // meanwhile keeps its reset history.
  // Compact when the effective context reaches the profile's trigger.
  void autoCompactIfNeeded(const Context& ctx);
  // Replaces all but the newest PreserveRecent messages with one summary message.
  void Compact(const Context& ctx);
  // Inside a turn: replaces everything before the second-to-last tool-call message with a
  // summary message.
  void intraLoopCompact(const Context& ctx);
  // The summary request for older messages with an instruction as system prompt.
  Result<models::Response> callCompactSummary(const Context& ctx, std::string_view instruction,
                                              const std::vector<models::Message>& messages,
                                              const ModelContextProfile& profile) const;

  // Hands the turn's token usage to the agent's recorder, once: later calls with the same
  // collector do nothing, as does a collector that counted no call or an agent without a
  // recorder (token_usage.cpp).
  void reportTokenCollector(TokenCollector& collector, std::string_view request_type) const;

  // A title, description and daily note for the conversation, written by the session's model
  // over a copy of the history; none when there is too little to summarise (summaries.cpp).
  std::optional<SessionSummary> SummarizeConversation(const Context& ctx) const;

  // One turn on this session: blocking, or streaming its events through `emit`. Turns of one
  // session never overlap: a second waits until the first ended (or its own context ends).
  Result<Response> Run(const Context& ctx, std::string_view text);
  Result<Response> RunWithParts(const Context& ctx, std::string_view text,
                                const std::vector<models::MessagePart>& parts);
  Status RunStream(const Context& ctx, std::string_view text, const StreamEmitter& emit);
  Status RunStreamWithParts(const Context& ctx, std::string_view text,
                            const std::vector<models::MessagePart>& parts, const StreamEmitter& emit);

  // The request context a turn runs under: the caller's context carrying this session's own
  // bot security level (see agent_security.h).
  Context turnContext(const Context& ctx) const;

 private:
  friend class Agent;
  // Entry-point update of an existing session: a non-empty model and a present bot context
  // replace the current ones.
  void update(std::string_view model, std::shared_ptr<const workspace::BotContext> bot);
  bool isCodeBot() const;

  // A whole turn: waits for the session's previous turn, fixes the turn's scope from `request`
  // and the stored values, and runs the blocking (emit null) or streaming turn, or the code
  // turn for a code bot. A streaming turn's response is empty.
  Result<Response> runTurnWith(const Context& ctx, std::string_view text,
                               const std::vector<models::MessagePart>& parts, const TurnRequest& request,
                               const StreamEmitter* emit);
  Status acquireTurn(const Context& ctx);
  void releaseTurn();

  const std::string id_;
  const std::string agentID_;
  const base::SysTime createdAt_;
  const std::weak_ptr<Agent> agent_;
  const std::shared_ptr<const AgentConfig> cfg_;
  const base::Clock* const clock_;
  const std::shared_ptr<const TimeZone> zone_;

  mutable std::mutex mu_;
  std::vector<models::Message> messages_;
  std::optional<base::SysTime> lastActive_;
  std::string model_;
  std::shared_ptr<const workspace::BotContext> botCtx_;
  std::vector<std::string> allowedMcp_;
  std::vector<std::string> stepControl_;  // contents of the current step's control messages
  std::shared_ptr<const TurnScope> turn_;  // the running turn's scope; null between turns

  std::mutex turnMu_;  // guards turnBusy_
  std::condition_variable_any turnFree_;
  bool turnBusy_ = false;

  // Replaces the history by `fresh` unless the session shrank below `seen` messages since the
  // snapshot (a reset): messages appended after the first `seen` are carried over.
  void swapInCompacted(std::vector<models::Message> fresh, size_t seen);
};

}  // namespace kelvanto::agent
