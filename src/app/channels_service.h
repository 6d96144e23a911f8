#pragma once
// The messaging channels as the page reaches them, in two services because they stop at
// different points of shutdown:
//   - ChannelConnectorsService: the connector processes ("channelConnectors"), their six
//     methods; shutdown stops every process after the MCP servers.
//   - BotChannelsService: bots' channel bindings with the built-in stream connections, the
//     channel plug-in list and the warm-up's "channel-auto-start". Connections are not tied to
//     the signed-in user; shutdown ends them right after the chat turns, before the chat data
//     and the agent their message turns use go away.
//
// Threads: bound methods, warm-ups and message threads call in at once; the connector manager
// and the bot channels guard themselves, configuration changes go through the ConfigService
// writer.
#include <memory>
#include <mutex>
#include <string_view>

#include "app/config_service.h"
#include "app/service.h"
#include "base/json_fwd.h"
#include "channels/bot_channels.h"
#include "channels/channel_handler.h"
#include "channels/connector_manager.h"

namespace kelvanto::app {

class ChannelConnectorsService final : public Service {
 public:
  ChannelConnectorsService(ConfigService& config, Context lifetime, channels::ConnectorManagerOptions options = {});
  void Register(rpc::Bindings& b) override;
  // Start-up makes the manager (with no connector running).
  void Start(const Context& ctx) override;
  // Shutdown stops every connector process.
  void Stop(const Context& ctx) override;

  // null before start-up.
  channels::ConnectorManager* Manager() const;

  // ---- bound ----
  // null without a manager; else rows that always carry "name", "status", "error", "pid", "command".
  base::Json GetChannelConnectorStatus() const;
  Status SaveChannelConnectorConfig(const base::Json& connectors);
  Status StartChannelConnectorByName(std::string_view name);
  Status StopChannelConnector(std::string_view name);
  Status RestartChannelConnector(std::string_view name);
  Status RemoveChannelConnector(std::string_view name);

 private:
  channels::ConnectorManager* ensureManager();

  ConfigService& config_;
  Context lifetime_;
  channels::ConnectorManagerOptions options_;
  mutable std::mutex mu_;
  std::unique_ptr<channels::ConnectorManager> manager_;
};

class BotChannelsService final : public Service {
 public:
  // `deps.make_handler` and `deps.connectors` are filled in here.
  BotChannelsService(ChannelConnectorsService& connectors, channels::BotChannelsDeps deps,
                     channels::ChannelHandlerDeps handler_deps);
  void Register(rpc::Bindings& b) override;
  // Answers, in the background, the channel messages acknowledged and left unanswered by
  // connections that no longer run (the warm-up is no owner: a local start has none).
  void Start(const Context& ctx) override;
  // Ends every built-in connection and waits for its message turns.
  void Stop(const Context& ctx) override;

  channels::BotChannels& Channels() { return *channels_; }
  channels::ChannelHandlers& Handlers() { return *handlers_; }

  // ---- bound ----
  Status StartBotChannel(std::string_view bot_id, std::string_view channel);
  Status StopBotChannel(std::string_view bot_id, std::string_view channel);
  Status StartAllBotChannels(std::string_view bot_id);
  std::vector<channels::ChannelStatus> GetBotChannelStatus(std::string_view bot_id) const;
  std::map<std::string, std::vector<channels::ChannelStatus>> GetAllBotChannelStatus() const;
  std::vector<config::ChannelPlugin> GetChannelPlugins() const;

 private:
  std::unique_ptr<channels::ChannelHandlers> handlers_;
  std::unique_ptr<channels::BotChannels> channels_;
};

}  // namespace kelvanto::app
