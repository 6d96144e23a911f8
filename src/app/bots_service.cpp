/*
 * Offers the bot methods to the page and repairs the special assistants at start-up. Calls that
 * need nothing from the application go straight to the chat data's bots; the others pass through
 * this class, which adds the delete callback, the folder dialog or the call context. The service
 * keeps no bot data of its own.
 */
#include "app/bots_service.h"

#include "app/chat_sessions_service.h"
#include "base/log.h"
#include "base/text.h"
#include "rpc/binder.h"

namespace kelvanto::app {

void BotsService::Register(rpc::Bindings& b) {
  // The bindings keep this pointer and `this`, so the chat data and the service must both outlive
  // the last call made through the table.
  chat::Bots* bots = &chat_.bots();
  rpc::Bind(b, "CreateBot", bots, &chat::Bots::CreateBot);
  rpc::Bind(b, "ListBots", bots, &chat::Bots::ListBots);
  rpc::Bind(b, "GetBot", bots, &chat::Bots::GetBot);
  rpc::Bind(b, "UpdateBot", bots, &chat::Bots::UpdateBot);
  // Bound to this class and not to `bots`: a direct binding would delete the bot without running
  // the callback.
  rpc::Bind(b, "DeleteBot", this, &BotsService::DeleteBot);
  rpc::Bind(b, "TouchBotActive", bots, &chat::Bots::TouchBotActive);
  rpc::Bind(b, "UpdateBotSessionSort", bots, &chat::Bots::UpdateBotSessionSort);
  rpc::Bind(b, "OpenBotWorkspace", bots, &chat::Bots::OpenBotWorkspace);
  rpc::Bind(b, "InspectCodeRepoPath", this, &BotsService::InspectCodeRepoPath);
  rpc::Bind(b, "SelectCodeRepoPath", this, &BotsService::SelectCodeRepoPath);
  rpc::Bind(b, "GetBotCodeState", this, &BotsService::GetBotCodeState);
  rpc::Bind(b, "SwitchBotRepoBranch", this, &BotsService::SwitchBotRepoBranch);
}

Status BotsService::DeleteBot(std::string_view bot_id) {
  // A failed delete returns here, so the callback does not drop what is kept for a bot that still
  // exists.
  KV_TRY(chat_.bots().DeleteBot(bot_id));
  if (botDeleted_) botDeleted_();
  return Ok();
}

Result<chat::CodeRepoInspectState> BotsService::InspectCodeRepoPath(const Context& ctx, std::string_view path) {
  return chat::InspectCodeRepoPath(ctx, path);
}

Result<std::string> BotsService::SelectCodeRepoPath(std::string_view current) {
  std::string start(base::TrimSpace(current));
  std::string chosen = KV_TRY(ChooseFolder(window_, "选择代码仓库目录", start));
  // A blank choice means the dialog was cancelled: with " /src/app " as the current path, the
  // result is "/src/app". Just a folder really chosen goes through NormalizeRepoPath, whose error
  // reaches the page.
  if (base::TrimSpace(chosen).empty()) return start;
  return chat::NormalizeRepoPath(chosen);
}

Result<chat::BotCodeState> BotsService::GetBotCodeState(const Context& ctx, std::string_view bot_id) {
  return chat::GetBotCodeState(ctx, chat_.bots(), bot_id);
}

Result<chat::BotCodeState> BotsService::SwitchBotRepoBranch(const Context& ctx, std::string_view bot_id,
                                                             std::string_view branch) {
  return chat::SwitchBotRepoBranch(ctx, chat_.bots(), bot_id, branch);
}

void BotsService::RepairSpecialAssistants(std::string_view user) {
  // The error ends in the log and is not returned, so a failed repair does not hold up the start.
  if (auto repaired = chat_.repair().EnsureSpecialAssistantsOnStart(user); !repaired) {
    log::Warn().Err(repaired.error()).Msg("special assistants auto repair failed");
  }
}

}  // namespace kelvanto::app
