/*
 * Exposes channel connectors and bot channels to RPC callers through two services. The first owns
 * a lazily created connector manager behind a mutex and combines it with the saved config, which
 * is where connector definitions come from when one is started by name. The second forwards its
 * calls to a bot channel object that it wires up in its constructor. The two meet at one point:
 * bot channels ask the connector service for its manager each time they need it, so they see null
 * until something has created it.
 */
#include "app/channels_service.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "rpc/binder.h"
#include "secrets/refs.h"

namespace kelvanto::app {

using base::Json;

ChannelConnectorsService::ChannelConnectorsService(ConfigService& config, Context lifetime,
                                                   channels::ConnectorManagerOptions options)
    : config_(config), lifetime_(std::move(lifetime)), options_(std::move(options)) {}

void ChannelConnectorsService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GetChannelConnectorStatus", this, &ChannelConnectorsService::GetChannelConnectorStatus);
  rpc::Bind(b, "SaveChannelConnectorConfig", this, &ChannelConnectorsService::SaveChannelConnectorConfig);
  rpc::Bind(b, "StartChannelConnectorByName", this, &ChannelConnectorsService::StartChannelConnectorByName);
  rpc::Bind(b, "StopChannelConnector", this, &ChannelConnectorsService::StopChannelConnector);
  rpc::Bind(b, "RestartChannelConnector", this, &ChannelConnectorsService::RestartChannelConnector);
  rpc::Bind(b, "RemoveChannelConnector", this, &ChannelConnectorsService::RemoveChannelConnector);
}

// Creates the manager so that later status, stop and restart calls find one; no saved connector is
// started from here.
void ChannelConnectorsService::Start(const Context&) { (void)ensureManager(); }

// Uses Manager() rather than ensureManager(), so shutting down a service that was never started
// doesn't build a manager just to stop it.
void ChannelConnectorsService::Stop(const Context&) {
  if (auto* m = Manager()) {
    log::Info().Msg("shutdown: stopping channel connectors");
    m->StopAll();
  }
}

// May return null. The lock covers only the pointer read, not what the caller then does with the
// manager.
channels::ConnectorManager* ChannelConnectorsService::Manager() const {
  std::lock_guard lock(mu_);
  return manager_.get();
}

// Check and creation share one lock, so concurrent first callers get the same manager instead of
// each building one.
channels::ConnectorManager* ChannelConnectorsService::ensureManager() {
  std::lock_guard lock(mu_);
  if (!manager_) manager_ = std::make_unique<channels::ConnectorManager>(options_);
  return manager_.get();
}

// Returns JSON null when no manager exists yet, and an empty array when it exists but reports no
// connectors.
Json ChannelConnectorsService::GetChannelConnectorStatus() const {
  auto* m = Manager();
  if (!m) return nullptr;
  Json rows = Json::array();
  for (const auto& s : m->AllStatus()) {
    rows.push_back({{"name", s.name}, {"status", s.status}, {"error", s.error}, {"pid", s.pid}, {"command", s.command}});
  }
  return rows;
}

// Replaces the whole connector map: a name absent from the input is dropped from the config.
// Connectors already running are not touched here.
Status ChannelConnectorsService::SaveChannelConnectorConfig(const Json& connectors) {
  std::map<std::string, config::ChannelConnectorConfig> parsed;
  std::string text;
  try {
    text = base::DumpJson(connectors);
  } catch (const std::exception& e) {
    return Err("marshal channel connector config: {}", e.what());
  }
  auto decoded = base::ParseJson(text);
  if (!decoded) return Wrap(decoded.error(), "parse channel connector config");
  if (auto st = base::DecodeJson(*decoded, parsed, ""); !st) return Wrap(st.error(), "parse channel connector config");
  // Taken before the lambda moves parsed away, since a moved-from map has no dependable size. Two
  // decoded connectors therefore log as 2.
  const size_t count = parsed.size();
  auto store = config_.Secrets();
  auto saved = config_.UpdateAndSave(
      [&](config::Config& c) {
        c.channelConnectors = std::move(parsed);
        // Runs inside the same update as the assignment, so it works on the new entries. Its
        // result is discarded, so a failed migration doesn't stop the save.
        if (store) (void)secrets::migrateConfigSecrets(*store, &c);
      },
      "save config");
  if (!saved) return std::unexpected(saved.error());
  log::Info().Int("connectors", static_cast<int64_t>(count)).Msg("channel connector config saved");
  return Ok();
}

// Works even before Start(), because it creates the manager on demand. An unknown name returns an
// error without reaching the manager.
Status ChannelConnectorsService::StartChannelConnectorByName(std::string_view name) {
  auto* m = ensureManager();
  auto cfg = config_.LiveOrDefault();
  auto it = cfg->channelConnectors.find(std::string(name));
  if (it == cfg->channelConnectors.end()) return Err("channel connector {} not found in config", base::Quote(name));
  config::ChannelConnectorConfig resolved = it->second;
  // Without a secret store, the connector starts with the config entry as saved.
  if (auto store = config_.Secrets()) resolved = secrets::effectiveChannelConnectorConfig(*store, it->second);
  // Passes the service's own lifetime_, so the connector isn't tied to the single RPC call that
  // started it.
  return m->StartConnector(lifetime_, name, resolved);
}

Status ChannelConnectorsService::StopChannelConnector(std::string_view name) {
  auto* m = Manager();
  if (!m) return Err("channel manager not initialized");
  return m->StopConnector(name);
}

// Hands over only the name, without rereading the config as a start by name does.
Status ChannelConnectorsService::RestartChannelConnector(std::string_view name) {
  auto* m = Manager();
  if (!m) return Err("channel manager not initialized");
  return m->RestartConnector(lifetime_, name);
}

// The stop result is ignored, so the entry is erased even if stopping fails. Erasing an unknown
// name changes nothing, yet the config is still saved and Ok returned.
Status ChannelConnectorsService::RemoveChannelConnector(std::string_view name) {
  if (auto* m = Manager(); m && m->Has(name)) (void)m->StopConnector(name);
  auto saved = config_.UpdateAndSave([&](config::Config& c) { c.channelConnectors.erase(std::string(name)); },
                                     "save config");
  if (!saved) return std::unexpected(saved.error());
  return Ok();
}

// Both callbacks must be set before deps is moved into BotChannels, and they replace any the
// caller supplied. The connector service is captured by reference, so it must outlive these
// callbacks.
BotChannelsService::BotChannelsService(ChannelConnectorsService& connectors, channels::BotChannelsDeps deps,
                                       channels::ChannelHandlerDeps handler_deps)
    : handlers_(std::make_unique<channels::ChannelHandlers>(std::move(handler_deps))) {
  // Captures the raw pointer, which is valid because handlers_ is built in the initializer list,
  // before this body runs. The handlers must stay alive as long as make_handler can be called.
  deps.make_handler = [h = handlers_.get()](const std::string& bot_id, const std::filesystem::path& dir) {
    return h->MakeHandler(bot_id, dir);
  };
  deps.connectors = [&connectors] { return connectors.Manager(); };
  channels_ = std::make_unique<channels::BotChannels>(std::move(deps));
}

void BotChannelsService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "StartBotChannel", this, &BotChannelsService::StartBotChannel);
  rpc::Bind(b, "StopBotChannel", this, &BotChannelsService::StopBotChannel);
  rpc::Bind(b, "StartAllBotChannels", this, &BotChannelsService::StartAllBotChannels);
  rpc::Bind(b, "GetBotChannelStatus", this, &BotChannelsService::GetBotChannelStatus);
  rpc::Bind(b, "GetAllBotChannelStatus", this, &BotChannelsService::GetAllBotChannelStatus);
  rpc::Bind(b, "GetChannelPlugins", this, &BotChannelsService::GetChannelPlugins);
}

void BotChannelsService::Start(const Context&) { channels_->AnswerLeftNotes(); }

void BotChannelsService::Stop(const Context&) { channels_->StopAll(); }

Status BotChannelsService::StartBotChannel(std::string_view bot_id, std::string_view channel) {
  return channels_->StartBotChannel(bot_id, channel);
}
Status BotChannelsService::StopBotChannel(std::string_view bot_id, std::string_view channel) {
  return channels_->StopBotChannel(bot_id, channel);
}
Status BotChannelsService::StartAllBotChannels(std::string_view bot_id) {
  return channels_->StartAllBotChannels(bot_id);
}
std::vector<channels::ChannelStatus> BotChannelsService::GetBotChannelStatus(std::string_view bot_id) const {
  return channels_->GetBotChannelStatus(bot_id);
}
std::map<std::string, std::vector<channels::ChannelStatus>> BotChannelsService::GetAllBotChannelStatus() const {
  return channels_->GetAllBotChannelStatus();
}
std::vector<config::ChannelPlugin> BotChannelsService::GetChannelPlugins() const {
  return channels_->GetChannelPlugins();
}

}  // namespace kelvanto::app
