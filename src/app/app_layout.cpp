/*
 * Carries the window size and panel layout between the "app.ui" section of the configuration and
 * the JSON record exchanged with the user interface. A read goes from the normalised configuration
 * through uiLayoutStateFromConfig to to_json; a save goes from DecodeJson through
 * applyUILayoutState, which lays the record over the stored section. That function returns the new
 * section and leaves writing it to the caller.
 */
#include "app/app_layout.h"

#include "base/json.h"
#include "base/log.h"
#include "config/file.h"
#include "config/paths.h"

namespace kelvanto::app {

using base::Json;

void to_json(Json& j, const AppUILayoutState& s) {
  j = Json::object();
  j["windowWidth"] = s.windowWidth;
  j["windowHeight"] = s.windowHeight;
  j["drawerOpen"] = s.drawerOpen;
  j["drawerWidth"] = s.drawerWidth;
  j["channelsCollapsed"] = s.channelsCollapsed;
  if (s.extensionPanelWidth != 0) j["extensionPanelWidth"] = s.extensionPanelWidth;
  j["chatPanelWidth"] = s.chatPanelWidth;
  j["layoutWidths"] = s.layoutWidths;
  if (!s.activeChannelId.empty()) j["activeChannelId"] = s.activeChannelId;
  if (!s.lastBotId.empty()) j["lastBotId"] = s.lastBotId;
  if (!s.activeChatId.empty()) j["activeChatId"] = s.activeChatId;
  // An empty table is left out just like an absent one, so a record that is read and sent back
  // unchanged decodes as absent and keeps the stored table.
  if (s.lastSessionByBot && !s.lastSessionByBot->empty()) j["lastSessionByBot"] = *s.lastSessionByBot;
}

// `path` heads the position named in a decode error, as in "argument 1.drawerWidth". A key missing
// from the record is no error.
Status DecodeJson(const Json& j, AppUILayoutState& s, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("windowWidth", s.windowWidth)
      .Field("windowHeight", s.windowHeight)
      .Field("drawerOpen", s.drawerOpen)
      .Field("drawerWidth", s.drawerWidth)
      .Field("channelsCollapsed", s.channelsCollapsed)
      .Field("extensionPanelWidth", s.extensionPanelWidth)
      .Field("chatPanelWidth", s.chatPanelWidth)
      .Field("layoutWidths", s.layoutWidths)
      .Field("activeChannelId", s.activeChannelId)
      .Field("lastBotId", s.lastBotId)
      .Field("activeChatId", s.activeChatId)
      .Field("lastSessionByBot", s.lastSessionByBot);
  return d.Done();
}

AppUILayoutState uiLayoutStateFromConfig(const config::Config* cfg) {
  config::UIConfig ui = config::NormalizeUIConfig(cfg ? cfg->app.ui : config::DefaultConfig().app.ui);
  AppUILayoutState s;
  s.windowWidth = ui.window.width;
  s.windowHeight = ui.window.height;
  s.drawerOpen = ui.layout.drawerOpen;
  s.drawerWidth = ui.layout.drawerWidth;
  s.channelsCollapsed = ui.layout.channelsCollapsed;
  s.extensionPanelWidth = ui.layout.chatPanelWidth;
  s.chatPanelWidth = ui.layout.chatPanelWidth;
  s.layoutWidths = ui.layout.layoutWidths;
  s.activeChannelId = ui.layout.activeChannelId;
  s.lastBotId = ui.layout.lastBotId;
  s.activeChatId = ui.layout.activeChatId;
  // Engaged even when the table is empty, so this state applied as it is replaces the table with
  // the same content.
  s.lastSessionByBot = ui.layout.lastSessionByBot;
  return s;
}

config::UIConfig applyUILayoutState(const config::UIConfig& stored, const AppUILayoutState& state) {
  config::UIConfig ui = config::NormalizeUIConfig(stored);
  auto& layout = ui.layout;
  if (state.windowWidth > 0) ui.window.width = state.windowWidth;
  if (state.windowHeight > 0) ui.window.height = state.windowHeight;
  if (state.drawerWidth > 0) layout.drawerWidth = state.drawerWidth;
  if (state.chatPanelWidth > 0) layout.chatPanelWidth = state.chatPanelWidth;
  // Must come after the chatPanelWidth line to win: 500 and 600 sent together store 600. A caller
  // who changes only chatPanelWidth in a state read from the configuration loses the change,
  // because extensionPanelWidth still holds the old width.
  if (state.extensionPanelWidth > 0) layout.chatPanelWidth = state.extensionPanelWidth;
  layout.layoutWidths = state.layoutWidths;
  layout.drawerOpen = state.drawerOpen;
  layout.channelsCollapsed = state.channelsCollapsed;
  layout.activeChannelId = state.activeChannelId;
  layout.lastBotId = state.lastBotId;
  layout.activeChatId = state.activeChatId;
  if (state.lastSessionByBot) layout.lastSessionByBot = *state.lastSessionByBot;
  // Normalised again because the values just taken over are unchecked: a window width of 5000
  // becomes 4096.
  return config::NormalizeUIConfig(std::move(ui));
}

// A failed setup yields the default size instead of an error, so the caller has a size either way.
std::pair<int, int> InitialWindowSize() {
  auto path = config::EnsureSetup();
  if (!path) return {static_cast<int>(config::kDefaultWindowWidth), static_cast<int>(config::kDefaultWindowHeight)};
  config::UIConfig ui = config::NormalizeUIConfig(config::LoadOrDefault(*path).app.ui);
  return {static_cast<int>(ui.window.width), static_cast<int>(ui.window.height)};
}

}  // namespace kelvanto::app
