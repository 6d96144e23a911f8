#pragma once
// A throw-away home for one test: a fresh folder that HOME, XDG_CONFIG_HOME and APPDATA
// point into while the object lives, so data folders never touch the real user's files.
//
// Variables are set in the process layer of the environment snapshot (base/env.h), which the
// code under test reads. TempHome and ScopedEnv also set them in the C environment for
// libraries that read it themselves (the C library's TZ, D-Bus); create them before the test
// starts threads. ScopedSnapshotEnv leaves the C environment alone.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvanto::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The folder APPDATA points to; the base folder is appdata()/"kelvanto".
  std::filesystem::path appdata() const { return root_ / "appdata"; }
  std::filesystem::path home() const { return root_ / "home"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  std::map<std::string, std::optional<std::string>> saved_;           // C environment
  std::map<std::string, std::optional<std::string>> saved_snapshot_;  // process layer
  std::vector<std::pair<std::string, std::string>> saved_file_values_;
};

// Sets or unsets an environment variable in the snapshot's process layer only, for the life
// of the object.
class ScopedSnapshotEnv {
 public:
  ScopedSnapshotEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedSnapshotEnv();
  ScopedSnapshotEnv(const ScopedSnapshotEnv&) = delete;
  ScopedSnapshotEnv& operator=(const ScopedSnapshotEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets or unsets an environment variable in the snapshot and in the C environment for the
// life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
  ScopedSnapshotEnv snapshot_;
};

// A fresh empty folder under the system's temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvanto::testing
