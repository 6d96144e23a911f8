#pragma once
// The tray icon on this desktop: a StatusNotifierItem through libayatana-appindicator.
// AppIndicator has no tooltip and no click signal of its own: the tooltip becomes the
// indicator's title, and the icon click handler runs on the panel's secondary activation
// of the item (a middle click); panels open the menu on a left click themselves. Without a
// panel (no StatusNotifierWatcher) the library falls back to an XEmbed tray icon, where the
// click handler is not reachable.
#include <memory>

#include "shell/tray_icon.h"

namespace kelvanto::shell {

std::unique_ptr<TrayBackend> NewAppIndicatorBackend();

}  // namespace kelvanto::shell
