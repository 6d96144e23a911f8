/*
 * Owns the streamed chat turns and puts them within the page's reach. Building the service wires
 * the turns to the chat data, the event sink and the agent; Register then binds the page's methods
 * straight to them, with no step of its own in between. Stop ends the running turns, which still
 * need the chat data they were given.
 */
#include "app/chat_service.h"

#include "base/json.h"
#include "base/log.h"
#include "rpc/binder.h"

namespace kelvanto::app {

// The agent is asked for through the lambda whenever the turns need it, not captured here, so
// `agents` must outlive this service.
ChatService::ChatService(chat::Chat& chat, rpc::EventSink& events, AgentService& agents, const base::Clock* clock,
                         chatturn::CodeTaskAttach code_task,
                         decltype(chatturn::ChatTurnsOptions::mcp_for_turn) mcp_for_turn)
    : turns_(std::make_unique<chatturn::ChatTurns>(chat, events, [&agents] { return agents.Agent(); },
                                                   chatturn::ChatTurnsOptions{.clock = clock,
                                                                              .make_timers = {},
                                                                              .contributors =
                                                                                  BuiltinTurnContributors(chat),
                                                                              .code_task = std::move(code_task),
                                                                              .mcp_for_turn = std::move(mcp_for_turn)})) {}

void ChatService::Stop(const Context&) {
  log::Info().Msg("shutdown: stopping chat streams");
  StopAllTurns();
}

void ChatService::Register(rpc::Bindings& b) {
  // The bindings keep this raw pointer, so they must not be called once the service is gone.
  chatturn::ChatTurns* turns = turns_.get();
  rpc::Bind(b, "SendChatStream", turns, &chatturn::ChatTurns::SendChatStream);
  rpc::Bind(b, "SendChatStreamWithClientMessageID", turns, &chatturn::ChatTurns::SendChatStreamWithClientMessageID);
  rpc::Bind(b, "SendChatStreamWithParts", turns, &chatturn::ChatTurns::SendChatStreamWithParts);
  rpc::Bind(b, "SendChatStreamWithPartsAndClientMessageID", turns,
            &chatturn::ChatTurns::SendChatStreamWithPartsAndClientMessageID);
  rpc::Bind(b, "SendChat", turns, &chatturn::ChatTurns::SendChat);
  rpc::Bind(b, "GetChatStreamSnapshot", turns, &chatturn::ChatTurns::GetChatStreamSnapshot);
}

}  // namespace kelvanto::app
