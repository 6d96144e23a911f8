#pragma once
#include <string_view>

namespace kelvanto {

// One file turned into program data by the build (see cmake/Embed.cmake).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

}  // namespace kelvanto
