/*
 * Takes addresses apart with GLib's URI parser and decides from the parts how a page request is
 * answered and where a navigation may go. ServeAsset and DecideNavigation both rest on ParseUri,
 * which lowers the case of scheme and host so that plain comparisons with the constants work. No
 * state is kept between calls, and text that does not parse is refused by both.
 */
#include "shell/web_policy.h"

#include <glib.h>

#include <memory>

#include "base/text.h"
#include "ui/assets.h"

namespace kelvanto::shell {
namespace {

struct UriParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string path;    // decoded
  int port = -1;       // -1 when the address names none
};

bool ParseUri(std::string_view uri, UriParts* out) {
  // The parser wants a terminated string, which a string_view need not be.
  std::string text(uri);
  // Without the flag that keeps paths encoded, GLib decodes percent escapes: "/%69ndex.css"
  // arrives as "/index.css".
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const char* path = g_uri_get_path(parsed);
  out->port = g_uri_get_port(parsed);
  out->scheme = base::ToLower(scheme ? scheme : "");
  out->host = base::ToLower(host ? host : "");
  // The getters return pointers into the parsed object, so everything is copied out before it is
  // released.
  out->path = path ? path : "";
  g_uri_unref(parsed);
  return true;
}

}  // namespace

AssetResponse ServeAsset(std::string_view uri, const AssetLookup& lookup) {
  AssetResponse resp;
  UriParts parts;
  // The order matters: parts is filled only when parsing succeeded.
  if (!ParseUri(uri, &parts) || parts.scheme != kScheme || parts.host != kAppHost) {
    resp.status = 403;
    resp.reason = "forbidden";
    return resp;
  }
  // An unset lookup counts as having no files and ends in 404.
  const EmbeddedFile* file = lookup ? lookup(parts.path) : nullptr;
  if (!file) {
    resp.status = 404;
    resp.reason = "not found";
    return resp;
  }
  resp.status = 200;
  resp.content_type = std::string(ui::ContentType(file->path));
  resp.body = file->data;
  return resp;
}

Navigation DecideNavigation(std::string_view uri) {
  UriParts parts;
  if (!ParseUri(uri, &parts)) return Navigation::kBlock;
  if (parts.scheme == kScheme) return parts.host == kAppHost ? Navigation::kAllow : Navigation::kBlock;
  // The preview frame's pages: WebKit asks for frames' navigations too, and the loopback
  // preview server's web route is shown in a frame of the page.
  if (parts.scheme == "http" && parts.host == "127.0.0.1" && parts.port > 0 &&
      parts.path.starts_with(kPreviewWebPath))
    return Navigation::kAllow;
  if ((parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty())
    return Navigation::kOpenExternally;
  return Navigation::kBlock;
}

}  // namespace kelvanto::shell
