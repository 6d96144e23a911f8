#pragma once
// The steps of a turn's preparation that read the user's files: the bot context, the
// session's output folder or repository state, the stored history, and the request context
// every tool of the turn runs under.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "chatturn/code_classification.h"
#include "base/time.h"
#include "chat/chat.h"
#include "models/message.h"
#include "tools/turn_contributor.h"
#include "workspace/bot_context.h"

namespace kelvanto::chatturn {

// The bot's runtime folder loaded for the turn, with the turn's MCP services; a managed code
// project runs as a code bot on its repository. Null (logged) when the user or the folder
// cannot be read.
std::shared_ptr<workspace::BotContext> loadTurnBotContext(chat::Chat& chat, std::string_view bot_id,
                                                          const std::vector<std::string>& allowed_mcp,
                                                          const std::string& mcp_summary,
                                                          const base::Clock& clock);

// What a code turn's request classification needs (code_classification.h).
struct TurnClassifyInput {
  std::string_view message;
  std::string_view model;                        // the session's model for the turn
  const models::ModelManager* models = nullptr;  // null: the rule classification
  std::chrono::milliseconds timeout = kCodeClassifyTimeout;
};

// An ordinary bot's session output folder (and its branch), or a code bot's repository
// branch and changes and, with `classify`, its request's classification (waiting for the
// model up to its time-out), into the bot context. Only for a turn with both identifiers.
// `ctx` is long-lived: stopping the chat does not cut the classification short.
void prepareSessionOutput(chat::Chat& chat, const Context& ctx, workspace::BotContext& bot, std::string_view bot_id,
                          std::string_view session_id, const TurnClassifyInput* classify = nullptr);

// The session's stored user messages and answers that read, oldest first.
struct TurnHistory {
  std::vector<models::Message> messages;
  std::string damaged;  // what of the history could not be read (the page's note); empty when all did
};
// A damaged history gives what reads, with the note; any other failure to read it is the
// turn's error, never an empty history taken for the whole.
Result<TurnHistory> loadTurnHistory(chat::Chat& chat, std::string_view bot_id, std::string_view session_id);

// Puts the code-task recorder (every turn) and, for a code bot with a repository, the task's
// session reference on a turn's context and begins the task's turn; never fails.
using CodeTaskAttach = std::function<Context(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                                             const workspace::BotContext* bot, const std::string& turn_id)>;

// The turn's request context on `parent`: the bot context's values (none without one), the
// code task (`code_task` empty: none; `turn_id` "<key>:<Unix ns>"), then what each tool
// family's contributor adds (null: none). Not yet cancellable.
Context buildTurnContext(const Context& parent, const workspace::BotContext* bot, std::string_view bot_id,
                         std::string_view session_id, const std::string& key,
                         const tools::TurnContextContributors* contributors,
                         const CodeTaskAttach& code_task = {}, const std::string& turn_id = {});

}  // namespace kelvanto::chatturn
