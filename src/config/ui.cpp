/*
 * Converts the window size and panel layout to and from JSON and brings their numbers into range.
 * The two jobs are separate: DecodeJson fills a record and to_json writes it as it stands, while
 * only NormalizeUIConfig replaces unset widths and clamps the rest. DefaultUIConfig ends with the
 * same normalisation, so its width profiles are filled too. Decoding over those defaults keeps the
 * values of absent keys, which is why the profile decoder treats its older key specially.
 */
#include "config/ui.h"
#include "base/json.h"

namespace kelvanto::config {

using base::Json;
using base::ObjectDecoder;

// The fallback is returned without clamping, so callers must pass one that already lies within min
// and max.
int64_t ClampLayoutValue(int64_t value, int64_t fallback, int64_t min, int64_t max) {
  // Has to come before the min test: an unset window width of 0 must become 1280, not the minimum
  // of 900.
  if (value <= 0) return fallback;
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

namespace {

// The order of the list is the order of preference. The 0 for "none found" is what
// ClampLayoutValue reads as unset.
int64_t FirstPositive(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v > 0) return v;
  }
  return 0;
}

// Chooses a source first and clamps afterwards, so an out-of-range own value still beats the
// fallback: {100, 5000, 700} becomes {280, 1600, 0}.
UIWidthProfile NormalizeProfile(const UIWidthProfile& p, int64_t drawer_fallback,
                                int64_t panel_fallback) {
  // Starts from zeros and never copies chatPanelWidth, so the older key is gone once its value has
  // been used.
  UIWidthProfile out;
  out.extensionPanelWidth =
      ClampLayoutValue(FirstPositive({p.extensionPanelWidth, p.chatPanelWidth, panel_fallback}),
                       kDefaultPanelWidth, kMinPanelWidth, kMaxPanelWidth);
  out.drawerWidth = ClampLayoutValue(FirstPositive({p.drawerWidth, drawer_fallback}),
                                     kDefaultDrawerWidth, kMinDrawerWidth, kMaxDrawerWidth);
  return out;
}

// Writes an integer unless it is 0.
void PutNonZero(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

// Works on its own copy, and a second run changes nothing because each result already lies within
// its bounds.
UIConfig NormalizeUIConfig(UIConfig ui) {
  ui.window.width =
      ClampLayoutValue(ui.window.width, kDefaultWindowWidth, kMinWindowWidth, kMaxWindowWidth);
  ui.window.height =
      ClampLayoutValue(ui.window.height, kDefaultWindowHeight, kMinWindowHeight, kMaxWindowHeight);
  auto& layout = ui.layout;
  // The layout widths are settled before the profiles because they serve as fallbacks for the
  // restored one.
  layout.drawerWidth =
      ClampLayoutValue(layout.drawerWidth, kDefaultDrawerWidth, kMinDrawerWidth, kMaxDrawerWidth);
  layout.chatPanelWidth =
      ClampLayoutValue(layout.chatPanelWidth, kDefaultPanelWidth, kMinPanelWidth, kMaxPanelWidth);
  auto& widths = layout.layoutWidths;
  // With layout widths of 300 and 900, an empty restored profile becomes {300, 900, 0}. The
  // maximized step below reads this result, so the order matters.
  widths.restored = NormalizeProfile(widths.restored, layout.drawerWidth, layout.chatPanelWidth);
  // The maximized window falls back to the restored widths, so a user who only ever sized
  // the restored window gets the same panels when maximizing.
  widths.maximized = NormalizeProfile(widths.maximized, widths.restored.drawerWidth,
                                      widths.restored.extensionPanelWidth);
  return ui;
}

UIConfig DefaultUIConfig() {
  UIConfig ui;
  ui.window = {kDefaultWindowWidth, kDefaultWindowHeight};
  ui.layout.drawerOpen = true;
  ui.layout.drawerWidth = kDefaultDrawerWidth;
  ui.layout.channelsCollapsed = true;
  ui.layout.chatPanelWidth = kDefaultPanelWidth;
  ui.layout.activeChannelId = "default";
  // The profiles are still all zeros here; normalising sets both to {420, 560, 0}.
  return NormalizeUIConfig(std::move(ui));
}

void to_json(Json& j, const UIWindowConfig& v) {
  j = Json::object();
  j["width"] = v.width;
  j["height"] = v.height;
}

Status DecodeJson(const Json& j, UIWindowConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("width", v.width).Field("height", v.height);
  return d.Done();
}

void to_json(Json& j, const UIWidthProfile& v) {
  j = Json::object();
  PutNonZero(j, "drawerWidth", v.drawerWidth);
  PutNonZero(j, "extensionPanelWidth", v.extensionPanelWidth);
  // Zero after normalisation, so the older key disappears from the file at the next save.
  PutNonZero(j, "chatPanelWidth", v.chatPanelWidth);
}

Status DecodeJson(const Json& j, UIWidthProfile& v, std::string_view path) {
  // A profile stored with only the older key means that width: drop the extension panel
  // width the record held (the default), so normalisation reads the older key.
  if (base::FindMember(j, "chatPanelWidth") && !base::FindMember(j, "extensionPanelWidth")) {
    // Example: the defaults hold 560 and the file has only chatPanelWidth 700. Without the reset
    // 560 would be the first positive value and the stored 700 would be lost.
    v.extensionPanelWidth = 0;
  }
  ObjectDecoder d(j, path);
  d.Field("drawerWidth", v.drawerWidth)
      .Field("extensionPanelWidth", v.extensionPanelWidth)
      .Field("chatPanelWidth", v.chatPanelWidth);
  return d.Done();
}

void to_json(Json& j, const UILayoutWidthsConfig& v) {
  j = Json::object();
  j["restored"] = v.restored;
  j["maximized"] = v.maximized;
}

Status DecodeJson(const Json& j, UILayoutWidthsConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("restored", v.restored).Field("maximized", v.maximized);
  return d.Done();
}

void to_json(Json& j, const UILayoutConfig& v) {
  j = Json::object();
  j["drawerOpen"] = v.drawerOpen;
  j["drawerWidth"] = v.drawerWidth;
  j["channelsCollapsed"] = v.channelsCollapsed;
  j["chatPanelWidth"] = v.chatPanelWidth;
  j["layoutWidths"] = v.layoutWidths;
  // Empty texts and an empty table get no key, so decoding later leaves whatever the target record
  // held for them.
  if (!v.activeChannelId.empty()) j["activeChannelId"] = v.activeChannelId;
  if (!v.lastBotId.empty()) j["lastBotId"] = v.lastBotId;
  if (!v.activeChatId.empty()) j["activeChatId"] = v.activeChatId;
  if (!v.lastSessionByBot.empty()) j["lastSessionByBot"] = v.lastSessionByBot;
}

Status DecodeJson(const Json& j, UILayoutConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("drawerOpen", v.drawerOpen)
      .Field("drawerWidth", v.drawerWidth)
      .Field("channelsCollapsed", v.channelsCollapsed)
      .Field("chatPanelWidth", v.chatPanelWidth)
      .Field("layoutWidths", v.layoutWidths)
      .Field("activeChannelId", v.activeChannelId)
      .Field("lastBotId", v.lastBotId)
      .Field("activeChatId", v.activeChatId)
      .Field("lastSessionByBot", v.lastSessionByBot);
  return d.Done();
}

void to_json(Json& j, const UIConfig& v) {
  j = Json::object();
  j["window"] = v.window;
  j["layout"] = v.layout;
}

Status DecodeJson(const Json& j, UIConfig& v, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("window", v.window).Field("layout", v.layout);
  return d.Done();
}

}  // namespace kelvanto::config
