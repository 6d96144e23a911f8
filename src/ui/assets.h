#pragma once
// The web UI's files, built from frontend/ and embedded in the program. Both the desktop
// window (through its URI scheme) and the headless host serve them from here.
#include <span>
#include <string_view>

#include "base/embedded.h"

namespace kelvanto::ui {

// The file at a URL path: "/" and "" give "index.html"; a leading "/" is optional
// ("/assets/index.js" and "assets/index.js" are the same file). A query or fragment is not
// part of the path. nullptr when there is no such file.
const EmbeddedFile* FindAsset(std::string_view path);

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> AllAssets();

// The Content-Type for a file name, by its extension (text types with "; charset=utf-8");
// "application/octet-stream" for unknown extensions.
std::string_view ContentType(std::string_view path);

}  // namespace kelvanto::ui
