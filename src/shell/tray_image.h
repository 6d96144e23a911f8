#pragma once
// The tray image: the PNG carried by the program (or found next to it), turned into the
// one-image ICO the tray icon is set from.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::shell {

// Size of the ICO header plus its one directory entry; the PNG data starts here.
inline constexpr uint32_t kIcoDataOffset = 22;
// Side of the square image the ICO carries.
inline constexpr int kTrayImageSide = 256;

// Decodes a PNG, resamples it to 256 x 256 RGBA by nearest neighbour (source pixel
// (w*x/256, h*y/256)), encodes that as PNG and wraps it in an ICO file with one entry.
Result<std::string> pngBytesToICO(std::string_view png);

// ICO bytes of the tray image: the embedded PNG when `embedded_png` is not empty,
// else the PNG file at `path`.
Result<std::string> loadTrayIconBytes(const std::filesystem::path& path,
                                      std::string_view embedded_png);

// Where a tray image file is looked for, first existing one wins: "./assets/icon.png",
// "assets/icon.png" and "build/appicon.png" under `cwd`, then "assets/icon.png",
// "../Resources/assets/icon.png" and "../build/appicon.png" under `exe_dir`. The result is
// absolute; "./assets/icon.png" when none exists.
std::filesystem::path resolveTrayIconPath(const std::filesystem::path& cwd,
                                          const std::filesystem::path& exe_dir);
// The same for the working folder and the folder of this executable.
std::filesystem::path resolveTrayIconPath();

// The PNG image inside a one-image ICO written by pngBytesToICO.
Result<std::string_view> IcoPngData(std::string_view ico);

}  // namespace kelvanto::shell
