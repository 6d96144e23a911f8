#pragma once
// The user's chat data as the page sees it: chat sessions, their message histories and
// output folders, and the running turns with stop. Owns the chat data object that the bots
// service shares.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/context_budget.h"
#include "app/agent_service.h"
#include "app/service.h"
#include "app/window_service.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/chat.h"

namespace kelvanto::app {

class ChatSessionsService final : public Service {
 public:
  ChatSessionsService(chat::ChatDeps deps, AgentService& agents, WindowService& window);
  void Register(rpc::Bindings& b) override;
  // Closes the user's chat store when one is open.
  void Stop(const Context& ctx) override;

  chat::Chat& Chat() { return *chat_; }

  // Called after a session was deleted, so what the application keeps for it goes too.
  void OnSessionDeleted(std::function<void()> f) { sessionDeleted_ = std::move(f); }

  // ---- bound methods of their own (the others are bound to the chat data directly) ----
  Status DeleteChatSession(std::string_view bot_id, std::string_view session_id);
  // The context usage of the session's conversation, or of its stored messages when the agent
  // holds none.
  Result<agent::ContextWindowInfo> GetSessionContextInfo(std::string_view bot_id, std::string_view session_id,
                                                         std::string_view model);
  // The history loaders as the page gets them: one reply stays within the bridge's frame cap,
  // with every message: parts that do not fit stay out with a mark (the page fetches them
  // with LoadChatMessagePart), and a text too large for it arrives shortened with a mark.
  Result<std::vector<chat::ChatMessageRecord>> LoadChatMessages(std::string_view bot_id, std::string_view session_id);
  Result<std::vector<chat::ChatMessageRecord>> LoadRecentChatMessages(std::string_view bot_id,
                                                                      std::string_view session_id, int64_t limit);
  Result<chat::ChatMessagePage> LoadChatMessagesBefore(std::string_view bot_id, std::string_view session_id,
                                                       int64_t before_timestamp, std::string_view before_id,
                                                       int64_t limit);
  // The window's folder dialog ("选择产出路径"); a cancelled dialog keeps the folder.
  Result<chat::SessionOutputState> SelectSessionOutputPath(const Context& ctx, std::string_view bot_id,
                                                           std::string_view session_id);

  // ---- shutdown ----
  void StopAllTurns() { chat_->turns().StopAll(); }

 private:
  std::unique_ptr<chat::Chat> chat_;
  AgentService& agents_;
  WindowService& window_;
  std::function<void()> sessionDeleted_;
};

// The window's folder dialog; "folder dialogs need the desktop window" without one.
Result<std::string> ChooseFolder(WindowService& window, std::string_view title, std::string_view start_dir);

}  // namespace kelvanto::app
