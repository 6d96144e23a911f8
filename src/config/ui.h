#pragma once
// Window size and panel layout of the user interface ("app.ui"), with the clamping applied
// whenever the section is read or written.
#include <cstdint>
#include <map>
#include <string>

#include "config/codec.h"

namespace kelvanto::config {

struct UIWindowConfig {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const UIWindowConfig&) const = default;
};

// Panel widths for one window state. "chatPanelWidth" is an older name of the extension
// panel width: it is read as a fallback and cleared by NormalizeUIConfig.
struct UIWidthProfile {
  int64_t drawerWidth = 0;
  int64_t extensionPanelWidth = 0;
  int64_t chatPanelWidth = 0;
  bool operator==(const UIWidthProfile&) const = default;
};

struct UILayoutWidthsConfig {
  UIWidthProfile restored;
  UIWidthProfile maximized;
  bool operator==(const UILayoutWidthsConfig&) const = default;
};

struct UILayoutConfig {
  bool drawerOpen = false;
  int64_t drawerWidth = 0;
  bool channelsCollapsed = false;
  int64_t chatPanelWidth = 0;
  UILayoutWidthsConfig layoutWidths;
  std::string activeChannelId;
  std::string lastBotId;
  std::string activeChatId;
  std::map<std::string, std::string> lastSessionByBot;  // bot id -> session id
  bool operator==(const UILayoutConfig&) const = default;
};

struct UIConfig {
  UIWindowConfig window;
  UILayoutConfig layout;
  bool operator==(const UIConfig&) const = default;
};

// Bounds of the layout numbers.
inline constexpr int64_t kDefaultWindowWidth = 1280, kMinWindowWidth = 900, kMaxWindowWidth = 4096;
inline constexpr int64_t kDefaultWindowHeight = 820, kMinWindowHeight = 640, kMaxWindowHeight = 2400;
inline constexpr int64_t kDefaultDrawerWidth = 420, kMinDrawerWidth = 280, kMaxDrawerWidth = 420;
inline constexpr int64_t kDefaultPanelWidth = 560, kMinPanelWidth = 280, kMaxPanelWidth = 1600;

// value <= 0 -> fallback; below min -> min; above max -> max.
int64_t ClampLayoutValue(int64_t value, int64_t fallback, int64_t min, int64_t max);
UIConfig NormalizeUIConfig(UIConfig ui);
UIConfig DefaultUIConfig();

KV_CONFIG_CODEC(UIWindowConfig);
KV_CONFIG_CODEC(UIWidthProfile);
KV_CONFIG_CODEC(UILayoutWidthsConfig);
KV_CONFIG_CODEC(UILayoutConfig);
KV_CONFIG_CODEC(UIConfig);

}  // namespace kelvanto::config
