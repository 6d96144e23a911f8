#pragma once
// What the web view may load and where it may go. The page and its files come from memory
// under the scheme "kelvanto" (host "app") with a strict Content-Security-Policy; every other
// address stays out of the window: web links open in the user's browser, the rest is refused.
#include <functional>
#include <string>
#include <string_view>

#include "base/embedded.h"

namespace kelvanto::shell {

inline constexpr std::string_view kScheme = "kelvanto";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kStartURL = "kelvanto://app/index.html";
// The loopback preview server's route of previewed pages, which the page frames.
inline constexpr std::string_view kPreviewWebPath = "/preview/web/";
// Only the program's own files; no inline code, no remote origins, no plugins, and no page
// may frame this one. The one other origin is the loopback preview server (any port, a new
// one at each start): the page frames its previewed pages and reads its ticket addresses.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self' http://127.0.0.1:*; frame-src http://127.0.0.1:*; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using AssetLookup = std::function<const EmbeddedFile*(std::string_view path)>;

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string_view body;  // points into the embedded data
  std::string reason;     // for failures
};

// The response to a request of the page: an embedded file for "kelvanto://app/<path>"
// (query and fragment ignored), 404 for a path with no file, 403 for any other address.
AssetResponse ServeAsset(std::string_view uri, const AssetLookup& lookup);

enum class Navigation { kAllow, kOpenExternally, kBlock };
// kAllow for the program's own pages and for previewed pages on the loopback preview server
// (http://127.0.0.1:PORT/preview/web/...), kOpenExternally for other http and https
// addresses with a host, kBlock for everything else.
Navigation DecideNavigation(std::string_view uri);

}  // namespace kelvanto::shell
