#pragma once
// The streamed chat turn: the bound methods that send a user message, the preparation on the
// caller's thread (bot context, session model, output folder, the replacement of a session's
// running turn, history, the user's message stored and synced, the turn's context), and the
// turn's own thread that streams the agent's events to the page, saves the answer and ends
// with "chat:stream-end". Also the
// blocking chat of the application's own session and the live snapshot a reloaded page reads.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "chat/chat.h"
#include "chatturn/post_turn.h"
#include "chatturn/turn_prepare.h"
#include "chatturn/turn_threads.h"
#include "rpc/events.h"
#include "stream/live_state.h"
#include "stream/scheduler.h"
#include "stream/stream_state.h"
#include "tools/turn_contributor.h"

namespace kelvanto::chatturn {

// How long shutdown waits for the stopped turns and summaries to end.
inline constexpr std::chrono::milliseconds kTurnsStopWait{2000};

// The answer stored for a turn a crash or a kill cut off; the page shows it as a mark.
inline constexpr std::string_view kInterruptedMarker = "[已中断]";
// What follows the text of an answer that failed after part of it was shown: the same mark,
// after the text as the stop mark is, so the answer reads as cut off wherever it is read.
inline constexpr std::string_view kCutMarker = "\n\n[已中断]";

// Stores the interrupted mark as the session's answer at `now_ms`; `why` is logged when it
// cannot be stored.
void SaveInterruptedMark(chat::Chat& chat, std::string_view bot_id, std::string_view session_id, int64_t now_ms,
                         std::string_view why);

// Where the chat layer keeps the session folders, for the stream-state files.
stream::StreamStateLayout ChatStreamStateLayout(chat::Chat& chat);
// Rewrites the user's stream-state files left "running" by turns that no longer run as
// aborted, each session's interrupted mark written first (the warm-up).
void ReconcileStreamStates(chat::Chat& chat, std::string_view user);

// The agent's conversation of a turn: "app-default" without a bot, "bot-<bot>" without a
// session, else "bot-<bot>-<session>".
std::string AgentSessionKey(std::string_view bot_id, std::string_view session_id);

// What the MCP service catalogue decides for one turn of a session's selection.
struct TurnMcpSelection {
  std::vector<std::string> allowed;  // the services the turn may use
  bool selected = false;             // false: the selection held no key (the lists are absent)
  size_t rows = 0;                   // status rows made
  std::string summary;               // one line per row, for the prompt's MCP section
};

struct ChatTurnsOptions {
  // Times of the turn, its messages and its stream-state file (null: the system clock).
  const base::Clock* clock = nullptr;
  // The timers of one turn, shared by its event emitter and heartbeat (empty: a thread of
  // the turn's own).
  std::function<std::unique_ptr<stream::Scheduler>()> make_timers;
  // What the tool families add to each turn's context (null: nothing).
  std::shared_ptr<const tools::TurnContextContributors> contributors;
  // Attaches the code task to each turn (empty: none).
  CodeTaskAttach code_task;
  // The MCP services each turn may use (empty: none is allowed and there is no summary).
  std::function<TurnMcpSelection(std::string_view bot_id, const std::vector<std::string>& selection)> mcp_for_turn;
  // How long a code turn's preparation waits for the model's classification of the request.
  std::chrono::milliseconds classify_timeout = kCodeClassifyTimeout;
};

class ChatTurns {
 public:
  // `agent` gives the current agent (null before there is one); `events` reaches the page.
  ChatTurns(chat::Chat& chat, rpc::EventSink& events, std::function<std::shared_ptr<agent::Agent>()> agent,
            ChatTurnsOptions options = {});
  // Stops every turn and summary and joins their threads.
  ~ChatTurns();
  ChatTurns(const ChatTurns&) = delete;
  ChatTurns& operator=(const ChatTurns&) = delete;

  // ---- bound methods ----
  // Start a turn and return at once; its outcome reaches the page only through events.
  // Identifiers that cannot name one folder are refused.
  Status SendChatStream(std::string_view message, std::string_view model, std::string_view bot_id,
                        std::string_view session_id, const std::vector<std::string>& mcp_servers);
  Status SendChatStreamWithClientMessageID(std::string_view message, std::string_view model, std::string_view bot_id,
                                           std::string_view session_id, const std::vector<std::string>& mcp_servers,
                                           std::string_view client_message_id);
  Status SendChatStreamWithParts(std::string_view message, std::string_view model, std::string_view bot_id,
                                 std::string_view session_id, const std::vector<std::string>& mcp_servers,
                                 const std::vector<models::MessagePart>& parts);
  Status SendChatStreamWithPartsAndClientMessageID(std::string_view message, std::string_view model,
                                                   std::string_view bot_id, std::string_view session_id,
                                                   const std::vector<std::string>& mcp_servers,
                                                   const std::vector<models::MessagePart>& parts,
                                                   std::string_view client_message_id);
  // A blocking turn of the application's own session: {"content", "model", "modelCalls",
  // "tokensUsed", "steps"}; nothing saved or emitted. "agent not initialized", "agent error: %w".
  Result<base::Json> SendChat(const Context& ctx, std::string_view text);
  // The running turn's live state, or {"active": false}.
  base::Json GetChatStreamSnapshot(std::string_view bot_id, std::string_view session_id) const;

  // ---- application ----
  Status sendChatStreamInternal(std::string_view message, std::string_view model, std::string_view bot_id,
                                std::string_view session_id, const std::vector<std::string>& mcp_servers,
                                const std::vector<models::MessagePart>& parts, std::string_view client_message_id);
  // At start-up, before any turn runs: each session whose stream state a crash left running
  // and whose last message is the user's gets an assistant message that says the turn was
  // interrupted, so the page shows it; then its state is marked aborted. The sessions cut off.
  std::vector<stream::StreamCutOff> ReconcileStreamStates(std::string_view user);
  // Shutdown: refuses new turns, stops every turn (running, replaced) and summary, then waits
  // for them up to `wait`; false (and logged) when some still run. A running turn cut off
  // with nothing answered gets the interrupted mark, as a crash's turn does at the next start.
  bool StopAllAndWait(std::chrono::milliseconds wait = kTurnsStopWait);

  struct Turn;  // what a turn's thread is given

 private:
  void runTurn(const Turn& turn);
  // The stop and error paths of a turn whose agent failed.
  void endFailedTurn(const Turn& turn, const Error& err, const std::string& streamed,
                     const std::vector<chat::ChatMessageStep>& steps, int64_t t0);
  Status saveUserMessage(const Turn& turn);
  // Serialises the preparation of one session's turns, so their messages are stored in the
  // order the calls took it.
  std::shared_ptr<std::mutex> preparationLock(const std::string& key);
  std::unique_ptr<stream::Scheduler> makeTimers() const;

  chat::Chat& chat_;
  rpc::EventSink& events_;
  std::function<std::shared_ptr<agent::Agent>()> agent_;
  const base::Clock& clock_;
  ChatTurnsOptions options_;
  // The parent of every turn's and summary's context; cancelled when the turns stop for good.
  std::pair<Context, std::function<void()>> root_;
  std::atomic<bool> quitting_{false};  // StopAllAndWait began
  stream::ChatStreamStates liveStates_;
  stream::SessionStreamStates streamStates_;
  PostTurnSummary summary_;
  std::mutex preparingMu_;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> preparing_;  // by turn key
  TurnThreads threads_;  // last: joined before the rest goes
};

}  // namespace kelvanto::chatturn
