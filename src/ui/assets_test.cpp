/*
 * Checks the embedded front-end build through FindAsset and the extension table through
 * ContentType. The first test reads the real bundle, so it depends on the output names index.js
 * and style.css staying fixed.
 */
#include "ui/assets.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvanto::ui {
namespace {

TEST(Assets, TheBuiltPageAndItsFilesAreEmbedded) {
  const EmbeddedFile* index = FindAsset("/");
  ASSERT_NE(index, nullptr);
  // Pointers are compared: the three spellings must reach the same table entry, not just equal
  // contents.
  EXPECT_EQ(index, FindAsset(""));
  EXPECT_EQ(index, FindAsset("index.html"));
  EXPECT_EQ(index->path, "index.html");
  // Vite's output, not the source page: the script reference was rewritten to the bundle.
  std::string html(index->data);
  EXPECT_NE(html.find("src=\"/assets/index.js\""), std::string::npos) << html;
  EXPECT_EQ(html.find("/src/main.ts"), std::string::npos);
  // No inline script: the page must run under a CSP without 'unsafe-inline'.
  EXPECT_EQ(html.find("<script>"), std::string::npos);

  for (std::string_view path : {"/assets/index.js", "assets/index.js", "/assets/style.css"}) {
    const EmbeddedFile* f = FindAsset(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->data.empty()) << path;
  }
  std::string js(FindAsset("/assets/index.js")->data);
  EXPECT_NE(js.find("/bridge?token="), std::string::npos) << "the WebSocket bridge is bundled";

  // Directories are not files, ".." is not resolved and a query is not cut off, so each of these
  // misses. "//etc/passwd" is looked up as "etc/passwd".
  for (std::string_view path : {"/missing.js", "/assets", "/assets/", "//etc/passwd",
                                "/../index.html", "/index.html?x=1"})
    EXPECT_EQ(FindAsset(path), nullptr) << path;

  // At least the page, its script and its stylesheet.
  EXPECT_GE(AllAssets().size(), 3u);
}

TEST(Assets, ContentTypeByExtension) {
  struct Case {
    std::string_view path, want;
  };
  // Covers upper-case extensions, a dot only in the directory name, and a double extension, where
  // the last one, ".bak", decides.
  for (const Case& c : {
           Case{"index.html", "text/html; charset=utf-8"},
           Case{"assets/index.js", "text/javascript; charset=utf-8"},
           Case{"assets/style.CSS", "text/css; charset=utf-8"},
           Case{"a/b.woff2", "font/woff2"},
           Case{"icon.svg", "image/svg+xml"},
           Case{"assets.d/noext", "application/octet-stream"},
           Case{"x.html.bak", "application/octet-stream"},
           Case{"", "application/octet-stream"},
       })
    EXPECT_EQ(ContentType(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace kelvanto::ui
