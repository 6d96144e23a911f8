/*
 * Looks up embedded UI files by URL path and picks a Content-Type from a file name. The two
 * lookups are independent: a type is given even for a path that names no embedded file.
 */
#include "ui/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "generated/ui_files.h"

namespace kelvanto::ui {

// All leading slashes are dropped, so "//a.js" finds "a.js". The rest is looked up as it stands,
// with no decoding or resolving of "..".
const EmbeddedFile* FindAsset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  return ui_files_find(path);
}

std::span<const EmbeddedFile> AllAssets() { return ui_files_all(); }

std::string_view ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, as in "assets.d/noext".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (ext.size() == e.size() &&
          std::equal(ext.begin(), ext.end(), e.begin(), [](char a, char b) {
            // Only the path's side is lower-cased, so table entries must be lower case.
            return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
          }))
        return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kelvanto::ui
