/*
 * Checks which addresses get a file, which navigations stay, leave or are blocked, and what the
 * content policy allows. The first two parts are tables of addresses with the expected outcome,
 * run against the real functions; files come from a small table through Lookup. The policy is
 * split by Directives into names and sources, so that single directives can be compared exactly.
 */
#include "shell/web_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kelvanto::shell {
namespace {

const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html>"},
    {"assets/index.js", "console.log(1)"},
    {"assets/index.css", "body{}"},
};

const EmbeddedFile* Lookup(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // An address with nothing after the host's slash gets the start page; the leading slashes were
  // removed above because the table's paths have none.
  if (path.empty()) path = "index.html";
  for (const auto& f : kFiles)
    if (f.path == path) return &f;
  // Null is how a lookup says that there is no such file, which ServeAsset turns into 404.
  return nullptr;
}

TEST(ServeAsset, ServesOnlyTheProgramsOwnFiles) {
  struct Case {
    std::string uri;
    int status;
    std::string type;
    std::string body;
  };
  // Query and fragment are not part of the path, so "?v=1#top" does not disturb the lookup. A
  // foreign host or scheme gives 403 even though index.html exists, because it is refused before
  // the lookup; a path under the right host that matches no entry gives 404.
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
    // The body is a view into the table; on a failure it is empty, as is the content type.
    EXPECT_EQ(std::string(r.body), c.body) << c.uri;
  }
}

TEST(DecideNavigation, OwnPagesStayWebLinksLeaveTheRestIsBlocked) {
  struct Case {
    std::string uri;
    Navigation want;
  };
  // The preview addresses each differ from the allowed one in a single respect: the route, a
  // missing port, the host name, the scheme, or a prefix before the route. Each of these leaves
  // for the browser instead of being shown in the window.
  const Case cases[] = {
      {"kelvanto://app/index.html", Navigation::kAllow},
      {"kelvanto://app/index.html#settings", Navigation::kAllow},
      {"kelvanto://evil/index.html", Navigation::kBlock},
      {"https://example.com/docs?q=1", Navigation::kOpenExternally},
      // The preview frame: only the preview server's web route on the loopback address.
      {"http://127.0.0.1:41234/preview/web/0c3e/_/index.html", Navigation::kAllow},
      {"http://127.0.0.1:41234/preview/text/0c3e", Navigation::kOpenExternally},
      {"http://127.0.0.1/preview/web/0c3e/_/index.html", Navigation::kOpenExternally},
      {"http://localhost:41234/preview/web/0c3e/_/index.html", Navigation::kOpenExternally},
      {"https://127.0.0.1:41234/preview/web/0c3e/_/index.html", Navigation::kOpenExternally},
      {"http://127.0.0.1:41234/other/preview/web/", Navigation::kOpenExternally},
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

// The policy's directives with their sources.
std::map<std::string, std::vector<std::string>> Directives(std::string_view csp) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream all{std::string(csp)};
  // Cuts at each ';', so "img-src 'self' data:" becomes the key img-src with two sources.
  for (std::string part; std::getline(all, part, ';');) {
    std::istringstream words(part);
    std::string name;
    // Reading a word skips leading blanks, and a piece with no word, as after a closing ';', is
    // passed over.
    if (!(words >> name)) continue;
    auto& sources = out[name];
    for (std::string w; words >> w;) sources.push_back(w);
  }
  return out;
}

TEST(ContentSecurityPolicy, AllowsNoInlineCodeAndOnlyTheLoopbackPreviewServer) {
  const std::string csp(kContentSecurityPolicy);
  EXPECT_TRUE(csp.starts_with("default-src 'self';"));
  // The search covers the whole text, so one of these words fails the test in whichever directive
  // it stands.
  for (const char* forbidden : {"unsafe-inline", "unsafe-eval", "https:", "localhost"})
    EXPECT_EQ(csp.find(forbidden), std::string::npos) << forbidden;
  // Indexing the map with a missing name gives an empty list, so a directive that was dropped
  // fails its comparison below.
  auto d = Directives(csp);
  using List = std::vector<std::string>;
  EXPECT_EQ(d["script-src"], List{"'self'"});
  EXPECT_EQ(d["object-src"], List{"'none'"});
  EXPECT_EQ(d["frame-ancestors"], List{"'none'"});
  // Previews: framed from and read at the preview server on the loopback address only.
  EXPECT_EQ(d["frame-src"], List{"http://127.0.0.1:*"});
  EXPECT_EQ(d["connect-src"], (List{"'self'", "http://127.0.0.1:*"}));
  for (const auto& [name, sources] : d) {
    for (const std::string& src : sources) {
      // Covers the directives not compared above: a wildcard or web address added to img-src, for
      // instance, would fail here.
      if (src.find("http") != std::string::npos || src.find('*') != std::string::npos) {
        EXPECT_TRUE(src == "http://127.0.0.1:*" && (name == "frame-src" || name == "connect-src")) << name << " " << src;
      }
    }
  }
}

}  // namespace
}  // namespace kelvanto::shell
