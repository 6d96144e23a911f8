#pragma once
// The user's bots as the page sees them: profiles and folders, the repository folder of
// code bots, and the special assistants' repair at start-up.
#include <functional>
#include <string>
#include <string_view>

#include "app/service.h"
#include "app/window_service.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/chat.h"
#include "chat/code_repos.h"

namespace kelvanto::app {

class BotsService final : public Service {
 public:
  BotsService(chat::Chat& chat, WindowService& window) : chat_(chat), window_(window) {}
  void Register(rpc::Bindings& b) override;

  // Called after a bot was deleted, so what the application keeps for its sessions goes too.
  void OnBotDeleted(std::function<void()> f) { botDeleted_ = std::move(f); }

  // ---- bound methods of their own (the others are bound to the chat data directly) ----
  Status DeleteBot(std::string_view bot_id);
  Result<chat::CodeRepoInspectState> InspectCodeRepoPath(const Context& ctx, std::string_view path);
  // The window's folder dialog ("选择代码仓库目录"); a cancelled dialog gives the trimmed
  // current path back unchecked.
  Result<std::string> SelectCodeRepoPath(std::string_view current);
  Result<chat::BotCodeState> GetBotCodeState(const Context& ctx, std::string_view bot_id);
  Result<chat::BotCodeState> SwitchBotRepoBranch(const Context& ctx, std::string_view bot_id, std::string_view branch);

  // ---- start-up ----
  // Repairs the special assistants' folders of the user; a failure is logged.
  void RepairSpecialAssistants(std::string_view user);

 private:
  chat::Chat& chat_;
  WindowService& window_;
  std::function<void()> botDeleted_;
};

}  // namespace kelvanto::app
