#pragma once
// What a turn's thread is given, fixed at its preparation.
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "chat/turn_registry.h"
#include "chatturn/chat_turns.h"
#include "workspace/bot_context.h"

namespace kelvanto::chatturn {

struct ChatTurns::Turn {
  std::string key;  // "<bot>:<session>" as given
  std::shared_ptr<chat::ChatStreamControl> control;
  std::string bot_id;
  std::string session_id;
  std::string model;  // the session's model for this turn
  Context ctx = Context::Background();  // cancelled by the control
  std::string message;
  std::vector<models::MessagePart> parts;
  std::string client_message_id;
  int64_t started_at = 0;  // t0: the user message's time stamp, Unix milliseconds
  std::string session_key;
  std::shared_ptr<const workspace::BotContext> bot;  // null without a bot context
  std::vector<models::Message> history;
  std::string history_damaged;  // what of the stored history could not be read
  std::vector<std::string> allowed_mcp;
  std::shared_ptr<agent::Agent> agent;

  bool Saves() const { return !bot_id.empty() && !session_id.empty(); }
};

}  // namespace kelvanto::chatturn
