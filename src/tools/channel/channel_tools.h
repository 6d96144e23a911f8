#pragma once
// "channel_install", "channel_list" and "channel_remove": channel skills, ordinary skills of
// the bot folder that tell the model how to write for one messaging platform. They connect,
// configure and store nothing else: a channel is bound, with its credentials, on the bot's
// edit page. Installs and removals keep the skills index and the AGENTS.md skill list in step
// through the skills module (its lock serialises the rewrites). Stateless after construction;
// Execute may run on many threads at once.
#include <string>
#include <vector>

#include "tools/tool.h"

namespace kelvanto::tools::channel {

class ChannelInstallTool : public Tool {
 public:
  std::string Description() const override;
  // {"status", "channel", "skill", "path", "message"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "channel_install"; }
  Json Schema() const override;
};

class ChannelListTool : public Tool {
 public:
  // The keys of the configuration's "channelConnectors" when the agent was built.
  explicit ChannelListTool(std::vector<std::string> configured_connectors)
      : configured_(std::move(configured_connectors)) {}
  std::string Description() const override;
  // {"available", "installed" (null when none), "bot_channels", "count"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "channel_list"; }
  Json Schema() const override;

 private:
  std::vector<std::string> configured_;
};

class ChannelRemoveTool : public Tool {
 public:
  std::string Description() const override;
  // {"status", "channel", "message"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "channel_remove"; }
  Json Schema() const override;
};

}  // namespace kelvanto::tools::channel
