#include "shell/web_policy.h"

#include <gtest/gtest.h>

#include <array>

namespace kelvanto::shell {
namespace {

const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html>"},
    {"assets/index.js", "console.log(1)"},
    {"assets/index.css", "body{}"},
};

const EmbeddedFile* Lookup(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& f : kFiles)
    if (f.path == path) return &f;
  return nullptr;
}

TEST(ServeAsset, ServesOnlyTheProgramsOwnFiles) {
  struct Case {
    std::string uri;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"kelvanto://app/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"kelvanto://app/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"kelvanto://app/assets/index.js?v=1#top", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"kelvanto://APP/assets/index.css", 200, "text/css; charset=utf-8", "body{}"},
      {"kelvanto://app/assets/%69ndex.css", 200, "text/css; charset=utf-8", "body{}"},
      {"kelvanto://app/missing.js", 404, "", ""},
      {"kelvanto://app/../etc/passwd", 404, "", ""},
      {"kelvanto://other/index.html", 403, "", ""},
      {"https://app/index.html", 403, "", ""},
      {"not a uri", 403, "", ""},
  };
  for (const Case& c : cases) {
    AssetResponse r = ServeAsset(c.uri, Lookup);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    EXPECT_EQ(std::string(r.body), c.body) << c.uri;
  }
}

TEST(DecideNavigation, OwnPagesStayWebLinksLeaveTheRestIsBlocked) {
  struct Case {
    std::string uri;
    Navigation want;
  };
  const Case cases[] = {
      {"kelvanto://app/index.html", Navigation::kAllow},
      {"kelvanto://app/index.html#settings", Navigation::kAllow},
      {"kelvanto://evil/index.html", Navigation::kBlock},
      {"https://example.com/docs?q=1", Navigation::kOpenExternally},
      {"HTTP://example.com/", Navigation::kOpenExternally},
      {"https:///no-host", Navigation::kBlock},
      {"file:///etc/passwd", Navigation::kBlock},
      {"javascript:alert(1)", Navigation::kBlock},
      {"data:text/html,<script>alert(1)</script>", Navigation::kBlock},
      {"about:blank", Navigation::kBlock},
      {"mailto:someone@example.com", Navigation::kBlock},
      {"", Navigation::kBlock},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideNavigation(c.uri), c.want) << c.uri;
}

TEST(ContentSecurityPolicy, AllowsNoInlineCodeAndNoRemoteOrigin) {
  const std::string csp(kContentSecurityPolicy);
  EXPECT_TRUE(csp.starts_with("default-src 'self';"));
  for (const char* forbidden : {"unsafe-inline", "unsafe-eval", "http:", "https:", "*"})
    EXPECT_EQ(csp.find(forbidden), std::string::npos) << forbidden;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace kelvanto::shell
