#pragma once
// The "system_notify" tool: a desktop notification with a title and a body.
#include <memory>

#include "tools/system/notifier.h"
#include "tools/tool.h"

namespace kelvanto::tools::system {

class SystemNotifyTool : public Tool {
 public:
  explicit SystemNotifyTool(std::shared_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}

  std::string Description() const override { return "Send a system notification"; }
  // {"sent", "title", "body"}, and "error" when no notification service showed it. "title"
  // and "body" that are not strings count as empty. Never fails.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "system_notify"; }
  Json Schema() const override;

 private:
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace kelvanto::tools::system
