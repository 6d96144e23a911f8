#pragma once
// The window size and panel layout as exchanged with the user interface, and how that
// exchange record maps onto "app.ui" of the configuration.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"
#include "config/config.h"

namespace kelvanto::app {

struct AppUILayoutState {
  int64_t windowWidth = 0;  // 0 (a maximized window): the stored size stays
  int64_t windowHeight = 0;
  bool drawerOpen = false;
  int64_t drawerWidth = 0;
  bool channelsCollapsed = false;
  // Both carry the one stored panel width; on saving the extension panel width wins.
  int64_t extensionPanelWidth = 0;
  int64_t chatPanelWidth = 0;
  config::UILayoutWidthsConfig layoutWidths;
  std::string activeChannelId;
  std::string lastBotId;
  std::string activeChatId;
  // Absent: the stored table stays; present (even empty): it replaces the stored table.
  std::optional<std::map<std::string, std::string>> lastSessionByBot;
  bool operator==(const AppUILayoutState&) const = default;
};

void to_json(base::Json& j, const AppUILayoutState& s);
Status DecodeJson(const base::Json& j, AppUILayoutState& s, std::string_view path);

// The layout of the configuration (the defaults for nullptr), normalised.
AppUILayoutState uiLayoutStateFromConfig(const config::Config* cfg);

// "app.ui" after saving the state over the stored section: positive sizes replace the
// stored ones, the flags, the selections and the width profiles replace whatever is stored.
config::UIConfig applyUILayoutState(const config::UIConfig& stored, const AppUILayoutState& state);

}  // namespace kelvanto::app
