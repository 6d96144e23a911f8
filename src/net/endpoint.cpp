// URL parts and proxy choice for the WebSocket client, kept out of its Beast translation unit.
#include <algorithm>

#include "base/text.h"
#include "net/ws_client.h"

namespace kelvanto::net {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsLoopback(std::string_view host) {
  std::string h = AsciiLower(host);
  return h == "localhost" || h.ends_with(".localhost") || h == "::1" || h.starts_with("127.");
}

// no_proxy: "*", or hosts and domains separated by commas (ports ignored).
bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string h = AsciiLower(host);
  for (const std::string& raw : base::Split(list, ",")) {
    std::string entry = AsciiLower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (!entry.starts_with('[')) {
      if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
        entry.resize(colon);
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (h == entry || (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::optional<std::string> FirstSet(const base::EnvSnapshot& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto v = env.Get(name);
    if (v && !base::TrimSpace(*v).empty()) return std::string(base::TrimSpace(*v));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(std::string_view url) {
  Endpoint e;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = AsciiLower(url.substr(0, scheme_end));
  if (scheme == "wss" || scheme == "https") e.tls = true;
  else if (scheme != "ws" && scheme != "http") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  size_t auth_end = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, auth_end);
  e.target = auth_end == std::string_view::npos ? "/" : std::string(rest.substr(auth_end));
  if (e.target.starts_with('?')) e.target.insert(0, "/");
  if (auto hash = e.target.find('#'); hash != std::string::npos) e.target.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    e.userinfo = base::PercentDecodeLenient(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (e.host.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5)
    return std::nullopt;
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  if (std::stoi(e.port) == 0 || std::stoi(e.port) > 65535) return std::nullopt;
  return e;
}

std::string ProxyFromEnv(const base::EnvSnapshot& env, std::string_view url) {
  auto endpoint = ParseEndpoint(url);
  if (!endpoint || IsLoopback(endpoint->host)) return "";
  if (auto no = FirstSet(env, {"no_proxy", "NO_PROXY"}); no && NoProxyMatches(*no, endpoint->host)) return "";
  auto proxy = endpoint->tls ? FirstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                             : FirstSet(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (!proxy) return "";
  // A bare "host:port" means an HTTP proxy, as curl reads it.
  return proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
}

}  // namespace kelvanto::net
