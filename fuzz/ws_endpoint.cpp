// WebSocket and proxy addresses from outside (configuration, environment variables): what
// parses names a host, a port the system can dial and a target a request line can carry.
#include <string>

#include "base/env.h"
#include "fuzz_check.h"
#include "net/ws_client.h"

namespace kv_fuzz_ws_endpoint {

namespace net = kelvanto::net;

KV_FUZZ_TARGET(ws_endpoint) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  if (std::optional<net::Endpoint> e = net::ParseEndpoint(s)) {
    KV_FUZZ_CHECK(!e->host.empty());
    KV_FUZZ_CHECK(!e->port.empty() && e->port.size() <= 5);
    const int port = std::stoi(e->port);
    KV_FUZZ_CHECK(port >= 1 && port <= 65535);
    KV_FUZZ_CHECK(e->target.starts_with('/'));
    KV_FUZZ_CHECK(e->target.find('#') == std::string::npos);
  }
  // The same text as a proxy setting and as a no_proxy list.
  const auto env = kelvanto::base::EnvSnapshot::FromEntries(
      {"https_proxy=" + std::string(s), "no_proxy=" + std::string(s)});
  const std::string proxy = net::ProxyFromEnv(env, "wss://cloud.example/link");
  KV_FUZZ_CHECK(proxy.empty() || proxy.find("://") != std::string::npos);
  KV_FUZZ_CHECK(net::ProxyFromEnv(env, "ws://127.0.0.1:9/").empty());
  return 0;
}

}  // namespace kv_fuzz_ws_endpoint
