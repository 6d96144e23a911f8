/*
 * Ends onboarding by deleting the bootstrap file from the bot folder named in the turn's context;
 * an unset folder or a failed delete comes back as an error.
 */
#include "tools/workspace/bootstrap.h"

#include "base/json.h"
#include "tools/workspace/bot_folder.h"
#include "workspace/bot_context.h"

namespace kelvanto::tools::workspace {

std::string BootstrapCompleteTool::Description() const {
  return "Mark the first-run bootstrap as complete. Call this after finishing the onboarding ceremony.";
}

Json BootstrapCompleteTool::Schema() const {
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

Result<Json> BootstrapCompleteTool::Execute(const Context& ctx, const Json&) const {
  std::string dir = KV_TRY(BotFolderFromContext(ctx));
  // The leading :: is needed, as plain workspace would name tools::workspace here.
  if (auto removed = ::kelvanto::workspace::DeleteBootstrap(dir); !removed) {
    return Wrap(removed.error(), "failed to delete BOOTSTRAP.md");
  }
  return Json{{"status", "ok"}, {"message", "Bootstrap completed. BOOTSTRAP.md has been removed."}};
}

}  // namespace kelvanto::tools::workspace
