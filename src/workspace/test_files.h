#pragma once
// Building small bot folders and repositories inside a test's temporary folder.
#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvanto::workspace::testfiles {

// Writes the file, creating its parent folders.
inline void Put(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write test file " << path;
}

inline void MakeDir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot create test folder " << path << ": " << ec.message();
}

}  // namespace kelvanto::workspace::testfiles
