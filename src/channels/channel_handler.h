#pragma once
// What a bot does with a message from a messaging channel: each sender is bound to a chat
// session of the bot, three commands list, switch and start conversations, and every other
// message runs one blocking agent turn under the bot's persona, MCP selection and code
// settings, with both messages saved in the session's history.
//
// A sender's binding is kept in the bot's folder ("channel-senders/<hash of the sender>", the
// session id as its text), so that it outlives restarts and upgrades. A sender without one is
// bound to a stored session that records them ("channel_sender": earlier versions named those
// sessions by other rules), and only a sender seen for the first time to ChannelSessionID.
//
//   ChannelHandlers handlers(deps);
//   MessageHandler h = handlers.MakeHandler(bot_id, bot_dir);  // one per connector
//
// Threads: handler calls may run at the same time for different senders; the connector hands
// over one sender's messages one at a time, in order. The sender binding files are read and
// written under one mutex; session files under the chat data's per-session locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/time.h"
#include "channels/dingtalk_connector.h"
#include "chat/chat.h"
#include "chatturn/chat_turns.h"
#include "chatturn/turn_prepare.h"
#include "tools/turn_contributor.h"

namespace kelvanto::channels {

inline constexpr std::string_view kChannelSessionDesc = "来自渠道的对话";

struct ChannelHandlerDeps {
  chat::Chat* chat = nullptr;
  // The current agent (null: none yet; every message then fails).
  std::function<std::shared_ptr<agent::Agent>()> agent;
  // The MCP services a turn of the session's selection may use (empty: none).
  std::function<chatturn::TurnMcpSelection(std::string_view bot_id, const std::vector<std::string>& selection)>
      mcp_for_turn;
  chatturn::CodeTaskAttach code_task;
  std::shared_ptr<const tools::TurnContextContributors> contributors;
  const base::Clock* clock = nullptr;  // null: the system clock
};

class ChannelHandlers {
 public:
  explicit ChannelHandlers(ChannelHandlerDeps deps);

  // The handler of one connector, bound to the bot and the bot folder found at its start.
  MessageHandler MakeHandler(std::string bot_id, std::filesystem::path bot_dir);

  // One message: the reply, or the error the connector reports to the sender.
  Result<std::string> Handle(const Context& ctx, const std::string& bot_id, const std::filesystem::path& bot_dir,
                             const std::string& sender, const std::string& nick, const std::string& text);

  std::string getChannelSenderSession(std::string_view bot_id, std::string_view sender);
  void setChannelSenderSession(std::string_view bot_id, std::string_view sender, std::string_view session_id);
  // Creates the session when its "session.json" is missing; `sender` is kept in it as given.
  Status ensureChannelSession(std::string_view bot_id, std::string_view session_id, std::string_view title,
                              std::string_view sender = {});
  std::vector<std::string> channelSessionMcpServers(std::string_view bot_id, std::string_view session_id);

  std::string handleChannelCommandNew(std::string_view bot_id, std::string_view sender, std::string_view nick);
  std::string handleChannelCommandList(std::string_view bot_id);
  std::string handleChannelCommandChoice(std::string_view bot_id, std::string_view sender, std::string_view id);

 private:
  const base::Clock& clock() const { return deps_.clock ? *deps_.clock : base::SystemClock(); }
  void resetAgentSession(const std::string& key);
  // Writes the sender's binding file; failures are logged. Called under mu_.
  void storeSenderBinding(const std::filesystem::path& bot_dir, std::string_view sender, std::string_view session_id);
  std::shared_ptr<workspace::BotContext> loadBotContext(const std::string& bot_id,
                                                        const std::filesystem::path& bot_dir);

  ChannelHandlerDeps deps_;
  std::mutex mu_;  // guards the sender binding files
};

inline constexpr std::string_view kSenderBindingsDir = "channel-senders";

// The session a sender is bound to by default: "ch-" + sender. The platform's sender ids hold
// ".", "@", "$", ":", "/", blanks or non-ASCII text, and a session id names a folder: such an
// id becomes "ch-", its letters and digits (other runs as "_"), "-" and a hash of the whole
// id, so it stays one stable, valid path element. So does an id that would end like one of
// those or like a "/new" session, so that no two senders ever share a session. Other valid
// ids keep the form earlier versions stored.
std::string ChannelSessionID(std::string_view sender);
// The session "/new" makes: the sender's session id (hashed when too long), "--" and the
// time in seconds.
std::string ChannelNewSessionID(std::string_view sender, int64_t unix_seconds);

// "dingtalk:<bot>:<sender>": one agent conversation per sender and bot.
std::string ChannelAgentKey(std::string_view bot_id, std::string_view sender);

}  // namespace kelvanto::channels
