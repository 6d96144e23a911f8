#include <gtest/gtest.h>

#include "net/ws_client.h"

namespace kelvanto::net {
namespace {

TEST(WsEndpoint, URLPartsAndDefaultPorts) {
  auto e = ParseEndpoint("wss://user:p%40ss@Example.com/a/b?x=1#frag");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->tls);
  EXPECT_EQ(e->host, "Example.com");
  EXPECT_EQ(e->port, "443");
  EXPECT_EQ(e->target, "/a/b?x=1");
  EXPECT_EQ(e->userinfo, "user:p@ss");
  e = ParseEndpoint("ws://[::1]:8080?q");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "::1");
  EXPECT_EQ(e->port, "8080");
  EXPECT_EQ(e->target, "/?q");
  EXPECT_EQ(ParseEndpoint("http://proxy:3128")->port, "3128");
  for (const char* bad : {"ftp://x", "ws://", "ws://:80/", "ws://h:0", "ws://h:65536", "ws://h:8x", "ws://[::1/"})
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
}

TEST(WsEndpoint, TheProxyComesFromTheEnvironmentSnapshot) {
  const auto env = base::EnvSnapshot::FromEntries({"https_proxy=http://secure:3128", "HTTP_PROXY=plain:8080",
                                                   "no_proxy=internal.example, .corp.example"});
  struct Case {
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {"wss://cloud.example/link", "http://secure:3128"},
      {"ws://cloud.example/link", "http://plain:8080"},  // a bare host:port is an HTTP proxy
      {"wss://internal.example/x", ""},
      {"wss://api.internal.example/x", ""},  // a listed domain covers its subdomains
      {"wss://notinternal.example/x", "http://secure:3128"},
      {"wss://a.corp.example/x", ""},
      {"wss://corp.example/x", ""},
      {"ws://127.0.0.1:9000/x", ""},  // loopback never goes through a proxy
      {"ws://localhost:9000/x", ""},
      {"ws://[::1]:9000/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyFromEnv(env, c.url), c.proxy) << c.url;
  EXPECT_EQ(ProxyFromEnv(base::EnvSnapshot::FromEntries({"ALL_PROXY=http://all:1", "NO_PROXY=*"}), "wss://x/"), "");
  EXPECT_EQ(ProxyFromEnv(base::EnvSnapshot::FromEntries({"ALL_PROXY=http://all:1"}), "wss://x/"), "http://all:1");
  EXPECT_EQ(ProxyFromEnv(base::EnvSnapshot{}, "wss://x/"), "");
}

}  // namespace
}  // namespace kelvanto::net
