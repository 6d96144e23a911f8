#pragma once
// The streamed chat turn as the page reaches it: sending a message (four forms), the blocking
// chat of the application's own session, and the live snapshot of a running turn; plus the
// stream-state reconcile of start-up and the turns' stop at shutdown.
#include <memory>
#include <string_view>

#include "app/agent_service.h"
#include "app/service.h"
#include "base/time.h"
#include "chat/chat.h"
#include "chatturn/chat_turns.h"
#include "rpc/events.h"

namespace kelvanto::app {

class ChatService final : public Service {
 public:
  // `clock` null: the system clock. `code_task` attaches the code task to each turn;
  // `mcp_for_turn` decides each turn's MCP services (empty: none).
  ChatService(chat::Chat& chat, rpc::EventSink& events, AgentService& agents, const base::Clock* clock,
              chatturn::CodeTaskAttach code_task = {},
              decltype(chatturn::ChatTurnsOptions::mcp_for_turn) mcp_for_turn = {});
  void Register(rpc::Bindings& b) override;
  // Stops every turn and waits for them within a bound, before the stores close.
  void Stop(const Context& ctx) override;

  chatturn::ChatTurns& Turns() { return *turns_; }
  // Start-up: the user's stream states left running by a crash are marked aborted.
  std::vector<stream::StreamCutOff> ReconcileStreamStates(std::string_view user) {
    return turns_->ReconcileStreamStates(user);
  }
  // Shutdown: every turn stopped, then waited for within a bound, before the stores close.
  void StopAllTurns() { (void)turns_->StopAllAndWait(); }

 private:
  std::unique_ptr<chatturn::ChatTurns> turns_;
};

}  // namespace kelvanto::app
