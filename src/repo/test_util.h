#pragma once
// Test helpers: files and plain git runs for building repositories in a test.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executil/executil.h"

namespace kelvanto::repo::testutil {

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Plain git, the test's own tool for building repositories.
inline void PlainGit(const std::filesystem::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com", "-c",
                             "init.defaultBranch=main", "-c", "core.autocrlf=false"});
  auto cmd = executil::Command("git", args);
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::ToStdout());
  Status ran = cmd.Run();
  ASSERT_TRUE(ran) << "git " << args[10] << ": " << cmd.CapturedStdout();
}

// What plain git prints in `dir` ("<failed>" when it fails), for reading a repository's state.
inline std::string GitOutput(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto cmd = executil::Command("git", args);
  cmd.SetStdout(executil::Stream::Capture());
  Status ran = cmd.Run();
  return ran ? std::string(cmd.CapturedStdout()) : "<failed>";
}

// A repository with one commit holding the given files.
inline void InitRepo(const std::filesystem::path& repo, const std::vector<std::pair<std::string, std::string>>& files) {
  PlainGit(repo, {"init", "-q"});
  for (const auto& [rel, text] : files) WriteText(repo / rel, text);
  PlainGit(repo, {"add", "-A"});
  PlainGit(repo, {"commit", "-q", "-m", "init", "--allow-empty"});
}

}  // namespace kelvanto::repo::testutil
