// Helpers shared by the skills tests (one copy, so the test files can be compiled together).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvanto::skills::testutil {

// The whole file, or "" when it cannot be read (the assertion on the content then fails).
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A golden file under tests/fixtures/skills.
inline std::string Fixture(const std::string& name) {
  return Slurp(std::filesystem::path(KV_FIXTURES_DIR) / "skills" / name);
}

}  // namespace kelvanto::skills::testutil
