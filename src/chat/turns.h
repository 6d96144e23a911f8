#pragma once
// Stopping running chat turns from the user interface and from the operations that delete
// data under a turn.
//
// Threads: safe from any thread; the turn registry it acts on guards itself.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/chat_core.h"

namespace kelvanto::chat {

// How long deleting a session, its messages or a bot waits for a stopped turn to end.
inline constexpr std::chrono::milliseconds kStreamStopWait{2000};

class Turns {
 public:
  explicit Turns(ChatCore& core) : core_(core) {}

  // Stops the session's turn and the background processes it owns, and tells the page with
  // "chat:stopped" ("immediate" true when this call made the stop; without "immediate" when
  // no turn was registered). A turn that was already stopped gets no second event.
  Status StopChat(std::string_view bot_id, std::string_view session_id);
  // True while a turn of the session is registered.
  Result<bool> IsStreaming(std::string_view bot_id, std::string_view session_id);
  // Waits until the session's turn is gone, at most `timeout` (a time-out is logged).
  void WaitForStreamEnd(std::string_view bot_id, std::string_view session_id, std::chrono::milliseconds timeout);
  // Stops every turn of the bot (trimmed identifier) as StopChat does, then waits for them.
  void StopBotTurns(std::string_view bot_id) { StopBotTurns(std::vector<std::string>{std::string(bot_id)}); }
  // The same for several bots at once: all are stopped before the first wait.
  void StopBotTurns(const std::vector<std::string>& bot_ids);
  // The shutdown stop: every turn's control, nothing emitted, nothing waited for.
  void StopAll() { core_.registry().StopAll(); }

 private:
  void stop(std::string_view bot_id, std::string_view session_id);
  ChatCore& core_;
};

}  // namespace kelvanto::chat
